// kescfg_cli as a script meets it: one command from the command line or a
// batch file, standard output and standard error apart, the exit status,
// against the real configuration server and the settings web service
// stand-in on a private bus.
#include "cli_help.h"
#include "kes_cli.h"
#include "config_vbuf.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using testsupport::item_line;
using testsupport::milliseconds;

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// The help as the table of commands gives it, with the tool's product
// commands.
const std::string kHelp = testsupport::cli_help_from_table(testsupport::cli_table_products());

const std::string kUsage = "Usage: kescfg_cli [--json] [COMMAND [ARG...]]\n"
                           "       kescfg_cli [--json] [-k] -f FILE\n"
                           "       kescfg_cli --help | --version\n";

// Prefixes every line of text, as a batch names the line its errors come from.
std::string prefixed(const std::string &prefix, const std::string &text)
{
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size() - 1;
        out += prefix + text.substr(start, end + 1 - start);
        start = end + 1;
    }
    return out;
}

// The settings web service and kescfg on a private bus; every run of the
// tool gets standard input from a file and has its two output streams
// captured apart.
class CliScript : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        port_ = testsupport::free_tcp_port();
        start_settings();
        env_ = {{"KESCFG_SETTINGS_URL", "http://127.0.0.1:" + std::to_string(port_) + "/setting/"},
                {"VORN_RUN_DIR", dir_.path()},
                {"VORN_LOG", "stderr"}};
        server_ = std::make_unique<testsupport::Process>(
            std::vector<std::string>{testsupport::bin("kescfg")}, env_);
        // The server may still be joining the bus: ask until it answers.
        bool answered = testsupport::wait_until(
            [&] {
                return cli({"get", "kescfg.probe"}).err.find("(error=-5)") != std::string::npos;
            },
            milliseconds(10000));
        ASSERT_TRUE(answered) << server_->output();
    }

    virtual void start_settings()
    {
        settings_ = std::make_unique<testsupport::Process>(
            std::vector<std::string>{testsupport::bin("settings-service"), "--port",
                                     std::to_string(port_), "--file", dir_.file("settings.txt")});
        ASSERT_TRUE(settings_->wait_for_output("listening on")) << settings_->output();
    }

    Outcome cli(const std::vector<std::string> &args, const std::string &input = "")
    {
        const std::string in = dir_.file("stdin.txt");
        const std::string err = dir_.file("stderr.txt");
        testsupport::write_file(in, input);
        std::vector<std::string> argv = {
            "/bin/sh", "-c", "in=$1; err=$2; shift 2; exec \"$@\" <\"$in\" 2>\"$err\"",
            "sh",      in,   err};
        std::vector<std::string> tool = {testsupport::bin("kescfg_cli")};
        tool.insert(tool.end(), args.begin(), args.end());
        for (const std::string &w : testsupport::command_line(tool))
            argv.push_back(w);
        std::map<std::string, std::string> env = env_;
        env["VORN_LOG"] = "syslog";
        testsupport::RunResult r = testsupport::run(argv, env, milliseconds(30000));
        return Outcome{r.status, r.output, testsupport::read_file(err)};
    }

    // Writes lines to a batch file of its own and names it.
    std::string batch(const std::string &lines)
    {
        const std::string path = dir_.file("batch" + std::to_string(++batches_) + ".txt");
        testsupport::write_file(path, lines);
        return path;
    }

    testsupport::PrivateBus bus_;
    testsupport::TempDir dir_;
    int port_ = 0;
    int batches_ = 0;
    std::map<std::string, std::string> env_;
    std::unique_ptr<testsupport::Process> settings_;
    std::unique_ptr<testsupport::Process> server_;
};

