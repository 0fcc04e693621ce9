#include "kes_config_client.h"

#include "cbus.h"
#include "config_proto.h"
#include "config_vbuf.h"
#include "fdloop.h"
#include "loop_wait.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <malloc.h>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using testsupport::milliseconds;

namespace
{

// ---- wire helpers ----

std::string le32(uint32_t v)
{
    return std::string(reinterpret_cast<const char *>(&v), 4);
}

using testsupport::hex;

std::string unhex(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += char(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// One value-buffer record as the writer lays it out.
std::string rec(int type, const std::string &name, const std::string &value, int status = 0)
{
    char *buf = nullptr;
    unsigned n = kes_config_vbuf_add(&buf, 0, nullptr, type, name.c_str(), value.data(),
                                     unsigned(value.size()), status);
    std::string out(buf, n);
    std::free(buf);
    return out;
}

std::string read_reply(int32_t result, int32_t type, const std::string &value)
{
    return le32(uint32_t(result)) + le32(uint32_t(type)) + le32(uint32_t(value.size())) + value;
}

const std::string kUnused = le32(0xffffffffu);

// ---- the peer and the client's own connection, one of each per process ----

struct Env {
    _fdloop_t *loop = nullptr;
    cbus_conn_t *conn = nullptr;
    testsupport::Process *peer = nullptr; // ends by itself when its stdin closes
    size_t mark = 0;                      // output before this is used up
    unsigned acks = 0;
};

Env &env()
{
    static Env *e = [] {
        auto *made = new Env;
        setenv("CBUS_TIMEOUT_MS", "5000", 1);
        testsupport::shared_bus_address();
        made->peer = new testsupport::Process({testsupport::bin("scripted_peer"), "Kes-Config-mgr",
                                               "provide kes_config.", "filter kes_config."});
        if (!made->peer->wait_for_output("READY\n", milliseconds(10000)))
            ADD_FAILURE() << "peer did not start: " << made->peer->output();
        made->loop = fdloop_init();
        made->conn = cbus_conn_create(made->loop, "kescfg_cli");
        kes_config_init_cbus(made->conn, nullptr);
        made->mark = made->peer->output().size();
        return made;
    }();
    return *e;
}

// A loop runs only once (fdloop_exit ends it for good): tests that run the
// loop start with a new loop and connection and bind the library to them.
void fresh_session()
{
    Env &e = env();
    if (e.conn) cbus_conn_destroy(e.conn);
    if (e.loop) fdloop_destroy(e.loop);
    e.loop = fdloop_init();
    e.conn = cbus_conn_create(e.loop, "kescfg_cli");
    ASSERT_NE(nullptr, e.conn);
    kes_config_init_cbus(e.conn, nullptr);
}

// Binds the library to a connection of its own on a bus of its own, whose
// daemon has ended when this returns (*conn stays the caller's to destroy;
// CBUS_ADDRESS points to the shared bus again).
void bind_to_a_bus_that_ends(cbus_conn_t **conn)
{
    const std::string shared = testsupport::shared_bus_address();
    auto lone = std::make_unique<testsupport::PrivateBus>();
    *conn = cbus_conn_create(nullptr, "kescfg_cli_lone");
    setenv("CBUS_ADDRESS", shared.c_str(), 1);
    ASSERT_NE(nullptr, *conn);
    kes_config_init_cbus(*conn, nullptr);
    lone.reset(); // the daemon has stopped when this returns
}

// Sends one command to the peer and waits until it has been carried out.
void peer_cmd(const std::string &line)
{
    Env &e = env();
    e.peer->write_stdin(line + "\n");
    const std::string ack = "ack " + std::to_string(++e.acks) + "\n";
    ASSERT_TRUE(e.peer->wait_for_output(ack)) << line << "\n" << e.peer->output();
}

// Waits for text in the peer's output past what earlier calls used up.
bool peer_saw(const std::string &text, milliseconds deadline = milliseconds(5000))
{
    Env &e = env();
    size_t at = std::string::npos;
    testsupport::wait_until(
        [&] {
            at = e.peer->output().find(text, e.mark);
            return at != std::string::npos;
        },
        deadline);
    if (at == std::string::npos) return false;
    e.mark = at + text.size();
    return true;
}

// The payload hex of the next line that begins with head ("SIG subject [").
std::string next_payload(const std::string &head)
{
    if (!peer_saw(head)) return "<none>";
    Env &e = env();
    std::string out;
    testsupport::wait_until([&] {
        out = e.peer->output();
        return out.find("]\n", e.mark) != std::string::npos;
    });
    size_t end = out.find("]\n", e.mark);
    std::string payload = out.substr(e.mark, end - e.mark);
    e.mark = end + 2;
    return payload;
}

// Runs the client's loop until pred holds or the deadline passes.
bool run_loop_until(const std::function<bool()> &pred, milliseconds deadline = milliseconds(5000))
{
    return testsupport::run_loop_until(env().loop, pred, deadline);
}

// A request round trip: everything the client sent before it (filters
// included) has reached the bus daemon when it returns.
void bus_barrier()
{
    peer_cmd("next reply 00000000");
    ASSERT_EQ(0, kes_config_factory_reset());
    ASSERT_TRUE(peer_saw("REQ kes_config.factory_reset [ffffffff]\n"));
}

class ClientBus : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, env().conn);
        // Drop anything left by an earlier test of this process.
        env().mark = env().peer->output().size();
    }
};

// ---- signals ----

