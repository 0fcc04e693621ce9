/* The configuration bus protocol: subjects, fixed payload layouts, value
 * types and result codes shared by the configuration server and the client
 * library. This is the only place that knows the layouts' offsets; every
 * other module encodes and decodes through the functions below.
 *
 * Subjects are KES_CONFIG_PREFIX, an operation word (no '.') and, when the
 * message concerns a name, "." and that name. All multi-byte fields are in
 * host byte order. */
#ifndef KES_CONFIG_PROTO_H
#define KES_CONFIG_PROTO_H

#include "kes_config_types.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KES_CONFIG_PREFIX "kes_config."
#define KES_CONFIG_PREFIX_LEN 11u
/* The decoder keeps at most this many characters of an operation word. */
#define KES_CONFIG_OP_MAX 16u
/* Subject buffers: clients build up to 511 characters, the server's change
 * subjects up to 255. */
#define KES_CONFIG_SUBJECT_SIZE 512u
#define KES_CONFIG_CHANGE_SUBJECT_SIZE 256u

/* Operation words. */
#define KES_CONFIG_OP_READ "read"
#define KES_CONFIG_OP_READV "readv"
#define KES_CONFIG_OP_READM "readm"
#define KES_CONFIG_OP_STAT "stat"
#define KES_CONFIG_OP_FACTORY_RESET "factory_reset"
#define KES_CONFIG_OP_ACCESS "access"
#define KES_CONFIG_OP_MODIFYV "modifyv"
#define KES_CONFIG_OP_WRITE "write"
#define KES_CONFIG_OP_WRITEV "writev"
#define KES_CONFIG_OP_DELM "delm"
#define KES_CONFIG_OP_SYNC "sync"
#define KES_CONFIG_OP_VALIDATE "validate"
#define KES_CONFIG_OP_CHANGE "change"
#define KES_CONFIG_OP_CLNT_VALIDATE "clnt_validate"
/* A request answered once the server has carried out every message its
 * sender sent before it (the client library's write window), with a confirm
 * reply that names the server's run. */
#define KES_CONFIG_OP_CONFIRM "confirm"
/* Name parts of the validate signals. */
#define KES_CONFIG_VALIDATE_REGISTER "register"
#define KES_CONFIG_VALIDATE_RSP "rsp"

/* Subject prefixes that clients filter on. */
#define KES_CONFIG_CHANGE_PREFIX KES_CONFIG_PREFIX KES_CONFIG_OP_CHANGE "."
#define KES_CONFIG_CLNT_VALIDATE_PREFIX KES_CONFIG_PREFIX KES_CONFIG_OP_CLNT_VALIDATE "."

/* Result codes of the configuration protocol, the server and the client
 * library: 0 or one of the negative codes below, each number with one name.
 * The numbers are part of the protocol and of the programs' output; callers
 * compare with these names, never with bare numbers. A client call may also
 * pass on a negative failure value of the bus (cbus.h) unchanged. */
