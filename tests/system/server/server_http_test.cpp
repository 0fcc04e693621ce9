// The HTTP settings database against the real settings web service stand-in:
// every read and write is a real HTTP exchange over loopback.
#include "settings_fixture.h"

#include "config_database.h"
#include "config_multistatus.h"
#include "config_proto.h"
#include "console_capture.h"
#include "stderr_capture.h"
#include "vell.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using serversys::SettingsService;
using testsupport::milliseconds;

std::string statistics(DovraConfigDatabase &db)
{
    testsupport::ConsoleCapture out;
    db.printStatistics();
    return out.take();
}

struct ReadResult {
    int result;
    std::string value; // the buffer's first len bytes
    unsigned len;
    unsigned type;
};

ReadResult read_of(DovraConfigDatabase &db, const char *path, unsigned bufLen, unsigned askType)
{
    std::string buf(bufLen + 1, '#'); // one guard byte past bufLen
    ReadResult r{0, "", 77, askType};
    r.result = db.read(path, bufLen ? &buf[0] : nullptr, bufLen, &r.len, &r.type);
    EXPECT_EQ(buf[bufLen], '#') << "written past the buffer";
    r.value = buf.substr(0, r.len == 77 ? 0 : r.len);
    if (bufLen && r.len != 77 && r.len < bufLen && askType != KES_CONFIG_TYPE_INT) {
        EXPECT_EQ(buf[r.len], '\0') << "string terminated";
    }
    return r;
}

const char kSeed[] = "num=123%0D%0A\n"
                     "neg=-5\n"
                     "min=-2147483648\n"
                     "under=-99999999999\n"
                     "minus=-\n"
                     "plus=%2B5\n"
                     "twice=--5\n"
                     "late=5-\n"
                     "big=99999999999\n"
                     "crlf=%0D%0A\n"
                     "empty=\n"
                     "alpha=1x\n"
                     "hello=hello\n"
                     "hellonl=hello%0A\n"
                     "inner=a%0D%0Ab\n"
                     "twolf=5%0A%0A\n"
                     "max=2147483647\n"
                     "two31=2147483648\n"
                     "belowmin=-2147483649\n"
                     "two40=1099511627776\n"
                     "a/b/c=deep\n";

int32_t int_of(const std::string &bytes)
{
    int32_t v;
    std::memcpy(&v, bytes.data(), sizeof v);
    return v;
}

// The table slot of a virtual member function, from its member pointer as
// the Itanium C++ ABI lays it out (ARM keeps the virtual flag in the
// adjustment, the others in the pointer's lowest bit).
template <typename F> std::ptrdiff_t vtable_slot(F f)
{
    struct Rep {
        std::ptrdiff_t ptr, adj;
    } rep;
    static_assert(sizeof f == sizeof rep, "member pointer of two words");
    std::memcpy(&rep, &f, sizeof rep);
#if defined(__arm__) || defined(__aarch64__)
    EXPECT_EQ(rep.adj & 1, 1) << "virtual";
    return rep.ptr / static_cast<std::ptrdiff_t>(sizeof(void *));
#else
    EXPECT_EQ(rep.ptr & 1, 1) << "virtual";
    return (rep.ptr - 1) / static_cast<std::ptrdiff_t>(sizeof(void *));
#endif
}

// The operations keep the order of their slots that other builds of a
// database rely on; operations added later come after all of them.
TEST(Database, VirtualOperationsKeepTheirSlots)
{
    const std::ptrdiff_t slots[] = {
        vtable_slot(&ConfigDatabase::getName),
        vtable_slot(&ConfigDatabase::sync),
        vtable_slot(&ConfigDatabase::shutdown),
        vtable_slot(&ConfigDatabase::read),
        vtable_slot(&ConfigDatabase::readm),
        vtable_slot(&ConfigDatabase::write),
        vtable_slot(&ConfigDatabase::delm),
        vtable_slot(&ConfigDatabase::status),
        vtable_slot(&ConfigDatabase::factoryReset),
        vtable_slot(&ConfigDatabase::sendChangeNotifications),
        vtable_slot(&ConfigDatabase::removeDeleted),
        vtable_slot(&ConfigDatabase::readDbFile),
        vtable_slot(&ConfigDatabase::readMany),
    };
    // The destructor takes the first two slots.
    for (size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i)
        EXPECT_EQ(slots[i], static_cast<std::ptrdiff_t>(i + 2)) << "operation " << i;
}

TEST(HttpReads, Integers)
{
    SettingsService service(kSeed);
    DovraConfigDatabase db("kescfg", service.base_url().c_str());
    struct Case {
        const char *path;
        int result;
        int32_t value;
    } cases[] = {
        // One line end after the digits (a file written by hand or by a
        // shell tool) is not part of the number; a second one is.
        {"num", 0, 123},
        {"crlf", 0, 0},
        {"twolf", KES_CONFIG_ERR_TYPE, 0},
        {"neg", 0, -5},
        {"max", 0, INT32_MAX},
        {"min", 0, INT32_MIN},
        // A number that does not fit 32 bits is no value of that type.
        {"two31", KES_CONFIG_ERR_TYPE, 0},
        {"belowmin", KES_CONFIG_ERR_TYPE, 0},
        {"two40", KES_CONFIG_ERR_TYPE, 0},
        {"big", KES_CONFIG_ERR_TYPE, 0},
        {"under", KES_CONFIG_ERR_TYPE, 0},
        {"minus", KES_CONFIG_ERR_TYPE, 0},
        {"plus", KES_CONFIG_ERR_TYPE, 0},
        {"twice", KES_CONFIG_ERR_TYPE, 0},
        {"late", KES_CONFIG_ERR_TYPE, 0},
        {"alpha", KES_CONFIG_ERR_TYPE, 0},
        {"inner", KES_CONFIG_ERR_TYPE, 0},
        {"empty", 0, 0}, // a 200 answer without a body: the empty value
        {"missing", KES_CONFIG_ERR_NO_VALUE, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        ReadResult r = read_of(db, c.path, 8, KES_CONFIG_TYPE_INT);
        EXPECT_EQ(r.result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(r.len, 4u);
            EXPECT_EQ(r.type, static_cast<unsigned>(KES_CONFIG_TYPE_INT));
            EXPECT_EQ(int_of(r.value), c.value);
        } else {
            EXPECT_EQ(r.len, 77u) << "length untouched";
            EXPECT_EQ(r.type, static_cast<unsigned>(KES_CONFIG_TYPE_INT));
        }
    }
    // Fewer than 4 bytes: nothing stored, nothing changed.
    ReadResult small = read_of(db, "num", 3, KES_CONFIG_TYPE_INT);
    EXPECT_EQ(small.result, KES_CONFIG_ERR_TOO_SMALL);
    EXPECT_EQ(small.len, 77u);
    EXPECT_TRUE(service.wait_request("GET /setting/num 200"));
}

TEST(HttpReads, Strings)
{
    SettingsService service(kSeed);
    DovraConfigDatabase db("kescfg", service.base_url().c_str());
    struct Case {
        const char *path;
        unsigned bufLen;
        unsigned askType;
        int result;
        const char *value;
    } cases[] = {
        // The body is the value, line ends and all; an empty body is the
        // empty value.
        {"hellonl", 16, KES_CONFIG_TYPE_STRING, 0, "hello\n"},
        {"inner", 16, KES_CONFIG_TYPE_STRING, 0, "a\r\nb"},
        {"twolf", 16, KES_CONFIG_TYPE_STRING, 0, "5\n\n"},
        {"empty", 16, KES_CONFIG_TYPE_STRING, 0, ""},
        {"empty", 16, KES_CONFIG_TYPE_ZERO, 0, ""},
        {"hello", 5, KES_CONFIG_TYPE_STRING, KES_CONFIG_ERR_TOO_SMALL, "hell"},
        {"hello", 6, KES_CONFIG_TYPE_STRING, 0, "hello"},
        {"hello", 16, KES_CONFIG_TYPE_ZERO, 0, "hello"},
        {"hello", 16, KES_CONFIG_TYPE_BLOB, 0, "hello"},
        {"num", 16, KES_CONFIG_TYPE_STRING, 0, "123\r\n"},
        {"crlf", 16, KES_CONFIG_TYPE_STRING, 0, "\r\n"},
        {"a.b.c", 16, KES_CONFIG_TYPE_STRING, 0, "deep"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + std::to_string(c.bufLen));
        ReadResult r = read_of(db, c.path, c.bufLen, c.askType);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.len, std::strlen(c.value));
        EXPECT_EQ(r.type, static_cast<unsigned>(KES_CONFIG_TYPE_STRING));
    }
    // No room even for the terminator: nothing written.
    ReadResult none = read_of(db, "hello", 0, KES_CONFIG_TYPE_STRING);
    EXPECT_EQ(none.result, KES_CONFIG_ERR_TOO_SMALL);
    EXPECT_EQ(none.len, 0u);
    ReadResult missing = read_of(db, "missing", 16, KES_CONFIG_TYPE_STRING);
    EXPECT_EQ(missing.result, KES_CONFIG_ERR_NO_VALUE);
    EXPECT_EQ(missing.len, 77u);
    EXPECT_EQ(missing.type, static_cast<unsigned>(KES_CONFIG_TYPE_STRING));
}

