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

/* vt100_keymap_conv(): nothing to hand on yet. */
#define VT100_KEYMAP_PENDING 0u
/* vt100_keymap_conv(): the key of an unrecognised or over-long sequence. */
#define VT100_KEYMAP_UNKNOWN ((unsigned)'?')
/* Longest escape sequence the decoder holds, ESC included. */
#define VT100_KEYMAP_SEQ_MAX 4

typedef struct vt100_str {
    char *buf;             /* the line, size bytes, owned; zero at buf[len] */
    uint32_t cursor;       /* cursor position in characters, <= len */
    uint32_t len;          /* characters in the line, <= size - 1 */
    uint8_t eol;           /* non-zero once a line end has been received */
    uint8_t last_eol_char; /* 10 after a counted line feed, else 0 */
    uint32_t size;         /* capacity of buf, terminator included */
} vt100_str_t;

typedef struct vt100_keymap {
    unsigned char seq[VT100_KEYMAP_SEQ_MAX]; /* sequence so far; seq[0] is ESC */
    uint16_t seq_len;                        /* 0 when no sequence is in progress */
} vt100_keymap_t;

/* A new empty buffer with room for size bytes (size - 1 characters);
 * size must be at least 1. */
vt100_str_t *vt100_str_init(uint32_t size);
void vt100_str_fini(vt100_str_t *s);
/* Empties the line (cursor, len, eol to 0), keeps last_eol_char. Prints
 * nothing. */
void vt100_str_clear(vt100_str_t *s);
/* Applies one key (byte value or VT100_KEY_*) and echoes the change. */
void vt100_str_put(vt100_str_t *s, unsigned key);
/* Replaces the line with text (cut to size - 1), cursor at its end; with
 * echo non-zero prints the text at the terminal's current position. */
void vt100_str_put_str(vt100_str_t *s, const char *text, int echo);
/* A key went to the owner instead of vt100_str_put() (history, completion):
 * a carriage return after it is no longer the one right after a line feed. */
void vt100_str_key_seen(vt100_str_t *s);
/* The line; valid and unchanged until the next operation on s. */
const char *vt100_str_get(const vt100_str_t *s);
uint32_t vt100_str_len(const vt100_str_t *s);
/* Non-zero once a line end has been received, until vt100_str_clear(). */
int vt100_str_eof(const vt100_str_t *s);

void vt100_keymap_init(vt100_keymap_t *km);
unsigned vt100_keymap_conv(vt100_keymap_t *km, unsigned char c);

#ifdef __cplusplus
}
#endif
#endif
