#include "maincfg_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kes_config_types.h"
#include "kes_io.h"
#include "maincfg_proto.h"

bool MaincfgStore::valid_name(const std::string &name)
{
    // The service holds the names of its own subtree only.
    static const char kSubtree[] = "cfg.";
    if (name.size() <= std::strlen(kSubtree) || name.size() > MAINCFG_NAME_MAX ||
        name.compare(0, std::strlen(kSubtree), kSubtree) != 0)
        return false;
    for (unsigned char c : name)
        if (c <= ' ' || c == 127 || c == '*') return false;
    return true;
}

bool MaincfgStore::valid_text(const std::string &text)
{
    if (text.size() >= MAINCFG_VALUE_MAX) return false;
    for (unsigned char c : text)
        if (c == '\0' || c == '\r' || c == '\n') return false;
    return true;
}

bool MaincfgStore::load()
{
    std::ifstream in(path_);
    if (!in) return errno == ENOENT;
    std::map<std::string, MaincfgValue> loaded;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        size_t sp1 = line.find(' ');
        if (sp1 == std::string::npos) continue;
        size_t sp2 = line.find(' ', sp1 + 1);
        std::string name = line.substr(0, sp1);
        std::string type =
            line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
        std::string rest = sp2 == std::string::npos ? std::string() : line.substr(sp2 + 1);
        if (!valid_name(name)) continue;
        MaincfgValue v;
        if (type == "int") {
            char *end = nullptr;
            errno = 0;
            long n = std::strtol(rest.c_str(), &end, 0);
            if (rest.empty() || *end != '\0' || errno != 0 || n < INT32_MIN || n > INT32_MAX)
                continue;
            v.type = KES_CONFIG_TYPE_INT;
            v.number = int32_t(n);
        } else if (type == "string") {
            if (!valid_text(rest)) continue;
            v.type = KES_CONFIG_TYPE_STRING;
            v.text = rest;
        } else {
            continue;
        }
        loaded[name] = v;
    }
    values_ = std::move(loaded);
    return true;
}

bool MaincfgStore::save() const
{
    std::ostringstream out;
    for (const auto &kv : values_) {
        if (kv.second.type == KES_CONFIG_TYPE_INT)
            out << kv.first << " int " << kv.second.number << "\n";
        else
            out << kv.first << " string " << kv.second.text << "\n";
    }
    // The file holds the device users' passwords: its owner's alone.
    return kes::replace_file(path_, out.str(), 0600);
}

const MaincfgValue *MaincfgStore::find(const std::string &name) const
{
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second;
}

std::vector<std::pair<std::string, MaincfgValue>>
MaincfgStore::match(const std::string &pattern) const
{
    std::vector<std::pair<std::string, MaincfgValue>> out;
    size_t star = pattern.find('*');
    if (star == std::string::npos) {
        if (const MaincfgValue *v = find(pattern)) out.emplace_back(pattern, *v);
        return out;
    }
    std::string prefix = pattern.substr(0, star);
    for (auto it = values_.lower_bound(prefix);
         it != values_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        out.emplace_back(it->first, it->second);
    return out;
}
