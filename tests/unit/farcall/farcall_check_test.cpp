// The checks of a message against the settings, read from the real stand-in
// of the main configuration service on a private bus: enabled flag,
// password (with and without a fallback) and trusted numbers.
#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cbus.h"
#include "farcall_guard.h"
#include "farcall_internal.h"
#include "fdloop.h"
#include "config_client_conn.h"
#include "test_support.h"
#include "vorn_config.h"

namespace
{

const std::string kEnabled = "cfg.admin.remote_activation.at_commands.enabled";
const std::string kPassword = "cfg.admin.remote_activation.password";
const std::string kTrusted = "cfg.admin.remote_activation.trusted_numbers.";

cbus_conn_t *client_conn()
{
    return testsupport::config_client_conn("farcall_check_test");
}

struct CheckCase {
    const char *name;
    std::string settings; // the service's file
    const char *fallback; // first line of the fallback file; null: no setting
    const char *from;
    const char *body;
    const char *refusal; // the reason logged; null: accepted
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const CheckCase &c, std::ostream *os)
{
    *os << c.name;
}

std::string base(const std::string &enabled, const std::string &password,
                 const std::string &trusted)
{
    return enabled + password + trusted;
}
const std::string kOn = kEnabled + " int 1\n";
const std::string kPw = kPassword + " string pw\n";
const std::string kAll = kTrusted + "0 string +49*\n";

class CheckSms : public ::testing::TestWithParam<CheckCase>
{
};

TEST_P(CheckSms, Table)
{
    const CheckCase &c = GetParam();
    ASSERT_NE(nullptr, client_conn());
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("settings.txt"), c.settings);
    testsupport::Process service({testsupport::bin("maincfg-service"), dir.file("settings.txt")});
    ASSERT_TRUE(service.wait_for_output("maincfg-service ready")) << service.output();
    if (c.fallback) {
        testsupport::write_file(dir.file("fallback"), std::string(c.fallback) + "\n");
        setenv("FARCALL_FALLBACK_PASSWORD_FILE", dir.file("fallback").c_str(), 1);
    } else {
        unsetenv("FARCALL_FALLBACK_PASSWORD_FILE");
    }
    farcall_load_fallback_password();

    sms_t sms = {};
    std::strncpy(sms.from, c.from, SMS_FROM_MAX);
    std::strncpy(sms.body, c.body, SMS_BODY_SIZE - 1);
    uint32_t mode = 0;
    char command[FARCALL_COMMAND_SIZE] = {0};
    const char *reason = "(not set)";
    // Every case starts with no wrong passwords behind it.
    farcall_guard_reset();
    int rc = farcall_check_sms(&sms, &mode, command, &reason);
    EXPECT_EQ(c.refusal ? FARCALL_REJECTED : FARCALL_OK, rc);
    EXPECT_STREQ(c.refusal, reason);
    if (!c.refusal) {
        EXPECT_EQ(3u, mode);
        EXPECT_STREQ("AT+CSQ", command);
    }
}

const char kBody[] = "ATCO 3 pw +CSQ\r\n";