TEST_F(ClientBus, SignalsCarryExactSubjectsAndPayloads)
{
    const std::string v188(188, 'b');
    const std::string t187(187, 's');
    const std::string t188(188, 's');
    const std::string longname(600, 'n');
    int32_t i7 = 7;
    char blob[3] = {1, 2, 3};
    kes_config_item_t items[3] = {
        {KES_CONFIG_TYPE_STRING, "kescfg.s", const_cast<char *>("hi"), 99, 0, 0},
        {KES_CONFIG_TYPE_INT, "kescfg.i", &i7, 99, 0, 0},
        {KES_CONFIG_TYPE_BLOB, "kescfg.b", blob, 3, 0, 0},
    };
    // A string with its length goes as those bytes, zero bytes and all.
    char bytes[5] = {'a', 0, 'b', 0, 'c'};
    kes_config_item_t counted[1] = {{KES_CONFIG_TYPE_STRING, "kescfg.z", bytes, 99, 4, 0}};
    struct Case {
        const char *what;
        std::function<int()> call;
        int result;
        std::string line; // empty: nothing is sent
    };
    const Case cases[] = {
        {"write 188 bytes", [&] { return kes_config_write_typed("kescfg.a", v188.data(), 188, 1); },
         0, "kes_config.write.kescfg.a [" + hex(kUnused + le32(1) + le32(188) + v188) + "]"},
        {"write 189 bytes", [&] { return kes_config_write_typed("kescfg.a", v188.data(), 189, 1); },
         -10, ""},
        {"write int", [] { return kes_config_write_int("kescfg.n", 12); }, 0,
         "kes_config.write.kescfg.n [ffffffff03000000040000000c000000]"},
        {"write 187 characters", [&] { return kes_config_write_string("kescfg.t", t187.c_str()); },
         0, "kes_config.write.kescfg.t [" + hex(kUnused + le32(2) + le32(188) + t187 + '\0') + "]"},
        {"write 188 characters", [&] { return kes_config_write_string("kescfg.t", t188.c_str()); },
         -10, ""},
        {"write null text", [] { return kes_config_write_string("kescfg.t", nullptr); }, 0,
         "kes_config.write.kescfg.t [ffffffff0200000000000000]"},
        {"delete", [] { return kes_config_delete("kescfg.d"); }, 0,
         "kes_config.write.kescfg.d [ffffffff0000000000000000]"},
        {"sync name", [] { return kes_config_sync("kescfg"); }, 0, "kes_config.sync.kescfg []"},
        {"sync null", [] { return kes_config_sync(nullptr); }, 0, "kes_config.sync []"},
        {"sync empty", [] { return kes_config_sync(""); }, 0, "kes_config.sync []"},
        {"delete pattern", [] { return kes_config_deletem("kescfg.a.*"); }, 0,
         "kes_config.delm.kescfg.a.* []"},
        {"writev", [&] { return kes_config_writev(nullptr, 3, items); }, 0,
         "kes_config.writev [" +
             hex(rec(2, "kescfg.s", std::string("hi\0", 3)) + rec(3, "kescfg.i", le32(7)) +
                 rec(1, "kescfg.b", std::string(blob, 3))) +
             "]"},
        {"writev of a string with its length",
         [&] { return kes_config_writev(nullptr, 1, counted); }, 0,
         "kes_config.writev [" + hex(rec(2, "kescfg.z", std::string("a\0b\0", 4))) + "]"},
        {"writev without items", [] { return kes_config_writev("x", 0, nullptr); }, 0,
         "kes_config.writev.x []"},
        {"subject cut at 511 characters", [&] { return kes_config_sync(longname.c_str()); }, 0,
         "kes_config.sync." + longname.substr(0, 511 - 16) + " []"},
    };
    const size_t start = env().mark;
    std::vector<std::string> expected;
    for (const Case &c : cases) {
        EXPECT_EQ(c.result, c.call()) << c.what;
        if (!c.line.empty()) expected.push_back("SIG " + c.line);
    }
    // Signals from one sender arrive in order: the peer's lines must be the
    // expected ones exactly, with nothing where a call sent nothing.
    ASSERT_TRUE(peer_saw(expected.back() + "\n")) << env().peer->output();
    const std::string out = env().peer->output().substr(start, env().mark - start);
    std::vector<std::string> seen;
    size_t from = 0;
    for (size_t at; (at = out.find('\n', from)) != std::string::npos; from = at + 1) {
        std::string line = out.substr(from, at - from);
        if (line.rfind("SIG ", 0) == 0) seen.push_back(line);
    }
    ASSERT_EQ(expected.size(), seen.size());
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(expected[i], seen[i]) << "signal " << i;
}

// ---- single-item requests ----