// Each command once from the command line and once as the only line of a
// batch file: the same status and output, the batch's error lines naming
// its file and line. On the command line each word is one argument (the
// line split at its blanks, unless the row gives the words).
TEST_F(CliScript, EveryCommandOneShotAndInABatch)
{
    const std::string enomsg = std::to_string(-ENOMSG);
    struct Row {
        std::string line;
        int status;
        std::string out;
        std::string err;
        std::vector<std::string> words = {};
        // What the command line prints to standard error instead of err.
        const char *oneshot_err = nullptr;
    } rows[] = {
        {"set kescfg.s hello world", 0, "", "", {"set", "kescfg.s", "hello world"}},
        {"get kescfg.s", 0, item_line("kescfg.s", "string: \"hello world\"\n"), ""},
        // val is bare when standard output is no terminal.
        {"val kescfg.s", 0, "hello world", ""},
        // The service keeps text: the int comes back as "16" and is compared
        // as an integer.
        {"set kescfg.n i:0x10", 0, "", ""},
        {"val kescfg.n", 0, "16", ""},
        {"set kescfg.n i:-7", 0, "", ""},
        {"get kescfg.n", 0, item_line("kescfg.n", "string: \"-7\"\n"), ""},
        {"get kescfg.none", 1, "", "*** Cannot find \"kescfg.none\" (error=-5)\n"},
        {"val kescfg.none", 1, "", "*** Cannot find \"kescfg.none\" (error=-5)\n"},
        {"get nodb.x", 1, "",
         "*** Cannot read \"nodb.x\": no such database, or its settings service is down (error "
         "-2)\n"},
        // The server stores strings and ints only: a blob never arrives.
        {"set kescfg.b b:B01/02:0102:", 1, "",
         "*** Cannot set \"kescfg.b\" (read back: error -5)\n"},
        {"set kescfg.s i:abc", 2, "", "*** Cannot encode \"kescfg.s\" type=3\n"},
        {"set kescfg.n i:99999999999", 2, "", "*** Cannot encode \"kescfg.n\" type=3\n"},
        // An empty string is a value like any other, and stays one when the
        // service cannot delete it.
        // On the command line the empty value is a word of its own.
        {"set kescfg.e", 0, "", "", {"set", "kescfg.e", ""}},
        {"get kescfg.e", 0, item_line("kescfg.e", "string: \"\"\n"), ""},
        {"del kescfg.e", 1, "", "*** Delete item \"kescfg.e\" (read back: still there)\n"},
        {"setm kescfg.m.a one two; kescfg.m.b i:7", 0, "", ""},
        {"val kescfg.m.a", 0, "one two", ""},
        {"setm kescfg.m.a x;kescfg.m.b b:B01/01:01:", 1, "",
         "*** Cannot set \"kescfg.m.b\" (read back: another value)\n"},
        {"modm kescfg.m.a 1", 1, "", "*** Cannot set \"kescfg.m.a\" (error " + enomsg + ")\n"},
        // This server neither deletes nor lists: nothing is reported done.
        {"del kescfg.s", 1, "", "*** Delete item \"kescfg.s\" (read back: still there)\n"},
        {"val kescfg.s", 0, "hello world", ""},
        {"delm kescfg.*", 1, "", "*** Delete regex \"kescfg.*\" (no items match)\n"},
        {"show kescfg", 1, "", "*** No items match \"kescfg..*\"\n"},
        {"dump kescfg.m", 1, "", "*** No items match \"kescfg.m.*\"\n"},
        {"sync kescfg", 0, "", ""},
        // Without a name: the device's own database.
        {"sync", 0, "", ""},
        // Nor can it reset: the server cannot list what to delete.
        {"reset factory", 1, "", "*** Factory reset failed (error -1)\n"},
        {"reset",
         2,
         "",
         "Did you mean \"reset factory\"?\n",
         {},
         "Usage: kescfg_cli reset factory\n"},
        {"status", 0,
         "Configuration server: provides \"kes_config.\"\n"
         "Status of \"kescfg\": 0x00000000\n"
         "Settings service: answers\n"
         "Access to \"kescfg.\": read and write\n",
         ""},
        {"help", 0, kHelp, ""},
        {"bogus x", 2, "", "*** Unknown command \"bogus\" (\"help\" lists the commands)\n"},
    };
    for (const Row &row : rows) {
        std::vector<std::string> words;
        size_t start = 0;
        while (start <= row.line.size()) {
            size_t end = row.line.find(' ', start);
            if (end == std::string::npos) end = row.line.size();
            words.push_back(row.line.substr(start, end - start));
            start = end + 1;
        }
        if (!row.words.empty()) words = row.words;
        Outcome one = cli(words);
        EXPECT_EQ(one.status, row.status) << row.line;
        EXPECT_EQ(one.out, row.out) << row.line;
        EXPECT_EQ(one.err, row.oneshot_err ? row.oneshot_err : row.err) << row.line;

        std::string file = batch(row.line + "\n");
        Outcome b = cli({"-f", file});
        EXPECT_EQ(b.status, row.status) << "batch: " << row.line;
        EXPECT_EQ(b.out, row.out) << "batch: " << row.line;
        EXPECT_EQ(b.err, prefixed(file + ":1: ", row.err)) << "batch: " << row.line;
    }
}

// On the command line each word is one argument: a value is stored byte
// for byte, a name is one word, and a command with too few or too many
// words gives its usage line and status 2 without doing anything.
TEST_F(CliScript, OneShotWordsAreTakenAsTheyAre)
{
    for (const std::string &value : {std::string("  a  "), std::string("\ta\tb\t"),
                                     std::string("a;b c"), std::string("x  #y ;")}) {
        Outcome set = cli({"set", "kescfg.sp", value});
        EXPECT_EQ(set.status, 0) << value << set.err;
        EXPECT_EQ(cli({"val", "kescfg.sp"}).out, value);
    }
    // setm and modm keep the prompt's syntax in their words.
    EXPECT_EQ(cli({"setm", "kescfg.m.a 1;kescfg.m.b two words"}).status, 0);
    EXPECT_EQ(cli({"val", "kescfg.m.b"}).out, "two words");

    const std::string set_usage = "Usage: kescfg_cli set <name> [<fmt>:]<value>\n";
    struct Row {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"set", "kescfg.with space", "x"},
         "kescfg_cli: a name is one word without blanks: \"kescfg.with space\"\n" + set_usage},
        {{"get", "kescfg.sp\tx"},
         "kescfg_cli: a name is one word without blanks: \"kescfg.sp\\tx\"\n"
         "Usage: kescfg_cli get <name>\n"},
        {{"set", "kescfg.sp"}, set_usage},
        {{"set", "kescfg.sp", "a", "b"}, set_usage},
        {{"get"}, "Usage: kescfg_cli get <name>\n"},
        {{"get", "kescfg.sp", "extra"}, "Usage: kescfg_cli get <name>\n"},
        {{"del"}, "Usage: kescfg_cli del <name>\n"},
        {{"val", "a", "b"}, "Usage: kescfg_cli val <path>\n"},
        {{"show", "kescfg", "x"}, "Usage: kescfg_cli show <path>\n"},
        {{"setm"}, "Usage: kescfg_cli setm <name> <value>[;...]\n"},
        {{"reset", "factory", "now"}, "Usage: kescfg_cli reset factory\n"},
        {{"status", "kescfg", "x"}, "Usage: kescfg_cli status [<db>]\n"},
        {{"export", "a", "b"}, "Usage: kescfg_cli export <path>\n"},
    };
    for (const Row &row : rows) {
        Outcome o = cli(row.args);
        EXPECT_EQ(o.status, 2) << row.args[0];
        EXPECT_EQ(o.out, "") << row.args[0];
        EXPECT_EQ(o.err, row.err) << row.args[0];
    }
    EXPECT_EQ(cli({"val", "kescfg.sp"}).out, "x  #y ;") << "no usage error wrote";

    // A name's control bytes are escaped in error lines too.
    for (const char *command : {"get", "del"}) {
        Outcome o = cli({command, "kescfg.\x1b[2J"});
        EXPECT_EQ(o.status, 1) << command;
        EXPECT_NE(o.err.find("\"kescfg.\\x1b[2J\""), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find('\x1b'), std::string::npos) << o.err;
    }
    EXPECT_EQ(cli({"get", "kescfg.with"}).status, 1);
}

