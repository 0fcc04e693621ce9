// kescfg listing, deleting and announcing settings over WebDAV, as a real
// process on a private bus, against the settings stand-in in its WebDAV
// mode and against servers nobody here wrote (nginx with dav and dav-ext,
// lighttpd with mod_webdav), each on a free loopback port with a private
// root. A subscriber process of the client library reports every change
// signal; services without WebDAV and a hostile PROPFIND answer show that
// kescfg keeps its plain answers and goes on serving.
#include "real_http_server.h"
#include "settings_fixture.h"

#include "cbus.h"
#include "config_proto.h"
#include "fdloop.h"
#include "kes_config_client.h"

#include <gtest/gtest.h>

#include <ftw.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

using serversys::SettingsService;
using testsupport::HttpServerConfig;
using testsupport::HttpServerKind;
using testsupport::milliseconds;
using testsupport::RealHttpServer;

enum class Service { standin, nginx, lighttpd };

const char *service_name(Service s)
{
    return s == Service::standin ? "standin" : s == Service::nginx ? "nginx" : "lighttpd";
}

void test_conn()
{
    static bool made = [] {
        testsupport::shared_bus_address();
        cbus_conn_t *c = cbus_conn_create(fdloop_init(), "kescfg_webdav_test");
        kes_config_init_cbus(c, nullptr);
        return c != nullptr;
    }();
    ASSERT_TRUE(made);
}

// The settings of a listing, by name, values as strings.
std::map<std::string, std::string> list(const std::string &pattern, int *rc = nullptr)
{
    uint32_t count = 0;
    kes_config_item_t *items = nullptr;
    int result = kes_config_readm(pattern.c_str(), &count, &items);
    if (rc) *rc = result;
    std::map<std::string, std::string> out;
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(items[i].type, KES_CONFIG_TYPE_STRING) << items[i].name;
        out[items[i].name] =
            std::string(static_cast<const char *>(items[i].value), items[i].length);
    }
    std::free(items);
    return out;
}

int read_result(const std::string &name)
{
    char buf[256];
    return kes_config_read_string(name.c_str(), buf, sizeof buf);
}

