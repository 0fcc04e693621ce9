// kescfg's access rules on a bus daemon configured like a device's system
// bus (deny by default, the shipped policy), with callers under other users
// and groups (setpriv running kescfg_cli) and the test program itself as
// root speaking the raw protocol. The settings stand-in behind kescfg shows
// what was really written.
#include "real_http_server.h"
#include "settings_fixture.h"
#include "system_bus.h"

#include "cbus.h"
#include "config_proto.h"
#include "config_vbuf.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

using serversys::SettingsService;
using testsupport::milliseconds;

const char kSeed[] = "hello=hello\n"
                     "secret/k=hidden\n"
                     "guest/x=g\n"
                     "open/a=1\n";

// The shipped device rules with the admin group by number (this machine
// has no group kescfg-admin), and below them a web user that may not read
// kescfg.secret. and a guest user that may write below kescfg.guest. only.
// The bus daemon takes only callers whose uid has an account: the users are
// Debian's base ones (daemon 1, bin 2, sys 3); the groups need none.
std::string device_rules()
{
    std::string text = testsupport::read_file(testsupport::src("deploy/access.conf"));
    const std::string group = "group:kescfg-admin";
    size_t at = text.find(group);
    EXPECT_NE(at, std::string::npos) << text;
    if (at != std::string::npos) text.replace(at, group.size(), "gid:4100");
    return text + "uid:2 none  kescfg.secret.\n"
                  "uid:3 write kescfg.guest.\n";
}

