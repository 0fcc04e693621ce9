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

// The fill after a name as shown (escaped).
int name_fill(const std::string &shown)
{
    size_t len = shown.size();
    return len >= static_cast<size_t>(kNameColumns) ? 0 : kNameColumns - static_cast<int>(len);
}

void show_raw(const cli_type_t *entry, const char *name, const void *value, uint32_t length)
{
    vell_printf(kRawHeader, cli_escaped(name).c_str(), entry->name, entry->code, length);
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
// the text ends at its first zero byte.
uint32_t string_text_length(const void *value, uint32_t length)
{
    if (!value) return 0;
    const void *zero = memchr(value, 0, length);
    return zero ? static_cast<uint32_t>(static_cast<const char *>(zero) -
                                        static_cast<const char *>(value))
                : length;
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
// byte escaped, well-formed UTF-8 as it is, and each byte that is not part
// of well-formed UTF-8 as "\u00XX" (the byte read as a Latin-1
// character), so the output is always JSON.
void json_string(std::string &out, const unsigned char *text, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < length; i++) {
        unsigned char c = text[i];
        if (c >= 0x80) {
            uint32_t n = kes::utf8_sequence(text + i, static_cast<uint32_t>(length - i));
            if (n == 0) {
                out += "\\u00";
                out += digits[c >> 4];
                out += digits[c & 0x0F];
            } else {
                out.append(reinterpret_cast<const char *>(text + i), n);
                i += n - 1;
            }
            continue;
        }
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

std::string cli_escaped_bytes(const char *text, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    std::string out;
    out.reserve(length);
    auto hex = [&](unsigned char c) {
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    };
    for (size_t i = 0; i < length; i++) {
        unsigned char c = bytes[i];
        if (c >= 0x80) {
            uint32_t n = kes::utf8_sequence(bytes + i, static_cast<uint32_t>(length - i));
            uint32_t cp = n ? kes::utf8_decode(bytes + i, n) : 0;
            if (n == 0 || (cp >= 0x80 && cp <= 0x9F)) {
                // A stray byte, or a C1 control (terminals act on some).
                for (uint32_t k = 0; k < (n ? n : 1); k++)
                    hex(bytes[i + k]);
                i += n ? n - 1 : 0;
            } else {
                out.append(text + i, n);
                i += n - 1;
            }
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            hex(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string cli_escaped(const char *text)
{
    return text ? cli_escaped_bytes(text, strlen(text)) : std::string();
}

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
    std::string shown = cli_escaped(name);
    vell_printf("Item \"%s\"%*s %6s: %d\n", shown.c_str(), name_fill(shown), "", entry->name,
                number);
}

void cli_show_string(const cli_type_t *entry, int, const char *name, const void *value,
                     uint32_t length)
{
    // The text ends at its first zero byte (a string travels with its
    // terminator). Name and text are shown escaped in every output: a value
    // or a name from outside must neither drive the operator's terminal nor
    // forge a line that a script reads.
    const char *text = value ? static_cast<const char *>(value) : "";
    size_t shown = value ? strnlen(text, length) : 0;
    std::string escaped = cli_escaped_bytes(text, shown);
    std::string shown_name = cli_escaped(name);
    vell_printf("Item \"%s\"%*s %6s: \"%s\"\n", shown_name.c_str(), name_fill(shown_name), "",
                entry->name, escaped.c_str());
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
    std::string shown = cli_escaped(name);
    vell_printf("Item \"%s\"%*s %6s: %s\n", shown.c_str(), name_fill(shown), "", entry->name, text);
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
    errno = 0;
    char *end = nullptr;
    long long number = strtoll(text, &end, 0);
    bool overflow = errno == ERANGE;
    errno = saved;
    if (end == text || overflow || number > INT32_MAX || number < INT32_MIN)
        return CLI_ENCODE_INVALID;
    int32_t value = static_cast<int32_t>(number);
    memcpy(buffer, &value, sizeof value);
    return sizeof value;
}

} // extern "C"
