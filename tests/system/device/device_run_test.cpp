// The run command (scripts/run-device.sh) under a job-control shell on a
// real pty, with the programs of this build: Control-Z at the operator
// tool's prompt stops only the tool and the script around it, while the bus
// and the services go on answering a second terminal.
#include <gtest/gtest.h>

#include <libgen.h>
#include <signal.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace
{

using testsupport::milliseconds;

const char kPrompt[] = "!>> ";

std::string bin_dir()
{
    std::string path = testsupport::bin("kescfg");
    return std::string(dirname(&path[0]));
}

// What a second terminal gets from the device: the value of one kescfg
// setting and one setting of the main configuration service.
struct Answers {
    testsupport::RunResult kescfg;
    testsupport::RunResult maincfg;
};

Answers ask_device(const std::string &address)
{
    std::map<std::string, std::string> env{{"CBUS_ADDRESS", address}, {"CBUS_TIMEOUT_MS", "3000"}};
    return {testsupport::run({testsupport::bin("kescfg_cli"), "val", "kescfg.net.mode"}, env),
            testsupport::run({testsupport::bin("maincfg-ctl"), "get",
                              "cfg.admin.remote_activation.at_commands.enabled"},
                             env)};
}

TEST(DeviceRun, ControlZStopsOnlyTheOperatorTool)
{
    testsupport::TempDir dev;
    std::map<std::string, std::string> env{
        {"KES_DEVICE_DIR", dev.path()},
        {"KES_RUN_BIN", bin_dir()},
        {"KES_HTTP_PORT", std::to_string(testsupport::free_tcp_port())},
        {"FARCALL_ATSHELL_PORT", std::to_string(testsupport::free_tcp_port())},
        {"PS1", "shell$ "},
        {"TERM", "dumb"},
        {"INPUTRC", "/dev/null"},
        {"HISTFILE", "/dev/null"},
        {"VORN_LOG", "syslog"},
    };
    testsupport::PtyProcess shell({"/bin/bash", "--norc", "--noprofile", "-i"}, env);
    ASSERT_TRUE(shell.wait_for_output("shell$ ")) << shell.output();
    shell.clear_output();
    shell.send(testsupport::src("scripts/run-device.sh") + "\r");
    ASSERT_TRUE(shell.wait_for_output(kPrompt, milliseconds(60000))) << shell.output();

    const std::string out = shell.output();
    const std::string mark = "bus:      ";
    size_t at = out.find(mark);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string address = out.substr(at + mark.size(), out.find('\r', at) - at - mark.size());

    Answers before = ask_device(address);
    ASSERT_EQ(before.kescfg.status, 0) << before.kescfg.output;
    EXPECT_EQ(before.kescfg.output, "off");

    shell.clear_output();
    shell.send("\x1a");
    ASSERT_TRUE(shell.wait_for_output("Stopped")) << shell.output();
    ASSERT_TRUE(shell.wait_for_output("shell$ ")) << shell.output();

    // The tool is stopped; the device is not.
    Answers stopped = ask_device(address);
    EXPECT_EQ(stopped.kescfg.status, 0) << stopped.kescfg.output;
    EXPECT_EQ(stopped.kescfg.output, "off");
    EXPECT_EQ(stopped.maincfg.status, 0) << stopped.maincfg.output;

    // The stopped tool is killed with its command, which then cannot stop
    // the services itself: they are listed for that in services.pid.
    // (Resuming the tool with fg is the operator tool's own test.)
    shell.clear_output();
    shell.send("kill -KILL %1; wait; echo job-gone\r");
    EXPECT_TRUE(shell.wait_for_output("job-gone\r\n")) << shell.output();
    const std::string listed = testsupport::read_file(dev.file("run/services.pid"));
    int services = 0;
    size_t pos = 0;
    while (pos < listed.size()) {
        size_t nl = listed.find('\n', pos);
        if (nl == std::string::npos) nl = listed.size();
        int pid = std::atoi(listed.substr(pos, nl - pos).c_str());
        if (pid > 0 && kill(pid, SIGTERM) == 0) services++;
        pos = nl + 1;
    }
    EXPECT_EQ(services, 6) << listed; // bus, settings, kescfg, maincfg, atshell, farcall
    EXPECT_TRUE(testsupport::wait_until([&] { return ask_device(address).kescfg.status != 0; }))
        << "the device still answers after its services were stopped";
    shell.send("exit\r");
    EXPECT_EQ(shell.wait_exit(), 0);
}

} // namespace