TEST(HttpReads, BodyBeyondTheCollectionLimitIsCutNotHeld)
{
    std::string digits(3 * kHttpBodyMax, '9');
    SettingsService service("huge=" + std::string(3 * kHttpBodyMax, 'x') + "\nhugenum=" + digits +
                            "\n");
    DovraConfigDatabase db("kescfg", service.base_url().c_str());
    ReadResult r = read_of(db, "huge", CONFIG_SERVER_READ_MAX, KES_CONFIG_TYPE_STRING);
    EXPECT_EQ(r.result, KES_CONFIG_ERR_TOO_SMALL);
    EXPECT_EQ(r.len, CONFIG_SERVER_READ_MAX - 1);
    EXPECT_EQ(r.value, std::string(CONFIG_SERVER_READ_MAX - 1, 'x'));
    // A cut body whose kept part fits the buffer is still a cut value.
    ReadResult wide = read_of(db, "huge", 4 * kHttpBodyMax, KES_CONFIG_TYPE_STRING);
    EXPECT_EQ(wide.result, KES_CONFIG_ERR_TOO_SMALL);
    EXPECT_EQ(wide.len, kHttpBodyMax);
    // Digits beyond the collection limit are far beyond 32 bits.
    ReadResult n = read_of(db, "hugenum", 4, KES_CONFIG_TYPE_INT);
    EXPECT_EQ(n.result, KES_CONFIG_ERR_TYPE);
    EXPECT_EQ(n.len, 77u);
}

// A read takes from the service what the caller's buffer can show and a
// little more, never the rest of a long value: the transfer stops there and
// the value is cut as any cut value is. libcurl reads in blocks of its own
// size, so a block beyond the buffer is allowed for.
TEST(HttpReads, AReadStopsTheTransferAtTheCallersBuffer)
{
    const size_t kValue = 1024 * 1024;
    const uint64_t kBlockSlack = 32 * 1024;
    SettingsService service("long=" + std::string(kValue, 'x') +
                            "\nshort=abc\nmid=" + std::string(10000, 'm') + "\n");
    DovraConfigDatabase db("kescfg", service.base_url().c_str());
    struct Case {
        const char *how;
        unsigned bufLen;
    } cases[] = {{"read", CONFIG_SERVER_READ_MAX},
                 {"read", 100},
                 {"readMany", CONFIG_SERVER_READ_MAX},
                 {"readMany", 100}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.how) + " into " + std::to_string(c.bufLen));
        const uint64_t before = db.bytesReceived();
        std::string buf(c.bufLen, '#');
        ConfigReadItem items[] = {
            {"long", &buf[0], c.bufLen, 77, KES_CONFIG_TYPE_STRING, 99},
            {"short", nullptr, 0, 77, KES_CONFIG_TYPE_STRING, 99},
        };
        std::string shortBuf(8, '#');
        items[1].buf = &shortBuf[0];
        items[1].bufLen = 8;
        if (std::string(c.how) == "read") {
            items[0].result = db.read(items[0].recordPath, items[0].buf, items[0].bufLen,
                                      &items[0].len, &items[0].type);
            items[1].result = db.read(items[1].recordPath, items[1].buf, items[1].bufLen,
                                      &items[1].len, &items[1].type);
        } else {
            db.readMany(items, 2);
        }
        EXPECT_EQ(items[0].result, KES_CONFIG_ERR_TOO_SMALL);
        EXPECT_EQ(items[0].len, c.bufLen - 1);
        EXPECT_EQ(buf.substr(0, items[0].len), std::string(c.bufLen - 1, 'x'));
        EXPECT_EQ(buf[c.bufLen - 1], '\0');
        // The next exchange on the service is whole.
        EXPECT_EQ(items[1].result, 0);
        EXPECT_STREQ(shortBuf.c_str(), "abc");
        EXPECT_LE(db.bytesReceived() - before, c.bufLen + kBlockSlack);
    }
    // A value that fits is taken whole, and counted so.
    const uint64_t before = db.bytesReceived();
    ReadResult mid = read_of(db, "mid", CONFIG_SERVER_READ_MAX, KES_CONFIG_TYPE_STRING);
    EXPECT_EQ(mid.result, 0);
    EXPECT_EQ(mid.value, std::string(10000, 'm'));
    EXPECT_GE(db.bytesReceived() - before, 10000u);
}

