// Command authorisation, the job queue and the SMS replies of farcall.
#include "farcall_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>

#include "farcall_guard.h"
#include "kes_assert.h"
#include "kes_log_window.h"
#include "kes_owners.h"
#include "telnet_atshell.h"
#include "vell.h"
#include "vorn_config.h"

extern char **environ;

at_job_t *job_queue = nullptr;
_fdloop_t *farcall_loop = nullptr;

namespace
{
// The retry timer of a head job that waits for the AT shell; 0 for none.
int retry_timer = 0;
} // namespace

namespace
{

const char kSmsSubject[] = "net_sms.received";
const char kKeyEnabled[] = "cfg.admin.remote_activation.at_commands.enabled";
const char kKeyPassword[] = "cfg.admin.remote_activation.password";
const char kKeyTrusted[] = "cfg.admin.remote_activation.trusted_numbers.*";
const char kShell[] = "/bin/sh";
// At most this many "SMS signal recv" lines in each window; the rest are
// counted.
const int kSignalLines = 20;
const time_t kSignalWindowS = 10;

// Reply modes: which messages a job's answer produces.
constexpr uint32_t kModeStatus = 1;  // status when a result word is found
constexpr uint32_t kModeErrors = 2;  // status on ERROR only, and the trailer
constexpr uint32_t kModeVerbose = 3; // status and trailer

bool is_control(unsigned char c)
{
    return c >= 1 && c <= 31;
}

} // namespace

namespace
{

// The mode word as the 32-bit device reads it with "%u" (strtoul of a 32-bit
// unsigned long): a sign, then the digits; a number beyond 32 bits is the
// largest mode, a negative one within 32 bits wraps round. A 64-bit build
// would otherwise keep the low 32 bits of a wider number.
uint32_t device_mode(const char *text, size_t len)
{
    size_t i = 0;
    bool negative = false;
    if (i < len && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t value = 0;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; i++) {
        value = value * 10 + uint64_t(text[i] - '0');
        if (value > UINT32_MAX) return UINT32_MAX;
    }
    uint32_t v = uint32_t(value);
    return negative ? uint32_t(0u - v) : v;
}

} // namespace

extern "C" int farcall_parse_command(const char *body, uint32_t *mode, char *password,
                                     char *command)
{
    static_assert(FARCALL_PASSWORD_WORD_MAX == 30, "the width in the format below");
    static_assert(FARCALL_COMMAND_SIZE == 400, "the width in the format below");
    std::memset(command, 0, FARCALL_COMMAND_SIZE);
    command[0] = 'A';
    command[1] = 'T';
    unsigned m = 0;
    int mode_start = 0;
    int mode_end = 0;
    // The command text gets all of the buffer after "AT" but its terminator.
    // The form is checked with "%u"; the value is read again from the word's
    // bytes, the same on every build.
    if (std::sscanf(body, "ATCO %n%u%n %30s %397[^\r\n]", &mode_start, &m, &mode_end, password,
                    command + 2) != 3)
        return FARCALL_REJECTED;
    *mode = device_mode(body + mode_start, size_t(mode_end - mode_start));
    return FARCALL_OK;
}

extern "C" int farcall_number_trusted(const kes_config_item_t *items, uint32_t count,
                                      const char *number)
{
    for (uint32_t i = 0; i < count; i++) {
        const kes_config_item_t &item = items[i];
        if (item.type != KES_CONFIG_TYPE_STRING || !item.value) continue;
        const char *text = static_cast<const char *>(item.value);
        size_t pattern_len = std::strcspn(text, "*");
        if (pattern_len > 0) {
            if (std::strncmp(number, text, pattern_len) == 0) return FARCALL_OK;
        } else if (text[0] == '*') {
            return FARCALL_OK;
        }
    }
    return FARCALL_REJECTED;
}

extern "C" int farcall_number_valid(const char *number)
{
    // A message without a "From:" line has an empty number; only a trusted
    // item of "*" admits it.
    if (number[0] == '\0') return FARCALL_OK;
    const char *p = number[0] == '+' ? number + 1 : number;
    if (*p == '\0') return FARCALL_REJECTED;
    for (; *p; p++)
        if (*p < '0' || *p > '9') return FARCALL_REJECTED;
    return FARCALL_OK;
}

namespace
{

// Why a body is not a command, for the refusal line.
const char *form_refusal(const char *body)
{
    if (std::strncmp(body, "ATCO", 4) == 0) return "incomplete command";
    if (strncasecmp(body, "atco", 4) == 0) return "keyword not in capitals";
    return "not a command";
}

} // namespace