TEST_F(ClientBus, ReadTyped)
{
    struct Case {
        const char *what;
        std::string reply;
        uint32_t size;
        int result;
        int32_t type;
        std::string copied;
    };
    const Case cases[] = {
        {"string", read_reply(0, 2, "hello"), 1024, 0, 2, "hello"},
        {"missing item keeps type and length", read_reply(-5, 3, ""), 1024, -5, 3, ""},
        {"value cut by the server", read_reply(-7, 2, "abcd"), 4, -7, 2, "abcd"},
        {"longer than the buffer", read_reply(0, 1, "abcdef"), 4, 0, 1, "abcd"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        peer_cmd("next reply " + hex(c.reply));
        std::vector<char> buf(c.size, 'x');
        uint32_t len = 99;
        int32_t type = 99;
        EXPECT_EQ(c.result, kes_config_read_typed("kescfg.v", buf.data(), c.size, &len, &type));
        EXPECT_EQ(c.type, type);
        EXPECT_EQ(c.copied.size(), len);
        EXPECT_EQ(c.copied, std::string(buf.data(), len));
        EXPECT_TRUE(peer_saw("REQ kes_config.read.kescfg.v [" +
                             hex(kUnused + le32(c.size) + le32(0)) + "]\n"));
    }
}

TEST_F(ClientBus, ReadInt)
{
    struct Case {
        const char *what;
        std::string reply;
        int result;
        int32_t value;
    };
    const Case cases[] = {
        {"int", read_reply(0, 3, le32(12)), 0, 12},
        {"string instead", read_reply(0, 2, "12\0\0"), -6, -1},
        {"two bytes only", read_reply(0, 3, "ab"), -6, -1},
        {"no database", read_reply(-2, 3, ""), -2, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        peer_cmd("next reply " + hex(c.reply));
        int32_t value = -1;
        EXPECT_EQ(c.result, kes_config_read_int("kescfg.x", &value));
        EXPECT_EQ(c.value, value);
        EXPECT_TRUE(peer_saw("REQ kes_config.read.kescfg.x [ffffffff0400000003000000]\n"));
    }
}

TEST_F(ClientBus, ReadString)
{
    struct Case {
        const char *what;
        std::string reply;
        uint32_t size;
        int result;
        std::string buf_after; // the whole buffer
    };
    const Case cases[] = {
        {"fits", read_reply(0, 2, "abc"), 6, 0, std::string("abc\0xx", 6)},
        {"size 1 gives an empty text", read_reply(0, 2, "a"), 1, 0, std::string("\0", 1)},
        {"cut by the server", read_reply(-7, 2, "abcd"), 4, 0, std::string("abc\0", 4)},
        {"fills the buffer", read_reply(0, 2, "abcd"), 4, 0, std::string("abc\0", 4)},
        {"int instead: nothing written", read_reply(0, 3, le32(5)), 4, -6, "xxxx"},
        {"server failure", read_reply(-5, 2, ""), 4, -5, "xxxx"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        peer_cmd("next reply " + hex(c.reply));
        std::string buf(c.size, 'x');
        EXPECT_EQ(c.result, kes_config_read_string("kescfg.s", &buf[0], c.size));
        EXPECT_EQ(hex(c.buf_after), hex(buf));
        EXPECT_TRUE(peer_saw("REQ kes_config.read.kescfg.s [" +
                             hex(kUnused + le32(c.size) + le32(2)) + "]\n"));
    }
    // Without a buffer nothing goes out: the next request the peer sees is
    // the barrier's.
    char one;
    const size_t before = env().mark;
    EXPECT_EQ(-7, kes_config_read_string("kescfg.s", nullptr, 4));
    EXPECT_EQ(-7, kes_config_read_string("kescfg.s", &one, 0));
    bus_barrier();
    const std::string between = env().peer->output().substr(before, env().mark - before);
    EXPECT_EQ(std::string::npos, between.find("REQ kes_config.read.")) << between;
}

TEST_F(ClientBus, StatusAndFactoryReset)
{
    peer_cmd("next reply " + hex(le32(uint32_t(-2)) + le32(0x55)));
    int32_t status = 0;
    EXPECT_EQ(-2, kes_config_status("kescfg.a", &status));
    EXPECT_EQ(0x55, status);
    EXPECT_TRUE(peer_saw("REQ kes_config.stat.kescfg.a [ffffffff]\n"));

    peer_cmd("next reply " + hex(le32(0) + le32(7)));
    EXPECT_EQ(0, kes_config_status("kescfg.a", nullptr));

    peer_cmd("next reply " + hex(le32(uint32_t(-4))));
    EXPECT_EQ(-4, kes_config_factory_reset());
    EXPECT_TRUE(peer_saw("REQ kes_config.factory_reset [ffffffff]\n"));
}

// A request that gets no reply fails with the bus's negative value: at once
// when the peer's handler returns without answering (as the server does with
// modifyv), after the bus time-out when the peer keeps the request open.
TEST_F(ClientBus, UnansweredRequestsFail)
{
    int32_t value = 5;
    peer_cmd("next silent");
    kes_config_item_t item{KES_CONFIG_TYPE_INT, "kescfg.x", &value, 4, 0, 0};
    EXPECT_EQ(-ENOMSG, kes_config_modifyv(nullptr, 1, &item));
    EXPECT_TRUE(peer_saw("REQ kes_config.modifyv ["));

    setenv("CBUS_TIMEOUT_MS", "300", 1);
    peer_cmd("next hold");
    EXPECT_EQ(-ETIMEDOUT, kes_config_read_int("kescfg.x", &value));
    EXPECT_EQ(5, value);
    setenv("CBUS_TIMEOUT_MS", "5000", 1);
    EXPECT_TRUE(peer_saw("REQ kes_config.read.kescfg.x ["));
}

// ---- vector requests ----

TEST_F(ClientBus, Readv)
{
    int32_t a = 0;
    char b[8] = "zzzzzzz";
    char c[2] = {'q', 'q'};
    int32_t d = 99;
    // Exactly sized: a record stored beyond the last item shows under ASan.
    std::unique_ptr<kes_config_item_t[]> items(new kes_config_item_t[5]{
        {KES_CONFIG_TYPE_INT, "kescfg.a", &a, 4, 77, 1},
        {KES_CONFIG_TYPE_STRING, "kescfg.b", b, 8, 77, 1},
        {KES_CONFIG_TYPE_STRING, "kescfg.c", c, 2, 77, 1},
        {KES_CONFIG_TYPE_INT, "kescfg.d", &d, 4, 77, 1},
        {KES_CONFIG_TYPE_INT, "kescfg.e", nullptr, 0, 77, 1},
    });
    const std::string reply = rec(3, "kescfg.a", le32(42)) + rec(0, "kescfg.b", "", -5) +
                              rec(2, "kescfg.c", "xyz", -7) + rec(2, "kescfg.d", "12") +
                              rec(3, "kescfg.e", le32(1)) + rec(3, "kescfg.extra", le32(9));
    peer_cmd("next reply " + hex(reply));
    EXPECT_EQ(0, kes_config_readv(nullptr, 5, items.get()));
    std::string request;
    for (int i = 0; i < 5; i++)
        request += rec(items[i].type, items[i].name, "");
    EXPECT_TRUE(peer_saw("REQ kes_config.readv [" + hex(request) + "]\n"));

    EXPECT_EQ(0, items[0].result);
    EXPECT_EQ(4u, items[0].length);
    EXPECT_EQ(42, a);
    EXPECT_EQ(-5, items[1].result); // -5: no value, the type is not compared
    EXPECT_EQ(0u, items[1].length);
    EXPECT_STREQ("zzzzzzz", b);
    EXPECT_EQ(-7, items[2].result); // cut to the item's size
    EXPECT_EQ(2u, items[2].length);
    EXPECT_EQ("xy", std::string(c, 2));
    EXPECT_EQ(-6, items[3].result); // stored type differs: nothing copied
    EXPECT_EQ(0u, items[3].length);
    EXPECT_EQ(99, d);
    EXPECT_EQ(0, items[4].result); // no destination: length untouched
    EXPECT_EQ(77u, items[4].length);

    peer_cmd("next reply");
    EXPECT_EQ(0, kes_config_readv("x", 0, nullptr));
    EXPECT_TRUE(peer_saw("REQ kes_config.readv.x []\n"));
}

TEST_F(ClientBus, Modifyv)
{
    int32_t v = 5;
    struct Case {
        const char *what;
        std::string reply;
        int result;
        std::vector<int> item_results;
    };
    const Case cases[] = {
        {"third fails",
         rec(3, "a", "", 0) + rec(3, "b", "", 0) + rec(3, "c", "", -6) + rec(3, "d", "", 0),
         -6,
         {0, 0, -6, 0}},
        {"first non-zero wins",
         rec(3, "a", "", 0) + rec(3, "b", "", -2) + rec(3, "c", "", -6) + rec(3, "d", "", 0),
         -2,
         {0, -2, -6, 0}},
        {"all good",
         rec(3, "a", "", 0) + rec(3, "b", "", 0) + rec(3, "c", "", 0) + rec(3, "d", "", 0),
         0,
         {0, 0, 0, 0}},
        // Items the reply does not reach keep what the caller left in them.
        {"short reply", rec(3, "a", "", 0) + rec(3, "b", "", 0), -9, {0, 0, -9, 0}},
        {"records beyond the items",
         rec(3, "a", "") + rec(3, "b", "") + rec(3, "c", "") + rec(3, "d", "") +
             rec(3, "e", "", -2),
         0,
         {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<kes_config_item_t[]> items(new kes_config_item_t[4]{
            {KES_CONFIG_TYPE_INT, "kescfg.a", &v, 0, 0, 1},
            {KES_CONFIG_TYPE_STRING, "kescfg.b", const_cast<char *>("s"), 0, 0, 1},
            {KES_CONFIG_TYPE_BLOB, "kescfg.c", const_cast<char *>("xy"), 2, 0, -9},
            {KES_CONFIG_TYPE_INT, "kescfg.d", nullptr, 0, 0, 0},
        });
        peer_cmd("next reply " + hex(c.reply));
        EXPECT_EQ(c.result, kes_config_modifyv("kescfg", 4, items.get()));
        for (size_t i = 0; i < 4; i++)
            EXPECT_EQ(c.item_results[i], items[i].result) << "item " << i;
        EXPECT_TRUE(
            peer_saw("REQ kes_config.modifyv.kescfg [" +
                     hex(rec(3, "kescfg.a", le32(5)) + rec(2, "kescfg.b", std::string("s\0", 2)) +
                         rec(1, "kescfg.c", "xy") + rec(3, "kescfg.d", "")) +
                     "]\n"));
    }
}

TEST_F(ClientBus, Readm)
{
    struct Case {
        const char *what;
        std::string reply;
        int result;
        std::vector<std::string> names;
    };
    const std::string two = rec(3, "kescfg.a", le32(5)) + rec(2, "kescfg.b", "hi", -5);
    const Case cases[] = {
        {"two items", le32(0) + le32(2) + two, 0, {"kescfg.a", "kescfg.b"}},
        {"more records than announced", le32(0) + le32(1) + two, -1, {"kescfg.a"}},
        {"announced count far too large",
         le32(0) + le32(0xffffffffu) + two,
         0,
         {"kescfg.a", "kescfg.b"}},
        {"malformed tail",
         le32(0) + le32(3) + two + std::string(5, '\0'),
         KES_CONFIG_VBUF_MALFORMED,
         {"kescfg.a", "kescfg.b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        peer_cmd("next reply " + hex(c.reply));
        uint32_t count = 99;
        kes_config_item_t *items = nullptr;
        EXPECT_EQ(c.result, kes_config_readm("kescfg.*", &count, &items));
        EXPECT_TRUE(peer_saw("REQ kes_config.readm.kescfg.* []\n"));
        ASSERT_EQ(c.names.size(), count);
        ASSERT_NE(nullptr, items);
        for (uint32_t i = 0; i < count; i++)
            EXPECT_EQ(c.names[i], items[i].name);
        EXPECT_EQ(3, items[0].type);
        EXPECT_EQ(4u, items[0].size);
        EXPECT_EQ(4u, items[0].length);
        EXPECT_EQ(0, items[0].result);
        EXPECT_EQ(0, std::memcmp(items[0].value, le32(5).data(), 4));
        if (count > 1) {
            EXPECT_EQ(-5, items[1].result);
            EXPECT_EQ("hi", std::string(static_cast<char *>(items[1].value), items[1].length));
        }
        // One block holds the array and the names and values it points to.
        const char *lo = reinterpret_cast<const char *>(items);
        const char *hi = lo + malloc_usable_size(items);
        for (uint32_t i = 0; i < count; i++) {
            EXPECT_TRUE(items[i].name > lo && items[i].name < hi) << i;
            EXPECT_TRUE(static_cast<char *>(items[i].value) > lo &&
                        static_cast<char *>(items[i].value) < hi)
                << i;
        }
        std::free(items);
    }

    peer_cmd("next reply");
    uint32_t count = 99;
    kes_config_item_t *items = reinterpret_cast<kes_config_item_t *>(&count);
    EXPECT_EQ(0, kes_config_readm("kescfg.none*", &count, &items));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(nullptr, items);
}

// ---- malformed replies ----

// A reply of another length than its layout is another process's fault: the
// call gives KES_CONFIG_PROTO_SHORT, leaves the caller's outputs as they were
// and the program goes on.
TEST_F(ClientBus, MalformedRepliesGiveAnErrorResult)
{
    struct Outputs {
        int32_t value = 77;
        char text[8] = "keep";
        uint32_t len = 5;
        int32_t type = 9;
        int32_t status = 55;
        uint32_t count = 3;
        kes_config_item_t *items = nullptr;
    };
    using Call = std::function<int(Outputs &)>;
    const Call read_int = [](Outputs &o) { return kes_config_read_int("kescfg.x", &o.value); };
    const Call read_string = [](Outputs &o) {
        return kes_config_read_string("kescfg.x", o.text, sizeof o.text);
    };
    const Call read_typed = [](Outputs &o) {
        return kes_config_read_typed("kescfg.x", o.text, sizeof o.text, &o.len, &o.type);
    };
    const Call reset = [](Outputs &) { return kes_config_factory_reset(); };
    const Call status = [](Outputs &o) { return kes_config_status("kescfg.a", &o.status); };
    const Call readm = [](Outputs &o) { return kes_config_readm("kescfg.*", &o.count, &o.items); };
    struct Case {
        const char *what;
        std::string reply;
        Call call;
    };
    const Case cases[] = {
        {"empty read reply", "", read_int},
        {"read reply of 1 byte", std::string(1, '\0'), read_int},
        {"read reply of 11 bytes", std::string(11, '\0'), read_typed},
        {"read reply without its value", le32(0) + le32(3) + le32(4), read_int},
        {"read reply with half its value", le32(0) + le32(2) + le32(4) + "ab", read_string},
        {"read reply with bytes beyond its value", read_reply(0, 3, le32(1)) + "zz", read_int},
        {"read reply whose length field wraps", le32(0) + le32(1) + le32(0xfffffffcu) + "abcd",
         read_typed},
        {"empty factory-reset reply", "", reset},
        {"factory-reset reply of 3 bytes", std::string(3, '\0'), reset},
        {"factory-reset reply of 8 bytes", std::string(8, '\0'), reset},
        {"empty status reply", "", status},
        {"status reply of 4 bytes", std::string(4, '\0'), status},
        {"status reply of 12 bytes", std::string(12, '\0'), status},
        {"listing reply of 1 byte", std::string(1, '\x01'), readm},
        {"listing reply of 4 bytes", le32(0), readm},
        {"listing reply of 8 bytes", le32(0) + le32(1), readm},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        peer_cmd(c.reply.empty() ? "next reply" : "next reply " + hex(c.reply));
        Outputs o;
        EXPECT_EQ(KES_CONFIG_PROTO_SHORT, c.call(o));
        EXPECT_EQ(77, o.value);
        EXPECT_STREQ("keep", o.text);
        EXPECT_EQ(5u, o.len);
        EXPECT_EQ(9, o.type);
        EXPECT_EQ(55, o.status);
        EXPECT_EQ(nullptr, o.items);
        if (c.call.target_type() == readm.target_type()) {
            EXPECT_EQ(0u, o.count);
        }
    }
    // The library still serves the next, well-formed reply.
    peer_cmd("next reply " + hex(read_reply(0, 3, le32(12))));
    int32_t v = 0;
    EXPECT_EQ(0, kes_config_read_int("kescfg.x", &v));
    EXPECT_EQ(12, v);
}

void ignore_items(uint32_t, kes_config_item_t *, void *) {}

TEST(ClientDeathTest, MissingCallbacksAndLongNamesStop)
{
    const std::string name60(60, 'v');
    EXPECT_DEATH(kes_config_change_register("cfg", nullptr, nullptr),
                 "\\*\\*\\* ASSERT in config_client_api at 596\n");
    EXPECT_DEATH(kes_config_change_deregister("cfg", nullptr, nullptr),
                 "\\*\\*\\* ASSERT in config_client_api at 622\n");
    EXPECT_DEATH(kes_config_validator_register(nullptr, "v", nullptr),
                 "\\*\\*\\* ASSERT in config_client_api at 810\n");
    EXPECT_DEATH(kes_config_validator_register(ignore_items, nullptr, nullptr),
                 "\\*\\*\\* ASSERT in config_client_api at 810\n");
    EXPECT_DEATH(kes_config_validator_register(ignore_items, name60.c_str(), nullptr),
                 "\\*\\*\\* ASSERT in config_client_api at 811\n");
    EXPECT_DEATH(kes_config_init_cbus(nullptr, nullptr), "^Could not connect to cbus server\n");
}

// ---- change subscriptions ----

struct Delivery {
    std::string tag;
    std::vector<kes_config_item_t> items;
    std::vector<std::string> names;
};
std::vector<Delivery> deliveries;

void record_change(uint32_t count, kes_config_item_t *items, void *user)
{
    Delivery d{static_cast<const char *>(user), {}, {}};
    for (uint32_t i = 0; i < count; i++) {
        d.items.push_back(items[i]);
        d.names.push_back(items[i].name);
        d.items.back().name = nullptr; // points into the signal: gone after the call
        d.items.back().value = reinterpret_cast<void *>(items[i].value != nullptr);
    }
    deliveries.push_back(d);
}

void other_change_cb(uint32_t, kes_config_item_t *, void *) {}

char tag_net[] = "net";
char tag_cfg[] = "cfg";

TEST_F(ClientBus, ChangesReachMatchingSubscriptions)
{
    fresh_session();
    deliveries.clear();
    ASSERT_EQ(0, kes_config_change_register("cfg.net", record_change, tag_net));
    ASSERT_EQ(0, kes_config_change_register("cfg", record_change, tag_cfg));
    bus_barrier();

    // No filter covers "other": that signal never arrives. The signal with
    // only non-matching names calls nothing.
    peer_cmd("signal kes_config.change.other " + hex(rec(2, "cfg.net.zz", "x")));
    peer_cmd("signal kes_config.change.cfg " + hex(rec(2, "dns.x", "x")));
    // The item's type is the record's whole first word: a status byte and
    // a reserved half-word another writer filled show in it.
    std::string filled = rec(3, "cfg.gw", le32(1), 5);
    filled[2] = '\x34';
    filled[3] = '\x12';
    const std::string payload = rec(2, "cfg.net.ip", std::string("1.2.3.4\0", 8)) +
                                rec(1, "cfg.netmask", "", 5) + rec(3, "cfg.dns", le32(9), 0) +
                                filled;
    peer_cmd("signal kes_config.change.cfg " + hex(payload));
    ASSERT_TRUE(run_loop_until([] { return deliveries.size() >= 2; }));

    ASSERT_EQ(2u, deliveries.size());
    EXPECT_EQ("net", deliveries[0].tag); // registration order
    EXPECT_EQ((std::vector<std::string>{"cfg.net.ip", "cfg.netmask"}), deliveries[0].names);
    EXPECT_EQ("cfg", deliveries[1].tag);
    EXPECT_EQ((std::vector<std::string>{"cfg.net.ip", "cfg.netmask", "cfg.dns", "cfg.gw"}),
              deliveries[1].names);
    uint32_t word;
    std::memcpy(&word, filled.data(), sizeof word); // 03 05 34 12 in host order
    EXPECT_EQ(word, uint32_t(deliveries[1].items[3].type));
    const kes_config_item_t &ip = deliveries[0].items[0];
    EXPECT_EQ(2, ip.type);
    EXPECT_EQ(8u, ip.size);
    EXPECT_EQ(8u, ip.length);
    EXPECT_EQ(0, ip.result);
    EXPECT_NE(nullptr, ip.value);
    const kes_config_item_t &mask = deliveries[0].items[1];
    EXPECT_EQ(0x0501, mask.type);
    EXPECT_EQ(0, mask.result);
    EXPECT_EQ(nullptr, mask.value); // no value bytes
    EXPECT_EQ(0u, mask.size);

    EXPECT_EQ(0, kes_config_change_deregister("cfg.net", record_change, tag_net));
    EXPECT_EQ(0, kes_config_change_deregister("cfg", record_change, tag_cfg));
}

// More matching records than one growth step of the shared item array, and a
// broken record that ends the walk: the records in front are delivered.
TEST_F(ClientBus, ChangeWalkStopsAtABrokenRecord)
{
    fresh_session();
    deliveries.clear();
    ASSERT_EQ(0, kes_config_change_register("cfg", record_change, tag_cfg));
    ASSERT_EQ(0, kes_config_change_register("cfg.1", record_change, tag_net));
    bus_barrier();
    std::string payload;
    std::vector<std::string> names;
    for (int i = 0; i < 20; i++) {
        names.push_back("cfg." + std::to_string(i));
        payload += rec(3, names.back(), le32(uint32_t(i)));
    }
    peer_cmd("signal kes_config.change.cfg " + hex(payload + std::string(5, 'j')));
    ASSERT_TRUE(run_loop_until([] { return deliveries.size() >= 2; }));
    EXPECT_EQ(names, deliveries[0].names);
    EXPECT_EQ(20u, deliveries[0].items.size());
    EXPECT_EQ(11u, deliveries[1].names.size()); // cfg.1 and cfg.10 to cfg.19
    EXPECT_EQ(0, kes_config_change_deregister("cfg", record_change, tag_cfg));
    EXPECT_EQ(0, kes_config_change_deregister("cfg.1", record_change, tag_net));
}

TEST_F(ClientBus, DeregistrationMatchesPatternAndUser)
{
    static char stranger[] = "stranger";
    fresh_session();
    deliveries.clear();
    ASSERT_EQ(0, kes_config_change_register("cfg.net", record_change, tag_net));
    ASSERT_EQ(0, kes_config_change_register("cfg", record_change, tag_cfg));
    bus_barrier();
    // Another user value removes nothing; the callback takes no part in the
    // search.
    EXPECT_EQ(0, kes_config_change_deregister("cfg.net", record_change, stranger));
    EXPECT_EQ(0, kes_config_change_deregister("cfg", record_change, tag_net));
    EXPECT_EQ(0, kes_config_change_deregister("cfg.net", other_change_cb, tag_net));

    peer_cmd("signal kes_config.change.cfg " + hex(rec(3, "cfg.net.x", le32(1))));
    peer_cmd("signal kes_config.change.cfg " + hex(rec(3, "cfg.end", le32(1))));
    ASSERT_TRUE(run_loop_until([] { return deliveries.size() >= 2; }));
    ASSERT_EQ(2u, deliveries.size());
    EXPECT_EQ("cfg", deliveries[0].tag);
    EXPECT_EQ((std::vector<std::string>{"cfg.net.x"}), deliveries[0].names);
    EXPECT_EQ("cfg", deliveries[1].tag);
    EXPECT_EQ(0, kes_config_change_deregister("cfg", record_change, tag_cfg));
}

// A callback that removes its own subscription moves the table under the
// delivery: the subscriptions after it still get the signal.
void record_and_deregister(uint32_t count, kes_config_item_t *items, void *user)
{
    record_change(count, items, user);
    kes_config_change_deregister("cfg", record_and_deregister, user);
}

TEST_F(ClientBus, CallbackThatDeregistersItselfSkipsNoOther)
{
    fresh_session();
    deliveries.clear();
    ASSERT_EQ(0, kes_config_change_register("cfg", record_and_deregister, tag_cfg));
    ASSERT_EQ(0, kes_config_change_register("cfg.net", record_change, tag_net));
    bus_barrier();
    peer_cmd("signal kes_config.change.cfg " + hex(rec(3, "cfg.net.x", le32(1))));
    peer_cmd("signal kes_config.change.cfg " + hex(rec(3, "cfg.net.y", le32(2))));
    ASSERT_TRUE(run_loop_until([] { return deliveries.size() >= 3; }));
    ASSERT_EQ(3u, deliveries.size());
    EXPECT_EQ("cfg", deliveries[0].tag);
    EXPECT_EQ("net", deliveries[1].tag);
    EXPECT_EQ((std::vector<std::string>{"cfg.net.x"}), deliveries[1].names);
    EXPECT_EQ("net", deliveries[2].tag);
    EXPECT_EQ((std::vector<std::string>{"cfg.net.y"}), deliveries[2].names);
    EXPECT_EQ(0, kes_config_change_deregister("cfg.net", record_change, tag_net));
}

// A second connection given to kes_config_init_cbus carries the filters and
// the incoming signals; the request connection gets none of them.
int count_request_conn_signal(void *, const char *, const void *, unsigned)
{
    deliveries.push_back(Delivery{"request connection", {}, {}});
    return 0;
}
int no_request(void *, const char *, const void *, unsigned)
{
    return 0;
}

TEST_F(ClientBus, SignalConnectionOfItsOwn)
{
    fresh_session();
    deliveries.clear();
    Env &e = env();
    cbus_conn_t *sig = cbus_conn_create(e.loop, "kescfg_cli_signals");
    ASSERT_NE(nullptr, sig);
    cbus_conn_set_rx_cb(e.conn, count_request_conn_signal, no_request, no_request);
    kes_config_init_cbus(e.conn, sig);
    ASSERT_EQ(0, kes_config_change_register("cfg", record_change, tag_cfg));
    bus_barrier();
    peer_cmd("signal kes_config.change.cfg " + hex(rec(3, "cfg.a", le32(1))));
    peer_cmd("signal kes_config.change.cfg " + hex(rec(3, "cfg.b", le32(2))));
    ASSERT_TRUE(run_loop_until([] { return deliveries.size() >= 2; }));
    ASSERT_EQ(2u, deliveries.size()) << "the request connection received a signal";
    EXPECT_EQ((std::vector<std::string>{"cfg.a"}), deliveries[0].names);
    EXPECT_EQ((std::vector<std::string>{"cfg.b"}), deliveries[1].names);
    EXPECT_EQ(0, kes_config_change_deregister("cfg", record_change, tag_cfg));
    cbus_conn_destroy(sig);
    fresh_session();
}

// ---- validators ----

struct Proposal {
    std::vector<std::string> names;
    unsigned calls = 0;
};
Proposal proposal;

void judge(uint32_t count, kes_config_item_t *items, void *user)
{
    EXPECT_STREQ("judge-user", static_cast<const char *>(user));
    proposal.calls++;
    proposal.names.clear();
    for (uint32_t i = 0; i < count; i++) {
        proposal.names.push_back(items[i].name);
        EXPECT_EQ(2, items[i].result);
        EXPECT_EQ(0u, items[i].length);
    }
    if (count == 3) {
        items[0].result = 0;
        items[2].result = -6;
    }
}

// The proposal of the validator tests, and judge's one answer to it: a
// accepted, b without a verdict, c refused.
std::string proposed_items()
{
    return rec(3, "kescfg.a", le32(1)) + rec(2, "kescfg.b", "xy") + rec(1, "kescfg.c", "");
}

void expect_judged_once()
{
    const std::string answer =
        rec(3, "kescfg.a", le32(1), 0) + rec(2, "kescfg.b", "xy", 2) + rec(1, "kescfg.c", "", -6);
    EXPECT_EQ(hex(answer), next_payload("SIG kes_config.validate.rsp ["));
    EXPECT_EQ(1u, proposal.calls);
}

TEST_F(ClientBus, ValidatorJudgesAndAnswers)
{
    static char user[] = "judge-user";
    fresh_session();
    proposal = Proposal{};
    ASSERT_EQ(0, kes_config_validator_register(judge, "v1", user));
    EXPECT_TRUE(peer_saw("SIG kes_config.validate.register [763100]\n"));
    const std::string name59(59, 'w');
    ASSERT_EQ(0, kes_config_validator_register(judge, name59.c_str(), user));
    EXPECT_TRUE(peer_saw("SIG kes_config.validate.register [" + hex(name59 + '\0') + "]\n"));

    const std::string items = proposed_items();
    // Passes the filter of "v1" but names a validator this process lacks:
    // dropped. A proposal that cannot be read to its end is not judged.
    peer_cmd("signal kes_config.clnt_validate.v1x " + hex(items));
    peer_cmd("signal kes_config.clnt_validate.v1 " + hex(items + "jjjjj"));
    peer_cmd("signal kes_config.clnt_validate.v1 " + hex(items));
    ASSERT_TRUE(run_loop_until([] { return proposal.calls >= 1; }));

    expect_judged_once();
    EXPECT_EQ((std::vector<std::string>{"kescfg.a", "kescfg.b", "kescfg.c"}), proposal.names);
}

// An announcement that cannot be sent (the bus has gone) gives -1, and the
// validator is not registered: a later proposal for its name, let through by
// the filter of a shorter name, is not judged.
TEST_F(ClientBus, ValidatorWhoseAnnouncementFailsIsNotRegistered)
{
    static char user[] = "judge-user";
    proposal = Proposal{};
    cbus_conn_t *c = nullptr;
    ASSERT_NO_FATAL_FAILURE(bind_to_a_bus_that_ends(&c));
    EXPECT_EQ(-1, kes_config_validator_register(judge, "lost", user));
    cbus_conn_destroy(c);
    fresh_session();
    ASSERT_EQ(0, kes_config_validator_register(judge, "lo", user));
    EXPECT_TRUE(peer_saw("SIG kes_config.validate.register [6c6f00]\n"));
    const std::string items = proposed_items();
    // Signals from one sender arrive in order: were "lost" judged, its
    // one-item answer would come first.
    peer_cmd("signal kes_config.clnt_validate.lost " + hex(rec(3, "kescfg.z", le32(1))));
    peer_cmd("signal kes_config.clnt_validate.lo " + hex(items));
    ASSERT_TRUE(run_loop_until([] { return proposal.calls >= 1; }));
    expect_judged_once();
    EXPECT_EQ((std::vector<std::string>{"kescfg.a", "kescfg.b", "kescfg.c"}), proposal.names);
}

// A write that cannot be sent (the bus has gone) reports the bus's failure,
// never 0.
TEST_F(ClientBus, WriteThatCannotBeSentFails)
{
    cbus_conn_t *c = nullptr;
    ASSERT_NO_FATAL_FAILURE(bind_to_a_bus_that_ends(&c));
    EXPECT_EQ(CBUS_ERR_NOT_CONNECTED, kes_config_write_int("kescfg.a", 1));
    EXPECT_EQ(CBUS_ERR_NOT_CONNECTED, kes_config_write_string("kescfg.b", "text"));
    cbus_conn_destroy(c);
    fresh_session();
}

// A validator with an empty name lets every proposal through the filter,
// one whose subject carries no name at all among them: it is dropped and the
// program goes on.
TEST_F(ClientBus, ProposalWithoutANameIsDropped)
{
    static char user[] = "judge-user";
    fresh_session();
    proposal = Proposal{};
    ASSERT_EQ(0, kes_config_validator_register(judge, "", user));
    EXPECT_TRUE(peer_saw("SIG kes_config.validate.register [00]\n"));
    ASSERT_EQ(0, kes_config_validator_register(judge, "ok", user));
    EXPECT_TRUE(peer_saw("SIG kes_config.validate.register [6f6b00]\n"));

    const std::string items = proposed_items();
    peer_cmd("signal kes_config.clnt_validate. " + hex(items));
    peer_cmd("signal kes_config.clnt_validate.ok " + hex(items));
    ASSERT_TRUE(run_loop_until([] { return proposal.calls >= 1; }));
    expect_judged_once();
}

// A proposal larger than the item array is judged and answered on its
// first KES_CONFIG_VALIDATE_MAX_ITEMS records.
TEST_F(ClientBus, OversizedProposalAnswersTheFirstItems)
{
    static char user[] = "judge-user";
    fresh_session();
    proposal = Proposal{};
    ASSERT_EQ(0, kes_config_validator_register(judge, "big", user));
    EXPECT_TRUE(peer_saw("SIG kes_config.validate.register [62696700]\n"));
    std::string items;
    for (int i = 0; i < KES_CONFIG_VALIDATE_MAX_ITEMS + 5; i++)
        items += rec(3, "n" + std::to_string(i), "");
    peer_cmd("signal kes_config.clnt_validate.big " + hex(items));
    ASSERT_TRUE(run_loop_until([] { return proposal.calls >= 1; }));
    ASSERT_EQ(size_t(KES_CONFIG_VALIDATE_MAX_ITEMS), proposal.names.size());
    EXPECT_EQ("n2707", proposal.names.back());

    const std::string answer = unhex(next_payload("SIG kes_config.validate.rsp ["));
    std::vector<std::string> names;
    int rc = kes_config_vbuf_parse(
        answer.data(), unsigned(answer.size()),
        [](void *ctx, unsigned, const char *name, const void *, unsigned, int status) {
            static_cast<std::vector<std::string> *>(ctx)->push_back(name);
            return status == 2 ? 0 : 1;
        },
        &names);
    EXPECT_EQ(0, rc);
    ASSERT_EQ(size_t(KES_CONFIG_VALIDATE_MAX_ITEMS), names.size());
    EXPECT_EQ("n2707", names.back());
}

} // namespace

namespace
{

// ---- the write window ----

std::string confirm_reply(uint64_t run, int32_t result = 0)
{
    return le32(uint32_t(result)) + le32(0) + std::string(reinterpret_cast<const char *>(&run), 8);
}

// Writes kescfg.w<first> ... kescfg.w<last> and checks that each returned 0.
void write_range(int first, int last)
{
    for (int i = first; i <= last; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(0, kes_config_write_int(("kescfg.w" + std::to_string(i)).c_str(), i));
    }
}

// A server that leaves "confirm" unanswered (it does not know it) turns the
// window off: every write returns 0 and arrives, no further confirm is
// asked, and a validator announced meanwhile is registered and judges.
TEST_F(ClientBus, AServerThatDoesNotKnowConfirmTurnsTheWindowOff)
{
    fresh_session();
    const size_t start = env().peer->output().size();
    for (int i = 1; i <= 40; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(0, kes_config_write_int(("kescfg.w" + std::to_string(i)).c_str(), i));
    }
    static char user[] = "judge-user";
    proposal = Proposal{};
    ASSERT_EQ(0, kes_config_validator_register(judge, "late", user));
    ASSERT_TRUE(peer_saw("SIG kes_config.validate.register ["));
    const std::string out = env().peer->output().substr(start);
    for (int i = 1; i <= 40; i++)
        EXPECT_NE(std::string::npos,
                  out.find("SIG kes_config.write.kescfg.w" + std::to_string(i) + " ["))
            << i;
    size_t confirms = 0;
    for (size_t at = out.find("REQ kes_config.confirm"); at != std::string::npos;
         at = out.find("REQ kes_config.confirm", at + 1))
        confirms++;
    EXPECT_EQ(1u, confirms) << out;
    peer_cmd("signal kes_config.clnt_validate.late " + hex(rec(3, "kescfg.z", le32(1))));
    ASSERT_TRUE(run_loop_until([] { return proposal.calls >= 1; }));
}

// Kept signals against the confirm replies of a scripted server: a
// confirmation from the run that confirmed before covers them; one from
// another run makes the client send them again, in order, and ask again; a
// failed confirmation keeps them, and a request is not sent past them.
TEST_F(ClientBus, KeptSignalsGoAgainToANewRunOfTheServer)
{
    const uint64_t runA = 0x1111222233334444ull, runB = 0x5555666677778888ull;
    fresh_session();
    peer_cmd("next reply " + hex(confirm_reply(runA))); // learnt before the first signal
    ASSERT_NO_FATAL_FAILURE(write_range(1, 2));
    ASSERT_TRUE(peer_saw("REQ kes_config.confirm []\n"));
    ASSERT_TRUE(peer_saw("SIG kes_config.write.kescfg.w1 ["));
    ASSERT_TRUE(peer_saw("SIG kes_config.write.kescfg.w2 ["));

    // Another run answers: w1 and w2 again, then a second confirm.
    peer_cmd("next reply " + hex(confirm_reply(runB)));
    peer_cmd("next reply " + hex(confirm_reply(runB)));
    EXPECT_EQ(0, kes_config_confirm());
    for (const char *line : {"REQ kes_config.confirm []\n", "SIG kes_config.write.kescfg.w1 [",
                             "SIG kes_config.write.kescfg.w2 [", "REQ kes_config.confirm []\n"})
        ASSERT_TRUE(peer_saw(line)) << line << env().peer->output().substr(env().mark);
    // Confirmed: nothing is kept, so nothing is asked.
    EXPECT_EQ(0, kes_config_confirm());

    // The same run confirms: nothing goes again.
    ASSERT_NO_FATAL_FAILURE(write_range(3, 3));
    peer_cmd("next reply " + hex(confirm_reply(runB)));
    peer_cmd("next reply " + hex(read_reply(0, 3, le32(9))));
    int32_t v = 0;
    EXPECT_EQ(0, kes_config_read_int("kescfg.w3", &v));
    EXPECT_EQ(9, v);
    ASSERT_TRUE(peer_saw("SIG kes_config.write.kescfg.w3 ["));
    ASSERT_TRUE(peer_saw("REQ kes_config.confirm []\n"));
    ASSERT_TRUE(peer_saw("REQ kes_config.read.kescfg.w3 ["));

    // Confirmations that fail keep w4: a time-out, a reply of the wrong
    // length, a result that is not 0. The read behind them is not sent.
    ASSERT_NO_FATAL_FAILURE(write_range(4, 4));
    setenv("CBUS_TIMEOUT_MS", "300", 1);
    peer_cmd("next hold");
    EXPECT_EQ(-ETIMEDOUT, kes_config_confirm());
    setenv("CBUS_TIMEOUT_MS", "5000", 1);
    peer_cmd("next reply 00000000");
    EXPECT_EQ(KES_CONFIG_PROTO_SHORT, kes_config_read_int("kescfg.w4", &v));
    peer_cmd("next reply " + hex(confirm_reply(runB, KES_CONFIG_ERR_BUSY)));
    EXPECT_EQ(KES_CONFIG_ERR_BUSY, kes_config_confirm());
    // A third run at last: w4 goes again and is confirmed.
    const uint64_t runC = 0x9999aaaabbbbccccull;
    peer_cmd("next reply " + hex(confirm_reply(runC)));
    peer_cmd("next reply " + hex(confirm_reply(runC)));
    EXPECT_EQ(0, kes_config_confirm());
    const std::string rest = env().peer->output().substr(env().mark);
    EXPECT_EQ(std::string::npos, rest.find("REQ kes_config.read.kescfg.w4")) << rest;
    size_t w4 = 0;
    for (size_t at = rest.find("SIG kes_config.write.kescfg.w4 ["); at != std::string::npos;
         at = rest.find("SIG kes_config.write.kescfg.w4 [", at + 1))
        w4++;
    EXPECT_EQ(2u, w4) << rest;

    // Two kept writes of one name go again with a confirmation between
    // them: behind nothing but writes, the server would replace the first
    // by the second, and the first would never be carried out.
    ASSERT_EQ(0, kes_config_write_int("kescfg.same", 1));
    ASSERT_EQ(0, kes_config_write_int("kescfg.same", 2));
    const uint64_t runD = 0xddddddddddddddddull;
    for (int i = 0; i < 3; i++)
        peer_cmd("next reply " + hex(confirm_reply(runD)));
    EXPECT_EQ(0, kes_config_confirm());
    for (const char *line : {"SIG kes_config.write.kescfg.same [",
                             "SIG kes_config.write.kescfg.same [", "REQ kes_config.confirm []\n",
                             "SIG kes_config.write.kescfg.same [", "REQ kes_config.confirm []\n",
                             "SIG kes_config.write.kescfg.same [", "REQ kes_config.confirm []\n"})
        ASSERT_TRUE(peer_saw(line)) << line << env().peer->output().substr(env().mark);
    EXPECT_EQ(std::string::npos, env().peer->output().find("kes_config.", env().mark));
}

// The window counts what is kept: the signal that makes 32 waits for the
// confirmation, and with a run that keeps confirming, no signal is sent
// twice.
TEST_F(ClientBus, TheWindowConfirmsEvery32Signals)
{
    const uint64_t run = 0x0102030405060708ull;
    fresh_session();
    peer_cmd("on kes_config.confirm reply " + hex(confirm_reply(run)));
    const size_t start = env().peer->output().size();
    ASSERT_NO_FATAL_FAILURE(write_range(1, 70));
    ASSERT_TRUE(peer_saw("SIG kes_config.write.kescfg.w70 ["));
    const std::string out = env().peer->output().substr(start);
    std::vector<std::string> order;
    for (size_t at = out.find("kes_config."); at != std::string::npos;
         at = out.find("kes_config.", at + 1)) {
        size_t end = out.find_first_of(" [\n", at);
        order.push_back(out.substr(at, end - at));
    }
    std::vector<std::string> expected{"kes_config.confirm"};
    for (int i = 1; i <= 70; i++) {
        expected.push_back("kes_config.write.kescfg.w" + std::to_string(i));
        if (i % 32 == 0) expected.push_back("kes_config.confirm");
    }
    EXPECT_EQ(expected, order);
}

} // namespace
