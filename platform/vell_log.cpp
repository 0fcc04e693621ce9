// Log, trace switches, fatal stop and default signal handlers.
//
// Log: syslog(3) under the name given to vell_slog_open (the facility its
// third argument, 8 = LOG_USER), or standard error when VORN_LOG=stderr, one
// line per call in the form
//     <name>[<pid>]: <level>: <text>
// with <level> one of emerg alert crit err warning notice info debug (or
// "level N" outside 0..7). The text is the format's own text as it is, with
// every argument's text (%s, %c) written with its control bytes escaped (\n,
// \r, \t, else \xHH), so that outside data cannot forge a line or drive the
// terminal that shows the log. Trailing line ends of the text are dropped
// and exactly one is written, in a single write(2). VORN_LOG is looked at on
// each call. Before vell_slog_open the name is the program's short name.
//
// Trace: VORN_TRACE=name=value[,name=value...]. A value of option letters sets,
// for the letter on line i (from 0) of the options text, the flag bit
// 1 << (i + 3): with "d: Database\nn: Notification\nr: Records\nt: Timing\n
// v: Validation\n" d = 8, n = 16, r = 32, t = 64, v = 128. A value that begins
// with a digit is the flag value itself (strtoul base 0, "0x8" works), "*" sets
// every option, a bare name (no '=') also sets every option, and "name="
// turns tracing on without flags. The object is on = 1 when the name is
// listed.
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <string>

#include "kes_io.h"
#include "vell.h"

extern "C" char *program_invocation_short_name;

namespace
{

char g_name[64];
bool g_opened = false;

bool log_to_stderr()
{
    const char *m = getenv("VORN_LOG");
    return m && strcmp(m, "stderr") == 0;
}

const char *log_name()
{
    return g_name[0] ? g_name : program_invocation_short_name;
}

const char *level_name(int level, char *buf, size_t size)
{
    static const char *names[] = {"emerg",   "alert",  "crit", "err",
                                  "warning", "notice", "info", "debug"};
    if (level >= LOG_EMERG && level <= LOG_DEBUG) return names[level];
    snprintf(buf, size, "level %d", level);
    return buf;
}

// Appends text with its control bytes escaped: \n, \r and \t by name, the
// other bytes below 0x20 and 0x7f as \xHH. Other bytes (UTF-8 included) stay.
void append_escaped(std::string &out, const char *text, size_t len)
{
    size_t n = vell_escape_controls(nullptr, 0, text, len);
    size_t at = out.size();
    out.resize(at + n + 1);
    vell_escape_controls(&out[at], n + 1, text, len);
    out.resize(at + n);
}

// Formats one conversion (directive is its whole text, "%-5s" and the like, with
// any '*' already replaced by its number) and appends the result.
template <typename T>
void append_one(std::string &out, const std::string &directive, T value, bool escape)
{
    char stackbuf[256];
    int n = snprintf(stackbuf, sizeof stackbuf, directive.c_str(), value);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof stackbuf) {
        if (escape)
            append_escaped(out, stackbuf, static_cast<size_t>(n));
        else
            out.append(stackbuf, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    snprintf(&big[0], big.size(), directive.c_str(), value);
    if (escape)
        append_escaped(out, big.data(), static_cast<size_t>(n));
    else
        out.append(big.data(), static_cast<size_t>(n));
}

// The log text of a printf-style format: the format's own text as it is,
// every argument's text (%s, %c) with its control bytes escaped, so that a
// path or a setting from outside cannot write a line of its own or reach a
// terminal that shows the log. Numbers cannot hold control bytes.
std::string format_escaped(const char *format, va_list ap)
{
    std::string out;
    const char *p = format;
    while (*p) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const char *start = p++;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        std::string directive = "%";
        while (*p && strchr("-+ #0'", *p))
            directive += *p++;
        if (*p == '*') {
            directive += std::to_string(va_arg(ap, int));
            ++p;
        } else {
            while (*p >= '0' && *p <= '9')
                directive += *p++;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                int precision = va_arg(ap, int);
                // A negative precision counts as none.
                if (precision >= 0) directive += "." + std::to_string(precision);
                ++p;
            } else {
                directive += '.';
                while (*p >= '0' && *p <= '9')
                    directive += *p++;
            }
        }
        std::string length;
        while (*p && strchr("hlqjztL", *p))
            length += *p++;
        char conv = *p;
        if (!conv) { // a format that ends inside a conversion: shown as it is
            out += start;
            break;
        }
        ++p;
        directive += length;
        directive += conv;
        switch (conv) {
        case 'd':
        case 'i':
            if (length == "l")
                append_one(out, directive, va_arg(ap, long), false);
            else if (length == "ll" || length == "q")
                append_one(out, directive, va_arg(ap, long long), false);
            else if (length == "z")
                append_one(out, directive, va_arg(ap, ssize_t), false);
            else if (length == "j")
                append_one(out, directive, va_arg(ap, intmax_t), false);
            else if (length == "t")
                append_one(out, directive, va_arg(ap, ptrdiff_t), false);
            else
                append_one(out, directive, va_arg(ap, int), false);
            break;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            if (length == "l")
                append_one(out, directive, va_arg(ap, unsigned long), false);
            else if (length == "ll" || length == "q")
                append_one(out, directive, va_arg(ap, unsigned long long), false);
            else if (length == "z")
                append_one(out, directive, va_arg(ap, size_t), false);
            else if (length == "j")
                append_one(out, directive, va_arg(ap, uintmax_t), false);
            else if (length == "t")
                append_one(out, directive, va_arg(ap, ptrdiff_t), false);
            else
                append_one(out, directive, va_arg(ap, unsigned), false);
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (length == "L")
                append_one(out, directive, va_arg(ap, long double), false);
            else
                append_one(out, directive, va_arg(ap, double), false);
            break;
        case 'c':
            if (length == "l")
                append_one(out, directive, static_cast<wint_t>(va_arg(ap, wint_t)), true);
            else
                append_one(out, directive, va_arg(ap, int), true);
            break;
        case 's':
            if (length == "l")
                append_one(out, directive, va_arg(ap, const wchar_t *), true);
            else
                append_one(out, directive, va_arg(ap, const char *), true);
            break;
        case 'p':
            append_one(out, directive, va_arg(ap, void *), false);
            break;
        case 'n': // never written through: the argument is skipped
            (void)va_arg(ap, void *);
            break;
        default: // not a conversion: shown as it is
            out.append(start, static_cast<size_t>(p - start));
            break;
        }
    }
    return out;
}