struct Account {
    unsigned uid;
    unsigned gid;
    std::string groups; // further groups, "" for none
};
const Account kRoot{0, 0, ""};
const Account kNobody{65534, 65534, ""};
const Account kAdmin{1, 1, "4100"};
const Account kWeb{2, 2, ""};
const Account kGuest{3, 3, ""};

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class Access : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run callers under other users";
        bus_ = std::make_unique<testsupport::SystemBus>(
            std::map<std::string, std::string>{{"kescfg", testsupport::current_user()}});
    }
    void TearDown() override
    {
        if (conn_) cbus_conn_destroy(conn_);
    }

    std::string rules_path() const { return dir_.file("access.conf"); }

    // Starts kescfg with the rules file (none when rules is empty), on the
    // stand-in or the settings service at settingsUrl.
    void start(const std::string &rules, const std::string &seed = kSeed,
               const std::vector<std::string> &serviceOptions = {},
               const std::string &settingsUrl = "")
    {
        if (!rules.empty()) testsupport::write_file(rules_path(), rules);
        service_ = std::make_unique<SettingsService>(seed, serviceOptions);
        kescfg_ = std::make_unique<testsupport::Process>(
            std::vector<std::string>{testsupport::bin("kescfg")},
            std::map<std::string, std::string>{
                {"KESCFG_SETTINGS_URL", settingsUrl.empty() ? service_->base_url() : settingsUrl},
                {"KESCFG_ACCESS_FILE", rules_path()},
                {"VORN_LOG", "stderr"},
                {"VORN_RUN_DIR", dir_.path()}});
        conn_ = cbus_conn_create(nullptr, "access_test");
        ASSERT_TRUE(conn_);
        ASSERT_TRUE(testsupport::wait_until([&] { return stat_of("kescfg") != INT32_MIN; },
                                            milliseconds(10000)))
            << kescfg_->output();
    }

    struct Reply {
        int rc;
        std::string data;
    };
    Reply request(const std::string &subject, const std::string &payload)
    {
        void *data = nullptr;
        int n = cbus_get_reply(conn_,
                               cbus_send_request(conn_, subject.c_str(), payload.data(),
                                                 static_cast<unsigned>(payload.size())),
                               &data);
        Reply r{n, n > 0 ? std::string(static_cast<char *>(data), static_cast<size_t>(n)) : ""};
        std::free(data);
        return r;
    }
    // The result of a status request, INT32_MIN without an answer.
    int32_t stat_of(const std::string &name)
    {
        std::string req(KES_CONFIG_SIMPLE_REQ_SIZE, '\0');
        kes_config_simple_req_put(&req[0]);
        Reply r = request("kes_config.stat." + name, req);
        kes_config_stat_rsp_t rsp;
        if (r.rc != static_cast<int>(KES_CONFIG_STAT_RSP_SIZE) ||
            kes_config_stat_rsp_get(r.data.data(), r.data.size(), &rsp) != 0)
            return INT32_MIN;
        return rsp.result;
    }
    void signal(const std::string &subject, const std::string &payload)
    {
        ASSERT_EQ(cbus_send_signal(conn_, subject.c_str(), payload.data(),
                                   static_cast<unsigned>(payload.size())),
                  0);
    }
    void write(const std::string &name, const std::string &value)
    {
        std::string payload(KES_CONFIG_WRITE_HDR_SIZE, '\0');
        kes_config_write_put(&payload[0], KES_CONFIG_TYPE_STRING,
                             static_cast<uint32_t>(value.size()));
        signal("kes_config.write." + name, payload + value);
    }
    // Writes a marker the caller may write and waits until it reached the
    // service: every signal sent before it has been handled by then.
    void settle(const std::string &record)
    {
        write("kescfg." + record, "mark" + std::to_string(++marks_));
        ASSERT_TRUE(service_->wait_request("PUT /setting/" + dotted_to_path(record) + " 200 mark" +
                                           std::to_string(marks_)))
            << kescfg_->output();
    }
    static std::string dotted_to_path(std::string record)
    {
        for (char &c : record)
            if (c == '.') c = '/';
        return record;
    }
    bool service_saw(const std::string &text)
    {
        for (const std::string &line : service_->requests())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    // kescfg_cli under the account.
    testsupport::RunResult cli(const Account &who, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(who.uid),
                                         "--regid=" + std::to_string(who.gid)};
        argv.push_back(who.groups.empty() ? "--clear-groups" : "--groups=" + who.groups);
        std::vector<std::string> tool = {testsupport::bin("kescfg_cli")};
        tool.insert(tool.end(), args.begin(), args.end());
        for (const std::string &w : testsupport::command_line(tool))
            argv.push_back(w);
        return testsupport::run(argv, {{"VORN_LOG", "stderr"}}, milliseconds(30000));
    }
    // config_flooder (raw writes kescfg.flood<i>) under the account.
    std::unique_ptr<testsupport::Process> flood(const Account &who, const std::string &count)
    {
        std::vector<std::string> argv = {"setpriv",
                                         "--reuid=" + std::to_string(who.uid),
                                         "--regid=" + std::to_string(who.gid),
                                         "--clear-groups",
                                         testsupport::bin("config_flooder"),
                                         "raw",
                                         count};
        return std::make_unique<testsupport::Process>(argv);
    }
    // Waits for the n-th time text appears in kescfg's output.
    bool logged(const std::string &text, size_t n = 1)
    {
        return testsupport::wait_until([&] { return count_of(kescfg_->output(), text) >= n; });
    }

    testsupport::TempDir dir_;
    std::unique_ptr<testsupport::SystemBus> bus_;
    std::unique_ptr<SettingsService> service_;
    std::unique_ptr<testsupport::Process> kescfg_;
    cbus_conn_t *conn_ = nullptr;
    int marks_ = 0;
};

