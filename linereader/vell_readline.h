/* Line reader: raw terminal bytes in, completed lines out.
 *
 * The reader decodes escape sequences (vt100_keymap_t), applies keys to its
 * edit buffer (vt100_str_t, which echoes), keeps a ring of recent lines for
 * the up and down keys, hands Tab to the owner's completion callback and
 * reports control-D on an empty line as end of input. It never reads a
 * descriptor itself: the owner feeds it one byte at a time, typically from a
 * descriptor handler of the event loop.
 *
 *   vell_readline_t *r = vell_readline_open(my_complete, my_data, 16, 1024);
 *   vell_readline_set_output(r, my_write, my_ctx);  // optional, see below
 *   ...for each received byte b:
 *   const char *line;
 *   switch (vell_readline_feed(r, "!>> ", b, &line)) {
 *   case VELL_READLINE_LINE:    run(line); print prompt; break;  // "" allowed
 *   case VELL_READLINE_EOF:     control-D on an empty line; break;
 *   case VELL_READLINE_PENDING: break;
 *   }
 *   vell_readline_close(r);
 *
 * Lines: at most size - 1 characters (size as given at open). A completed
 * line is "\n"-echoed by the reader; the owner prints the next prompt
 * itself. The line text stays valid until the next call on the reader.
 *
 * Completion: complete_cb(complete_data, line) receives a work copy of the
 * current line in a buffer of size bytes and may rewrite it in place (always
 * terminated, at most size - 1 characters). It returns
 * VELL_READLINE_COMPLETE_NONE (nothing to do), VELL_READLINE_COMPLETE_PREFIX
 * (it printed a candidate listing and completed to a common prefix; the
 * reader then prints the prompt and the line again on the fresh line) or
 * VELL_READLINE_COMPLETE_UNIQUE (completed to the one candidate; the reader
 * echoes the added characters and a blank). A null callback ignores Tab.
 *
 * Output: all echo goes through vell_printf(). With vell_readline_set_output()
 * the reader makes fn/ctx the console sink for the duration of each feed
 * call (the completion callback's output included) and puts the previous
 * sink back before it returns; without it, output goes to whatever sink is
 * current.
 *
 * Redraw: vell_readline_redraw() writes the prompt and the line being edited
 * again on the terminal's current row, the cursor where it was, for an
 * owner whose screen was written over (a stop and continue, a listing of
 * its own).
 *
 * UTF-8 and width: vell_readline_set_utf8() lets the edit buffer take UTF-8
 * characters (off at open: bytes from 0x80 up ring the bell). With the
 * terminal's width given (vell_readline_set_width(), 0 at open: unknown),
 * lines wider than the terminal are edited across the rows they wrap onto;
 * the prompt's width is where the line starts. vell_readline_resize() is for
 * a terminal whose width changed while a line was shown: it redraws the
 * prompt and the line from the prompt's row (the rows as the old width
 * wrapped them) for the new width. See vt100.h for what the screen gets.
 *
 * Candidate listing: a completion callback that matches words collects them
 * with vell_readline_candidates_*(); the collector keeps their common prefix
 * and, when asked to, prints the listing in the form the reader's owners
 * share (three candidates to a row, 25 columns each, begun on a fresh row
 * once a second candidate shows up, the last row ended).
 *
 * Editor keys (vell_readline_set_editor_keys(), off at open): the keys of a
 * readline shell as well, for an operator's tool. Home and Control-A go to
 * the line's start, End and Control-E to its end, Control-Left and
 * Control-Right by words (blank-separated), Control-U erases up to the
 * cursor, Control-K from it, Control-W the word before it, Control-L
 * clears the screen and redraws the prompt and the line, and Control-C
 * drops the line ("^C" and a line end echoed, VELL_READLINE_CANCEL: the
 * owner prints a new prompt). An escape sequence the key table does not
 * know (PgUp, a function key) does nothing. Off, the keys are those of the
 * maintenance shell: an unknown sequence puts '?' into the line and the
 * control keys ring the bell.
 *
 * vell_readline_char() is the shell's form of vell_readline_feed(): it
 * returns the line, null while pending, and the text "exit" for control-D on
 * an empty line.
 *
 * One owner, event-loop thread only; nothing is allocated after open.
 */
#ifndef KES_SHELL_VELL_READLINE_H
#define KES_SHELL_VELL_READLINE_H

#include <stdint.h>

#include "vell.h"
#include "vt100.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the completion callback. */
#define VELL_READLINE_COMPLETE_NONE 0
#define VELL_READLINE_COMPLETE_PREFIX 1
#define VELL_READLINE_COMPLETE_UNIQUE 2

/* Results of vell_readline_feed(). */
#define VELL_READLINE_PENDING 0
#define VELL_READLINE_LINE 1
#define VELL_READLINE_EOF 2
#define VELL_READLINE_CANCEL 3 /* editor keys only: Control-C dropped the line */