enum kes_config_result {
    KES_CONFIG_OK = 0,
    /* Server: the operation is not supported by the database (readm, delm).
     * Client library: kes_config_readm's reply held more records than it
     * announced or than could be stored, and the extra ones were dropped; or
     * kes_config_validator_register could not announce the validator. */
    KES_CONFIG_ERR_NOT_SUPPORTED = -1,
    /* No database of that name, or the database's storage was unreachable. */
    KES_CONFIG_ERR_NO_DATABASE = -2,
    /* Client library: a request could not be put on the bus at all, so there
     * is no reply to wait for. */
    KES_CONFIG_ERR_BUS = -3,
    /* The database is read-only (it has been shut down). */
    KES_CONFIG_ERR_READ_ONLY = -4,
    /* No usable value for the name (the settings service gave no usable
     * answer). */
    KES_CONFIG_ERR_NO_VALUE = -5,
    /* Type not supported, the stored value does not fit the type asked for,
     * or a read request shorter than its layout. */
    KES_CONFIG_ERR_TYPE = -6,
    /* The destination was too small; a string value is delivered cut. */
    KES_CONFIG_ERR_TOO_SMALL = -7,
    /* The server's access rules do not let the caller (the uid and groups
     * the bus daemon reports for it) read, or write, that name; nothing was
     * read or changed. */
    KES_CONFIG_ERR_ACCESS = -8,
    /* The name's record path could be spelled another way (an empty
     * component, a '/', a control byte, a component "." or ".."): the server
     * refuses it before any rule, exchange or signal, so each setting has
     * exactly one name. */
    KES_CONFIG_ERR_BAD_NAME = -9,
    /* Client library, kes_config_write_typed and its wrappers: the value is
     * longer than one write carries (KES_CONFIG_WRITE_MAX_VALUE); nothing was
     * sent. Also any signal (a writev) larger than the largest message the
     * library sends (KES_CONFIG_MESSAGE_MAX); nothing was sent. */
    KES_CONFIG_ERR_VALUE_TOO_LONG = -10,
    /* kes_config_vbuf_parse (config_vbuf.h) and the client's vector calls: a
     * value buffer ends inside a record; the records before it were
     * delivered. */
    KES_CONFIG_VBUF_MALFORMED = -11,
    /* The layout readers below: a payload is shorter than its layout or than
     * the lengths it declares. Client library: a reply of another length
     * than its layout (a read reply not 12 bytes plus its value length, a
     * status reply not 8, a factory-reset reply not 4, an access reply not
     * 12, a listing reply of 1 to 8 bytes); nothing of it was delivered. */
    KES_CONFIG_PROTO_SHORT = -12,
    /* kes_config_subject_decode: the subject lacks KES_CONFIG_PREFIX. */
    KES_CONFIG_PROTO_NO_PREFIX = -13,
    /* Codes below -13 that the server and the client library use. They lie
     * between the protocol's own codes and the bus's failure values
     * (cbus.h: every one is -22 or lower), so no number means two things. */
    /* Server, readv: the item was not read because the request as a whole
     * was too large (items, value bytes or the requester's wait); its value
     * is empty and is not the setting's value. */
    KES_CONFIG_ERR_NOT_READ = -14,
    /* Server: the request arrived while its sender already had the most
     * messages waiting that the server keeps for one sender; it was not
     * carried out, and may be sent again. Answered at once in the request's
     * own reply layout: the result word of read, stat, factory_reset and
     * access replies, every item of a readv reply, the first word of a
     * readm header (count 0), and the result of a confirm reply. */
    KES_CONFIG_ERR_BUSY = -15,
    /* Server, listings (readm, delm, factory_reset): more settings match
     * than one listing takes (CONFIG_SERVER_LIST_ITEMS_MAX, server/
     * config_server.h); a readm reply holds the ones listed, a delete or a
     * reset deleted what was listed and no more. */
    KES_CONFIG_ERR_TOO_MANY = -16,
};

/* Filler word at the start of requests; the server ignores it. */
#define KES_CONFIG_REQ_UNUSED (-1)
/* Type asked for when any type will do. */
#define KES_CONFIG_TYPE_ANY KES_CONFIG_TYPE_ZERO

/* Largest value one write carries, and so its largest payload. */
#define KES_CONFIG_WRITE_MAX_VALUE 188u

/* Largest value one read delivers: a read request's maximum above it is
 * served as this one. */
#define KES_CONFIG_READ_MAX_VALUE (64u * 1024u)

/* The client library's write window: what one sender's unconfirmed
 * messages (subject and payload bytes, and messages) may hold at the server
 * while they wait to be carried out. The server's own bound for one sender
 * lies far above both (it answers a request past it as busy and drops a
 * signal past it), so no message of the library ever meets it. */
#define KES_CONFIG_SENDER_BYTES_MAX (256u * 1024u)
#define KES_CONFIG_SENDER_MSGS_MAX 256u
/* Largest single signal (subject and payload) the client library sends, a
 * multi-write above all; one beyond the window's bytes is sent alone, once
 * the messages before it are confirmed. The server takes every message up
 * to this size. */
#define KES_CONFIG_MESSAGE_MAX (4u * 1024u * 1024u)

