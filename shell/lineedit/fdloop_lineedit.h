/* The platform line editor behind fdloop_lineedit_init(): lines are edited on
 * the controlling terminal in raw mode with the shell's line reader (history,
 * cursor keys, Tab completion). The prompt and the echo go to the terminal
 * itself, so a redirected standard output holds only what the line handler
 * prints. Control-D on an empty line, or the end of the terminal, makes
 * fdloop_loop() return 0. The terminal's modes are put back at every exit,
 * a fatal signal included, and while the process is stopped (control-Z);
 * on the continue the editor takes the terminal again and redraws the
 * prompt and the line. This holds from any job position, under a wrapper
 * script too: the modes are changed with SIGTTOU blocked, and a continue in
 * the background leaves the terminal to the shell until the next one. The
 * editor holds SIGTSTP and takes a stop in the loop, so a stop that a
 * continue has already overtaken never stops the process; a stop that comes
 * during a handler (a request waiting for its answer) acts once the handler
 * returns. The process's signal mask holds SIGTSTP until the editor ends.
 *
 * The editor follows the terminal's width (TIOCGWINSZ at start and on each
 * SIGWINCH, the line then redrawn), so lines wider than the terminal are
 * edited across their rows. Input is ASCII unless fdloop_lineedit_set_utf8()
 * turns UTF-8 characters on. */
#ifndef VORN_FDLOOP_LINEEDIT_H
#define VORN_FDLOOP_LINEEDIT_H

#include "fdloop.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest line handed to the line handler, in characters. */
#define FDLOOP_LINEEDIT_LINE_MAX 1023
/* Lines kept for the up and down keys. */
#define FDLOOP_LINEEDIT_HISTORY 16
/* Bytes read at most from a history file. */
#define FDLOOP_LINEEDIT_HISTORY_READ (256u * 1024u)

/* Source of the words that Tab completes at the start of a line: the word at
 * index, or null past the last one. */
typedef const char *(*fdloop_lineedit_word_fn)(unsigned index);

/* Sets the words Tab completes (null: Tab does nothing). May be called before
 * or after fdloop_lineedit_init(). */
void fdloop_lineedit_set_words(fdloop_lineedit_word_fn words);

/* Source of the words that Tab completes in the second word of a line: the
 * candidate at index for a second word that begins with prefix after the
 * first word command, or null past the last one. Candidates that do not
 * begin with prefix are skipped. The text returned stays valid until the next
 * call; index 0 comes first and may gather the candidates (it runs on the
 * event-loop thread, inside the key handler). */
typedef const char *(*fdloop_lineedit_arg_fn)(const char *command, const char *prefix,
                                              unsigned index);

/* Sets the second words Tab completes (null: none). May be called before or
 * after fdloop_lineedit_init(). */
void fdloop_lineedit_set_args(fdloop_lineedit_arg_fn args);

/* Non-zero: the line takes UTF-8 characters (each inserted, moved over and
 * erased as one; an invalid byte rings the bell). Off by default. May be
 * called before or after fdloop_lineedit_init(). */
void fdloop_lineedit_set_utf8(int on);

/* Non-zero: the editor keys of a readline shell (vell_readline.h: Home,
 * End, Control-Left and Control-Right, Control-A, E, U, K, W and L;
 * unknown sequences insert nothing), and Control-C drops the line being
 * typed and shows a new prompt on a new line: the terminal's interrupt
 * character is turned off while the editor has the terminal, also while the
 * line handler runs, so a handler that reads the terminal gets Control-C as
 * the byte 3. Off by default (the maintenance shell's keys; Control-C
 * raises SIGINT). Call before fdloop_lineedit_init(). */
void fdloop_lineedit_set_editor_keys(int on);

/* The history file (null or "": none, the default): its last
 * FDLOOP_LINEEDIT_HISTORY lines are loaded at fdloop_lineedit_init() (a
 * line longer than FDLOOP_LINEEDIT_LINE_MAX or holding a control byte is
 * skipped, and at most FDLOOP_LINEEDIT_HISTORY_READ bytes are read), and
 * the file is written again, through a temporary file of mode 0600 beside
 * it and a rename, after every line that enters the history. A file that
 * cannot be read or written is no history; the editor goes on. The text is
 * copied. Call before fdloop_lineedit_init(). */
void fdloop_lineedit_set_history(const char *path);

/* Puts the terminal back into the modes it had before
 * fdloop_lineedit_init(); safe to call more than once and from a signal
 * handler. */
void fdloop_lineedit_restore(void);

#ifdef __cplusplus
}
#endif
#endif
