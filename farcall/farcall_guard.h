/* farcall's guard against password guessing and its refusal log lines.
 *
 * Each sender number that gives a wrong password FARCALL_GUESS_FAILURES times
 * in a row is locked out for FARCALL_LOCKOUT_MS: its messages are refused
 * without a look at the password, the right one included. Besides, at most
 * FARCALL_GUESSES_PER_WINDOW wrong passwords of all numbers together are
 * taken in each window of FARCALL_GUESS_WINDOW_MS; past it, every message
 * is refused before its password is compared until the window ends, so
 * guessing from ever new numbers is bounded too. The times are divided by
 * FARCALL_TIME_SCALE (tests). The table of numbers is bounded
 * (FARCALL_GUARD_NUMBERS); when it is full the entry whose last failure is
 * oldest is dropped. Everything runs on farcall's one thread. */
#ifndef FARCALL_FARCALL_GUARD_H
#define FARCALL_FARCALL_GUARD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    FARCALL_GUESS_FAILURES = 3,
    FARCALL_LOCKOUT_MS = 15 * 60 * 1000,
    FARCALL_GUESSES_PER_WINDOW = 10,
    FARCALL_GUESS_WINDOW_MS = 60 * 1000,
    FARCALL_GUARD_NUMBERS = 256,
};

/* What the guard says of a password check for a number. */
enum farcall_guess {
    FARCALL_GUESS_ALLOWED = 0,
    FARCALL_GUESS_LOCKED_OUT = 1, /* the number is locked out */
    FARCALL_GUESS_BOUND = 2,      /* the global bound of wrong passwords is reached */
};

/* Whether number's password may be checked at now_ms (a monotonic time). */
int farcall_guess_allowed(const char *number, uint64_t now_ms);
/* A wrong password of number at now_ms. 1 when it locks the number out,
 * else 0. Logs nothing. */
int farcall_guess_failed(const char *number, uint64_t now_ms);
/* The right password of number: its failures are forgotten. */
void farcall_guess_succeeded(const char *number);
/* Forgets every number and the global count (tests). */
void farcall_guard_reset(void);
/* The monotonic time in milliseconds. */
uint64_t farcall_now_ms(void);

/* Logs, at warning level and rate-limited (at most 20 lines in 10 s, the
 * rest counted and told later), that the message from number was refused
 * for reason. number is shown escaped; "(none)" when empty. Never give it
 * the password or the command text. */
void farcall_log_refusal(const char *number, const char *reason);

#ifdef __cplusplus
}
#endif
#endif