// Readers, writers, per-prefix rules and the most specific prefix, each by a
// real caller of that uid and those groups; a refused write never reaches
// the service.
TEST_F(Access, CallersGetWhatTheirRulesGive)
{
    start(device_rules());
    struct Row {
        const Account &who;
        std::string line;
        int status;
        std::string shown; // part of the output, "" for none looked for
    } rows[] = {
        {kNobody, "get kescfg.hello", 0, "string: \"hello\""},
        {kNobody, "set kescfg.hello by-nobody", 1,
         "*** Cannot set \"kescfg.hello\" (no write access)"},
        {kNobody, "get kescfg.secret.k", 0, "string: \"hidden\""},
        {kAdmin, "set kescfg.hello by-admin", 0, ""},
        {kWeb, "get kescfg.hello", 0, "string: \"by-admin\""},
        // The longer prefix of the web user's own rule decides.
        {kWeb, "get kescfg.secret.k", 1,
         "Cannot find \"kescfg.secret.k\" (error=" + std::to_string(KES_CONFIG_ERR_ACCESS) +
             ", access refused)"},
        {kGuest, "set kescfg.guest.x by-guest", 0, ""},
        {kGuest, "set kescfg.hello by-guest", 1, "(no write access)"},
        {kGuest, "reset factory", 1,
         "Factory reset failed (error " + std::to_string(KES_CONFIG_ERR_ACCESS) +
             ", access refused)"},
        {kGuest, "setm kescfg.guest.x again; kescfg.hello again", 1, ""},
        {kAdmin, "get kescfg.guest.x", 0, "string: \"by-guest\""},
    };
    for (const Row &row : rows) {
        std::vector<std::string> words;
        size_t start = 0;
        for (size_t end; (end = row.line.find(' ', start)) != std::string::npos; start = end + 1)
            words.push_back(row.line.substr(start, end - start));
        words.push_back(row.line.substr(start));
        testsupport::RunResult r = cli(row.who, words);
        EXPECT_EQ(r.status, row.status) << "uid " << row.who.uid << ": " << row.line << "\n"
                                        << r.output;
        if (!row.shown.empty()) {
            EXPECT_NE(r.output.find(row.shown), std::string::npos)
                << "uid " << row.who.uid << ": " << row.line << "\n"
                << r.output;
        }
    }
    EXPECT_FALSE(service_saw("by-nobody"));
    EXPECT_FALSE(service_saw("PUT /setting/hello 200 by-guest"));
    // The multi-write with one refused name is dropped whole.
    EXPECT_FALSE(service_saw("again"));
    EXPECT_TRUE(logged("Access refused: uid 65534, write of \"kescfg.hello\""))
        << kescfg_->output();
}

