// kescfg as a real process on a private bus, with the settings web service
// stand-in behind it. The client library is the caller for the ordinary
// conversation; raw bus messages check exact reply lengths and show that
// malformed payloads are refused while the server goes on serving.
#include "settings_fixture.h"

#include "cbus.h"
#include "config_proto.h"
#include "config_vbuf.h"
#include "fdloop.h"
#include "kes_config_client.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

namespace
{

using serversys::SettingsService;
using testsupport::int_bytes;
using testsupport::milliseconds;

const char kSeed[] = "num=123%0D%0A\n"
                     "neg=-5\n"
                     "big=99999999999\n"
                     "crlf=%0D%0A\n"
                     "empty=\n"
                     "hello=hello\n"
                     "a/b/c=deep\n";

// The test program's own bus connection, made once.
cbus_conn_t *test_conn()
{
    static cbus_conn_t *conn = [] {
        testsupport::shared_bus_address();
        cbus_conn_t *c = cbus_conn_create(fdloop_init(), "kescfg_bus_test");
        kes_config_init_cbus(c, nullptr);
        return c;
    }();
    return conn;
}

struct Reply {
    int rc; // reply length, or the bus's negative failure
    std::string data;
};

Reply request(const std::string &subject, const std::string &payload)
{
    cbus_conn_t *c = test_conn();
    cbus_request_t *h = cbus_send_request(c, subject.c_str(), payload.data(),
                                          static_cast<unsigned>(payload.size()));
    void *data = nullptr;
    int n = cbus_get_reply(c, h, &data);
    Reply r{n, n > 0 ? std::string(static_cast<char *>(data), static_cast<size_t>(n)) : ""};
    std::free(data);
    return r;
}

void signal(const std::string &subject, const std::string &payload)
{
    ASSERT_EQ(cbus_send_signal(test_conn(), subject.c_str(), payload.data(),
                               static_cast<unsigned>(payload.size())),
              0);
}

std::string read_req(uint32_t max, int32_t type)
{
    std::string out(KES_CONFIG_READ_REQ_SIZE, '\0');
    kes_config_read_req_put(&out[0], max, type);
    return out;
}

std::string write_payload(int32_t type, uint32_t declared, const std::string &value)
{
    std::string out(KES_CONFIG_WRITE_HDR_SIZE, '\0');
    kes_config_write_put(&out[0], type, declared);
    return out + value;
}

std::string simple_req()
{
    std::string out(KES_CONFIG_SIMPLE_REQ_SIZE, '\0');
    kes_config_simple_req_put(&out[0]);
    return out;
}

std::string vbuf(const std::vector<std::pair<std::string, std::string>> &items, int type)
{
    char *buf = nullptr;
    unsigned len = 0;
    for (const auto &item : items)
        len = kes_config_vbuf_add(&buf, len, nullptr, type, item.first.c_str(), item.second.data(),
                                  static_cast<unsigned>(item.second.size()), 0);
    std::string out(buf ? buf : "", len);
    std::free(buf);
    return out;
}

// The server's cap of a read request's maximum value length (its
// CONFIG_SERVER_READ_MAX; the server's header cannot be included beside the
// client library's, which has functions of the same names).
const uint32_t kReadCap = 64u * 1024u;

// The server's answer to a read request it cannot decode.
const int kRefused = KES_CONFIG_ERR_TYPE;

struct Rec {
    unsigned type;
    std::string name, value;
    int status;
    bool operator==(const Rec &o) const
    {
        return type == o.type && name == o.name && value == o.value && status == o.status;
    }
};

int collect_rec(void *ctx, unsigned t, const char *nm, const void *v, unsigned vl, int st)
{
    static_cast<std::vector<Rec> *>(ctx)->push_back(
        Rec{t, nm, std::string(static_cast<const char *>(v), vl), st});
    return 0;
}

std::vector<Rec> records(const void *b, size_t n)
{
    std::vector<Rec> out;
    EXPECT_EQ(kes_config_vbuf_parse(b, static_cast<unsigned>(n), collect_rec, &out), 0);
    return out;
}

class Kescfg : public testing::Test
{
  protected:
    void start(const std::string &seed = kSeed, const std::vector<std::string> &serviceOptions = {},
               bool trace = true)
    {
        test_conn();
        service_ = std::make_unique<SettingsService>(seed, serviceOptions);
        start_kescfg(trace);
    }
    // Starts kescfg (again) with the service that runs.
    void start_kescfg(bool trace = true)
    {
        std::map<std::string, std::string> env = {
            {"KESCFG_SETTINGS_URL", service_->base_url()},
            {"VORN_LOG", "stderr"},
            {"VORN_RUN_DIR", dir_.path()},
        };
        if (trace) env["VORN_TRACE"] = "kes_config=d";
        env.insert(extraEnv_.begin(), extraEnv_.end());
        kescfg_ = std::make_unique<testsupport::Process>(
            std::vector<std::string>{testsupport::bin("kescfg")}, env);
        ASSERT_TRUE(testsupport::wait_until(
            [] { return request("kes_config.stat.kescfg.x", simple_req()).rc > 0; },
            milliseconds(10000)))
            << kescfg_->output();
    }
    void SetUp() override { start(); }

    // Sends a read request and checks the reply's exact length.
    void expect_read(const std::string &name, uint32_t max, int32_t askType, int result,
                     int32_t type, const std::string &value)
    {
        SCOPED_TRACE(name + " max " + std::to_string(max));
        Reply r = request("kes_config.read." + name, read_req(max, askType));
        ASSERT_EQ(r.rc, static_cast<int>(KES_CONFIG_READ_RSP_HDR_SIZE + value.size()));
        kes_config_read_rsp_t rsp;
        const void *bytes = nullptr;
        ASSERT_EQ(kes_config_read_rsp_get(r.data.data(), r.data.size(), &rsp, &bytes), 0);
        EXPECT_EQ(rsp.result, result);
        EXPECT_EQ(rsp.type, type);
        EXPECT_EQ(std::string(static_cast<const char *>(bytes), rsp.length), value);
    }

    // Writes a marker through the bus and waits until it reached the web
    // service: every signal sent before it has been handled by then.
    void settle(const std::string &marker)
    {
        ASSERT_EQ(kes_config_write_string(("kescfg." + marker).c_str(), marker.c_str()), 0);
        ASSERT_TRUE(service_->wait_request("PUT /setting/" + marker + " 200 " + marker))
            << kescfg_->output();
    }

    bool logged(const std::string &text) { return kescfg_->wait_for_output(text); }

