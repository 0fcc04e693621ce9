// The rules of farcall that need no bus: the command form, the trusted
// numbers, the replies and the SMS sender (the real sendsms stand-in), and
// the deployment settings.
#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "farcall_internal.h"
#include "farcall_test_util.h"
#include "test_support.h"

using farcalltest::SentSms;

namespace
{

struct CommandCase {
    const char *name;
    std::string body;
    bool accepted;
    uint32_t mode;
    std::string password;
    std::string command;
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const CommandCase &c, std::ostream *os)
{
    *os << c.name;
}

class CommandForm : public ::testing::TestWithParam<CommandCase>
{
};

TEST_P(CommandForm, Table)
{
    const CommandCase &c = GetParam();
    uint32_t mode = 77;
    char password[FARCALL_PASSWORD_WORD_MAX + 1] = {0};
    char command[FARCALL_COMMAND_SIZE];
    int rc = farcall_parse_command(c.body.c_str(), &mode, password, command);
    ASSERT_EQ(c.accepted ? FARCALL_OK : FARCALL_REJECTED, rc);
    if (!c.accepted) return;
    EXPECT_EQ(c.mode, mode);
    EXPECT_EQ(c.password, std::string(password));
    EXPECT_EQ(c.command, std::string(command));
}

const CommandCase kCommandCases[] = {
    {"plain", "ATCO 1 secret +CSQ\n", true, 1, "secret", "AT+CSQ"},
    {"crlf", "ATCO 3 secret +CSQ\r\n", true, 3, "secret", "AT+CSQ"},
    {"no_line_end", "ATCO 0 pw I", true, 0, "pw", "ATI"},
    {"runs_of_blanks", "ATCO   2   pw    +CGMI=1 ; x\n", true, 2, "pw", "AT+CGMI=1 ; x"},
    {"large_mode", "ATCO 4294967295 pw I\n", true, 4294967295u, "pw", "ATI"},
    // Read as on the 32-bit device: beyond 32 bits the mode is the largest
    // one, never the low bits of a wider number.
    {"mode_beyond_32_bits", "ATCO 4294967297 pw I\n", true, 4294967295u, "pw", "ATI"},
    {"mode_beyond_64_bits", "ATCO 99999999999999999999 pw I\n", true, 4294967295u, "pw", "ATI"},
    {"negative_mode_wraps", "ATCO -1 pw I\n", true, 4294967295u, "pw", "ATI"},
    {"negative_mode_of_32_bits", "ATCO -4294967295 pw I\n", true, 1, "pw", "ATI"},
    {"negative_mode_beyond_32_bits", "ATCO -4294967297 pw I\n", true, 4294967295u, "pw", "ATI"},
    {"plus_sign", "ATCO +3 pw I\n", true, 3, "pw", "ATI"},
    {"password_split_after_30", "ATCO 1 " + std::string(35, 'p') + " +CSQ\n", true, 1,
     std::string(30, 'p'), "ATppppp +CSQ"},
    {"no_command_text", "ATCO 1 secret\n", false, 0, "", ""},
    {"blank_command_text", "ATCO 1 secret   \r\n", false, 0, "", ""},
    {"lower_case_keyword", "atco 1 secret +CSQ\n", false, 0, "", ""},
    {"keyword_not_at_start", " ATCO 1 secret +CSQ\n", false, 0, "", ""},
    {"mode_not_a_number", "ATCO x secret +CSQ\n", false, 0, "", ""},
    {"empty_body", "", false, 0, "", ""},
    {"keyword_alone", "ATCO\n", false, 0, "", ""},
    {"long_command_text", "ATCO 1 pw " + std::string(389, 'c'), true, 1, "pw",
     "AT" + std::string(389, 'c')},
};

INSTANTIATE_TEST_SUITE_P(Bodies, CommandForm, ::testing::ValuesIn(kCommandCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A trusted-number item as the configuration client hands it out.
struct Item {
    int32_t type;
    std::string text;
};

struct TrustCase {
    const char *name;
    std::vector<Item> items;
    const char *number;
    bool trusted;
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const TrustCase &c, std::ostream *os)
{
    *os << c.name;
}

class TrustedNumbers : public ::testing::TestWithParam<TrustCase>
{
};

TEST_P(TrustedNumbers, Table)
{
    const TrustCase &c = GetParam();
    std::vector<std::string> texts;
    for (const Item &i : c.items)
        texts.push_back(i.text);
    std::vector<kes_config_item_t> items;
    int32_t number_value = 12;
    for (size_t i = 0; i < c.items.size(); i++) {
        kes_config_item_t it = {};
        it.type = c.items[i].type;
        it.name = "cfg.admin.remote_activation.trusted_numbers.x";
        if (it.type == KES_CONFIG_TYPE_INT) {
            it.value = &number_value;
            it.length = sizeof number_value;
        } else {
            it.value = &texts[i][0];
            it.length = uint32_t(texts[i].size() + 1);
        }
        items.push_back(it);
    }
    EXPECT_EQ(c.trusted ? FARCALL_OK : FARCALL_REJECTED,
              farcall_number_trusted(items.data(), uint32_t(items.size()), c.number));
}

constexpr int32_t S = KES_CONFIG_TYPE_STRING;
constexpr int32_t I = KES_CONFIG_TYPE_INT;

const TrustCase kTrustCases[] = {
    {"star_admits_all", {{S, "*"}}, "+49123", true},
    {"prefix_star_admits_longer", {{S, "12*"}}, "123", true},
    {"prefix_star_admits_equal", {{S, "12*"}}, "12", true},
    {"prefix_star_refuses_other", {{S, "12*"}}, "13", false},
    {"prefix_star_refuses_shorter", {{S, "12*"}}, "1", false},
    {"plain_admits_equal", {{S, "12"}}, "12", true},
    {"plain_admits_longer", {{S, "12"}}, "123", true},
    {"plain_refuses_shorter", {{S, "12"}}, "1", false},
    {"empty_item_refuses", {{S, ""}}, "12", false},
    {"int_item_refuses", {{I, ""}}, "12", false},
    {"no_items", {}, "12", false},
    {"star_first_admits_all", {{S, "*45"}}, "999", true},
    {"later_item_admits", {{S, "9*"}, {I, ""}, {S, ""}, {S, "+49*"}}, "+4912", true},
    {"none_of_several", {{S, "9*"}, {S, "+48"}}, "+4912", false},
};

INSTANTIATE_TEST_SUITE_P(Items, TrustedNumbers, ::testing::ValuesIn(kTrustCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Replies go through the real sendsms stand-in into a private log.
class WithSendsms : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        log_ = dir_.file("sent.log");
        setenv("FARCALL_SENDSMS", testsupport::bin("sendsms-sim").c_str(), 1);
        setenv("SENDSMS_LOG", log_.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("FARCALL_SENDSMS");
        unsetenv("SENDSMS_LOG");
    }
    std::vector<SentSms> sent() const { return farcalltest::read_sendsms_log(log_); }

    testsupport::TempDir dir_;
    std::string log_;
};

struct ReplyCase {
    const char *name;
    std::string response;
    uint32_t mode;
    std::vector<std::string> texts;
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const ReplyCase &c, std::ostream *os)
{
    *os << c.name;
}

class SendReply : public WithSendsms, public ::testing::WithParamInterface<ReplyCase>
{
};

TEST_P(SendReply, Table)
{
    const ReplyCase &c = GetParam();
    send_reply("+4912345", c.response.c_str(), c.mode);
    std::vector<SentSms> expected;
    for (const std::string &t : c.texts)
        expected.push_back({"+4912345", t});
    EXPECT_EQ(expected, sent());
}

const std::string kCsq = "+CSQ: 21,99\r\n\r\nOK";
const std::string kLongBody(990, 'x');

const ReplyCase kReplyCases[] = {
    {"ok_mode1", kCsq, 1, {"ATCO:OK : +CSQ: 21,99\r\n\r\n"}},
    {"ok_mode3_no_trailer", kCsq, 3, {"ATCO:OK : +CSQ: 21,99\r\n\r\n"}},
    {"ok_mode2_sends_nothing", kCsq, 2, {}},
    {"ok_alone", "OK", 1, {"ATCO:OK"}},
    {"error_mode2", "ERROR", 2, {"ATCO:ERROR"}},
    {"error_wins_over_ok", "+CME ERROR: 10\r\n\r\nOK", 1, {"ATCO:ERROR : +CME "}},
    {"error_and_trailer_mode3", "+CME ERROR: 10\r\n\r\nOK", 3, {"ATCO:ERROR : +CME ", "OK"}},
    {"trailer_mode3", "OK\r\n+CREG: 0,1\r\nmore", 3, {"ATCO:OK", "+CREG: 0,1\r\nmore"}},
    {"trailer_mode2_without_status", "OK\r\n+CREG: 0,1", 2, {"+CREG: 0,1"}},
    {"trailer_mode1_dropped", "OK\r\n+CREG: 0,1", 1, {"ATCO:OK"}},
    {"rest_of_result_line_dropped", "ERROR here\r\n", 3, {"ATCO:ERROR"}},
    {"empty_response", "", 1, {}},
    {"no_result_word", "+CSQ: 21,99", 3, {}},
    {"mode0", "OK", 0, {}},
    {"mode4", "ERROR", 4, {}},
    // The status text is cut at its buffer: 999 characters.
    {"long_body_is_cut",
     kLongBody + "\r\nERROR",
     1,
     {("ATCO:ERROR : " + kLongBody + "\r\n").substr(0, FARCALL_STATUS_SIZE - 1)}},
};

INSTANTIATE_TEST_SUITE_P(Responses, SendReply, ::testing::ValuesIn(kReplyCases),
                         [](const auto &info) { return std::string(info.param.name); });

using SendSms = WithSendsms;

TEST_F(SendSms, NumberAndTextReachTheSenderUninterpreted)
{
    const std::string marker = dir_.file("ran");
    const std::string number = "+49 1; touch " + marker;
    const std::string text =
        "$(touch " + marker + ") `touch " + marker + "` 'q' \"d\" \\ %s\nline2 *";
    send_sms(number.c_str(), text.c_str());
    EXPECT_EQ((std::vector<SentSms>{{number, text}}), sent());
    struct stat st;
    EXPECT_NE(0, stat(marker.c_str(), &st));
}

// A sender that fails leaves a warning with its status and the number, and
// never the text, which may hold what the modem said.
TEST_F(SendSms, FailedSenderIsLoggedWithItsStatus)
{
    struct Case {
        const char *script;
        std::string logged;
    };
    const Case cases[] = {
        {"exit 3\n", "warning: send_sms: sender for +4977 ended with status 3"},
        {"kill -9 $$\n", "warning: send_sms: sender for +4977 ended by signal 9"},
        {"exit 0\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        testsupport::write_file(dir_.file("sender"), c.script);
        setenv("FARCALL_SENDSMS", dir_.file("sender").c_str(), 1);
        farcalltest::StderrToFile log(dir_.file("log"));
        send_sms("+4977", "secret text");
        std::string text = log.text();
        if (c.logged.empty())
            EXPECT_EQ("", text);
        else
            EXPECT_NE(std::string::npos, text.find(c.logged)) << text;
        EXPECT_EQ(std::string::npos, text.find("secret")) << text;
    }
}

// A sender that hangs is killed at its time-out, with everything it
// started, and the reply counts as sent: farcall goes on.
TEST_F(SendSms, HangingSenderIsKilledAtItsTimeOut)
{
    const std::string pidfile = dir_.file("child.pid");
    testsupport::write_file(dir_.file("sender"), "sleep 600 &\necho $! > " + pidfile + "\nwait\n");
    setenv("FARCALL_SENDSMS", dir_.file("sender").c_str(), 1);
    setenv("FARCALL_SENDSMS_TIMEOUT_MS", "300", 1);
    farcalltest::StderrToFile log(dir_.file("log"));
    send_sms("+4977", "secret text");
    unsetenv("FARCALL_SENDSMS_TIMEOUT_MS");
    std::string text = log.text();
    EXPECT_NE(std::string::npos,
              text.find("warning: send_sms: sender for +4977 killed after 300 ms"))
        << text;
    EXPECT_EQ(std::string::npos, text.find("secret")) << text;
    // The script's own child went with it (gone, or a zombie of whoever
    // adopted it).
    const std::string child = testsupport::read_file(pidfile);
    ASSERT_FALSE(child.empty());
    const std::string stat = "/proc/" + child.substr(0, child.find('\n')) + "/stat";
    EXPECT_TRUE(testsupport::wait_until([&] {
        std::string st = testsupport::read_file(stat);
        size_t paren = st.rfind(')');
        return st.empty() || (paren != std::string::npos && st.compare(paren + 2, 1, "Z") == 0);
    })) << testsupport::read_file(stat);
}

TEST_F(SendSms, MissingSenderScriptIsSurvived)
{
    setenv("FARCALL_SENDSMS", dir_.file("no-such-script").c_str(), 1);
    send_sms("1", "text");
    EXPECT_TRUE(sent().empty());
}

// The signal's data is another process's: whatever it holds, the handler
// reads only within its length.
TEST(OnSmsSignal, PayloadsOfAnyShape)
{
    const std::string unterminated(3, 'a');
    const std::string huge(3 * FARCALL_PATH_MAX, '/');
    const struct {
        const char *subject;
        const void *data;
        unsigned length;
    } cases[] = {
        {"net_sms.received", nullptr, 0},
        {"net_sms.received", nullptr, 100},
        {"net_sms.received", unterminated.data(), unsigned(unterminated.size())},
        {"net_sms.received", huge.data(), unsigned(huge.size())},
        {"net_sms.received", "\0/tmp/x", 7},
        {"net_sms.other", "/tmp/x", 7},
        {nullptr, "/tmp/x", 7},
    };
    ASSERT_EQ(FARCALL_OK, farcall_watch_sms_senders(nullptr, farcall_take_signal));
    for (const auto &c : cases)
        EXPECT_EQ(0, on_sms_signal(nullptr, c.subject, c.data, c.length));
    EXPECT_EQ(nullptr, job_queue);
    EXPECT_EQ(-1, refuse_request(nullptr, "x", "y", 1));
}

// Whoever may send message signals may send many: the signal line is
// bounded (20 in 10 s), the rest only counted.
TEST(OnSmsSignal, SignalLineIsRateLimited)
{
    testsupport::TempDir dir;
    size_t lines = 0;
    {
        farcalltest::StderrToFile log(dir.file("log"));
        const std::string path = dir.file("no-such-file");
        EXPECT_EQ(FARCALL_OK, farcall_watch_sms_senders(nullptr, farcall_take_signal));
        for (int i = 0; i < 30; i++)
            on_sms_signal(nullptr, "net_sms.received", path.c_str(), unsigned(path.size() + 1));
        lines = farcalltest::count_of(log.text(), "SMS signal recv: net_sms.received, data ");
    }
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 20u);
}

TEST(Settings, Defaults)
{
    unsetenv("FARCALL_ATSHELL_PORT");
    unsetenv("FARCALL_SENDSMS");
    unsetenv("FARCALL_TIME_SCALE");
    EXPECT_EQ(5454, farcall_atshell_port());
    EXPECT_STREQ("/app/bin/sendsms", farcall_sendsms_path());
    EXPECT_EQ(20000u, farcall_scaled_ms(20000));
    unsetenv("FARCALL_SENDSMS_TIMEOUT_MS");
    EXPECT_EQ(30000u, farcall_sendsms_timeout_ms());
    for (const char *bad : {"0", "600001", "x", "-5"}) {
        setenv("FARCALL_SENDSMS_TIMEOUT_MS", bad, 1);
        EXPECT_EQ(30000u, farcall_sendsms_timeout_ms()) << bad;
    }
    unsetenv("FARCALL_SENDSMS_TIMEOUT_MS");
}

TEST(Settings, PortAndTimeScale)
{
    const struct {
        const char *value;
        int port;
    } ports[] = {{"6000", 6000}, {"abc", 5454}, {"70000", 5454}, {"0", 5454}, {"", 5454}};
    for (const auto &p : ports) {
        setenv("FARCALL_ATSHELL_PORT", p.value, 1);
        EXPECT_EQ(p.port, farcall_atshell_port()) << p.value;
    }
    unsetenv("FARCALL_ATSHELL_PORT");

    const struct {
        const char *scale;
        unsigned in, out;
    } scales[] = {{"20", 20000, 1000},
                  {"20", 1000, 50},
                  {"1000", 10, 1},
                  {"0", 5000, 5000},
                  {"x", 5000, 5000}};
    for (const auto &s : scales) {
        setenv("FARCALL_TIME_SCALE", s.scale, 1);
        EXPECT_EQ(s.out, farcall_scaled_ms(s.in)) << s.scale;
    }
    unsetenv("FARCALL_TIME_SCALE");
}

TEST(Settings, FallbackPasswordIsTheFilesFirstLine)
{
    testsupport::TempDir dir;
    const struct {
        const char *name;
        const char *content; // null: no file
        bool present;
        const char *password;
    } cases[] = {
        {"two_lines", "s3cret\r\nsecond\n", true, "s3cret"},
        {"no_line_end", "word", true, "word"},
        {"empty_file", "", false, ""},
        {"missing_file", nullptr, false, ""},
    };
    for (const auto &c : cases) {
        std::string path = dir.file(c.name);
        if (c.content) testsupport::write_file(path, c.content);
        setenv("FARCALL_FALLBACK_PASSWORD_FILE", path.c_str(), 1);
        farcall_load_fallback_password();
        char buf[FARCALL_PASSWORD_SIZE] = "unchanged";
        EXPECT_EQ(c.present ? FARCALL_OK : FARCALL_REJECTED,
                  farcall_fallback_password(buf, sizeof buf))
            << c.name;
        if (c.present) {
            EXPECT_STREQ(c.password, buf) << c.name;
        }
    }
    unsetenv("FARCALL_FALLBACK_PASSWORD_FILE");
    farcall_load_fallback_password();
    char buf[FARCALL_PASSWORD_SIZE];
    EXPECT_EQ(FARCALL_REJECTED, farcall_fallback_password(buf, sizeof buf));
}

} // namespace
