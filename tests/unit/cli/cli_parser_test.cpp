// The command interpreter, line by line, against a scripted server on a
// private bus: what each line prints and exactly which messages reach the
// server.
#include "cli_console.h"
#include "cli_help.h"
#include "cli_commands.h"
#include "kes_cli.h"

#include "cbus.h"
#include "config_proto.h"
#include "fdloop.h"
#include "kes_config_client.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using testsupport::item_line;
using testsupport::milliseconds;

// The help as the table of commands gives it, before any product command
// is registered.
const std::string kHelp = testsupport::cli_help_from_table({});

// A read asks for any value up to the largest the server delivers.
const std::string kMax = std::to_string(KES_CONFIG_READ_MAX_VALUE);

std::string hex_of(const std::string &text, bool terminator = true)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    if (terminator) out += "00";
    return out;
}

std::string write_line(const std::string &name, int type, const std::string &value_hex)
{
    return "SIG write " + name + " type=" + std::to_string(type) +
           " len=" + std::to_string(value_hex.size() / 2) + " value=" + value_hex;
}

// Every write is read back: the write signal, then the read request.
std::string read_line(const std::string &name)
{
    return "REQ read " + name + " max=" + kMax + " type=0";
}

// Bus, scripted server and the tool's own connection, shared by the tests of
// one program.
class CliParser : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // modifyv requests that the server leaves unanswered fail after this.
        setenv("CBUS_TIMEOUT_MS", "1000", 1);
        bus_ = new testsupport::PrivateBus();
        peer_ = new testsupport::Process({testsupport::bin("scripted_peer"), "cli_test_peer",
                                          "provide kes_config.", "filter kes_config.", "store",
                                          "item m.bad refuse -6", "item m.noreply silent",
                                          "item m.hold hold", "item cfg.wrongtype wrong-size",
                                          "item cfg.keep* keep", "item nodb.* stat -2"});
        ASSERT_TRUE(peer_->wait_for_output("READY\n", milliseconds(10000))) << peer_->output();
        loop_ = fdloop_init();
        ASSERT_NE(loop_, nullptr);
        conn_ = cbus_conn_create(loop_, "kescfg_cli");
        ASSERT_NE(conn_, nullptr);
        ASSERT_EQ(kes_config_init_cbus(conn_, nullptr), 0);
    }
    static void TearDownTestSuite()
    {
        if (conn_) cbus_conn_destroy(conn_);
        if (loop_) fdloop_destroy(loop_);
        delete peer_;
        delete bus_;
        conn_ = nullptr;
        loop_ = nullptr;
    }

    struct Row {
        std::string line;
        std::string out;
        std::vector<std::string> server;
        int status = CLI_STATUS_OK;
    };

    // Runs one line, then a sync with a fresh name as a fence: the bus keeps
    // the order of one sender's messages, so everything the server got
    // before the fence came from the line.
    void run(const Row &row)
    {
        size_t mark = peer_->output().size();
        ConsoleCapture console;
        EXPECT_EQ(cli_run_line(row.line.c_str()), row.status) << "line: " << row.line;
        EXPECT_EQ(console.take(), row.out) << "line: " << row.line;

        std::string fence = "fence" + std::to_string(++fences_);
        kes_config_sync(fence.c_str());
        std::string fence_line = "SIG sync " + fence + " \n";
        size_t at = std::string::npos;
        ASSERT_TRUE(testsupport::wait_until([&] {
            at = peer_->output().find(fence_line, mark);
            return at != std::string::npos;
        })) << peer_->output();
        std::string expected;
        for (const std::string &line : row.server)
            expected += line + "\n";
        EXPECT_EQ(peer_->output().substr(mark, at - mark), expected) << "line: " << row.line;
    }

    void run_all(const std::vector<Row> &rows)
    {
        for (const Row &row : rows)
            run(row);
    }

    static std::string eol() { return isatty(STDOUT_FILENO) ? "\n" : ""; }

    static testsupport::PrivateBus *bus_;
    static testsupport::Process *peer_;
    static _fdloop_t *loop_;
    static cbus_conn_t *conn_;
    static int fences_;
};

