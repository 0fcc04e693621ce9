// VT100 edit buffer and key decoder. All echo goes through vell_printf(),
// i.e. to the console sink that is current while a key is applied.
#include "vt100.h"

#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "kes_assert.h"
#include "kes_utf8.h"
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
const unsigned kFirstHigh = 0x80;
const unsigned kLastByte = 0xff;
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

// C1 control characters (U+0080 to U+009F): terminals act on some of them
// (U+009B is a CSI), so they are no text.
const uint32_t kFirstC1 = 0x80;
const uint32_t kLastC1 = 0x9F;

// Columns of one code point on the terminal: wcwidth() under the C.UTF-8
// character type, set for this thread only while it is asked; one column
// without that locale or for a code point it does not know.
uint32_t code_point_width(uint32_t cp)
{
    static const locale_t utf8_ctype = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (utf8_ctype == locale_t(0)) return 1;
    locale_t previous = uselocale(utf8_ctype);
    int width = wcwidth(static_cast<wchar_t>(cp));
    uselocale(previous);
    return width < 0 ? 1 : static_cast<uint32_t>(width);
}

// One character of a text: its bytes and its columns. A byte that begins no
// well-formed sequence (a line put in from outside may hold one) counts as
// one character of one column, as a terminal shows it.
struct Glyph {
    uint32_t bytes;
    uint32_t width;
};

Glyph glyph_at(const char *text, uint32_t at, uint32_t end, bool utf8)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text) + at;
    if (!utf8 || *p < 0x80) return {1, 1};
    uint32_t n = kes::utf8_sequence(p, end - at);
    if (n == 0) return {1, 1};
    return {n, code_point_width(kes::utf8_decode(p, n))};
}

// Where a character is shown: row from the line's first row, and column.
struct Place {
    uint32_t row;
    uint32_t col;
};

// The place after a character of width columns shown at p. With the width
// known, a character that does not fit goes to the next row, and one that
// fills the row leaves the place at the next row's start.
Place advance(const vt100_str_t *s, Place p, uint32_t width)
{
    if (s->cols == 0) return {0, p.col + width};
    if (width > 0 && p.col + width > s->cols) p = {p.row + 1, 0};
    p.col += width;
    if (p.col >= s->cols) p = {p.row + 1, 0};
    return p;
}

// The place of byte at of the line.
Place place_of(const vt100_str_t *s, uint32_t at)
{
    Place p = {0, s->origin};
    for (uint32_t i = 0; i < at;) {
        Glyph g = glyph_at(s->buf, i, s->len, s->utf8);
        p = advance(s, p, g.width);
        i += g.bytes;
    }
    return p;
}

uint32_t width_of(const vt100_str_t *s, uint32_t from, uint32_t to)
{
    uint32_t width = 0;
    for (uint32_t i = from; i < to;) {
        Glyph g = glyph_at(s->buf, i, to, s->utf8);
        width += g.width;
        i += g.bytes;
    }
    return width;
}

// Whether the line, grown by extra columns, stays on its first row with
// room to spare, so that the one-row sequences keep the screen right.
bool on_one_row(const vt100_str_t *s, uint32_t extra)
{
    return s->cols == 0 || s->origin + width_of(s, 0, s->len) + extra < s->cols;
}

// The start of the character after the one at at: its bytes and the marks
// of no width that go with it.
uint32_t next_char(const vt100_str_t *s, uint32_t at)
{
    at += glyph_at(s->buf, at, s->len, s->utf8).bytes;
    while (at < s->len) {
        Glyph g = glyph_at(s->buf, at, s->len, s->utf8);
        if (g.width > 0) break;
        at += g.bytes;
    }
    return at;
}

// The start of the character before at.
uint32_t prev_char(const vt100_str_t *s, uint32_t at)
{
    uint32_t start = 0;
    for (uint32_t i = 0; i < at; i = next_char(s, i))
        start = i;
    return start;
}

// Moves the screen cursor from one place to another; with brief, a move
// by one column is the bare "\033[D" or "\033[C" of the cursor keys.
void move(Place from, Place to, bool brief)
{
    if (to.row < from.row) vell_printf("\033[%uA", static_cast<unsigned>(from.row - to.row));
    if (to.row > from.row) vell_printf("\033[%uB", static_cast<unsigned>(to.row - from.row));
    if (to.col < from.col) {
        unsigned n = from.col - to.col;
        if (brief && n == 1)
            vell_printf("\033[D");
        else
            vell_printf("\033[%uD", n);
    } else if (to.col > from.col) {
        unsigned n = to.col - from.col;
        if (brief && n == 1)
            vell_printf("\033[C");
        else
            vell_printf("\033[%uC", n);
    }
}

// Prints the line from byte from (the screen cursor standing there) to its
// end and returns the end's place. An end at the margin leaves a VT100's
// cursor waiting on the last column, so it is sent to the next row.
Place echo_from(const vt100_str_t *s, uint32_t from)
{
    Place start = place_of(s, from);
    vell_printf("%s", s->buf + from);
    Place end = place_of(s, s->len);
    if (s->cols != 0 && end.col == 0 && end.row > start.row) vell_printf("\r\n");
    return end;
}

