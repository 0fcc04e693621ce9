/*
 * Builds a private folder holding a bus configuration and its policy files, runs dbus-daemon on it
 * as a child process, and publishes the daemon's address through CBUS_ADDRESS. The policy texts
 * are read from the source tree and have their account names swapped before being written out. All
 * files must be in place before the daemon starts, since it loads them at startup. Code that
 * connects through CBUS_ADDRESS has to do so after construction.
 */
#include "system_bus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport
{

namespace
{

// The deny-by-default policy of a system bus and its limit of 128 pending
// replies per connection, with the policy files of system.d below dir.
std::string system_like_config(const std::string &dir)
{
    // The includedir comes last because later D-Bus rules override earlier ones: the files in
    // system.d can then allow names and calls that the default policy denies.
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:tmpdir=)" +
           dir + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
  </policy>
  <limit name="max_replies_per_connection">128</limit>
  <includedir>)" +
           dir + R"(/system.d</includedir>
</busconfig>
)";
}

} // namespace

SystemBus::SystemBus(const std::map<std::string, std::string> &accounts, const std::string &extra)
{
    policy_ = read_file(src("devices/bus/vorn-cbus.conf"));
    std::string device_policy = read_file(src("devices/maincfg/maincfg-cbus.conf"));
    for (const auto &[from, to] : accounts) {
        // The quotes belong to the match, so a key "kes" leaves user="kescfg" alone.
        std::string was = "user=\"" + from + "\"", now = "user=\"" + to + "\"";
        bool found = false;
        for (std::string *text : {&policy_, &device_policy})
            for (size_t at; (at = text->find(was)) != std::string::npos; found = true)
                text->replace(at, was.size(), now);
        EXPECT_TRUE(found) << "neither the shipped policy nor the device's names " << was;
    }
    // Peers under other accounts connect to the socket in dir_.
    chmod(dir_.path().c_str(), 0755);
    mkdir(dir_.file("system.d").c_str(), 0755);
    write_file(dir_.file("system.d/vorn-cbus.conf"), policy_);
    write_file(dir_.file("system.d/maincfg-cbus.conf"), device_policy);
    if (!extra.empty()) write_file(dir_.file("system.d/extra.conf"), extra);
    write_file(dir_.file("bus.conf"), system_like_config(dir_.path()));
    // The daemon picks its own socket name under tmpdir, so the printed address is the way to
    // learn it; --nofork keeps it the very child that daemon_ holds.
    daemon_ = std::make_unique<Process>(std::vector<std::string>{
        "dbus-daemon", "--config-file=" + dir_.file("bus.conf"), "--print-address", "--nofork"});
    // Standard error is merged in (the daemon may warn first).
    std::string out;
    // Waiting for the newline after "unix:" keeps an address that arrives in pieces from being cut
    // short.
    EXPECT_TRUE(wait_until([&] {
        out = daemon_->output();
        size_t at = out.find("unix:");
        return at != std::string::npos && out.find('\n', at) != std::string::npos;
    })) << out;
    size_t start = out.find("unix:");
    // EXPECT_TRUE does not end the constructor, so without an address it stops here, leaving
    // address_ empty and CBUS_ADDRESS unchanged.
    if (start == std::string::npos) return;
    address_ = out.substr(start, out.find('\n', start) - start);
    setenv("CBUS_ADDRESS", address_.c_str(), 1);
}

std::string current_user()
{
    struct passwd *pw = getpwuid(getuid());
    // A user id without a passwd entry gives an empty string.
    return pw ? pw->pw_name : "";
}

} // namespace testsupport
