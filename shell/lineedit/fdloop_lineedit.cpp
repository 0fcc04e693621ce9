// Terminal line editor of the platform. The terminal is switched to raw input
// (no canonical mode, no echo, carriage return kept as is) while signals keep
// working, and every byte read from it is fed to the shell's line reader,
// which echoes and edits. Output modes are left alone, so "\n" still reaches
// the screen as a line end.
//
// One terminal per process: the saved modes and the descriptor live in plain
// process-wide variables so that the restore can run from a signal handler.
#include "fdloop_lineedit.h"

#include "kes_assert.h"
#include "kes_io.h"
#include "vell.h"
#include "vell_readline.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace
{

constexpr uint32_t kLineSize = FDLOOP_LINEEDIT_LINE_MAX + 1;
// Bytes taken from the terminal per wake-up; the rest waits for the next.
constexpr size_t kReadChunk = 256;
constexpr char kTtyPath[] = "/dev/tty";
constexpr int kNoFd = -1;

struct lineedit_t {
    _fdloop_t *loop;
    fdloop_line_cb handler;
    std::string prompt;
    vell_readline_t *reader;
    int in_fd;
    int out_fd;
    bool own_out;
};

lineedit_t *g_edit = nullptr;
fdloop_lineedit_word_fn g_words = nullptr;
fdloop_lineedit_arg_fn g_args = nullptr;
bool g_utf8 = false;
bool g_editor_keys = false;
std::string g_history_path;

// Read by the restore, which may run inside a signal handler.
struct termios g_saved_modes;
struct termios g_raw_modes;
volatile sig_atomic_t g_raw = 0;
volatile sig_atomic_t g_tty_fd = kNoFd;
// Set while the editor owns the terminal: a stop hands the terminal back in
// its saved modes, and the continue takes it again.
volatile sig_atomic_t g_active = 0;
// Set by the handlers for the loop: a continue took the terminal again (the
// screen was written over), the terminal's size changed.
volatile sig_atomic_t g_redraw_due = 0;
volatile sig_atomic_t g_resize_due = 0;
// Self-pipe from the continue handler to the loop, which redraws the line.
int g_wake_fd[2] = {kNoFd, kNoFd};
// Readable while a stop (SIGTSTP, held) is pending.
int g_stop_fd = kNoFd;

// Signals that end the process by default (those the platform handles
// itself, SIGTERM and SIGINT, aside): the terminal is put back before the
// previous disposition (the default, or a sanitizer's report) takes over.
// The first four are also raised by faults.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,
                                 SIGABRT, SIGQUIT, SIGPIPE, SIGHUP};
constexpr size_t kFaultSignals = 4;
constexpr size_t kFatalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];
struct sigaction g_previous[kFatalCount];

// Sets the terminal's modes with SIGTTOU blocked. A stop may be taken after
// the shell has already taken the terminal back (the tool shares a
// wrapper's process group, and the wrapper stopped first): a background
// process's tcsetattr would then stop it with SIGTTOU, and the continue
// would leave the stop that put the modes back undone. With SIGTTOU
// blocked the call goes through. Async-signal-safe.
void set_modes(const struct termios *modes)
{
    sigset_t ttou;
    sigset_t previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &previous);
    tcsetattr(g_tty_fd, TCSANOW, modes);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Whether this process's group owns the terminal now.
bool in_foreground()
{
    return tcgetpgrp(g_tty_fd) == getpgrp();
}

void restore_modes()
{
    if (g_raw && g_tty_fd != kNoFd) {
        set_modes(&g_saved_modes);
        g_raw = 0;
    }
}

// For good: the editor gives the terminal up (every exit path).
void release_terminal()
{
    g_active = 0;
    restore_modes();
}

// Tells the loop that a handler left work for it. Async-signal-safe.
void wake_loop()
{
    if (g_wake_fd[1] == kNoFd) return;
    char byte = 0;
    ssize_t ignored = write(g_wake_fd[1], &byte, 1);
    (void)ignored; // a full pipe already holds a wake-up
}