TEST(HttpWrites, BodiesAndByteCounters)
{
    SettingsService service;
    DovraConfigDatabase db("kescfg", service.base_url().c_str());
    EXPECT_EQ(db.write("w", "on", 3, KES_CONFIG_TYPE_STRING), 0); // with terminator
    EXPECT_EQ(db.write("w", "on", 2, KES_CONFIG_TYPE_STRING), 0); // without
    EXPECT_EQ(db.write("e", "", 0, KES_CONFIG_TYPE_STRING), 0);
    for (int32_t v : {42, -7, INT32_MIN}) {
        EXPECT_EQ(db.write("i", &v, sizeof v, KES_CONFIG_TYPE_INT), 0);
    }
    int32_t v = 1;
    // A delete is a DELETE; this service offers none, so it is answered as
    // a type the database cannot write.
    EXPECT_EQ(db.write("z", &v, 0, KES_CONFIG_TYPE_ZERO), KES_CONFIG_ERR_TYPE);
    EXPECT_EQ(db.write("z", "ab", 2, KES_CONFIG_TYPE_BLOB), KES_CONFIG_ERR_TYPE);
    EXPECT_EQ(db.write("n.x", "x%?", 3, KES_CONFIG_TYPE_STRING), 0);

    ASSERT_TRUE(service.wait_request("PUT /setting/n/x 200 x%25?"));
    // The refused blob made no exchange at all.
    EXPECT_EQ(service.requests(), (std::vector<std::string>{
                                      "PUT /setting/w 200 on",
                                      "PUT /setting/w 200 on",
                                      "PUT /setting/e 200 ",
                                      "PUT /setting/i 200 42",
                                      "PUT /setting/i 200 -7",
                                      "PUT /setting/i 200 -2147483648",
                                      "DELETE /setting/z 405",
                                      "PUT /setting/n/x 200 x%25?",
                                  }));

    // Written: the value lengths passed in (3 + 2 + 0 + 3 * 4 + 3).
    char buf[16];
    unsigned len = 0, type = KES_CONFIG_TYPE_INT;
    EXPECT_EQ(db.read("i", buf, sizeof buf, &len, &type), 0); // "-2147483648" reads back
    EXPECT_EQ(int_of(std::string(buf, 4)), INT32_MIN);
    type = KES_CONFIG_TYPE_STRING;
    EXPECT_EQ(db.read("w", buf, sizeof buf, &len, &type), 0);
    EXPECT_EQ(std::string(buf, len), "on");
    EXPECT_EQ(db.write("i", &v, sizeof v, KES_CONFIG_TYPE_INT), 0);
    type = KES_CONFIG_TYPE_INT;
    EXPECT_EQ(db.read("i", buf, sizeof buf, &len, &type), 0);
    type = KES_CONFIG_TYPE_INT;
    EXPECT_EQ(db.read("w", buf, sizeof buf, &len, &type), KES_CONFIG_ERR_TYPE); // "on"
    // Read: 4 bytes of int, 2 of string, 4 of int; the failed int read
    // counts nothing.
    EXPECT_EQ(statistics(db), "            kescfg:        0       24 bytes       10 bytes\n");

    db.shutdown();
    EXPECT_EQ(db.write("w", "x", 1, KES_CONFIG_TYPE_STRING), KES_CONFIG_ERR_READ_ONLY);
    type = KES_CONFIG_TYPE_STRING;
    EXPECT_EQ(db.read("w", buf, sizeof buf, &len, &type), 0);
    ASSERT_TRUE(service.wait_request("GET /setting/i 200"));
    for (const auto &line : service.requests())
        EXPECT_NE(line, "PUT /setting/w 200 x");
}

// What a write stores is what a read gives back, byte for byte: the empty
// string, line ends inside and at the end, and the integers at the ends of
// their range.
TEST(HttpWrites, ValuesReadBackAsWritten)
{
    SettingsService service;
    DovraConfigDatabase db("kescfg", service.base_url().c_str());
    const std::string strings[] = {"",
                                   "\n",
                                   "\r\n",
                                   "line\n",
                                   "two\r\nlines\r\n",
                                   "a\nb",
                                   " blank ",
                                   std::string(3000, 'v') + "\n"};
    for (const std::string &value : strings) {
        SCOPED_TRACE(testing::PrintToString(value));
        ASSERT_EQ(db.write("s", value.data(), static_cast<unsigned>(value.size()),
                           KES_CONFIG_TYPE_STRING),
                  0);
        ReadResult r = read_of(db, "s", 4096, KES_CONFIG_TYPE_STRING);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.value, value);
        r = read_of(db, "s", 4096, KES_CONFIG_TYPE_ANY);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.value, value);
    }
    for (int32_t v : {0, -1, INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE(v);
        ASSERT_EQ(db.write("i", &v, sizeof v, KES_CONFIG_TYPE_INT), 0);
        ReadResult r = read_of(db, "i", 4, KES_CONFIG_TYPE_INT);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(int_of(r.value), v);
    }
}

TEST(HttpWrites, RecordPathsCannotLeaveTheSettingsPath)
{
    SettingsService service;
    DovraConfigDatabase db("kescfg", service.base_url().c_str());
    // A path of another spelling is refused before any exchange; the others
    // go out encoded.
    const std::pair<const char *, int> paths[] = {
        {"q?x=1", 0},         {"f#frag", 0},  {"..", KES_CONFIG_ERR_BAD_NAME},
        {"up.%2e%2e.etc", 0}, {"@host.x", 0}, {"sp ace/sl", KES_CONFIG_ERR_BAD_NAME},
        {"last", 0},
    };
    for (const auto &p : paths)
        EXPECT_EQ(db.write(p.first, p.first, static_cast<unsigned>(std::strlen(p.first)),
                           KES_CONFIG_TYPE_STRING),
                  p.second)
            << p.first;
    ASSERT_TRUE(service.wait_request("PUT /setting/last 200 last"));
    EXPECT_EQ(service.requests(), (std::vector<std::string>{
                                      "PUT /setting/q%3Fx%3D1 200 q?x%3D1",
                                      "PUT /setting/f%23frag 200 f#frag",
                                      "PUT /setting/up/%252e%252e/etc 200 up.%252e%252e.etc",
                                      "PUT /setting/%40host/x 200 @host.x",
                                      "PUT /setting/last 200 last",
                                  }));
    // What was written under an encoded address reads back under it.
    char buf[32];
    unsigned len = 0, type = KES_CONFIG_TYPE_STRING;
    EXPECT_EQ(db.read("q?x=1", buf, sizeof buf, &len, &type), 0);
    EXPECT_EQ(std::string(buf, len), "q?x=1");
}

TEST(HttpWrites, OverlongRecordPathNamesNoSetting)
{
    SettingsService service;
    DovraConfigDatabase db("kescfg", service.base_url().c_str());
    std::string longest(CONFIG_RECORD_PATH_MAX, 'p');
    std::string over = longest + "p";
    EXPECT_EQ(db.write(over.c_str(), "1", 1, KES_CONFIG_TYPE_STRING), KES_CONFIG_ERR_NO_DATABASE);
    char buf[8];
    unsigned len = 0, type = KES_CONFIG_TYPE_STRING;
    EXPECT_EQ(db.read(over.c_str(), buf, sizeof buf, &len, &type), KES_CONFIG_ERR_NO_DATABASE);
    EXPECT_EQ(db.write(longest.c_str(), "1", 1, KES_CONFIG_TYPE_STRING), 0);
    ASSERT_TRUE(service.wait_request("PUT /setting/" + longest + " 200 1"));
    EXPECT_EQ(service.requests().size(), 1u);
}

TEST(HttpFaults, StatusLinesOtherThan11OkGiveNoValue)
{
    SettingsService http10("v=12\n", {"--status-line", "HTTP/1.0 200 OK"});
    DovraConfigDatabase db("kescfg", http10.base_url().c_str());
    EXPECT_EQ(read_of(db, "v", 8, KES_CONFIG_TYPE_INT).result, KES_CONFIG_ERR_NO_VALUE);
    EXPECT_EQ(read_of(db, "v", 8, KES_CONFIG_TYPE_STRING).result, KES_CONFIG_ERR_NO_VALUE);

    SettingsService notFound("v=12\n", {"--status-line", "HTTP/1.1 404 Not Found"});
    DovraConfigDatabase db404("kescfg", notFound.base_url().c_str());
    EXPECT_EQ(read_of(db404, "v", 8, KES_CONFIG_TYPE_STRING).result, KES_CONFIG_ERR_NO_VALUE);

    SettingsService ok11("v=12\n", {"--status-line", "HTTP/1.1 200 OK"});
    DovraConfigDatabase dbOk("kescfg", ok11.base_url().c_str());
    ReadResult r = read_of(dbOk, "v", 8, KES_CONFIG_TYPE_INT);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(int_of(r.value), 12);
}