testsupport::PrivateBus *CliParser::bus_ = nullptr;
testsupport::Process *CliParser::peer_ = nullptr;
_fdloop_t *CliParser::loop_ = nullptr;
cbus_conn_t *CliParser::conn_ = nullptr;
int CliParser::fences_ = 0;

TEST_F(CliParser, BlankLinesDoNothing)
{
    run_all({{"", "", {}}, {"   \t  ", "", {}}, {"\n", "", {}}, {"\r\n", "", {}}});
}

TEST_F(CliParser, SetFormats)
{
    const std::string s187(187, 'x');
    const std::string s188(188, 'x');
    run_all({
        {"set cfg.a hello world",
         "",
         {write_line("cfg.a", 2, hex_of("hello world")), read_line("cfg.a")}},
        {"  set   cfg.a   two  blanks  ",
         "",
         {write_line("cfg.a", 2, hex_of("two  blanks")), read_line("cfg.a")}},
        {"set cfg.a", "", {write_line("cfg.a", 2, "00"), read_line("cfg.a")}},
        {"set cfg.a s:i:5", "", {write_line("cfg.a", 2, hex_of("i:5")), read_line("cfg.a")}},
        {"set cfg.a :x", "", {write_line("cfg.a", 2, hex_of(":x")), read_line("cfg.a")}},
        {"set cfg.a s", "", {write_line("cfg.a", 2, hex_of("s")), read_line("cfg.a")}},
        {"set cfg.a i:0x10", "", {write_line("cfg.a", 3, "10000000"), read_line("cfg.a")}},
        {"set cfg.a i:-2", "", {write_line("cfg.a", 3, "feffffff"), read_line("cfg.a")}},
        // A number beyond the 32-bit range is never stored as another one.
        {"set cfg.a i:4294967296", "*** Cannot encode \"cfg.a\" type=3\n", {}, CLI_STATUS_USAGE},
        {"set cfg.a i:99999999999", "*** Cannot encode \"cfg.a\" type=3\n", {}, CLI_STATUS_USAGE},
        {"set cfg.a i:-2147483649", "*** Cannot encode \"cfg.a\" type=3\n", {}, CLI_STATUS_USAGE},
        {"set cfg.a i:-2147483648", "", {write_line("cfg.a", 3, "00000080"), read_line("cfg.a")}},
        {"set cfg.a i:abc", "*** Cannot encode \"cfg.a\" type=3\n", {}, CLI_STATUS_USAGE},
        {"set cfg.a @:", "", {write_line("cfg.a", 2, ""), read_line("cfg.a")}},
        {"set cfg.a b:B05/02:0102:", "", {write_line("cfg.a", 5, "0102"), read_line("cfg.a")}},
        {"set cfg.a b:B01/00:", "", {write_line("cfg.a", 1, ""), read_line("cfg.a")}},
        {"set cfg.a b:B01/02:01:", "*** Cannot encode \"cfg.a\" type=1\n", {}, CLI_STATUS_USAGE},
        {"set cfg.a x:B01/01:00:", "", {write_line("cfg.a", 9999, "00"), read_line("cfg.a")}},
        {"set cfg.a x:nonsense", "*** Cannot encode \"cfg.a\" type=9999\n", {}, CLI_STATUS_USAGE},
        {"set cfg.a 0:B01/01:07:", "", {write_line("cfg.a", 0, "07"), read_line("cfg.a")}},
        {"set cfg.a " + s187, "", {write_line("cfg.a", 2, hex_of(s187)), read_line("cfg.a")}},
        {"set cfg.a " + s188, "*** Cannot set \"cfg.a\" (error -10)\n", {}, CLI_STATUS_FAILED},
        // Without a name there is no value either: the line is not its own
        // value. The empty name reaches the server as the operation word, so
        // the write and its read-back name different items. A write that did
        // not arrive asks whether the rules refused it (this server does not
        // tell).
        {"set",
         "*** Cannot set \"\" (read back: error -5)\n",
         {write_line("write", 2, "00"), read_line("read"), "REQ access access ffffffff"},
         CLI_STATUS_FAILED},
    });
}

