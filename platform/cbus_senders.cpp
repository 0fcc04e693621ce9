// The credentials cache of a provider; cbus_senders.h states the contract.
#include "cbus_senders.h"

#include <errno.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

#include "cbus_names.h"
#include "kes_log_window.h"
#include "vell.h"

namespace cbus
{

namespace
{

// Every name that leaves the bus: its NameOwnerChanged has no new owner.
const char kNameLeftRule[] = "type='signal',sender='org.freedesktop.DBus',interface='org."
                             "freedesktop.DBus',member='NameOwnerChanged',arg2=''";

// Lines about senders the daemon cannot vouch for, which any program can
// cause: at most this many a window, then a count.
kes::LogWindow g_unknown_log(10, 10);

} // namespace

void log_cannot_learn(const char *unique, int result)
{
    if (g_unknown_log.admit_now(LOG_WARNING, "cbus: %d more senders could not be told apart\n"))
        vell_slog(LOG_WARNING, "cbus: cannot learn who %s is: %s\n", unique, strerror(-result));
}

int parse_credentials(sd_bus_message *reply, cbus_sender_t *out)
{
    bool have_uid = false, have_groups = false;
    int res = 0;
    int r = sd_bus_message_enter_container(reply, 'a', "{sv}");
    while (r > 0 && res == 0 && (r = sd_bus_message_enter_container(reply, 'e', "sv")) > 0) {
        const char *key = nullptr;
        r = sd_bus_message_read(reply, "s", &key);
        if (r < 0) break;
        if (strcmp(key, "UnixUserID") == 0) {
            r = sd_bus_message_read(reply, "v", "u", &out->uid);
            have_uid = r >= 0;
        } else if (strcmp(key, "UnixGroupIDs") == 0) {
            const void *ids = nullptr;
            size_t size = 0;
            r = sd_bus_message_enter_container(reply, 'v', "au");
            if (r >= 0) r = sd_bus_message_read_array(reply, 'u', &ids, &size);
            if (r >= 0) r = sd_bus_message_exit_container(reply);
            if (r >= 0 && size / sizeof(uint32_t) > CBUS_SENDER_GROUPS_MAX) res = CBUS_ERR_TOO_BIG;
            if (r >= 0 && res == 0) {
                out->ngroups = (unsigned)(size / sizeof(uint32_t));
                memcpy(out->groups, ids, out->ngroups * sizeof(uint32_t));
                have_groups = true;
            }
        } else {
            r = sd_bus_message_skip(reply, "v");
        }
        if (r >= 0) r = sd_bus_message_exit_container(reply);
        if (r >= 0) r = 1;
    }
    if (res < 0) return res;
    // A daemon that does not tell both cannot vouch for the sender.
    if (r < 0 || !have_uid || !have_groups) return CBUS_ERR_ERROR_REPLY;
    return 0;
}

SenderCache::~SenderCache()
{
    unwatch();
}

int SenderCache::watch(sd_bus *bus, cbus_conn_t *conn, cbus_sender_cb handler, void *user)
{
    unwatch();
    int r = sd_bus_add_match(bus, &slot_, kNameLeftRule, on_name_left, this);
    if (r < 0) {
        slot_ = nullptr;
        return r;
    }
    bus_ = bus;
    conn_ = conn;
    handler_ = handler;
    user_ = user;
    return 0;
}

void SenderCache::unwatch()
{
    for (auto &e : entries_)
        e.second.call = sd_bus_slot_unref(e.second.call);
    entries_.clear();
    slot_ = sd_bus_slot_unref(slot_);
    bus_ = nullptr;
}

int SenderCache::lookup(const char *unique, cbus_sender_t *out)
{
    memset(out, 0, sizeof *out);
    if (!bus_ || !unique || strlen(unique) >= sizeof out->name) return CBUS_ERR_INVALID;
    auto it = entries_.find(unique);
    if (it != entries_.end()) {
        if (it->second.result == 0) *out = it->second.who;
        return it->second.result;
    }
    Entry &e = entries_[unique];
    e.cache = this;
    e.name = unique;
    int r = sd_bus_call_method_async(bus_, &e.call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetConnectionCredentials",
                                     on_credentials, &e, "s", unique);
    if (r < 0) {
        int res = call_failure(r, nullptr, nullptr, sd_bus_is_open(bus_) > 0);
        entries_.erase(unique);
        log_cannot_learn(unique, res);
        return res;
    }
    return CBUS_ERR_PENDING;
}

int SenderCache::on_credentials(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    auto *e = static_cast<Entry *>(userdata);
    SenderCache *cache = e->cache;
    std::string name = e->name; // e may go with the handler's work
    e->call = sd_bus_slot_unref(e->call);
    int result;
    if (sd_bus_message_is_method_error(m, nullptr)) {
        const sd_bus_error *error = sd_bus_message_get_error(m);
        result =
            sd_bus_error_has_name(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER)
                ? CBUS_ERR_SENDER_GONE
                : call_failure(-EIO, error ? error->name : nullptr,
                               error ? error->message : nullptr, sd_bus_is_open(cache->bus_) > 0);
    } else {
        cbus_sender_t found;
        memset(&found, 0, sizeof found);
        result = parse_credentials(m, &found);
        if (result == 0) {
            snprintf(found.name, sizeof found.name, "%s", name.c_str());
            e->who = found;
        }
    }
    e->result = result;
    if (result != 0) log_cannot_learn(name.c_str(), result);
    // A failure of the question itself (a time-out, the daemon gone) is no
    // answer about the sender: the next lookup asks again. A name that has
    // left is forgotten too: it can send nothing more.
    if (result != 0 && result != CBUS_ERR_TOO_BIG && result != CBUS_ERR_ERROR_REPLY)
        cache->entries_.erase(name);
    if (cache->handler_) cache->handler_(cache->conn_, name.c_str(), result, cache->user_);
    return 1;
}

int SenderCache::on_name_left(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    auto *cache = static_cast<SenderCache *>(userdata);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (!name || name[0] != ':' || (new_owner && *new_owner)) return 0;
    auto it = cache->entries_.find(name);
    // One still being asked about is answered first (the daemon answers in
    // order); the answer then says it has gone.
    if (it != cache->entries_.end() && !it->second.call) cache->entries_.erase(it);
    return 0;
}

} // namespace cbus
