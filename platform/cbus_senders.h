// The credentials cache of a provider: unique bus name -> the user and groups
// the daemon vouches for, learnt with one asynchronous
// GetConnectionCredentials per name and dropped when the daemon announces
// that the name has left the bus (a NameOwnerChanged signal with no new
// owner, which arrives after every message the name sent). cbus.h states
// the contract (cbus_sender_lookup).
#ifndef VORN_CBUS_SENDERS_H
#define VORN_CBUS_SENDERS_H

#include <map>
#include <string>

#include <systemd/sd-bus.h>

#include "cbus.h"

namespace cbus
{

class SenderCache
{
  public:
    SenderCache() = default;
    ~SenderCache();
    SenderCache(const SenderCache &) = delete;
    SenderCache &operator=(const SenderCache &) = delete;

    // Installs the watch of departing names on bus (one blocking AddMatch)
    // and sets the handler told of each answer. 0, or the negative result.
    int watch(sd_bus *bus, cbus_conn_t *conn, cbus_sender_cb handler, void *user);
    void unwatch();
    bool watching() const { return slot_ != nullptr; }

    // As cbus_sender_lookup.
    int lookup(const char *unique, cbus_sender_t *out);

    // Names known or being asked about (for the bound on memory).
    size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        SenderCache *cache = nullptr;
        std::string name;
        sd_bus_slot *call = nullptr; // the outstanding question, while pending
        int result = CBUS_ERR_PENDING;
        cbus_sender_t who{};
    };
    static int on_credentials(sd_bus_message *m, void *userdata, sd_bus_error *);
    static int on_name_left(sd_bus_message *m, void *userdata, sd_bus_error *);

    sd_bus *bus_ = nullptr;
    sd_bus_slot *slot_ = nullptr;
    cbus_conn_t *conn_ = nullptr;
    cbus_sender_cb handler_ = nullptr;
    void *user_ = nullptr;
    std::map<std::string, Entry> entries_;
};

// The user and groups in a GetConnectionCredentials reply. 0, or a failure
// value of enum cbus_result (CBUS_ERR_TOO_BIG, CBUS_ERR_ERROR_REPLY).
int parse_credentials(sd_bus_message *reply, cbus_sender_t *out);

// Logs "cannot learn who <unique> is: <why>" through the shared window of
// such lines (any program on the bus can cause one).
void log_cannot_learn(const char *unique, int result);

} // namespace cbus

#endif