TEST_F(CliParser, GetAndValShowWhatWasSet)
{
    const std::string e = eol();
    run_all({
        {"set cfg.g.s hello world",
         "",
         {write_line("cfg.g.s", 2, hex_of("hello world")), read_line("cfg.g.s")}},
        {"set cfg.g.i i:010", "", {write_line("cfg.g.i", 3, "08000000"), read_line("cfg.g.i")}},
        {"set cfg.g.b b:B01/03:0a0b0c:",
         "",
         {write_line("cfg.g.b", 1, "0a0b0c"), read_line("cfg.g.b")}},
        {"set cfg.g.x x:B07/01:ff:", "", {write_line("cfg.g.x", 9999, "ff"), read_line("cfg.g.x")}},
        {"  get   cfg.g.s  ",
         item_line("cfg.g.s", "string: \"hello world\"\n"),
         {"REQ read cfg.g.s max=" + kMax + " type=0"}},
        {"get cfg.g.i",
         item_line("cfg.g.i", "   int: 8\n"),
         {"REQ read cfg.g.i max=" + kMax + " type=0"}},
        {"get cfg.g.b",
         item_line("cfg.g.b", "  blob: B01/03:0A0B0C:\n"),
         {"REQ read cfg.g.b max=" + kMax + " type=0"}},
        {"get cfg.g.x",
         item_line("cfg.g.x", "   ???: B270f/01:FF:\n"),
         {"REQ read cfg.g.x max=" + kMax + " type=0"}},
        {"get cfg.none",
         "*** Cannot find \"cfg.none\" (error=-5)\n",
         {"REQ read cfg.none max=" + kMax + " type=0"},
         CLI_STATUS_FAILED},
        {"val cfg.g.s", "hello world" + e, {"REQ read cfg.g.s max=" + kMax + " type=0"}},
        {"value cfg.g.i", "8" + e, {"REQ read cfg.g.i max=" + kMax + " type=0"}},
        {"va cfg.g.i", "8" + e, {"REQ read cfg.g.i max=" + kMax + " type=0"}},
        {"vax cfg.g.b", "Type-blob" + e, {"REQ read cfg.g.b max=" + kMax + " type=0"}},
        {"val cfg.g.x", "Type-9999" + e, {"REQ read cfg.g.x max=" + kMax + " type=0"}},
        {"val cfg.none", "", {"REQ read cfg.none max=" + kMax + " type=0"}, CLI_STATUS_FAILED},
        // An int answered with two bytes holds no integer.
        {"val cfg.wrongtype",
         "",
         {"REQ read cfg.wrongtype max=" + kMax + " type=0"},
         CLI_STATUS_FAILED},
        {"get cfg.wrongtype",
         item_line("cfg.wrongtype", "   int: B03/02:0102:\n"),
         {"REQ read cfg.wrongtype max=" + kMax + " type=0"}},
    });
}