/* ---- Fixed layouts. The structs mirror the wire layout exactly (pinned
 * below); value bytes, where a layout has them, follow the struct. ---- */

/* read request */
typedef struct kes_config_read_req {
    int32_t unused;   /* KES_CONFIG_REQ_UNUSED */
    uint32_t max_len; /* largest value the sender can take */
    int32_t type;     /* type asked for, KES_CONFIG_TYPE_ANY for any */
} kes_config_read_req_t;

/* read reply: header, then length value bytes; exactly 12 + length bytes */
typedef struct kes_config_read_rsp {
    int32_t result;
    int32_t type;    /* type delivered, or the type asked for */
    uint32_t length; /* value bytes that follow (strings without terminator) */
} kes_config_read_rsp_t;

/* write payload: header, then length value bytes */
typedef struct kes_config_write_hdr {
    int32_t unused; /* KES_CONFIG_REQ_UNUSED */
    int32_t type;
    uint32_t length;
} kes_config_write_hdr_t;

/* status and factory-reset requests */
typedef struct kes_config_simple_req {
    int32_t unused; /* KES_CONFIG_REQ_UNUSED */
} kes_config_simple_req_t;

/* status reply, exactly 8 bytes */
typedef struct kes_config_stat_rsp {
    int32_t result;
    uint32_t status;
} kes_config_stat_rsp_t;

/* factory-reset reply, exactly 4 bytes */
typedef struct kes_config_reset_rsp {
    int32_t result;
} kes_config_reset_rsp_t;

/* access reply, exactly 12 bytes: the caller's access to the request's name
 * (a database name alone stands for its names, "kescfg" for "kescfg.") and
 * the lowest of any name that begins with it, each a KES_CONFIG_ACCESS_*
 * level. The request is a simple request. */
typedef struct kes_config_access_rsp {
    int32_t result;
    int32_t level;
    int32_t lowest;
} kes_config_access_rsp_t;
#define KES_CONFIG_ACCESS_NONE 0
#define KES_CONFIG_ACCESS_READ 1
#define KES_CONFIG_ACCESS_WRITE 2 /* write includes read */

/* confirm reply, exactly 16 bytes: result 0 when every earlier message of
 * the sender has been carried out, and the server's run: a number drawn at
 * its start that tells one run of the server from every other (a server
 * that ends and starts again is another run, which has not seen what was
 * sent to the one before). The request has no payload. */
typedef struct kes_config_confirm_rsp {
    int32_t result;
    uint32_t reserved; /* 0 */
    uint64_t run;
} kes_config_confirm_rsp_t;

/* pattern-read reply header; a value buffer of count records follows. An
 * empty reply (0 bytes) means no match. */
typedef struct kes_config_readm_hdr {
    int32_t zero; /* 0, or the listing's failure (kes_config_readm_hdr_put_result) */
    uint32_t count;
} kes_config_readm_hdr_t;

#define KES_CONFIG_READ_REQ_SIZE 12u
#define KES_CONFIG_READ_RSP_HDR_SIZE 12u
#define KES_CONFIG_WRITE_HDR_SIZE 12u
#define KES_CONFIG_SIMPLE_REQ_SIZE 4u
#define KES_CONFIG_STAT_RSP_SIZE 8u
#define KES_CONFIG_RESET_RSP_SIZE 4u
#define KES_CONFIG_READM_HDR_SIZE 8u
#define KES_CONFIG_ACCESS_RSP_SIZE 12u
#define KES_CONFIG_CONFIRM_RSP_SIZE 16u
#define KES_CONFIG_WRITE_MAX_PAYLOAD (KES_CONFIG_WRITE_HDR_SIZE + KES_CONFIG_WRITE_MAX_VALUE)