// A failed read says what failed: the settings service, the server that
// does not answer, no server at all; a write whose read-back got no answer
// is not confirmed (it may still arrive), and arrives once the server goes
// on.
TEST_F(CliScript, FailureLinesSayWhatFailed)
{
    ASSERT_EQ(cli({"set", "kescfg.f", "before"}).status, 0);
    settings_.reset();
    Outcome down = cli({"get", "kescfg.f"});
    EXPECT_EQ(down.status, 1);
    EXPECT_EQ(down.err, "*** Cannot read \"kescfg.f\": no such database, or its settings service "
                        "is down (error -2)\n");
    start_settings();

    env_["CBUS_TIMEOUT_MS"] = "1000";
    server_->signal(SIGSTOP);
    Outcome hung = cli({"get", "kescfg.f"});
    Outcome unconfirmed = cli({"set", "kescfg.f", "after"});
    server_->signal(SIGCONT);
    EXPECT_EQ(hung.status, 1);
    EXPECT_EQ(hung.err, "*** Cannot read \"kescfg.f\": no answer from the configuration server "
                        "(error -110)\n");
    EXPECT_EQ(unconfirmed.status, 1);
    EXPECT_EQ(unconfirmed.err,
              "*** Set \"kescfg.f\" not confirmed: its read-back got no answer (error -110)\n");
    env_.erase("CBUS_TIMEOUT_MS");
    EXPECT_TRUE(testsupport::wait_until([&] { return cli({"val", "kescfg.f"}).out == "after"; }));

    server_.reset();
    Outcome gone = cli({"val", "kescfg.f"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "*** Cannot read \"kescfg.f\": no configuration server (error -113)\n");
}

// A name or path with control bytes is shown escaped in the error lines of
// the export and status commands too, as in every other line.
TEST_F(CliScript, ExportAndStatusShowNamesEscaped)
{
    struct Row {
        std::vector<std::string> args;
        std::string line;
    } rows[] = {
        {{"export", "kescfg.\x1b[7m"}, "*** Cannot list \"kescfg.\\x1b[7m.*\" (error -9"},
        {{"status", "kescfg.\x1b[7m"}, "*** Status of \"kescfg.\\x1b[7m\" (error -9"},
        {{"status", "kescfg.\x1b[7m"}, "*** Access to \"kescfg.\\x1b[7m\": the server"},
    };
    for (const Row &row : rows) {
        Outcome o = cli(row.args);
        EXPECT_EQ(o.status, 1) << row.args[0];
        EXPECT_NE(o.err.find(row.line), std::string::npos) << o.err;
        EXPECT_EQ((o.out + o.err).find('\x1b'), std::string::npos) << o.out << o.err;
    }
}

// A listed name that no set line can carry is named escaped.
TEST(CliExportNames, ANameNoSetLineCarriesIsNamedEscaped)
{
    testsupport::PrivateBus bus;
    testsupport::Process server({testsupport::bin("scripted_peer"), "listing_server",
                                 "provide kes_config.", "filter kes_config.", "store"});
    ASSERT_TRUE(server.wait_for_output("READY\n")) << server.output();
    ASSERT_EQ(
        testsupport::run({testsupport::bin("kescfg_cli"), "set", "kescfg.\x1b[7mx", "v"}).status,
        0);
    testsupport::RunResult r = testsupport::run(
        {testsupport::bin("kescfg_cli"), "export", "kescfg"}, {{"VORN_LOG", "syslog"}});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output,
              "*** Cannot export \"kescfg.\\x1b[7mx\" (the name does not fit a set line)\n");
}

