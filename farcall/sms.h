/* Received text messages: the file that the SMS service writes for each
 * message, read into an sms_t record. */
#ifndef FARCALL_SMS_H
#define FARCALL_SMS_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SMS_FROM_SIZE = 80,
    /* Characters of the sender's number that are kept. */
    SMS_FROM_MAX = 60,
    SMS_BODY_SIZE = 400,
    /* One read of the file yields at most SMS_LINE_SIZE - 1 characters. */
    SMS_LINE_SIZE = 400,
    /* A message file larger than this is refused unread. */
    SMS_FILE_MAX = 64 * 1024,
};

enum {
    SMS_PARSE_OK = 0,
    SMS_PARSE_FAILED = -1,
};

typedef struct sms {
    char from[SMS_FROM_SIZE];
    struct tm sent;
    struct tm received;
    char body[SMS_BODY_SIZE];
} sms_t;

/* Reads the message file at path into *sms, which is cleared first. Returns
 * SMS_PARSE_OK when a body line was read, SMS_PARSE_FAILED otherwise (null
 * path, file not openable, a symbolic link, not a regular file or larger than
 * SMS_FILE_MAX bytes, no header end, no body
 * line, a blank header line). Only the header and the first body line are
 * read, one bounded piece at a time; the file is never changed. */
int parse_sms(const char *path, sms_t *sms);

/* Reads the time text that starts at *cursor (leading CR and LF skipped, up
 * to the next CR or LF) into *time with "%y-%m-%d %H:%M:%S". Without any
 * text *time keeps its value; a text that is no time leaves *time cleared or
 * partly set. *cursor moves past the text. */
void parse_sms_time(struct tm *time, char **cursor);

#ifdef __cplusplus
}
#endif
#endif