const CheckCase kCases[] = {
    {"accepted", base(kOn, kPw, kAll), nullptr, "+4912345", kBody, nullptr},
    {"disabled", base(kEnabled + " int 0\n", kPw, kAll), nullptr, "+4912345", kBody,
     "remote AT commands switched off"},
    {"enable_missing", base("", kPw, kAll), nullptr, "+4912345", kBody,
     "remote AT commands switched off"},
    {"enable_not_int", base(kEnabled + " string 1\n", kPw, kAll), nullptr, "+4912345", kBody,
     "remote AT commands switched off"},
    {"enabled_any_nonzero", base(kEnabled + " int -3\n", kPw, kAll), nullptr, "+4912345", kBody,
     nullptr},
    {"wrong_password", base(kOn, kPassword + " string other\n", kAll), nullptr, "+4912345", kBody,
     "wrong password"},
    {"password_case_matters", base(kOn, kPassword + " string PW\n", kAll), nullptr, "+4912345",
     kBody, "wrong password"},
    {"password_prefix_is_not_enough", base(kOn, kPassword + " string pwx\n", kAll), nullptr,
     "+4912345", kBody, "wrong password"},
    {"password_missing_no_fallback", base(kOn, "", kAll), nullptr, "+4912345", kBody,
     "no password to compare with"},
    {"password_missing_fallback_matches", base(kOn, "", kAll), "pw", "+4912345", kBody, nullptr},
    {"password_missing_fallback_differs", base(kOn, "", kAll), "nope", "+4912345", kBody,
     "wrong password"},
    {"password_not_string_uses_fallback", base(kOn, kPassword + " int 5\n", kAll), "pw", "+4912345",
     kBody, nullptr},
    {"fallback_not_used_when_item_readable", base(kOn, kPassword + " string other\n", kAll), "pw",
     "+4912345", kBody, "wrong password"},
    {"no_trusted_numbers", base(kOn, kPw, ""), nullptr, "+4912345", kBody, "number not trusted"},
    {"untrusted_number", base(kOn, kPw, kAll), nullptr, "+3312345", kBody, "number not trusted"},
    {"star_admits_all", base(kOn, kPw, kTrusted + "a string *\n"), nullptr, "777", kBody, nullptr},
    {"plain_item_admits_longer", base(kOn, kPw, kTrusted + "a string 12\n"), nullptr, "123", kBody,
     nullptr},
    {"int_and_empty_items_admit_nobody",
     base(kOn, kPw, kTrusted + "a int 12\n" + kTrusted + "b string \n"), nullptr, "12", kBody,
     "number not trusted"},
    {"second_item_admits", base(kOn, kPw, kTrusted + "a string 99\n" + kTrusted + "b string 12*\n"),
     nullptr, "1234", kBody, nullptr},
    {"items_outside_the_pattern_ignored",
     base(kOn, kPw, "cfg.admin.remote_activation.trusted_numbers_x string *\n"), nullptr, "12",
     kBody, "number not trusted"},
    // A message without a "From:" line has the empty number, which only an
    // item of "*" admits.
    {"no_sender", base(kOn, kPw, kTrusted + "a string *\n"), nullptr, "", kBody, nullptr},
    {"no_command_form", base(kOn, kPw, kAll), nullptr, "+4912345", "hello\n", "not a command"},
    {"no_command_text", base(kOn, kPw, kAll), nullptr, "+4912345", "ATCO 3 pw\n",
     "incomplete command"},
    {"no_sender_untrusted", base(kOn, kPw, kAll), nullptr, "", kBody, "number not trusted"},
    {"lower_case_keyword", base(kOn, kPw, kAll), nullptr, "+4912345", "atco 3 pw +CSQ\n",
     "keyword not in capitals"},
    // The number becomes the SMS sender's first argument: only digits and
    // a leading '+', whatever a trusted "*" would admit.
    {"number_as_option", base(kOn, kPw, kTrusted + "a string *\n"), nullptr, "--x", kBody,
     "sender number is not a phone number"},
    {"number_plus_alone", base(kOn, kPw, kTrusted + "a string *\n"), nullptr, "+", kBody,
     "sender number is not a phone number"},
    {"number_with_letters", base(kOn, kPw, kTrusted + "a string *\n"), nullptr, "+49a1", kBody,
     "sender number is not a phone number"},
    {"number_plus_inside", base(kOn, kPw, kTrusted + "a string *\n"), nullptr, "49+1", kBody,
     "sender number is not a phone number"},
    {"number_digits_only", base(kOn, kPw, kTrusted + "a string *\n"), nullptr, "0171", kBody,
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(Settings, CheckSms, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CheckSmsService, NotRunningRejectsEverything)
{
    ASSERT_NE(nullptr, client_conn());
    unsetenv("FARCALL_FALLBACK_PASSWORD_FILE");
    farcall_load_fallback_password();
    sms_t sms = {};
    std::strcpy(sms.from, "+4912345");
    std::strcpy(sms.body, kBody);
    uint32_t mode = 0;
    char command[FARCALL_COMMAND_SIZE];
    EXPECT_EQ(FARCALL_REJECTED, farcall_check_sms(&sms, &mode, command, nullptr));
}

} // namespace