TEST(HttpFaults, ServiceDownOrDroppingGivesUnreachable)
{
    DovraConfigDatabase down(
        "kescfg",
        ("http://127.0.0.1:" + std::to_string(serversys::closed_port()) + "/setting/").c_str());
    EXPECT_EQ(read_of(down, "v", 8, KES_CONFIG_TYPE_STRING).result, KES_CONFIG_ERR_NO_DATABASE);
    EXPECT_EQ(down.write("v", "1", 1, KES_CONFIG_TYPE_STRING), KES_CONFIG_ERR_NO_DATABASE);

    SettingsService drop("", {"--drop"});
    DovraConfigDatabase dropped("kescfg", drop.base_url().c_str());
    EXPECT_EQ(read_of(dropped, "v", 8, KES_CONFIG_TYPE_STRING).result, KES_CONFIG_ERR_NO_DATABASE);
    EXPECT_EQ(dropped.write("v", "1", 1, KES_CONFIG_TYPE_STRING), KES_CONFIG_ERR_NO_DATABASE);
    EXPECT_EQ(statistics(dropped), "            kescfg:        0        0 bytes        0 bytes\n");
}

// A multi-read of more items than run at once against a service that drops
// or never answers: every item is answered unreachable, none is left out or
// given another item's answer.
TEST(HttpFaults, MultiReadsOfAFailingServiceGiveUnreachableForEveryItem)
{
    for (const char *mode : {"--drop", "--hang"}) {
        SCOPED_TRACE(mode);
        SettingsService service("v=1\n", {mode});
        DovraConfigDatabase db("kescfg", service.base_url().c_str());
        const size_t n = kHttpParallelMax + 2;
        std::vector<std::string> bufs(n, std::string(8, '#'));
        std::vector<ConfigReadItem> items;
        for (size_t i = 0; i < n; ++i)
            items.push_back({"v", &bufs[i][0], 8, 77, KES_CONFIG_TYPE_STRING, 99});
        db.readMany(items.data(), static_cast<unsigned>(n));
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(items[i].result, KES_CONFIG_ERR_NO_DATABASE) << i;
            EXPECT_EQ(items[i].len, 0u) << i;
            EXPECT_EQ(bufs[i], std::string(8, '#')) << i;
        }
    }
}

TEST(HttpFaults, ServiceThatDoesNotAnswerTimesOut)
{
    SettingsService hang("", {"--hang"});
    DovraConfigDatabase db("kescfg", hang.base_url().c_str());
    EXPECT_EQ(read_of(db, "v", 8, KES_CONFIG_TYPE_STRING).result, KES_CONFIG_ERR_NO_DATABASE);
    // Answering, but later than the exchange may take.
    SettingsService slow("v=late\n", {"--delay-ms", "3000"});
    DovraConfigDatabase slowDb("kescfg", slow.base_url().c_str());
    EXPECT_EQ(slowDb.write("v", "1", 1, KES_CONFIG_TYPE_STRING), KES_CONFIG_ERR_NO_DATABASE);
    EXPECT_EQ(statistics(slowDb), "            kescfg:        0        0 bytes        0 bytes\n");
    // The handle is usable again afterwards.
    SettingsService fine("v=ok\n");
    DovraConfigDatabase again("kescfg", fine.base_url().c_str());
    EXPECT_EQ(read_of(again, "v", 8, KES_CONFIG_TYPE_STRING).value, "ok");
}

// The client port of each logged request ("peer=N" of --log-peer).
std::vector<std::string> peers_of(const std::vector<std::string> &lines)
{
    std::vector<std::string> peers;
    for (const auto &line : lines) {
        size_t at = line.find(" peer=");
        EXPECT_NE(at, std::string::npos) << line;
        if (at == std::string::npos) continue;
        peers.push_back(line.substr(at + 6, line.find(' ', at + 6) - at - 6));
    }
    return peers;
}

TEST(HttpExchanges, SuccessiveExchangesShareOneConnection)
{
    // More exchanges than a server that limits the requests of a connection
    // would answer on one.
    SettingsService service("v=1\n", {"--log-peer"});
    DovraConfigDatabase db("kescfg", service.base_url().c_str());
    const int rounds = 12;
    for (int i = 0; i < rounds; ++i) {
        std::string value = std::to_string(i);
        EXPECT_EQ(db.write("v", value.data(), static_cast<unsigned>(value.size()),
                           KES_CONFIG_TYPE_STRING),
                  0);
        EXPECT_EQ(read_of(db, "v", 8, KES_CONFIG_TYPE_STRING).value, value);
    }
    std::vector<std::string> peers = peers_of(service.requests());
    ASSERT_EQ(peers.size(), 2u * rounds);
    for (size_t i = 1; i < peers.size(); ++i)
        EXPECT_EQ(peers[i], peers[0]) << "request " << i;
}

