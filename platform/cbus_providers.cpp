// The provider cache of a requester and its name watch; cbus_providers.h
// states the contract.
#include "cbus_providers.h"

#include "cbus.h"
#include "cbus_names.h"

namespace cbus
{

// Answers two questions for a requester: which provider serves a subject, and which connection
// currently owns a prefix. refresh() fills providers_ from a full listing and owner() fills
// owners_ one prefix at a time, while the name watch updates both maps as ownership changes.
// watch() has to succeed first, because the daemon calls go out through the bus_ it stores.
ProviderCache::~ProviderCache()
{
    unwatch();
}

int ProviderCache::watch(sd_bus *bus)
{
    // Drops an earlier slot first, since overwriting slot_ would lose the only reference to it.
    unwatch();
    int r =
        sd_bus_add_match(bus, &slot_, provider_watch_rule().c_str(), on_name_owner_changed, this);
    if (r < 0) {
        slot_ = nullptr;
        return r;
    }
    bus_ = bus;
    return 0;
}

void ProviderCache::unwatch()
{
    // Unref accepts null and returns null, so repeated calls are harmless and watching() turns
    // false.
    slot_ = sd_bus_slot_unref(slot_);
    bus_ = nullptr;
}

int ProviderCache::on_name_owner_changed(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    auto *cache = static_cast<ProviderCache *>(userdata);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    std::string prefix;
    if (!name_to_prefix(name, &prefix)) return 0;
    if (new_owner && *new_owner)
        cache->providers_[prefix] = name;
    else
        cache->providers_.erase(prefix);
    // An empty string records a known absence, so owner() can answer without asking the daemon.
    cache->owners_[prefix] = new_owner ? new_owner : "";
    return 0;
}

int ProviderCache::owner(const std::string &prefix, std::string *unique)
{
    unique->clear();
    auto known = owners_.find(prefix);
    if (known != owners_.end()) {
        *unique = known->second;
        return 0;
    }
    std::string name = prefix_to_name(prefix);
    if (name.empty()) return 0; // too long to be provided at all
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetNameOwner", &error, &reply, "s",
                               name.c_str());
    if (r < 0) {
        bool none = sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
        // A name without an owner is a valid answer and is cached; other failures are not, so the
        // next call asks again.
        int res = none ? 0 : call_failure(r, error.name, error.message, sd_bus_is_open(bus_) > 0);
        sd_bus_error_free(&error);
        if (none) owners_[prefix] = "";
        return res;
    }
    const char *found = nullptr;
    r = sd_bus_message_read(reply, "s", &found);
    // found points into reply, so it is copied before the unref.
    if (r >= 0 && found) {
        *unique = found;
        owners_[prefix] = found;
    }
    sd_bus_message_unref(reply);
    return r < 0 ? CBUS_ERR_BAD_REPLY : 0;
}

int ProviderCache::refresh(sd_bus_error *error)
{
    sd_bus_message *reply = nullptr;
    int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ListNames", error, &reply, "");
    if (r < 0) return call_failure(r, error->name, error->message, sd_bus_is_open(bus_) > 0);
    std::map<std::string, std::string> found;
    r = sd_bus_message_enter_container(reply, 'a', "s");
    if (r >= 0) {
        const char *name;
        while (sd_bus_message_read(reply, "s", &name) > 0) {
            std::string prefix;
            // Unique names and unrelated services fail the conversion and are left out.
            if (name_to_prefix(name, &prefix)) found[prefix] = name;
        }
    }
    sd_bus_message_unref(reply);
    providers_.swap(found);
    filled_ = true;
    return 0;
}

const ProviderCache::Entry *ProviderCache::lookup(const char *subject) const
{
    const Entry *best = nullptr;
    // With "kes." and "kes.config." cached, subject "kes.config.read" selects the second.
    for (auto &kv : providers_)
        if ((!best || kv.first.size() > best->first.size()) && starts_with(subject, kv.first))
            best = &kv;
    return best;
}

void ProviderCache::add(const std::string &prefix, const std::string &name)
{
    // Until a refresh has filled the map, an addition is skipped, as that refresh replaces the
    // whole map.
    if (filled_) providers_[prefix] = name;
}

} // namespace cbus