TEST_F(CliParser, ListingPatternsAndModes)
{
    run_all({
        {"set list.a i:5", "", {write_line("list.a", 3, "05000000"), read_line("list.a")}},
        {"set list.sub.b text",
         "",
         {write_line("list.sub.b", 2, hex_of("text")), read_line("list.sub.b")}},
        {"show list",
         item_line("list.a", "   int: 5\n") + item_line("list.sub.b", "string: \"text\"\n"),
         {"REQ readm list..*"}},
        {"showall list.sub",
         item_line("list.sub.b", "string: \"text\"\n"),
         {"REQ readm list.sub.*"}},
        // An empty listing is reported: the answer cannot tell an empty
        // subtree from a server that does not list.
        {"sh list.none",
         "*** No items match \"list.none.*\"\n",
         {"REQ readm list.none.*"},
         CLI_STATUS_FAILED},
        // A path that ends in a star is the pattern itself.
        {"show list.*",
         item_line("list.a", "   int: 5\n") + item_line("list.sub.b", "string: \"text\"\n"),
         {"REQ readm list.*"}},
        {"show list.sub*", item_line("list.sub.b", "string: \"text\"\n"), {"REQ readm list.sub*"}},
        // Without a path: the device's database.
        {"show", "*** No items match \"kescfg..*\"\n", {"REQ readm kescfg..*"}, CLI_STATUS_FAILED},
    });

    // Raw mode: a header per item, then the platform's byte dump.
    size_t mark = peer_->output().size();
    ConsoleCapture console;
    cli_parser("dumpit list.sub");
    std::string out = console.take();
    EXPECT_EQ(out.rfind("Item \"list.sub.b\" type=string(2) length=5:\n", 0), 0u) << out;
    EXPECT_EQ(out.find("\"text\""), std::string::npos) << out;
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return peer_->output().find("REQ readm list.sub.*\n", mark) != std::string::npos; }));
}

TEST_F(CliParser, NamesLongerThanTheTokenAreRefused)
{
    const std::string n100 = "cfg." + std::string(96, 'n');
    const std::string n101 = n100 + "x";
    const std::string refused =
        "*** Name \"" + n100 + "...\" is too long (at most 100 characters)\n";
    run_all({
        {"get " + n100,
         "*** Cannot find \"" + n100 + "\" (error=-5)\n",
         {"REQ read " + n100 + " max=" + kMax + " type=0"},
         CLI_STATUS_FAILED},
        {"set " + n100 + " v", "", {write_line(n100, 2, hex_of("v")), read_line(n100)}},
        // Cut, the name would name another item and its rest become the value.
        {"set " + n101 + " v", refused, {}, CLI_STATUS_USAGE},
        {"del " + n101, refused, {}, CLI_STATUS_USAGE},
        {"val " + n101, refused, {}, CLI_STATUS_USAGE},
        // setm takes its names from the whole line.
        {"setm " + n101 + " v",
         "",
         {"SIG writev writev", "  item " + n101 + " type=2 status=0 value=" + hex_of("v"),
          read_line(n101)}},
    });
}

TEST_F(CliParser, DeleteSyncAndReset)
{
    run_all({
        {"set cfg.d x", "", {write_line("cfg.d", 2, hex_of("x")), read_line("cfg.d")}},
        {"del cfg.d", "Item \"cfg.d\" deleted\n", {write_line("cfg.d", 0, ""), read_line("cfg.d")}},
        // This server cannot delete the cfg.keep items: the read-back finds
        // them still there.
        {"set cfg.keep x", "", {write_line("cfg.keep", 2, hex_of("x")), read_line("cfg.keep")}},
        {"del cfg.keep",
         "*** Delete item \"cfg.keep\" (read back: still there)\n",
         {write_line("cfg.keep", 0, ""), read_line("cfg.keep")},
         CLI_STATUS_FAILED},
        // delm is confirmed by listing the pattern before and after it.
        {"set cfg.d1 a", "", {write_line("cfg.d1", 2, hex_of("a")), read_line("cfg.d1")}},
        {"set cfg.d2 b", "", {write_line("cfg.d2", 2, hex_of("b")), read_line("cfg.d2")}},
        {"delm cfg.d*",
         "Items \"cfg.d*\" deleted\n",
         {"REQ readm cfg.d*", "SIG delm cfg.d*", "REQ readm cfg.d*"}},
        // A first listing that finds nothing still sends the delete: a
        // server may delete what it cannot list. The second listing tells.
        {"delm cfg.d*",
         "*** Delete regex \"cfg.d*\" (no items match)\n",
         {"REQ readm cfg.d*", "SIG delm cfg.d*", "REQ readm cfg.d*"},
         CLI_STATUS_FAILED},
        {"set cfg.keep1 a", "", {write_line("cfg.keep1", 2, hex_of("a")), read_line("cfg.keep1")}},
        {"delm cfg.keep*",
         "*** Delete item \"cfg.keep\" (read back: still there)\n"
         "*** Delete item \"cfg.keep1\" (read back: still there)\n",
         {"REQ readm cfg.keep*", "SIG delm cfg.keep*", "REQ readm cfg.keep*"},
         CLI_STATUS_FAILED},
        // sync is confirmed by a status request for the same name.
        {"sync", "", {"SIG sync kescfg ", "REQ stat kescfg ffffffff"}},
        {"sync kescfg.x", "", {"SIG sync kescfg.x ", "REQ stat kescfg.x ffffffff"}},
        {"sync nodb.x",
         "*** Cannot sync \"nodb.x\" (error -2)\n",
         {"SIG sync nodb.x ", "REQ stat nodb.x ffffffff"},
         CLI_STATUS_FAILED},
        {"reset factory", "Factory reset done\n", {"REQ factory_reset ffffffff"}},
        {"reset", "Did you mean \"reset factory\"?\n", {}, CLI_STATUS_USAGE},
        {"reset all", "Did you mean \"reset factory\"?\n", {}, CLI_STATUS_USAGE},
    });
}

