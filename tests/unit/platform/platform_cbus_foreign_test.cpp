// A foreign program on the bus (sd-bus used directly, as any D-Bus client
// could) sends malformed and unexpected messages to a cbus program; the
// program refuses or ignores each one, logs it, and goes on serving.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include "cbus.h"
#include "platform_peer.h"
#include "test_support.h"

using namespace testsupport;

namespace
{

const char kProvider[] = "org.vorn.Cbus.Prefix._foreign._"; // prefix "foreign."
const char kPath[] = "/org/vorn/Cbus";
const char kIface[] = "org.vorn.Cbus";
// How long a call may take before the test fails: every answer comes at
// once, but a 16 MiB round trip under the sanitizers on a loaded machine
// takes seconds.
const uint64_t kCallDeadlineUs = 60 * 1000000ull;

class ForeignTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        peer = std::make_unique<Process>(
            platform_peer("target", {"provide foreign.", "filter foreign."}),
            std::map<std::string, std::string>{{"VORN_LOG", "stderr"}});
        ASSERT_TRUE(peer->wait_for_output("READY\n")) << peer->output();
        ASSERT_GE(sd_bus_new(&bus), 0);
        ASSERT_GE(sd_bus_set_address(bus, this->pbus.address().c_str()), 0);
        ASSERT_GE(sd_bus_set_bus_client(bus, 1), 0);
        ASSERT_GE(sd_bus_start(bus), 0);
    }
    void TearDown() override { sd_bus_flush_close_unref(bus); }

    // Sends m and returns the D-Bus error name of the answer ("" for success).
    std::string call(sd_bus_message *m)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message *reply = nullptr;
        int r = sd_bus_call(bus, m, kCallDeadlineUs, &error, &reply);
        std::string name = r < 0 ? (error.name ? error.name : "errno") : "";
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(m);
        return name;
    }
    sd_bus_message *method(const char *member, const char *iface = kIface, const char *path = kPath)
    {
        sd_bus_message *m = nullptr;
        EXPECT_GE(sd_bus_message_new_method_call(bus, &m, kProvider, path, iface, member), 0);
        return m;
    }
    // A well-formed request for subject with the payload, answered by echo.
    std::string echo_request(const std::string &subject, const std::string &payload)
    {
        sd_bus_message *m = method("Request");
        sd_bus_message_append(m, "s", subject.c_str());
        sd_bus_message_append_array(m, 'y', payload.data(), payload.size());
        return call(m);
    }

    PrivateBus pbus;
    std::unique_ptr<Process> peer;
    sd_bus *bus = nullptr;
};

