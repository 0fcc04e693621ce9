// The requester's cache of providers: prefix -> provider bus name, filled
// with one ListNames and kept current from the daemon's NameOwnerChanged
// signals of provider names, which arrive on the connection itself and are
// handled when the connection's messages are dispatched (by the loop, after
// the handler that runs returns).
#ifndef VORN_CBUS_PROVIDERS_H
#define VORN_CBUS_PROVIDERS_H

#include <map>
#include <string>

#include <systemd/sd-bus.h>

namespace cbus
{

class ProviderCache
{
  public:
    using Entry = std::pair<const std::string, std::string>; // prefix, bus name

    ProviderCache() = default;
    ~ProviderCache();
    ProviderCache(const ProviderCache &) = delete;
    ProviderCache &operator=(const ProviderCache &) = delete;

    // Installs the name watch on bus (which must outlive the watch or see
    // unwatch first). 0, or the negative result of the match installation.
    int watch(sd_bus *bus);
    void unwatch();
    bool watching() const { return slot_ != nullptr; }

    // Replaces the cache with the provider names the daemon lists. 0, or the
    // failure value (enum cbus_result) of the listing; *error is set to the
    // daemon's error and must be freed by the caller.
    int refresh(sd_bus_error *error);
    bool filled() const { return filled_; }
    // The next user refreshes first (a cached provider has gone).
    void invalidate() { filled_ = false; }

    // The entry of the longest cached prefix subject begins with, or null.
    // Valid until the cache changes.
    const Entry *lookup(const char *subject) const;
    // Records a provider this program has become itself.
    void add(const std::string &prefix, const std::string &name);

    // The unique bus name of the connection that provides exactly prefix,
    // or "" when none does. Asks the daemon (GetNameOwner, one blocking
    // call) the first time a prefix is asked for; the name watch keeps the
    // answer current afterwards, in the order of the messages this
    // connection receives. 0, or the failure value of the call.
    int owner(const std::string &prefix, std::string *unique);

  private:
    static int on_name_owner_changed(sd_bus_message *m, void *userdata, sd_bus_error *);

    sd_bus *bus_ = nullptr;
    sd_bus_slot *slot_ = nullptr;
    bool filled_ = false;
    std::map<std::string, std::string> providers_;
    // prefix -> unique name of its provider ("" for none), for the prefixes
    // asked for with owner() and every prefix the watch has seen change.
    std::map<std::string, std::string> owners_;
};

} // namespace cbus

#endif