extern "C" int farcall_check_sms(const sms_t *sms, uint32_t *mode, char *command,
                                 const char **reason)
{
    char word[FARCALL_PASSWORD_WORD_MAX + 1] = {0};
    uint32_t parsed_mode = 0;
    char password[FARCALL_PASSWORD_SIZE] = {0};
    const char *why = nullptr;

    do {
        if (farcall_parse_command(sms->body, &parsed_mode, word, command) != FARCALL_OK) {
            why = form_refusal(sms->body);
            break;
        }
        // The number becomes the SMS sender's first argument: it must be a
        // number, never an option or anything else.
        if (farcall_number_valid(sms->from) != FARCALL_OK) {
            why = "sender number is not a phone number";
            break;
        }

        int32_t enabled = 0;
        if (config_read_int(kKeyEnabled, &enabled) != 0 || enabled == 0) {
            why = "remote AT commands switched off";
            break;
        }
        switch (farcall_guess_allowed(sms->from, farcall_now_ms())) {
        case FARCALL_GUESS_LOCKED_OUT:
            why = "number locked out after wrong passwords";
            break;
        case FARCALL_GUESS_BOUND:
            why = "too many wrong passwords of late";
            break;
        default:
            break;
        }
        if (why) break;
        if (config_read_string(kKeyPassword, password, sizeof password) != 0 &&
            farcall_fallback_password(password, sizeof password) != FARCALL_OK) {
            why = "no password to compare with";
            break;
        }
        if (std::strcmp(word, password) != 0) {
            why = farcall_guess_failed(sms->from, farcall_now_ms())
                      ? "wrong password; number locked out"
                      : "wrong password";
            break;
        }
        farcall_guess_succeeded(sms->from);

        uint32_t count = 0;
        kes_config_item_t *raw = nullptr;
        if (config_readm(kKeyTrusted, &count, &raw) != 0) {
            std::free(raw);
            why = "trusted numbers cannot be read";
            break;
        }
        kes::FreePtr<kes_config_item_t> items(raw);
        if ((count > 0 && !items) ||
            farcall_number_trusted(items.get(), count, sms->from) != FARCALL_OK) {
            why = "number not trusted";
            break;
        }
        *mode = parsed_mode;
    } while (false);
    // The secrets of the message stay in it.
    explicit_bzero(word, sizeof word);
    explicit_bzero(password, sizeof password);
    if (reason) *reason = why;
    return why ? FARCALL_REJECTED : FARCALL_OK;
}

extern "C" void handle_sms(const char *path)
{
    sms_t sms;
    if (parse_sms(path, &sms) != SMS_PARSE_OK) return;
    // One line per message file, bounded like the signal line.
    static kes::LogWindow window(kSignalLines, kSignalWindowS);
    if (window.admit_now(LOG_INFO, "Parse ok: %d further files not logged"))
        vell_slog(LOG_INFO, "Parse ok");

    char command[FARCALL_COMMAND_SIZE];
    uint32_t mode = 0;
    const char *reason = nullptr;
    if (farcall_check_sms(&sms, &mode, command, &reason) != FARCALL_OK) {
        // The audit trail of remote access: the number and the reason, never
        // the password or the command text.
        farcall_log_refusal(sms.from, reason);
        return;
    }

    auto *job = static_cast<at_job_t *>(std::calloc(1, sizeof(at_job_t)));
    kes::assert_that(job != nullptr, KES_ASSERT_SOURCE_FARCALL, KES_ASSERT_FARCALL_JOB_ALLOC);
    job->mode = mode;
    vell_strlcpy(job->from, sms.from, sizeof job->from);
    vell_strlcpy(job->command, command, sizeof job->command);

    at_job_t **tail = &job_queue;
    while (*tail)
        tail = &(*tail)->next;
    bool was_empty = tail == &job_queue;
    *tail = job;
    if (was_empty) run_next_job();
}

extern "C" void run_next_job(void)
{
    at_job_t *job = job_queue;
    if (!job) return;
    static_assert(FARCALL_RESPONSE_CAPACITY < FARCALL_RESPONSE_SIZE, "terminator fits");
    if (telnet_atshell_execute(job->command, on_job_done, job->response, FARCALL_RESPONSE_CAPACITY,
                               farcall_scaled_ms(FARCALL_COLLECT_MS)) == ATSHELL_OK)
        return;
    if (retry_timer) return; // one retry is on its way already
    retry_timer = fdloop_timer_add(farcall_loop, int(farcall_scaled_ms(FARCALL_RETRY_MS)),
                                   retry_next_job, nullptr);
    if (retry_timer == 0)
        kes::assert_fail(KES_ASSERT_SOURCE_FARCALL, KES_ASSERT_FARCALL_RETRY_TIMER);
}

extern "C" int retry_next_job(void *)
{
    retry_timer = 0;
    run_next_job();
    return 0;
}

extern "C" void farcall_atshell_ready(void)
{
    // A head job that waits for its retry runs now: after a connection made
    // anew (a lost one, or one closed after an answer without a result
    // word) the next command need not wait the whole retry time.
    if (!retry_timer || !job_queue) return;
    fdloop_timer_del(farcall_loop, retry_timer);
    retry_timer = 0;
    run_next_job();
}

extern "C" void on_job_done(int)
{
    at_job_t *job = job_queue;
    // Only the head job ever runs, so a completion without one is our fault.
    kes::assert_that(job != nullptr, KES_ASSERT_SOURCE_FARCALL, KES_ASSERT_FARCALL_NO_JOB);
    send_reply(job->from, job->response, job->mode);
    job_queue = job->next;
    std::free(job);
    run_next_job();
}