// One settings service of the kind under test, with its base address.
class SettingsBackend
{
  public:
    // seed: the stand-in's settings file at start (its "key=value" lines).
    explicit SettingsBackend(Service kind, const std::string &seed = "") : kind_(kind)
    {
        if (kind == Service::standin) {
            standin_ =
                std::make_unique<SettingsService>(seed, std::vector<std::string>{"--webdav"});
            base_ = standin_->base_url();
            return;
        }
        HttpServerConfig config;
        if (kind == Service::nginx) {
            config.main =
                "load_module " + RealHttpServer::nginx_module("ngx_http_dav_ext_module") + ";\n";
            // Beside the fixture's "dav_methods PUT DELETE; create_full_put_path on;".
            config.location = "dav_methods PUT DELETE MKCOL;\n"
                              "dav_ext_methods PROPFIND OPTIONS;\n";
        }
        real_ = std::make_unique<RealHttpServer>(
            kind == Service::nginx ? HttpServerKind::Nginx : HttpServerKind::Lighttpd, config);
        // The settings live in a collection of their own below the root.
        ::mkdir((real_->root() + "/setting").c_str(), 0700);
        base_ = real_->url("/setting/");
    }
    const std::string &base_url() const { return base_; }
    Service kind() const { return kind_; }
    // A file put at the service directly (real servers only), its folders
    // made as needed.
    void put_file(const std::string &path, const std::string &data)
    {
        for (size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            ::mkdir((real_->root() + "/setting/" + path.substr(0, slash)).c_str(), 0700);
        testsupport::write_file(real_->root() + "/setting/" + path, data);
    }
    bool file_exists(const std::string &path)
    {
        struct stat st;
        return ::stat((real_->root() + "/setting/" + path).c_str(), &st) == 0;
    }
    std::string log() { return standin_ ? "" : real_->error_log(); }
    // What the service holds and was asked: the stand-in's settings file
    // and request lines; a real server's files, each name and content.
    std::string everything()
    {
        std::string all;
        if (standin_) {
            all = testsupport::read_file(standin_->file());
            for (const std::string &line : standin_->requests())
                all += line + "\n";
            return all;
        }
        static std::string *out;
        out = &all;
        nftw((real_->root() + "/setting").c_str(),
             [](const char *path, const struct stat *, int flag, struct FTW *) {
                 if (flag == FTW_F) *out += std::string(path) + "=" + testsupport::read_file(path);
                 return 0;
             },
             16, FTW_PHYS);
        return all;
    }

  private:
    Service kind_;
    std::unique_ptr<SettingsService> standin_;
    std::unique_ptr<RealHttpServer> real_;
    std::string base_;
};

// kescfg on the test's bus with a subscriber of every change of "kescfg".
class KescfgProcess
{
  public:
    // deletes: the service deletes, so the setting the subscription was
    // checked with is taken away again. rules: the access rules file's text
    // ("": none).
    explicit KescfgProcess(const std::string &base, bool deletes = true,
                           const std::string &rules = "")
    {
        test_conn();
        std::map<std::string, std::string> env = {
            {"KESCFG_SETTINGS_URL", base},
            {"KESCFG_ACCESS_FILE", dir_.file("access.conf")},
            {"VORN_LOG", "stderr"},
            {"VORN_RUN_DIR", dir_.path()},
        };
        if (!rules.empty()) testsupport::write_file(dir_.file("access.conf"), rules);
        kescfg_ = std::make_unique<testsupport::Process>(
            std::vector<std::string>{testsupport::bin("kescfg")}, env);
        EXPECT_TRUE(testsupport::wait_until(
            [] {
                int32_t status = 0;
                return kes_config_status("kescfg.x", &status) == 0;
            },
            milliseconds(10000)))
            << kescfg_->output();
        watcher_ = std::make_unique<testsupport::Process>(
            std::vector<std::string>{testsupport::bin("change_watcher"), "kescfg"},
            std::map<std::string, std::string>{});
        EXPECT_TRUE(watcher_->wait_for_output("subscribed\n")) << watcher_->output();
        // The subscription is in place once a change reaches it.
        EXPECT_TRUE(testsupport::wait_until(
            [this] {
                kes_config_write_string("kescfg.watch", "on");
                return watcher_->wait_for_output("kescfg.watch 2 on", milliseconds(200));
            },
            milliseconds(10000)))
            << watcher_->output() << kescfg_->output();
        if (!deletes) return;
        kes_config_delete("kescfg.watch");
        EXPECT_TRUE(changed("kescfg.watch 0 "));
    }
    // Waits for a change line of the subscriber ("<name> <type> <value>").
    bool changed(const std::string &line)
    {
        return watcher_->wait_for_output(line + "\n", milliseconds(10000));
    }
    std::string changes() { return watcher_->output(); }
    // Waits for one change signal that holds exactly these item lines, in
    // any order.
    bool batch(std::vector<std::string> lines)
    {
        std::sort(lines.begin(), lines.end());
        return testsupport::wait_until(
            [&] {
                std::string out = watcher_->output();
                size_t start = 0;
                for (size_t end; (end = out.find("end of batch\n", start)) != std::string::npos;
                     start = end + 13) {
                    std::vector<std::string> got;
                    size_t from = start;
                    for (size_t nl; (nl = out.find('\n', from)) < end; from = nl + 1)
                        got.push_back(out.substr(from, nl - from));
                    std::sort(got.begin(), got.end());
                    if (got == lines) return true;
                }
                return false;
            },
            milliseconds(10000));
    }
    std::string log() { return kescfg_->output(); }
    bool logged(const std::string &text) { return kescfg_->wait_for_output(text); }

