// The message bus against a private dbus-daemon, with scripted_peer processes as
// the other programs.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cbus.h"
#include "fdloop.h"
#include "platform_peer.h"
#include "test_support.h"
#include "vell.h"

using namespace testsupport;

namespace
{

struct LoopDeleter {
    void operator()(_fdloop_t *l) const { fdloop_destroy(l); }
};
struct ConnDeleter {
    void operator()(cbus_conn_t *c) const { cbus_conn_destroy(c); }
};
using LoopPtr = std::unique_ptr<_fdloop_t, LoopDeleter>;
using ConnPtr = std::unique_ptr<cbus_conn_t, ConnDeleter>;

// A request and its whole answer: result and reply bytes.
struct Answer {
    int result;
    std::string data;
};

Answer ask(cbus_conn_t *c, const std::string &subject, const void *payload = nullptr,
           unsigned length = 0)
{
    cbus_request_t *h = cbus_send_request(c, subject.c_str(), payload, length);
    void *reply = nullptr;
    int r = cbus_get_reply(c, h, &reply);
    Answer a{r, r > 0 ? std::string(static_cast<char *>(reply), (size_t)r) : std::string()};
    free(reply);
    return a;
}

class CbusTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        setenv("VORN_LOG", "stderr", 1);
        unsetenv("CBUS_TIMEOUT_MS");
        loop.reset(fdloop_init());
        ASSERT_TRUE(loop);
        conn.reset(cbus_conn_create(loop.get(), "platform_test"));
        ASSERT_TRUE(conn);
    }
    // A peer that has set itself up.
    std::unique_ptr<Process> peer(const std::string &name, const std::vector<std::string> &lines)
    {
        auto p = std::make_unique<Process>(
            platform_peer(name, lines), std::map<std::string, std::string>{{"VORN_LOG", "stderr"}});
        EXPECT_TRUE(p->wait_for_output("READY\n")) << p->output();
        return p;
    }

    PrivateBus bus;
    LoopPtr loop;
    ConnPtr conn;
};

TEST_F(CbusTest, LongestProvidedPrefixWins)
{
    auto a = peer("pa", {"provide route."});
    auto b = peer("pb", {"provide route.deep."});
    auto c = peer("pc", {"provide route.deep.er"});
    EXPECT_EQ(ask(conn.get(), "route.x").data, "pa:route.x");
    EXPECT_EQ(ask(conn.get(), "route.deep.x").data, "pb:route.deep.x");
    EXPECT_EQ(ask(conn.get(), "route.deep.erx").data, "pc:route.deep.erx");
    EXPECT_EQ(ask(conn.get(), "route.deep.e").data, "pb:route.deep.e");
    // Byte-wise: "route.deep" without the dot is only under "route.".
    EXPECT_EQ(ask(conn.get(), "route.deep").data, "pa:route.deep");
}

TEST_F(CbusTest, NoProviderFailsWithoutWaitingForTheTimeOut)
{
    // The answer of the lookup; a request that went out and waited would end
    // in CBUS_ERR_TIMEOUT (after the default 25 s).
    EXPECT_EQ(ask(conn.get(), "nobody.home").result, CBUS_ERR_NO_PROVIDER);
    auto a = peer("pa", {"provide somebody."});
    EXPECT_EQ(ask(conn.get(), "somebody").result, CBUS_ERR_NO_PROVIDER); // shorter than the prefix
    EXPECT_GT(ask(conn.get(), "somebody.x").result, 0);
    // A provider that has gone is forgotten: no request goes to its old name.
    // The daemon may still route one to it until it has seen the provider's
    // connection close (the provider is then gone in the middle of the
    // request); from then on the request finds no provider.
    a.reset();
    Answer gone;
    EXPECT_TRUE(wait_until(
        [&] {
            gone = ask(conn.get(), "somebody.x");
            return gone.result != CBUS_ERR_PROVIDER_GONE;
        },
        std::chrono::milliseconds(5000)));
    EXPECT_EQ(gone.result, CBUS_ERR_NO_PROVIDER);
}

