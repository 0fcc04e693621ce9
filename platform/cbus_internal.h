// The state of a cbus connection, shared by the parts of the platform bus:
// cbus.cpp (connections, sending, requests), cbus_dispatch.cpp (incoming
// messages and the current sender). Nothing outside platform/ includes it.
#ifndef VORN_CBUS_INTERNAL_H
#define VORN_CBUS_INTERNAL_H

#include <time.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include "cbus.h"
#include "cbus_providers.h"
#include "cbus_senders.h"

namespace cbus
{

// One incoming message while it can still be answered: the message being
// handled, or one saved with cbus_store_sender_ctx. When the last reference
// to an unanswered request goes, the request is answered with the error
// NotAnswered, so that neither this program nor the daemon keeps it.
struct Pending {
    sd_bus_message *msg = nullptr;
    bool request = false;
    bool answered = false;
    // Points into msg's body, which lives as long as the reference held here.
    const char *subject;

    Pending(sd_bus_message *m, bool req, const char *subj);
    ~Pending();
    Pending(const Pending &) = delete;
    Pending &operator=(const Pending &) = delete;
};
using PendingPtr = std::shared_ptr<Pending>;

struct ClientCb {
    std::string prefix;
    cbus_client_signal_cb fn;
    void *user;
};

// The filter of every message on a connection's bus (installed by
// cbus_conn_create); userdata is the cbus_conn.
int on_message(sd_bus_message *m, void *userdata, sd_bus_error *);

// Releases a connection whose handlers have all returned.
void really_destroy(cbus_conn *c);

} // namespace cbus

struct cbus_conn {
    std::string name;
    std::string address; // empty: the system bus
    _fdloop_t *loop = nullptr;
    sd_bus *bus = nullptr;
    std::string unique;
    cbus_rx_cb on_signal = nullptr, on_request = nullptr, on_other = nullptr;
    cbus_lost_cb on_lost = nullptr; // null: log and end the program
    void *lost_user = nullptr;
    std::vector<std::string> provided;      // prefixes this connection serves
    std::vector<std::string> filters;       // signal prefixes
    std::set<std::string> match_rules;      // installed daemon match rules
    std::vector<sd_bus_slot *> slots;       // the message filter's slot
    std::vector<sd_bus_slot *> match_slots; // the signal match rules' slots
    std::vector<cbus::ClientCb> client_cbs;
    cbus::ProviderCache providers;
    cbus::SenderCache senders; // watching once cbus_conn_set_sender_cb was called
    // The sender being handled, or the one made current by
    // cbus_copy_sender_ctx (then current_from_copy).
    cbus::PendingPtr current;
    bool current_from_copy = false;
    std::vector<cbus::PendingPtr> dispatching; // messages whose handlers run
    int depth = 0;
    bool destroy_pending = false;
    bool lost = false; // the loss was reported
    // Rate limit of log lines about foreign messages.
    time_t bad_window = 0;
    int bad_count = 0;
};

#endif