    testsupport::TempDir dir_;
    std::map<std::string, std::string> extraEnv_; // more of kescfg's environment
    std::unique_ptr<SettingsService> service_;
    std::unique_ptr<testsupport::Process> kescfg_;
};

TEST_F(Kescfg, ReadRepliesCarryExactlyTheValue)
{
    const int S = KES_CONFIG_TYPE_STRING, I = KES_CONFIG_TYPE_INT;
    expect_read("kescfg.num", 4, I, 0, I, int_bytes(123));
    expect_read("kescfg.num", 3, I, KES_CONFIG_ERR_TOO_SMALL, I, "");
    expect_read("kescfg.big", 4, I, KES_CONFIG_ERR_TYPE, I, "");
    expect_read("kescfg.crlf", 4, I, 0, I, int_bytes(0));
    expect_read("kescfg.neg", 4, I, 0, I, int_bytes(-5));
    expect_read("kescfg.hello", 3, S, KES_CONFIG_ERR_TOO_SMALL, S, "he");
    expect_read("kescfg.hello", 5, S, KES_CONFIG_ERR_TOO_SMALL, S, "hell");
    expect_read("kescfg.hello", 6, S, 0, S, "hello");
    expect_read("kescfg.hello", 64, KES_CONFIG_TYPE_ANY, 0, S, "hello");
    expect_read("kescfg.num", 64, S, 0, S, "123\r\n");
    expect_read("kescfg.crlf", 64, S, 0, S, "\r\n");
    expect_read("kescfg.a.b.c", 64, S, 0, S, "deep");
    expect_read("kescfg.missing", 64, S, KES_CONFIG_ERR_NO_VALUE, S, "");
    expect_read("nodb.x", 4, I, KES_CONFIG_ERR_NO_DATABASE, I, "");
    // Only the database name: no record path to read.
    expect_read("kescfg", 64, S, KES_CONFIG_ERR_NO_DATABASE, S, "");
    // A maximum beyond the server's cap is served as the cap.
    expect_read("kescfg.hello", 0xffffffffu, S, 0, S, "hello");
    expect_read("kescfg.hello", 0, S, KES_CONFIG_ERR_TOO_SMALL, S, "");
    // Names with characters of URL syntax stay inside the settings path.
    expect_read("kescfg.x?y#z", 64, S, KES_CONFIG_ERR_NO_VALUE, S, "");
    EXPECT_TRUE(service_->wait_request("GET /setting/x%3Fy%23z 404"));
    EXPECT_TRUE(service_->wait_request("GET /setting/a/b/c 200"));
}

TEST_F(Kescfg, ClientLibraryReadsAndWrites)
{
    int32_t n = 0;
    EXPECT_EQ(kes_config_read_int("kescfg.num", &n), 0);
    EXPECT_EQ(n, 123);
    char text[16];
    EXPECT_EQ(kes_config_read_string("kescfg.hello", text, sizeof text), 0);
    EXPECT_STREQ(text, "hello");

    // Names of their own: a later write of the same name could replace an
    // earlier one still waiting at the server.
    EXPECT_EQ(kes_config_write_string("kescfg.w", "on"), 0);
    EXPECT_EQ(kes_config_write_typed("kescfg.w2", "on", 2, KES_CONFIG_TYPE_STRING), 0);
    for (int32_t v : {42, -7, INT32_MIN})
        EXPECT_EQ(kes_config_write_int(("kescfg.i" + std::to_string(v)).c_str(), v), 0);
    // Blobs are refused by the database without an exchange; a delete (type
    // 0) is a DELETE, which this service does not offer.
    EXPECT_EQ(kes_config_delete("kescfg.w"), 0);
    EXPECT_EQ(kes_config_write_typed("kescfg.w", "xy", 2, KES_CONFIG_TYPE_BLOB), 0);
    settle("done");
    EXPECT_EQ(service_->requests(), (std::vector<std::string>{
                                        "GET /setting/num 200",
                                        "GET /setting/hello 200",
                                        "PUT /setting/w 200 on",
                                        "PUT /setting/w2 200 on",
                                        "PUT /setting/i42 200 42",
                                        "PUT /setting/i-7 200 -7",
                                        "PUT /setting/i-2147483648 200 -2147483648",
                                        "DELETE /setting/w 405",
                                        "PUT /setting/done 200 done",
                                    }));
    EXPECT_EQ(kes_config_read_string("kescfg.w", text, sizeof text), 0);
    EXPECT_STREQ(text, "on");
    // Every integer written reads back as itself, negative ones included.
    for (int32_t v : {-7, INT32_MIN, 0, INT32_MAX}) {
        ASSERT_EQ(kes_config_write_int("kescfg.i", v), 0);
        settle("i" + std::to_string(static_cast<uint32_t>(v)));
        EXPECT_EQ(kes_config_read_int("kescfg.i", &n), 0);
        EXPECT_EQ(n, v);
    }

    int32_t v1 = 0, v3 = 0;
    char v2[8];
    kes_config_item_t items[3] = {
        {KES_CONFIG_TYPE_INT, "kescfg.num", &v1, sizeof v1, 0, 99},
        {KES_CONFIG_TYPE_STRING, "nodb.b", v2, sizeof v2, 0, 99},
        {KES_CONFIG_TYPE_INT, "kescfg.missing", &v3, sizeof v3, 0, 99},
    };
    EXPECT_EQ(kes_config_readv(nullptr, 3, items), 0);
    EXPECT_EQ(items[0].result, 0);
    EXPECT_EQ(v1, 123);
    EXPECT_EQ(items[1].result, KES_CONFIG_ERR_NO_DATABASE);
    EXPECT_EQ(items[2].result, KES_CONFIG_ERR_NO_VALUE);

    int32_t status = 7;
    EXPECT_EQ(kes_config_status("kescfg.num", &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(kes_config_status("nodb.x", &status), KES_CONFIG_ERR_NO_DATABASE);
    // This service cannot list its settings, so a factory reset cannot be
    // carried out, and says so.
    EXPECT_EQ(kes_config_factory_reset(), KES_CONFIG_ERR_NOT_SUPPORTED);
}

TEST_F(Kescfg, OtherRepliesHaveTheirExactLengths)
{
    Reply readv = request("kes_config.readv", "");
    EXPECT_EQ(readv.rc, 0);
    Reply readm = request("kes_config.readm.kescfg.*", "");
    EXPECT_EQ(readm.rc, 0);

    Reply stat = request("kes_config.stat.kescfg.num", simple_req());
    ASSERT_EQ(stat.rc, 8);
    kes_config_stat_rsp_t s;
    ASSERT_EQ(kes_config_stat_rsp_get(stat.data.data(), stat.data.size(), &s), 0);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.status, 0u);
    Reply statNodb = request("kes_config.stat.nodb.x", simple_req());
    ASSERT_EQ(statNodb.rc, 8);
    ASSERT_EQ(kes_config_stat_rsp_get(statNodb.data.data(), statNodb.data.size(), &s), 0);
    EXPECT_EQ(s.result, KES_CONFIG_ERR_NO_DATABASE);

    Reply reset = request("kes_config.factory_reset", simple_req());
    ASSERT_EQ(reset.rc, 4);
    const int32_t notSupported = KES_CONFIG_ERR_NOT_SUPPORTED;
    EXPECT_EQ(reset.data, std::string(reinterpret_cast<const char *>(&notSupported), 4));

    // Multi-read: one item per request item, in order, named as asked.
    std::string items =
        vbuf({{"kescfg.hello", ""}, {"nodb.b", ""}, {"kescfg.num", ""}}, KES_CONFIG_TYPE_STRING);
    Reply rv = request("kes_config.readv.ignored", items);
    char *expected = nullptr;
    unsigned len = 0;
    len = kes_config_vbuf_add(&expected, len, nullptr, KES_CONFIG_TYPE_STRING, "kescfg.hello",
                              "hello", 5, 0);
    len = kes_config_vbuf_add(&expected, len, nullptr, KES_CONFIG_TYPE_STRING, "nodb.b", nullptr, 0,
                              KES_CONFIG_ERR_NO_DATABASE);
    len = kes_config_vbuf_add(&expected, len, nullptr, KES_CONFIG_TYPE_STRING, "kescfg.num",
                              "123\r\n", 5, 0);
    ASSERT_EQ(rv.rc, static_cast<int>(len));
    // Fill bytes carry no meaning: compare record by record.
    EXPECT_TRUE(records(rv.data.data(), rv.data.size()) == records(expected, len));
    std::free(expected);
}

// Each readv item is answered as a read of its name and type alone: the
// same result, type and value, "any type" (0) included.
TEST_F(Kescfg, MultiReadItemsAreAnsweredAsSingleReads)
{
    const char *names[] = {"kescfg.hello", "kescfg.num",     "kescfg.big", "kescfg.crlf",
                           "kescfg.empty", "kescfg.missing", "nodb.x"};
    const int types[] = {KES_CONFIG_TYPE_ANY, KES_CONFIG_TYPE_BLOB, KES_CONFIG_TYPE_STRING,
                         KES_CONFIG_TYPE_INT};
    for (int type : types) {
        SCOPED_TRACE("type " + std::to_string(type));
        std::vector<std::pair<std::string, std::string>> items;
        for (const char *name : names)
            items.push_back({name, ""});
        Reply rv = request("kes_config.readv", vbuf(items, type));
        ASSERT_GT(rv.rc, 0) << kescfg_->output();
        std::vector<Rec> got = records(rv.data.data(), rv.data.size());
        ASSERT_EQ(got.size(), items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            SCOPED_TRACE(names[i]);
            Reply one = request(std::string("kes_config.read.") + names[i], read_req(4095, type));
            kes_config_read_rsp_t rsp;
            const void *value = nullptr;
            ASSERT_EQ(kes_config_read_rsp_get(one.data.data(), one.data.size(), &rsp, &value), 0);
            EXPECT_EQ(got[i].status, rsp.result);
            EXPECT_EQ(got[i].type, static_cast<unsigned>(rsp.type));
            EXPECT_EQ(got[i].value, std::string(static_cast<const char *>(value), rsp.length));
        }
    }

    // Through the client library: an item of any type takes the one
    // delivered, as a read of any type does.
    char hello[16] = {}, empty[16] = {};
    int32_t num = 0;
    kes_config_item_t readv[3] = {
        {KES_CONFIG_TYPE_ANY, "kescfg.hello", hello, sizeof hello, 0, 99},
        {KES_CONFIG_TYPE_ANY, "kescfg.empty", empty, sizeof empty, 0, 99},
        {KES_CONFIG_TYPE_INT, "kescfg.num", &num, sizeof num, 0, 99},
    };
    ASSERT_EQ(kes_config_readv(nullptr, 3, readv), 0);
    EXPECT_EQ(readv[0].result, 0);
    EXPECT_EQ(readv[0].type, KES_CONFIG_TYPE_STRING);
    EXPECT_EQ(std::string(hello, readv[0].length), "hello");
    EXPECT_EQ(readv[1].result, 0);
    EXPECT_EQ(readv[1].length, 0u);
    EXPECT_EQ(readv[2].result, 0);
    EXPECT_EQ(num, 123);
}

TEST_F(Kescfg, ReadMaximumIsCappedAt64KiB)
{
    // A value longer than the cap, asked for with maxima far above it: the
    // reply carries what fits the cap (its terminator included), cut, -7.
    kescfg_.reset();
    start("wide=" + std::string(kReadCap + 100, 'w') + "\n", {}, false);
    for (uint32_t max : {kReadCap + 1, 0x40000000u, 0xffffffffu}) {
        SCOPED_TRACE(max);
        Reply r = request("kes_config.read.kescfg.wide", read_req(max, KES_CONFIG_TYPE_STRING));
        ASSERT_EQ(r.rc, static_cast<int>(KES_CONFIG_READ_RSP_HDR_SIZE + kReadCap - 1))
            << kescfg_->output();
        kes_config_read_rsp_t rsp;
        ASSERT_EQ(kes_config_read_rsp_get(r.data.data(), r.data.size(), &rsp, nullptr), 0);
        EXPECT_EQ(rsp.result, KES_CONFIG_ERR_TOO_SMALL);
        EXPECT_EQ(rsp.length, kReadCap - 1);
    }
    // Up to the cap the maximum is the client's own.
    expect_read("kescfg.wide", 10, KES_CONFIG_TYPE_STRING, KES_CONFIG_ERR_TOO_SMALL,
                KES_CONFIG_TYPE_STRING, std::string(9, 'w'));
    EXPECT_TRUE(kescfg_->running());
}

TEST_F(Kescfg, MultiReadRepliesStayBounded)
{
    // Each item delivers 4095 bytes; after a megabyte of values the rest
    // are answered not read, without a value and without an exchange.
    kescfg_.reset();
    // No traces: each would carry the whole value into a pipe nobody drains
    // while the request waits.
    start("long=" + std::string(5000, 'x') + "\n", {}, false);
    const size_t count = 300;
    std::vector<std::pair<std::string, std::string>> names(count, {"kescfg.long", ""});
    Reply rv = request("kes_config.readv", vbuf(names, KES_CONFIG_TYPE_STRING));
    ASSERT_GT(rv.rc, 0) << kescfg_->output();
    std::vector<Rec> got = records(rv.data.data(), rv.data.size());
    ASSERT_EQ(got.size(), count);
    size_t read = 0;
    while (read < count && got[read].value.size() == 4095)
        ++read;
    EXPECT_EQ(read, 256u);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(got[i].name, "kescfg.long");
        // Read and cut, or not read at all: the empty value of an unread
        // item is not the setting's.
        EXPECT_EQ(got[i].status, i < read ? KES_CONFIG_ERR_TOO_SMALL : KES_CONFIG_ERR_NOT_READ);
        if (i >= read) {
            EXPECT_TRUE(got[i].value.empty()) << i;
        }
    }
    EXPECT_EQ(service_->requests().size(), read);
}

// The item bound of one multi-read: the items past it are answered not read
// without an exchange, however little each value holds.
TEST_F(Kescfg, MultiReadItemsStayBounded)
{
    kescfg_.reset();
    start("short=s\n", {}, false);
    const size_t bound = 1000;
    std::vector<std::pair<std::string, std::string>> names(bound + 50, {"kescfg.missing", ""});
    names[bound - 1].first = "kescfg.short";
    names[bound].first = "kescfg.short";
    Reply rv = request("kes_config.readv", vbuf(names, KES_CONFIG_TYPE_STRING));
    ASSERT_GT(rv.rc, 0) << kescfg_->output();
    std::vector<Rec> got = records(rv.data.data(), rv.data.size());
    ASSERT_EQ(got.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE("item " + std::to_string(i));
        EXPECT_EQ(got[i].name, names[i].first);
        int want = i >= bound                         ? KES_CONFIG_ERR_NOT_READ
                   : names[i].first == "kescfg.short" ? 0
                                                      : KES_CONFIG_ERR_NO_VALUE;
        EXPECT_EQ(got[i].status, want);
        EXPECT_EQ(got[i].value, i == bound - 1 ? "s" : "");
    }
    EXPECT_EQ(service_->requests().size(), bound);
}

// A multi-read whose requester has given up (its reply time-out, the same
// CBUS_TIMEOUT_MS for the server) starts no further exchange: the items not
// read by then are answered not read, and the server serves the next
// request.
TEST_F(Kescfg, MultiReadStopsReadingWhenItsRequesterHasGivenUp)
{
    kescfg_.reset();
    extraEnv_["CBUS_TIMEOUT_MS"] = "1000";
    // Each exchange takes 200 ms: reading all items would take 5 s.
    start("short=s\n", {"--delay-ms", "200"}, false);
    const size_t count = 200;
    std::vector<std::pair<std::string, std::string>> names(count, {"kescfg.short", ""});
    Reply rv = request("kes_config.readv", vbuf(names, KES_CONFIG_TYPE_STRING));
    ASSERT_GT(rv.rc, 0) << kescfg_->output();
    std::vector<Rec> got = records(rv.data.data(), rv.data.size());
    ASSERT_EQ(got.size(), count);
    size_t read = 0;
    while (read < count && got[read].status == 0)
        ++read;
    EXPECT_GE(read, 8u) << "the first batch is read";
    EXPECT_LT(read, count);
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE("item " + std::to_string(i));
        EXPECT_EQ(got[i].status, i < read ? 0 : KES_CONFIG_ERR_NOT_READ);
        EXPECT_EQ(got[i].value, i < read ? "s" : "");
    }
    EXPECT_EQ(service_->requests().size(), read);
    Reply stat = request("kes_config.stat.kescfg.x", simple_req());
    EXPECT_EQ(stat.rc, 8);
}

