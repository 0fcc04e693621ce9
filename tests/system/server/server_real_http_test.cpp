// The HTTP database against web servers that nobody here wrote: nginx with
// its WebDAV module and lighttpd with mod_webdav, each started on a free
// loopback port with a private root. The settings web service lies outside
// the system, so what the database takes for granted of it is checked
// against real ones too, not only against our own stand-in.
#include "real_http_server.h"

#include "config_database.h"
#include "config_proto.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ftw.h>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using testsupport::HttpServerConfig;
using testsupport::HttpServerKind;
using testsupport::RealHttpServer;

// The database's settings live in a collection of their own below the root.
class RealService : public testing::TestWithParam<HttpServerKind>
{
  protected:
    void SetUp() override
    {
        HttpServerConfig config;
        // Small enough that a value the bus could never carry is refused.
        if (GetParam() == HttpServerKind::Nginx)
            config.location = "client_max_body_size 1k;\n";
        else
            config.main = "server.max-request-size = 1\n"; // KiB
        server_ = std::make_unique<RealHttpServer>(GetParam(), config);
        ASSERT_EQ(mkdir((server_->root() + "/setting").c_str(), 0700), 0);
        db_ = std::make_unique<DovraConfigDatabase>("kescfg", server_->url("/setting/").c_str());
    }

    int write_string(const std::string &path, const std::string &value)
    {
        return db_->write(path.c_str(), value.c_str(), static_cast<unsigned>(value.size() + 1),
                          KES_CONFIG_TYPE_STRING);
    }
    int write_int(const std::string &path, int32_t value)
    {
        return db_->write(path.c_str(), &value, sizeof value, KES_CONFIG_TYPE_INT);
    }
    // The result of a string read into a buffer of size bytes, and the value.
    std::pair<int, std::string> read_string(const std::string &path, unsigned size = 64)
    {
        std::string buf(size, '#');
        unsigned len = 0, type = KES_CONFIG_TYPE_STRING;
        int rc = db_->read(path.c_str(), &buf[0], size, &len, &type);
        return {rc, rc == 0 || rc == KES_CONFIG_ERR_TOO_SMALL ? buf.substr(0, len) : ""};
    }
    std::pair<int, int32_t> read_int(const std::string &path)
    {
        int32_t v = 0;
        unsigned len = 0, type = KES_CONFIG_TYPE_INT;
        int rc = db_->read(path.c_str(), &v, sizeof v, &len, &type);
        return {rc, v};
    }
    std::string stored(const std::string &path)
    {
        return testsupport::read_file(server_->root() + "/setting/" + path);
    }

    std::unique_ptr<RealHttpServer> server_;
    std::unique_ptr<DovraConfigDatabase> db_;
};

TEST_P(RealService, IntegersAndStringsReadBackAsWritten)
{
    for (int32_t v : {42, 0, -7, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(v);
        ASSERT_EQ(write_int("n", v), 0);
        EXPECT_EQ(stored("n"), std::to_string(v));
        EXPECT_EQ(read_int("n"), std::make_pair(0, v));
    }
    ASSERT_EQ(write_string("net.mode", "wifi"), 0);
    EXPECT_EQ(stored("net/mode"), "wifi"); // nested below its own collection
    EXPECT_EQ(read_string("net.mode"), std::make_pair(0, std::string("wifi")));
    ASSERT_EQ(write_string("empty", ""), 0);
    EXPECT_EQ(read_string("empty").second, "");
    // A string asked for as an integer.
    EXPECT_EQ(read_int("net.mode").first, KES_CONFIG_ERR_TYPE);
}

TEST_P(RealService, CutStringsAndMissingSettings)
{
    const std::string long_text(100, 'x');
    ASSERT_EQ(write_string("long", long_text), 0);
    EXPECT_EQ(read_string("long", 16),
              std::make_pair(int(KES_CONFIG_ERR_TOO_SMALL), std::string(15, 'x')));
    EXPECT_EQ(read_string("long", 101), std::make_pair(0, long_text));
    EXPECT_EQ(read_string("missing").first, KES_CONFIG_ERR_NO_VALUE);
    EXPECT_EQ(read_int("missing").first, KES_CONFIG_ERR_NO_VALUE);
    EXPECT_EQ(read_string("net.missing").first, KES_CONFIG_ERR_NO_VALUE);
}

// More items than are read at once, on the server's kept connections: each
// item is answered what a read of it alone gives, in the items' order.
TEST_P(RealService, MultiReadsAnswerEachItemAsAReadDoes)
{
    const size_t n = 3 * kHttpParallelMax + 1;
    for (size_t i = 0; i < n; i += 2)
        ASSERT_EQ(write_string("m.k" + std::to_string(i), "value " + std::to_string(i)), 0);
    ASSERT_EQ(write_int("m.num", -12), 0);
    std::vector<std::string> paths;
    for (size_t i = 0; i < n; ++i)
        paths.push_back("m.k" + std::to_string(i)); // the odd ones are missing
    paths.push_back("m.num");
    std::vector<std::string> bufs(paths.size(), std::string(8, '#'));
    std::vector<ConfigReadItem> items;
    for (size_t i = 0; i < paths.size(); ++i)
        items.push_back({paths[i].c_str(), &bufs[i][0], 8, 77, KES_CONFIG_TYPE_STRING, 99});
    items.back().type = KES_CONFIG_TYPE_INT;
    db_->readMany(items.data(), static_cast<unsigned>(items.size()));
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(paths[i]);
        std::pair<int, std::string> alone = read_string(paths[i], 8);
        EXPECT_EQ(items[i].result, alone.first);
        EXPECT_EQ(bufs[i].substr(0, items[i].len), alone.second);
        EXPECT_EQ(items[i].type, unsigned(KES_CONFIG_TYPE_STRING));
    }
    EXPECT_EQ(items[1].result, KES_CONFIG_ERR_NO_VALUE);
    EXPECT_EQ(bufs[0].substr(0, items[0].len), "value 0");
    EXPECT_EQ(items[0].result, 0);
    // Seven bytes and the terminator fill the buffer; one more is cut.
    EXPECT_EQ(bufs[10].substr(0, items[10].len), "value 1");
    EXPECT_EQ(items[10].result, KES_CONFIG_ERR_TOO_SMALL);
    int32_t number = 0;
    std::memcpy(&number, bufs.back().data(), sizeof number);
    EXPECT_EQ(items.back().result, 0);
    EXPECT_EQ(number, -12);
}

