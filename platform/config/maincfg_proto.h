/* The private bus protocol between the platform's configuration client and
 * the device's main configuration service (names beginning "cfg.").
 *
 * The service provides the prefix "maincfg."; every message is a request
 * with exactly one reply. All numbers are in host byte order; records are
 * packed without padding.
 *
 *   maincfg.read    payload: name, zero-terminated
 *                   reply:   maincfg_value_hdr_t, then length value bytes
 *   maincfg.readm   payload: pattern, zero-terminated; a final '*' matches
 *                   every name that begins with the text before it, a
 *                   pattern without '*' the one equal name
 *                   reply:   maincfg_list_hdr_t, then count records of
 *                            maincfg_record_hdr_t, name bytes (name_len,
 *                            terminator included), value bytes (value_len)
 *   maincfg.write   payload: one record as in the readm reply
 *                   reply:   int32 result
 *   maincfg.delete  payload: name, zero-terminated
 *                   reply:   int32 result
 *   maincfg.ping    payload: none
 *                   reply:   int32 result (MAINCFG_OK): the service serves
 *
 * A string value is sent with its terminating zero; an int as 4 bytes.
 * Results: MAINCFG_OK or one of the negative codes below. A requester the
 * service does not serve gets MAINCFG_REFUSED as the result of every
 * request (in the read and readm reply headers, with nothing after them). */
#ifndef MAINCFG_PROTO_H
#define MAINCFG_PROTO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MAINCFG_PREFIX "maincfg."
#define MAINCFG_SUBJECT_READ "maincfg.read"
#define MAINCFG_SUBJECT_READM "maincfg.readm"
#define MAINCFG_SUBJECT_WRITE "maincfg.write"
#define MAINCFG_SUBJECT_DELETE "maincfg.delete"
#define MAINCFG_SUBJECT_PING "maincfg.ping"

enum {
    MAINCFG_OK = 0,
    MAINCFG_NOT_FOUND = -1,
    MAINCFG_BAD_REQUEST = -2,
    MAINCFG_FAILED = -3,
    /* The service does not answer this requester (its user is not one the
     * service's deployment names); nothing was read or changed. */
    MAINCFG_REFUSED = -4,
};

/* Limits that keep a request and a stored setting small. */
enum {
    MAINCFG_NAME_MAX = 255,
    MAINCFG_VALUE_MAX = 1024,
};

typedef struct maincfg_value_hdr {
    int32_t result;
    int32_t type;
    uint32_t length;
} maincfg_value_hdr_t;

typedef struct maincfg_list_hdr {
    int32_t result;
    uint32_t count;
} maincfg_list_hdr_t;

typedef struct maincfg_record_hdr {
    int32_t type;
    uint32_t name_len;
    uint32_t value_len;
} maincfg_record_hdr_t;

#ifdef __cplusplus
static_assert(sizeof(maincfg_value_hdr_t) == 12, "read reply header");
static_assert(offsetof(maincfg_value_hdr_t, type) == 4, "read reply header");
static_assert(offsetof(maincfg_value_hdr_t, length) == 8, "read reply header");
static_assert(sizeof(maincfg_list_hdr_t) == 8, "readm reply header");
static_assert(offsetof(maincfg_list_hdr_t, count) == 4, "readm reply header");
static_assert(sizeof(maincfg_record_hdr_t) == 12, "record header");
static_assert(offsetof(maincfg_record_hdr_t, name_len) == 4, "record header");
static_assert(offsetof(maincfg_record_hdr_t, value_len) == 8, "record header");
#endif

/* A bounds-checked walk over a received payload: every take checks that the
 * bytes are there before it reads them. */
typedef struct maincfg_reader {
    const unsigned char *data;
    size_t len;
    size_t pos;
} maincfg_reader_t;

/* Copies size bytes at the read position into out and advances; 0 on
 * success, MAINCFG_BAD_REQUEST when fewer bytes are left. */
static inline int maincfg_take(maincfg_reader_t *r, void *out, size_t size)
{
    if (r->len - r->pos < size) return MAINCFG_BAD_REQUEST;
    for (size_t i = 0; i < size; i++)
        ((unsigned char *)out)[i] = r->data[r->pos + i];
    r->pos += size;
    return MAINCFG_OK;
}

/* Points *out at size bytes at the read position and advances; the same
 * check as maincfg_take. */
static inline int maincfg_skip(maincfg_reader_t *r, const unsigned char **out, size_t size)
{
    if (r->len - r->pos < size) return MAINCFG_BAD_REQUEST;
    *out = r->data + r->pos;
    r->pos += size;
    return MAINCFG_OK;
}

#ifdef __cplusplus
}
#endif
#endif
