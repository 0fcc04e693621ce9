// The export command: the items under a path as set lines, so that a
// device's settings can be kept in a file and replayed with "kescfg_cli -f".
//
// Each line must give back the listed type and every value byte through the
// interpreter's line rules: the name is one token of at most 100
// characters; the value text runs from after the name's blanks to the end of
// the line, trailing blanks dropped, and a line holds no line end. So a
// string goes out as "s:<text>" only when those rules keep it whole, and
// otherwise as blob text naming the string type; an int of four bytes as
// "i:<decimal>"; every other value as blob text under its own type.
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
constexpr uint32_t kWriteMax = 188;
constexpr unsigned kPatternSize = 128;
// Blob text of up to kWriteMax bytes: header and nine characters per four
// bytes, with room to spare.
constexpr size_t kBlobTextSize = 512;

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
        cli_error("*** Cannot export \"%s\" (the name does not fit a set line)\n", item.name);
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
    if (length > kWriteMax) {
        cli_error("*** Cannot export \"%s\" (%u bytes, one write carries %u)\n", item.name, length,
                  kWriteMax);
        return false;
    }
    char text[kBlobTextSize];
    cli_decode_blob(text, sizeof text, type, length, value);
    vell_printf("set %s b:%s\n", item.name, text);
    return true;
}

int cli_export_run(int, char **argv)
{
    char pattern[kPatternSize];
    if (!cli_list_pattern(argv[1], pattern, sizeof pattern)) {
        cli_error("*** Path \"%s\" is too long\n", argv[1]);
        return CLI_STATUS_USAGE;
    }
    uint32_t count = 0;
    kes_config_item_t *items = nullptr;
    int result = kes_config_readm(pattern, &count, &items);
    bool whole = true;
    for (uint32_t i = 0; i < count; i++)
        if (!cli_export_item(items[i])) whole = false;
    free(items);
    if (result < 0) {
        cli_error("*** Cannot list \"%s\" (error %d)\n", pattern, result);
        return CLI_STATUS_FAILED;
    }
    if (count == 0) {
        cli_error("*** No items match \"%s\"\n", pattern);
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
