/* VT100 edit buffer and key decoder.
 *
 * Edit buffer (vt100_str_t): one line of text being typed at a VT100-family
 * terminal plus a cursor. vt100_str_put() applies one key and echoes the
 * change at once through vell_printf(), so the terminal's screen line always
 * matches the buffer. Keys are byte values (0..255) or the VT100_KEY_* codes
 * produced by the key decoder. A key that cannot act rings the bell ("\a").
 *
 *   vt100_str_t *s = vt100_str_init(128);     // room for 127 characters
 *   vt100_str_put(s, 'a');                    // prints "a"
 *   if (vt100_str_eof(s)) use(vt100_str_get(s));
 *   vt100_str_clear(s);                       // next line; prints nothing
 *   vt100_str_fini(s);
 *
 * Carriage return and line feed both end a line; a line feed followed at once
 * by a carriage return counts as one line end (last_eol_char remembers the
 * line feed, vt100_str_clear() keeps it, and any other key clears it, so a
 * carriage return typed later ends a line of its own).
 *
 * Key decoder (vt100_keymap_t): turns terminal escape sequences into the
 * VT100_KEY_* codes. vt100_keymap_conv() takes one byte and returns
 * VT100_KEYMAP_PENDING (0) while a sequence is in progress, the byte itself,
 * a key code, or '?' for an unrecognised or over-long sequence.
 *
 * UTF-8 (vt100_str_set_utf8(), off by default): bytes from 0x80 up are
 * gathered into characters, and each character is inserted, moved over and
 * erased as a whole; a character of no width (a combining mark) goes with
 * the one before it. A byte that cannot begin or continue a well-formed
 * sequence (overlong forms, surrogates and code points above U+10FFFF
 * included), a sequence cut by any other key, and the C1 control characters
 * ring the bell; the byte that cut a sequence is then taken as a key of its
 * own. cursor and len count bytes; without UTF-8 a byte is a character.
 * Columns come from wcwidth() under the C.UTF-8 character type (two for
 * East Asian wide characters, none for combining marks) when the system has
 * that locale, else one column per character. The process's own locale is
 * not touched.
 *
 * Screen (vt100_str_set_screen()): with the terminal's width known, the
 * buffer follows the line across the rows it wraps onto, as a VT100 wraps:
 * a character that does not fit on a row goes to the next, and a row filled
 * to its last column leaves the cursor waiting at the margin, so the buffer
 * moves it to the next row itself ("
"). Moves then go by rows and
 * columns, and a change in a line that does not fit on its first row
 * writes the rest of the line again and erases the screen after it
 * ("[J"). A line that fits, and any line while the width is unknown
 * (0, the default), gets the one-row sequences of the key table.
 *
 * Both are used by one owner on the event-loop thread; nothing here locks.
 * Out of memory in vt100_str_init() is a fatal assertion (source "vt100").
 */
#ifndef KES_SHELL_VT100_H
#define KES_SHELL_VT100_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Key codes above the byte range. */
#define VT100_KEY_UP 0x1000u
#define VT100_KEY_DOWN 0x1001u
#define VT100_KEY_RIGHT 0x1002u
#define VT100_KEY_LEFT 0x1003u
#define VT100_KEY_DELETE 0x1004u
/* Decoded only with the extended key table (vt100_keymap_set_extended()). */
#define VT100_KEY_HOME 0x1005u
#define VT100_KEY_END 0x1006u
#define VT100_KEY_WORD_LEFT 0x1007u  /* Control-Left */
#define VT100_KEY_WORD_RIGHT 0x1008u /* Control-Right */
/* The extended table's answer to a sequence it does not know (PgUp, F1):
 * no key at all. */
#define VT100_KEY_NONE 0x1009u

/* vt100_keymap_conv(): nothing to hand on yet. */
#define VT100_KEYMAP_PENDING 0u
/* vt100_keymap_conv(): the key of an unrecognised or over-long sequence. */
#define VT100_KEYMAP_UNKNOWN ((unsigned)'?')
/* Longest escape sequence the decoder holds, ESC included; with the
 * extended table VT100_KEYMAP_EXT_SEQ_MAX. */
#define VT100_KEYMAP_SEQ_MAX 4
#define VT100_KEYMAP_EXT_SEQ_MAX 8