TEST_F(CbusTest, EmptyAndLargePayloadsTravelUnchanged)
{
    auto a = peer("pa", {"provide pay."});
    Answer empty = ask(conn.get(), "pay.echo");
    EXPECT_EQ(empty.result, 0);
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 7 + i / 251);
    Answer back = ask(conn.get(), "pay.echo", big.data(), (unsigned)big.size());
    EXPECT_EQ(back.result, (int)big.size());
    EXPECT_TRUE(back.data == big);
    EXPECT_TRUE(a->wait_for_output("REQ pay.echo (1048576 bytes)\n"));
}

TEST_F(CbusTest, ReplyThroughSavedSenderReachesTheRightRequester)
{
    // The provider holds both requests and answers them later from a timer;
    // the other requester is a second program, waiting at the same time.
    auto a = peer("pa", {"provide late.", "later-ms 500"});
    Process other(platform_peer("asker", {"ask late.two.later"}), {{"VORN_LOG", "stderr"}});
    ASSERT_TRUE(a->wait_for_output("REQ late.two.later")) << a->output();
    Answer one = ask(conn.get(), "late.one.later");
    EXPECT_EQ(one.data, "later:late.one.later");
    EXPECT_TRUE(other.wait_for_output("ANSWER 20 later:late.two.later\n")) << other.output();
    EXPECT_TRUE(a->wait_for_output("LATER-REPLY 0\n"));
}

TEST_F(CbusTest, RequestToAPrefixProvidedByThisProgramFailsAtOnce)
{
    // Its handler could not run while the program waits for the reply.
    ASSERT_EQ(cbus_provide(conn.get(), "self."), 0);
    EXPECT_EQ(cbus_provide(conn.get(), "self."), 0); // again: still ours
    ConnPtr other(cbus_conn_create(loop.get(), "platform_test_2"));
    ASSERT_TRUE(other);
    EXPECT_EQ(ask(other.get(), "self.x").result, CBUS_ERR_SELF);
    EXPECT_EQ(ask(conn.get(), "self.x").result, CBUS_ERR_SELF);
}

TEST_F(CbusTest, UnansweredRequestFailsAfterTheTimeOut)
{
    setenv("CBUS_TIMEOUT_MS", "200", 1);
    auto a = peer("pa", {"provide mute."});
    EXPECT_EQ(ask(conn.get(), "mute.hold").result, CBUS_ERR_TIMEOUT);
    // A handler that neither answers nor keeps the sender: failed at once.
    EXPECT_EQ(ask(conn.get(), "mute.silent").result, CBUS_ERR_NOT_ANSWERED);
    // The provider still serves.
    EXPECT_EQ(ask(conn.get(), "mute.x").data, "pa:mute.x");
}

TEST_F(CbusTest, FailedRequestIsLoggedWithItsSubject)
{
    // The requester's log line names the request, and so does the error text
    // that the provider's side sends for a request its handler left alone.
    const std::string subject = "mute.a.subject.longer.than.a.short.string.silent";
    auto a = peer("pa", {"provide mute."});
    Process asker(platform_peer("asker", {"ask " + subject}), {{"VORN_LOG", "stderr"}});
    EXPECT_TRUE(asker.wait_for_output("the request " + subject +
                                      " failed: org.vorn.Cbus.Error.NotAnswered: The provider "
                                      "did not answer the request " +
                                      subject + "\n"))
        << asker.output();
}

TEST_F(CbusTest, ProviderGoneWhilePending)
{
    // With the default 25 s time-out: the daemon's word that the provider
    // left comes at once; a wait would end in CBUS_ERR_TIMEOUT.
    auto a = peer("pa", {"provide gone."});
    EXPECT_EQ(ask(conn.get(), "gone.exit").result, CBUS_ERR_PROVIDER_GONE);
    EXPECT_EQ(a->wait_exit(), 0);
    EXPECT_EQ(ask(conn.get(), "gone.x").result, CBUS_ERR_NO_PROVIDER);
}