/* ---- The operations: each word once, with what travels under it ----
 *
 * One row per operation word: its kind (a request, which has one reply, or
 * a signal, which has none), the layout of its payload and of its reply,
 * and whether kescfg serves it (takes it from the bus and carries it out;
 * a word it does not serve is logged as unknown and, for a request, left
 * unanswered). A layout is a form and a size:
 *   NONE    nothing (a reply: there is none; a payload: none is read)
 *   FIXED   exactly size bytes
 *   VALUE   a header of size bytes whose last word is the length of the
 *           value bytes that follow it, exactly those
 *   VBUF    a value buffer (config_vbuf.h); after a header of size bytes
 *           when size is not 0, and then it may also be empty (readm)
 *   TEXT    bytes of the word's own (validate: a name, or a value buffer)
 * The server's dispatch (server/config_server_cbus.cpp), the bus fuzz target,
 * the fuzzers' in-process bus and the tests' scripted peer read these rows;
 * a new operation is one row here and its handler there. */
/* clang-format off */
#define KES_CONFIG_OPERATIONS(ROW)                                                                  \
    /*  id             kind     payload                            reply                              kescfg */ \
    ROW(READ,          REQUEST, FIXED, KES_CONFIG_READ_REQ_SIZE,   VALUE, KES_CONFIG_READ_RSP_HDR_SIZE, 1) \
    ROW(READV,         REQUEST, VBUF,  0,                          VBUF,  0,                            1) \
    ROW(READM,         REQUEST, NONE,  0,                          VBUF,  KES_CONFIG_READM_HDR_SIZE,    1) \
    ROW(STAT,          REQUEST, FIXED, KES_CONFIG_SIMPLE_REQ_SIZE, FIXED, KES_CONFIG_STAT_RSP_SIZE,     1) \
    ROW(FACTORY_RESET, REQUEST, FIXED, KES_CONFIG_SIMPLE_REQ_SIZE, FIXED, KES_CONFIG_RESET_RSP_SIZE,    1) \
    ROW(WRITE,         SIGNAL,  VALUE, KES_CONFIG_WRITE_HDR_SIZE,  NONE,  0,                            1) \
    ROW(WRITEV,        SIGNAL,  VBUF,  0,                          NONE,  0,                            1) \
    ROW(DELM,          SIGNAL,  NONE,  0,                          NONE,  0,                            1) \
    ROW(SYNC,          SIGNAL,  NONE,  0,                          NONE,  0,                            1) \
    ROW(MODIFYV,       REQUEST, VBUF,  0,                          VBUF,  0,                            0) \
    ROW(VALIDATE,      SIGNAL,  TEXT,  0,                          NONE,  0,                            0) \
    ROW(ACCESS,        REQUEST, FIXED, KES_CONFIG_SIMPLE_REQ_SIZE, FIXED, KES_CONFIG_ACCESS_RSP_SIZE,   1) \
    ROW(CONFIRM,       REQUEST, NONE,  0,                          FIXED, KES_CONFIG_CONFIRM_RSP_SIZE,  1) \
    ROW(CHANGE,        SIGNAL,  VBUF,  0,                          NONE,  0,                            0) \
    ROW(CLNT_VALIDATE, SIGNAL,  VBUF,  0,                          NONE,  0,                            0)
/* clang-format on */

/* The rows' ids, in the table's order: KES_CONFIG_OPID_READ and so on. */
typedef enum kes_config_op_id {
#define KES_CONFIG_OP_ID_OF(id, ...) KES_CONFIG_OPID_##id,
    KES_CONFIG_OPERATIONS(KES_CONFIG_OP_ID_OF)
#undef KES_CONFIG_OP_ID_OF
        KES_CONFIG_OPID_COUNT
} kes_config_op_id_t;

typedef enum kes_config_op_kind {
    KES_CONFIG_KIND_REQUEST,
    KES_CONFIG_KIND_SIGNAL,
} kes_config_op_kind_t;

typedef enum kes_config_layout_form {
    KES_CONFIG_LAYOUT_NONE,
    KES_CONFIG_LAYOUT_FIXED,
    KES_CONFIG_LAYOUT_VALUE,
    KES_CONFIG_LAYOUT_VBUF,
    KES_CONFIG_LAYOUT_TEXT,
} kes_config_layout_form_t;

typedef struct kes_config_layout {
    kes_config_layout_form_t form;
    uint32_t size;
} kes_config_layout_t;

