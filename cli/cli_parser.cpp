// The command interpreter of kescfg_cli: one call per line typed at the
// prompt. Each line is split into a command word, a name and a value, and the
// first rule of the command table whose word fits runs the command through
// the configuration client library. Nothing of one line is kept for the next.
#include "kes_cli.h"

#include "kes_config_client.h"
#include "kes_config_types.h"
#include "vell.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

constexpr char kSource[] = "cli_parser";

// The interpreter's copy of a line: longer lines are cut here.
constexpr size_t kLineSize = 1024;
// Token buffers hold the scan widths below plus the terminator.
constexpr size_t kWordSize = 17;
constexpr size_t kTokenSize = 101;
// Values read by get and val, or encoded by set.
constexpr uint32_t kValueSize = 1024;
// Patterns of the listing commands.
constexpr size_t kPatternSize = 128;
// Database named when sync gets no name.
constexpr char kDefaultDatabase[] = "cfg";
// Type code of a value text whose format letter is unknown: it has no entry
// in the type table and is read as blob text.
constexpr uint32_t kUnknownFormatType = 9999;
// Separates the name/value pairs of setm and modm.
constexpr char kPairSeparator = ';';

struct cli_line_t {
    char copy[kLineSize];
    char word[kWordSize];
    char name[kTokenSize];
    char value[kTokenSize];
    int name_pos;
    int value_pos;
};

using cli_rule_fn = void (*)(const cli_line_t &line);

// A rule fits when the command word equals word, or, for a prefix rule,
// begins with it. A rule that acts on the name token refuses a name longer
// than the token holds, which would otherwise be cut and its rest taken for
// the value.
enum class cli_match { exact, prefix };
enum class cli_name { used, unused };
struct cli_rule_t {
    const char *word;
    cli_match match;
    cli_name name;
    cli_rule_fn run;
};

// Product command table, in registration order; the records stay their
// registrants'.
cli_cmd_t **g_commands = nullptr;
unsigned g_command_count = 0;

const char *const kHelp =
    "Generic commands:\n"
    " get <name>                 : Show parameter value\n"
    " set <name> [<fmt>:]<value> : Set parameter to value\n"
    "  <fmt>: b:Bt/s:xxxxxxxx:...:xxxx:\n"
    "         s: string (default)\n"
    "         i: int\n"
    " set <name> @:              : Delete parameter\n"
    " setm <name> <value>[;...]  : Set multiple parameters atomically\n"
    " modm <name> <value>[;...]  : As setm, but with parameter validation\n"
    " del <name>                 : Delete parameter\n"
    " delm <path>                : Delete multiple parameters\n"
    " val <path>                 : Show value of path (only)\n"
    " show <path>                : Show parameters matching <path>\n"
    " dump <path>                : Show parameters matching <path>, \"raw\" mode\n"
    " sync <path>                : Write db containing <path> to file\n"
    " reset factory              : Delete configuration databases\n";

const char *const kBuiltinWords[] = {"get", "set",  "setm", "modm", "del",  "delm",
                                     "val", "show", "dump", "sync", "reset"};

// Outcome of turning one value text into bytes.
enum class cli_encode_status { encoded, remove, invalid };

struct cli_encoded_t {
    cli_encode_status status;
    uint32_t type;
    uint32_t length;
};

// Value text forms: "<fmt>:<text>" with b (blob text, written under the type
// it names), i (int), s (string), 0 (blob text as type 0), @ (delete: an empty
// string), any other letter (blob text under kUnknownFormatType); otherwise
// the whole text is a string.
cli_encoded_t cli_encode_value(const char *text, void *buffer, uint32_t capacity)
{
    uint32_t type = KES_CONFIG_TYPE_STRING;
    const char *body = text;
    if (strlen(text) > 1 && text[1] == ':') {
        body = text + 2;
        switch (text[0]) {
        case 'b':
            type = KES_CONFIG_TYPE_BLOB;
            break;
        case 'i':
            type = KES_CONFIG_TYPE_INT;
            break;
        case 's':
            type = KES_CONFIG_TYPE_STRING;
            break;
        case '0':
            type = KES_CONFIG_TYPE_ZERO;
            break;
        case '@':
            return {cli_encode_status::remove, KES_CONFIG_TYPE_STRING, 0};
        default:
            type = kUnknownFormatType;
            break;
        }
    }
    const cli_type_t *entry = cli_find_type(type);
    int length = entry->encode(entry, body, buffer, capacity);
    if (length < 0) return {cli_encode_status::invalid, type, 0};
    if (type == KES_CONFIG_TYPE_BLOB) type = cli_fallback_type.code;
    return {cli_encode_status::encoded, type, static_cast<uint32_t>(length)};
}