// Back from a stop: raw modes again, and the loop redraws the prompt and
// the line (the shell has written over the screen meanwhile). Runs inside
// signal handlers: only async-signal-safe calls.
void resume_terminal()
{
    // Continued in the background (bg): the shell keeps the terminal and its
    // modes; the continue that comes with fg takes it.
    if (!g_active || g_tty_fd == kNoFd || !in_foreground()) return;
    g_raw = 1;
    set_modes(&g_raw_modes);
    g_redraw_due = 1;
    wake_loop();
}

// Control-Z: the terminal goes back to the shell in the modes it had, the
// process stops, and takes the terminal again when it goes on.
//
// A stop must never outlive a continue sent after it (a shell's fg can
// follow at once, under a wrapper even before the tool has stopped). The
// kernel keeps that order itself for a pending stop: a continue discards
// it. So SIGTSTP is held while the editor runs and never raised again by
// the editor: the loop learns of the pending stop through a signalfd
// (without taking the signal), puts the modes back and lets the stop
// through, which stops the process unless a continue has discarded it
// meanwhile. A stop the system discards (an orphaned process group) goes
// on at once.
int on_stop_pending(int, void *)
{
    sigset_t pending;
    if (sigpending(&pending) != 0 || !sigismember(&pending, SIGTSTP)) return 0;
    restore_modes();
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr); // stops here
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    // Whichever ran first, this or the continue's handler, the terminal is
    // the editor's again if it is in the foreground.
    resume_terminal();
    return 0;
}

// A continue after any stop, SIGSTOP from outside included, while the shell
// may have put its own modes on the terminal.
void on_continue_signal(int)
{
    int saved_errno = errno;
    resume_terminal();
    errno = saved_errno;
}

// The terminal's size changed; the loop reads the new width and redraws.
void on_resize_signal(int)
{
    int saved_errno = errno;
    g_resize_due = 1;
    wake_loop();
    errno = saved_errno;
}

void on_fatal_signal(int sig, siginfo_t *info, void *)
{
    int saved_errno = errno;
    release_terminal();
    bool fault = false;
    for (size_t i = 0; i < kFatalCount; i++) {
        if (kFatalSignals[i] != sig) continue;
        sigaction(sig, &g_previous[i], nullptr);
        fault = i < kFaultSignals && info && info->si_code > 0;
    }
    // A fault comes back when the faulting instruction runs again; any other
    // signal must be sent again.
    if (!fault) raise(sig);
    errno = saved_errno;
}

// Whether sig has its default disposition (not ignored, no handler of
// someone else's).
bool default_disposition(int sig)
{
    struct sigaction previous;
    if (sigaction(sig, nullptr, &previous) != 0) return false;
    return !(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_DFL;
}

// Installs handler for sig unless the signal is ignored or has a handler of
// someone else's.
void install_default_handler(int sig, void (*handler)(int))
{
    if (!default_disposition(sig)) return;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

// Holds SIGTSTP and watches for it in the loop (see on_stop_pending).
// Without a signalfd the stop keeps its default action: the process still
// stops and takes the terminal again on the continue, only the modes stay
// the editor's while it is stopped.
void watch_stops(_fdloop_t *loop)
{
    if (!default_disposition(SIGTSTP)) return;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    int fd = signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) return;
    if (fdloop_fd_register(loop, fd, on_stop_pending, nullptr) < 0) {
        close(fd);
        return;
    }
    g_stop_fd = fd;
    sigprocmask(SIG_BLOCK, &stop, nullptr);
}

void install_fatal_handlers()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kFatalCount; i++) {
        // An ignored signal stays ignored.
        if (sigaction(kFatalSignals[i], nullptr, &g_previous[i]) != 0) continue;
        if (g_previous[i].sa_handler == SIG_IGN && !(g_previous[i].sa_flags & SA_SIGINFO)) continue;
        sigaction(kFatalSignals[i], &action, nullptr);
    }
}