// Where the bound falls among values of different lengths, and among names
// that take no exchange, the reply is the one reading the items in turn
// gives: each item is read while the values before it leave room for a whole
// read buffer, and answered in the request's order.
TEST_F(Kescfg, MultiReadBoundFallsWhereReadingInTurnPutsIt)
{
    kescfg_.reset();
    start("long=" + std::string(5000, 'x') + "\nmid=" + std::string(3000, 'm') + "\nshort=s\n", {},
          false);
    const std::vector<std::pair<std::string, std::string>> pattern = {
        {"kescfg.long", ""}, {"kescfg.short", ""}, {"kescfg.mid", ""}, {"kescfg.missing", ""},
        {"other.long", ""},  {"kescfg.long", ""},  {"kescfg.mid", ""}};
    std::vector<std::pair<std::string, std::string>> names;
    while (names.size() < 700)
        names.insert(names.end(), pattern.begin(), pattern.end());
    Reply rv = request("kes_config.readv", vbuf(names, KES_CONFIG_TYPE_STRING));
    ASSERT_GT(rv.rc, 0) << kescfg_->output();
    std::vector<Rec> got = records(rv.data.data(), rv.data.size());
    ASSERT_EQ(got.size(), names.size());

    // The server's buffer for one item and its bound on one reply's values.
    const size_t kBuf = 4096;
    const size_t kMax = 1024 * 1024;
    size_t values = 0;
    size_t exchanges = 0;
    size_t refused = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE("item " + std::to_string(i) + " " + names[i].first);
        Rec want{KES_CONFIG_TYPE_STRING, names[i].first, "", KES_CONFIG_ERR_NOT_READ};
        if (values + kBuf > kMax) {
            ++refused;
        } else if (names[i].first == "other.long") {
            want.status = KES_CONFIG_ERR_NO_DATABASE;
        } else if (names[i].first == "kescfg.missing") {
            ++exchanges;
            want.status = KES_CONFIG_ERR_NO_VALUE;
        } else {
            ++exchanges;
            want.value = names[i].first == "kescfg.long"  ? std::string(kBuf - 1, 'x')
                         : names[i].first == "kescfg.mid" ? std::string(3000, 'm')
                                                          : "s";
            want.status = names[i].first == "kescfg.long" ? KES_CONFIG_ERR_TOO_SMALL : 0;
        }
        values += want.value.size();
        EXPECT_EQ(got[i].name, want.name);
        EXPECT_EQ(got[i].status, want.status);
        EXPECT_EQ(got[i].value, want.value);
    }
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(service_->requests().size(), exchanges);
}