// A multi-read gives every item what a read of it alone gives, in the
// items' order, with the exchanges spread over at most kHttpParallelMax
// connections that stay open for the next multi-read and the next read.
TEST(HttpExchanges, ReadManyGivesEachItemWhatReadGives)
{
    SettingsService service(std::string(kSeed) + "long=" + std::string(5000, 'l') + "\n",
                            {"--log-peer"});
    DovraConfigDatabase many("kescfg", service.base_url().c_str());
    DovraConfigDatabase single("kescfg", service.base_url().c_str());
    struct Case {
        const char *path; // null: an over-long record path
        unsigned bufLen;
        unsigned type;
    };
    const Case cases[] = {
        {"num", 4, KES_CONFIG_TYPE_INT},         {"neg", 4, KES_CONFIG_TYPE_INT},
        {"big", 4, KES_CONFIG_TYPE_INT},         {"alpha", 4, KES_CONFIG_TYPE_INT},
        {"num", 3, KES_CONFIG_TYPE_INT},         {"hello", 16, KES_CONFIG_TYPE_STRING},
        {"hello", 3, KES_CONFIG_TYPE_STRING},    {"hellonl", 16, KES_CONFIG_TYPE_STRING},
        {"crlf", 16, KES_CONFIG_TYPE_STRING},    {"empty", 16, KES_CONFIG_TYPE_STRING},
        {"a.b.c", 16, KES_CONFIG_TYPE_STRING},   {"missing", 16, KES_CONFIG_TYPE_STRING},
        {nullptr, 16, KES_CONFIG_TYPE_STRING},   {"long", 4096, KES_CONFIG_TYPE_STRING},
        {"num", 16, KES_CONFIG_TYPE_STRING},     {"hello", 0, KES_CONFIG_TYPE_STRING},
        {"a.b.missing", 8, KES_CONFIG_TYPE_INT}, {"neg", 16, KES_CONFIG_TYPE_STRING},
        {"num", 4, KES_CONFIG_TYPE_INT},         {"hello", 16, KES_CONFIG_TYPE_STRING},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    const std::string overlong(CONFIG_RECORD_PATH_MAX + 1, 'p');
    std::vector<std::string> bufs(n);
    std::vector<ConfigReadItem> items(n);
    for (size_t i = 0; i < n; ++i) {
        bufs[i].assign(cases[i].bufLen + 1, '#');
        items[i] = {cases[i].path ? cases[i].path : overlong.c_str(),
                    &bufs[i][0],
                    cases[i].bufLen,
                    77,
                    cases[i].type,
                    99};
    }
    size_t exchanges = 0;
    for (int round = 0; round < 2; ++round) {
        many.readMany(items.data(), static_cast<unsigned>(n));
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE("item " + std::to_string(i) + " " + (cases[i].path ? cases[i].path : "-"));
            ReadResult alone = read_of(single, items[i].recordPath, cases[i].bufLen, cases[i].type);
            EXPECT_EQ(items[i].result, alone.result);
            EXPECT_EQ(items[i].len, alone.len == 77 ? 0u : alone.len);
            EXPECT_EQ(items[i].type, alone.type);
            EXPECT_EQ(bufs[i].substr(0, items[i].len), alone.value);
            EXPECT_EQ(bufs[i][cases[i].bufLen], '#') << "written past the buffer";
            if (cases[i].path) ++exchanges;
        }
    }
    EXPECT_EQ(statistics(many), statistics(single));

    // The requests of both databases, in the order they came.
    std::vector<std::string> lines = service.requests();
    ASSERT_EQ(lines.size(), 2 * exchanges);
    std::vector<std::string> all = peers_of(lines);
    std::vector<std::string> singlePeers;
    std::vector<std::string> manyPeers;
    size_t at = 0;
    for (int round = 0; round < 2; ++round) {
        size_t batch = exchanges / 2;
        manyPeers.insert(manyPeers.end(), all.begin() + at, all.begin() + at + batch);
        singlePeers.insert(singlePeers.end(), all.begin() + at + batch,
                           all.begin() + at + 2 * batch);
        at += 2 * batch;
    }
    std::vector<std::string> distinct(manyPeers);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_GT(distinct.size(), 1u) << "the exchanges ran one after the other";
    EXPECT_LE(distinct.size(), kHttpParallelMax);
    // The second multi-read found the first one's connections open.
    std::vector<std::string> first(manyPeers.begin(), manyPeers.begin() + exchanges / 2);
    for (size_t i = exchanges / 2; i < manyPeers.size(); ++i)
        EXPECT_NE(std::find(first.begin(), first.end(), manyPeers[i]), first.end()) << i;
    ReadResult after = read_of(many, "hello", 16, KES_CONFIG_TYPE_STRING);
    EXPECT_EQ(after.value, "hello");
    std::vector<std::string> last = peers_of(service.requests());
    EXPECT_NE(std::find(first.begin(), first.end(), last.back()), first.end());
    for (size_t i = 1; i < singlePeers.size(); ++i)
        EXPECT_EQ(singlePeers[i], singlePeers[0]);
}

TEST(HttpExchanges, PutsAskForNoContinueAndTheHandleGoesBackToGet)
{
    SettingsService service("", {"--log-header", "Expect"});
    DovraConfigDatabase db("kescfg", service.base_url().c_str());
    // Above the size from which libcurl would otherwise ask the service for
    // "100 Continue" before sending the body.
    std::string big(1100 * 1024, 'b');
    std::string mid(9000, 'm');
    EXPECT_EQ(
        db.write("big", big.data(), static_cast<unsigned>(big.size()), KES_CONFIG_TYPE_STRING), 0);
    ReadResult r = read_of(db, "big", 16, KES_CONFIG_TYPE_STRING);
    EXPECT_EQ(r.result, KES_CONFIG_ERR_TOO_SMALL);
    EXPECT_EQ(r.value, std::string(15, 'b'));
    EXPECT_EQ(
        db.write("mid", mid.data(), static_cast<unsigned>(mid.size()), KES_CONFIG_TYPE_STRING), 0);
    EXPECT_EQ(read_of(db, "mid", 9001, KES_CONFIG_TYPE_STRING).value, mid);

    std::vector<std::string> lines = service.requests();
    ASSERT_EQ(lines.size(), 4u);
    const char *expected[] = {"PUT /setting/big 200 Expect=- bbb", "GET /setting/big 200 Expect=-",
                              "PUT /setting/mid 200 Expect=- mmm", "GET /setting/mid 200 Expect=-"};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(lines[i].compare(0, std::strlen(expected[i]), expected[i]), 0)
            << lines[i].substr(0, 60);
}

using testsupport::StderrToFile;

// The log lines' texts (after "name[pid]: level: "), in order.
std::vector<std::string> log_texts(const std::string &log)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        size_t pid = line.find("]: ");
        size_t text = pid == std::string::npos ? std::string::npos : line.find(": ", pid + 3);
        if (text != std::string::npos) out.push_back(line.substr(text + 2));
        at = end + 1;
    }
    return out;
}

TEST(HttpTraces, EveryExchangeStepIsTracedWhenSwitchedOn)
{
    SettingsService service(kSeed);
    testsupport::TempDir dir;
    const std::string base = service.base_url();
    const std::string down =
        "http://127.0.0.1:" + std::to_string(serversys::closed_port()) + "/setting/";
    std::string log;
    {
        setenv("VORN_LOG", "stderr", 1);
        setenv("VORN_TRACE", "kes_config=d", 1);
        StderrToFile capture(dir.file("log"));
        vell_xtrace_t *trace = config_database_trace();
        DovraConfigDatabase db("kescfg", base.c_str(), trace);
        DovraConfigDatabase gone("kescfg", down.c_str(), trace);
        unsetenv("VORN_TRACE");
        int32_t v = 42;
        db.write("i", &v, sizeof v, KES_CONFIG_TYPE_INT);
        db.write("b", "xy", 2, KES_CONFIG_TYPE_BLOB);
        gone.write("w", "on", 3, KES_CONFIG_TYPE_STRING);
        read_of(db, "num", 8, KES_CONFIG_TYPE_INT);
        read_of(db, "num", 3, KES_CONFIG_TYPE_INT);
        read_of(db, "alpha", 8, KES_CONFIG_TYPE_INT);
        read_of(db, "missing", 8, KES_CONFIG_TYPE_STRING);
        read_of(gone, "num", 8, KES_CONFIG_TYPE_STRING);
        db.shutdown();
        db.write("i", &v, sizeof v, KES_CONFIG_TYPE_INT);
        // None of a database built without a trace object, nor of one whose
        // trace object was registered again without the setting.
        DovraConfigDatabase quiet("kescfg", base.c_str());
        quiet.write("q", "1", 1, KES_CONFIG_TYPE_STRING);
        read_of(quiet, "num", 8, KES_CONFIG_TYPE_INT);
        DovraConfigDatabase off("kescfg", base.c_str(), config_database_trace());
        off.write("q", "1", 1, KES_CONFIG_TYPE_STRING);
        read_of(off, "num", 8, KES_CONFIG_TYPE_INT);
        log = capture.text();
        unsetenv("VORN_LOG");
    }
    const std::string refused = "curl_easy_perform() failed: Couldn't connect to server";
    const std::vector<std::string> expected = {
        "write kescfg: DataLen: 4       Name: i",
        "Request url: " + base + "i",
        "Request data 2: 42",
        "Header:",
        "Data:",
        "write kescfg: DataLen: 2       Name: b",
        "Unsuppoorted config type!",
        "write kescfg: DataLen: 3       Name: w",
        "Request url: " + down + "w",
        "Request data 2: on",
        "Header:",
        "Data:",
        refused,
        "Request: " + base + "num",
        "Header: HTTP/1.1 200 OK",
        "Data: 123",
        "Integer read of 123",
        "Request: " + base + "num",
        "Integer read of 123",
        "Buffer too small for int (3)",
        "Request: " + base + "alpha",
        "Data: 1x",
        "Integer read failed, not a digit x",
        "Request: " + base + "missing",
        "Header: HTTP/1.1 404 Not Found",
        "Header or Data Error",
        "Request: " + down + "num",
        "Header: ",
        "Data: ",
        refused,
        "write kescfg: DataLen: 4       Name: i",
        "readonly!!!!",
    };
    // Each expected text begins one of the log lines, in this order; the
    // header lines of the answers lie between them.
    std::vector<std::string> texts = log_texts(log);
    size_t at = 0;
    for (const std::string &want : expected) {
        while (at < texts.size() && texts[at].compare(0, want.size(), want) != 0)
            ++at;
        ASSERT_LT(at, texts.size()) << "missing in order: \"" << want << "\"\n" << log;
        ++at;
    }
    // A write's header trace starts the answer's header on a line of its own;
    // the answer's own line ends are written escaped, as every text that
    // comes from outside.
    EXPECT_NE(log.find(": Header:\nHTTP/1.1 200 OK\\r\\nContent-Length: 0\\r\\n"),
              std::string::npos)
        << log;
    // Nothing of the quiet databases: the last trace is the read-only one.
    EXPECT_EQ(texts.back(), "readonly!!!!") << log;
}