// Loads the history file's last lines into the reader.
void load_history(vell_readline_t *reader)
{
    if (g_history_path.empty()) return;
    int fd = open(g_history_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st;
    std::string text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // The end of a large file holds its newest lines.
        off_t start = st.st_size > off_t(FDLOOP_LINEEDIT_HISTORY_READ)
                          ? st.st_size - off_t(FDLOOP_LINEEDIT_HISTORY_READ)
                          : 0;
        if (lseek(fd, start, SEEK_SET) == start) {
            char chunk[4096];
            ssize_t n;
            while (text.size() < FDLOOP_LINEEDIT_HISTORY_READ &&
                   (n = read(fd, chunk, sizeof chunk)) > 0)
                text.append(chunk, static_cast<size_t>(n));
        }
        // A cut first line is no line.
        if (start > 0) {
            size_t first = text.find('\n');
            text.erase(0, first == std::string::npos ? text.size() : first + 1);
        }
    }
    close(fd);
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        bool usable = !line.empty() && line.size() <= FDLOOP_LINEEDIT_LINE_MAX;
        for (unsigned char c : line)
            if (c < 0x20 || c == 0x7f) usable = false;
        if (usable) lines.push_back(line);
    }
    size_t first =
        lines.size() > FDLOOP_LINEEDIT_HISTORY ? lines.size() - FDLOOP_LINEEDIT_HISTORY : 0;
    for (size_t i = first; i < lines.size(); i++)
        vell_readline_history_add(reader, lines[i].c_str());
}

// Writes the reader's history to the history file, oldest line first.
void save_history(const vell_readline_t *reader)
{
    if (g_history_path.empty()) return;
    std::string text;
    for (unsigned age = FDLOOP_LINEEDIT_HISTORY; age-- > 0;) {
        const char *line = vell_readline_history_entry(reader, age);
        if (line) text += std::string(line) + "\n";
    }
    std::string temporary = g_history_path + ".tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    bool written = fchmod(fd, 0600) == 0 && kes::write_all(fd, text.data(), text.size());
    if (close(fd) != 0) written = false;
    if (!written || rename(temporary.c_str(), g_history_path.c_str()) != 0)
        unlink(temporary.c_str());
}

void tty_write(void *ctx, const char *data, size_t len)
{
    // A terminal that fails takes nothing more; the editor goes on.
    kes::write_all(static_cast<lineedit_t *>(ctx)->out_fd, data, len);
}

void tty_puts(lineedit_t *edit, const char *text)
{
    tty_write(edit, text, strlen(text));
}

// Completes the second word of the line (the line is "<command> <prefix>",
// blanks between) from the registered source.
int complete_arg(char *line)
{
    if (!g_args) return VELL_READLINE_COMPLETE_NONE;
    const char *p = line + strspn(line, " \t");
    size_t command_len = strcspn(p, " \t");
    const char *prefix = p + command_len;
    prefix += strspn(prefix, " \t");
    if (strpbrk(prefix, " \t")) return VELL_READLINE_COMPLETE_NONE;
    std::string command(p, command_len);
    std::string typed(prefix);
    size_t head = static_cast<size_t>(prefix - line);
    char best[kLineSize];
    vell_readline_candidates_t found;
    vell_readline_candidates_init(&found, best, sizeof best, 1);
    for (unsigned i = 0;; i++) {
        const char *word = g_args(command.c_str(), typed.c_str(), i);
        if (!word) break;
        if (strncmp(word, typed.c_str(), typed.size()) == 0)
            vell_readline_candidates_add(&found, word);
    }
    unsigned matches = vell_readline_candidates_done(&found);
    if (matches == 0) return VELL_READLINE_COMPLETE_NONE;
    if (head + strlen(best) >= kLineSize) return VELL_READLINE_COMPLETE_NONE;
    vell_strlcpy(line + head, best, kLineSize - head);
    return matches == 1 ? VELL_READLINE_COMPLETE_UNIQUE : VELL_READLINE_COMPLETE_PREFIX;
}