TEST_F(CliParser, SetmWritesAllPairsInOneMessage)
{
    run_all({
        {"setm m.a 1;m.b i:2 ; m.c s:x y;;m.d @:;m.e b:B05/01:09:",
         "",
         {"SIG writev writev", "  item m.a type=2 status=0 value=" + hex_of("1"),
          "  item m.b type=3 status=0 value=02000000",
          "  item m.c type=2 status=0 value=" + hex_of("x y"), "  item m.d type=2 status=0 value=",
          "  item m.e type=5 status=0 value=09", read_line("m.a"), read_line("m.b"),
          read_line("m.c"), read_line("m.d"), read_line("m.e")}},
        {"val m.c", "x y" + eol(), {"REQ read m.c max=" + kMax + " type=0"}},
        // One bad value and nothing at all is written.
        {"setm m.a 7;m.b i:zz", "*** Cannot encode \"m.b\" type=3\n", {}, CLI_STATUS_USAGE},
        {"setm", "", {}},
        {"setm ;", "", {}},
    });
}

TEST_F(CliParser, ModmReportsItemsThatFailed)
{
    run_all({
        {"modm m.ok 1;m.bad i:2",
         "*** Cannot set \"m.bad\" (error -6)\n",
         {"REQ modifyv modifyv", "  item m.ok type=2 status=0 value=" + hex_of("1"),
          "  item m.bad type=3 status=0 value=02000000"},
         CLI_STATUS_FAILED},
        {"modm m.ok 3",
         "",
         {"REQ modifyv modifyv", "  item m.ok type=2 status=0 value=" + hex_of("3")}},
        {"modm m.x i:q", "*** Cannot encode \"m.x\" type=3\n", {}, CLI_STATUS_USAGE},
    });
}

// A handler that returns without answering: the platform answers "not
// answered" at once, and every item is reported with that.
TEST_F(CliParser, ModmWithoutAnswerReportsEveryItemAndGoesOn)
{
    const std::string code = std::to_string(-ENOMSG);
    run({"modm m.noreply 1;m.other 2",
         "*** Cannot set \"m.noreply\" (error " + code + ")\n*** Cannot set \"m.other\" (error " +
             code + ")\n",
         {"REQ modifyv modifyv", "  item m.noreply type=2 status=0 value=" + hex_of("1"),
          "  item m.other type=2 status=0 value=" + hex_of("2")},
         CLI_STATUS_FAILED});
    run({"get m.none",
         "*** Cannot find \"m.none\" (error=-5)\n",
         {"REQ read m.none max=" + kMax + " type=0"},
         CLI_STATUS_FAILED});
}