TEST_F(ForeignTest, MalformedAndUnexpectedMessagesAreRefusedAndLogged)
{
    struct Case {
        const char *what;
        std::function<sd_bus_message *()> make;
        const char *error;
    };
    std::vector<Case> cases = {
        {"no payload",
         [&] {
             sd_bus_message *m = method("Request");
             sd_bus_message_append(m, "s", "foreign.x");
             return m;
         },
         SD_BUS_ERROR_INVALID_ARGS},
        {"wrong signature",
         [&] {
             sd_bus_message *m = method("Request");
             sd_bus_message_append(m, "ui", 7u, -1);
             return m;
         },
         SD_BUS_ERROR_INVALID_ARGS},
        {"extra argument",
         [&] {
             sd_bus_message *m = method("Request");
             sd_bus_message_append(m, "s", "foreign.x");
             sd_bus_message_append_array(m, 'y', "ab", 2);
             sd_bus_message_append(m, "s", "more");
             return m;
         },
         SD_BUS_ERROR_INVALID_ARGS},
        {"unknown member", [&] { return method("Explode"); }, SD_BUS_ERROR_UNKNOWN_METHOD},
        {"unknown interface", [&] { return method("Request", "org.example.Other"); },
         SD_BUS_ERROR_UNKNOWN_METHOD},
        {"unknown path", [&] { return method("Request", kIface, "/elsewhere"); },
         SD_BUS_ERROR_UNKNOWN_METHOD},
        {"properties",
         [&] {
             sd_bus_message *m = method("GetAll", "org.freedesktop.DBus.Properties");
             sd_bus_message_append(m, "s", kIface);
             return m;
         },
         SD_BUS_ERROR_UNKNOWN_METHOD},
        {"subject not provided there",
         [&] {
             sd_bus_message *m = method("Request");
             sd_bus_message_append(m, "s", "elsewhere.x");
             sd_bus_message_append_array(m, 'y', "", 0);
             return m;
         },
         "org.vorn.Cbus.Error.NotProvided"},
    };
    for (auto &c : cases)
        EXPECT_EQ(call(c.make()), c.error) << c.what;

    // Malformed signals are ignored (and logged).
    sd_bus_message *s = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(bus, &s, kPath, kIface, "Signal"), 0);
    sd_bus_message_append(s, "s", "foreign.bad");
    ASSERT_GE(sd_bus_send(bus, s, nullptr), 0);
    sd_bus_message_unref(s);
    // (Other members are not even delivered: the match rules name "Signal".)
    ASSERT_GE(sd_bus_message_new_signal(bus, &s, kPath, kIface, "Unknown"), 0);
    sd_bus_message_append(s, "s", "foreign.bad2");
    sd_bus_message_append_array(s, 'y', "", 0);
    ASSERT_GE(sd_bus_send(bus, s, nullptr), 0);
    sd_bus_message_unref(s);

    // A huge request (16 MiB) is served like any other.
    std::string huge(16 << 20, 'h');
    EXPECT_EQ(echo_request("foreign.echo", huge), "");

    // Introspection shows the interface (busctl introspect, dbus-monitor).
    sd_bus_message *m = method("Introspect", "org.freedesktop.DBus.Introspectable");
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    ASSERT_GE(sd_bus_call(bus, m, kCallDeadlineUs, &error, &reply), 0);
    const char *xml = nullptr;
    ASSERT_GE(sd_bus_message_read(reply, "s", &xml), 0);
    EXPECT_NE(std::string(xml).find("<method name=\"Request\">"), std::string::npos);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);

    // Still serving, and every refusal was logged.
    EXPECT_EQ(echo_request("foreign.echo", "ok"), "");
    EXPECT_TRUE(peer->running());
    std::string log = peer->output();
    EXPECT_NE(log.find("refused a malformed cbus request"), std::string::npos) << log;
    EXPECT_NE(log.find("refused an unknown method call: org.vorn.Cbus.Explode"), std::string::npos);
    EXPECT_NE(log.find("refused a request for a subject not provided here"), std::string::npos);
    EXPECT_NE(log.find("ignored a malformed cbus signal"), std::string::npos);
    EXPECT_EQ(log.find("SIG foreign.bad"), std::string::npos);
}

// A foreign provider answers with D-Bus errors the platform does not know:
// the requester gets its failure value for an unknown error reply, never a
// code a service could have answered.
TEST_F(ForeignTest, UnknownErrorReplyIsAFailureOfItsOwn)
{
    ASSERT_GE(sd_bus_request_name(bus, "org.vorn.Cbus.Prefix._alien._", 0), 0);
    Process asker(platform_peer("asker", {"ask alien.one", "ask alien.two"}),
                  {{"VORN_LOG", "stderr"}});
    const char *errors[] = {"com.example.Error.Odd", SD_BUS_ERROR_FAILED};
    for (const char *name : errors) {
        sd_bus_message *m = nullptr;
        ASSERT_TRUE(wait_until([&] {
            sd_bus_message_unref(m);
            m = nullptr;
            sd_bus_process(bus, &m);
            return m && sd_bus_message_is_method_call(m, kIface, "Request") > 0;
        })) << asker.output();
        ASSERT_GE(sd_bus_reply_method_errorf(m, name, "refused here"), 0);
        sd_bus_message_unref(m);
    }
    const std::string code = std::to_string(CBUS_ERR_ERROR_REPLY);
    ASSERT_TRUE(asker.wait_for_output("alien.two failed")) << asker.output();
    EXPECT_TRUE(wait_until([&] {
        std::string out = asker.output();
        size_t first = out.find("ANSWER " + code + " \n");
        return first != std::string::npos &&
               out.find("ANSWER " + code + " \n", first + 1) != std::string::npos;
    })) << asker.output();
    EXPECT_NE(asker.output().find("the request alien.one failed: com.example.Error.Odd: refused "
                                  "here"),
              std::string::npos)
        << asker.output();
}

TEST_F(ForeignTest, ReadableWithBusctl)
{
    // The provider's name and the connection name are listed by busctl.
    RunResult r = run({"busctl", "--address=" + pbus.address(), "list", "--no-pager"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("org.vorn.Cbus.Prefix._foreign._"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("org.vorn.Cbus.Conn._target"), std::string::npos) << r.output;
    // A request made with busctl gets the reply.
    r = run({"busctl", "--address=" + pbus.address(), "call", kProvider, kPath, kIface, "Request",
             "say", "foreign.echo", "2", "104", "105"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "ay 2 104 105\n");
}

} // namespace