TEST_F(Kescfg, UnknownWordsAreLoggedAndNotAnswered)
{
    std::string items = vbuf({{"kescfg.w", "1"}}, KES_CONFIG_TYPE_STRING);
    Reply modify = request("kes_config.modifyv.x", items);
    EXPECT_LT(modify.rc, 0);
    EXPECT_TRUE(logged("Unknown cbus request modifyv\n"));
    signal("kes_config.validate.register", std::string("v1\0", 3));
    EXPECT_TRUE(logged("Unknown cbus signal validate\n"));
    signal("kes_config.validate.rsp", items);
    settle("after");
    EXPECT_EQ(service_->requests(), (std::vector<std::string>{"PUT /setting/after 200 after"}));
    EXPECT_TRUE(kescfg_->running());
}

// Lines about other programs' messages are bounded, and each message takes
// one line of the bound: as many malformed signals as the bound allows are
// all logged, one line each.
TEST_F(Kescfg, EachMalformedSignalTakesOneLineOfTheBound)
{
    const int n = 15;
    for (int i = 0; i < n; i++)
        signal("kes_config.write.kescfg.m" + std::to_string(i), std::string(8, '\0'));
    EXPECT_TRUE(logged("Malformed cbus signal kes_config.write.kescfg.m" + std::to_string(n - 1) +
                       ", 8 bytes dropped\n"))
        << kescfg_->output();
    std::string out = kescfg_->output();
    size_t lines = 0;
    for (size_t at = out.find("Malformed cbus signal"); at != std::string::npos;
         at = out.find("Malformed cbus signal", at + 1))
        lines++;
    EXPECT_EQ(lines, size_t(n)) << out;
}