// get shows any value the server delivers, not only what fits a line.
TEST_F(CliScript, GetShowsALongValue)
{
    // The stand-in's file holds the setting under its record path: learnt
    // from a short value, then the long one put in its place.
    ASSERT_EQ(cli({"set", "kescfg.long", "seed"}).status, 0);
    settings_.reset();
    std::string file = testsupport::read_file(dir_.file("settings.txt"));
    size_t at = file.find("=seed\n");
    ASSERT_NE(at, std::string::npos) << file;
    const std::string value(4000, 'v');
    file.replace(at, 6, "=" + value + "\n");
    testsupport::write_file(dir_.file("settings.txt"), file);
    start_settings();
    Outcome got = cli({"get", "kescfg.long"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, item_line("kescfg.long", "string: \"" + value + "\"\n"));
    EXPECT_EQ(cli({"val", "kescfg.long"}).out, value);
}

// SIGINT ends a command of a script with status 130, as a shell reports
// an interrupted command.
TEST_F(CliScript, InterruptedCommandsEndWithStatus130)
{
    std::map<std::string, std::string> env = env_;
    env["VORN_LOG"] = "syslog";
    // A batch waiting for its next line.
    ASSERT_EQ(cli({"set", "kescfg.i", "x"}).status, 0);
    testsupport::Process batch({testsupport::bin("kescfg_cli"), "-f", "-"}, env);
    batch.write_stdin("get kescfg.i\n");
    ASSERT_TRUE(batch.wait_for_output("string: \"x\"\n")) << batch.output();
    batch.signal(SIGINT);
    EXPECT_EQ(batch.wait_exit(), 130);

    // A command waiting for a server that does not answer, once it is on
    // the bus.
    server_->signal(SIGSTOP);
    testsupport::Process get({testsupport::bin("kescfg_cli"), "get", "kescfg.none"}, env);
    auto has_socket = [&] {
        for (int fd = 3; fd < 64; fd++) {
            char target[64] = {};
            std::string link = "/proc/" + std::to_string(get.pid()) + "/fd/" + std::to_string(fd);
            if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                std::string(target).rfind("socket:", 0) == 0)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(testsupport::wait_until(has_socket));
    get.signal(SIGINT);
    EXPECT_EQ(get.wait_exit(), 130);
    server_->signal(SIGCONT);
}

TEST_F(CliScript, BatchStopsAtTheFailingLineOrGoesOn)
{
    const std::string lines = "# provisioning\n"
                              "\n"
                              "set kescfg.p.a 1\n"
                              "   # indented comment\n"
                              "get kescfg.p.missing\n"
                              "set kescfg.p.b i:2\n"
                              "reset\n"
                              "val kescfg.p.b\n";
    std::string file = batch(lines);
    Outcome stop = cli({"-f", file});
    EXPECT_EQ(stop.status, 1);
    EXPECT_EQ(stop.out, "");
    EXPECT_EQ(stop.err, file + ":5: *** Cannot find \"kescfg.p.missing\" (error=-5)\n");
    EXPECT_EQ(cli({"get", "kescfg.p.b"}).status, 1) << "the line after the failure did not run";

    // Going on: every line runs, and the worst outcome is the status.
    Outcome on = cli({"-k", "-f", file});
    EXPECT_EQ(on.status, 2);
    EXPECT_EQ(on.out, "2");
    EXPECT_EQ(on.err, file + ":5: *** Cannot find \"kescfg.p.missing\" (error=-5)\n" + file +
                          ":7: Did you mean \"reset factory\"?\n");

    // Standard input as the file, lines ending in CR LF, no final line end.
    Outcome in = cli({"-f", "-"}, "set kescfg.p.c three\r\nval kescfg.p.c");
    EXPECT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(in.out, "three");
    EXPECT_EQ(in.err, "");
    Outcome bad = cli({"-f", "-"}, "get kescfg.p.c\nget kescfg.p.none\n");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, item_line("kescfg.p.c", "string: \"three\"\n"));
    EXPECT_EQ(bad.err, "<stdin>:2: *** Cannot find \"kescfg.p.none\" (error=-5)\n");

    Outcome missing = cli({"-f", dir_.file("no-such-file")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "kescfg_cli: cannot open " + dir_.file("no-such-file") +
                               ": No such file or directory\n");
}

// A write lost while the settings service is down is reported by its
// read-back, and the status command shows what is down.
TEST_F(CliScript, WritesLostWithTheServiceOrTheServerAreReported)
{
    ASSERT_EQ(cli({"set", "kescfg.w", "before"}).status, 0);
    settings_.reset();
    Outcome lost = cli({"set", "kescfg.w", "after"});
    EXPECT_EQ(lost.status, 1);
    EXPECT_EQ(lost.out, "");
    EXPECT_EQ(lost.err, "*** Cannot set \"kescfg.w\" (read back: error -2)\n");
    Outcome setm = cli({"setm", "kescfg.w", "x;", "kescfg.v", "i:1"});
    EXPECT_EQ(setm.status, 1);
    EXPECT_EQ(setm.err, "*** Cannot set \"kescfg.w\" (read back: error -2)\n"
                        "*** Cannot set \"kescfg.v\" (read back: error -2)\n");
    Outcome status = cli({"status"});
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.out, "Configuration server: provides \"kes_config.\"\n"
                          "Status of \"kescfg\": 0x00000000\n"
                          "Access to \"kescfg.\": read and write\n");
    EXPECT_EQ(status.err, "*** Settings service: no answer (error -2)\n");

    start_settings();
    Outcome back = cli({"val", "kescfg.w"});
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(back.out, "before") << "the lost write did not arrive later";

    // Without a server on the bus nothing is reported done, and the code
    // says that nobody provides the prefix (not the -2 of a server).
    server_.reset();
    struct Row {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    } rows[] = {
        {{"set", "kescfg.w", "x"},
         "",
         "*** Cannot set \"kescfg.w\" (error -113, no configuration server)\n"},
        {{"del", "kescfg.w"},
         "",
         "*** Delete item \"kescfg.w\" (error -113, no configuration server)\n"},
        {{"delm", "kescfg.*"},
         "",
         "*** Delete regex \"kescfg.*\" (list: error -113, no configuration server)\n"},
        {{"show", "kescfg"},
         "",
         "*** Cannot list \"kescfg..*\" (error -113, no configuration server)\n"},
        {{"sync", "kescfg"},
         "",
         "*** Cannot sync \"kescfg\" (error -113, no configuration server)\n"},
        {{"reset", "factory"},
         "",
         "*** Factory reset failed (error -113, no configuration server)\n"},
        {{"status"},
         "",
         "*** Configuration server: nobody provides \"kes_config.\" (error -113)\n"},
    };
    for (const Row &row : rows) {
        Outcome o = cli(row.args);
        EXPECT_EQ(o.status, 1) << row.args[0];
        EXPECT_EQ(o.out, row.out) << row.args[0];
        EXPECT_EQ(o.err, row.err) << row.args[0];
    }
}

TEST_F(CliScript, JsonOutputReadsBackWithAParser)
{
    // Quotes, a backslash, a tab and non-ASCII text travel through the
    // service and come back as the same bytes.
    const std::string text = "say \"hi\"\\\tgr\xc3\xbc\xc3\x9f";
    ASSERT_EQ(cli({"set", "kescfg.j.s", text}).status, 0);
    ASSERT_EQ(cli({"set", "kescfg.j.n", "i:42"}).status, 0);
    for (const char *command : {"get", "val"}) {
        Outcome o = cli({"--json", command, "kescfg.j.s"});
        ASSERT_EQ(o.status, 0) << o.err;
        nlohmann::json item = nlohmann::json::parse(o.out);
        EXPECT_EQ(item.at("name"), "kescfg.j.s");
        EXPECT_EQ(item.at("type"), "string");
        EXPECT_EQ(item.at("value"), text);
    }
    nlohmann::json n = nlohmann::json::parse(cli({"--json", "get", "kescfg.j.n"}).out);
    EXPECT_EQ(n.at("value"), "42") << "the service gives ints back as text";

    Outcome missing = cli({"--json", "get", "kescfg.j.none"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "*** Cannot find \"kescfg.j.none\" (error=-5)\n");
}

} // namespace

// Options and modes that need no server.
TEST(CliOptions, UsageErrorsHelpAndVersion)
{
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string err;
    } rows[] = {
        {{}, 2, "kescfg_cli: no command, and standard input is not a terminal\n" + kUsage},
        {{"--json"}, 2, "kescfg_cli: no command, and standard input is not a terminal\n" + kUsage},
        {{"-x"}, 2, "kescfg_cli: unknown option -x\n" + kUsage},
        {{"--frobnicate"}, 2, "kescfg_cli: unknown option --frobnicate\n" + kUsage},
        {{"-f"}, 2, "kescfg_cli: option -f needs a file\n" + kUsage},
        {{"-k", "get", "kescfg.a"}, 2, "kescfg_cli: -k goes with -f\n" + kUsage},
        {{"-f", "x", "get", "kescfg.a"},
         2,
         "kescfg_cli: a command and -f exclude each other\n" + kUsage},
    };
    for (const Row &row : rows) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" </dev/null 2>&1 >/dev/null",
                                         "sh"};
        std::vector<std::string> tool = {testsupport::bin("kescfg_cli")};
        tool.insert(tool.end(), row.args.begin(), row.args.end());
        for (const std::string &w : testsupport::command_line(tool))
            argv.push_back(w);
        testsupport::RunResult r = testsupport::run(argv);
        EXPECT_EQ(r.status, row.status) << (row.args.empty() ? "" : row.args[0]);
        EXPECT_EQ(r.output, row.err) << (row.args.empty() ? "" : row.args[0]);
    }

    testsupport::RunResult help = testsupport::run({testsupport::bin("kescfg_cli"), "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output.rfind(kUsage, 0), 0u) << help.output;
    EXPECT_NE(help.output.find("-f FILE"), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("Exit status: 0"), std::string::npos) << help.output;

    testsupport::RunResult version =
        testsupport::run({testsupport::bin("kescfg_cli"), "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, std::string("kescfg_cli ") + KES_EXPECTED_VERSION + "\n");
}

namespace
{

struct Change {
    std::string name;
    int type;
    std::string bytes;
};

// The script line that makes the peer send one change notification.
std::string change_signal(const std::string &database, const std::vector<Change> &items)
{
    char *buf = nullptr;
    unsigned used = 0;
    for (const Change &c : items)
        used = kes_config_vbuf_add(&buf, used, nullptr, c.type, c.name.c_str(), c.bytes.data(),
                                   static_cast<unsigned>(c.bytes.size()), 0);
    std::string payload(buf, used);
    free(buf);
    return "signal kes_config.change." + database + " " + testsupport::hex(payload) + "\n";
}

// kescfg_cli watch as another program reads it: a private bus, a peer that
// sends change notifications as a server does, the tool's standard output a
// pipe.
class CliWatch : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        peer_ = std::make_unique<testsupport::Process>(
            // Changes count only from the provider of "kes_config.".
            std::vector<std::string>{testsupport::bin("scripted_peer"), "kescfg_server",
                                     "provide kes_config."});
        ASSERT_TRUE(peer_->wait_for_output("READY\n")) << peer_->output();
    }

    // Starts the watch and sends probe changes until the first one shows:
    // from then on the watch listens. Returns the output up to that point.
    std::unique_ptr<testsupport::Process> start(const std::vector<std::string> &args,
                                                const std::string &probe,
                                                const std::string &probe_line)
    {
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" 2>/dev/null", "sh"};
        std::vector<std::string> tool = {testsupport::bin("kescfg_cli")};
        tool.insert(tool.end(), args.begin(), args.end());
        for (const std::string &w : testsupport::command_line(tool))
            argv.push_back(w);
        auto watch = std::make_unique<testsupport::Process>(
            argv, std::map<std::string, std::string>{{"VORN_LOG", "syslog"}});
        bool listening = testsupport::wait_until(
            [&] {
                peer_->write_stdin(change_signal("kescfg", {{probe, 2, "p"}}));
                return watch->wait_for_output(probe_line, milliseconds(200));
            },
            milliseconds(10000));
        EXPECT_TRUE(listening) << watch->output();
        return watch;
    }

    testsupport::PrivateBus bus_;
    std::unique_ptr<testsupport::Process> peer_;
};

TEST_F(CliWatch, OneLinePerChangeAsItComesUntilASignal)
{
    for (int sig : {SIGTERM, SIGINT}) {
        auto watch = start({"watch", "kescfg.net*"}, "kescfg.net.probe",
                           item_line("kescfg.net.probe", "string: \"p\"\n"));
        size_t mark = watch->output().size();
        peer_->write_stdin(change_signal("kescfg", {{"kescfg.net.mode", 2, "auto"}}));
        std::string first = item_line("kescfg.net.mode", "string: \"auto\"\n");
        // The line is there while the watch still runs: written out at once
        // into the pipe.
        ASSERT_TRUE(watch->wait_for_output(first)) << watch->output();
        EXPECT_TRUE(watch->running());

        // Several items of one notification, others filtered out, a delete.
        peer_->write_stdin(
            change_signal("kescfg", {{"kescfg.net.n", 3, std::string("\x10\0\0\0", 4)},
                                     {"kescfg.other", 2, "no"},
                                     {"kescfg.net.gone", 0, ""}}));
        peer_->write_stdin(change_signal("maincfg", {{"maincfg.net.x", 2, "no"}}));
        std::string rest =
            item_line("kescfg.net.n", "   int: 16\n") + "Item \"kescfg.net.gone\" deleted\n";
        ASSERT_TRUE(watch->wait_for_output(rest)) << watch->output();
        watch->signal(sig);
        EXPECT_EQ(watch->wait_exit(), 0) << "signal " << sig;
        EXPECT_EQ(watch->output().substr(mark), first + rest) << "signal " << sig;
    }
}

// Names from outside cannot forge a line for the program reading the
// watch: a line feed in a name is shown escaped, in the readable lines and
// in JSON, and a name with bytes that are no UTF-8 is still JSON.
TEST_F(CliWatch, NamesCannotForgeLines)
{
    auto watch =
        start({"watch", "kescfg"}, "kescfg.probe", item_line("kescfg.probe", "string: \"p\"\n"));
    size_t mark = watch->output().size();
    const std::string forged = "kescfg.x\"\nItem \"kescfg.y\"";
    peer_->write_stdin(change_signal("kescfg", {{forged, 2, "v"}, {"kescfg.\x1b[7m", 0, ""}}));
    const std::string shown = item_line("kescfg.x\"\\nItem \"kescfg.y\"", "string: \"v\"\n") +
                              "Item \"kescfg.\\x1b[7m\" deleted\n";
    ASSERT_TRUE(watch->wait_for_output(shown)) << watch->output();
    EXPECT_EQ(watch->output().substr(mark), shown);
    watch->signal(SIGTERM);
    EXPECT_EQ(watch->wait_exit(), 0);

    auto json = start({"--json", "watch", "kescfg"}, "kescfg.probe", "\"kescfg.probe\"");
    mark = json->output().size();
    peer_->write_stdin(change_signal("kescfg", {{"kescfg.\xff\nz", 2, "v"}}));
    ASSERT_TRUE(testsupport::wait_until([&] {
        return json->output().find('\n', mark) != std::string::npos;
    })) << json->output();
    std::string line = json->output().substr(mark);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    nlohmann::json item = nlohmann::json::parse(line);
    EXPECT_EQ(item.at("name"), "kescfg.\xc3\xbf\nz");
    json->signal(SIGINT);
    EXPECT_EQ(json->wait_exit(), 0);
}

TEST_F(CliWatch, JsonObjectsPerChange)
{
    auto watch = start({"--json", "watch", "kescfg"}, "kescfg.probe", "\"kescfg.probe\"");
    size_t mark = watch->output().size();
    peer_->write_stdin(
        change_signal("kescfg", {{"kescfg.j", 2, "say \"hi\"\n"}, {"kescfg.d", 0, ""}}));
    // A string as a write sends it, with its terminating zero byte.
    peer_->write_stdin(change_signal("kescfg", {{"kescfg.t", 2, std::string("on\0", 3)}}));
    ASSERT_TRUE(testsupport::wait_until([&] {
        std::string out = watch->output().substr(mark);
        return std::count(out.begin(), out.end(), '\n') == 3;
    })) << watch->output();
    std::string out = watch->output().substr(mark);
    size_t cut = out.find('\n');
    nlohmann::json first = nlohmann::json::parse(out.substr(0, cut));
    EXPECT_EQ(first.at("name"), "kescfg.j");
    EXPECT_EQ(first.at("value"), "say \"hi\"\n");
    size_t cut2 = out.find('\n', cut + 1);
    nlohmann::json second = nlohmann::json::parse(out.substr(cut + 1, cut2 - cut - 1));
    EXPECT_EQ(second.at("name"), "kescfg.d");
    EXPECT_EQ(second.at("type"), "zero");
    EXPECT_EQ(second.at("hex"), "");
    nlohmann::json third = nlohmann::json::parse(out.substr(cut2 + 1));
    EXPECT_EQ(third.at("value"), "on");
    watch->signal(SIGTERM);
    EXPECT_EQ(watch->wait_exit(), 0);
}

// A reader that takes what it wants and goes: the watch ends with it instead
// of writing into a pipe that nobody reads.
TEST_F(CliWatch, EndsWhenThePipeReaderGoes)
{
    std::string command;
    for (const std::string &w :
         testsupport::command_line({testsupport::bin("kescfg_cli"), "watch", "kescfg"}))
        command += "'" + w + "' ";
    testsupport::Process pipeline({"/bin/sh", "-c", command + "2>/dev/null | head -n 1"},
                                  {{"VORN_LOG", "syslog"}});
    const std::string line = item_line("kescfg.probe", "string: \"p\"\n");
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            peer_->write_stdin(change_signal("kescfg", {{"kescfg.probe", 2, "p"}}));
            return pipeline.wait_for_output(line, milliseconds(200));
        },
        milliseconds(10000)))
        << pipeline.output();
    // The shell ends once both ends of its pipeline have.
    EXPECT_EQ(pipeline.wait_exit(milliseconds(10000)), 0);
    EXPECT_EQ(pipeline.output(), line);
}