void vlog(int level, const char *format, va_list ap)
{
    va_list args;
    va_copy(args, ap);
    std::string text = format_escaped(format ? format : "", args);
    va_end(args);
    size_t len = text.size();
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
        len--;
    if (log_to_stderr()) {
        char lv[24];
        std::string line;
        line.reserve(len + 96);
        line += log_name();
        line += '[';
        line += std::to_string((long)getpid());
        line += "]: ";
        line += level_name(level, lv, sizeof lv);
        line += ": ";
        line.append(text, 0, len);
        line += '\n';
        kes::write_all(2, line.data(), line.size());
    } else {
        if (!g_opened) {
            openlog(log_name(), LOG_PID, LOG_USER);
            g_opened = true;
        }
        syslog(level & 7, "%.*s", (int)len, text.c_str());
    }
}

// Functions run at a signal-driven end or a panic.
const int kMaxFatal = 16;
void (*volatile g_fatal[kMaxFatal])(void);
volatile sig_atomic_t g_fatal_count = 0;

void run_fatal()
{
    int n = g_fatal_count;
    for (int i = n - 1; i >= 0; i--) // latest first
        if (g_fatal[i]) g_fatal[i]();
}

// Trace objects live for the whole process: a fixed table, one per facility
// name; names beyond it share one object that stays off.
const int kMaxTraces = 16;
struct TraceSlot {
    char name[64];
    vell_xtrace_t t;
};
TraceSlot g_traces[kMaxTraces];
int g_trace_count = 0;
vell_xtrace_t g_trace_overflow;

vell_xtrace_t *trace_object(const std::string &name)
{
    for (int i = 0; i < g_trace_count; i++)
        if (name == g_traces[i].name) return &g_traces[i].t;
    if (g_trace_count == kMaxTraces || name.size() >= sizeof g_traces[0].name) {
        g_trace_overflow = vell_xtrace_t{0, 0};
        return &g_trace_overflow;
    }
    TraceSlot &slot = g_traces[g_trace_count++];
    snprintf(slot.name, sizeof slot.name, "%s", name.c_str());
    return &slot.t;
}