TEST_F(Kescfg, MalformedPayloadsAreRefusedAndServingGoesOn)
{
    // Read requests shorter than their layout: a refusal, nothing read.
    for (size_t n : {0u, 4u, 11u}) {
        SCOPED_TRACE(n);
        Reply r = request("kes_config.read.kescfg.num", std::string(n, '\x01'));
        ASSERT_EQ(r.rc, 12);
        kes_config_read_rsp_t rsp;
        ASSERT_EQ(kes_config_read_rsp_get(r.data.data(), r.data.size(), &rsp, nullptr), 0);
        EXPECT_EQ(rsp.result, kRefused);
        EXPECT_EQ(rsp.length, 0u);
    }
    // A write whose declared length runs past its payload, and one shorter
    // than its header.
    signal("kes_config.write.kescfg.w1", write_payload(KES_CONFIG_TYPE_STRING, 100, "abcd"));
    EXPECT_TRUE(logged("Malformed cbus signal kes_config.write.kescfg.w1, 16 bytes dropped\n"));
    signal("kes_config.write.kescfg.w2", std::string(8, '\0'));
    EXPECT_TRUE(logged("Malformed cbus signal kes_config.write.kescfg.w2, 8 bytes dropped\n"));

    // A multi-write whose second record runs past the end is dropped whole.
    std::string good = vbuf({{"kescfg.g1", "1"}}, KES_CONFIG_TYPE_STRING);
    std::string broken = good + vbuf({{"kescfg.g2", "2"}}, KES_CONFIG_TYPE_STRING).substr(0, 14);
    signal("kes_config.writev", broken);
    EXPECT_TRUE(logged("Malformed cbus signal kes_config.writev, " + std::to_string(broken.size()) +
                       " bytes dropped\n"));
    // A record declaring a huge value length.
    std::string huge = good;
    uint32_t big = 0xfffffff0u;
    std::memcpy(&huge[8], &big, sizeof big);
    signal("kes_config.writev", huge);

    // A multi-read with a broken tail: the readable records are refused,
    // none is read.
    std::string readv = vbuf({{"kescfg.num", ""}}, KES_CONFIG_TYPE_INT) + std::string(5, '\0');
    Reply rv = request("kes_config.readv", readv);
    ASSERT_GT(rv.rc, 0);
    EXPECT_TRUE(records(rv.data.data(), rv.data.size()) ==
                (std::vector<Rec>{{KES_CONFIG_TYPE_INT, "kescfg.num", "", kRefused}}));

    // Only the database name: nothing to write, no exchange.
    signal("kes_config.write.kescfg", write_payload(KES_CONFIG_TYPE_STRING, 2, "on"));
    signal("kes_config.writev", vbuf({{"kescfg", "on"}}, KES_CONFIG_TYPE_STRING));

    settle("after");
    EXPECT_EQ(service_->requests(), (std::vector<std::string>{"PUT /setting/after 200 after"}));
    expect_read("kescfg.num", 4, KES_CONFIG_TYPE_INT, 0, KES_CONFIG_TYPE_INT, int_bytes(123));
    EXPECT_TRUE(kescfg_->running());
}

TEST_F(Kescfg, DatabaseTracesFollowTheTraceSwitch)
{
    expect_read("kescfg.num", 4, KES_CONFIG_TYPE_INT, 0, KES_CONFIG_TYPE_INT, int_bytes(123));
    EXPECT_TRUE(logged("Request: " + service_->base_url() + "num"));
    EXPECT_TRUE(logged("Integer read of 123"));
    expect_read("kescfg.missing", 4, KES_CONFIG_TYPE_INT, KES_CONFIG_ERR_NO_VALUE,
                KES_CONFIG_TYPE_INT, "");
    EXPECT_TRUE(logged("Header or Data Error"));
    ASSERT_EQ(kes_config_write_string("kescfg.w", "on"), 0);
    EXPECT_TRUE(logged("write kescfg: DataLen: 3       Name: w\n"));
    EXPECT_TRUE(logged("Request url: " + service_->base_url() + "w\n"));
    EXPECT_TRUE(logged("Request data 2: on\n"));
    ASSERT_EQ(kes_config_write_typed("kescfg.w", "x", 1, KES_CONFIG_TYPE_BLOB), 0);
    EXPECT_TRUE(logged("Unsuppoorted config type!\n"));
}

TEST_F(Kescfg, NoTracesWithoutTheSwitch)
{
    kescfg_.reset();
    start(kSeed, {}, false);
    expect_read("kescfg.num", 4, KES_CONFIG_TYPE_INT, 0, KES_CONFIG_TYPE_INT, int_bytes(123));
    settle("quiet");
    EXPECT_EQ(kescfg_->output().find("Request"), std::string::npos) << kescfg_->output();
}

TEST_F(Kescfg, CarriesTheMaintenanceShell)
{
    std::string path = dir_.file("kescfg.shell");
    ASSERT_TRUE(testsupport::wait_until([&] { return access(path.c_str(), F_OK) == 0; }));
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    std::string seen;
    auto wait_text = [&](const std::string &text) {
        return testsupport::wait_until([&] {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) {
                char buf[512];
                ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0) seen.append(buf, static_cast<size_t>(n));
            }
            return seen.find(text) != std::string::npos;
        });
    };
    EXPECT_TRUE(wait_text("kescfg")) << seen;
    ASSERT_EQ(write(fd, "help\r", 5), 5);
    // The built-in commands came along: help lists the memory commands.
    EXPECT_TRUE(wait_text("Display memory (32 bit)")) << seen;
    close(fd);
    // Serving the bus goes on beside the shell.
    expect_read("kescfg.num", 4, KES_CONFIG_TYPE_INT, 0, KES_CONFIG_TYPE_INT, int_bytes(123));
}

TEST(KescfgStart, WithoutABusItStopsWithAMessage)
{
    testsupport::TempDir dir;
    auto r = testsupport::run({testsupport::bin("kescfg")},
                              {{"CBUS_ADDRESS", "unix:path=" + dir.file("no-bus")},
                               {"VORN_LOG", "stderr"},
                               {"VORN_RUN_DIR", dir.path()}});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("Could not connect to cbus server\n"), std::string::npos) << r.output;
}