/* Directions of readline_history_step(). */
#define READLINE_HISTORY_OLDER 0
#define READLINE_HISTORY_NEWER 1
#define READLINE_HISTORY_CURRENT 2

/* Control-D: end of input on an empty line. */
#define VELL_READLINE_KEY_EOF 4u
#define VELL_READLINE_KEY_TAB 9u

typedef int (*vell_readline_complete_fn)(void *complete_data, char *line);

/* History ring: header, slot pointers and slot texts in one allocation.
 * Slots never move; a new entry goes to the slot after newest. */
typedef struct vell_readline_history {
    uint32_t count;  /* slots, at least 1 */
    uint32_t size;   /* bytes per slot */
    uint32_t browse; /* slot shown while browsing; count when not browsing */
    uint32_t newest; /* slot of the newest entry */
    char **items;    /* count pointers into the same block */
} vell_readline_history_t;

typedef struct vell_readline {
    uint8_t new_line;                 /* next byte begins a new line */
    vell_readline_history_t *history; /* owned */
    vell_readline_complete_fn complete_cb;
    void *complete_data;
    vt100_str_t *edit; /* owned, line size as given at open */
    vt100_keymap_t keymap;
    char *scratch;                /* completion work line, owned; only with a callback */
    vell_console_write_fn out_fn; /* null: the current console sink */
    void *out_ctx;
    uint32_t cols;       /* the terminal's width in columns; 0: unknown */
    uint8_t editor_keys; /* non-zero: the editor keys (see above) */
} vell_readline_t;

/* Collects completion candidates: best receives the first candidate and is
 * cut to the common prefix of all of them (always terminated, at most size -
 * 1 characters). */
typedef struct vell_readline_candidates {
    char *best;    /* not owned */
    uint32_t size; /* bytes of best */
    unsigned count;
    int listing; /* non-zero: print the listing through vell_printf() */
} vell_readline_candidates_t;

/* A new reader with count history slots and lines of size bytes (both at
 * least 1, size at least 2); null when memory runs out or the sizes are
 * unusable, with nothing left allocated. */
vell_readline_t *vell_readline_open(vell_readline_complete_fn complete_cb, void *complete_data,
                                    uint32_t count, uint32_t size);
void vell_readline_close(vell_readline_t *reader);
/* Makes fn/ctx the output of the reader (null fn: the current sink). */
void vell_readline_set_output(vell_readline_t *reader, vell_console_write_fn fn, void *ctx);
/* Takes one byte. VELL_READLINE_LINE stores the completed line in *line;
 * VELL_READLINE_EOF and VELL_READLINE_PENDING store null. prompt (null
 * allowed) is printed again after a completion listing. */
int vell_readline_feed(vell_readline_t *reader, const char *prompt, unsigned char byte,
                       const char **line);
/* The completed line, "exit" for control-D on an empty line, or null. */
const char *vell_readline_char(vell_readline_t *reader, const char *prompt, unsigned char byte);
/* Writes "\r", erase to the end of the row, the prompt (null allowed) and,
 * unless a new line is due, the line typed so far (with the width known,
 * across its rows), the cursor put back where it was; through the reader's
 * output. */
void vell_readline_redraw(vell_readline_t *reader, const char *prompt);

/* Editor keys on (non-zero) or off. */
void vell_readline_set_editor_keys(vell_readline_t *reader, int on);
/* Stores line as the newest history entry (as a completed line is stored:
 * an empty line or a repeat of the newest is not), cut to the line size. */
void vell_readline_history_add(vell_readline_t *reader, const char *line);
/* The history entry age lines older than the newest (0: the newest), or
 * null past the oldest; valid until the next call on the reader. */
const char *vell_readline_history_entry(const vell_readline_t *reader, unsigned age);

/* UTF-8 characters in the line on (non-zero) or off. */
void vell_readline_set_utf8(vell_readline_t *reader, int on);
/* The terminal's width in columns (0: unknown, one row assumed). Prints
 * nothing. */
void vell_readline_set_width(vell_readline_t *reader, uint32_t cols);
/* The terminal is now cols columns wide: moves the screen cursor up to the
 * prompt's row as the old width had wrapped the line, erases the screen
 * from there, then redraws as vell_readline_redraw() does for the new
 * width; through the reader's output. */
void vell_readline_resize(vell_readline_t *reader, const char *prompt, uint32_t cols);

/* Starts a collection into best[size] (size at least 1). */
void vell_readline_candidates_init(vell_readline_candidates_t *c, char *best, uint32_t size,
                                   int listing);
void vell_readline_candidates_add(vell_readline_candidates_t *c, const char *candidate);
/* Ends the listing's last row; returns the number of candidates. */
unsigned vell_readline_candidates_done(vell_readline_candidates_t *c);

/* Browses the ring (READLINE_HISTORY_*); the entry shown, or null. */
const char *readline_history_step(vell_readline_history_t *history, int direction);

#ifdef __cplusplus
}
#endif
#endif
