/* Value buffers: packed records of type, status byte, name and value that the
 * configuration server and its clients exchange over the bus.
 *
 * Record layout (host byte order):
 *   0  u8   type        low 8 bits of the writer's type
 *   1  s8   status      low 8 bits of the writer's status (0 where none)
 *   2  u16  reserved    written as 0; read only as part of the record's
 *                       first word (kes_config_vbuf_record_word)
 *   4  u32  name_size   size of the name field, a multiple of 4
 *   8  u32  value_len   number of value bytes
 *  12  name_size bytes  name, zero-terminated, then fill
 *   .  value_len bytes  value, then fill up to a multiple of 4
 *
 * The writer zeroes the fill (and a value it reserves without one); readers
 * ignore the fill. A buffer has no header and
 * no count; its owner keeps its length beside it.
 * An empty buffer has length 0 and may be null. */
#ifndef KES_CONFIG_VBUF_H
#define KES_CONFIG_VBUF_H

#include "config_proto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of a record header. */
#define KES_CONFIG_VBUF_HDR_SIZE 12u
/* The smallest record: a header and a 4-byte name field. */
#define KES_CONFIG_VBUF_MIN_RECORD (KES_CONFIG_VBUF_HDR_SIZE + 4u)

/* kes_config_vbuf_parse() returns KES_CONFIG_VBUF_MALFORMED (config_proto.h)
 * for a buffer that ends inside a record: fewer than KES_CONFIG_VBUF_HDR_SIZE
 * bytes left where a header should begin, a name field or value that would
 * run past the end, or a name field without its terminator. The records
 * before the broken one have been delivered; the callbacks' results are
 * discarded in that case. */

/* Called once per record. name and value point into the walked buffer and
 * stay valid as long as it does; value need not be aligned. type is the type
 * byte zero-extended, status the status byte sign-extended. */
typedef int (*kes_config_vbuf_item_cb)(void *ctx, unsigned type, const char *name,
                                       const void *value, unsigned value_len, int status);

/* Appends one record at offset used of *buf and returns the new length.
 * The buffer is the caller's malloc block, grown with one realloc to the
 * exact new length (*buf may move); a null *buf starts a new block, leaving
 * its first used bytes for the caller's header. prefix may be null; when
 * given the record's name is prefix "." name. A null value reserves len bytes
 * (zeroed, for the caller to fill). A buffer that cannot grow stops the program. */
unsigned kes_config_vbuf_add(char **buf, unsigned used, const char *prefix, int type,
                             const char *name, const void *value, unsigned len, int status);

/* Walks the records of a buffer of len bytes in order, calling cb for each.
 * Returns the bitwise OR of all callback results (0 for an empty buffer), or
 * KES_CONFIG_VBUF_MALFORMED when the buffer ends inside a record. Never reads
 * outside [buf, buf + len). */
int kes_config_vbuf_parse(const void *buf, unsigned len, kes_config_vbuf_item_cb cb, void *ctx);

/* The whole first 32-bit word (type byte, status byte and reserved half-word,
 * in host order) of the record whose name a kes_config_vbuf_parse callback
 * was given. name must be that pointer, unchanged; the word is read from the
 * walked buffer, which must still be valid. */
uint32_t kes_config_vbuf_record_word(const char *name);

#ifdef __cplusplus
}
#endif
#endif
