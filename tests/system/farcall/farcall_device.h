// The device around farcall for its end-to-end tests: the shared private
// bus, the main configuration service stand-in with the remote-activation
// settings, an AT shell on a free port (the stand-in, or whatever a test
// starts there), the sendsms stand-in's log and farcall itself. Messages
// come through the delivery tool; what farcall answers is read from the
// sendsms log.
#ifndef FARCALL_DEVICE_H
#define FARCALL_DEVICE_H

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "farcall_test_util.h"
#include "test_support.h"

namespace farcalltest
{

using std::chrono::milliseconds;

// The password is pw1; every number that begins with +49 is trusted.
const char kDeviceSettings[] = "cfg.admin.remote_activation.at_commands.enabled int 1\n"
                               "cfg.admin.remote_activation.password string pw1\n"
                               "cfg.admin.remote_activation.trusted_numbers.0 string +49*\n"
                               "cfg.admin.remote_activation.trusted_numbers.1 int 33\n";

class Device : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        testsupport::shared_bus_address();
        log_ = dir_.file("sent.log");
        testsupport::write_file(dir_.file("settings.txt"), kDeviceSettings);
        maincfg_ = std::make_unique<testsupport::Process>(std::vector<std::string>{
            testsupport::bin("maincfg-service"), dir_.file("settings.txt")});
        ASSERT_TRUE(maincfg_->wait_for_output("maincfg-service ready")) << maincfg_->output();
        port_ = testsupport::free_tcp_port();
    }

    void start_atshell(const std::vector<std::string> &options = {})
    {
        std::vector<std::string> argv = {testsupport::bin("atshell-sim"), "--port",
                                         std::to_string(port_)};
        argv.insert(argv.end(), options.begin(), options.end());
        atshell_ = std::make_unique<testsupport::Process>(argv);
        ASSERT_TRUE(atshell_->wait_for_output("listening")) << atshell_->output();
    }

    std::map<std::string, std::string> farcall_env(const std::string &time_scale) const
    {
        return {{"FARCALL_ATSHELL_PORT", std::to_string(port_)},
                {"FARCALL_SENDSMS", testsupport::bin("sendsms-sim")},
                {"SENDSMS_LOG", log_},
                {"FARCALL_TIME_SCALE", time_scale},
                {"VORN_LOG", "stderr"}};
    }

    // Starts farcall (extra entries add to or replace its environment) and
    // waits until it receives the bus signal: a probe naming no file is sent
    // until farcall logs it.
    void start_farcall(const std::string &time_scale,
                       const std::map<std::string, std::string> &extra = {})
    {
        auto env = farcall_env(time_scale);
        for (const auto &e : extra)
            env[e.first] = e.second;
        farcall_ = std::make_unique<testsupport::Process>(
            std::vector<std::string>{testsupport::bin("farcall")}, env);
        const std::string probe = dir_.file("probe-no-such-file");
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                deliver_path(probe);
                return farcall_->wait_for_output("data " + probe, milliseconds(200));
            },
            milliseconds(15000)))
            << farcall_->output();
    }

    void deliver_path(const std::string &path)
    {
        auto r = testsupport::run({testsupport::bin("sms-deliver"), "--path", path});
        ASSERT_EQ(0, r.status) << r.output;
    }
    void deliver(const std::string &from, const std::string &text)
    {
        auto r = testsupport::run(
            {testsupport::bin("sms-deliver"), "--dir", dir_.path(), "--from", from, text});
        ASSERT_EQ(0, r.status) << r.output;
    }
    void set(const std::string &name, const std::string &type, const std::string &value)
    {
        auto r = testsupport::run({testsupport::bin("maincfg-ctl"), "set", name, type, value});
        ASSERT_EQ(0, r.status) << r.output;
    }

    std::vector<SentSms> sent() const { return read_sendsms_log(log_); }
    bool wait_sent(size_t n, milliseconds deadline = milliseconds(20000))
    {
        return testsupport::wait_until([&] { return sent().size() >= n; }, deadline);
    }
    std::string commands_run() { return atshell_ ? atshell_->output() : std::string(); }

    testsupport::TempDir dir_;
    std::string log_;
    int port_ = 0;
    std::unique_ptr<testsupport::Process> maincfg_;
    std::unique_ptr<testsupport::Process> atshell_;
    std::unique_ptr<testsupport::Process> farcall_;
};

} // namespace farcalltest

#endif
