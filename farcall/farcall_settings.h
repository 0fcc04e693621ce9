/* Deployment settings of farcall, read from the environment, and the result
 * codes of farcall's own functions. This is all that the AT shell connection
 * needs of the application. */
#ifndef FARCALL_FARCALL_SETTINGS_H
#define FARCALL_FARCALL_SETTINGS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of farcall's functions. */
enum {
    FARCALL_OK = 0,
    FARCALL_REJECTED = -1,
};

/* FARCALL_ATSHELL_PORT, default 5454. */
int farcall_atshell_port(void);
/* FARCALL_SENDSMS, default "/app/bin/sendsms". */
const char *farcall_sendsms_path(void);
/* FARCALL_SENDSMS_TIMEOUT_MS, 1 ... 600000, default 30000: how long one run
 * of the SMS sender may take before it is killed. */
unsigned farcall_sendsms_timeout_ms(void);
/* A time of the service, divided by FARCALL_TIME_SCALE (tests only; 1 when
 * unset), never below 1 ms. */
unsigned farcall_scaled_ms(unsigned ms);
/* Reads the fallback password from the first line of the file named by
 * FARCALL_FALLBACK_PASSWORD_FILE; without the setting, or when the file
 * cannot be read, there is none. Called at start-up. */
void farcall_load_fallback_password(void);
/* Copies the fallback password into buf (size bytes); FARCALL_REJECTED when
 * there is none. */
int farcall_fallback_password(char *buf, uint32_t size);
/* Reads FARCALL_SMS_SENDERS, the users (names or ids, apart by commas or
 * blanks) whose "net_sms.received" signals are taken; unset: everyone's.
 * Called at start-up: FARCALL_REJECTED, with the word that names no user
 * logged, when the setting cannot be read (the program then stops). */
int farcall_load_sms_senders(void);
/* Reads FARCALL_ATSHELL_USER, the users (names or ids, apart by commas or
 * blanks) one of whom must own the AT shell's listener; unset: any owner.
 * Called at start-up: FARCALL_REJECTED, with the word that names no user
 * logged, when the setting cannot be read (the program then stops). */
int farcall_load_atshell_users(void);
/* Whether the AT shell's listener must belong to one of those users. */
bool farcall_atshell_users_set(void);
/* Whether uid is one of them (always true without the setting). */
bool farcall_atshell_user_allowed(uint32_t uid);
enum {
    /* Message signals that may wait for the bus daemon's word on their
     * sender: per sender, and in all. Past them a signal is refused. */
    FARCALL_WAITING_PER_SENDER = 8,
    FARCALL_WAITING_MAX = 64,
};

/* What is done with a message signal whose sender may send it. */
typedef void (*farcall_take_cb)(const char *subject, const char *path);
/* Remembers take and, with FARCALL_SMS_SENDERS set, makes conn keep its
 * senders' credentials, learnt without waiting for the daemon. Called once
 * at start-up. FARCALL_REJECTED when conn cannot keep them. */
int farcall_watch_sms_senders(struct cbus_conn *conn, farcall_take_cb take);
/* The message signal being handled on conn (subject, announcing path):
 * taken (take of farcall_watch_sms_senders) when its sender is a user that
 * FARCALL_SMS_SENDERS names, at once without the setting. Without waiting
 * for the bus daemon: a sender not known yet is asked for once and its
 * signals wait (in order, at most FARCALL_WAITING_PER_SENDER each and
 * FARCALL_WAITING_MAX in all) until the answer comes through the loop. A
 * sender that has left the bus before it could be asked is refused, as is
 * one past the bounds. Refusals are logged with path and uid (warning,
 * rate-limited). */
void farcall_sms_sender_check(struct cbus_conn *conn, const char *subject, const char *path);

#ifdef __cplusplus
}
#endif
#endif
