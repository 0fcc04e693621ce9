/*
 * Holds the settings in a map and, when it has a path, mirrors them to a text file that is
 * rewritten whole. load fills the map from that file; put and erase change the map first, because
 * save_locked writes what the map holds, and bring the old content back when saving fails.
 * Collections are worked out by scanning for keys below a prefix, plus a set of explicitly made
 * ones that is not saved. Public methods take the mutex; those ending in _locked expect the caller
 * to hold it.
 */
#include "settings_store.h"

#include "kes_hex.h"
#include "kes_io.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace settings
{

namespace
{

bool needs_escape(unsigned char c)
{
    // An escaped '=' lets load split a line at its first '=', an escaped line end keeps a setting
    // on one line, and an escaped '%' keeps unescaping unambiguous.
    return c == '%' || c == '=' || c < 0x20 || c >= 0x7f;
}

} // namespace

std::string file_escape(const std::string &raw)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(raw.size());
    // The unsigned type keeps both digit indexes within 0 to 15 for bytes from 0x80 up; '=' (0x3D)
    // gives digits 3 and 13, so "%3D".
    for (unsigned char c : raw) {
        if (needs_escape(c)) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::optional<std::string> file_unescape(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be present: "%4" has size 2 and fails here, while "%41" has size 3 and
        // passes.
        if (i + 2 >= text.size()) return std::nullopt;
        int byte = kes::hex_byte(text.c_str() + i + 1);
        if (byte == kes::kNotHex) return std::nullopt;
        out += static_cast<char>(byte);
        i += 2;
    }
    return out;
}

bool SettingsStore::load()
{
    std::lock_guard<std::mutex> lock(mutex_);
    values_.clear();
    if (path_.empty()) return true;
    std::ifstream in(path_, std::ios::binary);
    if (!in) return errno == ENOENT;
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto key = file_unescape(line.substr(0, eq));
        auto value = file_unescape(line.substr(eq + 1));
        if (!key || !value) continue;
        // When a key occurs on several lines, the last one wins.
        values_[*key] = *value;
    }
    return !in.bad();
}

std::optional<std::string> SettingsStore::get(const std::string &key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

bool SettingsStore::put(const std::string &key, const std::string &value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    std::optional<std::string> before;
    if (it != values_.end()) before = it->second;
    values_[key] = value;
    // The file is written from values_, so the new value has to be in the map before this call.
    if (save_locked()) return true;
    // What is served stays what the file holds.
    if (before)
        values_[key] = *before;
    else
        values_.erase(key);
    return false;
}

namespace
{

bool below(const std::string &key, const std::string &collection)
{
    // Everything but the root itself lies below the root. For "a", the key "a/b" matches, while
    // "ab/c" fails on the slash and "a/" is too short.
    if (collection.empty()) return !key.empty();
    return key.size() > collection.size() + 1 &&
           key.compare(0, collection.size(), collection) == 0 && key[collection.size()] == '/';
}

} // namespace

// Needs mutex_ held; make_collection and erase call this form because locking the mutex a second
// time would deadlock.
bool SettingsStore::is_collection_locked(const std::string &key) const
{
    if (key.empty() || made_collections_.count(key)) return true;
    for (const auto &kv : values_)
        if (below(kv.first, key)) return true;
    for (const auto &c : made_collections_)
        if (below(c, key)) return true;
    return false;
}

bool SettingsStore::is_collection(const std::string &key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return is_collection_locked(key);
}

void SettingsStore::members(const std::string &collection, std::vector<std::string> *keys,
                            std::vector<std::string> *collections)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::string> found;
    auto add_parents = [&](const std::string &key) {
        // Starts the search behind the collection's own slash, so only deeper parents are added:
        // for "a" and the key "a/b/c/d" the search starts at 2 and adds "a/b" and "a/b/c".
        size_t from = collection.empty() ? 0 : collection.size() + 1;
        for (size_t slash = key.find('/', from); slash != std::string::npos;
             slash = key.find('/', slash + 1))
            found.insert(key.substr(0, slash));
    };
    for (const auto &kv : values_) {
        if (!below(kv.first, collection)) continue;
        keys->push_back(kv.first);
        add_parents(kv.first);
    }
    for (const auto &c : made_collections_) {
        if (!below(c, collection)) continue;
        found.insert(c);
        add_parents(c);
    }
    // The set has merged parents shared by several keys. This replaces the caller's list, whereas
    // keys are appended to theirs.
    collections->assign(found.begin(), found.end());
}

bool SettingsStore::make_collection(const std::string &key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t slash = key.rfind('/');
    // A key without a slash lies in the root, which always exists, so only deeper keys are
    // checked. Making a collection again changes nothing and still returns true.
    if (slash != std::string::npos && !is_collection_locked(key.substr(0, slash))) return false;
    made_collections_.insert(key);
    return true;
}

SettingsStore::Erased SettingsStore::erase(const std::string &key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto values = values_;
    auto made = made_collections_;
    bool found = values_.erase(key) > 0;
    if (!found) {
        // Must be asked before the loops below, since an implied collection is gone once its last
        // key is.
        found = is_collection_locked(key);
        for (auto it = values_.begin(); it != values_.end();)
            it = below(it->first, key) ? values_.erase(it) : std::next(it);
        for (auto it = made_collections_.begin(); it != made_collections_.end();)
            it = (*it == key || below(*it, key)) ? made_collections_.erase(it) : std::next(it);
    }
    if (!found) return Erased::missing;
    if (save_locked()) return Erased::done;
    // What is served stays what the file holds.
    values_.swap(values);
    made_collections_.swap(made);
    return Erased::not_stored;
}

// Needs mutex_ held. Without a path there is nothing to write, which counts as success.
bool SettingsStore::save_locked()
{
    if (path_.empty()) return true;
    std::ostringstream text;
    for (const auto &kv : values_)
        text << file_escape(kv.first) << '=' << file_escape(kv.second) << '\n';

    // A reader (or a restart after a crash) sees either the old file or the
    // new one, never a half-written one; settings may be secrets, so the
    // file is its owner's alone.
    return kes::replace_file(path_, text.str(), 0600);
}

} // namespace settings