// A PUT that the service does not answer with a 2xx status stored nothing:
// the write fails and says so in the log, at level err, with the status and
// the record path, whether or not the traces are on.
TEST(HttpWrites, PutsAnsweredWithoutA2xxStatusAreFailedWrites)
{
    struct Case {
        const char *statusLine;
        int result;
        const char *logged; // "" for nothing
    } cases[] = {
        {"HTTP/1.1 201 Created", 0, ""},
        {"HTTP/1.1 204 No Content", 0, ""},
        {"HTTP/1.1 200 OK", 0, ""},
        {"HTTP/1.1 404 Not Found", KES_CONFIG_ERR_NO_DATABASE, "status 404"},
        {"HTTP/1.1 409 Conflict", KES_CONFIG_ERR_NO_DATABASE, "status 409"},
        {"HTTP/1.1 413 Request Entity Too Large", KES_CONFIG_ERR_NO_DATABASE, "status 413"},
        {"HTTP/1.1 500 Internal Server Error", KES_CONFIG_ERR_NO_DATABASE, "status 500"},
        {"HTTP/1.1 301 Moved Permanently", KES_CONFIG_ERR_NO_DATABASE, "status 301"},
    };
    testsupport::TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.statusLine);
        SettingsService service("", {"--status-line", c.statusLine});
        std::string log;
        std::string stats;
        {
            setenv("VORN_LOG", "stderr", 1);
            StderrToFile capture(dir.file("log"));
            DovraConfigDatabase db("kescfg", service.base_url().c_str());
            EXPECT_EQ(db.write("net.mode", "on", 3, KES_CONFIG_TYPE_STRING), c.result);
            int32_t v = 7;
            EXPECT_EQ(db.write("n", &v, sizeof v, KES_CONFIG_TYPE_INT), c.result);
            stats = statistics(db);
            log = capture.text();
            unsetenv("VORN_LOG");
        }
        EXPECT_TRUE(service.wait_request("PUT /setting/n raw 7"));
        if (c.result == 0) {
            EXPECT_EQ(log, "");
            EXPECT_EQ(stats, "            kescfg:        0        7 bytes        0 bytes\n");
            continue;
        }
        EXPECT_EQ(stats, "            kescfg:        0        0 bytes        0 bytes\n");
        std::vector<std::string> lines;
        for (size_t at = 0, end; at < log.size(); at = end + 1) {
            end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            lines.push_back(log.substr(at, end - at));
        }
        ASSERT_EQ(lines.size(), 2u) << log;
        const char *paths[] = {"net.mode", "n"};
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_NE(lines[i].find("]: err: "), std::string::npos) << lines[i];
            EXPECT_NE(lines[i].find(c.logged), std::string::npos) << lines[i];
            EXPECT_NE(lines[i].find(std::string("\"") + paths[i] + "\""), std::string::npos)
                << lines[i];
        }
    }
}

// A write the service never got is logged as one it refused is; a flood of
// them (an outage, a full disk) within a bound, the rest counted and told
// with the first line of a later window.
TEST(HttpWrites, WritesNotStoredAreLoggedWithinABound)
{
    DovraConfigDatabase db(
        "kescfg",
        ("http://127.0.0.1:" + std::to_string(serversys::closed_port()) + "/setting/").c_str());
    testsupport::StderrToFile capture;
    const int writes = 30;
    for (int i = 0; i < writes; ++i)
        ASSERT_EQ(db.write("net.mode", "on", 2, KES_CONFIG_TYPE_STRING),
                  KES_CONFIG_ERR_NO_DATABASE);
    // The next window: the count comes first, then the write's own line.
    const time_t start = std::time(nullptr);
    ASSERT_TRUE(testsupport::wait_until(
        [start] { return std::time(nullptr) - start > kDatabaseNotStoredWindowSeconds; },
        milliseconds(1000 * (kDatabaseNotStoredWindowSeconds + 2))));
    int32_t v = 5;
    ASSERT_EQ(db.write("n", &v, sizeof v, KES_CONFIG_TYPE_INT), KES_CONFIG_ERR_NO_DATABASE);
    std::string log = capture.text();

    int lines = 0, counted = 0;
    for (size_t at = 0, end; at < log.size(); at = end + 1) {
        end = log.find('\n', at);
        std::string line = log.substr(at, end - at);
        if (line.find("]: err: Write of \"") != std::string::npos) {
            EXPECT_NE(line.find("not stored: the settings service was not reached"),
                      std::string::npos)
                << line;
            ++lines;
        }
        size_t more = line.find("Writes not stored: ");
        if (more != std::string::npos) counted += std::atoi(line.c_str() + more + 19);
    }
    EXPECT_LE(lines, 2 * kDatabaseNotStoredLines) << log;
    EXPECT_GT(counted, 0) << log;
    EXPECT_EQ(lines + counted, writes + 1) << log;
    EXPECT_NE(log.find("Write of \"n\" not stored"), std::string::npos) << log;
}

// A listing the service did not carry out is a failure, never an empty
// listing: a service that answers PROPFIND with 404 lists nothing, and a
// reset or a pattern delete against it deletes nothing and says so. A
// collection that is not there, at a service that lists, holds nothing.
TEST(HttpListings, ListingsNotCarriedOutFail)
{
    SettingsService notFound("keep=1\n", {"--status-line", "HTTP/1.1 404 Not Found"});
    DovraConfigDatabase db("kescfg", notFound.base_url().c_str());
    int called = 0;
    auto count = [](void *ctx, const char *, unsigned, const char *, const void *, unsigned) {
        ++*static_cast<int *>(ctx);
    };
    for (const char *pattern : {"*", "net.*", "k*", "keep"}) {
        SCOPED_TRACE(pattern);
        EXPECT_EQ(db.readm(pattern, count, &called), KES_CONFIG_ERR_NO_DATABASE);
        EXPECT_EQ(db.delm(pattern), KES_CONFIG_ERR_NO_DATABASE);
    }
    EXPECT_EQ(called, 0);

    SettingsService webdav("keep=1\n", {"--webdav"});
    DovraConfigDatabase listing("kescfg", webdav.base_url().c_str());
    EXPECT_EQ(listing.readm("absent.*", count, &called), KES_CONFIG_OK);
    EXPECT_EQ(listing.delm("absent.*"), KES_CONFIG_OK);
    EXPECT_EQ(called, 0);
    EXPECT_EQ(listing.readm("*", count, &called), KES_CONFIG_OK);
    EXPECT_EQ(called, 1);
}