typedef struct kes_config_op {
    const char *word; /* KES_CONFIG_OP_<id> */
    kes_config_op_id_t id;
    kes_config_op_kind_t kind;
    kes_config_layout_t payload;
    kes_config_layout_t reply;
    int served; /* non-zero: kescfg carries it out */
} kes_config_op_t;

/* Every row, indexed by its id. */
extern const kes_config_op_t kes_config_ops[KES_CONFIG_OPID_COUNT];

/* The row of an operation word (exactly, case-sensitively), or null. */
const kes_config_op_t *kes_config_op_find(const char *word);

/* Whether len bytes at payload have the layout's form and size (a VBUF's
 * records all within it). NONE takes only no bytes, TEXT any. */
int kes_config_layout_fits(const kes_config_layout_t *layout, const void *payload, size_t len);

#ifdef __cplusplus
#define KES_CONFIG_PIN(cond, what) static_assert(cond, what)
#else
#define KES_CONFIG_PIN(cond, what) _Static_assert(cond, what)
#endif
KES_CONFIG_PIN(sizeof(kes_config_read_req_t) == KES_CONFIG_READ_REQ_SIZE, "read request size");
KES_CONFIG_PIN(offsetof(kes_config_read_req_t, unused) == 0, "read request filler");
KES_CONFIG_PIN(offsetof(kes_config_read_req_t, max_len) == 4, "read request maximum");
KES_CONFIG_PIN(offsetof(kes_config_read_req_t, type) == 8, "read request type");
KES_CONFIG_PIN(sizeof(kes_config_read_rsp_t) == KES_CONFIG_READ_RSP_HDR_SIZE, "read reply size");
KES_CONFIG_PIN(offsetof(kes_config_read_rsp_t, result) == 0, "read reply result");
KES_CONFIG_PIN(offsetof(kes_config_read_rsp_t, type) == 4, "read reply type");
KES_CONFIG_PIN(offsetof(kes_config_read_rsp_t, length) == 8, "read reply length");
KES_CONFIG_PIN(sizeof(kes_config_write_hdr_t) == KES_CONFIG_WRITE_HDR_SIZE, "write header size");
KES_CONFIG_PIN(offsetof(kes_config_write_hdr_t, unused) == 0, "write filler");
KES_CONFIG_PIN(offsetof(kes_config_write_hdr_t, type) == 4, "write type");
KES_CONFIG_PIN(offsetof(kes_config_write_hdr_t, length) == 8, "write length");
KES_CONFIG_PIN(sizeof(kes_config_simple_req_t) == KES_CONFIG_SIMPLE_REQ_SIZE, "simple request");
KES_CONFIG_PIN(sizeof(kes_config_stat_rsp_t) == KES_CONFIG_STAT_RSP_SIZE, "status reply size");
KES_CONFIG_PIN(offsetof(kes_config_stat_rsp_t, result) == 0, "status reply result");
KES_CONFIG_PIN(offsetof(kes_config_stat_rsp_t, status) == 4, "status reply word");
KES_CONFIG_PIN(sizeof(kes_config_reset_rsp_t) == KES_CONFIG_RESET_RSP_SIZE, "reset reply size");
KES_CONFIG_PIN(sizeof(kes_config_readm_hdr_t) == KES_CONFIG_READM_HDR_SIZE, "readm header size");
KES_CONFIG_PIN(sizeof(kes_config_access_rsp_t) == KES_CONFIG_ACCESS_RSP_SIZE, "access reply size");
KES_CONFIG_PIN(offsetof(kes_config_access_rsp_t, level) == 4, "access reply level");
KES_CONFIG_PIN(offsetof(kes_config_access_rsp_t, lowest) == 8, "access reply lowest");
KES_CONFIG_PIN(sizeof(kes_config_confirm_rsp_t) == KES_CONFIG_CONFIRM_RSP_SIZE, "confirm reply");
KES_CONFIG_PIN(offsetof(kes_config_confirm_rsp_t, run) == 8, "confirm reply run");
KES_CONFIG_PIN(offsetof(kes_config_readm_hdr_t, zero) == 0, "readm header word");
KES_CONFIG_PIN(offsetof(kes_config_readm_hdr_t, count) == 4, "readm header count");
#undef KES_CONFIG_PIN