TEST_F(CbusTest, LostBusConnectionIsNotMistakenForAMissingProvider)
{
    auto a = peer("pa", {"provide here."});
    EXPECT_EQ(ask(conn.get(), "here.x").data, "pa:here.x");
    kill(bus.pid(), SIGKILL);
    waitpid(bus.pid(), nullptr, 0);
    // The cached provider and a subject whose lookup needs the name listing
    // both give the connection's loss.
    EXPECT_EQ(ask(conn.get(), "here.x").result, CBUS_ERR_NOT_CONNECTED);
    EXPECT_EQ(ask(conn.get(), "nowhere.x").result, CBUS_ERR_NOT_CONNECTED);
}

// The bus daemon counts connections per user (256 on a system bus): a cbus
// connection that makes requests and watches providers takes one.
TEST_F(CbusTest, OneBusConnectionPerCbusConnection)
{
    auto a = peer("pa", {"provide one."});
    EXPECT_EQ(ask(conn.get(), "one.x").data, "pa:one.x");
    ConnPtr second(cbus_conn_create(loop.get(), "platform_test_2"));
    ASSERT_TRUE(second);
    EXPECT_EQ(ask(second.get(), "one.y").data, "pa:one.y");
    RunResult r = run(
        {"busctl", "--address=" + bus.address(), "list", "--unique", "--no-pager", "--no-legend"});
    ASSERT_EQ(r.status, 0) << r.output;
    int mine = 0;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name;
        long pid = 0;
        if (words >> name >> pid && pid == (long)getpid()) mine++;
    }
    EXPECT_EQ(mine, 2) << r.output;
}

TEST_F(CbusTest, InvalidTimeOutIsLoggedOnceAndTheDefaultUsed)
{
    auto a = peer("pa", {"provide tmo."});
    Process asker(platform_peer("asker", {"ask tmo.one", "ask tmo.two"}),
                  {{"VORN_LOG", "stderr"}, {"CBUS_TIMEOUT_MS", "25s"}});
    EXPECT_TRUE(asker.wait_for_output("ANSWER 10 pa:tmo.two\n")) << asker.output();
    std::string out = asker.output();
    const std::string line = "CBUS_TIMEOUT_MS=\"25s\" is not a number of milliseconds";
    size_t first = out.find(line);
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
}

TEST_F(CbusTest, SecondProviderOfAPrefixIsRefused)
{
    auto a = peer("pa", {"provide one."});
    Process b(platform_peer("pb", {"provide one."}), {{"VORN_LOG", "stderr"}});
    EXPECT_EQ(b.wait_exit(), 1);
    EXPECT_NE(b.output().find("PROVIDE one. -17"), std::string::npos) << b.output();
    EXPECT_NE(b.output().find("REFUSED"), std::string::npos) << b.output();
    // The line's own end is a line end, not an escaped one.
    EXPECT_NE(b.output().find("does not serve it\n"), std::string::npos) << b.output();
    EXPECT_EQ(b.output().find("\\n"), std::string::npos) << b.output();
    EXPECT_EQ(ask(conn.get(), "one.x").data, "pa:one.x");
}

// Signals: collected by on_signal and the client callbacks of a receiver.
struct Received {
    std::vector<std::string> signals; // "subject/length"
    std::vector<std::string> client;  // through cbus_client_signal_cb_add
    _fdloop_t *loop = nullptr;
    std::string end; // the subject that ends the wait
};
Received *g_rx;

int collect_signal(void *, const char *subject, const void *payload, unsigned length)
{
    std::string entry = std::string(subject) + "/" + std::to_string(length);
    if (length && payload) entry += "/" + std::string(static_cast<const char *>(payload), length);
    g_rx->signals.push_back(entry);
    if (g_rx->end == subject) fdloop_exit(g_rx->loop, 0);
    return 0;
}
void collect_client(void *, void *, const char *subject, const void *, unsigned length)
{
    g_rx->client.push_back(std::string(subject) + "/" + std::to_string(length));
}
int no_request(void *, const char *, const void *, unsigned)
{
    return 0;
}
int give_up(void *loop)
{
    fdloop_exit(static_cast<_fdloop_t *>(loop), 1);
    return 0;
}

