// Value display and the blob text codec of kescfg_cli.
//
// Every item is shown in one line: the quoted name, a fill to 32 columns, the
// type name right-aligned in six columns and the value, so that the colon
// after the type stands at column 46 for names of up to 32 characters.
// Values of types the table does not know are shown and read as blob text.
#include "kes_cli.h"

#include "kes_config_types.h"
#include "kes_hex.h"
#include "kes_utf8.h"
#include "vell.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

// Item names are padded to this width before the type column.
constexpr int kNameColumns = 32;
// Blobs of up to this many bytes are shown inline as blob text; longer ones
// go to the byte dump.
constexpr uint32_t kInlineBlobMax = 32;
// Inline blob text buffer; 32 bytes need at most 79 characters.
constexpr size_t kBlobTextSize = 1024;
// Characters per group of four bytes in blob text: eight digits and ':'.
constexpr uint64_t kGroupChars = 9;
constexpr uint32_t kGroupBytes = 4;
constexpr char kTooSmall[] = "*** buffer too small ***";
constexpr char kRawHeader[] = "Item \"%s\" type=%s(%u) length=%u:\n";

int name_fill(const char *name)
{
    size_t len = strlen(name);
    return len >= static_cast<size_t>(kNameColumns) ? 0 : kNameColumns - static_cast<int>(len);
}

void show_raw(const cli_type_t *entry, const char *name, const void *value, uint32_t length)
{
    vell_printf(kRawHeader, name, entry->name, entry->code, length);
    vell_data_display('b', value, length, 0);
}

// Reads blob text into out, refusing a byte count above capacity so that a
// caller's buffer is never overrun whatever the header claims. Digits are
// taken two at a time and only while both are hex digits, so the scan stops
// at the text's terminator.
int blob_parse(const char *text, uint32_t *type, uint32_t *length, void *out, uint64_t capacity)
{
    unsigned int code = 0;
    unsigned int count = 0;
    int start = -1;
    if (sscanf(text, " B%x/%x:%n", &code, &count, &start) < 2) return CLI_BLOB_INVALID;
    *type = code;
    *length = count;
    if (count == 0) return 0;
    if (start < 0 || count > capacity || count > static_cast<unsigned int>(INT32_MAX))
        return CLI_BLOB_INVALID;

    auto *bytes = static_cast<unsigned char *>(out);
    const char *p = text + start;
    for (uint32_t i = 0; i < count; i++) {
        int byte = kes::hex_byte(p);
        if (byte == kes::kNotHex) return CLI_BLOB_INVALID;
        bytes[i] = static_cast<unsigned char>(byte);
        p += 2;
        if (i % kGroupBytes == kGroupBytes - 1 || i == count - 1) {
            if (*p != ':') return CLI_BLOB_INVALID;
            p++;
        }
    }
    return static_cast<int>(count);
}

// The length of a string value's text: a string travels with its
// terminating zero byte (as a write sends it, and a change repeats it), and
// the terminator is no part of the text.
uint32_t string_text_length(const void *value, uint32_t length)
{
    const auto *bytes = static_cast<const unsigned char *>(value);
    return bytes && length > 0 && bytes[length - 1] == 0 ? length - 1 : length;
}