// Completes the first word of the line from the registered words, or the
// second one from the registered source, listing the candidates in the
// reader's form.
int complete_word(void *, char *line)
{
    const char *start = line + strspn(line, " \t");
    if (*start && strpbrk(start, " \t")) return complete_arg(line);
    if (!g_words || strpbrk(line, " \t")) return VELL_READLINE_COMPLETE_NONE;
    size_t typed = strlen(line);
    char best[kLineSize];
    vell_readline_candidates_t found;
    vell_readline_candidates_init(&found, best, sizeof best, 1);
    for (unsigned i = 0;; i++) {
        const char *word = g_words(i);
        if (!word) break;
        if (strncmp(word, line, typed) == 0) vell_readline_candidates_add(&found, word);
    }
    unsigned matches = vell_readline_candidates_done(&found);
    if (matches == 0) return VELL_READLINE_COMPLETE_NONE;
    vell_strlcpy(line, best, kLineSize);
    return matches == 1 ? VELL_READLINE_COMPLETE_UNIQUE : VELL_READLINE_COMPLETE_PREFIX;
}

void finish(lineedit_t *edit)
{
    fdloop_fd_unregister(edit->loop, edit->in_fd);
    if (g_wake_fd[0] != kNoFd) fdloop_fd_unregister(edit->loop, g_wake_fd[0]);
    release_terminal();
    if (g_stop_fd != kNoFd) {
        // Stops act at once again, on the terminal in its own modes.
        fdloop_fd_unregister(edit->loop, g_stop_fd);
        close(g_stop_fd);
        g_stop_fd = kNoFd;
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTSTP);
        sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    }
    fdloop_exit(edit->loop, 0);
}

// The terminal's width in columns, 0 when it does not say.
uint32_t terminal_width(int fd)
{
    struct winsize size;
    if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

// After a stop: the prompt and the line as far as it was typed, the cursor
// where it was, on the row the shell left the cursor on. After a change of
// size: the same from the prompt's row, for the new width.
int on_wake(int fd, void *user)
{
    auto *edit = static_cast<lineedit_t *>(user);
    char drain[16];
    while (read(fd, drain, sizeof drain) > 0) {
    }
    bool redraw = g_redraw_due != 0;
    bool resize = g_resize_due != 0;
    g_redraw_due = 0;
    g_resize_due = 0;
    if (!g_active) return 0;
    uint32_t cols = terminal_width(edit->out_fd);
    if (redraw) {
        vell_readline_set_width(edit->reader, cols);
        vell_readline_redraw(edit->reader, edit->prompt.c_str());
    } else if (resize) {
        vell_readline_resize(edit->reader, edit->prompt.c_str(), cols);
    }
    return 0;
}

int on_readable(int fd, void *user)
{
    auto *edit = static_cast<lineedit_t *>(user);
    unsigned char bytes[kReadChunk];
    ssize_t n = read(fd, bytes, sizeof bytes);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    if (n <= 0) {
        // The terminal went away (hang-up or end of input).
        finish(edit);
        return 0;
    }
    for (ssize_t i = 0; i < n; i++) {
        const char *line = nullptr;
        switch (vell_readline_feed(edit->reader, edit->prompt.c_str(), bytes[i], &line)) {
        case VELL_READLINE_LINE: {
            // The reader's text is valid until its next call; the handler
            // gets a copy of its own.
            char copy[kLineSize];
            vell_strlcpy(copy, line, sizeof copy);
            if (copy[0]) save_history(edit->reader);
            edit->handler(copy);
            fflush(stdout);
            tty_puts(edit, edit->prompt.c_str());
            break;
        }
        case VELL_READLINE_EOF:
            tty_puts(edit, "\n");
            finish(edit);
            return 0;
        case VELL_READLINE_CANCEL:
            tty_puts(edit, edit->prompt.c_str());
            break;
        default:
            break;
        }
    }
    return 0;
}

// Picks the terminal: the standard input when it is one (with a descriptor of
// its own for output), else the controlling terminal.
bool open_terminal(lineedit_t *edit)
{
    if (isatty(STDIN_FILENO)) {
        edit->in_fd = STDIN_FILENO;
        const char *name = ttyname(STDIN_FILENO);
        int out = name ? open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC) : kNoFd;
        if (out < 0) out = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        if (out < 0) return false;
        edit->out_fd = out;
        edit->own_out = true;
        return true;
    }
    int fd = open(kTtyPath, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    edit->in_fd = fd;
    edit->out_fd = fd;
    edit->own_out = true;
    return true;
}

bool enter_raw_mode(int fd)
{
    struct termios modes;
    if (tcgetattr(fd, &modes) != 0) return false;
    g_saved_modes = modes;
    modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
    modes.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
    // Control-C is a key of the line, not a signal.
    if (g_editor_keys) modes.c_cc[VINTR] = _POSIX_VDISABLE;
    g_raw_modes = modes;
    g_tty_fd = fd;
    // Marked raw first: a signal that lands during the change still puts the
    // saved modes back, which is harmless if the change had not happened.
    g_raw = 1;
    if (tcsetattr(fd, TCSANOW, &modes) != 0) {
        g_raw = 0;
        return false;
    }
    return true;
}

void close_edit(lineedit_t *edit)
{
    if (edit->reader) vell_readline_close(edit->reader);
    if (edit->own_out && edit->out_fd != edit->in_fd) close(edit->out_fd);
    if (edit->in_fd != STDIN_FILENO && edit->in_fd != kNoFd) close(edit->in_fd);
    delete edit;
}

} // namespace

