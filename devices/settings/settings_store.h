// Settings kept by the settings web service stand-in: a map from the request
// path below /setting/ (as the client sent it, percent escapes and all) to the
// setting's plain text, persisted in one file.
//
// File format: one setting per line, "key=value". In both key and value the
// bytes '%', '=', line ends, other control bytes and bytes from 0x7f up are
// written as %XX (two upper-case hex digits); every other byte stands for
// itself. A line without '=' or with a broken escape is skipped on load.
#ifndef KES_SETTINGS_STORE_H
#define KES_SETTINGS_STORE_H

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace settings
{

std::string file_escape(const std::string &raw);
// Empty optional for a malformed escape.
std::optional<std::string> file_unescape(const std::string &text);

class SettingsStore
{
  public:
    // path empty: settings live in memory only.
    explicit SettingsStore(std::string path) : path_(std::move(path)) {}

    // Reads the file; a missing file is an empty store. False on a read error.
    bool load();
    std::optional<std::string> get(const std::string &key);
    // Stores the value and rewrites the file atomically, mode 0600 (temporary file,
    // fsync, rename). False when the file could not be written; the value
    // served then stays the one the file holds.
    bool put(const std::string &key, const std::string &value);

    // WebDAV's view of the keys: a key "a/b/c" lies in the collections "a"
    // and "a/b", which exist as long as a key lies in them or they were
    // made (MKCOL). Made collections live in memory only. The root
    // collection is the empty key.
    bool is_collection(const std::string &key);
    // Every key and every collection (implied or made) below the
    // collection, with their names relative to the store.
    void members(const std::string &collection, std::vector<std::string> *keys,
                 std::vector<std::string> *collections);
    // False when its parent is not a collection.
    bool make_collection(const std::string &key);
    enum class Erased { done, missing, not_stored };
    // Removes the key, or the collection with everything below it, and
    // rewrites the file; missing when there was nothing of that name;
    // not_stored when the file could not be written, and then nothing is
    // removed.
    Erased erase(const std::string &key);

  private:
    bool save_locked();
    bool is_collection_locked(const std::string &key) const;

    std::string path_;
    std::mutex mutex_;
    std::map<std::string, std::string> values_;
    std::set<std::string> made_collections_;
};

} // namespace settings

#endif