// Every file the server holds, relative to its folder (the root's parent).
std::set<std::string> files_below(const std::string &dir)
{
    static std::set<std::string> *found;
    static size_t skip;
    std::set<std::string> out;
    found = &out;
    skip = dir.size() + 1;
    nftw(
        dir.c_str(),
        [](const char *path, const struct stat *, int flag, struct FTW *) {
            if (flag == FTW_F) found->insert(std::string(path).substr(skip));
            return 0;
        },
        16, FTW_PHYS);
    return out;
}

TEST_P(RealService, OddRecordPathsStayInsideTheSettingsCollection)
{
    const std::string folder = server_->root().substr(0, server_->root().rfind('/'));
    std::set<std::string> before = files_below(folder);
    // Paths of another spelling (an empty component, a '/') are refused
    // before any exchange; the others go out encoded.
    const std::pair<const char *, bool> paths[] = {
        {"..", true},        {"up.%2e%2e.etc", false}, {"q?x=1", false},  {"f#frag", false},
        {"sp ace/sl", true}, {"a..b", true},           {".hidden", true}, {"@host", false},
        {"per%cent", false}, {"..%2f..%2fout", true},
    };
    for (const auto &p : paths) {
        SCOPED_TRACE(p.first);
        int rc = write_string(p.first, p.first);
        if (p.second) {
            EXPECT_EQ(rc, KES_CONFIG_ERR_BAD_NAME);
            continue;
        }
        // A server may refuse a path it cannot store (a folder's name):
        // then nothing was stored; what it stored reads back.
        if (rc == 0) {
            EXPECT_EQ(read_string(p.first), std::make_pair(0, std::string(p.first)));
        }
    }
    std::set<std::string> after = files_below(folder);
    for (const std::string &f : after) {
        if (before.count(f)) continue;
        EXPECT_EQ(f.rfind("root/setting/", 0), 0u) << "stored outside the settings: " << f;
    }
    // The server decodes the encoded address back to the record path's bytes.
    EXPECT_EQ(stored("q?x=1"), "q?x=1");
}

// A PUT the service refuses stored nothing: the write fails (and logs the
// status), whichever refusal it is.
TEST_P(RealService, RefusedPutsAreFailedWrites)
{
    ASSERT_EQ(write_string("file", "v"), 0);
    // The parent of the record path is a file.
    EXPECT_EQ(write_string("file.child", "c"), KES_CONFIG_ERR_NO_DATABASE);
    EXPECT_EQ(stored("file"), "v");
    // A body larger than the service takes.
    EXPECT_EQ(write_string("big", std::string(4096, 'b')), KES_CONFIG_ERR_NO_DATABASE);
    EXPECT_EQ(read_string("big").first, KES_CONFIG_ERR_NO_VALUE);
    // The database goes on working after the refusals.
    EXPECT_EQ(write_string("after", "ok"), 0);
    EXPECT_EQ(read_string("after").second, "ok");
}

// A server that sends a long value as fast as the connection takes it: the
// read stops the transfer once the caller's buffer is full (a block of
// libcurl's reading allowed for), and the next read on the service is whole.
TEST_P(RealService, AReadStopsTheTransferAtTheCallersBuffer)
{
    testsupport::write_file(server_->root() + "/setting/long", std::string(1024 * 1024, 'x'));
    ASSERT_EQ(write_string("after", "ok"), 0);
    const uint64_t before = db_->bytesReceived();
    std::pair<int, std::string> cut = read_string("long", CONFIG_SERVER_READ_MAX);
    EXPECT_EQ(cut.first, KES_CONFIG_ERR_TOO_SMALL);
    EXPECT_EQ(cut.second, std::string(CONFIG_SERVER_READ_MAX - 1, 'x'));
    EXPECT_LE(db_->bytesReceived() - before, CONFIG_SERVER_READ_MAX + 32u * 1024u);
    EXPECT_EQ(read_string("after"), std::make_pair(0, std::string("ok")));
}

TEST_P(RealService, ARestartOfTheServiceBetweenExchanges)
{
    ASSERT_EQ(write_string("keep", "before"), 0);
    server_->restart();
    // The kept connection is gone: the next exchange makes a new one.
    EXPECT_EQ(read_string("keep"), std::make_pair(0, std::string("before")));
    EXPECT_EQ(write_string("keep", "after"), 0);
    server_->stop();
    EXPECT_EQ(read_string("keep").first, KES_CONFIG_ERR_NO_DATABASE);
    server_->start();
    EXPECT_EQ(read_string("keep"), std::make_pair(0, std::string("after")));
}

INSTANTIATE_TEST_SUITE_P(Servers, RealService,
                         testing::Values(HttpServerKind::Nginx, HttpServerKind::Lighttpd),
                         [](const testing::TestParamInfo<HttpServerKind> &info) {
                             return std::string(RealHttpServer::name(info.param));
                         });

} // namespace
