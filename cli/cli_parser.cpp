// The command interpreter of kescfg_cli: one call per line typed at the
// prompt. Each line is split into a command word, a name and a value, and the
// first rule of the command table whose word fits runs the command through
// the configuration client library. Nothing of one line is kept for the next.
#include "kes_cli.h"

#include "config_proto.h"
#include "kes_assert.h"
#include "kes_config_client.h"
#include "kes_io.h"
#include "kes_config_types.h"
#include "vell.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// The interpreter's copy of a line typed at the prompt or given by a
// program: longer lines are cut here. A line of a file run with -f may hold
// CLI_FILE_LINE_MAX characters.
constexpr size_t kLineSize = 1024;
// Token buffers hold the scan widths below plus the terminator.
constexpr size_t kWordSize = 17;
constexpr size_t kTokenSize = 101;
// Values encoded by set.
constexpr uint32_t kValueSize = 1024;
// Values read by get, val and the read-back: any value the server delivers.
constexpr uint32_t kReadSize = KES_CONFIG_READ_MAX_VALUE;
// Patterns of the listing commands.
constexpr size_t kPatternSize = 128;
// The database of sync, show, dump and export without a path.
constexpr char kDefaultDatabase[] = CLI_DEFAULT_DATABASE;
// Type code of a value text whose format letter is unknown: it has no entry
// in the type table and is read as blob text.
constexpr uint32_t kUnknownFormatType = 9999;
// The word that asks for the help (any unknown word prints it too).
constexpr char kHelpWord[] = "help";
// Separates the name/value pairs of setm and modm.
constexpr char kPairSeparator = ';';

// One command as the interpreter takes it, from a line typed at the prompt
// or from the words of a one-shot command line.
struct cli_line_t {
    std::string word;
    std::string name;
    // The first word after the name (a product command's third argument).
    std::string token;
    // Everything after the name: set's value text.
    std::string value;
    // Everything after the command word: setm's and modm's pairs.
    std::string rest;
    // The name went on past what the prompt's name token holds.
    bool name_cut = false;
};

using cli_rule_fn = int (*)(const cli_line_t &line);

// A command whose row names a prefix fits every word that begins with it
// ("va" for val); any other fits its word alone. A command that acts on
// the name refuses a name longer than the prompt's token holds, which would
// otherwise be cut and its rest taken for the value.
enum class cli_name { used, unused };
// Words of a one-shot command after the command word: no upper bound.
constexpr unsigned kManyWords = ~0u;
struct cli_command_t {
    cli_command_row_t row;
    const char *prefix; // null: the word alone fits
    cli_name name;
    unsigned min_words; // one-shot: the words after the command word
    unsigned max_words;
    cli_rule_fn run; // null for a help line and for a product command
};

// Product command table, in registration order; the records stay their
// registrants'.
cli_cmd_t **g_commands = nullptr;
unsigned g_command_count = 0;

// Where error lines go (cli_set_errors) and how items are printed.
bool g_errors_to_stderr = false;
std::string g_error_prefix;
int g_output = CLI_OUTPUT_TEXT;

// Help lines: the command and its arguments padded to this width, then
// " : " and the help text.
constexpr int kHelpColumns = 26;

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