void cli_report_set_error(const char *name, int result)
{
    vell_printf("*** Cannot set \"%s\" (error %d)\n", name, result);
}

void cli_run_get(const cli_line_t &line)
{
    unsigned char value[kValueSize];
    uint32_t length = 0;
    int32_t type = 0;
    int result = kes_config_read_typed(line.name, value, sizeof value, &length, &type);
    if (result != 0) {
        vell_printf("*** Cannot find \"%s\" (error=%d)\n", line.name, result);
        return;
    }
    cli_show_item(line.name, static_cast<uint32_t>(type), value, length, 0);
}

void cli_run_set(const cli_line_t &line)
{
    // Everything after the name, inner blanks included; a line without a
    // value gives the empty text.
    const char *text = line.value_pos > 0 ? line.copy + line.value_pos : "";
    unsigned char value[kValueSize];
    cli_encoded_t enc = cli_encode_value(text, value, sizeof value);
    int result = 0;
    switch (enc.status) {
    case cli_encode_status::remove:
        result = kes_config_write_typed(line.name, value, 0, KES_CONFIG_TYPE_STRING);
        break;
    case cli_encode_status::invalid:
        vell_printf("*** Cannot encode \"%s\" type=%u\n", line.name, enc.type);
        return;
    case cli_encode_status::encoded:
        result =
            kes_config_write_typed(line.name, value, enc.length, static_cast<int32_t>(enc.type));
        break;
    }
    if (result != 0) cli_report_set_error(line.name, result);
}

// One name/value pair of setm or modm with the bytes it encodes to.
struct cli_pair_t {
    std::string name;
    std::vector<unsigned char> value;
    cli_encoded_t enc;
};

