/*
 * Turns bus messages into subjects and structs and back. Writers fill a layout struct and copy it
 * out through put_layout; readers go through get_layout to kes_config_proto_get and
 * kes_config_proto_span, where the bounds are compared, and values that follow a header take a
 * second pass through get_value. The operation table is expanded from KES_CONFIG_OPERATIONS, and
 * kes_config_layout_fits judges a payload against one of its layouts. That check wants an exact
 * length, whereas the readers accept surplus bytes. No state is kept between calls, so the
 * functions need no set order.
 */
#include "config_proto.h"

#include "config_vbuf.h"

#include <cstdio>
#include <cstring>

// sizeof counts the literal's terminator, hence the - 1. The decoder compares and skips exactly
// KES_CONFIG_PREFIX_LEN characters, so a changed prefix must change both macros.
static_assert(sizeof(KES_CONFIG_PREFIX) - 1 == KES_CONFIG_PREFIX_LEN, "prefix length");

namespace
{

// No destination size is passed: the caller must have sizeof layout bytes at dst. The returned
// size is also the offset at which value bytes or records go.
template <typename T> size_t put_layout(void *dst, const T &layout)
{
    std::memcpy(dst, &layout, sizeof layout);
    return sizeof layout;
}

template <typename T> int get_layout(const void *payload, size_t len, T *out)
{
    // Only a minimum length is enforced: a 12-byte layout is read from a 20-byte payload and the
    // other 8 bytes are ignored.
    return kes_config_proto_get(payload, len, 0, out, sizeof *out);
}

// The length value bytes that follow a header of header_size bytes.
int get_value(const void *payload, size_t len, size_t header_size, uint32_t length,
              const void **value)
{
    const void *at;
    int rc = kes_config_proto_span(payload, len, header_size, length, &at);
    if (rc == 0 && value) *value = at;
    return rc;
}

} // namespace