TEST_F(CliWatch, NeedsAPattern)
{
    // On the command line: the command's usage line; in a batch line the
    // watch says what it needs.
    struct Row {
        std::vector<std::string> args;
        std::string input;
        std::string err;
    } rows[] = {
        {{"watch"}, "", "Usage: kescfg_cli watch <pattern>\n"},
        {{"-f", "-"},
         "watch\n",
         "<stdin>:1: *** Watch needs a pattern, e.g. \"watch kescfg.net\"\n"},
    };
    for (const Row &row : rows) {
        std::vector<std::string> argv = {
            "/bin/sh", "-c",
            "printf %s \"$1\" >\"$2\"; f=$2; shift 2; exec \"$@\" <\"$f\" 2>&1 >/dev/null", "sh",
            row.input};
        testsupport::TempDir dir;
        argv.push_back(dir.file("in"));
        std::vector<std::string> tool = {testsupport::bin("kescfg_cli")};
        tool.insert(tool.end(), row.args.begin(), row.args.end());
        for (const std::string &w : testsupport::command_line(tool))
            argv.push_back(w);
        testsupport::RunResult r = testsupport::run(argv);
        EXPECT_EQ(r.status, 2) << row.args[0];
        EXPECT_EQ(r.output, row.err) << row.args[0];
    }
}

} // namespace

