/* Platform log, trace, fatal stop, console output and text helpers. */
#ifndef VORN_VELL_H
#define VORN_VELL_H

#include <stddef.h>
#include <syslog.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VELL_PRINTF(f, a) __attribute__((format(printf, f, a)))
#define VELL_NORETURN __attribute__((noreturn))
#else
#define VELL_PRINTF(f, a)
#define VELL_NORETURN
#endif

/* Two ints: on is non-zero while tracing is on, flags the operator's bits. */
typedef struct vell_xtrace {
    int on;
    int flags;
} vell_xtrace_t;

/* Log: syslog(3) under name, or standard error when VORN_LOG=stderr. level is
 * a priority of <syslog.h> (LOG_ERR, LOG_WARNING, LOG_INFO, ...), always by
 * its name. One line per call: the control bytes of the arguments' texts
 * (%s, %c) are written escaped (\n, \x1b, ...), never raw, so outside data
 * may be passed as an argument; the format's own text is written as it is
 * (a trailing line end is dropped and one written). So a program's own text
 * belongs in the format, never in a "%s" of a text formatted before: its line
 * ends would show escaped. On standard error a line
 * reads "<name>[<pid>]: <level>: <text>", the level as emerg ... debug
 * ("level N" for another number), written with one write(2). Before
 * vell_slog_open the name is the program's short name; facility 0 means
 * LOG_USER. vell_slogd logs at LOG_DEBUG. */
void vell_slog_open(const char *name, int option, int facility);
void vell_slog(int level, const char *format, ...) VELL_PRINTF(2, 3);
void vell_slogd(const char *format, ...) VELL_PRINTF(1, 2);
/* Trace facility name with options "x: Help\n...": the letter on line i
 * (from 0) of the options text sets flag bit 1 << (i + 3), so the first
 * option is 8 ("d" of kes_config). Switched by
 * VORN_TRACE=name=letters[,name=...]; a value beginning with a digit is the
 * flag value itself, "*" or a bare name sets every option, "name=" turns
 * tracing on without flags; an unknown letter is logged and ignored. The
 * object lives as long as the process. */
vell_xtrace_t *vell_xtrace_init(const char *name, const char *options, int a, int b);
/* SIGTERM, SIGINT and SIGHUP end the process cleanly (exit status 0) after
 * the vell_at_fatal functions ran, latest first (terminal restore); SIGPIPE
 * is ignored, so a peer that went away shows as a failed write. */
int vell_set_default_sig_handlers(void);
/* Registers a function run at a signal-driven end or a panic (terminal
 * restore); async-signal-safe functions only. */
void vell_at_fatal(void (*fn)(void));
/* Runs the vell_at_fatal functions, writes the exact message to standard
 * error (and to syslog, unless VORN_LOG=stderr), then the process ends with
 * _exit(1). */
void vell_panic(const char *format, ...) VELL_PRINTF(1, 2) VELL_NORETURN;

#define VELL_ASSERT_FMT "*** ASSERT in %s at %d\n"

/* Console: the terminal being served (standard output unless a shell
 * transport made another sink current). The sink is two plain variables of
 * the loop thread; vell_console_set(NULL, NULL) goes back to standard output.
 * Save and restore it with VellConsoleScope (below) rather than by hand. A
 * sink must not print through vell_printf itself. */
typedef void (*vell_console_write_fn)(void *ctx, const char *data, size_t len);
void vell_console_set(vell_console_write_fn fn, void *ctx);
void vell_console_get(vell_console_write_fn *fn, void **ctx);
/* A sink whose output can no longer reach anyone (its peer left or was
 * dropped) says so with vell_console_mark_gone; vell_console_gone() is then
 * 1 until another sink is made current with vell_console_set. Long displays
 * (vell_mem_display, vell_data_display) stop at the next line, and the
 * shell's interrupt check answers it, so a command of a gone connection
 * ends instead of formatting for no one. */
void vell_console_mark_gone(void);
int vell_console_gone(void);

/* Format into one buffer and hand it to the current sink at once. Standard
 * output is written with write(2) after stdio is flushed, so console output
 * keeps call order with printf. */
int vell_printf(const char *format, ...) VELL_PRINTF(1, 2);
int vell_puts(const char *text);
/* snprintf rules; returns the characters written into dest: the would-be
 * length, at most size - 1, and 0 for size 0. */
int vell_snprintf(char *dest, size_t size, const char *format, ...) VELL_PRINTF(3, 4);
/* BSD rules: return the length they tried to create; always terminated
 * within size. */
size_t vell_strlcpy(char *dest, const char *src, size_t size);
size_t vell_strlcat(char *dest, const char *src, size_t size);
/* Writes the len bytes at text with their control bytes escaped: \n, \r and
 * \t by name, the other bytes below 0x20 and 0x7f as \xHH; every other byte
 * (UTF-8 included) stays. Always terminated within size; returns the length
 * of the whole escaped text (so size 0 asks for the room needed). For
 * outside data shown on a terminal or written to a log. */
size_t vell_escape_controls(char *dest, size_t size, const char *text, size_t len);

/* Memory dump of count units from address: unit 'b' bytes, 'h' halfwords,
 * '0' (or any other) 32-bit words, in the processor's byte order; 16 bytes a
 * line: the address in 2 * sizeof(void *) lower-case hex digits and ':',
 * the units, four blanks and one character per byte (0x20-0x7e as
 * themselves, else '.'). Memory is read through process_vm_readv on the own
 * process (where that is refused, through a pipe), never touched directly:
 * the readable units of a line are shown, then "Cannot read memory at
 * 0x<address>" for the first unit that is not (a unit straddling the end
 * counts as unreadable), and the display ends.
 * vell_data_display shows a buffer the same way, addresses counted from
 * base; bytes left over that make no whole unit are shown as bytes. */
void vell_mem_display(int unit, unsigned long address, unsigned long count);
void vell_data_display(int unit, const void *data, unsigned long length, unsigned long base);

#ifdef __cplusplus
}

/* Makes fn and ctx the console sink for the life of the object and puts back
 * the sink that was current before on every way out of the scope. Scopes
 * nest; each must end on the thread, and in the reverse order, of its start.
 * A null fn makes standard output the sink for the scope. */
class VellConsoleScope
{
  public:
    VellConsoleScope(vell_console_write_fn fn, void *ctx)
    {
        vell_console_get(&prev_fn_, &prev_ctx_);
        vell_console_set(fn, ctx);
    }
    ~VellConsoleScope() { vell_console_set(prev_fn_, prev_ctx_); }
    VellConsoleScope(const VellConsoleScope &) = delete;
    VellConsoleScope &operator=(const VellConsoleScope &) = delete;

  private:
    vell_console_write_fn prev_fn_ = nullptr;
    void *prev_ctx_ = nullptr;
};
#endif
#endif