TEST_F(CbusTest, SignalFiltersArePrefixesThatAddUp)
{
    ConnPtr rx(cbus_conn_create(loop.get(), "receiver"));
    ASSERT_TRUE(rx);
    Received got;
    got.loop = loop.get();
    got.end = "cfg.end";
    g_rx = &got;
    cbus_conn_set_rx_cb(rx.get(), collect_signal, no_request, no_request);
    ASSERT_EQ(cbus_filter(rx.get(), "cfg"), 0);
    ASSERT_EQ(cbus_filter(rx.get(), "kes_config.change."), 0);
    ASSERT_EQ(cbus_filter(rx.get(), "kes_config.change."), 0); // again: no double delivery
    ASSERT_EQ(cbus_filter(rx.get(), "net_sms.received"), 0);
    ASSERT_EQ(cbus_client_init_cb(rx.get()), 0);
    ASSERT_EQ(cbus_client_signal_cb_add(rx.get(), "kes_config.change.", collect_client, nullptr),
              0);
    // The sender filters too, but never hears its own signals.
    ASSERT_EQ(cbus_filter(conn.get(), "cfg"), 0);
    cbus_conn_set_rx_cb(conn.get(), collect_signal, no_request, no_request);

    const char *subjects[] = {"cfgx.y",
                              "cf",
                              "kes_config.change.kescfg",
                              "kes_config.chang",
                              "kes_config.write.x",
                              "net_sms.received",
                              "net_sms.receive",
                              "other",
                              "kes_config.changes",
                              "cfg.end"};
    for (const char *s : subjects)
        ASSERT_EQ(cbus_send_signal(conn.get(), s, "ab", 2), 0) << s;
    ASSERT_EQ(cbus_send_signal(conn.get(), "cfg.empty", nullptr, 0), 0);
    got.end = "cfg.empty";
    int guard = fdloop_timer_add(loop.get(), 10000, give_up, loop.get());
    ASSERT_EQ(fdloop_loop(loop.get()), 0) << "the signals did not arrive";
    fdloop_timer_del(loop.get(), guard);
    EXPECT_EQ(got.signals,
              (std::vector<std::string>{"cfgx.y/2/ab", "kes_config.change.kescfg/2/ab",
                                        "net_sms.received/2/ab", "cfg.end/2/ab", "cfg.empty/0"}));
    EXPECT_EQ(got.client, (std::vector<std::string>{"kes_config.change.kescfg/2"}));
}

TEST_F(CbusTest, LargeSignalPayloadArrivesUnchanged)
{
    ConnPtr rx(cbus_conn_create(loop.get(), "receiver"));
    ASSERT_TRUE(rx);
    Received got;
    got.loop = loop.get();
    got.end = "big.one";
    g_rx = &got;
    cbus_conn_set_rx_cb(rx.get(), collect_signal, no_request, no_request);
    ASSERT_EQ(cbus_filter(rx.get(), "big."), 0);
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 13 + i / 509);
    ASSERT_EQ(cbus_send_signal(conn.get(), "big.one", big.data(), (unsigned)big.size()), 0);
    int guard = fdloop_timer_add(loop.get(), 10000, give_up, loop.get());
    ASSERT_EQ(fdloop_loop(loop.get()), 0) << "the signal did not arrive";
    fdloop_timer_del(loop.get(), guard);
    ASSERT_EQ(got.signals.size(), 1u);
    EXPECT_TRUE(got.signals[0] == "big.one/" + std::to_string(big.size()) + "/" + big);
}

TEST_F(CbusTest, SignalsReachEveryProgramWhoseFiltersMatch)
{
    auto a = peer("pa", {"filter net_sms."});
    auto b = peer("pb", {"filter net_sms.received"});
    auto c = peer("pc", {"filter kes_config."});
    ASSERT_EQ(cbus_send_signal(conn.get(), "net_sms.received", "/tmp/m1", 7), 0);
    ASSERT_EQ(cbus_send_signal(conn.get(), "net_sms.sent", nullptr, 0), 0);
    ASSERT_EQ(cbus_send_signal(conn.get(), "kes_config.end", nullptr, 0), 0);
    EXPECT_TRUE(a->wait_for_output("SIG net_sms.sent []\n"));
    EXPECT_TRUE(c->wait_for_output("SIG kes_config.end []\n"));
    // b's filter lets only the first through; c got none of them.
    ASSERT_EQ(cbus_send_signal(conn.get(), "net_sms.received.end", nullptr, 0), 0);
    EXPECT_TRUE(b->wait_for_output("SIG net_sms.received.end []\n"));
    EXPECT_NE(a->output().find("SIG net_sms.received [2f746d702f6d31]\n"), std::string::npos);
    EXPECT_EQ(b->output().find("net_sms.sent"), std::string::npos) << b->output();
    EXPECT_NE(b->output().find("SIG net_sms.received [2f746d702f6d31]\n"), std::string::npos);
    EXPECT_EQ(c->output().find("net_sms"), std::string::npos) << c->output();
}

