// VT100 edit buffer and key decoder. All echo goes through vell_printf(),
// i.e. to the console sink that is current while a key is applied.
#include "vt100.h"

#include <stdlib.h>
#include <string.h>

#include "kes_assert.h"
#include "vell.h"

namespace
{

const unsigned kKeyBackspace = 8;
const unsigned kKeyDel = 127;
const unsigned kKeyCr = 13;
const unsigned kKeyLf = 10;
const unsigned kKeyEsc = 27;
const unsigned kFirstPrintable = 0x20;
const unsigned kLastPrintable = 0x7e;
// A CSI sequence ("ESC [") ends with a byte above '?' (parameters and
// intermediates lie below); an SS3 ("ESC O") or other sequence ends with a
// byte above '/'.
const unsigned kCsiFinalAbove = 63;
const unsigned kOtherFinalAbove = 47;
const uint16_t kSeqMinFinalLen = 3;

bool printable(unsigned key)
{
    return key >= kFirstPrintable && key <= kLastPrintable;
}

// One applied key; false when no row of the key table takes it.
bool apply_key(vt100_str_t *s, unsigned key)
{
    switch (key) {
    case VT100_KEY_RIGHT:
        if (s->cursor < s->len) {
            s->cursor++;
            vell_printf("\033[C");
            return true;
        }
        return false;
    case VT100_KEY_LEFT:
        if (s->cursor > 0) {
            s->cursor--;
            vell_printf("\033[D");
            return true;
        }
        return false;
    case VT100_KEY_DELETE:
        // Removes the character under the cursor; it acts only inside the
        // line, neither on its first character nor past its end.
        if (s->cursor > 0 && s->cursor < s->len) {
            memmove(s->buf + s->cursor, s->buf + s->cursor + 1, s->len - s->cursor - 1);
            s->len--;
            vell_printf("\033[1P");
            return true;
        }
        return false;
    case kKeyBackspace:
    case kKeyDel:
        if (s->cursor > 0) {
            memmove(s->buf + s->cursor - 1, s->buf + s->cursor, s->len - s->cursor);
            s->cursor--;
            s->len--;
            vell_printf("\b\033[1P");
            return true;
        }
        return false;
    case kKeyCr:
        // A carriage return right after a counted line feed belongs to that
        // line end (LF CR is one line end); the flag was cleared by any key
        // in between.
        if (s->last_eol_char == kKeyLf)
            s->last_eol_char = 0;
        else
            s->eol = 1;
        return true;
    case kKeyLf:
        s->last_eol_char = kKeyLf;
        s->eol = 1;
        return true;
    default:
        break;
    }
    if (!printable(key) || s->len >= s->size - 1) return false;
    if (s->cursor == s->len) {
        s->buf[s->len] = static_cast<char>(key);
        s->cursor++;
        s->len++;
        vell_printf("%c", static_cast<int>(key));
    } else {
        memmove(s->buf + s->cursor + 1, s->buf + s->cursor, s->len - s->cursor);
        s->buf[s->cursor] = static_cast<char>(key);
        s->cursor++;
        s->len++;
        vell_printf("\033[4h%c\033[4l", static_cast<int>(key));
    }
    return true;
}

struct KeySequence {
    const char *seq;
    unsigned key;
};

// Searched in order; the first equal sequence gives the key.
const KeySequence kSequences[] = {
    {"\033[A", VT100_KEY_UP},    {"\033[B", VT100_KEY_DOWN}, {"\033[C", VT100_KEY_RIGHT},
    {"\033[D", VT100_KEY_LEFT},  {"\033OA", VT100_KEY_UP},   {"\033OB", VT100_KEY_DOWN},
    {"\033OC", VT100_KEY_RIGHT}, {"\033OD", VT100_KEY_LEFT}, {"\033[3~", VT100_KEY_DELETE},
};

} // namespace

extern "C" {

vt100_str_t *vt100_str_init(uint32_t size)
{
    if (size == 0) size = 1;
    vt100_str_t *s = static_cast<vt100_str_t *>(calloc(1, sizeof(vt100_str_t)));
    kes::assert_that(s != nullptr, KES_ASSERT_SOURCE_VT100, KES_ASSERT_VT100_NO_RECORD);
    s->buf = static_cast<char *>(calloc(1, size));
    kes::assert_that(s->buf != nullptr, KES_ASSERT_SOURCE_VT100, KES_ASSERT_VT100_NO_TEXT);
    s->size = size;
    return s;
}

void vt100_str_fini(vt100_str_t *s)
{
    if (!s) return;
    free(s->buf);
    free(s);
}

void vt100_str_clear(vt100_str_t *s)
{
    s->cursor = 0;
    s->len = 0;
    s->eol = 0;
    s->buf[0] = '\0';
}

void vt100_str_put(vt100_str_t *s, unsigned key)
{
    // Only the key right after a line feed may be its carriage return.
    if (key != kKeyCr) vt100_str_key_seen(s);
    if (!apply_key(s, key)) vell_printf("\a");
    s->buf[s->len] = '\0';
}

void vt100_str_put_str(vt100_str_t *s, const char *text, int echo)
{
    size_t n = strnlen(text, s->size - 1);
    memcpy(s->buf, text, n);
    s->buf[n] = '\0';
    s->len = static_cast<uint32_t>(n);
    s->cursor = s->len;
    if (echo) vell_printf("%s", s->buf);
}

void vt100_str_key_seen(vt100_str_t *s)
{
    s->last_eol_char = 0;
}

const char *vt100_str_get(const vt100_str_t *s)
{
    return s->buf;
}

uint32_t vt100_str_len(const vt100_str_t *s)
{
    return s->len;
}

int vt100_str_eof(const vt100_str_t *s)
{
    return s->eol != 0;
}

void vt100_keymap_init(vt100_keymap_t *km)
{
    km->seq_len = 0;
    km->seq[0] = 0;
}

unsigned vt100_keymap_conv(vt100_keymap_t *km, unsigned char c)
{
    if (c == kKeyEsc) {
        // An ESC inside a sequence starts it again.
        km->seq[0] = c;
        km->seq_len = 1;
        return VT100_KEYMAP_PENDING;
    }
    if (km->seq_len == 0) return c;
    if (km->seq_len >= VT100_KEYMAP_SEQ_MAX) {
        km->seq_len = 0;
        return VT100_KEYMAP_UNKNOWN;
    }
    km->seq[km->seq_len++] = c;

    bool complete;
    switch (km->seq[1]) {
    case '[':
        // Parameter bytes (digits, ';') keep a CSI sequence open.
        complete = km->seq_len >= kSeqMinFinalLen && c > kCsiFinalAbove;
        break;
    case 'O':
        complete = km->seq_len >= kSeqMinFinalLen && c > kOtherFinalAbove;
        break;
    default:
        complete = c > kOtherFinalAbove;
        break;
    }
    if (!complete) return VT100_KEYMAP_PENDING;

    size_t n = km->seq_len;
    km->seq_len = 0;
    for (const KeySequence &row : kSequences) {
        if (strlen(row.seq) == n && memcmp(row.seq, km->seq, n) == 0) return row.key;
    }
    return VT100_KEYMAP_UNKNOWN;
}

} // extern "C"