extern "C" {

void fdloop_lineedit_set_args(fdloop_lineedit_arg_fn args)
{
    g_args = args;
}

void fdloop_lineedit_set_words(fdloop_lineedit_word_fn words)
{
    g_words = words;
}

void fdloop_lineedit_set_editor_keys(int on)
{
    g_editor_keys = on != 0;
}

void fdloop_lineedit_set_history(const char *path)
{
    g_history_path = path ? path : "";
}

void fdloop_lineedit_set_utf8(int on)
{
    g_utf8 = on != 0;
    if (g_edit) vell_readline_set_utf8(g_edit->reader, on);
}

void fdloop_lineedit_restore(void)
{
    release_terminal();
}

int fdloop_lineedit_init(_fdloop_t *loop, const char *prompt, fdloop_line_cb handler)
{
    if (!loop || !handler || g_edit) return -EINVAL;
    auto *edit = new (std::nothrow) lineedit_t{loop, handler, {}, nullptr, kNoFd, kNoFd, false};
    kes::assert_that(edit != nullptr, KES_ASSERT_SOURCE_SHELL, KES_ASSERT_SHELL_LINE_EDITOR);
    try {
        edit->prompt = prompt ? prompt : "";
    } catch (const std::bad_alloc &) {
        kes::assert_fail(KES_ASSERT_SOURCE_SHELL, KES_ASSERT_SHELL_LINE_EDITOR);
    }
    if (!open_terminal(edit)) {
        close_edit(edit);
        return -ENOTTY;
    }
    edit->reader = vell_readline_open(complete_word, edit, FDLOOP_LINEEDIT_HISTORY, kLineSize);
    if (!edit->reader) {
        close_edit(edit);
        return -ENOMEM;
    }
    vell_readline_set_output(edit->reader, tty_write, edit);
    vell_readline_set_utf8(edit->reader, g_utf8);
    vell_readline_set_editor_keys(edit->reader, g_editor_keys);
    load_history(edit->reader);
    vell_readline_set_width(edit->reader, terminal_width(edit->out_fd));

    // Restores are registered before the modes change, so that no exit path
    // finds a raw terminal without one.
    atexit(release_terminal);
    vell_at_fatal(release_terminal);
    install_fatal_handlers();
    if (!enter_raw_mode(edit->in_fd)) {
        close_edit(edit);
        return -ENOTTY;
    }
    int rc = fdloop_fd_register(loop, edit->in_fd, on_readable, edit);
    if (rc < 0) {
        release_terminal();
        close_edit(edit);
        return rc;
    }
    // Without the pipe a stop still gives the terminal back and takes it
    // again; only the redraw is missing.
    if (pipe2(g_wake_fd, O_CLOEXEC | O_NONBLOCK) == 0 &&
        fdloop_fd_register(loop, g_wake_fd[0], on_wake, edit) < 0) {
        close(g_wake_fd[0]);
        close(g_wake_fd[1]);
        g_wake_fd[0] = g_wake_fd[1] = kNoFd;
    }
    g_active = 1;
    watch_stops(loop);
    install_default_handler(SIGCONT, on_continue_signal);
    install_default_handler(SIGWINCH, on_resize_signal);
    g_edit = edit;
    tty_puts(edit, edit->prompt.c_str());
    return 0;
}

} // extern "C"