extern "C" void send_reply(const char *from, const char *response, uint32_t mode)
{
    if (mode != kModeStatus && mode != kModeErrors && mode != kModeVerbose) return;
    if (!response || response[0] == '\0') return;

    const char *word = "ERROR";
    const char *found = std::strstr(response, word);
    if (!found) {
        word = "OK";
        found = std::strstr(response, word);
    }
    if (!found) return;
    const bool is_error = word[0] == 'E';

    const int body_len = int(found - response);
    const char *rest = found;
    while (static_cast<unsigned char>(*rest) >= 32)
        rest++;
    while (is_control(static_cast<unsigned char>(*rest)))
        rest++;
    const char *trailer = rest;

    if (is_error || mode == kModeStatus || mode == kModeVerbose) {
        // A long body before the result word does not fit; the status is cut
        // at the buffer's end.
        char status[FARCALL_STATUS_SIZE];
        if (body_len > 0)
            vell_snprintf(status, sizeof status, "ATCO:%s : %.*s", word, body_len, response);
        else
            vell_snprintf(status, sizeof status, "ATCO:%s", word);
        send_sms(from, status);
    }
    if (trailer[0] != '\0' && (mode == kModeErrors || mode == kModeVerbose))
        send_sms(from, trailer);
}

namespace
{

// Waits for the sender process pid to end, at most timeout_ms; past it its
// process group (the script and whatever it started) is killed. SIGCHLD is
// blocked by the caller, so sigtimedwait sleeps until a child ends or the
// time is up. Returns the wait status, or -1 when the end cannot be awaited;
// *killed tells whether the time-out ended it.
int wait_sender(pid_t pid, unsigned timeout_ms, const sigset_t *chld, bool *killed)
{
    *killed = false;
    const uint64_t deadline = farcall_now_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -1;
        const uint64_t now = farcall_now_ms();
        if (now >= deadline) break;
        const uint64_t left = deadline - now;
        struct timespec ts;
        ts.tv_sec = time_t(left / 1000);
        ts.tv_nsec = long(left % 1000) * 1000000L;
        (void)sigtimedwait(chld, nullptr, &ts);
    }
    *killed = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r == pid ? status : -1;
}

} // namespace

extern "C" void send_sms(const char *number, const char *text)
{
    // The number and the text are arguments of their own: nothing of them
    // is ever read by a shell as a command line.
    const char *script = farcall_sendsms_path();
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>(script),
                          const_cast<char *>(number), const_cast<char *>(text), nullptr};
    // SIGCHLD stays blocked while the sender runs, so that its end wakes the
    // wait at once; the sender itself starts with the mask farcall had, in a
    // process group of its own that a time-out kills whole.
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &chld, &old);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setsigmask(&attr, &old);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, kShell, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    int status = -1;
    bool killed = false;
    const unsigned timeout_ms = farcall_sendsms_timeout_ms();
    if (spawned == 0) status = wait_sender(pid, timeout_ms, &chld, &killed);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (spawned != 0 || status < 0) {
        vell_slog(LOG_INFO, "send_sms system call failed");
        return;
    }
    // A reply the sender could not send is lost; the log says so, with the
    // number but never the text, which holds what the modem answered. The
    // job counts as done all the same.
    if (killed)
        vell_slog(LOG_WARNING, "send_sms: sender for %s killed after %u ms", number, timeout_ms);
    else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        vell_slog(LOG_WARNING, "send_sms: sender for %s ended with status %d", number,
                  WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        vell_slog(LOG_WARNING, "send_sms: sender for %s ended by signal %d", number,
                  WTERMSIG(status));
}

extern "C" int on_sms_signal(void *conn, const char *subject, const void *data, unsigned length)
{
    // The payload is another process's: take the path up to its terminator
    // or the payload's end, whichever comes first, into a bounded buffer.
    char path[FARCALL_PATH_MAX];
    size_t n = 0;
    const char *bytes = static_cast<const char *>(data);
    if (bytes) {
        const void *nul = std::memchr(bytes, '\0', length);
        n = nul ? size_t(static_cast<const char *>(nul) - bytes) : length;
    }
    const bool too_long = n >= sizeof path;
    if (too_long) n = sizeof path - 1;
    if (n) std::memcpy(path, bytes, n);
    path[n] = '\0';

    // A path cut short names another file: such a signal is logged, never
    // handled.
    if (too_long) subject = "(path too long)";
    // Whoever may send this signal may make farcall read any file it names.
    farcall_sms_sender_check(static_cast<cbus_conn_t *>(conn), subject ? subject : "", path);
    return 0;
}

extern "C" void farcall_take_signal(const char *subject, const char *path)
{
    // Any user allowed to send may send many: the line is bounded like the
    // other lines outside callers cause.
    static kes::LogWindow window(kSignalLines, kSignalWindowS);
    if (window.admit_now(LOG_INFO, "SMS signal recv: %d further signals not logged"))
        vell_slog(LOG_INFO, "SMS signal recv: %s, data %s", subject, path);
    if (std::strcmp(subject, kSmsSubject) == 0) handle_sms(path);
}

extern "C" int refuse_request(void *, const char *, const void *, unsigned)
{
    return -1;
}