  private:
    testsupport::TempDir dir_;
    std::unique_ptr<testsupport::Process> kescfg_;
    std::unique_ptr<testsupport::Process> watcher_;
};

// Names with bytes that need escapes in an address or in XML.
const std::vector<std::pair<std::string, std::string>> kOddNames = {
    {"odd.sp ace", "1"},
    {"odd.per%cent", "2"},
    {"odd.a&b<c>\"q'", "3"},
    {"odd.\xc3\xbc"
     "ber",
     "4"},
    {"odd.plus+eq=;", "5"},
    {"odd.tilde~-_", "6"},
};

class Webdav : public testing::TestWithParam<Service>
{
  protected:
    void SetUp() override
    {
        backend_ = std::make_unique<SettingsBackend>(GetParam());
        kescfg_ = std::make_unique<KescfgProcess>(backend_->base_url());
    }
    // Writes through kescfg and waits for the change signal, so that the
    // write has been carried out.
    void write(const std::string &name, const std::string &value)
    {
        ASSERT_EQ(kes_config_write_string(("kescfg." + name).c_str(), value.c_str()), 0);
        ASSERT_TRUE(kescfg_->changed("kescfg." + name + " 2 " + value + "%00"))
            << kescfg_->changes() << kescfg_->log() << backend_->log();
    }
    std::unique_ptr<SettingsBackend> backend_;
    std::unique_ptr<KescfgProcess> kescfg_;
};

TEST_P(Webdav, ListsPatternsWithOddNames)
{
    // Nested names: on lighttpd each needs its parent collections first.
    write("a.x", "1");
    write("a.b.y", "2");
    write("a.b.c.z", "3");
    write("ab", "4");
    for (const auto &odd : kOddNames) {
        std::string value = odd.second;
        ASSERT_EQ(kes_config_write_string(("kescfg." + odd.first).c_str(), value.c_str()), 0);
    }
    write("settled", "yes");

    using Listing = std::map<std::string, std::string>;
    EXPECT_EQ(list("kescfg.a.*"),
              (Listing{{"kescfg.a.x", "1"}, {"kescfg.a.b.y", "2"}, {"kescfg.a.b.c.z", "3"}}));
    EXPECT_EQ(list("kescfg.a.b.*"), (Listing{{"kescfg.a.b.y", "2"}, {"kescfg.a.b.c.z", "3"}}));
    EXPECT_EQ(list("kescfg.a*").size(), 4u);
    EXPECT_EQ(list("kescfg.a.b.y"), (Listing{{"kescfg.a.b.y", "2"}}));
    EXPECT_EQ(list("kescfg.a.b.c.z*"), (Listing{{"kescfg.a.b.c.z", "3"}}));
    EXPECT_EQ(list("kescfg.none.*"), Listing{});
    EXPECT_EQ(list("kescfg.a.b"), Listing{});

    Listing odd;
    for (const auto &o : kOddNames)
        odd["kescfg." + o.first] = o.second;
    EXPECT_EQ(list("kescfg.odd.*"), odd);

    // The whole database, in the forms the operator tool sends.
    Listing all = list("kescfg..*");
    EXPECT_EQ(all.size(), 4u + kOddNames.size() + 1u);
    EXPECT_EQ(list("kescfg.*"), all);

    if (GetParam() != Service::standin) {
        // Names no record path can reach are left out; nothing else is.
        backend_->put_file("odd/dotted.name", "x");
        EXPECT_EQ(list("kescfg.odd.*"), odd);
    }
}

TEST_P(Webdav, DeletesAndPatternDeletesAreAnnounced)
{
    write("a.x", "1");
    write("a.b.y", "2");
    write("a.b.z", "3");
    write("ab", "4");
    write("keep", "5");

    // A multi-write is announced as one batch of its items.
    char one[] = "1", two[] = "2";
    kes_config_item_t items[2] = {
        {KES_CONFIG_TYPE_STRING, "kescfg.v.one", one, 2, 2, 0},
        {KES_CONFIG_TYPE_STRING, "kescfg.v.two", two, 2, 2, 0},
    };
    ASSERT_EQ(kes_config_writev(nullptr, 2, items), 0);
    ASSERT_TRUE(kescfg_->batch({"kescfg.v.one 2 1%00", "kescfg.v.two 2 2%00"}))
        << kescfg_->changes();
    ASSERT_EQ(kes_config_deletem("kescfg.v.*"), 0);
    ASSERT_TRUE(kescfg_->batch({"kescfg.v.one 0 ", "kescfg.v.two 0 "})) << kescfg_->changes();

    // One delete: the setting is gone and its subscriber hears of it.
    ASSERT_EQ(kes_config_delete("kescfg.a.x"), 0);
    ASSERT_TRUE(kescfg_->changed("kescfg.a.x 0 ")) << kescfg_->changes();
    EXPECT_EQ(read_result("kescfg.a.x"), KES_CONFIG_ERR_NO_VALUE);
    // A missing setting counts as deleted: nothing changes, nothing is said.
    ASSERT_EQ(kes_config_delete("kescfg.never"), 0);

    // A whole subtree goes with its collection, announced in one batch.
    ASSERT_EQ(kes_config_deletem("kescfg.a.b.*"), 0);
    ASSERT_TRUE(kescfg_->batch({"kescfg.a.b.y 0 ", "kescfg.a.b.z 0 "})) << kescfg_->changes();
    EXPECT_EQ(read_result("kescfg.a.b.y"), KES_CONFIG_ERR_NO_VALUE);
    EXPECT_EQ(list("kescfg.a.*"), (std::map<std::string, std::string>{}));

    // A prefix that is no subtree deletes setting by setting.
    write("a.q", "6");
    ASSERT_EQ(kes_config_deletem("kescfg.a*"), 0);
    ASSERT_TRUE(kescfg_->changed("kescfg.a.q 0 ")) << kescfg_->changes();
    ASSERT_TRUE(kescfg_->changed("kescfg.ab 0 ")) << kescfg_->changes();
    EXPECT_EQ(list("kescfg..*"), (std::map<std::string, std::string>{{"kescfg.keep", "5"}}));
    EXPECT_EQ(kescfg_->changes().find("kescfg.never"), std::string::npos);
    EXPECT_EQ(kescfg_->changes().find("kescfg.keep 0"), std::string::npos);
}

TEST_P(Webdav, FactoryResetDeletesEverySettingAndSaysSo)
{
    write("net.mode", "wifi");
    write("net.wifi.ssid", "home");
    write("name", "dev");
    EXPECT_EQ(kes_config_factory_reset(), 0);
    for (const char *name : {"kescfg.net.mode", "kescfg.net.wifi.ssid", "kescfg.name"}) {
        EXPECT_TRUE(kescfg_->changed(std::string(name) + " 0 ")) << kescfg_->changes();
        EXPECT_EQ(read_result(name), KES_CONFIG_ERR_NO_VALUE) << name;
    }
    EXPECT_TRUE(list("kescfg..*").empty());
    // Writes after the reset work as before, nested ones too.
    write("net.mode", "eth");
    EXPECT_EQ(list("kescfg..*"), (std::map<std::string, std::string>{{"kescfg.net.mode", "eth"}}));
}

INSTANTIATE_TEST_SUITE_P(Services, Webdav,
                         testing::Values(Service::standin, Service::nginx, Service::lighttpd),
                         [](const testing::TestParamInfo<Service> &info) {
                             return std::string(service_name(info.param));
                         });

// A settings tree larger than a listing of a thousand: listed whole, deleted
// by subtree and reset whole, on every service (nginx and lighttpd walk it
// collection by collection).
class LargeTree : public testing::TestWithParam<Service>
{
};

TEST_P(LargeTree, IsListedDeletedAndResetWhole)
{
    const int collections = 13, each = 100, flat = 30;
    std::string seed;
    for (int c = 0; c < collections; ++c)
        for (int i = 0; i < each; ++i)
            seed += "big/c" + std::to_string(c) + "/s" + std::to_string(i) + "=v" +
                    std::to_string(c * each + i) + "\n";
    for (int i = 0; i < flat; ++i)
        seed += "flat" + std::to_string(i) + "=f\n";
    SettingsBackend backend(GetParam(), seed);
    if (GetParam() != Service::standin) {
        for (size_t from = 0, nl; (nl = seed.find('\n', from)) != std::string::npos;
             from = nl + 1) {
            std::string line = seed.substr(from, nl - from);
            size_t eq = line.find('=');
            backend.put_file(line.substr(0, eq), line.substr(eq + 1));
        }
    }
    KescfgProcess kescfg(backend.base_url());

    int rc = 1;
    std::map<std::string, std::string> all = list("kescfg..*", &rc);
    EXPECT_EQ(rc, 0) << kescfg.log();
    EXPECT_EQ(all.size(), static_cast<size_t>(collections * each + flat)) << kescfg.log();
    EXPECT_EQ(all["kescfg.big.c12.s99"], "v1299");
    EXPECT_EQ(all["kescfg.flat29"], "f");
    EXPECT_EQ(list("kescfg.big.c3.*").size(), static_cast<size_t>(each));

    // A pattern delete is a signal: the listing sent after it sees its work.
    ASSERT_EQ(kes_config_deletem("kescfg.big.c3.*"), 0);
    EXPECT_TRUE(list("kescfg.big.c3.*", &rc).empty());
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(list("kescfg.big.*").size(), static_cast<size_t>((collections - 1) * each));

    EXPECT_EQ(kes_config_factory_reset(), 0) << kescfg.log();
    EXPECT_TRUE(list("kescfg..*", &rc).empty()) << kescfg.log();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_result("kescfg.big.c0.s0"), KES_CONFIG_ERR_NO_VALUE);
}