bool cli_is_space(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// Splits "<name> <value>[;<name> <value>...]" and encodes every value; empty
// pairs are skipped. Returns false, after reporting the pair, when a value
// cannot be encoded: then nothing is written at all.
bool cli_collect_pairs(const char *text, std::vector<cli_pair_t> &pairs)
{
    while (*text) {
        const char *end = strchr(text, kPairSeparator);
        if (!end) end = text + strlen(text);
        const char *p = text;
        while (p < end && cli_is_space(*p))
            p++;
        const char *name_end = p;
        while (name_end < end && !cli_is_space(*name_end))
            name_end++;
        const char *value = name_end;
        while (value < end && cli_is_space(*value))
            value++;
        const char *value_end = end;
        while (value_end > value && cli_is_space(value_end[-1]))
            value_end--;

        if (name_end > p) {
            cli_pair_t pair;
            pair.name.assign(p, name_end);
            std::string value_text(value, value_end);
            // A string needs its text and terminator, blob bytes half the
            // text, an int four bytes.
            pair.value.resize(value_text.size() + sizeof(int32_t) + 1);
            pair.enc = cli_encode_value(value_text.c_str(), pair.value.data(),
                                        static_cast<uint32_t>(pair.value.size()));
            if (pair.enc.status == cli_encode_status::invalid) {
                vell_printf("*** Cannot encode \"%s\" type=%u\n", pair.name.c_str(), pair.enc.type);
                return false;
            }
            pairs.push_back(std::move(pair));
        }
        text = *end ? end + 1 : end;
    }
    return true;
}

std::vector<kes_config_item_t> cli_pair_items(std::vector<cli_pair_t> &pairs)
{
    std::vector<kes_config_item_t> items;
    items.reserve(pairs.size());
    for (cli_pair_t &pair : pairs) {
        kes_config_item_t item{};
        item.type = static_cast<int32_t>(pair.enc.type);
        item.name = pair.name.c_str();
        if (pair.enc.status == cli_encode_status::encoded) {
            item.value = pair.value.data();
            item.size = pair.enc.length;
        }
        items.push_back(item);
    }
    return items;
}

void cli_run_multi(const cli_line_t &line, bool modify)
{
    std::vector<cli_pair_t> pairs;
    const char *text = line.name_pos > 0 ? line.copy + line.name_pos : "";
    if (!cli_collect_pairs(text, pairs) || pairs.empty()) return;
    std::vector<kes_config_item_t> items = cli_pair_items(pairs);
    auto count = static_cast<uint32_t>(items.size());

    if (!modify) {
        int result = kes_config_writev(nullptr, count, items.data());
        if (result != 0)
            for (const kes_config_item_t &item : items)
                cli_report_set_error(item.name, result);
        return;
    }

    int result = kes_config_modifyv(nullptr, count, items.data());
    bool reported = false;
    for (const kes_config_item_t &item : items) {
        if (item.result != 0) {
            cli_report_set_error(item.name, item.result);
            reported = true;
        }
    }
    // A request that failed as a whole (no answer, no server) leaves the
    // outcome of every item unknown.
    if (result != 0 && !reported)
        for (const kes_config_item_t &item : items)
            cli_report_set_error(item.name, result);
}

void cli_run_setm(const cli_line_t &line)
{
    cli_run_multi(line, false);
}
void cli_run_modm(const cli_line_t &line)
{
    cli_run_multi(line, true);
}

void cli_run_del(const cli_line_t &line)
{
    int result = kes_config_delete(line.name);
    if (result == 0)
        vell_printf("Item \"%s\" deleted\n", line.name);
    else
        vell_printf("*** Delete item \"%s\" (error %d)\n", line.name, result);
}

void cli_run_delm(const cli_line_t &line)
{
    int result = kes_config_deletem(line.name);
    if (result == 0)
        vell_printf("Items \"%s\" deleted\n", line.name);
    else
        vell_printf("*** Delete regex \"%s\" (error %d)\n", line.name, result);
}

// The bare value, for scripts: a line end only when standard output is a
// terminal, and nothing at all when the value cannot be read.
void cli_run_val(const cli_line_t &line)
{
    unsigned char value[kValueSize];
    uint32_t length = 0;
    int32_t type = 0;
    if (kes_config_read_typed(line.name, value, sizeof value, &length, &type) != 0) return;
    if (length > sizeof value) length = sizeof value;
    const char *eol = isatty(STDOUT_FILENO) ? "\n" : "";
    switch (type) {
    case KES_CONFIG_TYPE_STRING:
        vell_printf("%.*s%s", static_cast<int>(length), reinterpret_cast<const char *>(value), eol);
        break;
    case KES_CONFIG_TYPE_INT: {
        // Fewer than four bytes hold no integer.
        if (length < sizeof(int32_t)) return;
        int32_t number;
        memcpy(&number, value, sizeof number);
        vell_printf("%d%s", number, eol);
        break;
    }
    case KES_CONFIG_TYPE_BLOB:
        vell_printf("Type-blob%s", eol);
        break;
    default:
        vell_printf("Type-%u%s", static_cast<uint32_t>(type), eol);
        break;
    }
}

void cli_run_show(const cli_line_t &line)
{
    cli_list_items(line.name, 0);
}
void cli_run_dump(const cli_line_t &line)
{
    cli_list_items(line.name, CLI_SHOW_RAW);
}

void cli_run_sync(const cli_line_t &line)
{
    kes_config_sync(line.name[0] ? line.name : kDefaultDatabase);
}

void cli_run_reset(const cli_line_t &line)
{
    if (strcmp(line.name, "factory") == 0) {
        kes_config_factory_reset();
        vell_puts("Factory reset done\n");
    } else {
        vell_puts("Did you mean \"reset factory\"?\n");
    }
}

const cli_rule_t kRules[] = {
    {"get", cli_match::exact, cli_name::used, cli_run_get},
    {"set", cli_match::exact, cli_name::used, cli_run_set},
    {"setm", cli_match::exact, cli_name::unused, cli_run_setm},
    {"modm", cli_match::exact, cli_name::unused, cli_run_modm},
    {"del", cli_match::exact, cli_name::used, cli_run_del},
    {"delm", cli_match::exact, cli_name::used, cli_run_delm},
    {"va", cli_match::prefix, cli_name::used, cli_run_val},
    {"sh", cli_match::prefix, cli_name::used, cli_run_show},
    {"du", cli_match::prefix, cli_name::used, cli_run_dump},
    {"sync", cli_match::exact, cli_name::used, cli_run_sync},
    {"reset", cli_match::exact, cli_name::used, cli_run_reset},
};

bool cli_rule_fits(const cli_rule_t &rule, const char *word)
{
    return rule.match == cli_match::prefix ? strncmp(word, rule.word, strlen(rule.word)) == 0
                                           : strcmp(word, rule.word) == 0;
}

// True when the name in the line is longer than the name token holds.
bool cli_name_cut(const cli_line_t &line)
{
    if (line.name_pos <= 0) return false;
    size_t len = strlen(line.name);
    char next = line.copy[line.name_pos + len];
    return len == kTokenSize - 1 && next != '\0' && !cli_is_space(next);
}

void cli_print_help()
{
    vell_puts(kHelp);
    vell_puts("Product specific commands:\n");
    for (unsigned i = 0; i < g_command_count; i++)
        vell_printf(" %-26s : %s\n", g_commands[i]->name, g_commands[i]->help);
}

void cli_split(const char *raw, cli_line_t &line)
{
    while (*raw && cli_is_space(*raw))
        raw++;
    vell_strlcpy(line.copy, raw, sizeof line.copy);
    size_t len = strlen(line.copy);
    while (len > 0 && cli_is_space(line.copy[len - 1]))
        line.copy[--len] = '\0';
    line.word[0] = line.name[0] = line.value[0] = '\0';
    line.name_pos = line.value_pos = 0;
    sscanf(line.copy, "%16s %n%100s %n%100s", line.word, &line.name_pos, line.name, &line.value_pos,
           line.value);
}

void cli_interpret(const char *raw)
{
    cli_line_t line;
    cli_split(raw, line);
    if (line.word[0] == '\0') return;

    for (const cli_rule_t &rule : kRules) {
        if (cli_rule_fits(rule, line.word)) {
            if (rule.name == cli_name::used && cli_name_cut(line))
                vell_printf("*** Name \"%s...\" is too long (at most %u characters)\n", line.name,
                            static_cast<unsigned>(kTokenSize - 1));
            else
                rule.run(line);
            return;
        }
    }
    for (unsigned i = 0; i < g_command_count; i++) {
        cli_cmd_t *cmd = g_commands[i];
        if (strcmp(cmd->name, line.word) == 0) {
            // The handler gets its own copies of the tokens to change at will.
            char word[kWordSize];
            char name[kTokenSize];
            char value[kTokenSize];
            vell_strlcpy(word, line.word, sizeof word);
            vell_strlcpy(name, line.name, sizeof name);
            vell_strlcpy(value, line.value, sizeof value);
            char *argv[] = {word, name, value, nullptr};
            cmd->handler(3, argv);
            return;
        }
    }
    cli_print_help();
}

} // namespace