// The raw protocol for a caller with a narrow grant (the test runs as root):
// each refused request answered with the access code, refused names of a
// multi-read answered so in their place, a listing without them, refused
// signals dropped, and a burst of refusals logged in a few lines.
TEST_F(Access, RefusalsInEveryKindOfMessage)
{
    start("*       read  kescfg.\n"
          "uid:0   write kescfg.open.\n"
          "uid:0   none  kescfg.secret.\n",
          kSeed, {"--webdav"});
    const int access = KES_CONFIG_ERR_ACCESS;

    // A refused read is answered with the type asked for, as any read.
    for (int32_t type : {KES_CONFIG_TYPE_ANY, KES_CONFIG_TYPE_STRING, KES_CONFIG_TYPE_INT}) {
        SCOPED_TRACE(type);
        std::string req(KES_CONFIG_READ_REQ_SIZE, '\0');
        kes_config_read_req_put(&req[0], 64, type);
        Reply read = request("kes_config.read.kescfg.secret.k", req);
        ASSERT_EQ(read.rc, static_cast<int>(KES_CONFIG_READ_RSP_HDR_SIZE));
        kes_config_read_rsp_t rsp;
        ASSERT_EQ(kes_config_read_rsp_get(read.data.data(), read.data.size(), &rsp, nullptr), 0);
        EXPECT_EQ(rsp.result, access);
        EXPECT_EQ(rsp.type, type);
    }
    EXPECT_EQ(stat_of("kescfg.secret.k"), access);
    EXPECT_EQ(stat_of("kescfg"), KES_CONFIG_OK); // a database stands for its names
    std::string reset(KES_CONFIG_SIMPLE_REQ_SIZE, '\0');
    kes_config_simple_req_put(&reset[0]);
    Reply r = request("kes_config.factory_reset", reset);
    ASSERT_EQ(r.rc, static_cast<int>(KES_CONFIG_RESET_RSP_SIZE));
    kes_config_reset_rsp_t rr;
    ASSERT_EQ(kes_config_reset_rsp_get(r.data.data(), r.data.size(), &rr), 0);
    EXPECT_EQ(rr.result, access);

    // A multi-read: the refused item in its place, unread, the others read.
    char *buf = nullptr;
    unsigned len = 0;
    for (const char *name : {"kescfg.hello", "kescfg.secret.k", "kescfg.open.a"})
        len = kes_config_vbuf_add(&buf, len, nullptr, KES_CONFIG_TYPE_ANY, name, nullptr, 0, 0);
    Reply rv = request("kes_config.readv", std::string(buf, len));
    std::free(buf);
    struct Got {
        std::vector<std::string> lines;
    } got;
    ASSERT_EQ(kes_config_vbuf_parse(
                  rv.data.data(), static_cast<unsigned>(rv.data.size()),
                  [](void *ctx, unsigned, const char *name, const void *value, unsigned vlen,
                     int status) {
                      static_cast<Got *>(ctx)->lines.push_back(
                          std::string(name) + " " + std::to_string(status) + " " +
                          std::string(static_cast<const char *>(value), vlen));
                      return 0;
                  },
                  &got),
              0);
    EXPECT_EQ(got.lines,
              (std::vector<std::string>{"kescfg.hello 0 hello",
                                        "kescfg.secret.k " + std::to_string(access) + " ",
                                        "kescfg.open.a 0 1"}));
    EXPECT_FALSE(service_saw("GET /setting/secret/k"));

    // A listing leaves out what the caller may not read.
    Reply rm = request("kes_config.readm.kescfg.*", "");
    ASSERT_GT(rm.rc, static_cast<int>(KES_CONFIG_READM_HDR_SIZE));
    got.lines.clear();
    kes_config_vbuf_parse(
        rm.data.data() + KES_CONFIG_READM_HDR_SIZE,
        static_cast<unsigned>(rm.data.size() - KES_CONFIG_READM_HDR_SIZE),
        [](void *ctx, unsigned, const char *name, const void *, unsigned, int) {
            static_cast<Got *>(ctx)->lines.push_back(name);
            return 0;
        },
        &got);
    std::sort(got.lines.begin(), got.lines.end());
    EXPECT_EQ(got.lines,
              (std::vector<std::string>{"kescfg.guest.x", "kescfg.hello", "kescfg.open.a"}));

    // Signals: a write, a multi-write with one refused name, a pattern
    // delete reaching beyond the grant, a sync; a pattern delete within it
    // is carried out.
    write("kescfg.hello", "refused");
    char *wv = nullptr;
    unsigned wvlen = 0;
    for (const char *name : {"kescfg.open.a", "kescfg.hello"})
        wvlen =
            kes_config_vbuf_add(&wv, wvlen, nullptr, KES_CONFIG_TYPE_STRING, name, "refused", 7, 0);
    signal("kes_config.writev", std::string(wv, wvlen));
    std::free(wv);
    signal("kes_config.delm.kescfg.*", "");
    signal("kes_config.delm.kescfg.o*", "");
    signal("kes_config.sync.kescfg", "");
    signal("kes_config.delm.kescfg.open.*", "");
    ASSERT_TRUE(testsupport::wait_until([&] { return service_saw("DELETE /setting/open"); }))
        << kescfg_->output();
    settle("open.b");
    EXPECT_FALSE(service_saw("refused"));
    size_t deletes = 0;
    for (const std::string &line : service_->requests())
        deletes += line.rfind("DELETE", 0) == 0;
    EXPECT_EQ(deletes, 1u);

    // The first refusal was logged; the ones after it in the same second
    // are counted. A burst of them: a line, then the count of the others.
    EXPECT_TRUE(logged("Access refused: uid 0, read of \"kescfg.secret.k\"")) << kescfg_->output();
    size_t before = count_of(kescfg_->output(), "Access refused: uid 0");
    for (int i = 0; i < 30; ++i)
        write("kescfg.burst", std::to_string(i));
    settle("open.c");
    EXPECT_TRUE(logged("more times in the last second")) << kescfg_->output();
    EXPECT_LT(count_of(kescfg_->output(), "Access refused: uid 0") - before, 30u);
}