// A second server on the same bus cannot provide the prefix: it ends at once
// with the refusal and a failure status, and takes no signal, so each write
// reaches one settings web service only.
TEST_F(Kescfg, ASecondServerRefusedThePrefixEnds)
{
    SettingsService second;
    testsupport::TempDir dir;
    testsupport::Process other({testsupport::bin("kescfg")},
                               {{"KESCFG_SETTINGS_URL", second.base_url()},
                                {"VORN_LOG", "stderr"},
                                {"VORN_RUN_DIR", dir.path()}});
    int status = other.wait_exit(milliseconds(10000));
    EXPECT_NE(status, 0) << other.output();
    EXPECT_NE(status, -1) << "still running: " << other.output();
    EXPECT_NE(other.output().find("REFUSED"), std::string::npos) << other.output();
    // The first server goes on serving, and alone.
    settle("first");
    EXPECT_EQ(second.requests(), std::vector<std::string>{});
}

class KescfgService : public Kescfg
{
  protected:
    void SetUp() override {}
};

TEST_F(KescfgService, AnswerOtherThanHttp11OkGivesNoValue)
{
    start("num=12\n", {"--status-line", "HTTP/1.0 200 OK"});
    expect_read("kescfg.num", 4, KES_CONFIG_TYPE_INT, KES_CONFIG_ERR_NO_VALUE, KES_CONFIG_TYPE_INT,
                "");
}

// The exchange's time-out, which tells "down" (refused at once) from "does
// not answer" (given up after the time-out).
const std::chrono::milliseconds kExchangeTimeout(2000);

TEST_F(KescfgService, ServiceDownGivesUnreachableAtOnce)
{
    start();
    service_->stop();
    auto begin = std::chrono::steady_clock::now();
    expect_read("kescfg.num", 4, KES_CONFIG_TYPE_INT, KES_CONFIG_ERR_NO_DATABASE,
                KES_CONFIG_TYPE_INT, "");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, kExchangeTimeout / 2);
    EXPECT_TRUE(logged("curl_easy_perform() failed: Couldn't connect to server"));
}

TEST_F(KescfgService, ServiceThatDoesNotAnswerGivesUnreachableAfterTheTimeOut)
{
    start("", {"--hang"});
    auto begin = std::chrono::steady_clock::now();
    expect_read("kescfg.num", 4, KES_CONFIG_TYPE_INT, KES_CONFIG_ERR_NO_DATABASE,
                KES_CONFIG_TYPE_INT, "");
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, kExchangeTimeout - std::chrono::milliseconds(100));
    EXPECT_LT(took, 3 * kExchangeTimeout);
    EXPECT_TRUE(logged("curl_easy_perform() failed: Timeout"));
    // The loop was blocked only for that exchange: the next request is served.
    Reply stat = request("kes_config.stat.kescfg.x", simple_req());
    EXPECT_EQ(stat.rc, 8);
}

// ---- Fair service and the stop ----

// A flooding client of its own: a process with a connection of its own, so
// a sender of its own for kescfg.
std::unique_ptr<testsupport::Process> flood(const std::string &mode, const std::string &amount)
{
    return std::make_unique<testsupport::Process>(
        std::vector<std::string>{testsupport::bin("config_flooder"), mode, amount});
}

// Lines of the service's log that begin with prefix.
size_t requests_beginning(SettingsService &service, const std::string &prefix)
{
    size_t n = 0;
    for (const std::string &line : service.requests())
        if (line.compare(0, prefix.size(), prefix) == 0) n++;
    return n;
}

// The sum of the numbers that follow key in text ("... key N ...").
uint64_t sum_after(const std::string &text, const std::string &key)
{
    uint64_t sum = 0;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
        sum += std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
    return sum;
}

const char kDroppedLine[] = " messages were dropped while it was full";

// The number of messages kescfg logged as dropped, from its lines
// "Config queue of :1.5: 7 messages were dropped while it was full".
uint64_t dropped_logged(const std::string &log)
{
    uint64_t sum = 0;
    for (size_t end = log.find(kDroppedLine); end != std::string::npos;
         end = log.find(kDroppedLine, end + 1)) {
        size_t begin = log.rfind(": ", end);
        sum += std::strtoull(log.c_str() + begin + 2, nullptr, 10);
    }
    return sum;
}

// The wait of this test program's requests, for the tests where a request
// answered only after a flood has been carried out would be the fault.
class RequestTimeout
{
  public:
    explicit RequestTimeout(const char *ms) { setenv("CBUS_TIMEOUT_MS", ms, 1); }
    ~RequestTimeout() { unsetenv("CBUS_TIMEOUT_MS"); }
};

// A foreign client sends thousands of writes at once, each an exchange of
// 20 ms: another client's reads are answered in turn while kescfg is still
// working through the flood, not after it (which would take a minute).
TEST_F(Kescfg, AnotherClientIsServedWhileOneFloods)
{
    kescfg_.reset();
    start("r=read\n", {"--delay-ms", "20"}, false);
    auto flooder = flood("raw", "3000");
    ASSERT_TRUE(flooder->wait_for_output("SENT 3000 FAILED 0", milliseconds(60000)))
        << flooder->output();
    RequestTimeout wait("10000");
    for (int i = 0; i < 10; ++i) {
        char text[16] = "";
        ASSERT_EQ(kes_config_read_string("kescfg.r", text, sizeof text), 0) << kescfg_->output();
        EXPECT_STREQ(text, "read");
    }
    // The flood's queue has not emptied yet: the reads did not wait for it.
    EXPECT_EQ(kescfg_->output().find(kDroppedLine), std::string::npos);
}

// During a flood a client's write followed by its read reads the value.
TEST_F(Kescfg, EachClientsMessagesKeepTheirOrderDuringAFlood)
{
    kescfg_.reset();
    start("", {"--delay-ms", "1"}, false);
    auto flooder = flood("library", "60000");
    RequestTimeout wait("10000");
    for (int32_t v = 1; v <= 20; ++v) {
        ASSERT_EQ(kes_config_write_int("kescfg.order", v), 0);
        int32_t got = 0;
        ASSERT_EQ(kes_config_read_int("kescfg.order", &got), 0) << kescfg_->output();
        EXPECT_EQ(got, v);
    }
    EXPECT_TRUE(flooder->running());
}

// Writes of one name faster than the service takes them: a write still
// waiting is replaced by the next, so fewer exchanges than writes, the last
// value stored, and the client library's window keeps the writer waiting
// for kescfg rather than running ahead without bound.
TEST_F(Kescfg, AWriteReplacedByALaterOneIsNotSent)
{
    kescfg_.reset();
    start("", {"--delay-ms", "50"}, false);
    const int32_t count = 200;
    for (int32_t v = 1; v <= count; ++v)
        ASSERT_EQ(kes_config_write_int("kescfg.s", v), 0);
    int32_t got = 0;
    ASSERT_EQ(kes_config_read_int("kescfg.s", &got), 0);
    EXPECT_EQ(got, count);
    size_t puts = requests_beginning(*service_, "PUT /setting/s ");
    EXPECT_LT(puts, static_cast<size_t>(count) / 2);
    EXPECT_EQ(service_->requests().back(), "GET /setting/s 200");
    EXPECT_TRUE(service_->wait_request("PUT /setting/s 200 200"));
}