bool utf8_valid(const unsigned char *text, uint32_t length)
{
    for (uint32_t i = 0; i < length;) {
        uint32_t n = kes::utf8_sequence(text + i, length - i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Appends text as a JSON string: quotes, the backslash and every control
// byte escaped, everything else (valid UTF-8) as it is.
void json_string(std::string &out, const unsigned char *text, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < length; i++) {
        unsigned char c = text[i];
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\u00";
                out += digits[c >> 4];
                out += digits[c & 0x0F];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

} // namespace

extern "C" {

void cli_show_item_json(const char *name, uint32_t type, const void *value, uint32_t length)
{
    static const char digits[] = "0123456789abcdef";
    const cli_type_t *entry = cli_find_type(type);
    const auto *bytes = static_cast<const unsigned char *>(value);
    if (!bytes) length = 0;
    std::string out = "{\"name\":";
    json_string(out, reinterpret_cast<const unsigned char *>(name), strlen(name));
    out += ",\"type\":";
    json_string(out, reinterpret_cast<const unsigned char *>(entry->name), strlen(entry->name));
    out += ",\"code\":" + std::to_string(type);
    if (type == KES_CONFIG_TYPE_STRING && utf8_valid(bytes, string_text_length(bytes, length))) {
        out += ",\"value\":";
        json_string(out, bytes, string_text_length(bytes, length));
    } else if (type == KES_CONFIG_TYPE_INT && length == sizeof(int32_t)) {
        int32_t number;
        memcpy(&number, bytes, sizeof number);
        out += ",\"value\":" + std::to_string(number);
    } else {
        // Blobs, unknown types, strings that are no UTF-8 text and ints of
        // another size: every byte as two hex digits.
        out += ",\"hex\":\"";
        for (uint32_t i = 0; i < length; i++) {
            out += digits[bytes[i] >> 4];
            out += digits[bytes[i] & 0x0F];
        }
        out += '"';
    }
    out += "}\n";
    vell_puts(out.c_str());
}

const cli_type_t cli_types[CLI_TYPE_COUNT] = {
    {KES_CONFIG_TYPE_ZERO, "zero", cli_show_blob, cli_encode_blob_typed},
    {KES_CONFIG_TYPE_BLOB, "blob", cli_show_blob, cli_encode_blob_typed},
    {KES_CONFIG_TYPE_STRING, "string", cli_show_string, cli_encode_string},
    {KES_CONFIG_TYPE_INT, "int", cli_show_int, cli_encode_int},
};

cli_type_t cli_fallback_type = {0, "???", cli_show_blob, cli_encode_blob_typed};

const cli_type_t *cli_find_type(uint32_t code)
{
    for (const cli_type_t &entry : cli_types)
        if (entry.code == code) return &entry;
    cli_fallback_type.code = code;
    return &cli_fallback_type;
}

void cli_show_item(const char *name, uint32_t type, const void *value, uint32_t length, int mode)
{
    const cli_type_t *entry = cli_find_type(type);
    if (mode & CLI_SHOW_RAW)
        show_raw(entry, name, value, length);
    else
        entry->display(entry, mode, name, value, length);
}

void cli_show_int(const cli_type_t *entry, int mode, const char *name, const void *value,
                  uint32_t length)
{
    // An int item with fewer than four bytes holds no integer; show the bytes
    // it does hold rather than read past them.
    if (length < sizeof(int32_t)) {
        cli_show_blob(entry, mode, name, value, length);
        return;
    }
    int32_t number;
    memcpy(&number, value, sizeof number);
    vell_printf("Item \"%s\"%*s %6s: %d\n", name, name_fill(name), "", entry->name, number);
}

void cli_show_string(const cli_type_t *entry, int, const char *name, const void *value,
                     uint32_t length)
{
    const char *text = value ? static_cast<const char *>(value) : "";
    int shown = length > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(length);
    if (!value) shown = 0;
    if (value) shown = static_cast<int>(string_text_length(value, uint32_t(shown)));
    // On a terminal the text's control bytes are shown escaped: a value from
    // outside must not move the cursor or paint a fake answer.
    std::string escaped;
    if (isatty(STDOUT_FILENO)) {
        escaped.resize(vell_escape_controls(nullptr, 0, text, size_t(shown)) + 1);
        vell_escape_controls(&escaped[0], escaped.size(), text, size_t(shown));
        escaped.pop_back();
        text = escaped.c_str();
        shown = escaped.size() > size_t(INT32_MAX) ? INT32_MAX : int(escaped.size());
    }
    vell_printf("Item \"%s\"%*s %6s: \"%.*s\"\n", name, name_fill(name), "", entry->name, shown,
                text);
}

void cli_show_blob(const cli_type_t *entry, int, const char *name, const void *value,
                   uint32_t length)
{
    if (length > kInlineBlobMax) {
        show_raw(entry, name, value, length);
        return;
    }
    char text[kBlobTextSize];
    cli_decode_blob(text, sizeof text, entry->code, length, value);
    vell_printf("Item \"%s\"%*s %6s: %s\n", name, name_fill(name), "", entry->name, text);
}

int cli_decode_blob(char *buf, uint32_t size, uint32_t type, uint32_t length, const void *data)
{
    static const char digits[] = "0123456789ABCDEF";
    if (size == 0) return 0;
    int h = vell_snprintf(buf, size, "B%02x/%02x:", type, length);
    uint64_t needed =
        static_cast<uint64_t>(h) +
        kGroupChars * ((static_cast<uint64_t>(length) + kGroupBytes - 1) / kGroupBytes);
    if (size <= needed) return h + vell_snprintf(buf + h, size - h, "%s", kTooSmall);

    const auto *bytes = static_cast<const unsigned char *>(data);
    char *p = buf + h;
    for (uint32_t i = 0; i < length; i++) {
        *p++ = digits[bytes[i] >> 4];
        *p++ = digits[bytes[i] & 0x0F];
        if (i % kGroupBytes == kGroupBytes - 1 || i == length - 1) *p++ = ':';
    }
    *p = '\0';
    return static_cast<int>(p - buf);
}

int cli_encode_blob(const char *text, uint32_t *type, uint32_t *length, void *out)
{
    // The text cannot carry more bytes than half its characters, so this bound
    // is what the caller's buffer has to hold.
    return blob_parse(text, type, length, out, UINT32_MAX);
}

int cli_encode_blob_typed(const cli_type_t *, const char *text, void *buffer, uint32_t capacity)
{
    uint32_t type = 0;
    uint32_t length = 0;
    int result = blob_parse(text, &type, &length, buffer, capacity);
    // The set command reads the named type back from here.
    cli_fallback_type.code = type;
    return result;
}

int cli_encode_string(const cli_type_t *, const char *text, void *buffer, uint32_t capacity)
{
    if (capacity == 0) return CLI_ENCODE_INVALID;
    return vell_snprintf(static_cast<char *>(buffer), capacity, "%s", text) + 1;
}

int cli_encode_int(const cli_type_t *, const char *text, void *buffer, uint32_t capacity)
{
    // The "%i" syntax (blanks, sign, 0 for octal, 0x for hex, the rest
    // ignored), read wide: a number beyond the 32-bit range cannot be
    // stored as an int, and is refused rather than stored as another one.
    if (capacity < sizeof(int32_t)) return CLI_ENCODE_INVALID;
    int saved = errno;
    char *end = nullptr;
    long long number = strtoll(text, &end, 0);
    errno = saved;
    if (end == text || number > INT32_MAX || number < INT32_MIN) return CLI_ENCODE_INVALID;
    int32_t value = static_cast<int32_t>(number);
    memcpy(buffer, &value, sizeof value);
    return sizeof value;
}

} // extern "C"