INSTANTIATE_TEST_SUITE_P(Services, LargeTree,
                         testing::Values(Service::standin, Service::nginx, Service::lighttpd),
                         [](const testing::TestParamInfo<Service> &info) {
                             return std::string(service_name(info.param));
                         });

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// One name per setting: with a rule that keeps kescfg.secret. from everyone,
// names of another spelling that real servers resolve to the same file (an
// empty component, an encoded '/', "." and ".." segments) or that carry
// control bytes are refused in every kind of message: reads and multi-read
// items answered -9, writes and multi-writes with such an item dropped
// (nothing stored, no change signal), patterns matching nothing, deleting
// nothing.
class Names : public testing::TestWithParam<Service>
{
  protected:
    // The service with these settings ("key=value" lines, keys in the
    // stand-in's file form).
    void start(const std::string &seed)
    {
        backend_ = std::make_unique<SettingsBackend>(GetParam(), seed);
        if (GetParam() == Service::standin) return;
        for (size_t from = 0, nl; (nl = seed.find('\n', from)) != std::string::npos;
             from = nl + 1) {
            std::string line = seed.substr(from, nl - from);
            size_t eq = line.find('=');
            backend_->put_file(line.substr(0, eq), line.substr(eq + 1));
        }
    }
    std::unique_ptr<SettingsBackend> backend_;
};