// Who sent the messages a handler gets, as the daemon tells it.
struct Senders {
    std::vector<std::string> seen; // "<subject> <result> uid=<uid> groups=<g,...>"
    std::vector<std::string> names;
    size_t want = 0;
    _fdloop_t *loop = nullptr;
};
Senders *g_senders;

void note_sender(cbus_conn_t *c, const char *subject)
{
    cbus_sender_t who;
    int r = cbus_sender_get(c, &who);
    std::string line = std::string(subject) + " " + std::to_string(r);
    if (r == 0) {
        line += " uid=" + std::to_string(who.uid) + " groups=";
        for (unsigned i = 0; i < who.ngroups; i++)
            line += (i ? "," : "") + std::to_string(who.groups[i]);
        g_senders->names.push_back(who.name);
    }
    g_senders->seen.push_back(line);
    if (g_senders->seen.size() == g_senders->want) fdloop_exit(g_senders->loop, 0);
}
int sender_of_signal(void *c, const char *subject, const void *, unsigned)
{
    note_sender(static_cast<cbus_conn_t *>(c), subject);
    return 0;
}
int sender_of_request(void *c, const char *subject, const void *, unsigned)
{
    note_sender(static_cast<cbus_conn_t *>(c), subject);
    cbus_send_reply(static_cast<cbus_conn_t *>(c), "ok", 2);
    return 0;
}

TEST_F(CbusTest, HandlerLearnsTheSenderAsTheDaemonVouchesForIt)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another user";
    Senders got;
    got.loop = loop.get();
    got.want = 2;
    g_senders = &got;
    cbus_conn_set_rx_cb(conn.get(), sender_of_signal, sender_of_request, no_request);
    ASSERT_EQ(cbus_provide(conn.get(), "who."), 0);
    ASSERT_EQ(cbus_filter(conn.get(), "who."), 0);
    cbus_sender_t who;
    EXPECT_EQ(cbus_sender_get(conn.get(), &who), CBUS_ERR_INVALID); // no message being handled

    // Another user with groups of its own (the daemon lists its primary
    // group too).
    Process other({"setpriv", "--reuid=65534", "--regid=65534", "--groups=65533,100",
                   bin("scripted_peer"), "who", "signal who.sig", "ask who.req"},
                  {{"VORN_LOG", "stderr"}});
    int guard = fdloop_timer_add(loop.get(), 10000, give_up, loop.get());
    ASSERT_EQ(fdloop_loop(loop.get()), 0) << other.output();
    fdloop_timer_del(loop.get(), guard);
    EXPECT_EQ(got.seen, (std::vector<std::string>{"who.sig 0 uid=65534 groups=100,65533,65534",
                                                  "who.req 0 uid=65534 groups=100,65533,65534"}))
        << other.output();
    ASSERT_EQ(got.names.size(), 2u);
    EXPECT_EQ(got.names[0], got.names[1]);
    EXPECT_EQ(got.names[0].compare(0, 1, ":"), 0) << got.names[0];
}