/* ---- Subjects ---- */

/* Builds KES_CONFIG_PREFIX op "." name into dst, or KES_CONFIG_PREFIX op when
 * name is null or empty; cut to size - 1 characters and always terminated.
 * Returns the length written. */
size_t kes_config_subject_build(char *dst, size_t size, const char *op, const char *name);

/* A decoded subject. name points into the decoded subject text. */
typedef struct kes_config_subject {
    char op[KES_CONFIG_OP_MAX + 1]; /* operation word, at most 16 characters */
    const char *name;               /* text after the '.' that follows the word; the word
                                       itself when no '.' follows */
} kes_config_subject_t;

/* Decodes subject into out. Returns 0, or KES_CONFIG_PROTO_NO_PREFIX when it
 * does not begin with KES_CONFIG_PREFIX (out is then untouched). */
int kes_config_subject_decode(const char *subject, kes_config_subject_t *out);

/* ---- Readers and writers of the fixed layouts ----
 * Every reader checks, through kes_config_proto_get, that the bytes it is
 * about to read lie within the payload; it returns 0, or KES_CONFIG_PROTO_SHORT
 * and leaves its outputs untouched. Writers store the layout at dst (which
 * need not be aligned) and return the bytes written. */

/* The one length check of every reader: succeeds when size bytes at offset
 * lie within a payload of len bytes, and sets *at to them. */
int kes_config_proto_span(const void *payload, size_t len, size_t offset, size_t size,
                          const void **at);
/* Copies size bytes at offset of a payload of len bytes into out. */
int kes_config_proto_get(const void *payload, size_t len, size_t offset, void *out, size_t size);

size_t kes_config_read_req_put(void *dst, uint32_t max_len, int32_t type);
int kes_config_read_req_get(const void *payload, size_t len, kes_config_read_req_t *out);

/* The reader checks 12 + length <= len and sets *value to the value bytes
 * (value may be null). Exact-length checks are the receiver's. */
size_t kes_config_read_rsp_put(void *dst, int32_t result, int32_t type, uint32_t length);
int kes_config_read_rsp_get(const void *payload, size_t len, kes_config_read_rsp_t *out,
                            const void **value);

/* The reader checks 12 + length <= len and sets *value to the value bytes. */
size_t kes_config_write_put(void *dst, int32_t type, uint32_t length);
int kes_config_write_get(const void *payload, size_t len, kes_config_write_hdr_t *out,
                         const void **value);

size_t kes_config_simple_req_put(void *dst);

size_t kes_config_stat_rsp_put(void *dst, int32_t result, uint32_t status);
int kes_config_stat_rsp_get(const void *payload, size_t len, kes_config_stat_rsp_t *out);

size_t kes_config_reset_rsp_put(void *dst, int32_t result);
int kes_config_reset_rsp_get(const void *payload, size_t len, kes_config_reset_rsp_t *out);

size_t kes_config_access_rsp_put(void *dst, int32_t result, int32_t level, int32_t lowest);
int kes_config_access_rsp_get(const void *payload, size_t len, kes_config_access_rsp_t *out);

size_t kes_config_confirm_rsp_put(void *dst, int32_t result, uint64_t run);
int kes_config_confirm_rsp_get(const void *payload, size_t len, kes_config_confirm_rsp_t *out);

/* The records follow at payload + KES_CONFIG_READM_HDR_SIZE. The header's
 * first word is 0, or the result of a listing that failed or stopped at its
 * bound (the records then hold what it listed). */
size_t kes_config_readm_hdr_put(void *dst, uint32_t count);
size_t kes_config_readm_hdr_put_result(void *dst, int32_t result, uint32_t count);
int kes_config_readm_hdr_get(const void *payload, size_t len, kes_config_readm_hdr_t *out);

#ifdef __cplusplus
}
#endif
#endif