extern "C" {

size_t kes_config_subject_build(char *dst, size_t size, const char *op, const char *name)
{
    if (!dst || size == 0) return 0;
    int n;
    if (name && *name)
        n = std::snprintf(dst, size, "%s%s.%s", KES_CONFIG_PREFIX, op, name);
    else
        n = std::snprintf(dst, size, "%s%s", KES_CONFIG_PREFIX, op);
    if (n < 0) {
        dst[0] = '\0';
        return 0;
    }
    // snprintf returns the length it wanted, not what it stored: with size 16,
    // "kes_config.read.abcdef" wants 22, and 15 is returned.
    return size_t(n) < size ? size_t(n) : size - 1;
}

int kes_config_subject_decode(const char *subject, kes_config_subject_t *out)
{
    if (!subject || std::strncmp(subject, KES_CONFIG_PREFIX, KES_CONFIG_PREFIX_LEN) != 0)
        return KES_CONFIG_PROTO_NO_PREFIX;
    const char *word = subject + KES_CONFIG_PREFIX_LEN;
    const char *dot = std::strchr(word, '.');
    size_t word_len = dot ? size_t(dot - word) : std::strlen(word);
    // Keeps the copy and its terminator inside op. A cut word has 16 characters, longer than any
    // word in the table, so cutting cannot turn an unknown word into a known one.
    if (word_len > KES_CONFIG_OP_MAX) word_len = KES_CONFIG_OP_MAX;
    std::memcpy(out->op, word, word_len);
    out->op[word_len] = '\0';
    // Without a name part the word doubles as the name ("kes_config.sync"
    // names "sync"), which then matches no database.
    out->name = dot ? dot + 1 : word;
    return 0;
}

// ---- the operations ----

#define KES_CONFIG_OP_ROW(id, kind, payload_form, payload_size, reply_form, reply_size, served)    \
    {KES_CONFIG_OP_##id,                                                                           \
     KES_CONFIG_OPID_##id,                                                                         \
     KES_CONFIG_KIND_##kind,                                                                       \
     {KES_CONFIG_LAYOUT_##payload_form, payload_size},                                             \
     {KES_CONFIG_LAYOUT_##reply_form, reply_size},                                                 \
     served},
// The ids in the enum and these rows expand from the same list, so kes_config_ops[id].id == id
// holds without a search.
const kes_config_op_t kes_config_ops[KES_CONFIG_OPID_COUNT] = {
    KES_CONFIG_OPERATIONS(KES_CONFIG_OP_ROW)};
#undef KES_CONFIG_OP_ROW

const kes_config_op_t *kes_config_op_find(const char *word)
{
    if (!word) return nullptr;
    for (const kes_config_op_t &op : kes_config_ops)
        if (std::strcmp(op.word, word) == 0) return &op;
    return nullptr;
}

// Ignores its record and returns 0; the layout check needs only the parser's own result.
static int count_record(void *, unsigned, const char *, const void *, unsigned, int)
{
    return 0;
}

int kes_config_layout_fits(const kes_config_layout_t *layout, const void *payload, size_t len)
{
    const auto *bytes = static_cast<const unsigned char *>(payload);
    switch (layout->form) {
    case KES_CONFIG_LAYOUT_NONE:
        return len == 0;
    case KES_CONFIG_LAYOUT_FIXED:
        return len == layout->size;
    case KES_CONFIG_LAYOUT_VALUE: {
        uint32_t length;
        // Both tests come before the copy: the first keeps the offset below from wrapping, the
        // second keeps the read inside the payload.
        if (layout->size < sizeof length || len < layout->size) return 0;
        // The length is the header's last word: for a 12-byte header it is read from offset 8, and
        // a 17-byte payload then fits only if it holds 5.
        std::memcpy(&length, bytes + layout->size - sizeof length, sizeof length);
        return len - layout->size == length;
    }
    case KES_CONFIG_LAYOUT_VBUF: {
        // An empty payload passes here only when the layout has a header; without one it goes on
        // to the parser as a null buffer of 0 records bytes.
        if (layout->size && len == 0) return 1;
        if (len < layout->size) return 0;
        size_t records = len - layout->size;
        // The walker takes an unsigned length; a longer payload is none.
        if (records != size_t(unsigned(records))) return 0;
        return kes_config_vbuf_parse(records ? bytes + layout->size : nullptr, unsigned(records),
                                     count_record, nullptr) == 0;
    }
    case KES_CONFIG_LAYOUT_TEXT:
        return 1;
    }
    // Reached only by a form outside the enumerators, which fits nothing.
    return 0;
}

int kes_config_proto_span(const void *payload, size_t len, size_t offset, size_t size,
                          const void **at)
{
    // The order matters: once offset <= len is known, len - offset cannot wrap, and no sum of
    // offset and size is formed that could overflow. With len 20 and offset 12, size 8 passes and
    // 9 fails. A null payload is accepted only with len 0.
    if (offset > len || size > len - offset || (len && !payload)) return KES_CONFIG_PROTO_SHORT;
    *at = payload ? static_cast<const unsigned char *>(payload) + offset : nullptr;
    return 0;
}

int kes_config_proto_get(const void *payload, size_t len, size_t offset, void *out, size_t size)
{
    const void *at;
    int rc = kes_config_proto_span(payload, len, offset, size, &at);
    // A zero size may come with a null at, which memcpy must not be given.
    if (rc == 0 && size) std::memcpy(out, at, size);
    return rc;
}

size_t kes_config_read_req_put(void *dst, uint32_t max_len, int32_t type)
{
    return put_layout(dst, kes_config_read_req_t{KES_CONFIG_REQ_UNUSED, max_len, type});
}

int kes_config_read_req_get(const void *payload, size_t len, kes_config_read_req_t *out)
{
    return get_layout(payload, len, out);
}

size_t kes_config_read_rsp_put(void *dst, int32_t result, int32_t type, uint32_t length)
{
    return put_layout(dst, kes_config_read_rsp_t{result, type, length});
}

int kes_config_read_rsp_get(const void *payload, size_t len, kes_config_read_rsp_t *out,
                            const void **value)
{
    // Decoded into a local first, because the header may be whole while its value is cut short;
    // out is assigned only once both checks have passed.
    kes_config_read_rsp_t hdr;
    int rc = get_layout(payload, len, &hdr);
    if (rc == 0) rc = get_value(payload, len, sizeof hdr, hdr.length, value);
    if (rc == 0) *out = hdr;
    return rc;
}

size_t kes_config_write_put(void *dst, int32_t type, uint32_t length)
{
    return put_layout(dst, kes_config_write_hdr_t{KES_CONFIG_REQ_UNUSED, type, length});
}

int kes_config_write_get(const void *payload, size_t len, kes_config_write_hdr_t *out,
                         const void **value)
{
    kes_config_write_hdr_t hdr;
    int rc = get_layout(payload, len, &hdr);
    if (rc == 0) rc = get_value(payload, len, sizeof hdr, hdr.length, value);
    if (rc == 0) *out = hdr;
    return rc;
}

size_t kes_config_simple_req_put(void *dst)
{
    return put_layout(dst, kes_config_simple_req_t{KES_CONFIG_REQ_UNUSED});
}

size_t kes_config_stat_rsp_put(void *dst, int32_t result, uint32_t status)
{
    return put_layout(dst, kes_config_stat_rsp_t{result, status});
}

int kes_config_stat_rsp_get(const void *payload, size_t len, kes_config_stat_rsp_t *out)
{
    return get_layout(payload, len, out);
}

size_t kes_config_reset_rsp_put(void *dst, int32_t result)
{
    return put_layout(dst, kes_config_reset_rsp_t{result});
}

int kes_config_reset_rsp_get(const void *payload, size_t len, kes_config_reset_rsp_t *out)
{
    return get_layout(payload, len, out);
}

size_t kes_config_access_rsp_put(void *dst, int32_t result, int32_t level, int32_t lowest)
{
    // Initializers go by position, and these three share one type, so a swapped pair would compile
    // and send wrong fields.
    return put_layout(dst, kes_config_access_rsp_t{result, level, lowest});
}

int kes_config_access_rsp_get(const void *payload, size_t len, kes_config_access_rsp_t *out)
{
    return get_layout(payload, len, out);
}

size_t kes_config_confirm_rsp_put(void *dst, int32_t result, uint64_t run)
{
    // The 0 fills the reserved word between result and the 8-byte run, so those four bytes go out
    // with a defined value.
    return put_layout(dst, kes_config_confirm_rsp_t{result, 0, run});
}

int kes_config_confirm_rsp_get(const void *payload, size_t len, kes_config_confirm_rsp_t *out)
{
    return get_layout(payload, len, out);
}

size_t kes_config_readm_hdr_put(void *dst, uint32_t count)
{
    return put_layout(dst, kes_config_readm_hdr_t{0, count});
}

size_t kes_config_readm_hdr_put_result(void *dst, int32_t result, uint32_t count)
{
    return put_layout(dst, kes_config_readm_hdr_t{result, count});
}

int kes_config_readm_hdr_get(const void *payload, size_t len, kes_config_readm_hdr_t *out)
{
    // Success means only that the header was present; the caller still has to look at its first
    // word for a failed listing.
    return get_layout(payload, len, out);
}

} // extern "C"