typedef struct vt100_str {
    char *buf;             /* the line, size bytes, owned; zero at buf[len] */
    uint32_t cursor;       /* cursor position in bytes, <= len */
    uint32_t len;          /* bytes in the line, <= size - 1 */
    uint8_t eol;           /* non-zero once a line end has been received */
    uint8_t last_eol_char; /* 10 after a counted line feed, else 0 */
    uint32_t size;         /* capacity of buf, terminator included */
    uint8_t utf8;          /* non-zero: UTF-8 characters are taken */
    uint8_t mb_len;        /* bytes of the UTF-8 sequence received so far */
    unsigned char mb[4];   /* that sequence */
    uint32_t cols;         /* the terminal's width in columns; 0: unknown */
    uint32_t origin;       /* column where the line starts (the prompt's width) */
} vt100_str_t;

typedef struct vt100_keymap {
    unsigned char seq[VT100_KEYMAP_EXT_SEQ_MAX]; /* sequence so far; seq[0] is ESC */
    uint16_t seq_len;                            /* 0 when no sequence is in progress */
    uint8_t extended;                            /* non-zero: the extended table */
} vt100_keymap_t;

/* A new empty buffer with room for size bytes (size - 1 characters);
 * size must be at least 1. */
vt100_str_t *vt100_str_init(uint32_t size);
void vt100_str_fini(vt100_str_t *s);
/* UTF-8 characters on (non-zero) or off; takes effect with the next key. */
void vt100_str_set_utf8(vt100_str_t *s, int on);
/* The terminal is cols columns wide (0: unknown) and the line starts at
 * column origin of its first row; origin must lie below cols. Prints
 * nothing. */
void vt100_str_set_screen(vt100_str_t *s, uint32_t cols, uint32_t origin);
/* Columns that text takes on one row, UTF-8 or byte by byte. */
uint32_t vt100_str_text_width(const char *text, int utf8);
/* The row of the screen cursor, counted from the line's first row (0 while
 * the width is unknown). */
uint32_t vt100_str_cursor_row(const vt100_str_t *s);
/* Empties the line (cursor, len, eol to 0), keeps last_eol_char. Prints
 * nothing. */
void vt100_str_clear(vt100_str_t *s);
/* Applies one key (byte value or VT100_KEY_*) and echoes the change. */
void vt100_str_put(vt100_str_t *s, unsigned key);
/* Replaces the line with text (cut to size - 1), cursor at its end; with
 * echo non-zero prints the text at the terminal's current position. */
void vt100_str_put_str(vt100_str_t *s, const char *text, int echo);
/* A key went to the owner instead of vt100_str_put() (history, completion):
 * a carriage return after it is no longer the one right after a line feed,
 * and a UTF-8 sequence in progress is cut (bell). */
void vt100_str_key_seen(vt100_str_t *s);
/* Takes the line off the screen: the screen cursor goes to the line's
 * start, the line's rows are erased, and the buffer is emptied. */
void vt100_str_erase(vt100_str_t *s);
/* Moves the cursor, and the screen cursor with it, to the end of the line. */
void vt100_str_to_end(vt100_str_t *s);
/* Moves the cursor, and the screen cursor with it, to byte at (at most
 * len; a character's first byte). */
void vt100_str_move_to(vt100_str_t *s, uint32_t at);
/* Removes bytes from to to (from <= to <= len, characters' first bytes)
 * and echoes the change; the cursor ends at from. */
void vt100_str_cut(vt100_str_t *s, uint32_t from, uint32_t to);
/* With the screen cursor where byte from of the line is shown, prints the
 * line from there to its end, then puts the screen cursor on the cursor. */
void vt100_str_show(vt100_str_t *s, uint32_t from);
/* The line; valid and unchanged until the next operation on s. */
const char *vt100_str_get(const vt100_str_t *s);
uint32_t vt100_str_len(const vt100_str_t *s);
/* Non-zero once a line end has been received, until vt100_str_clear(). */
int vt100_str_eof(const vt100_str_t *s);

/* Forgets a sequence in progress and chooses the basic table. */
void vt100_keymap_init(vt100_keymap_t *km);
/* Forgets a sequence in progress and chooses the extended table (non-zero)
 * or the basic one: besides the cursor
 * keys and Delete, Home and End (ESC [ H, ESC [ F, ESC O H, ESC O F,
 * ESC [ 1 ~, ESC [ 4 ~, ESC [ 7 ~, ESC [ 8 ~) and Control-Left and
 * Control-Right (ESC [ 1 ; 5 D / C as xterm sends them, ESC [ 5 D / C,
 * ESC O d / c as rxvt does), sequences of up to VT100_KEYMAP_EXT_SEQ_MAX
 * bytes, and VT100_KEY_NONE in place of '?' for any other sequence. */
void vt100_keymap_set_extended(vt100_keymap_t *km, int on);
unsigned vt100_keymap_conv(vt100_keymap_t *km, unsigned char c);

#ifdef __cplusplus
}
#endif
#endif