// Past its bound a listing says so: every setting it took is handed over
// (read, or named without a value once its time or value bound is reached),
// and the result is the bound's own code, not a success.
TEST(HttpListings, AListingPastItsBoundSaysSo)
{
    const unsigned settings = CONFIG_SERVER_LIST_ITEMS_MAX + 1;
    std::string seed;
    seed.reserve(settings * 16);
    for (unsigned i = 0; i < settings; ++i)
        seed += "s" + std::to_string(i) + "=v\n";
    SettingsService service(seed, {"--webdav", "--no-request-log"});
    DovraConfigDatabase db("kescfg", service.base_url().c_str());
    struct Seen {
        unsigned handed = 0, read = 0;
    } seen;
    auto cb = [](void *ctx, const char *, unsigned type, const char *, const void *, unsigned) {
        auto *s = static_cast<Seen *>(ctx);
        ++s->handed;
        if (type != KES_CONFIG_TYPE_ZERO) ++s->read;
    };
    EXPECT_EQ(db.readm("*", cb, &seen), KES_CONFIG_ERR_TOO_MANY);
    EXPECT_EQ(seen.handed, CONFIG_SERVER_LIST_ITEMS_MAX);
    EXPECT_GT(seen.read, 0u);
}

// The settings web service is reached directly: no proxy setting of the
// environment applies, whatever the address.
TEST(HttpExchanges, ProxySettingsOfTheEnvironmentDoNotApply)
{
    SettingsService service("v=direct\n");
    const std::string proxy = "http://127.0.0.1:" + std::to_string(serversys::closed_port());
    for (const char *var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        SCOPED_TRACE(var);
        setenv(var, proxy.c_str(), 1);
        setenv("no_proxy", "", 1);
        DovraConfigDatabase db("kescfg", service.base_url().c_str());
        EXPECT_EQ(read_of(db, "v", 16, KES_CONFIG_TYPE_STRING).value, "direct");
        EXPECT_EQ(db.write("w", "1", 1, KES_CONFIG_TYPE_STRING), 0);
        unsetenv(var);
        unsetenv("no_proxy");
    }
}