// Writes the line again from byte from, where the screen cursor is, erases
// what the screen showed after it, and puts the screen cursor on the cursor.
void rewrite_from(const vt100_str_t *s, uint32_t from)
{
    Place end = echo_from(s, from);
    vell_printf(s->cols != 0 ? "\033[J" : "\033[K");
    move(end, place_of(s, s->cursor), false);
}

// Inserts the character of n bytes at the cursor.
bool insert(vt100_str_t *s, const unsigned char *bytes, uint32_t n, uint32_t width)
{
    if (s->len + n > s->size - 1) return false;
    bool append = s->cursor == s->len;
    bool one_row = on_one_row(s, width);
    uint32_t at = s->cursor;
    memmove(s->buf + at + n, s->buf + at, s->len - at);
    memcpy(s->buf + at, bytes, n);
    s->len += n;
    s->cursor += n;
    s->buf[s->len] = '\0';
    char text[kes::kUtf8Max + 1] = {};
    memcpy(text, bytes, n);
    if (append) {
        vell_printf("%s", text);
        if (s->cols != 0 && width > 0 && place_of(s, s->cursor).col == 0) vell_printf("\r\n");
    } else if (one_row && width > 0) {
        vell_printf("\033[4h%s\033[4l", text);
    } else {
        rewrite_from(s, at);
    }
    return true;
}

// Removes bytes from to to; the screen cursor stands on the cursor, which
// is one of the two.
void remove(vt100_str_t *s, uint32_t from, uint32_t to, bool backspace)
{
    uint32_t width = width_of(s, from, to);
    bool one_row = on_one_row(s, 0) && width > 0;
    if (!one_row) move(place_of(s, s->cursor), place_of(s, from), false);
    memmove(s->buf + from, s->buf + to, s->len - to);
    s->len -= to - from;
    s->cursor = from;
    s->buf[s->len] = '\0';
    if (!one_row) {
        rewrite_from(s, from);
        return;
    }
    if (backspace)
        for (uint32_t i = 0; i < width; i++)
            vell_printf("\b");
    vell_printf("\033[%uP", static_cast<unsigned>(width));
}

// A byte of a UTF-8 character (0x80 and up): gathered until the character
// is complete, then inserted. False for a byte that is refused.
bool take_utf8_byte(vt100_str_t *s, unsigned char byte)
{
    if (s->mb_len == 0) {
        if (kes::utf8_length(byte) < 2) return false;
        s->mb[0] = byte;
        s->mb_len = 1;
        return true;
    }
    s->mb[s->mb_len++] = byte;
    uint32_t need = kes::utf8_length(s->mb[0]);
    if (s->mb_len < need) return true;
    uint32_t n = s->mb_len;
    s->mb_len = 0;
    uint32_t cp = kes::utf8_decode(s->mb, n);
    if (cp >= kFirstC1 && cp <= kLastC1) return false;
    return insert(s, s->mb, n, code_point_width(cp));
}

