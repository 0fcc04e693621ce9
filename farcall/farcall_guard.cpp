// The password guard and the refusal log lines of farcall.
#include "farcall_guard.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include <syslog.h>

#include "farcall_settings.h"
#include "kes_log_window.h"
#include "vell.h"

namespace
{

struct Failures {
    int count = 0;             // wrong passwords in a row
    uint64_t last_ms = 0;      // time of the last one
    uint64_t locked_until = 0; // 0: not locked out
};

std::map<std::string, Failures> numbers;
uint64_t window_start = 0;
bool window_open = false;
int window_failures = 0;

// At most this many refusal lines per window; the rest are counted.
const int kRefusalLines = 20;
const time_t kRefusalWindowS = 10;
kes::LogWindow refusal_window(kRefusalLines, kRefusalWindowS);

uint64_t lockout_ms()
{
    return farcall_scaled_ms(FARCALL_LOCKOUT_MS);
}

uint64_t guess_window_ms()
{
    return farcall_scaled_ms(FARCALL_GUESS_WINDOW_MS);
}

// The number as it may go into a log line: the parser keeps any bytes but
// blanks and line ends, so all but printable ASCII is written \xNN.
std::string printable(const char *number)
{
    if (!number || !*number) return "(none)";
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(number); *p; p++) {
        if (*p >= 0x21 && *p < 0x7f && *p != '\\') {
            out += char(*p);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", *p);
            out += esc;
        }
    }
    return out;
}

// Drops the entry whose last failure is oldest, to make room.
void drop_oldest()
{
    auto oldest = numbers.begin();
    for (auto it = numbers.begin(); it != numbers.end(); ++it)
        if (it->second.last_ms < oldest->second.last_ms) oldest = it;
    if (oldest != numbers.end()) numbers.erase(oldest);
}

void roll_window(uint64_t now_ms)
{
    if (!window_open || now_ms - window_start >= guess_window_ms()) {
        window_open = true;
        window_start = now_ms;
        window_failures = 0;
    }
}

bool log_admitted()
{
    return refusal_window.admit_now(LOG_WARNING, "farcall: %d further refusals not logged\n");
}

} // namespace

extern "C" uint64_t farcall_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

extern "C" int farcall_guess_allowed(const char *number, uint64_t now_ms)
{
    auto it = numbers.find(number ? number : "");
    if (it != numbers.end() && it->second.locked_until != 0) {
        if (now_ms < it->second.locked_until) return FARCALL_GUESS_LOCKED_OUT;
        // The lockout is over: the number starts afresh.
        numbers.erase(it);
    }
    roll_window(now_ms);
    if (window_failures >= FARCALL_GUESSES_PER_WINDOW) return FARCALL_GUESS_BOUND;
    return FARCALL_GUESS_ALLOWED;
}

extern "C" int farcall_guess_failed(const char *number, uint64_t now_ms)
{
    const std::string key = number ? number : "";
    roll_window(now_ms);
    window_failures++;
    auto it = numbers.find(key);
    if (it == numbers.end()) {
        if (numbers.size() >= FARCALL_GUARD_NUMBERS) drop_oldest();
        it = numbers.emplace(key, Failures{}).first;
    } else if (now_ms - it->second.last_ms >= lockout_ms()) {
        // Failures longer ago than a lockout lasts are forgotten.
        it->second.count = 0;
    }
    Failures &f = it->second;
    f.count++;
    f.last_ms = now_ms;
    if (f.count < FARCALL_GUESS_FAILURES) return 0;
    f.locked_until = now_ms + lockout_ms();
    return 1;
}

extern "C" void farcall_guess_succeeded(const char *number)
{
    numbers.erase(number ? number : "");
}

extern "C" void farcall_guard_reset(void)
{
    numbers.clear();
    window_open = false;
    window_failures = 0;
}

extern "C" void farcall_log_refusal(const char *number, const char *reason)
{
    if (!log_admitted()) return;
    vell_slog(LOG_WARNING, "farcall: refused the message from %s: %s\n", printable(number).c_str(),
              reason);
}
