// A dbus-daemon configured like a device's system bus: the deny-by-default
// policy and limits of a system bus, with the repository's shipped policy
// (devices/bus/vorn-cbus.conf) in its system.d folder, as on a device, and
// beside it the device's own policy of its main configuration service
// (devices/maincfg/maincfg-cbus.conf).
#pragma once

#include "test_support.h"

#include <map>
#include <memory>
#include <string>

namespace testsupport
{

class SystemBus
{
  public:
    // accounts: each `user="NAME"` of the two policies whose NAME is a key
    // is given to the account of its value instead (tests do not run as the
    // services' users, e.g. {{"kescfg", "root"}}). extra: the text of one
    // more policy file for system.d, or "". The constructor starts the
    // daemon and sets CBUS_ADDRESS in this process's environment; the
    // destructor stops it. A daemon that does not start fails the test.
    explicit SystemBus(const std::map<std::string, std::string> &accounts = {},
                       const std::string &extra = "");
    const std::string &address() const { return address_; }
    // The policy as installed in system.d (after the account changes).
    const std::string &policy() const { return policy_; }

  private:
    TempDir dir_;
    std::unique_ptr<Process> daemon_;
    std::string address_;
    std::string policy_;
};

// The name of the account this test program runs as.
std::string current_user();

} // namespace testsupport