TEST_F(CbusTest, SenderThatHasLeftCannotBeTold)
{
    Senders got;
    got.loop = loop.get();
    got.want = 1;
    g_senders = &got;
    cbus_conn_set_rx_cb(conn.get(), sender_of_signal, no_request, no_request);
    ASSERT_EQ(cbus_filter(conn.get(), "who."), 0);
    auto gone = peer("gone", {"signal who.bye"});
    gone->close_stdin(); // ends the peer
    ASSERT_EQ(gone->wait_exit(), 0);
    int guard = fdloop_timer_add(loop.get(), 10000, give_up, loop.get());
    ASSERT_EQ(fdloop_loop(loop.get()), 0);
    fdloop_timer_del(loop.get(), guard);
    EXPECT_EQ(got.seen,
              (std::vector<std::string>{"who.bye " + std::to_string(CBUS_ERR_SENDER_GONE)}));
}

// Credentials learnt without waiting: the handler of each message only
// looks them up; the daemon's answers come through the sender handler.
struct Learnt {
    std::vector<std::string> lookups; // "<subject> <result>" at each message
    std::vector<std::string> answers; // "<result> uid=<uid>" at each answer
    std::string sender;
    Process *peer = nullptr;
    cbus_conn_t *conn = nullptr;
    _fdloop_t *loop = nullptr;
};
Learnt *g_learnt;

int lookup_sender(void *c, const char *subject, const void *, unsigned)
{
    auto *conn = static_cast<cbus_conn_t *>(c);
    cbus_sender_t who;
    g_learnt->sender = cbus_sender_name(conn);
    int r = cbus_sender_lookup(conn, g_learnt->sender.c_str(), &who);
    g_learnt->lookups.push_back(std::string(subject) + " " + std::to_string(r));
    return 0;
}
// After the first answer: looks the name up until the cache has let it go.
int poll_lookup(void *)
{
    cbus_sender_t who;
    int r = cbus_sender_lookup(g_learnt->conn, g_learnt->sender.c_str(), &who);
    if (r == 0) return 1;
    g_learnt->lookups.push_back("after leaving " + std::to_string(r));
    return 0;
}
void on_learnt(cbus_conn_t *c, const char *unique, int result, void *)
{
    cbus_sender_t who;
    int again = cbus_sender_lookup(c, unique, &who);
    g_learnt->answers.push_back(std::to_string(result) +
                                " uid=" + (again == 0 ? std::to_string(who.uid) : "?"));
    if (g_learnt->answers.size() == 1) {
        g_learnt->peer->close_stdin(); // the peer leaves the bus
        fdloop_timer_add(g_learnt->loop, 5, poll_lookup, nullptr);
    } else {
        fdloop_exit(g_learnt->loop, 0);
    }
}

TEST_F(CbusTest, CredentialsAreLearntOncePerNameWithoutWaiting)
{
    Learnt got;
    got.loop = loop.get();
    got.conn = conn.get();
    g_learnt = &got;
    cbus_sender_t who;
    EXPECT_EQ(cbus_sender_lookup(conn.get(), ":1.1", &who), CBUS_ERR_INVALID); // not watching
    ASSERT_EQ(cbus_conn_set_sender_cb(conn.get(), on_learnt, nullptr), 0);
    cbus_conn_set_rx_cb(conn.get(), lookup_sender, no_request, no_request);
    ASSERT_EQ(cbus_filter(conn.get(), "who."), 0);

    // Three signals before the answer: one question, one answer, the
    // credentials kept; then the name leaves the bus and what was learnt
    // about it goes: a new question is answered as gone.
    auto p = peer("who", {"signal who.a", "signal who.b", "signal who.c"});
    got.peer = p.get();
    int guard = fdloop_timer_add(loop.get(), 10000, give_up, loop.get());
    ASSERT_EQ(fdloop_loop(loop.get()), 0) << p->output();
    fdloop_timer_del(loop.get(), guard);
    const std::string pending = std::to_string(CBUS_ERR_PENDING);
    EXPECT_EQ(got.lookups,
              (std::vector<std::string>{"who.a " + pending, "who.b " + pending, "who.c " + pending,
                                        "after leaving " + pending}));
    EXPECT_EQ(got.answers,
              (std::vector<std::string>{"0 uid=" + std::to_string(getuid()),
                                        std::to_string(CBUS_ERR_SENDER_GONE) + " uid=?"}));
}