namespace
{

// Against a settings service with WebDAV, kescfg lists, deletes and
// announces changes: the tool's listing, delete, watch and export commands
// then do what they say.
class CliWebdav : public CliScript
{
  protected:
    void start_settings() override
    {
        settings_ = std::make_unique<testsupport::Process>(std::vector<std::string>{
            testsupport::bin("settings-service"), "--port", std::to_string(port_), "--webdav",
            "--file", dir_.file("settings.txt")});
        ASSERT_TRUE(settings_->wait_for_output("listening on")) << settings_->output();
    }

    // An export, a factory reset and the export's replay leave the service
    // storing what it stored before, byte for byte.
    void expect_export_restores()
    {
        const std::string stored = testsupport::read_file(dir_.file("settings.txt"));
        Outcome exported = cli({"export", "kescfg"});
        ASSERT_EQ(exported.status, 0) << exported.err;
        EXPECT_EQ(exported.err, "");
        ASSERT_EQ(cli({"reset", "factory"}).status, 0);
        ASSERT_EQ(testsupport::read_file(dir_.file("settings.txt")), "");
        Outcome imported = cli({"-f", batch(exported.out)});
        EXPECT_EQ(imported.status, 0) << imported.err << exported.out;
        EXPECT_EQ(testsupport::read_file(dir_.file("settings.txt")), stored) << exported.out;
    }
};

TEST_F(CliWebdav, ExportThenImportIntoAnEmptyServiceGivesTheSameSettings)
{
    const std::vector<std::string> seeds = {
        "set kescfg.net.mode on",
        "set kescfg.net.count i:0x10",
        "set kescfg.net.pad s:  two blanks in front",
        "set kescfg.net.trail b:B02/04:61206220:",
        "set kescfg.net.lines b:B02/03:610A62:",
        "set kescfg.odd s:100% gr\xc3\xbc\xc3\x9f i:5 ;#",
        "set kescfg.deep.a.b.c x",
    };
    std::string batch_lines;
    for (const std::string &line : seeds)
        batch_lines += line + "\n";
    Outcome seeded = cli({"-f", batch(batch_lines)});
    ASSERT_EQ(seeded.status, 0) << seeded.err;

    Outcome listed = cli({"show", "kescfg"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    Outcome exported = cli({"export", "kescfg"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.err, "");
    EXPECT_NE(exported.out.find("set kescfg.net.mode s:on\n"), std::string::npos) << exported.out;
    EXPECT_NE(exported.out.find("set kescfg.net.trail b:B02/04:61206220:\n"), std::string::npos)
        << exported.out;

    Outcome reset = cli({"reset", "factory"});
    ASSERT_EQ(reset.status, 0) << reset.err;
    EXPECT_EQ(cli({"show", "kescfg"}).err, "*** No items match \"kescfg..*\"\n");

    Outcome imported = cli({"-f", batch(exported.out)});
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(cli({"show", "kescfg"}).out, listed.out);
    EXPECT_EQ(cli({"export", "kescfg"}).out, exported.out);
}

// Blob text of a string value: "B02/<count>:" and hex, a ':' after every
// fourth byte and after the last.
std::string string_blob(const std::string &value)
{
    char head[16];
    std::snprintf(head, sizeof head, "B02/%02zx:", value.size());
    std::string out = head;
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < value.size(); ++i) {
        out += hex[static_cast<unsigned char>(value[i]) >> 4];
        out += hex[static_cast<unsigned char>(value[i]) & 0x0f];
        if (i % 4 == 3 || i + 1 == value.size()) out += ':';
    }
    return out;
}

// What the service stores after an export, a reset and the export's replay
// is what it stored before, byte for byte: empty values, values with line
// ends inside and at the end, and values longer than one write carries.
TEST_F(CliWebdav, ExportRestoresEveryValueByteForByte)
{
    const std::string longer(300, 'l');
    const std::string lines = "one\r\ntwo\n";
    std::string seed = "set kescfg.empty\n"
                       "set kescfg.net.lines b:" +
                       string_blob(lines) +
                       "\n"
                       "set kescfg.net.lf b:" +
                       string_blob("\n") +
                       "\n"
                       "setm kescfg.long b:" +
                       string_blob(longer) +
                       "\n"
                       "set kescfg.n i:-2147483648\n";
    Outcome seeded = cli({"-f", batch(seed)});
    ASSERT_EQ(seeded.status, 0) << seeded.err;
    const std::string stored = testsupport::read_file(dir_.file("settings.txt"));
    ASSERT_NE(stored.find("long=" + longer), std::string::npos) << stored;
    ASSERT_NE(stored.find("empty=\n"), std::string::npos) << stored;
    expect_export_restores();
}

// The settings file as the service keeps it: one "key=value" line per
// setting in key order, '%', '=', control bytes and bytes from 0x7f up
// written %XX.
std::string settings_file(const std::map<std::string, std::string> &settings)
{
    std::string out;
    auto escape = [&out](const std::string &text) {
        for (char c : text) {
            auto byte = static_cast<unsigned char>(c);
            if (byte == '%' || byte == '=' || byte < 0x20 || byte >= 0x7f) {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", byte);
                out += hex;
            } else {
                out += c;
            }
        }
    };
    for (const auto &setting : settings) {
        escape(setting.first);
        out += '=';
        escape(setting.second);
        out += '\n';
    }
    return out;
}

// count bytes running through every byte value from first: zero bytes, line
// ends and bytes that are no UTF-8 among them.
std::string every_byte(size_t count, unsigned first)
{
    std::string out(count, '\0');
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<char>((first + i) & 0xff);
    return out;
}

// A device whose settings file holds values no line typed at the prompt
// could write: the service starts with it.
class CliWebdavSeeded : public CliWebdav
{
  protected:
    void start_settings() override
    {
        testsupport::write_file(dir_.file("settings.txt"), settings_file(seeded()));
        CliWebdav::start_settings();
    }

    virtual std::map<std::string, std::string> seeded() const
    {
        return {
            {"empty", ""},
            {"lines", "one\r\ntwo\n"},
            {"lf", "\n"},
            {"zeroend", std::string("a\0", 2)},
            {"n", "-2147483648"},
            {"text4000", std::string(4000, 't')},
            {"bytes4000", every_byte(4000, 0)},
            // The longest value a read delivers whole: its terminator
            // fills the reply's last byte.
            {"bytes64k", every_byte(KES_CONFIG_READ_MAX_VALUE - 1, 7)},
        };
    }
};

// Every value the tool reads comes back byte for byte from an export
// replayed into an emptied device, however long and whatever its bytes.
TEST_F(CliWebdavSeeded, ExportOfLongAndBinaryValuesRestoresByteForByte)
{
    expect_export_restores();
}

// A listing shows every value as a read of its name alone shows it, a long
// one whole.
class CliWebdavLongText : public CliWebdavSeeded
{
  protected:
    std::map<std::string, std::string> seeded() const override
    {
        return {{"short", "s"},
                {"text5000", std::string(5000, 't')},
                {"text64k", std::string(KES_CONFIG_READ_MAX_VALUE - 1, 'u')}};
    }
};

TEST_F(CliWebdavLongText, ShowGivesEachValueAsGetDoes)
{
    for (const auto &[name, value] : seeded()) {
        SCOPED_TRACE(name);
        Outcome got = cli({"get", "kescfg." + name});
        ASSERT_EQ(got.status, 0) << got.err;
        Outcome shown = cli({"show", "kescfg." + name + "*"});
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_EQ(shown.out, got.out);
    }
}

// A value longer than one read delivers is named, never exported cut; the
// others are exported all the same.
class CliWebdavTooLong : public CliWebdavSeeded
{
  protected:
    std::map<std::string, std::string> seeded() const override
    {
        return {
            {"a", "first"}, {"big", std::string(KES_CONFIG_READ_MAX_VALUE, 'b')}, {"z", "last"}};
    }
};

TEST_F(CliWebdavTooLong, AValueLongerThanAReadDeliversIsNamed)
{
    Outcome exported = cli({"export", "kescfg"});
    EXPECT_EQ(exported.status, 1);
    EXPECT_EQ(exported.out, "set kescfg.a s:first\nset kescfg.z s:last\n");
    EXPECT_EQ(exported.err, "*** Cannot export \"kescfg.big\" (longer than the " +
                                std::to_string(KES_CONFIG_READ_MAX_VALUE - 1) +
                                " bytes a read delivers)\n");
}

// A line of a file takes the longest export line; one past the bound is
// refused whole, named, and the file goes on with -k. A comment of any
// length is skipped.
TEST_F(CliScript, AFileLinePastItsBoundIsRefusedWhole)
{
    const std::string value(CLI_FILE_LINE_MAX - std::strlen("set kescfg.x s:"), 'v');
    const std::string lines =
        "# " + value + value + "\n" + "set kescfg.x s:" + value + "v\n" + "set kescfg.y s:after\n";
    const std::string path = batch(lines);
    Outcome o = cli({"-k", "-f", path});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, path + ":2: *** Line longer than " + std::to_string(CLI_FILE_LINE_MAX) +
                         " characters\n");
    EXPECT_EQ(cli({"get", "kescfg.x"}).status, 1);
    EXPECT_EQ(cli({"get", "kescfg.y"}).out, item_line("kescfg.y", "string: \"after\"\n"));
}

// A path that ends in a star is the listing pattern itself, and without a
// path the listings are of the device's database.
TEST_F(CliWebdav, StarPathsAndTheDefaultDatabase)
{
    ASSERT_EQ(cli({"-f", batch("set kescfg.a 1\nset kescfg.b.c two\n")}).status, 0);
    Outcome listed = cli({"show", "kescfg"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, item_line("kescfg.a", "string: \"1\"\n") +
                              item_line("kescfg.b.c", "string: \"two\"\n"));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"show", "kescfg.*"}, std::vector<std::string>{"show"}}) {
        Outcome o = cli(args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, listed.out) << args.size();
    }
    EXPECT_EQ(cli({"show", "kescfg.b*"}).out, item_line("kescfg.b.c", "string: \"two\"\n"));
    Outcome exported = cli({"export", "kescfg"});
    EXPECT_EQ(exported.status, 0);
    EXPECT_EQ(cli({"export", "kescfg.*"}).out, exported.out);
    EXPECT_EQ(cli({"export"}).out, exported.out);
}