// One name per setting, with a web server nobody here wrote as the settings
// service, which takes an empty segment, an encoded '/' and "." segments to
// the same file: a local user (uid 65534) that may write every name but
// those below kescfg.secret. neither reads nor writes the secret under
// another spelling of its name, and no subscriber hears of such a write.
TEST_F(Access, OtherSpellingsOfARefusedNameAreRefused)
{
    testsupport::RealHttpServer nginx(testsupport::HttpServerKind::Nginx);
    const std::string secret = nginx.root() + "/setting/secret/k";
    ASSERT_EQ(mkdir((nginx.root() + "/setting").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((nginx.root() + "/setting/secret").c_str(), 0700), 0);
    testsupport::write_file(secret, "hidden");
    start(device_rules() + "*         none  kescfg.secret.\n"
                           "uid:65534 write kescfg.\n",
          kSeed, {}, nginx.url("/setting/"));
    testsupport::Process watcher({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  testsupport::bin("change_watcher"), "kescfg"},
                                 {{"VORN_LOG", "stderr"}});
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            write("kescfg.ready", "yes");
            return watcher.wait_for_output("kescfg.ready 2 yes", milliseconds(200));
        },
        milliseconds(15000)))
        << watcher.output() << kescfg_->output();

    const std::string refused =
        "error=" + std::to_string(KES_CONFIG_ERR_BAD_NAME) + ", a name of another spelling";
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string shown;
    } rows[] = {
        {{"get", "kescfg.secret.k"}, 1, "error=" + std::to_string(KES_CONFIG_ERR_ACCESS)},
        {{"get", "kescfg..secret.k"}, 1, refused},
        {{"get", "kescfg.secret/k"}, 1, refused},
        {{"get", "kescfg./secret/k"}, 1, refused},
        {{"get", "kescfg.secret/./k"}, 1, refused},
        {{"set", "kescfg..secret.k", "stolen"}, 1, "error -9"},
        {{"set", "kescfg.secret/k", "stolen"}, 1, "error -9"},
        {{"set", "kescfg./secret/k", "stolen"}, 1, "error -9"},
        {{"show", "kescfg..secret"}, 1, "(error -9, a name of another spelling)"},
        {{"show", "kescfg./secret"}, 1, "(error -9, a name of another spelling)"},
        {{"set", "kescfg.open.after", "fine"}, 0, ""},
    };
    for (const Row &row : rows) {
        testsupport::RunResult r = cli(kNobody, row.args);
        std::string line = testing::PrintToString(row.args);
        EXPECT_EQ(r.status, row.status) << line << "\n" << r.output;
        EXPECT_NE(r.output.find(row.shown), std::string::npos) << line << "\n" << r.output;
        EXPECT_EQ(r.output.find("hidden"), std::string::npos) << line << "\n" << r.output;
    }
    ASSERT_TRUE(watcher.wait_for_output("kescfg.open.after 2 fine")) << watcher.output();
    EXPECT_EQ(watcher.output().find("stolen"), std::string::npos) << watcher.output();
    EXPECT_EQ(testsupport::read_file(secret), "hidden");
}

