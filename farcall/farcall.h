/* farcall: runs one AT command sent by SMS from a trusted number and answers
 * the sender by SMS. Woken by the bus signal "net_sms.received", it checks
 * the message against settings of the main configuration service, queues
 * the command, runs it on the AT shell and sends the replies through the
 * device's SMS sender program. */
#ifndef FARCALL_FARCALL_H
#define FARCALL_FARCALL_H

#include <stdint.h>

#include "cbus.h"
#include "fdloop.h"
#include "kes_config_types.h"
#include "sms.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    FARCALL_COMMAND_SIZE = 400,
    FARCALL_RESPONSE_SIZE = 1000,
    /* What the AT shell may fill: one byte of the field stays for the
     * terminator. */
    FARCALL_RESPONSE_CAPACITY = 999,
    FARCALL_PASSWORD_SIZE = 200,
    /* The password word of a message: at most this many characters. */
    FARCALL_PASSWORD_WORD_MAX = 30,
    FARCALL_STATUS_SIZE = 1000,
    FARCALL_COLLECT_MS = 20000,
    FARCALL_RETRY_MS = 10000,
    /* Longest path accepted from a "net_sms.received" signal. */
    FARCALL_PATH_MAX = 4096,
};

enum {
    FARCALL_OK = 0,
    FARCALL_REJECTED = -1,
};

/* One accepted command; allocated whole when its message is accepted and
 * freed once its replies are sent. */
typedef struct at_job {
    struct at_job *next;
    uint32_t mode;
    char from[SMS_FROM_SIZE];
    char command[FARCALL_COMMAND_SIZE];
    char response[FARCALL_RESPONSE_SIZE];
} at_job_t;

/* Head of the queue: the job that runs or waits to run; null when empty. */
extern at_job_t *job_queue;
/* The service's loop (for its retry timer); set by main. */
extern _fdloop_t *farcall_loop;

int on_sms_signal(void *connection, const char *subject, const void *data, unsigned length);
int refuse_request(void *connection, const char *subject, const void *data, unsigned length);
void handle_sms(const char *path);
void run_next_job(void);
int retry_next_job(void *user);
void on_job_done(int length);
void send_reply(const char *from, const char *response, uint32_t mode);
void send_sms(const char *number, const char *text);

/* The pieces of handle_sms, for its callers and tests. */

/* Matches body against "ATCO <mode> <password> <command text>". On
 * FARCALL_OK stores the mode, the password word (a buffer of
 * FARCALL_PASSWORD_WORD_MAX + 1) and "AT" plus the command text (a buffer
 * of FARCALL_COMMAND_SIZE). */
int farcall_parse_command(const char *body, uint32_t *mode, char *password, char *command);

/* FARCALL_OK when one of the count items admits number: a string item whose
 * text up to its first '*' begins the number, or an item that begins with
 * '*'. */
int farcall_number_trusted(const kes_config_item_t *items, uint32_t count, const char *number);

/* Checks a parsed message against the settings (enabled flag, password,
 * trusted numbers). On FARCALL_OK fills mode and command (a buffer of
 * FARCALL_COMMAND_SIZE). */
int farcall_check_sms(const sms_t *sms, uint32_t *mode, char *command);

/* Deployment settings, read from the environment. */

/* FARCALL_ATSHELL_PORT, default 5454. */
int farcall_atshell_port(void);
/* FARCALL_SENDSMS, default "/app/bin/sendsms". */
const char *farcall_sendsms_path(void);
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

#ifdef __cplusplus
}
#endif
#endif
