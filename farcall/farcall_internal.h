/* The pieces of farcall below its signal handler: the job queue, the message
 * check and the replies. For farcall's own files and its tests. */
#ifndef FARCALL_FARCALL_INTERNAL_H
#define FARCALL_FARCALL_INTERNAL_H

#include <stdint.h>

#include "farcall.h"
#include "kes_config_types.h"
#include "sms.h"

#ifdef __cplusplus
extern "C" {
#endif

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

void handle_sms(const char *path);
void run_next_job(void);
int retry_next_job(void *user);
void on_job_done(int length);
void send_reply(const char *from, const char *response, uint32_t mode);
void send_sms(const char *number, const char *text);
/* Ready callback of the AT shell connection (telnet_atshell_on_ready): a
 * head job waiting for its retry is run at once. */
void farcall_atshell_ready(void);

/* Matches body against "ATCO <mode> <password> <command text>". On
 * FARCALL_OK stores the mode, the password word (a buffer of
 * FARCALL_PASSWORD_WORD_MAX + 1) and "AT" plus the command text (a buffer
 * of FARCALL_COMMAND_SIZE). */
int farcall_parse_command(const char *body, uint32_t *mode, char *password, char *command);

/* FARCALL_OK when one of the count items admits number: a string item whose
 * text up to its first '*' begins the number, or an item that begins with
 * '*'. */
int farcall_number_trusted(const kes_config_item_t *items, uint32_t count, const char *number);

/* FARCALL_OK when number may be a sender's: empty (no "From:" line), or
 * digits with an optional leading '+'. */
int farcall_number_valid(const char *number);

/* Checks a parsed message: its form, the sender number's form, then against
 * the settings (enabled flag, the password guard of farcall_guard.h, the
 * password, the trusted numbers). On FARCALL_OK fills mode and command (a
 * buffer of FARCALL_COMMAND_SIZE). On FARCALL_REJECTED *reason (when reason
 * is not null) is a static text for the refusal line, which never holds the
 * password or the command text. */
int farcall_check_sms(const sms_t *sms, uint32_t *mode, char *command, const char **reason);

#ifdef __cplusplus
}
#endif
#endif