// Without a rules file everyone reads and writes, as before there were rules.
TEST_F(Access, NoRulesFileLetsEveryoneWrite)
{
    start("");
    testsupport::RunResult r = cli(kNobody, {"set", "kescfg.hello", "by-nobody"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(service_saw("PUT /setting/hello 200 by-nobody"));
}

// A rules file that cannot be read stops kescfg at start with its line or
// reason; it never serves as if there were no rules.
TEST_F(Access, BrokenRulesFileStopsTheStart)
{
    SettingsService service(kSeed);
    struct Row {
        std::string content; // "" for a folder in the file's place, "|" for a FIFO
        std::string message;
    } rows[] = {
        {"* read kescfg.\n* rw kescfg.secret.\n", ": line 2: unknown access 'rw'"},
        {"group:no-such-group-here write kescfg.\n", ": line 1: "},
        {"", ": cannot read: Is a directory"},
        {"|", ": not a regular file"},
    };
    for (const Row &row : rows) {
        testsupport::TempDir dir;
        std::string path = dir.file("access.conf");
        if (row.content.empty())
            mkdir(path.c_str(), 0755);
        else if (row.content == "|")
            mkfifo(path.c_str(), 0600);
        else
            testsupport::write_file(path, row.content);
        testsupport::Process kescfg({testsupport::bin("kescfg")},
                                    {{"KESCFG_SETTINGS_URL", service.base_url()},
                                     {"KESCFG_ACCESS_FILE", path},
                                     {"VORN_LOG", "stderr"},
                                     {"VORN_RUN_DIR", dir.path()}});
        EXPECT_EQ(kescfg.wait_exit(milliseconds(10000)), EXIT_FAILURE) << kescfg.output();
        EXPECT_NE(kescfg.output().find("Access rules " + path + row.message), std::string::npos)
            << kescfg.output();
    }
    EXPECT_TRUE(service.requests().empty());
}

// SIGHUP rereads the file; a malformed new file keeps the rules in force,
// and a removed one lifts them.
TEST_F(Access, SighupRereadsTheRules)
{
    start("* read kescfg.\n");
    EXPECT_EQ(cli(kNobody, {"set", "kescfg.hello", "one"}).status, 1);

    testsupport::write_file(rules_path(), "* read kescfg.\nuid:65534 write kescfg.\n");
    kescfg_->signal(SIGHUP);
    ASSERT_TRUE(logged("Access rules " + rules_path() + ": 2 rules")) << kescfg_->output();
    testsupport::RunResult r = cli(kNobody, {"set", "kescfg.hello", "two"});
    EXPECT_EQ(r.status, 0) << r.output;

    testsupport::write_file(rules_path(), "* read kescfg.\nuid:65534 writ kescfg.\n");
    kescfg_->signal(SIGHUP);
    ASSERT_TRUE(logged("line 2: unknown access 'writ'; the rules in force stay"))
        << kescfg_->output();
    EXPECT_EQ(cli(kNobody, {"set", "kescfg.hello", "three"}).status, 0);

    // A FIFO in the file's place is refused without waiting for a writer.
    unlink(rules_path().c_str());
    ASSERT_EQ(mkfifo(rules_path().c_str(), 0600), 0);
    kescfg_->signal(SIGHUP);
    ASSERT_TRUE(logged("not a regular file; the rules in force stay")) << kescfg_->output();
    EXPECT_EQ(cli(kNobody, {"set", "kescfg.hello", "three"}).status, 0);
    unlink(rules_path().c_str());

    testsupport::write_file(rules_path(), "* read kescfg.\n");
    kescfg_->signal(SIGHUP);
    ASSERT_TRUE(logged("Access rules " + rules_path() + ": 1 rule", 2)) << kescfg_->output();
    EXPECT_EQ(cli(kNobody, {"set", "kescfg.hello", "four"}).status, 1);

    unlink(rules_path().c_str());
    kescfg_->signal(SIGHUP);
    ASSERT_TRUE(logged("every caller may read and write", 1)) << kescfg_->output();
    EXPECT_EQ(cli(kNobody, {"set", "kescfg.hello", "five"}).status, 0);
    EXPECT_TRUE(kescfg_->running());
    EXPECT_FALSE(service_saw(" one"));
    EXPECT_FALSE(service_saw(" four"));
}

// Change signals reach every connection that listens: the value of a name
// that not every user may read stays out of them, and a watch that may read
// it reads it.
TEST_F(Access, ChangesOfRestrictedNamesGoOutWithoutTheirValue)
{
    start(device_rules());
    // A plain subscriber, and the operator tool's watch as the web user
    // (no read access to kescfg.secret.) and as an admin.
    auto as = [](const Account &who, std::vector<std::string> tool) {
        std::vector<std::string> argv = {
            "setpriv", "--reuid=" + std::to_string(who.uid), "--regid=" + std::to_string(who.gid),
            who.groups.empty() ? "--clear-groups" : "--groups=" + who.groups};
        for (const std::string &w : testsupport::command_line(tool))
            argv.push_back(w);
        return std::make_unique<testsupport::Process>(
            argv, std::map<std::string, std::string>{{"VORN_LOG", "stderr"}});
    };
    auto plain = as(kNobody, {testsupport::bin("change_watcher"), "kescfg"});
    auto web = as(kWeb, {testsupport::bin("kescfg_cli"), "watch", "kescfg"});
    auto admin = as(kAdmin, {testsupport::bin("kescfg_cli"), "watch", "kescfg"});
    // Every subscription is in place once a change reaches it.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            write("kescfg.ready", "yes");
            return plain->wait_for_output("kescfg.ready 2 yes", milliseconds(200)) &&
                   web->wait_for_output("kescfg.ready", milliseconds(200)) &&
                   admin->wait_for_output("kescfg.ready", milliseconds(200));
        },
        milliseconds(15000)))
        << plain->output() << web->output() << admin->output() << kescfg_->output();

    write("kescfg.secret.k", "s3cret");
    write("kescfg.hello", "open-value");
    for (auto *p : {plain.get(), web.get(), admin.get()})
        ASSERT_TRUE(p->wait_for_output("open-value")) << p->output();
    EXPECT_NE(plain->output().find("kescfg.secret.k 2 \nend of batch\n"), std::string::npos)
        << plain->output();
    EXPECT_NE(plain->output().find("kescfg.hello 2 open-value\n"), std::string::npos);
    EXPECT_NE(admin->output().find("s3cret"), std::string::npos) << admin->output();
    EXPECT_NE(web->output().find("kescfg.secret.k"), std::string::npos) << web->output();
    EXPECT_EQ(web->output().find("s3cret"), std::string::npos) << web->output();
}