// The most messages and bytes kescfg keeps waiting for one sender (its
// CONFIG_SERVER_QUEUE_MSGS_MAX and CONFIG_SERVER_QUEUE_BYTES_MAX).
const unsigned kSenderMsgs = 4096;
const unsigned kSenderBytes = 8u * 1024u * 1024u;

// A foreign client that sends far past any window a client keeps: the
// excess is dropped and logged with its count; every one of its writes is
// either carried out or counted so.
TEST_F(Kescfg, AFloodingClientIsHeldToItsBound)
{
    kescfg_.reset();
    start("", {"--delay-ms", "2"}, false);
    const uint64_t sent = 10000;
    auto flooder = flood("raw", std::to_string(sent));
    ASSERT_TRUE(flooder->wait_for_output("SENT 10000 FAILED 0", milliseconds(60000)));
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            service_->requests();
            return kescfg_->output().find(kDroppedLine) != std::string::npos;
        },
        milliseconds(90000)))
        << kescfg_->output();
    EXPECT_TRUE(logged("is full (" + std::to_string(kSenderMsgs) + " messages or " +
                       std::to_string(kSenderBytes) + " bytes): its further messages are dropped"));
    uint64_t dropped = dropped_logged(kescfg_->output());
    EXPECT_GT(dropped, 0u);
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return requests_beginning(*service_, "PUT /setting/flood") + dropped == sent; },
        milliseconds(10000)))
        << requests_beginning(*service_, "PUT /setting/flood") << " carried out, " << dropped
        << " dropped";
    EXPECT_GE(requests_beginning(*service_, "PUT /setting/flood"), kSenderMsgs);
}

// A client without the library's write window: 1000 writes back to back,
// then a read. Every write is carried out and the read, behind them in its
// sender's order, sees the last one.
TEST_F(Kescfg, AThousandRawWritesAndTheReadBehindThemAreAllServed)
{
    kescfg_.reset();
    start(kSeed, {}, false);
    const int count = 1000;
    for (int i = 0; i < count; ++i) {
        std::string v = std::to_string(i);
        signal("kes_config.write.kescfg.raw" + v,
               write_payload(KES_CONFIG_TYPE_STRING, static_cast<uint32_t>(v.size()), v));
    }
    expect_read("kescfg.raw999", 64, KES_CONFIG_TYPE_STRING, 0, KES_CONFIG_TYPE_STRING, "999");
    EXPECT_EQ(requests_beginning(*service_, "PUT /setting/raw"), static_cast<size_t>(count));
    EXPECT_EQ(kescfg_->output().find(kDroppedLine), std::string::npos) << kescfg_->output();
}

// A request that finds its sender's queue full is answered at once with
// KES_CONFIG_ERR_BUSY in its own reply layout, never left unanswered.
TEST_F(Kescfg, ARequestPastItsSendersBoundIsAnsweredBusy)
{
    kescfg_.reset();
    start("", {"--delay-ms", "50"}, false);
    // Writes to fill the queue; each request is sent behind a few more, so
    // that what kescfg carried out meanwhile leaves it full still.
    unsigned sent = 0;
    auto fill = [&](unsigned count) {
        for (unsigned i = 0; i < count; ++i, ++sent) {
            std::string v = std::to_string(sent);
            signal("kes_config.write.kescfg.full" + v,
                   write_payload(KES_CONFIG_TYPE_STRING, static_cast<uint32_t>(v.size()), v));
        }
    };
    fill(kSenderMsgs);
    RequestTimeout wait("5000");
    const std::string busy = int_bytes(KES_CONFIG_ERR_BUSY);
    const std::string zero = int_bytes(0);
    std::string readv = vbuf({{"kescfg.a", ""}, {"kescfg.b", ""}}, KES_CONFIG_TYPE_INT);
    char *expected = nullptr;
    unsigned len = 0;
    len = kes_config_vbuf_add(&expected, len, nullptr, KES_CONFIG_TYPE_INT, "kescfg.a", nullptr, 0,
                              KES_CONFIG_ERR_BUSY);
    len = kes_config_vbuf_add(&expected, len, nullptr, KES_CONFIG_TYPE_INT, "kescfg.b", nullptr, 0,
                              KES_CONFIG_ERR_BUSY);
    std::string readvBusy(expected, len);
    std::free(expected);
    struct Row {
        std::string subject, payload, reply;
    } rows[] = {
        {"kes_config.read.kescfg.num", read_req(64, KES_CONFIG_TYPE_INT),
         busy + int_bytes(KES_CONFIG_TYPE_INT) + zero},
        {"kes_config.readv", readv, readvBusy},
        {"kes_config.readm.kescfg.*", "", busy + zero},
        {"kes_config.stat.kescfg.num", simple_req(), busy + zero},
        {"kes_config.factory_reset", simple_req(), busy},
        {"kes_config.access.kescfg.num", simple_req(), busy + zero + zero},
        // Result and reserved word; the run number follows.
        {"kes_config.confirm", "", busy + zero},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.subject);
        fill(100);
        Reply r = request(row.subject, row.payload);
        if (row.subject == "kes_config.confirm") {
            ASSERT_EQ(r.rc, static_cast<int>(KES_CONFIG_CONFIRM_RSP_SIZE)) << kescfg_->output();
            EXPECT_EQ(r.data.substr(0, row.reply.size()), row.reply);
            continue;
        }
        ASSERT_EQ(r.rc, static_cast<int>(row.reply.size())) << kescfg_->output();
        if (row.subject == "kes_config.readv")
            EXPECT_TRUE(records(r.data.data(), r.data.size()) ==
                        records(row.reply.data(), row.reply.size()));
        else
            EXPECT_EQ(r.data, row.reply);
    }
}

// A library client whose writevs are large: its write window keeps what
// waits at kescfg within kescfg's bound in bytes as well as in messages, so
// every writev reported as sent is carried out and nothing is dropped.
TEST_F(Kescfg, LargeLibraryWritevsAreAllCarriedOut)
{
    kescfg_.reset();
    start("", {"--delay-ms", "2"}, false);
    // 30 writevs of about 14 KB each, sent at once: fewer than the window's
    // messages, far more than the bound's bytes while kescfg works through
    // the first of them.
    const size_t writevs = 30, items = 64;
    auto flooder = flood("writev", std::to_string(writevs));
    // kescfg and the service log every exchange: their output is read
    // meanwhile, so that a full pipe never holds them up.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            kescfg_->output();
            service_->requests();
            return flooder->output().find("SENT 30 FAILED 0") != std::string::npos;
        },
        milliseconds(60000)))
        << flooder->output() << kescfg_->output();
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return requests_beginning(*service_, "PUT /setting/floodv") == writevs * items; },
        milliseconds(30000)))
        << requests_beginning(*service_, "PUT /setting/floodv") << " carried out\n"
        << kescfg_->output();
    EXPECT_EQ(kescfg_->output().find("its further messages are dropped"), std::string::npos);
}