// A program that announces something and leaves waits until the receiver
// has handled it: the answer comes after every signal sent before.
TEST_F(CbusTest, WaitHandledReturnsOnceTheReceiverHandledWhatCameBefore)
{
    auto p = peer("waiter", {"filter wait."});
    const int kSignals = 50;
    for (int i = 0; i < kSignals; i++)
        ASSERT_EQ(cbus_send_signal(conn.get(), ("wait.s" + std::to_string(i)).c_str(), "x", 1), 0);
    ASSERT_EQ(cbus_wait_handled(conn.get(), "waiter", 5000), 0) << p->output();
    const std::string out = p->output();
    size_t seen = 0;
    for (size_t at = out.find("SIG wait.s"); at != std::string::npos;
         at = out.find("SIG wait.s", at + 1))
        seen++;
    EXPECT_EQ(seen, size_t(kSignals)) << out;
    EXPECT_EQ(cbus_wait_handled(conn.get(), "nobody_by_this_name", 5000), CBUS_ERR_NO_PROVIDER);
    EXPECT_EQ(cbus_wait_handled(conn.get(), nullptr, 5000), CBUS_ERR_INVALID);
}

TEST_F(CbusTest, SecondReplyIsRefused)
{
    auto a = peer("pa", {"provide two."});
    EXPECT_EQ(ask(conn.get(), "two.twice").data, "one");
    EXPECT_TRUE(a->wait_for_output("SECOND-REPLY -114\n")) << a->output(); // -EALREADY
}

TEST_F(CbusTest, ManyUnansweredRequestsInARow)
{
    // More than the 128 pending replies a system bus allows per connection.
    auto a = peer("pa", {"provide mute."});
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(ask(conn.get(), "mute.silent").result, CBUS_ERR_NOT_ANSWERED) << i;
    setenv("CBUS_TIMEOUT_MS", "15", 1);
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(ask(conn.get(), "mute.hold").result, CBUS_ERR_TIMEOUT) << i;
    unsetenv("CBUS_TIMEOUT_MS");
    EXPECT_EQ(ask(conn.get(), "mute.x").data, "pa:mute.x");
}

struct Nested {
    cbus_conn_t *conn;
    Answer answer;
};

int request_from_timer(void *user)
{
    Nested *n = static_cast<Nested *>(user);
    n->answer = ask(n->conn, "late.nested.later");
    return 0;
}

TEST_F(CbusTest, MessagesArrivingDuringABlockingRequestAreDispatchedAfterwards)
{
    // The provider sends a signal to us before it replies, so the signal
    // arrives while we wait inside a handler and is queued by the bus
    // library; the loop must still deliver it once the handler returns.
    auto a = peer("pa", {"provide late.", "later-ms 100"});
    Received got;
    got.loop = loop.get();
    got.end = "notice.late.nested.later";
    g_rx = &got;
    cbus_conn_set_rx_cb(conn.get(), collect_signal, no_request, no_request);
    ASSERT_EQ(cbus_filter(conn.get(), "notice."), 0);
    Nested n{conn.get(), {0, ""}};
    fdloop_timer_add(loop.get(), 10, request_from_timer, &n);
    int guard = fdloop_timer_add(loop.get(), 10000, give_up, loop.get());
    EXPECT_EQ(fdloop_loop(loop.get()), 0) << "the queued signal was not delivered";
    fdloop_timer_del(loop.get(), guard);
    EXPECT_EQ(n.answer.data, "later:late.nested.later");
    EXPECT_EQ(got.signals, (std::vector<std::string>{"notice.late.nested.later/0"}));
}

// A private bus whose daemon holds at most 256 KiB of one connection's
// messages not yet delivered: a receiver that stops makes the daemon stop
// reading from the sender soon, and the sender's socket fills.
std::string tight_bus_config(const TempDir &dir)
{
    std::string conf = read_file(src("devices/bus/private-bus.conf"));
    const std::string limit = "<limit name=\"max_incoming_bytes\">1000000000</limit>";
    size_t at = conf.find(limit);
    EXPECT_NE(at, std::string::npos);
    conf.replace(at, limit.size(), "<limit name=\"max_incoming_bytes\">262144</limit>");
    write_file(dir.file("tight-bus.conf"), conf);
    return dir.file("tight-bus.conf");
}

