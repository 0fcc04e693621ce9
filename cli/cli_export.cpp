// The export command: the items under a path as set lines, so that a
// device's settings can be kept in a file and replayed with "kescfg_cli -f".
//
// Each line must give back the listed type and every value byte through the
// interpreter's line rules: the name is one token of at most 100
// characters; the value text runs from after the name's blanks to the end of
// the line, trailing blanks dropped, and a line holds no line end. So a
// string goes out as "s:<text>" only when those rules keep it whole, and
// otherwise as blob text naming the string type; an int of four bytes as
// "i:<decimal>"; every other value as blob text under its own type. A value
// longer than one write carries goes out as a multi-write ("setm"), which
// carries it. A line of a file run with -f holds CLI_FILE_LINE_MAX
// characters, room for the blob text of the longest value a read delivers,
// so every value the tool can read exports.
//
// A listing reads each value into a bounded buffer of the server's and may
// deliver a long one cut, so every value longer than one write is read
// again alone, as is an item the server listed without reading it (past its
// reply's bound); a value longer than a read delivers is reported, never
// exported cut.
#include "cli_commands.h"

#include "kes_cli.h"
#include "kes_config_client.h"
#include "kes_config_types.h"
#include "vell.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Longest name one set line carries (the interpreter's name token).
constexpr size_t kNameMax = 100;
// Largest value one write carries: the string form adds its terminator.
constexpr uint32_t kWriteMax = KES_CONFIG_WRITE_MAX_VALUE;
constexpr unsigned kPatternSize = 128;
// A value read alone: as much as one read delivers.
constexpr uint32_t kReadSize = KES_CONFIG_READ_MAX_VALUE;
// Blob text: "B<type>/<count>:" (each at most eight hex digits) and nine
// characters for every four bytes.
constexpr size_t kBlobHeadMax = 1 + 8 + 1 + 8 + 1;
constexpr size_t cli_export_blob_chars(size_t bytes)
{
    return kBlobHeadMax + (bytes + 3) / 4 * 9;
}
// "setm <name> b:<blob text>" of the longest value a read delivers, with
// the terminator a string ending in a zero byte goes out with.
static_assert(sizeof "setm " - 1 + kNameMax + sizeof " b:" - 1 +
                      cli_export_blob_chars(kReadSize + 1) <=
                  CLI_FILE_LINE_MAX,
              "a file line carries every value a read delivers");

bool cli_export_plain_text(const unsigned char *text, uint32_t length)
{
    if (length == 0) return true;
    for (uint32_t i = 0; i < length; i++) {
        unsigned char c = text[i];
        if (c == '\0' || c == 0x7f || (c < 0x20 && c != '\t')) return false;
    }
    // The interpreter drops trailing blanks of a line.
    unsigned char last = text[length - 1];
    return last != ' ' && last != '\t';
}

bool cli_export_name_usable(const char *name)
{
    size_t length = strlen(name);
    if (length == 0 || length > kNameMax) return false;
    for (size_t i = 0; i < length; i++) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

// Prints the set line of one item; false, after reporting it, when no set
// line can carry it.
bool cli_export_item(const kes_config_item_t &item)
{
    const auto *value = static_cast<const unsigned char *>(item.value);
    uint32_t length = value ? item.length : 0;
    auto type = static_cast<uint32_t>(item.type);
    if (!cli_export_name_usable(item.name)) {
        cli_error("*** Cannot export \"%s\" (the name does not fit a set line)\n",
                  cli_escaped(item.name).c_str());
        return false;
    }
    if (type == KES_CONFIG_TYPE_INT && length == sizeof(int32_t)) {
        int32_t number;
        memcpy(&number, value, sizeof number);
        vell_printf("set %s i:%d\n", item.name, number);
        return true;
    }
    if (type == KES_CONFIG_TYPE_STRING && length < kWriteMax &&
        cli_export_plain_text(value, length)) {
        std::string line = std::string("set ") + item.name + " s:";
        if (length) line.append(reinterpret_cast<const char *>(value), length);
        line += '\n';
        vell_puts(line.c_str());
        return true;
    }
    // The server takes a string's last zero byte for its terminator: one
    // that is the value's own goes out with a terminator behind it.
    std::vector<unsigned char> bytes;
    if (length) bytes.assign(value, value + length);
    if (type == KES_CONFIG_TYPE_STRING && length > 0 && value[length - 1] == '\0')
        bytes.push_back('\0');
    auto count = static_cast<uint32_t>(bytes.size());
    const char *command = count > kWriteMax ? "setm" : "set";
    std::string text(cli_export_blob_chars(count) + 1, '\0');
    int written =
        cli_decode_blob(&text[0], static_cast<uint32_t>(text.size()), type, count, bytes.data());
    text.resize(static_cast<size_t>(written));
    std::string line = std::string(command) + " " + item.name + " b:" + text + "\n";
    vell_puts(line.c_str());
    return true;
}

// Reads an item alone, into read, which then holds its value; its result.
int cli_export_read_alone(kes_config_item_t &item, cli_read_t &read)
{
    cli_read(item.name, read);
    if (read.result != 0) return read.result;
    // Every byte a read delivers is the value's own; a string's terminator
    // is not among them.
    item.type = read.type;
    item.value = read.bytes.data();
    item.length = read.length;
    item.result = 0;
    return 0;
}

// Whether a listed item is read again alone: one the server did not read,
// and one that may have come cut.
bool cli_export_read_again(const kes_config_item_t &item)
{
    return item.result != 0 || (item.value && item.length >= kWriteMax);
}

int cli_export_run(int, char **argv)
{
    char pattern[kPatternSize];
    if (!cli_list_pattern(argv[1], pattern, sizeof pattern)) {
        cli_error("*** Path \"%s\" is too long\n", cli_escaped(argv[1]).c_str());
        return CLI_STATUS_USAGE;
    }
    uint32_t count = 0;
    kes_config_item_t *items = nullptr;
    int result = kes_config_readm(pattern, &count, &items);
    bool whole = true;
    cli_read_t alone;
    for (uint32_t i = 0; i < count; i++) {
        if (cli_export_read_again(items[i])) {
            int read = cli_export_read_alone(items[i], alone);
            if (read == KES_CONFIG_ERR_TOO_SMALL) {
                cli_error("*** Cannot export \"%s\" (longer than the %u bytes a read "
                          "delivers)\n",
                          cli_escaped(items[i].name).c_str(), kReadSize - 1);
                whole = false;
                continue;
            }
            if (read != 0) {
                cli_error("*** Cannot export \"%s\" (read: error %d)\n",
                          cli_escaped(items[i].name).c_str(), read);
                whole = false;
                continue;
            }
        }
        if (!cli_export_item(items[i])) whole = false;
    }
    free(items);
    if (result < 0) {
        cli_error("*** Cannot list \"%s\" (error %d%s)\n", cli_escaped(pattern).c_str(), result,
                  cli_result_note(result));
        return CLI_STATUS_FAILED;
    }
    if (count == 0) {
        cli_error("*** No items match \"%s\"\n", cli_escaped(pattern).c_str());
        return CLI_STATUS_FAILED;
    }
    return whole ? CLI_STATUS_OK : CLI_STATUS_FAILED;
}

cli_cmd_t g_export_command = {"export", "", cli_export_run};

} // namespace

extern "C" void cli_export_register(void)
{
    g_export_command.help = cli_product_help(g_export_command.name);
    cli_cmd_register(&g_export_command);
}
