#include "config_vbuf.h"

#include "kes_assert.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace
{

constexpr uint64_t round4(uint64_t n)
{
    return (n + 3u) & ~uint64_t(3u);
}

// Field offsets inside a record header.
constexpr size_t kOffType = 0;
constexpr size_t kOffStatus = 1;
constexpr size_t kOffReserved = 2;
constexpr size_t kOffNameSize = 4;
constexpr size_t kOffValueLen = 8;
static_assert(kOffValueLen + sizeof(uint32_t) == KES_CONFIG_VBUF_HDR_SIZE, "record header size");

uint32_t load_u32(const unsigned char *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store_u32(unsigned char *p, uint32_t v)
{
    std::memcpy(p, &v, sizeof v);
}

} // namespace

extern "C" unsigned kes_config_vbuf_add(char **buf, unsigned used, const char *prefix, int type,
                                        const char *name, const void *value, unsigned len,
                                        int status)
{
    const uint64_t prefix_len = prefix ? std::strlen(prefix) + 1u : 0u;
    const uint64_t name_len = std::strlen(name);
    const uint64_t name_size = round4(prefix_len + name_len + 1u);
    const uint64_t new_len = uint64_t(used) + KES_CONFIG_VBUF_HDR_SIZE + name_size + round4(len);

    // A length the unsigned result cannot carry is as fatal as a failed
    // realloc: the record could never be sent or walked.
    kes::assert_that(new_len <= std::numeric_limits<unsigned>::max(), KES_ASSERT_SOURCE_VBUF,
                     KES_ASSERT_VBUF_NO_MEMORY);
    auto *grown = static_cast<unsigned char *>(std::realloc(*buf, size_t(new_len)));
    kes::assert_that(grown != nullptr, KES_ASSERT_SOURCE_VBUF, KES_ASSERT_VBUF_NO_MEMORY);

    unsigned char *rec = grown + used;
    rec[kOffType] = static_cast<unsigned char>(type & 0xff);
    rec[kOffStatus] = static_cast<unsigned char>(status & 0xff);
    rec[kOffReserved] = 0;
    rec[kOffReserved + 1] = 0;
    store_u32(rec + kOffNameSize, uint32_t(name_size));
    store_u32(rec + kOffValueLen, len);

    unsigned char *field = rec + KES_CONFIG_VBUF_HDR_SIZE;
    if (prefix) {
        std::memcpy(field, prefix, size_t(prefix_len - 1u));
        field[prefix_len - 1u] = '.';
        field += prefix_len;
    }
    std::memcpy(field, name, size_t(name_len) + 1u);
    // Fill is zeroed so that no stale heap bytes leave the process with the
    // buffer.
    unsigned char *name_end = field + name_len + 1u;
    unsigned char *value_at = rec + KES_CONFIG_VBUF_HDR_SIZE + name_size;
    std::memset(name_end, 0, size_t(value_at - name_end));

    // A reserved value (null value) is zeroed too: its owner may fill fewer
    // bytes than it reserved, or none.
    if (value && len)
        std::memcpy(value_at, value, len);
    else if (len)
        std::memset(value_at, 0, len);
    std::memset(value_at + len, 0, size_t(round4(len) - len));

    *buf = reinterpret_cast<char *>(grown);
    return unsigned(new_len);
}

extern "C" int kes_config_vbuf_parse(const void *buf, unsigned len, kes_config_vbuf_item_cb cb,
                                     void *ctx)
{
    const auto *base = static_cast<const unsigned char *>(buf);
    uint64_t pos = 0;
    int result = 0;

    while (pos < len) {
        // Every size below is checked against what is left before it is
        // used, so a record declaring sizes beyond the end stops the walk
        // without a read past it.
        const uint64_t left = len - pos;
        if (left < KES_CONFIG_VBUF_HDR_SIZE) return KES_CONFIG_VBUF_MALFORMED;
        const unsigned char *rec = base + pos;
        const uint32_t name_size = load_u32(rec + kOffNameSize);
        const uint32_t value_len = load_u32(rec + kOffValueLen);
        const uint64_t body = left - KES_CONFIG_VBUF_HDR_SIZE;
        if (name_size > body || value_len > body - name_size) return KES_CONFIG_VBUF_MALFORMED;
        const char *name = reinterpret_cast<const char *>(rec + KES_CONFIG_VBUF_HDR_SIZE);
        if (!std::memchr(name, '\0', name_size)) return KES_CONFIG_VBUF_MALFORMED;

        const unsigned char *value = rec + KES_CONFIG_VBUF_HDR_SIZE + name_size;
        result |= cb(ctx, rec[kOffType], name, value, value_len,
                     static_cast<int>(static_cast<signed char>(rec[kOffStatus])));

        // The last record's fill may be missing; the loop test ends the walk.
        pos += (uint64_t(name_size) + value_len + 15u) & ~uint64_t(3u);
    }
    return result;
}

extern "C" uint32_t kes_config_vbuf_record_word(const char *name)
{
    // A walked record's name field follows its header directly.
    return load_u32(reinterpret_cast<const unsigned char *>(name) - KES_CONFIG_VBUF_HDR_SIZE);
}