bool cli_is_space(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

void cli_report_set_error(const char *name, int result)
{
    cli_error("*** Cannot set \"%s\" (error %d%s)\n", cli_escaped(name).c_str(), result,
              cli_result_note(result));
}

void cli_show(const char *name, uint32_t type, const void *value, uint32_t length, int mode)
{
    if (g_output == CLI_OUTPUT_JSON)
        cli_show_item_json(name, type, value, length);
    else
        cli_show_item(name, type, value, length, mode);
}

// What failed when a request got no answer of the server's own: the bus
// found no configuration server, the server did not answer in time, or the
// server found no such database or could not reach its settings service.
// Null for every answer the server gave about the item itself.
const char *cli_platform_failure(int result)
{
    switch (result) {
    case CBUS_ERR_NO_PROVIDER:
        return "no configuration server";
    case CBUS_ERR_TIMEOUT:
        return "no answer from the configuration server";
    case KES_CONFIG_ERR_NO_DATABASE:
        return "no such database, or its settings service is down";
    default:
        return nullptr;
    }
}

// The failure line of get and val.
void cli_report_read_error(const char *name, int result)
{
    std::string shown = cli_escaped(name);
    const char *what = cli_platform_failure(result);
    if (what)
        cli_error("*** Cannot read \"%s\": %s (error %d)\n", shown.c_str(), what, result);
    else
        cli_error("*** Cannot find \"%s\" (error=%d%s)\n", shown.c_str(), result,
                  cli_result_note(result));
}

// Decimal text as the settings service keeps an int; true when text is
// exactly one number in the 32-bit range.
bool cli_text_int(const unsigned char *text, uint32_t length, int32_t *number)
{
    std::string digits(reinterpret_cast<const char *>(text), length);
    if (digits.empty() || digits.find('\0') != std::string::npos) return false;
    char *end = nullptr;
    int saved = errno;
    errno = 0;
    long long parsed = strtoll(digits.c_str(), &end, 10);
    bool ok = errno == 0 && *end == '\0' && !cli_is_space(digits[0]) && parsed >= INT32_MIN &&
              parsed <= INT32_MAX;
    errno = saved;
    if (ok) *number = static_cast<int32_t>(parsed);
    return ok;
}

// True when what a read gave is the value written. A string is compared
// without the terminator it was written with, which the server does not
// store and a read does not deliver: every byte a read gives is the value's
// own, a zero byte at its end too. An int also matches its decimal text, as
// a database of texts gives it back.
bool cli_value_arrived(const cli_read_t &read, int32_t type, const unsigned char *value,
                       uint32_t length)
{
    if (type == KES_CONFIG_TYPE_STRING) {
        if (read.type != KES_CONFIG_TYPE_STRING) return false;
        uint32_t want = length;
        if (want > 0 && value[want - 1] == '\0') want--;
        return want == read.length && memcmp(value, read.value(), want) == 0;
    }
    if (type == KES_CONFIG_TYPE_INT) {
        int32_t wanted;
        memcpy(&wanted, value, sizeof wanted);
        int32_t stored;
        if (read.type == KES_CONFIG_TYPE_INT && read.length == sizeof stored) {
            memcpy(&stored, read.value(), sizeof stored);
            return stored == wanted;
        }
        return read.type == KES_CONFIG_TYPE_STRING &&
               cli_text_int(read.value(), read.length, &stored) && stored == wanted;
    }
    return read.type == type && read.length == length && memcmp(value, read.value(), length) == 0;
}

// Writes travel as signals and are not answered, so each one is confirmed
// by reading the item back: the bus delivers a sender's signal before its
// later request, and the server carries them out in that order. Reports the
// item and returns false when the value did not arrive.
bool cli_confirm_write(const char *name, int32_t type, const unsigned char *value, uint32_t length)
{
    cli_read_t read;
    cli_read(name, read);
    // The delete form "@:" writes a string of no bytes at all: gone or
    // empty are both right.
    bool delete_form = type == KES_CONFIG_TYPE_STRING && length == 0;
    if (delete_form && read.result == KES_CONFIG_ERR_NO_VALUE) return true;
    if (read.result == 0 && cli_value_arrived(read, type, value, length)) return true;
    // A write the rules refuse is dropped unanswered: the server says so
    // when asked.
    if (cli_write_refused(name)) {
        cli_error("*** Cannot set \"%s\" (no write access)\n", cli_escaped(name).c_str());
        return false;
    }
    // The write went out; only its confirmation is missing, and the value
    // may still arrive.
    if (read.result == CBUS_ERR_TIMEOUT) {
        cli_error("*** Set \"%s\" not confirmed: its read-back got no answer (error %d)\n",
                  cli_escaped(name).c_str(), read.result);
        return false;
    }
    if (read.result != 0)
        cli_error("*** Cannot set \"%s\" (read back: error %d%s)\n", cli_escaped(name).c_str(),
                  read.result, cli_result_note(read.result));
    else
        cli_error("*** Cannot set \"%s\" (read back: another value)\n", cli_escaped(name).c_str());
    return false;
}

int cli_run_get(const cli_line_t &line)
{
    cli_read_t read;
    cli_read(line.name.c_str(), read);
    if (read.result != 0) {
        cli_report_read_error(line.name.c_str(), read.result);
        return CLI_STATUS_FAILED;
    }
    cli_show(line.name.c_str(), static_cast<uint32_t>(read.type), read.value(), read.length, 0);
    return CLI_STATUS_OK;
}

int cli_run_set(const cli_line_t &line)
{
    // Everything after the name, inner blanks included; a line without a
    // value gives the empty text.
    const char *name = line.name.c_str();
    unsigned char value[kValueSize];
    cli_encoded_t enc = cli_encode_value(line.value.c_str(), value, sizeof value);
    if (enc.status == cli_encode_status::invalid) {
        cli_error("*** Cannot encode \"%s\" type=%u\n", cli_escaped(name).c_str(), enc.type);
        return CLI_STATUS_USAGE;
    }
    uint32_t length = enc.status == cli_encode_status::remove ? 0 : enc.length;
    auto type = static_cast<int32_t>(enc.type);
    int result = kes_config_write_typed(name, value, length, type);
    if (result != 0) {
        cli_report_set_error(name, result);
        return CLI_STATUS_FAILED;
    }
    return cli_confirm_write(name, type, value, length) ? CLI_STATUS_OK : CLI_STATUS_FAILED;
}

// One name/value pair of setm or modm with the bytes it encodes to.
struct cli_pair_t {
    std::string name;
    std::vector<unsigned char> value;
    cli_encoded_t enc;
};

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
                cli_error("*** Cannot encode \"%s\" type=%u\n",
                          cli_escaped(pair.name.c_str()).c_str(), pair.enc.type);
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
            // A string from blob text may hold zero bytes: every one is sent.
            if (item.type == KES_CONFIG_TYPE_STRING) item.length = pair.enc.length;
        }
        items.push_back(item);
    }
    return items;
}

