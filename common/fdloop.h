/* Event loop of the platform: timers, descriptor handlers and bus delivery,
 * all on the one thread that runs fdloop_loop(); no handler runs while
 * another runs, so handlers share state without locks. */
#ifndef VORN_FDLOOP_H
#define VORN_FDLOOP_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _fdloop _fdloop_t;

/* Timer handler: return 0 to end the timer, non-zero to fire again after the
 * same period, counted from the handler's return. */
typedef int (*fdloop_timer_cb)(void *user);
/* Descriptor handler: called while the descriptor is readable (level
 * triggered), end of stream and errors included, until it is unregistered:
 * a handler must read, and unregister at end of stream. Its result is not
 * used. */
typedef int (*fdloop_fd_cb)(int fd, void *user);
/* Signal handler: called from the loop, like any other handler, once per
 * delivery of the signal. */
typedef void (*fdloop_signal_cb)(int signo, void *user);
/* Line handler of the line editor: one call per completed line. */
typedef void (*fdloop_line_cb)(const char *line);

/* A new loop, or null on failure. */
_fdloop_t *fdloop_init(void);
/* Runs the loop until fdloop_exit() is called; returns its code then,
 * negative on a loop failure. The bus connections attached to the loop are
 * closed when it returns: a loop and its connections run once. */
int fdloop_loop(_fdloop_t *loop);
/* Makes fdloop_loop() return with code after the current handler. */
void fdloop_exit(_fdloop_t *loop, int code);
/* Releases the loop with its timers and descriptor registrations (tests and
 * orderly tools; bus connections on it must be destroyed first). */
void fdloop_destroy(_fdloop_t *loop);

/* A timer that fires period_ms after this call (never earlier, at most about
 * a millisecond later when the loop is free), wherever it is called from: a
 * handler that ran for a while before the call does not shorten the period.
 * Returns a non-zero handle, not reused while the timer is pending, or 0 when
 * the timer could not be made. */
int fdloop_timer_add(_fdloop_t *loop, int period_ms, fdloop_timer_cb handler, void *user);
/* The timer never fires again; safe from inside any handler, its own included.
 * Returns 0, or negative for an unknown handle. Ends a deferred handler too. */
int fdloop_timer_del(_fdloop_t *loop, int handle);
/* A handler called in the loop's next iteration, without waiting for any
 * clock (the work a handler found but left for its turn): return non-zero
 * to be called again in the iteration after, 0 to end. The loop still
 * hands out the events that are ready in between (descriptors, timers,
 * signals), so a handler that keeps returning non-zero shares the loop and
 * never starves it. Returns a non-zero handle of the timers' kind (ended
 * with fdloop_timer_del), or 0 when it could not be made. */
int fdloop_defer_add(_fdloop_t *loop, fdloop_timer_cb handler, void *user);

/* Returns 0, or negative on failure (bad descriptor; -EEXIST when fd is
 * already registered). */
int fdloop_fd_register(_fdloop_t *loop, int fd, fdloop_fd_cb handler, void *user);
/* No further calls for fd; safe from inside any handler. */
int fdloop_fd_unregister(_fdloop_t *loop, int fd);

/* Delivers signo to handler inside the loop instead of interrupting the
 * program: the signal is blocked in the calling thread (call it before any
 * thread is started, so that every thread keeps it blocked) and read from
 * the loop, replacing any handler set with sigaction. The registration
 * lasts as long as the loop. Returns 0, or negative (-EEXIST when signo
 * already has a handler in this loop). */
int fdloop_signal_add(_fdloop_t *loop, int signo, fdloop_signal_cb handler, void *user);

/* The two operations below are built on the line reader and the shell, and
 * are implemented there, not in the platform's own library: a program that
 * calls fdloop_shell_init() links vorn_term (shell/term/), one that calls
 * fdloop_lineedit_init() links vorn_lineedit (shell/lineedit/). */

/* Serves the maintenance shell of the named program: one shell per
 * connection on the Unix stream socket "<name>.shell" in VORN_RUN_DIR
 * (default /run/vorn, created 0700), mode 0600, for root and the program's
 * own user only (peer credentials), at most 8 at once; no network listener.
 * A directory that is not a real directory of the program's user, private
 * to it, is not served (logged). Each shell's console output goes to its own
 * connection only. Returns 0 or negative. */
int fdloop_shell_init(_fdloop_t *loop, const char *name);
/* Edits lines on the controlling terminal with the prompt and calls handler
 * once per completed line. Returns 0 or negative. */
int fdloop_lineedit_init(_fdloop_t *loop, const char *prompt, fdloop_line_cb handler);

#ifdef __cplusplus
}
#endif
#endif