// A server that takes the request and never answers: the tool waits for the
// bus time-out, reports every item with it, and the next line works.
TEST_F(CliParser, ModmReportsTheBusTimeOutAndGoesOn)
{
    run({"modm m.hold 1;m.after 2",
         "*** Cannot set \"m.hold\" (error -110, no answer from the configuration server)\n"
         "*** Cannot set \"m.after\" (error -110, no answer from the configuration server)\n",
         {"REQ modifyv modifyv", "  item m.hold type=2 status=0 value=" + hex_of("1"),
          "  item m.after type=2 status=0 value=" + hex_of("2")},
         CLI_STATUS_FAILED});
    run({"get m.none",
         "*** Cannot find \"m.none\" (error=-5)\n",
         {"REQ read m.none max=" + kMax + " type=0"},
         CLI_STATUS_FAILED});
}

TEST_F(CliParser, UnknownWordsPrintTheHelp)
{
    for (const char *line : {"help", "exit", "gett x", "se x", "x"}) {
        ConsoleCapture console;
        cli_parser(line);
        EXPECT_EQ(console.take(), kHelp) << line;
    }
    // The separators of the help line up.
    size_t start = 0;
    while (start < kHelp.size()) {
        size_t end = kHelp.find('\n', start);
        std::string line = kHelp.substr(start, end - start);
        size_t sep = line.find(" : ");
        if (sep != std::string::npos) {
            EXPECT_EQ(sep, 27u) << line;
        }
        start = end + 1;
    }
}

std::vector<std::string> g_product_argv;
int product_handler(int argc, char **argv)
{
    g_product_argv.assign(argv, argv + argc);
    return 0;
}

TEST_F(CliParser, ProductCommandsRunAndAreListed)
{
    static cli_cmd_t cmd = {"prodcmd", "Does a product thing", product_handler};
    static cli_cmd_t shadow = {"get", "Never reached", product_handler};
    cli_cmd_register(&cmd);
    cli_cmd_register(&shadow);
    run({"prodcmd  first second third", "", {}});
    EXPECT_EQ(g_product_argv, (std::vector<std::string>{"prodcmd", "first", "second"}));

    g_product_argv.clear();
    run({"get cfg.none",
         "*** Cannot find \"cfg.none\" (error=-5)\n",
         {"REQ read cfg.none max=" + kMax + " type=0"},
         CLI_STATUS_FAILED});
    EXPECT_TRUE(g_product_argv.empty()) << "built-in words come first";

    ConsoleCapture console;
    cli_parser("help");
    EXPECT_EQ(console.take(), kHelp + " prodcmd                    : Does a product thing\n" +
                                  " get                        : Never reached\n");

    std::vector<std::string> words;
    for (unsigned i = 0; cli_command_word(i); i++)
        words.push_back(cli_command_word(i));
    EXPECT_EQ(words.front(), "get");
    EXPECT_EQ(words.back(), "get");
    EXPECT_EQ(words[words.size() - 2], "prodcmd");
}

} // namespace