const char kRules[] = "* write kescfg.\n"
                      "* none  kescfg.secret.\n";

const char *const kAliasNames[] = {
    "kescfg..secret.psk",        "kescfg.secret..psk",  "kescfg.secret/psk",
    "kescfg./secret/psk",        "kescfg.secret.psk.",  "kescfg.secret/./psk",
    "kescfg.open/../secret/psk", "kescfg.secret.psk\r", "kescfg.open.x\nItem \"kescfg.open.y\"",
    "kescfg.open.\x1b[2J",       "kescfg.open.\x7f",    "kescfg.",
};

const char *const kAliasPatterns[] = {
    "kescfg..secret.*", "kescfg./secret/*",    "kescfg.secret/*",   "kescfg.secret..*",
    "kescfg...*",       "kescfg.secret.\x01*", "kescfg.secret/psk", "kescfg..secret.psk",
};

TEST_P(Names, OtherSpellingsAreRefusedInEveryKindOfMessage)
{
    start("secret/psk=topsecret\n");
    KescfgProcess kescfg(backend_->base_url(), true, kRules);
    char buf[64];
    ASSERT_EQ(kes_config_write_string("kescfg.open.a", "open"), 0);
    ASSERT_TRUE(kescfg.changed("kescfg.open.a 2 open%00")) << kescfg.log();
    // The name of one spelling: the rule decides.
    EXPECT_EQ(kes_config_read_string("kescfg.secret.psk", buf, sizeof buf), KES_CONFIG_ERR_ACCESS);

    std::vector<kes_config_item_t> items;
    std::vector<std::string> bufs(std::size(kAliasNames) + 1, std::string(64, '\0'));
    for (const char *name : kAliasNames) {
        SCOPED_TRACE(testing::PrintToString(std::string(name)));
        EXPECT_EQ(kes_config_read_string(name, buf, sizeof buf), KES_CONFIG_ERR_BAD_NAME);
        // The access request takes a subtree's name, a final '.'.
        int32_t level = -1;
        if (std::string(name).back() != '.') {
            EXPECT_EQ(kes_config_access(name, &level, nullptr), KES_CONFIG_ERR_BAD_NAME);
        }
        EXPECT_EQ(kes_config_write_string(name, "stolen"), 0); // a signal: not answered
        char stolen[] = "stolen";
        kes_config_item_t pair[2] = {
            {KES_CONFIG_TYPE_STRING, "kescfg.open.b", stolen, 7, 7, 0},
            {KES_CONFIG_TYPE_STRING, name, stolen, 7, 7, 0},
        };
        EXPECT_EQ(kes_config_writev(nullptr, 2, pair), 0);
        items.push_back({KES_CONFIG_TYPE_STRING, name, &bufs[items.size()][0], 64, 0, 0});
    }
    // A multi-read: each such item refused in its place, the others read.
    items.push_back({KES_CONFIG_TYPE_STRING, "kescfg.open.a", &bufs.back()[0], 64, 0, 0});
    ASSERT_EQ(kes_config_readv(nullptr, static_cast<uint32_t>(items.size()), items.data()), 0);
    for (size_t i = 0; i + 1 < items.size(); ++i)
        EXPECT_EQ(items[i].result, KES_CONFIG_ERR_BAD_NAME)
            << testing::PrintToString(std::string(items[i].name));
    EXPECT_EQ(items.back().result, 0);
    EXPECT_STREQ(static_cast<const char *>(items.back().value), "open");

    for (const char *pattern : kAliasPatterns) {
        SCOPED_TRACE(testing::PrintToString(std::string(pattern)));
        int rc = -1;
        EXPECT_TRUE(list(pattern, &rc).empty());
        EXPECT_EQ(rc, KES_CONFIG_ERR_BAD_NAME);
        EXPECT_EQ(kes_config_deletem(pattern), 0);
    }
    // Everything before it has been carried out once this write is announced.
    ASSERT_EQ(kes_config_write_string("kescfg.open.done", "yes"), 0);
    ASSERT_TRUE(kescfg.changed("kescfg.open.done 2 yes%00")) << kescfg.log();

    EXPECT_EQ(kescfg.changes().find("stolen"), std::string::npos) << kescfg.changes();
    EXPECT_EQ(kescfg.changes().find("kescfg.open.b"), std::string::npos) << kescfg.changes();
    std::string held = backend_->everything();
    EXPECT_EQ(held.find("stolen"), std::string::npos) << held;
    EXPECT_NE(held.find("topsecret"), std::string::npos) << held;
    EXPECT_EQ(kes_config_read_string("kescfg.open.b", buf, sizeof buf), KES_CONFIG_ERR_NO_VALUE);
    EXPECT_TRUE(kescfg.logged("Name refused: read of \"kescfg..secret.psk\"")) << kescfg.log();
    // The rules saw none of them: only the read of the one name was refused.
    EXPECT_EQ(count_of(kescfg.log(), "Access refused"), 1u) << kescfg.log();
}