int cli_run_multi(const cli_line_t &line, bool modify)
{
    std::vector<cli_pair_t> pairs;
    if (!cli_collect_pairs(line.rest.c_str(), pairs)) return CLI_STATUS_USAGE;
    if (pairs.empty()) return CLI_STATUS_OK;
    std::vector<kes_config_item_t> items = cli_pair_items(pairs);
    auto count = static_cast<uint32_t>(items.size());

    if (!modify) {
        int result = kes_config_writev(nullptr, count, items.data());
        if (result != 0) {
            for (const kes_config_item_t &item : items)
                cli_report_set_error(item.name, result);
            return CLI_STATUS_FAILED;
        }
        // Every pair is read back, also after one that did not arrive.
        bool arrived = true;
        for (const cli_pair_t &pair : pairs) {
            uint32_t length = pair.enc.status == cli_encode_status::encoded ? pair.enc.length : 0;
            if (!cli_confirm_write(pair.name.c_str(), static_cast<int32_t>(pair.enc.type),
                                   pair.value.data(), length))
                arrived = false;
        }
        return arrived ? CLI_STATUS_OK : CLI_STATUS_FAILED;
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
    return result != 0 || reported ? CLI_STATUS_FAILED : CLI_STATUS_OK;
}

int cli_run_setm(const cli_line_t &line)
{
    return cli_run_multi(line, false);
}
int cli_run_modm(const cli_line_t &line)
{
    return cli_run_multi(line, true);
}

// A delete is confirmed when the read-back finds no value any more.
bool cli_confirm_delete(const char *name)
{
    cli_read_t read;
    cli_read(name, read);
    if (read.result == KES_CONFIG_ERR_NO_VALUE) return true;
    if (read.result == 0)
        cli_error("*** Delete item \"%s\" (read back: still there)\n", cli_escaped(name).c_str());
    else
        cli_error("*** Delete item \"%s\" (read back: error %d)\n", cli_escaped(name).c_str(),
                  read.result);
    return false;
}

int cli_run_del(const cli_line_t &line)
{
    const char *name = line.name.c_str();
    int result = kes_config_delete(name);
    if (result != 0) {
        cli_error("*** Delete item \"%s\" (error %d%s)\n", cli_escaped(name).c_str(), result,
                  cli_result_note(result));
        return CLI_STATUS_FAILED;
    }
    if (!cli_confirm_delete(name)) return CLI_STATUS_FAILED;
    vell_printf("Item \"%s\" deleted\n", cli_escaped(name).c_str());
    return CLI_STATUS_OK;
}

// A listing as the server answers it; the array is one malloc block.
struct cli_listing_t {
    int result = 0;
    uint32_t count = 0;
    kes_config_item_t *items = nullptr;
    cli_listing_t() = default;
    cli_listing_t(const cli_listing_t &) = delete;
    cli_listing_t &operator=(const cli_listing_t &) = delete;
    ~cli_listing_t() { free(items); }
    void fetch(const char *pattern)
    {
        free(items);
        items = nullptr;
        count = 0;
        result = kes_config_readm(pattern, &count, &items);
    }
};

// delm is a signal as well: the items matching the pattern are listed
// before and after it. The signal goes out even when the first listing
// finds nothing or the server cannot list (it may still delete); only a
// listing that found no server at all, or no answer, stops it. The second
// listing tells the outcome: every item still there is reported, and a
// pattern that matched nothing before or after is reported as such, as it
// confirms no delete.
int cli_run_delm(const cli_line_t &line)
{
    const char *pattern = line.name.c_str();
    cli_listing_t before;
    before.fetch(pattern);
    if (before.result == CBUS_ERR_NO_PROVIDER || before.result == CBUS_ERR_TIMEOUT) {
        cli_error("*** Delete regex \"%s\" (list: error %d%s)\n", cli_escaped(pattern).c_str(),
                  before.result, cli_result_note(before.result));
        return CLI_STATUS_FAILED;
    }
    int result = kes_config_deletem(pattern);
    if (result != 0) {
        cli_error("*** Delete regex \"%s\" (error %d%s)\n", cli_escaped(pattern).c_str(), result,
                  cli_result_note(result));
        return CLI_STATUS_FAILED;
    }
    cli_listing_t after;
    after.fetch(pattern);
    if (after.result < 0) {
        cli_error("*** Delete regex \"%s\" (list: error %d%s)\n", cli_escaped(pattern).c_str(),
                  after.result, cli_result_note(after.result));
        return CLI_STATUS_FAILED;
    }
    for (uint32_t i = 0; i < after.count; i++)
        cli_error("*** Delete item \"%s\" (read back: still there)\n",
                  cli_escaped(after.items[i].name).c_str());
    if (after.count > 0) return CLI_STATUS_FAILED;
    if (before.count == 0) {
        cli_error("*** Delete regex \"%s\" (no items match)\n", cli_escaped(pattern).c_str());
        return CLI_STATUS_FAILED;
    }
    vell_printf("Items \"%s\" deleted\n", cli_escaped(pattern).c_str());
    return CLI_STATUS_OK;
}

// The bare value, for scripts: a line end only when standard output is a
// terminal, and nothing at all when the value cannot be read.
int cli_run_val(const cli_line_t &line)
{
    cli_read_t read;
    cli_read(line.name.c_str(), read);
    if (read.result != 0) {
        // At the prompt val stays silent; a script learns why from standard
        // error.
        if (g_errors_to_stderr) cli_report_read_error(line.name.c_str(), read.result);
        return CLI_STATUS_FAILED;
    }
    if (g_output == CLI_OUTPUT_JSON) {
        cli_show_item_json(line.name.c_str(), static_cast<uint32_t>(read.type), read.value(),
                           read.length);
        return CLI_STATUS_OK;
    }
    const unsigned char *value = read.value();
    uint32_t length = read.length;
    int32_t type = read.type;
    const char *eol = isatty(STDOUT_FILENO) ? "\n" : "";
    switch (type) {
    case KES_CONFIG_TYPE_STRING: {
        // Byte-exact into a file or a pipe; on a terminal the control bytes
        // are shown escaped, so a value cannot drive the operator's screen.
        // The text ends at its first zero byte.
        const char *text = reinterpret_cast<const char *>(value);
        length = static_cast<uint32_t>(strnlen(text, length));
        if (!isatty(STDOUT_FILENO)) {
            vell_printf("%.*s%s", static_cast<int>(length), text, eol);
            break;
        }
        vell_printf("%s%s", cli_escaped_bytes(text, length).c_str(), eol);
        break;
    }
    case KES_CONFIG_TYPE_INT: {
        // Fewer than four bytes hold no integer.
        if (length < sizeof(int32_t)) {
            if (g_errors_to_stderr)
                cli_error("*** Cannot show \"%s\" (error=%d)\n",
                          cli_escaped(line.name.c_str()).c_str(), KES_CONFIG_ERR_TYPE);
            return CLI_STATUS_FAILED;
        }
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
    return CLI_STATUS_OK;
}

// Lists the items under path: a failed listing and one that finds nothing
// are reported, as the server's answer cannot tell an empty subtree from a
// database that does not list.
int cli_list(const char *path, int mode)
{
    char pattern[kPatternSize];
    if (!cli_list_pattern(path, pattern, sizeof pattern)) {
        cli_error("*** Path \"%s\" is too long\n", cli_escaped(path).c_str());
        return CLI_STATUS_USAGE;
    }
    cli_listing_t listing;
    listing.fetch(pattern);
    bool whole = true;
    for (uint32_t i = 0; i < listing.count; i++) {
        const kes_config_item_t &item = listing.items[i];
        if (item.result != KES_CONFIG_ERR_NOT_READ) {
            cli_show(item.name, static_cast<uint32_t>(item.type), item.value, item.length, mode);
            continue;
        }
        // Listed without its value (a long one, or one past the listing's
        // bound): read alone, as get reads it.
        cli_read_t read;
        cli_read(item.name, read);
        if (read.result != 0) {
            cli_report_read_error(item.name, read.result);
            whole = false;
            continue;
        }
        cli_show(item.name, static_cast<uint32_t>(read.type), read.value(), read.length, mode);
    }
    if (listing.result < 0) {
        cli_error("*** Cannot list \"%s\" (error %d%s)\n", cli_escaped(pattern).c_str(),
                  listing.result, cli_result_note(listing.result));
        return CLI_STATUS_FAILED;
    }
    if (listing.count == 0) {
        cli_error("*** No items match \"%s\"\n", cli_escaped(pattern).c_str());
        return CLI_STATUS_FAILED;
    }
    return whole ? CLI_STATUS_OK : CLI_STATUS_FAILED;
}

int cli_run_show(const cli_line_t &line)
{
    return cli_list(line.name.c_str(), 0);
}
int cli_run_dump(const cli_line_t &line)
{
    return cli_list(line.name.c_str(), CLI_SHOW_RAW);
}

// sync is a signal without an answer; a status request for the same name
// after it shows that the server took it and that the name's database is
// there. Nothing is printed when it is.
int cli_run_sync(const cli_line_t &line)
{
    const char *name = line.name.empty() ? kDefaultDatabase : line.name.c_str();
    int result = kes_config_sync(name);
    if (result == 0) result = kes_config_status(name, nullptr);
    if (result != 0) {
        cli_error("*** Cannot sync \"%s\" (error %d%s)\n", cli_escaped(name).c_str(), result,
                  cli_result_note(result));
        return CLI_STATUS_FAILED;
    }
    return CLI_STATUS_OK;
}

int cli_run_reset(const cli_line_t &line)
{
    if (line.name != "factory") {
        cli_error("Did you mean \"reset factory\"?\n");
        return CLI_STATUS_USAGE;
    }
    int result = kes_config_factory_reset();
    if (result != 0) {
        cli_error("*** Factory reset failed (error %d%s)\n", result, cli_result_note(result));
        return CLI_STATUS_FAILED;
    }
    vell_puts("Factory reset done\n");
    return CLI_STATUS_OK;
}

// The commands: the help, the one-shot usage lines, the completion of the
// tool's editor, and (held equal by a test) the bash completion and the
// manual page all come from this table. A new command is one row here and
// one handler. The generic rows' help is the product's fixed help text.
constexpr char kSetFormats[] = "  <fmt>: b:Bt/s:xxxxxxxx:...:xxxx:\n"
                               "         s: string (default)\n"
                               "         i: int\n";
const cli_command_t kCommands[] = {
    {{"get", "<name>", "Show parameter value", nullptr, CLI_COMPLETE_SETTING, CLI_ROW_GENERIC},
     nullptr,
     cli_name::used,
     1,
     1,
     cli_run_get},
    {{"set", "<name> [<fmt>:]<value>", "Set parameter to value", kSetFormats, CLI_COMPLETE_SETTING,
      CLI_ROW_GENERIC},
     nullptr,
     cli_name::used,
     2,
     2,
     cli_run_set},
    {{"set", "<name> @:", "Delete parameter", nullptr, CLI_COMPLETE_SETTING, CLI_ROW_HELP},
     nullptr,
     cli_name::used,
     2,
     2,
     nullptr},
    {{"setm", "<name> <value>[;...]", "Set multiple parameters atomically", nullptr,
      CLI_COMPLETE_SETTING, CLI_ROW_GENERIC},
     nullptr,
     cli_name::unused,
     1,
     kManyWords,
     cli_run_setm},
    {{"modm", "<name> <value>[;...]", "As setm, but with parameter validation", nullptr,
      CLI_COMPLETE_SETTING, CLI_ROW_GENERIC},
     nullptr,
     cli_name::unused,
     1,
     kManyWords,
     cli_run_modm},
    {{"del", "<name>", "Delete parameter", nullptr, CLI_COMPLETE_SETTING, CLI_ROW_GENERIC},
     nullptr,
     cli_name::used,
     1,
     1,
     cli_run_del},
    {{"delm", "<path>", "Delete multiple parameters", nullptr, CLI_COMPLETE_SETTING,
      CLI_ROW_GENERIC},
     nullptr,
     cli_name::used,
     1,
     1,
     cli_run_delm},
    {{"val", "<path>", "Show value of path (only)", nullptr, CLI_COMPLETE_SETTING, CLI_ROW_GENERIC},
     "va",
     cli_name::used,
     1,
     1,
     cli_run_val},
    {{"show", "<path>", "Show parameters matching <path>", nullptr, CLI_COMPLETE_SETTING,
      CLI_ROW_GENERIC},
     "sh",
     cli_name::used,
     0,
     1,
     cli_run_show},
    {{"dump", "<path>", "Show parameters matching <path>, \"raw\" mode", nullptr,
      CLI_COMPLETE_SETTING, CLI_ROW_GENERIC},
     "du",
     cli_name::used,
     0,
     1,
     cli_run_dump},
    {{"sync", "<path>", "Write db containing <path> to file", nullptr, CLI_COMPLETE_SETTING,
      CLI_ROW_GENERIC},
     nullptr,
     cli_name::used,
     0,
     1,
     cli_run_sync},
    {{"reset", "factory", "Delete configuration databases", nullptr, CLI_COMPLETE_FACTORY,
      CLI_ROW_GENERIC},
     nullptr,
     cli_name::used,
     1,
     1,
     cli_run_reset},
    {{"status", "[<db>]", "server, database status, settings service, access", nullptr,
      CLI_COMPLETE_NONE, CLI_ROW_PRODUCT},
     nullptr,
     cli_name::unused,
     0,
     1,
     nullptr},
    {{"watch", "<pattern>", "show changes as they come, a key ends it", nullptr,
      CLI_COMPLETE_SETTING, CLI_ROW_PRODUCT},
     nullptr,
     cli_name::unused,
     1,
     1,
     nullptr},
    {{"export", "<path>", "print items as set lines for kescfg_cli -f", nullptr,
      CLI_COMPLETE_SETTING, CLI_ROW_PRODUCT},
     nullptr,
     cli_name::unused,
     0,
     1,
     nullptr},
};
constexpr unsigned kCommandCount = sizeof kCommands / sizeof kCommands[0];

// The help text of the product rows, "<word> <args>: <help>", made once.
std::string g_product_help[kCommandCount];

bool cli_command_fits(const cli_command_t &command, const std::string &word)
{
    if (command.row.kind == CLI_ROW_HELP) return false;
    return command.prefix ? word.compare(0, strlen(command.prefix), command.prefix) == 0
                          : word == command.row.word;
}

const cli_command_t *cli_find_command(const std::string &word)
{
    for (const cli_command_t &command : kCommands)
        if (cli_command_fits(command, word)) return &command;
    return nullptr;
}

cli_cmd_t *cli_find_registered(const std::string &word)
{
    for (unsigned i = 0; i < g_command_count; i++)
        if (word == g_commands[i]->name) return g_commands[i];
    return nullptr;
}

void cli_print_help()
{
    vell_puts("Generic commands:\n");
    for (const cli_command_t &command : kCommands) {
        const cli_command_row_t &row = command.row;
        if (row.kind == CLI_ROW_PRODUCT) continue;
        std::string synopsis = std::string(row.word) + " " + row.args;
        vell_printf(" %-*s : %s\n", kHelpColumns, synopsis.c_str(), row.help);
        if (row.more) vell_puts(row.more);
    }
    vell_puts("Product specific commands:\n");
    for (unsigned i = 0; i < g_command_count; i++)
        vell_printf(" %-*s : %s\n", kHelpColumns, g_commands[i]->name, g_commands[i]->help);
}

// Runs a command; a product command's handler gets its own copies of the
// words to change at will.
int cli_dispatch(const cli_line_t &line)
{
    const cli_command_t *command = cli_find_command(line.word);
    if (command && command->run) {
        if (command->name == cli_name::used && line.name_cut) {
            cli_error("*** Name \"%s...\" is too long (at most %u characters)\n",
                      line.name.substr(0, kTokenSize - 1).c_str(),
                      static_cast<unsigned>(kTokenSize - 1));
            return CLI_STATUS_USAGE;
        }
        return command->run(line);
    }
    if (cli_cmd_t *cmd = cli_find_registered(line.word)) {
        std::string word = line.word;
        std::string name = line.name;
        std::string token = line.token;
        char *argv[] = {&word[0], &name[0], &token[0], nullptr};
        int status = cmd->handler(3, argv);
        return status == CLI_STATUS_OK || status == CLI_STATUS_USAGE ? status : CLI_STATUS_FAILED;
    }
    // Asked for, the help is an answer; any other word is a mistake, which
    // a script learns from one error line rather than the whole help.
    bool asked = line.word == kHelpWord;
    if (asked || !g_errors_to_stderr)
        cli_print_help();
    else
        cli_error("*** Unknown command \"%s\" (\"help\" lists the commands)\n",
                  cli_escaped(line.word.c_str()).c_str());
    return asked ? CLI_STATUS_OK : CLI_STATUS_USAGE;
}

// A line typed at the prompt or read from a batch: the command word (at
// most 16 characters), the name (at most 100) and the rest, blanks between.
// Of the line, the first size - 1 characters are taken.
void cli_split(const char *raw, size_t size, cli_line_t &line)
{
    while (*raw && cli_is_space(*raw))
        raw++;
    std::string kept(raw, strnlen(raw, size - 1));
    size_t len = kept.size();
    while (len > 0 && cli_is_space(kept[len - 1]))
        len--;
    kept.resize(len);
    const char *copy = kept.c_str();
    char word[kWordSize] = "";
    char name[kTokenSize] = "";
    char token[kTokenSize] = "";
    int name_pos = 0;
    int value_pos = 0;
    sscanf(copy, "%16s %n%100s %n%100s", word, &name_pos, name, &value_pos, token);
    line.word = word;
    line.name = name;
    line.token = token;
    line.rest = name_pos > 0 ? copy + name_pos : "";
    line.value = value_pos > 0 ? copy + value_pos : "";
    size_t name_len = strlen(name);
    char next = name_pos > 0 ? copy[name_pos + name_len] : '\0';
    line.name_cut = name_len == kTokenSize - 1 && next != '\0' && !cli_is_space(next);
}

int cli_interpret(const char *raw, size_t size)
{
    cli_line_t line;
    cli_split(raw, size, line);
    if (line.word.empty()) return CLI_STATUS_OK;
    return cli_dispatch(line);
}

// The usage line of a one-shot command, to standard error.
void cli_usage(const cli_command_row_t &row)
{
    std::string text = std::string("Usage: kescfg_cli ") + row.word + " " + row.args + "\n";
    kes::write_all(STDERR_FILENO, text.data(), text.size());
}

bool cli_has_blank(const std::string &text)
{
    for (char c : text)
        if (cli_is_space(c)) return true;
    return false;
}

// One command from the words of the tool's command line: each word is one
// argument, taken as it is (a value keeps its blanks; setm's and modm's
// pairs are their words joined by blanks, as at the prompt). A count of
// words outside the command's bounds or a name with a blank is a usage
// error.
int cli_run_args(int argc, const char *const *argv)
{
    cli_line_t line;
    line.word = argv[0];
    const cli_command_t *command = cli_find_command(line.word);
    if (command) {
        auto words = static_cast<unsigned>(argc - 1);
        if (words < command->min_words || words > command->max_words) {
            cli_usage(command->row);
            return CLI_STATUS_USAGE;
        }
    }
    if (argc > 1) line.name = argv[1];
    if (argc > 2) line.value = line.token = argv[2];
    for (int i = 1; i < argc; i++)
        line.rest += std::string(i > 1 ? " " : "") + argv[i];
    if (command && command->name == cli_name::used) {
        if (cli_has_blank(line.name)) {
            std::string text = "kescfg_cli: a name is one word without blanks: \"" +
                               cli_escaped(line.name.c_str()) + "\"\n";
            kes::write_all(STDERR_FILENO, text.data(), text.size());
            cli_usage(command->row);
            return CLI_STATUS_USAGE;
        }
        line.name_cut = line.name.size() > kTokenSize - 1;
    }
    return cli_dispatch(line);
}

} // namespace

void cli_read(const char *name, cli_read_t &read)
{
    read.length = 0;
    read.type = KES_CONFIG_TYPE_ANY;
    read.result =
        kes_config_read_typed(name, read.bytes.data(), kReadSize, &read.length, &read.type);
    if (read.length > kReadSize) read.length = kReadSize;
}

extern "C" {

void cli_parser(const char *line)
{
    cli_run_line(line);
}

int cli_run_line(const char *line)
{
    if (!line) return CLI_STATUS_OK;
    try {
        return cli_interpret(line, kLineSize);
    } catch (const std::bad_alloc &) {
        kes::assert_fail(KES_ASSERT_SOURCE_CLI, KES_ASSERT_CLI_NO_MEMORY);
    }
}

int cli_run_file_line(const char *line)
{
    if (!line) return CLI_STATUS_OK;
    try {
        return cli_interpret(line, CLI_FILE_LINE_MAX + 1);
    } catch (const std::bad_alloc &) {
        kes::assert_fail(KES_ASSERT_SOURCE_CLI, KES_ASSERT_CLI_NO_MEMORY);
    }
}

void cli_set_errors(int to_stderr, const char *prefix)
{
    g_errors_to_stderr = to_stderr != 0;
    g_error_prefix = prefix ? prefix : "";
}

void cli_error(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string text = n > 0 ? std::string(static_cast<size_t>(n) + 1, '\0') : std::string();
    if (n > 0) vsnprintf(&text[0], text.size(), format, again);
    va_end(again);
    if (n > 0) text.resize(static_cast<size_t>(n));
    if (!g_errors_to_stderr) {
        vell_puts(text.c_str());
        return;
    }
    text.insert(0, g_error_prefix);
    kes::write_all(STDERR_FILENO, text.data(), text.size());
}

void cli_set_output(int format)
{
    g_output = format;
}

const char *cli_result_note(int result)
{
    switch (result) {
    case KES_CONFIG_ERR_ACCESS:
        return ", access refused";
    case KES_CONFIG_ERR_BAD_NAME:
        return ", a name of another spelling";
    // The platform's failures: no answer of the server's own, so the line
    // says which part of the chain failed.
    case CBUS_ERR_NO_PROVIDER:
        return ", no configuration server";
    case CBUS_ERR_TIMEOUT:
        return ", no answer from the configuration server";
    default:
        return "";
    }
}

int cli_write_refused(const char *name)
{
    int32_t level = KES_CONFIG_ACCESS_WRITE;
    return kes_config_access(name, &level, nullptr) == KES_CONFIG_OK &&
           level < KES_CONFIG_ACCESS_WRITE;
}

void cli_show_change(const char *name, uint32_t type, const void *value, uint32_t length)
{
    if (g_output == CLI_OUTPUT_JSON)
        cli_show_item_json(name, type, value, length);
    else if (type == KES_CONFIG_TYPE_ZERO && length == 0)
        vell_printf("Item \"%s\" deleted\n", cli_escaped(name).c_str());
    else
        cli_show_item(name, type, value, length, 0);
}

int cli_list_pattern(const char *path, char *pattern, unsigned size)
{
    if (!path || !*path) path = kDefaultDatabase;
    size_t len = strlen(path);
    const char *form = path[len - 1] == '*' ? "%s" : strchr(path, '.') ? "%s.*" : "%s..*";
    int n = vell_snprintf(pattern, size, form, path);
    return n >= 0 && static_cast<unsigned>(n) < size - 1;
}

void cli_cmd_register(cli_cmd_t *cmd)
{
    auto **grown =
        static_cast<cli_cmd_t **>(realloc(g_commands, (g_command_count + 1) * sizeof *g_commands));
    kes::assert_that(grown != nullptr, KES_ASSERT_SOURCE_CLI, KES_ASSERT_CLI_COMMANDS_GROW);
    g_commands = grown;
    g_commands[g_command_count++] = cmd;
}

void cli_list_items(const char *path, int mode)
{
    cli_list(path, mode);
}

const char *cli_setting_name(const char *command, const char *prefix, unsigned index)
{
    // The names of the last listing, for the indexes after 0.
    static std::vector<std::string> names;
    if (index == 0) {
        names.clear();
        std::string typed = prefix ? prefix : "";
        size_t dot = typed.rfind('.');
        // Only a command that takes a setting name completes one; without a
        // '.' there is no database to list.
        const cli_command_t *found = cli_find_command(command ? command : "");
        int kind = found ? found->row.complete : CLI_COMPLETE_NONE;
        if (kind != CLI_COMPLETE_SETTING || dot == std::string::npos || dot == 0) return nullptr;
        char pattern[kPatternSize];
        if (!cli_list_pattern(typed.substr(0, dot).c_str(), pattern, sizeof pattern))
            return nullptr;
        cli_listing_t listing;
        listing.fetch(pattern);
        // A name with a control byte is never offered: it cannot be typed,
        // and put into the line it would drive the terminal.
        for (uint32_t i = 0; i < listing.count; i++) {
            const char *name = listing.items[i].name;
            if (strncmp(name, typed.c_str(), typed.size()) != 0) continue;
            if (cli_escaped(name) != name) continue;
            names.emplace_back(name);
        }
    }
    return index < names.size() ? names[index].c_str() : nullptr;
}

const char *cli_command_word(unsigned index)
{
    // The table's commands, then the registered commands it has no row for.
    for (const cli_command_t &command : kCommands) {
        if (command.row.kind == CLI_ROW_HELP) continue;
        if (index-- == 0) return command.row.word;
    }
    for (unsigned i = 0; i < g_command_count; i++) {
        const cli_command_t *row = cli_find_command(g_commands[i]->name);
        if (row && row->row.kind == CLI_ROW_PRODUCT) continue;
        if (index-- == 0) return g_commands[i]->name;
    }
    return nullptr;
}

const cli_command_row_t *cli_command_row(unsigned index)
{
    return index < kCommandCount ? &kCommands[index].row : nullptr;
}

const char *cli_product_help(const char *word)
{
    for (unsigned i = 0; i < kCommandCount; i++) {
        const cli_command_row_t &row = kCommands[i].row;
        if (row.kind != CLI_ROW_PRODUCT || strcmp(row.word, word) != 0) continue;
        if (g_product_help[i].empty())
            g_product_help[i] = std::string(row.word) + " " + row.args + ": " + row.help;
        return g_product_help[i].c_str();
    }
    return "";
}

int cli_run_words(int argc, const char *const *argv)
{
    if (argc < 1 || !argv[0]) return CLI_STATUS_OK;
    try {
        return cli_run_args(argc, argv);
    } catch (const std::bad_alloc &) {
        kes::assert_fail(KES_ASSERT_SOURCE_CLI, KES_ASSERT_CLI_NO_MEMORY);
    }
}

} // extern "C"