// The operator tool's status tells each caller what the rules let it do,
// from the server's answer.
TEST_F(Access, StatusShowsTheCallersAccess)
{
    start(device_rules());
    const std::string head = "Configuration server: provides \"kes_config.\"\n"
                             "Status of \"kescfg\": 0x00000000\n"
                             "Settings service: answers\n";
    struct Row {
        const Account &who;
        std::string access;
    } rows[] = {
        {kNobody, "Access to \"kescfg.\": read only\n"},
        {kAdmin, "Access to \"kescfg.\": read and write\n"},
        {kWeb, "Access to \"kescfg.\": read only\n"
               "Access to some names below \"kescfg.\": none\n"},
        // It may write below kescfg.guest. only, which the status of its
        // own subtree shows.
        {kGuest, "Access to \"kescfg.\": read only\n"},
    };
    for (const Row &row : rows) {
        testsupport::RunResult r = cli(row.who, {"status"});
        EXPECT_EQ(r.status, 0) << "uid " << row.who.uid << "\n" << r.output;
        EXPECT_EQ(r.output, head + row.access) << "uid " << row.who.uid;
    }
    testsupport::RunResult own = cli(kGuest, {"status", "kescfg.guest."});
    EXPECT_NE(own.output.find("Access to \"kescfg.guest.\": read and write\n"), std::string::npos)
        << own.output;
}

