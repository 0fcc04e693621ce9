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
#include <string>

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
    // Stores the value and rewrites the file atomically (temporary file,
    // fsync, rename). False when the file could not be written; the value is
    // kept in memory all the same.
    bool put(const std::string &key, const std::string &value);

  private:
    bool save_locked();

    std::string path_;
    std::mutex mutex_;
    std::map<std::string, std::string> values_;
};

} // namespace settings

#endif