// A client of its own on a plain socket, for what the stand-in does with
// connections: requests go out on the one connection it opened.
class PlainClient
{
  public:
    explicit PlainClient(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ =
            fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~PlainClient()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    PlainClient(const PlainClient &) = delete;
    PlainClient &operator=(const PlainClient &) = delete;

    bool send_get(const std::string &path)
    {
        return send_all("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    bool send_delete(const std::string &path)
    {
        return send_all("DELETE " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    bool send_put(const std::string &path, const std::string &body)
    {
        return send_all("PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    // The next whole answer (status line to the end of its body), or "" when
    // the connection closed or nothing whole came before the deadline.
    std::string answer(std::chrono::milliseconds wait)
    {
        auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            size_t end = buffered_.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t at = buffered_.find("Content-Length: ");
                size_t body = at < end ? std::stoul(buffered_.substr(at + 16)) : 0;
                if (buffered_.size() >= end + 4 + body) {
                    std::string whole = buffered_.substr(0, end + 4 + body);
                    buffered_.erase(0, whole.size());
                    return whole;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return "";
            buffered_.append(chunk, static_cast<size_t>(n));
        }
    }

  private:
    bool send_all(const std::string &bytes)
    {
        size_t sent = 0;
        while (connected_ && sent < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return connected_;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string buffered_;
};

std::string status_line(const std::string &answer)
{
    return answer.substr(0, answer.find("\r\n"));
}

// The body of a GET answered 200, or the status line of any other answer.
std::string served(int port, const std::string &path)
{
    PlainClient client(port);
    if (!client.send_get(path)) return "(not sent)";
    std::string answer = client.answer(std::chrono::milliseconds(10000));
    if (answer.compare(0, 15, "HTTP/1.1 200 OK") != 0) return status_line(answer);
    return answer.substr(answer.find("\r\n\r\n") + 4);
}

// Many clients at once each keep their connection and are answered on it, as
// long as they go on asking: none waits for another's connection to close.
TEST(SettingsStandIn, ManyClientsKeepTheirConnections)
{
    SettingsService service("v=kept\n");
    const size_t clients = 32;
    const int rounds = 8;
    std::vector<std::unique_ptr<PlainClient>> open;
    for (size_t i = 0; i < clients; ++i)
        open.push_back(std::make_unique<PlainClient>(service.port()));
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < clients; ++i)
            ASSERT_TRUE(open[i]->send_get("/setting/v")) << "client " << i << " round " << round;
        for (size_t i = 0; i < clients; ++i) {
            std::string answer = open[i]->answer(std::chrono::milliseconds(10000));
            ASSERT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0)
                << "client " << i << " round " << round << ": " << answer;
            EXPECT_EQ(answer.substr(answer.size() - 4), "kept");
        }
    }
}

TEST(SettingsStandIn, SettingsSurviveARestart)
{
    SettingsService service;
    DovraConfigDatabase db("kescfg", service.base_url().c_str());
    EXPECT_EQ(db.write("net.mode", "wifi\r\n", 6, KES_CONFIG_TYPE_STRING), 0);
    service.restart();
    ReadResult r = read_of(db, "net.mode", 16, KES_CONFIG_TYPE_STRING);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.value, "wifi\r\n");
    EXPECT_EQ(testsupport::read_file(service.file()), "net/mode=wifi%0D%0A\n");
}

// The settings file may hold secrets: whatever mode it had, each change
// leaves it readable by its owner only.
TEST(SettingsStandIn, EveryChangeLeavesTheFileToItsOwner)
{
    for (const char *mode : {"", "--webdav"}) {
        SCOPED_TRACE(std::string("mode ") + mode);
        std::vector<std::string> extra;
        if (*mode) extra.push_back(mode);
        SettingsService service("v=old\n", extra);
        ASSERT_EQ(::chmod(service.file().c_str(), 0644), 0);
        {
            PlainClient client(service.port());
            ASSERT_TRUE(client.send_put("/setting/v", "new"));
            std::string answer = client.answer(std::chrono::milliseconds(10000));
            EXPECT_EQ(answer.compare(0, 10, "HTTP/1.1 2"), 0) << answer;
        }
        struct stat st;
        ASSERT_EQ(::stat(service.file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(testsupport::read_file(service.file()), "v=new\n");
    }
}

// A slow service is slow, not gone: SIGUSR1 makes the running stand-in
// wait --slow-ms before each answer and SIGUSR2 ends the wait, with no
// restart and the connections it holds kept.
TEST(SettingsStandIn, SlowWhileRunningOnASignal)
{
    for (const char *mode : {"", "--webdav"}) {
        SCOPED_TRACE(std::string("mode ") + mode);
        std::vector<std::string> extra = {"--slow-ms", "60000"};
        if (*mode) extra.push_back(mode);
        SettingsService service("v=1\n", extra);
        PlainClient kept(service.port());
        ASSERT_TRUE(kept.send_get("/setting/v"));
        EXPECT_EQ(status_line(kept.answer(std::chrono::milliseconds(10000))), "HTTP/1.1 200 OK");

        service.signal(SIGUSR1);
        ASSERT_TRUE(service.wait_request("answer delay 60000 ms"));
        PlainClient slow(service.port());
        ASSERT_TRUE(slow.send_get("/setting/v"));
        // Far below the delay: no answer yet, and the connection stays open.
        EXPECT_EQ(slow.answer(std::chrono::milliseconds(500)), "");

        service.signal(SIGUSR2);
        ASSERT_TRUE(service.wait_request("answer delay 0 ms"));
        ASSERT_TRUE(kept.send_get("/setting/v"));
        EXPECT_EQ(status_line(kept.answer(std::chrono::milliseconds(10000))), "HTTP/1.1 200 OK");
    }
}

// What the stand-in answers a PUT and what it serves afterwards always agree
// with its file: a value it cannot store is refused and the old one stays,
// in memory and after a restart.
TEST(SettingsStandIn, APutThatCannotBeStoredLeavesTheOldValue)
{
    for (const char *mode : {"", "--webdav"}) {
        SCOPED_TRACE(std::string("mode ") + mode);
        std::vector<std::string> extra;
        if (*mode) extra.push_back(mode);
        SettingsService service("v=old\n", extra);
        // The new file is written beside the settings file first; a write
        // there fails as on a full disk.
        ASSERT_EQ(::symlink("/dev/full", (service.file() + ".tmp").c_str()), 0);
        {
            PlainClient client(service.port());
            ASSERT_TRUE(client.send_put("/setting/v", "new"));
            std::string answer = client.answer(std::chrono::milliseconds(10000));
            EXPECT_EQ(answer.compare(0, 10, "HTTP/1.1 5"), 0) << answer;
        }
        EXPECT_EQ(served(service.port(), "/setting/v"), "old");
        EXPECT_EQ(testsupport::read_file(service.file()), "v=old\n");
        service.restart();
        EXPECT_EQ(served(service.port(), "/setting/v"), "old");
    }
}

// So is a delete it cannot store: the setting stays.
TEST(SettingsStandIn, ADeleteThatCannotBeStoredLeavesTheSetting)
{
    SettingsService service("v=old\n", {"--webdav"});
    ASSERT_EQ(::symlink("/dev/full", (service.file() + ".tmp").c_str()), 0);
    {
        PlainClient client(service.port());
        ASSERT_TRUE(client.send_delete("/setting/v"));
        std::string answer = client.answer(std::chrono::milliseconds(10000));
        EXPECT_EQ(answer.compare(0, 10, "HTTP/1.1 5"), 0) << answer;
    }
    EXPECT_EQ(served(service.port(), "/setting/v"), "old");
    EXPECT_EQ(testsupport::read_file(service.file()), "v=old\n");
}

// A body above the stand-in's size limit is refused and stores nothing. (The
// WebDAV mode refuses it by its Content-Length before reading it.)
TEST(SettingsStandIn, APutAboveTheSizeLimitIsRefused)
{
    SettingsService service("v=old\n");
    {
        PlainClient client(service.port());
        ASSERT_TRUE(client.send_put("/setting/v", std::string(4 * 1024 * 1024 + 1, 'x')));
        std::string answer = client.answer(std::chrono::milliseconds(20000));
        EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large");
    }
    EXPECT_EQ(served(service.port(), "/setting/v"), "old");
    EXPECT_EQ(testsupport::read_file(service.file()), "v=old\n");
}

struct Answer {
    long status = 0;
    std::string body;
};

size_t take_body(char *data, size_t size, size_t n, void *out)
{
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}

Answer http_exchange(const std::string &method, const std::string &url,
                     const std::string &depth = "")
{
    Answer a;
    CURL *curl = curl_easy_init();
    curl_slist *headers =
        depth.empty() ? nullptr : curl_slist_append(nullptr, ("Depth: " + depth).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return a;
}

// The hrefs of a Multi-Status answer, a '/' ending each collection's.
std::vector<std::string> hrefs(const Answer &a)
{
    std::vector<MultistatusEntry> entries;
    EXPECT_TRUE(config_multistatus_parse(a.body.data(), a.body.size(), 100, &entries)) << a.body;
    std::vector<std::string> out;
    for (const auto &e : entries) {
        out.push_back(e.href);
        EXPECT_EQ(e.collection, !e.href.empty() && e.href.back() == '/') << e.href;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The stand-in's WebDAV mode answers as RFC 4918 has it (its Multi-Status
// answers read with kescfg's own parser).
TEST(WebdavStandin, PropfindDeleteAndMkcolOfTheSettings)
{
    SettingsService service("net/mode=dhcp\nnet/wifi/ssid=home\nname=dev\n", {"--webdav"});
    const std::string base = service.base_url();
    using List = std::vector<std::string>;
    const struct {
        const char *target, *depth;
        List listed;
    } listings[] = {
        {"", "0", {"/setting/"}},
        {"", "1", {"/setting/", "/setting/name", "/setting/net/"}},
        {"",
         "infinity",
         {"/setting/", "/setting/name", "/setting/net/", "/setting/net/mode", "/setting/net/wifi/",
          "/setting/net/wifi/ssid"}},
        {"",
         "", // no Depth header: infinity
         {"/setting/", "/setting/name", "/setting/net/", "/setting/net/mode", "/setting/net/wifi/",
          "/setting/net/wifi/ssid"}},
        {"net/", "1", {"/setting/net/", "/setting/net/mode", "/setting/net/wifi/"}},
        {"net", "1", {"/setting/net/", "/setting/net/mode", "/setting/net/wifi/"}},
        {"net/mode", "1", {"/setting/net/mode"}},
    };
    for (const auto &l : listings) {
        SCOPED_TRACE(std::string(l.target) + " depth " + l.depth);
        Answer a = http_exchange("PROPFIND", base + l.target, l.depth);
        ASSERT_EQ(a.status, 207);
        EXPECT_EQ(hrefs(a), l.listed);
    }
    EXPECT_EQ(http_exchange("PROPFIND", base + "none/", "1").status, 404);
    EXPECT_EQ(http_exchange("PROPFIND", base, "2").status, 400);

    const struct {
        const char *method, *target;
        long status;
    } steps[] = {
        {"MKCOL", "a/b/", 409}, // parent missing
        {"MKCOL", "a/", 201},     {"MKCOL", "a/b/", 201},
        {"MKCOL", "a/", 405},    // already there
        {"MKCOL", "name/", 405}, // a setting of that name
        {"DELETE", "name", 204},  {"DELETE", "name", 404},
        {"DELETE", "net/", 204},                       // with everything below it
        {"GET", "net/mode", 404}, {"PUT", "a/b", 409}, // a collection
        {"PATCH", "x", 501},
    };
    for (const auto &step : steps)
        EXPECT_EQ(http_exchange(step.method, base + step.target).status, step.status)
            << step.method << " " << step.target;
    EXPECT_EQ(hrefs(http_exchange("PROPFIND", base, "infinity")),
              (List{"/setting/", "/setting/a/", "/setting/a/b/"}));
    // Deletes reach the settings file.
    EXPECT_EQ(testsupport::read_file(service.file()), "");
}

} // namespace