// A value written with the operator tool travels to kescfg alone: another
// user's filter of every configuration signal sees neither the write nor,
// for a name not every user may read, the value in the change notification.
TEST_F(Access, WrittenValuesReachNoOtherUsersFilter)
{
    start(device_rules());
    testsupport::Process eve({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              testsupport::bin("scripted_peer"), "eve", "filter kes_config."},
                             {{"VORN_LOG", "stderr"}});
    ASSERT_TRUE(eve.wait_for_output("READY\n")) << eve.output();
    testsupport::RunResult set = cli(kRoot, {"set", "kescfg.secret.wifi_psk", "hunter2"});
    ASSERT_EQ(set.status, 0) << set.output;
    ASSERT_TRUE(service_->wait_request("PUT /setting/secret/wifi_psk 200 hunter2"))
        << kescfg_->output();
    // A broadcast from a later caller: the daemon has handed eve everything
    // routed to it before.
    testsupport::RunResult sync = cli(kRoot, {"sync", "kescfg"});
    ASSERT_EQ(sync.status, 0) << sync.output;
    ASSERT_TRUE(eve.wait_for_output("SIG kes_config.sync.kescfg []\n")) << eve.output();
    EXPECT_NE(eve.output().find("SIG kes_config.change.kescfg ["), std::string::npos)
        << eve.output();
    EXPECT_EQ(eve.output().find("SIG kes_config.write."), std::string::npos) << eve.output();
    EXPECT_EQ(eve.output().find(testsupport::hex("hunter2")), std::string::npos) << eve.output();
}

} // namespace

// A flood of refused writes costs the flooder: the others are served while
// it lasts, the refusals are logged a line a second with their count, and
// kescfg asks the daemon once who the flooder is.
TEST_F(Access, AFloodOfRefusedWritesCostsOnlyTheFlooder)
{
    start("* read kescfg.\nuid:0 write kescfg.\n");
    auto flooder = flood(kNobody, "20000");
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(stat_of("kescfg.hello"), 0);
        settle("served" + std::to_string(i));
    }
    ASSERT_TRUE(flooder->wait_for_output("SENT 20000 FAILED 0", milliseconds(60000)))
        << flooder->output();
    settle("after");
    EXPECT_FALSE(service_saw("flood")) << kescfg_->output();
    std::string log = kescfg_->output();
    EXPECT_GT(count_of(log, "Access refused: uid 65534, write of \"kescfg.flood"), 0u) << log;
    EXPECT_LT(count_of(log, "Access refused: uid 65534"), 100u) << log;
    EXPECT_EQ(count_of(log, "cannot learn who"), 0u) << log;
}

// A sender that leaves the bus before kescfg has learnt who it was: its
// messages are dropped and counted in one line, not one line each.
TEST_F(Access, ASenderGoneBeforeItIsKnownHasItsMessagesDroppedAndCounted)
{
    start("* read kescfg.\nuid:0 write kescfg.\n");
    // kescfg stopped: the flooder's writes wait in the daemon while it
    // sends them and leaves.
    kescfg_->signal(SIGSTOP);
    auto flooder = flood(kNobody, "2000");
    ASSERT_TRUE(flooder->wait_for_output("SENT 2000 FAILED 0", milliseconds(60000)))
        << flooder->output();
    flooder->close_stdin();
    ASSERT_EQ(flooder->wait_exit(milliseconds(10000)), 0);
    kescfg_->signal(SIGCONT);
    ASSERT_TRUE(logged("before it could be told who it was; 2000 messages dropped"))
        << kescfg_->output();
    settle("after");
    EXPECT_FALSE(service_saw("flood"));
    EXPECT_LE(count_of(kescfg_->output(), "cannot learn who"), 10u) << kescfg_->output();
}
