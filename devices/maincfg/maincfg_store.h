// Settings of the main configuration service stand-in: "cfg." names with
// string or int values, kept in memory and in a text file.
//
// File format, one setting per line:
//   <name> int <decimal value>
//   <name> string <text to the end of the line>
// Blank lines and lines beginning with '#' are ignored; a line that fits
// neither form is skipped.
#ifndef MAINCFG_STORE_H
#define MAINCFG_STORE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct MaincfgValue {
    int32_t type = 0; // KES_CONFIG_TYPE_STRING or KES_CONFIG_TYPE_INT
    std::string text;
    int32_t number = 0;
};

class MaincfgStore
{
  public:
    explicit MaincfgStore(std::string path) : path_(std::move(path)) {}
    // A missing file is an empty store; false only when it cannot be read.
    bool load();
    // Writes the whole file anew (temporary file and rename), mode 0600.
    bool save() const;

    const MaincfgValue *find(const std::string &name) const;
    // Names matching pattern: with a final '*' the text before it is a
    // prefix, without it the name must be equal. Sorted by name.
    std::vector<std::pair<std::string, MaincfgValue>> match(const std::string &pattern) const;
    void set(const std::string &name, const MaincfgValue &value) { values_[name] = value; }
    bool erase(const std::string &name) { return values_.erase(name) > 0; }

    // Checks a name and a value before they are stored: a name below
    // "cfg.", printable, without blanks or '*'; a text without line ends;
    // both within the size limits.
    static bool valid_name(const std::string &name);
    static bool valid_text(const std::string &text);

  private:
    std::string path_;
    std::map<std::string, MaincfgValue> values_;
};

#endif