extern "C" {

void cli_parser(const char *line)
{
    if (!line) return;
    try {
        cli_interpret(line);
    } catch (const std::bad_alloc &) {
        vell_panic(VELL_ASSERT_FMT, kSource, __LINE__);
    }
}

void cli_cmd_register(cli_cmd_t *cmd)
{
    auto **grown =
        static_cast<cli_cmd_t **>(realloc(g_commands, (g_command_count + 1) * sizeof *g_commands));
    if (!grown) vell_panic(VELL_ASSERT_FMT, kSource, __LINE__);
    g_commands = grown;
    g_commands[g_command_count++] = cmd;
}

void cli_list_items(const char *path, int mode)
{
    if (!path) path = kDefaultDatabase;
    char pattern[kPatternSize];
    vell_snprintf(pattern, sizeof pattern, strchr(path, '.') ? "%s.*" : "%s..*", path);
    uint32_t count = 0;
    kes_config_item_t *items = nullptr;
    kes_config_readm(pattern, &count, &items);
    for (uint32_t i = 0; i < count; i++)
        cli_show_item(items[i].name, static_cast<uint32_t>(items[i].type), items[i].value,
                      items[i].length, mode);
    free(items);
}

const char *cli_command_word(unsigned index)
{
    constexpr unsigned builtin = sizeof kBuiltinWords / sizeof kBuiltinWords[0];
    if (index < builtin) return kBuiltinWords[index];
    index -= builtin;
    return index < g_command_count ? g_commands[index]->name : nullptr;
}

} // extern "C"