// Settings stored at the service under names no name of one spelling
// reaches are left out of listings, and each is logged once, not at every
// listing.
TEST_P(Names, ListingsLeaveOutStoredNamesOfAnotherSpelling)
{
    // An encoded '/' (the stand-in keeps escapes as received: written %25
    // in its file), an empty segment, control bytes; a real server's files
    // can hold only the control bytes.
    std::string seed = "open/fine=3\nopen/ctl%01name=1\nopen/line%0Afeed=2\n";
    if (GetParam() == Service::standin) seed += "open/sl%252Fash=4\n/open/empty=5\n";
    start(GetParam() == Service::standin ? seed : "open/fine=3\n");
    if (GetParam() != Service::standin) {
        backend_->put_file("open/ctl\x01name", "1");
        backend_->put_file("open/line\nfeed", "2");
    }
    KescfgProcess kescfg(backend_->base_url());
    const std::map<std::string, std::string> fine{{"kescfg.open.fine", "3"}};
    EXPECT_EQ(list("kescfg..*"), fine);
    // Each logged once (their collections too, where the service lists one).
    const size_t logged = count_of(kescfg.log(), "Listings leave out");
    EXPECT_GE(logged, GetParam() == Service::standin ? 4u : 2u) << kescfg.log();
    for (const char *pattern : {"kescfg.open.*", "kescfg..*"}) {
        SCOPED_TRACE(pattern);
        EXPECT_EQ(list(pattern), fine);
        EXPECT_EQ(count_of(kescfg.log(), "Listings leave out"), logged) << kescfg.log();
    }
    // Deleting the subtree setting by setting leaves them alone too.
    ASSERT_EQ(kes_config_deletem("kescfg.open.f*"), 0);
    ASSERT_TRUE(kescfg.changed("kescfg.open.fine 0 ")) << kescfg.changes();
    EXPECT_EQ(kescfg.changes().find("ctl"), std::string::npos) << kescfg.changes();
    EXPECT_NE(backend_->everything().find("ctl"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Services, Names,
                         testing::Values(Service::standin, Service::nginx, Service::lighttpd),
                         [](const testing::TestParamInfo<Service> &info) {
                             return std::string(service_name(info.param));
                         });

TEST(WebdavLighttpd, NestedWriteMakesTheParentCollections)
{
    SettingsBackend backend(Service::lighttpd);
    KescfgProcess kescfg(backend.base_url());
    ASSERT_EQ(kes_config_write_string("kescfg.n.e.s.t", "deep"), 0);
    ASSERT_TRUE(kescfg.changed("kescfg.n.e.s.t 2 deep%00")) << kescfg.log();
    EXPECT_TRUE(backend.file_exists("n/e/s/t"));
    char buf[16];
    EXPECT_EQ(kes_config_read_string("kescfg.n.e.s.t", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "deep");
    // Nothing was refused on the way.
    EXPECT_EQ(kescfg.log().find("refused"), std::string::npos) << kescfg.log();
    // kescfg hears its own change signals under its prefix and passes them by.
    EXPECT_EQ(kescfg.log().find("Unknown cbus signal"), std::string::npos) << kescfg.log();
}

// Services that offer no WebDAV keep the answers of a plain HTTP service:
// nothing listed, nothing deleted, a factory reset that says it cannot, and
// one log line per missing method.
TEST(WebdavMissing, ServicesWithoutWebdavGiveThePlainAnswers)
{
    struct Case {
        const char *what;
        std::function<std::string()> start;
        bool deletes; // the service offers DELETE without PROPFIND
    };
    std::unique_ptr<SettingsService> plain;
    std::unique_ptr<RealHttpServer> nginx;
    const Case cases[] = {
        {"plain stand-in",
         [&] {
             plain = std::make_unique<SettingsService>("keep=1\n");
             return plain->base_url();
         },
         false},
        {"nginx without dav",
         [&] {
             HttpServerConfig config;
             // The fixture's PUT and DELETE, no PROPFIND (no dav-ext module).
             nginx = std::make_unique<RealHttpServer>(HttpServerKind::Nginx, config);
             ::mkdir((nginx->root() + "/setting").c_str(), 0700);
             testsupport::write_file(nginx->root() + "/setting/keep", "1");
             return nginx->url("/setting/");
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        KescfgProcess kescfg(c.start(), c.deletes);
        int rc = 1;
        EXPECT_TRUE(list("kescfg..*", &rc).empty());
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(list("kescfg.k*").empty());
        EXPECT_EQ(kes_config_factory_reset(), KES_CONFIG_ERR_NOT_SUPPORTED);
        ASSERT_EQ(kes_config_deletem("kescfg.k*"), 0);
        EXPECT_EQ(read_result("kescfg.keep"), 0);
        // A single delete needs DELETE only.
        ASSERT_EQ(kes_config_delete("kescfg.keep"), 0);
        if (c.deletes) {
            EXPECT_TRUE(kescfg.changed("kescfg.keep 0 "));
            EXPECT_EQ(read_result("kescfg.keep"), KES_CONFIG_ERR_NO_VALUE);
        } else {
            EXPECT_EQ(read_result("kescfg.keep"), 0);
            EXPECT_TRUE(kescfg.logged("does not offer DELETE"));
            EXPECT_EQ(kescfg.changes().find("kescfg.keep"), std::string::npos);
        }
        EXPECT_TRUE(kescfg.logged("does not offer PROPFIND"));
        std::string log = kescfg.log();
        size_t first = log.find("does not offer PROPFIND");
        EXPECT_EQ(log.find("does not offer PROPFIND", first + 1), std::string::npos) << log;
    }
}

// The settings file's escape form of a value.
std::string file_escape(const std::string &raw)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : raw) {
        if (c == '%' || c == '=' || c < 0x20 || c >= 0x7f) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string deep_xml(int depth)
{
    std::string xml = "<D:multistatus xmlns:D='DAV:'>";
    for (int i = 0; i < depth; ++i)
        xml += "<D:response>";
    return xml;
}

// A service whose every answer is the same hostile text, under "207
// Multi-Status": kescfg lists nothing, holds nothing, and goes on serving.
TEST(WebdavHostile, HostilePropfindAnswersAreRefused)
{
    const std::string laughs = "<?xml version='1.0'?><!DOCTYPE m [<!ENTITY a 'aaaaaaaaaa'>"
                               "<!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
                               "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>"
                               "<!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'>]>"
                               "<D:multistatus xmlns:D='DAV:'><D:response><D:href>/setting/&d;"
                               "</D:href></D:response></D:multistatus>";
    // More entries than any listing could take (twice the settings and
    // collections one takes).
    std::string many = "<D:multistatus xmlns:D='DAV:'>";
    for (int i = 0; i < 220001; ++i)
        many += "<D:response><D:href>/setting/x" + std::to_string(i) + "</D:href></D:response>";
    many += "</D:multistatus>";
    const std::string answers[] = {laughs, deep_xml(100000), many,
                                   std::string(6 * 1024 * 1024, '<')};
    for (const std::string &answer : answers) {
        SCOPED_TRACE(answer.substr(0, 60));
        // The raw mode answers every request with the status line and the
        // text of the setting the request names: here the base collection.
        SettingsService service("=" + file_escape(answer) + "\n",
                                {"--status-line", "HTTP/1.1 207 Multi-Status"});
        test_conn();
        testsupport::TempDir dir;
        testsupport::Process kescfg({testsupport::bin("kescfg")},
                                    {{"KESCFG_SETTINGS_URL", service.base_url()},
                                     {"VORN_LOG", "stderr"},
                                     {"VORN_RUN_DIR", dir.path()}});
        ASSERT_TRUE(testsupport::wait_until(
            [] {
                int32_t status = 0;
                return kes_config_status("kescfg.x", &status) == 0;
            },
            milliseconds(10000)))
            << kescfg.output();
        EXPECT_TRUE(list("kescfg..*").empty());
        EXPECT_EQ(kes_config_factory_reset(), KES_CONFIG_ERR_NO_DATABASE);
        int32_t status = 0;
        EXPECT_EQ(kes_config_status("kescfg.x", &status), 0);
        EXPECT_TRUE(kescfg.running()) << kescfg.output();
    }
}

} // namespace
