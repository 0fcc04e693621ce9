// The message bus against a private dbus-daemon, with cbus_peer processes as
// the other programs.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "cbus.h"
#include "fdloop.h"
#include "test_support.h"
#include "vell.h"

using namespace testsupport;

namespace {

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
           unsigned length = 0) {
    cbus_request_t *h = cbus_send_request(c, subject.c_str(), payload, length);
    void *reply = nullptr;
    int r = cbus_get_reply(c, h, &reply);
    Answer a{r, r > 0 ? std::string(static_cast<char *>(reply), (size_t)r) : std::string()};
    free(reply);
    return a;
}

class CbusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("VORN_LOG", "stderr", 1);
        unsetenv("CBUS_TIMEOUT_MS");
        loop.reset(fdloop_init());
        ASSERT_TRUE(loop);
        conn.reset(cbus_conn_create(loop.get(), "platform_test"));
        ASSERT_TRUE(conn);
    }
    // A cbus_peer that has set itself up.
    std::unique_ptr<Process> peer(const std::string &name, std::vector<std::string> args) {
        args.insert(args.begin(), {bin("cbus_peer"), name});
        auto p = std::make_unique<Process>(args, std::map<std::string, std::string>{
                                                     {"VORN_LOG", "stderr"}});
        EXPECT_TRUE(p->wait_for_output("READY\n")) << p->output();
        return p;
    }

    PrivateBus bus;
    LoopPtr loop;
    ConnPtr conn;
};

TEST_F(CbusTest, LongestProvidedPrefixWins) {
    auto a = peer("pa", {"--provide", "route."});
    auto b = peer("pb", {"--provide", "route.deep."});
    auto c = peer("pc", {"--provide", "route.deep.er"});
    EXPECT_EQ(ask(conn.get(), "route.x").data, "pa:route.x");
    EXPECT_EQ(ask(conn.get(), "route.deep.x").data, "pb:route.deep.x");
    EXPECT_EQ(ask(conn.get(), "route.deep.erx").data, "pc:route.deep.erx");
    EXPECT_EQ(ask(conn.get(), "route.deep.e").data, "pb:route.deep.e");
    // Byte-wise: "route.deep" without the dot is only under "route.".
    EXPECT_EQ(ask(conn.get(), "route.deep").data, "pa:route.deep");
}

TEST_F(CbusTest, NoProviderFailsWithoutWaitingForTheTimeOut) {
    // With the default 25 s time-out a wait would outlast the test's limit.
    EXPECT_LT(ask(conn.get(), "nobody.home").result, 0);
    auto a = peer("pa", {"--provide", "somebody."});
    EXPECT_LT(ask(conn.get(), "somebody").result, 0); // shorter than the prefix
    EXPECT_GT(ask(conn.get(), "somebody.x").result, 0);
}

TEST_F(CbusTest, EmptyAndLargePayloadsTravelUnchanged) {
    auto a = peer("pa", {"--provide", "pay."});
    Answer empty = ask(conn.get(), "pay.echo");
    EXPECT_EQ(empty.result, 0);
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 7 + i / 251);
    Answer back = ask(conn.get(), "pay.echo", big.data(), (unsigned)big.size());
    EXPECT_EQ(back.result, (int)big.size());
    EXPECT_TRUE(back.data == big);
    EXPECT_TRUE(a->wait_for_output("REQUEST pay.echo 1048576\n"));
}

TEST_F(CbusTest, ReplyThroughSavedSenderReachesTheRightRequester) {
    auto a = peer("pa", {"--provide", "late.", "--later-ms", "300"});
    // Two requesters; each must get the reply naming its own subject.
    ConnPtr other(cbus_conn_create(loop.get(), "platform_test_2"));
    ASSERT_TRUE(other);
    Answer one = ask(conn.get(), "late.one.later");
    Answer two = ask(other.get(), "late.two.later");
    EXPECT_EQ(one.data, "later:late.one.later");
    EXPECT_EQ(two.data, "later:late.two.later");
}

TEST_F(CbusTest, UnansweredRequestFailsAfterTheTimeOut) {
    setenv("CBUS_TIMEOUT_MS", "200", 1);
    auto a = peer("pa", {"--provide", "mute."});
    EXPECT_LT(ask(conn.get(), "mute.hold").result, 0);
    EXPECT_LT(ask(conn.get(), "mute.silent").result, 0);
    // The provider still serves.
    EXPECT_EQ(ask(conn.get(), "mute.x").data, "pa:mute.x");
}

TEST_F(CbusTest, ProviderGoneWhilePending) {
    auto a = peer("pa", {"--provide", "gone."});
    EXPECT_LT(ask(conn.get(), "gone.exit").result, 0);
    EXPECT_EQ(a->wait_exit(), 0);
    EXPECT_LT(ask(conn.get(), "gone.x").result, 0);
}

TEST_F(CbusTest, SecondProviderOfAPrefixIsRefused) {
    auto a = peer("pa", {"--provide", "one."});
    Process b({bin("cbus_peer"), "pb", "--provide", "one."}, {{"VORN_LOG", "stderr"}});
    EXPECT_EQ(b.wait_exit(), 1);
    EXPECT_NE(b.output().find("PROVIDE one. -17"), std::string::npos) << b.output();
    EXPECT_NE(b.output().find("REFUSED"), std::string::npos) << b.output();
    EXPECT_EQ(ask(conn.get(), "one.x").data, "pa:one.x");
}

} // namespace