namespace
{

// An item as the server gives it back to a read.
struct ReadBack {
    int result;
    int32_t type;
    std::string bytes;
    bool operator==(const ReadBack &o) const
    {
        return result == o.result && type == o.type && bytes == o.bytes;
    }
};

ReadBack read_back(const std::string &name)
{
    unsigned char value[1024];
    uint32_t length = 0;
    int32_t type = 0;
    int result = kes_config_read_typed(name.c_str(), value, sizeof value, &length, &type);
    return {result, type, std::string(reinterpret_cast<char *>(value), length)};
}

// Export prints set lines that give back every type and byte when they are
// run again: strings that the line rules would change go out as blob text
// naming the string type.
TEST_F(CliParser, ExportLinesReplayToTheSameItems)
{
    static bool registered = false;
    if (!registered) cli_export_register();
    registered = true;
    const std::string long_text(187, 'x');
    struct Seed {
        std::string name;
        int32_t type;
        std::string bytes; // strings without their terminator, as listed
    } seeds[] = {
        {"exp.plain", KES_CONFIG_TYPE_STRING, "hello world"},
        {"exp.format", KES_CONFIG_TYPE_STRING, "i:5"},
        {"exp.lead", KES_CONFIG_TYPE_STRING, "  leading"},
        {"exp.trail", KES_CONFIG_TYPE_STRING, "trailing "},
        {"exp.tab", KES_CONFIG_TYPE_STRING, "a\tb"},
        {"exp.eol", KES_CONFIG_TYPE_STRING, "two\nlines\r"},
        {"exp.zero", KES_CONFIG_TYPE_STRING, std::string("a\0b", 3)},
        {"exp.high", KES_CONFIG_TYPE_STRING, "gr\xc3\xbc\xff;#"},
        {"exp.empty", KES_CONFIG_TYPE_STRING, ""},
        {"exp.long", KES_CONFIG_TYPE_STRING, long_text},
        {"exp.int", KES_CONFIG_TYPE_INT, std::string("\xfb\xff\xff\xff", 4)},
        {"exp.blob", KES_CONFIG_TYPE_BLOB, std::string("\x00\x01\xfe", 3)},
        {"exp.other", 5, std::string("\x07", 1)},
        {"exp.sub.deep", KES_CONFIG_TYPE_STRING, "below"},
    };
    std::map<std::string, ReadBack> before;
    for (const Seed &s : seeds) {
        ASSERT_EQ(kes_config_write_typed(s.name.c_str(), s.bytes.data(),
                                         static_cast<uint32_t>(s.bytes.size()), s.type),
                  0);
        before[s.name] = read_back(s.name);
        ASSERT_EQ(before[s.name].result, 0) << s.name;
    }

    ConsoleCapture console;
    ASSERT_EQ(cli_run_line("export exp"), CLI_STATUS_OK);
    std::string lines = console.take();
    // A sample of the forms; the replay below checks them all.
    EXPECT_NE(lines.find("set exp.plain s:hello world\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("set exp.format s:i:5\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("set exp.lead s:  leading\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("set exp.trail b:B02/09:"), std::string::npos) << lines;
    EXPECT_NE(lines.find("set exp.int i:-5\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("set exp.other b:B05/01:07:\n"), std::string::npos) << lines;

    // An empty store, then the lines as a batch runs them.
    {
        ConsoleCapture quiet;
        ASSERT_EQ(cli_run_line("delm exp*"), CLI_STATUS_OK) << quiet.take();
    }
    for (const Seed &s : seeds)
        ASSERT_EQ(read_back(s.name).result, KES_CONFIG_ERR_NO_VALUE) << s.name;
    size_t start = 0;
    unsigned count = 0;
    while (start < lines.size()) {
        size_t end = lines.find('\n', start);
        ASSERT_NE(end, std::string::npos) << lines;
        std::string line = lines.substr(start, end - start);
        ConsoleCapture replay;
        EXPECT_EQ(cli_run_line(line.c_str()), CLI_STATUS_OK) << line;
        EXPECT_EQ(replay.take(), "") << line;
        start = end + 1;
        count++;
    }
    EXPECT_EQ(count, sizeof seeds / sizeof seeds[0]);
    for (const Seed &s : seeds)
        EXPECT_TRUE(read_back(s.name) == before[s.name]) << s.name;

    // What no set line carries is reported; the rest is still printed.
    const std::string spaced = "exq.with space";
    ASSERT_EQ(kes_config_write_typed(spaced.c_str(), "v", 1, KES_CONFIG_TYPE_STRING), 0);
    ASSERT_EQ(kes_config_write_typed("exq.ok", "v", 1, KES_CONFIG_TYPE_STRING), 0);
    ConsoleCapture refused;
    EXPECT_EQ(cli_run_line("export exq"), CLI_STATUS_FAILED);
    EXPECT_EQ(refused.take(),
              "set exq.ok s:v\n"
              "*** Cannot export \"exq.with space\" (the name does not fit a set line)\n");
    ConsoleCapture none;
    EXPECT_EQ(cli_run_line("export exnone"), CLI_STATUS_FAILED);
    EXPECT_EQ(none.take(), "*** No items match \"exnone..*\"\n");
}

} // namespace