// One applied key; false when no row of the key table takes it.
bool apply_key(vt100_str_t *s, unsigned key)
{
    switch (key) {
    case VT100_KEY_RIGHT:
        if (s->cursor < s->len) {
            uint32_t to = next_char(s, s->cursor);
            move(place_of(s, s->cursor), place_of(s, to), true);
            s->cursor = to;
            return true;
        }
        return false;
    case VT100_KEY_LEFT:
        if (s->cursor > 0) {
            uint32_t to = prev_char(s, s->cursor);
            move(place_of(s, s->cursor), place_of(s, to), true);
            s->cursor = to;
            return true;
        }
        return false;
    case VT100_KEY_DELETE:
        // Removes the character under the cursor; it acts only inside the
        // line, neither on its first character nor past its end.
        if (s->cursor > 0 && s->cursor < s->len) {
            remove(s, s->cursor, next_char(s, s->cursor), false);
            return true;
        }
        return false;
    case kKeyBackspace:
    case kKeyDel:
        if (s->cursor > 0) {
            remove(s, prev_char(s, s->cursor), s->cursor, true);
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
    if (s->utf8 && key >= kFirstHigh && key <= kLastByte)
        return take_utf8_byte(s, static_cast<unsigned char>(key));
    if (!printable(key)) return false;
    unsigned char byte = static_cast<unsigned char>(key);
    return insert(s, &byte, 1, 1);
}

// Whether key is the next byte of the UTF-8 sequence in progress.
bool continues_sequence(const vt100_str_t *s, unsigned key)
{
    return key <= kLastByte &&
           kes::utf8_follows(s->mb[0], s->mb_len, static_cast<unsigned char>(key));
}

// A UTF-8 sequence in progress that does not go on is refused (bell).
void cut_sequence(vt100_str_t *s)
{
    if (s->mb_len == 0) return;
    s->mb_len = 0;
    vell_printf("\a");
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

// The extended table's further keys, in the forms xterm, VT220 and rxvt
// send.
const KeySequence kExtendedSequences[] = {
    {"\033[H", VT100_KEY_HOME},         {"\033OH", VT100_KEY_HOME},
    {"\033[1~", VT100_KEY_HOME},        {"\033[7~", VT100_KEY_HOME},
    {"\033[F", VT100_KEY_END},          {"\033OF", VT100_KEY_END},
    {"\033[4~", VT100_KEY_END},         {"\033[8~", VT100_KEY_END},
    {"\033[1;5D", VT100_KEY_WORD_LEFT}, {"\033[5D", VT100_KEY_WORD_LEFT},
    {"\033Od", VT100_KEY_WORD_LEFT},    {"\033[1;5C", VT100_KEY_WORD_RIGHT},
    {"\033[5C", VT100_KEY_WORD_RIGHT},  {"\033Oc", VT100_KEY_WORD_RIGHT},
};

unsigned lookup(const KeySequence *table, size_t count, const unsigned char *seq, size_t n)
{
    for (size_t i = 0; i < count; i++)
        if (strlen(table[i].seq) == n && memcmp(table[i].seq, seq, n) == 0) return table[i].key;
    return VT100_KEYMAP_PENDING;
}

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
    s->mb_len = 0;
    s->buf[0] = '\0';
}

void vt100_str_set_utf8(vt100_str_t *s, int on)
{
    s->utf8 = on ? 1 : 0;
    s->mb_len = 0;
}

void vt100_str_set_screen(vt100_str_t *s, uint32_t cols, uint32_t origin)
{
    s->cols = origin < cols ? cols : 0;
    s->origin = origin;
}

uint32_t vt100_str_text_width(const char *text, int utf8)
{
    uint32_t end = static_cast<uint32_t>(strlen(text));
    uint32_t width = 0;
    for (uint32_t i = 0; i < end;) {
        Glyph g = glyph_at(text, i, end, utf8 != 0);
        width += g.width;
        i += g.bytes;
    }
    return width;
}

uint32_t vt100_str_cursor_row(const vt100_str_t *s)
{
    return place_of(s, s->cursor).row;
}

void vt100_str_erase(vt100_str_t *s)
{
    if (s->len > 0) {
        if (on_one_row(s, 0)) {
            // Back to where the line starts (the cursor may sit inside the
            // line), then erase to the end of the screen line.
            Place at = place_of(s, s->cursor);
            if (at.col > s->origin)
                vell_printf("\033[%uD", static_cast<unsigned>(at.col - s->origin));
            vell_printf("\033[0K");
        } else {
            move(place_of(s, s->cursor), Place{0, s->origin}, false);
            vell_printf("\033[J");
        }
    }
    vt100_str_clear(s);
}

void vt100_str_to_end(vt100_str_t *s)
{
    move(place_of(s, s->cursor), place_of(s, s->len), false);
    s->cursor = s->len;
}

void vt100_str_move_to(vt100_str_t *s, uint32_t at)
{
    if (at > s->len) at = s->len;
    move(place_of(s, s->cursor), place_of(s, at), false);
    s->cursor = at;
}

void vt100_str_cut(vt100_str_t *s, uint32_t from, uint32_t to)
{
    if (to > s->len) to = s->len;
    if (from >= to) return;
    // The screen cursor stands on one end of the bytes removed.
    bool backspace = s->cursor == to;
    if (!backspace) vt100_str_move_to(s, from);
    remove(s, from, to, backspace);
}

void vt100_str_show(vt100_str_t *s, uint32_t from)
{
    if (from > s->len) from = s->len;
    Place end = echo_from(s, from);
    move(end, place_of(s, s->cursor), false);
}

void vt100_str_put(vt100_str_t *s, unsigned key)
{
    // Only the key right after a line feed may be its carriage return.
    if (key != kKeyCr) s->last_eol_char = 0;
    // The key that cuts a sequence is then taken on its own.
    if (s->mb_len != 0 && !continues_sequence(s, key)) cut_sequence(s);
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
    s->mb_len = 0;
    if (echo) echo_from(s, 0);
}

void vt100_str_key_seen(vt100_str_t *s)
{
    s->last_eol_char = 0;
    cut_sequence(s);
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
    km->extended = 0;
}

void vt100_keymap_set_extended(vt100_keymap_t *km, int on)
{
    vt100_keymap_init(km);
    km->extended = on ? 1 : 0;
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
    unsigned unknown = km->extended ? VT100_KEY_NONE : VT100_KEYMAP_UNKNOWN;
    if (km->seq_len >= (km->extended ? VT100_KEYMAP_EXT_SEQ_MAX : VT100_KEYMAP_SEQ_MAX)) {
        km->seq_len = 0;
        return unknown;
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
    unsigned key = lookup(kSequences, sizeof kSequences / sizeof kSequences[0], km->seq, n);
    if (key == VT100_KEYMAP_PENDING && km->extended)
        key = lookup(kExtendedSequences, sizeof kExtendedSequences / sizeof kExtendedSequences[0],
                     km->seq, n);
    return key == VT100_KEYMAP_PENDING ? unknown : key;
}

} // extern "C"