void on_end_signal(int)
{
    run_fatal();
    _exit(0);
}

} // namespace

extern "C" {

void vell_slog_open(const char *name, int option, int facility)
{
    if (name) snprintf(g_name, sizeof g_name, "%s", name);
    if (!log_to_stderr()) {
        if (g_opened) closelog();
        openlog(log_name(), LOG_PID | option, facility ? facility : LOG_USER);
        g_opened = true;
    }
}

void vell_slog(int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vlog(level, format, ap);
    va_end(ap);
}

void vell_slogd(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vlog(LOG_DEBUG, format, ap);
    va_end(ap);
}

vell_xtrace_t *vell_xtrace_init(const char *name, const char *options, int, int)
{
    std::string key = name ? name : "";
    vell_xtrace_t *t = trace_object(key);
    t->on = 0;
    t->flags = 0;
    // Letters in option order.
    std::string letters;
    if (options) {
        const char *p = options;
        while (*p) {
            if (*p != '\n') letters += *p;
            const char *nl = strchr(p, '\n');
            if (!nl) break;
            p = nl + 1;
        }
    }
    unsigned all = 0;
    for (size_t i = 0; i < letters.size() && i + 3 < 31; i++)
        all |= 1u << (i + 3);

    const char *env = getenv("VORN_TRACE");
    if (!env || key.empty()) return t;
    std::string spec_list = env;
    size_t pos = 0;
    while (pos <= spec_list.size()) {
        size_t end = spec_list.find_first_of(", ;", pos);
        if (end == std::string::npos) end = spec_list.size();
        std::string item = spec_list.substr(pos, end - pos);
        pos = end + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        std::string iname = item.substr(0, eq);
        if (iname != key) continue;
        t->on = 1;
        if (eq == std::string::npos) {
            t->flags |= (int)all;
            continue;
        }
        std::string value = item.substr(eq + 1);
        if (value.empty()) continue;
        if (value[0] >= '0' && value[0] <= '9') {
            t->flags |= (int)strtoul(value.c_str(), nullptr, 0);
            continue;
        }
        for (char ch : value) {
            if (ch == '*') {
                t->flags |= (int)all;
                continue;
            }
            size_t idx = letters.find(ch);
            if (idx == std::string::npos || idx + 3 >= 31)
                vell_slog(LOG_WARNING, "trace %s: unknown option '%c' ignored\n", key.c_str(), ch);
            else
                t->flags |= 1 << (idx + 3);
        }
    }
    return t;
}

int vell_set_default_sig_handlers(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_end_signal;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGHUP);
    int r = 0;
    if (sigaction(SIGTERM, &sa, nullptr) < 0 || sigaction(SIGINT, &sa, nullptr) < 0 ||
        sigaction(SIGHUP, &sa, nullptr) < 0)
        r = -errno;
    // A peer that goes away must show as a write error, not end the program.
    signal(SIGPIPE, SIG_IGN);
    return r;
}

void vell_at_fatal(void (*fn)(void))
{
    if (!fn) return;
    for (int i = 0; i < g_fatal_count; i++)
        if (g_fatal[i] == fn) return;
    if (g_fatal_count < kMaxFatal) {
        g_fatal[g_fatal_count] = fn;
        g_fatal_count = g_fatal_count + 1;
    }
}

void vell_panic(const char *format, ...)
{
    char msg[4096];
    va_list ap;
    va_start(ap, format);
    va_list logged;
    va_copy(logged, ap);
    int n = vsnprintf(msg, sizeof msg, format ? format : "panic\n", ap);
    va_end(ap);
    if (n < 0) n = 0;
    if ((size_t)n >= sizeof msg) n = sizeof msg - 1;
    run_fatal();
    fflush(stdout);
    kes::write_all(2, msg, (size_t)n); // the exact message
    // The log gets the format itself: only its arguments are escaped.
    if (!log_to_stderr()) vlog(LOG_CRIT, format ? format : "panic\n", logged);
    va_end(logged);
    _exit(1);
}

} // extern "C"