// Sends "flood.n" signals numbered by the count of those sent, for how_long
// or until one fails (stop_at_failure).
struct Flood {
    uint32_t sent = 0;
    int failed = 0;
    int failure = 0; // the first failure value
};
Flood flood(cbus_conn_t *c, std::chrono::milliseconds how_long, bool stop_at_failure)
{
    Flood f;
    auto end = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < end) {
        int r = cbus_send_signal(c, "flood.n", &f.sent, sizeof f.sent);
        if (r == 0) {
            f.sent++;
            continue;
        }
        if (!f.failed++) f.failure = r;
        if (stop_at_failure) break;
    }
    return f;
}

class CbusFlood : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        setenv("VORN_LOG", "stderr", 1);
        unsetenv("CBUS_TIMEOUT_MS");
        rx = std::make_unique<Process>(
            std::vector<std::string>{bin("scripted_peer"), "rx", "filter flood.", "count"},
            std::map<std::string, std::string>{{"VORN_LOG", "stderr"}});
        ASSERT_TRUE(rx->wait_for_output("READY\n")) << rx->output();
        loop.reset(fdloop_init());
        conn.reset(cbus_conn_create(loop.get(), "flooder"));
        ASSERT_TRUE(conn);
    }
    void TearDown() override { unsetenv("CBUS_TIMEOUT_MS"); }
    // Every signal that returned 0 arrived, in order, and no other.
    void expect_all_arrived(uint32_t sent)
    {
        ASSERT_EQ(cbus_send_signal(conn.get(), "flood.end", nullptr, 0), 0);
        EXPECT_TRUE(rx->wait_for_output("SIGNALS " + std::to_string(sent) + " GAPS 0\n",
                                        std::chrono::milliseconds(60000)))
            << rx->output();
    }

    TempDir dir;
    BusDaemon bus{tight_bus_config(dir)};
    std::unique_ptr<Process> rx;
    LoopPtr loop;
    ConnPtr conn;
};

TEST_F(CbusFlood, SendsWaitForTheBusInsteadOfDroppingSignals)
{
    // The receiver stops for a second within the flood; meanwhile the daemon
    // takes nothing more from the sender.
    std::thread pause([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        rx->signal(SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        rx->signal(SIGCONT);
    });
    Flood f = flood(conn.get(), std::chrono::milliseconds(2000), false);
    pause.join();
    EXPECT_EQ(f.failed, 0) << f.failure;
    EXPECT_GT(f.sent, 0u);
    expect_all_arrived(f.sent);
}

TEST_F(CbusFlood, SignalTheBusDoesNotTakeInTimeFailsAndIsNotSent)
{
    setenv("CBUS_TIMEOUT_MS", "300", 1);
    rx->signal(SIGSTOP);
    Flood f = flood(conn.get(), std::chrono::milliseconds(20000), true);
    EXPECT_EQ(f.failure, CBUS_ERR_TIMEOUT);
    rx->signal(SIGCONT);
    unsetenv("CBUS_TIMEOUT_MS");
    expect_all_arrived(f.sent);
}

// A signal that must not wait (a server's change signal) is refused at once
// once the daemon has stopped reading and CBUS_SEND_QUEUE_MAX messages wait;
// it never waits for the time-out, and every one sent still arrives.
TEST_F(CbusFlood, ASignalThatMustNotWaitIsRefusedBehindAFullQueue)
{
    setenv("CBUS_TIMEOUT_MS", "3600000", 1); // a wait would outlast the test
    rx->signal(SIGSTOP);
    uint32_t sent = 0;
    int r = 0;
    for (int i = 0; i < 1000000 && r == 0; ++i) {
        r = cbus_send_signal_nowait(conn.get(), "flood.n", &sent, sizeof sent);
        if (r == 0) sent++;
    }
    EXPECT_EQ(r, CBUS_ERR_NO_BUFFER);
    EXPECT_GE(sent, static_cast<uint32_t>(CBUS_SEND_QUEUE_MAX));
    rx->signal(SIGCONT);
    unsetenv("CBUS_TIMEOUT_MS");
    expect_all_arrived(sent);
}

} // namespace