// A multi-write larger than the library's window in bytes (about 420 KB)
// is sent alone and carried out whole; one past the largest message the
// library sends is refused before anything is sent.
TEST_F(Kescfg, AMultiWriteBeyondTheWindowIsTaken)
{
    kescfg_.reset();
    start("", {}, false);
    const size_t count = 2000;
    std::string value(179, 'w');
    std::vector<std::string> names(count);
    std::vector<kes_config_item_t> items(count);
    for (size_t i = 0; i < count; ++i) {
        names[i] = "kescfg.big" + std::to_string(i);
        items[i].name = names[i].c_str();
        items[i].type = KES_CONFIG_TYPE_STRING;
        items[i].value = &value[0];
    }
    ASSERT_EQ(kes_config_writev("kescfg.big", static_cast<uint32_t>(count), items.data()), 0);
    // The service's log is read meanwhile, so that a full pipe never holds
    // it up.
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return requests_beginning(*service_, "PUT /setting/big") == count; },
        milliseconds(60000)))
        << requests_beginning(*service_, "PUT /setting/big") << " carried out";
    char text[200] = "";
    ASSERT_EQ(kes_config_read_string("kescfg.big1999", text, sizeof text), 0);
    EXPECT_EQ(std::string(text), value);

    const size_t many = KES_CONFIG_MESSAGE_MAX / value.size() + 1;
    std::vector<kes_config_item_t> tooMany(many, items[0]);
    EXPECT_EQ(kes_config_writev("kescfg.big", static_cast<uint32_t>(many), tooMany.data()),
              KES_CONFIG_ERR_VALUE_TOO_LONG);
}

// Signals sent to kescfg, then a round trip through the bus daemon (a
// listing of its names, for a subject nobody provides): by its answer the
// daemon has routed every signal sent before it to kescfg.
void send_writes_and_settle(const std::string &prefix, int count)
{
    for (int i = 0; i < count; ++i) {
        std::string v = std::to_string(i);
        signal("kes_config.write.kescfg." + prefix + v,
               write_payload(KES_CONFIG_TYPE_STRING, static_cast<uint32_t>(v.size()), v));
    }
    EXPECT_EQ(request("nobody.x", "").rc, CBUS_ERR_NO_PROVIDER);
}

// SIGTERM with a backlog: kescfg gives up its names at once (a request
// fails rather than waiting for the backlog), carries out every write
// that had arrived, says so, and ends with status 0.
TEST_F(Kescfg, AStopCarriesOutWhatHasArrived)
{
    kescfg_.reset();
    // A backlog of about half a second: a tenth of the stop's bound, so that
    // a slow machine (or an emulated one) still carries it all out.
    start("", {"--delay-ms", "25"}, false);
    const int count = 20;
    send_writes_and_settle("stop", count);
    kescfg_->signal(SIGTERM);
    ASSERT_TRUE(logged("Stopping: its names given up")) << kescfg_->output();
    EXPECT_EQ(request("kes_config.stat.kescfg.x", simple_req()).rc, CBUS_ERR_NO_PROVIDER);
    EXPECT_EQ(kescfg_->wait_exit(milliseconds(20000)), 0);
    EXPECT_TRUE(logged("Stopped: every message that had arrived was carried out"))
        << kescfg_->output();
    ASSERT_TRUE(service_->wait_request("PUT /setting/stop19 200 19"));
    EXPECT_EQ(requests_beginning(*service_, "PUT /setting/stop"), static_cast<size_t>(count));
}

// A backlog longer than the stop's 5 s: what is left is logged with its
// count, which with the writes carried out makes up every write sent.
TEST_F(Kescfg, AStopPastItsBoundLogsWhatWasLeft)
{
    kescfg_.reset();
    start("", {"--delay-ms", "1000"}, false);
    const int count = 20;
    send_writes_and_settle("late", count);
    kescfg_->signal(SIGTERM);
    EXPECT_EQ(kescfg_->wait_exit(milliseconds(20000)), 0);
    const std::string key = "Stopped: ";
    ASSERT_TRUE(logged(" messages that had arrived were not carried out")) << kescfg_->output();
    uint64_t left = sum_after(kescfg_->output(), key);
    EXPECT_GT(left, 0u);
    EXPECT_TRUE(testsupport::wait_until([&] {
        return requests_beginning(*service_, "PUT /setting/late") + left == count;
    })) << left
        << " left, " << requests_beginning(*service_, "PUT /setting/late") << " carried out";
}

// Writes sent around a stop (SIGTERM) or a kill (SIGKILL) of kescfg, while
// it gives up its names and until a new kescfg serves: every write that
// returned 0 reaches a kescfg that carries it out. The bus daemon drops the
// signals sent while nobody provides "kes_config.", and a killed kescfg
// loses what it had not carried out; the library sends what no confirmation
// of the same run covered again to the new run.
TEST_F(Kescfg, WritesSentAroundAStopOrKillAreCarriedOut)
{
    struct Case {
        const char *what;
        int sig;
    };
    const Case cases[] = {{"term", SIGTERM}, {"kill", SIGKILL}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> sent; // the PUT lines of the writes that returned 0
        int n = 0;
        auto write_some = [&](int count) {
            for (int i = 0; i < count; i++, n++) {
                const std::string name = std::string(c.what) + std::to_string(n);
                const std::string value = std::to_string(n);
                if (kes_config_write_string(("kescfg." + name).c_str(), value.c_str()) == 0)
                    sent.push_back("PUT /setting/" + name + " 200 " + value);
            }
        };
        write_some(40);
        kescfg_->signal(c.sig);
        if (c.sig == SIGTERM) {
            ASSERT_TRUE(logged("Stopping: its names given up"));
        }
        // Sent while kescfg stops, is gone, or is not yet there.
        write_some(20);
        kescfg_->wait_exit(milliseconds(20000));
        write_some(20);
        ASSERT_NO_FATAL_FAILURE(start_kescfg(false));
        write_some(20);
        ASSERT_EQ(0, kes_config_confirm());
        ASSERT_FALSE(sent.empty());
        ASSERT_TRUE(service_->wait_request(sent.back()));
        const std::vector<std::string> done = service_->requests();
        const std::set<std::string> carried(done.begin(), done.end());
        size_t lost = 0;
        for (const std::string &line : sent)
            if (!carried.count(line)) {
                ADD_FAILURE() << "returned 0, never carried out: " << line;
                if (++lost == 5) break;
            }
    }
}

} // namespace