TEST_F(CliWebdav, DeletesAndListingsAreDoneAndWatchSeesThem)
{
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" 2>/dev/null", "sh"};
    for (const std::string &w :
         testsupport::command_line({testsupport::bin("kescfg_cli"), "watch", "kescfg.w"}))
        argv.push_back(w);
    std::map<std::string, std::string> env = env_;
    env["VORN_LOG"] = "syslog";
    testsupport::Process watch(argv, env);
    // Writes until the watch shows one: from then on it listens.
    const std::string probe = item_line("kescfg.w.probe", "string: \"p\"\n");
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            cli({"set", "kescfg.w.probe", "p"});
            return watch.wait_for_output(probe, milliseconds(200));
        },
        milliseconds(15000)))
        << watch.output();
    size_t mark = watch.output().size();

    struct Row {
        std::string line;
        std::string out;
        std::string watched;
    } rows[] = {
        {"set kescfg.w.a one", "", item_line("kescfg.w.a", "string: \"one\"\n")},
        {"set kescfg.w.b i:7", "", item_line("kescfg.w.b", "   int: 7\n")},
        {"show kescfg.w",
         item_line("kescfg.w.a", "string: \"one\"\n") + item_line("kescfg.w.b", "string: \"7\"\n") +
             item_line("kescfg.w.probe", "string: \"p\"\n"),
         ""},
        {"del kescfg.w.a", "Item \"kescfg.w.a\" deleted\n", "Item \"kescfg.w.a\" deleted\n"},
        {"delm kescfg.w.*", "Items \"kescfg.w.*\" deleted\n",
         "Item \"kescfg.w.b\" deleted\nItem \"kescfg.w.probe\" deleted\n"},
    };
    std::string watched;
    for (const Row &row : rows) {
        Outcome o = cli({"-f", batch(row.line + "\n")});
        EXPECT_EQ(o.status, 0) << row.line << ": " << o.err;
        EXPECT_EQ(o.out, row.out) << row.line;
        watched += row.watched;
        EXPECT_TRUE(watch.wait_for_output(watched)) << row.line << "\n" << watch.output();
    }
    watch.signal(SIGINT);
    EXPECT_EQ(watch.wait_exit(), 0);
    EXPECT_EQ(watch.output().substr(mark), watched);
}

} // namespace
