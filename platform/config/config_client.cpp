// The platform's client of the main configuration service: blocking reads
// over the bus (protocol in maincfg_proto.h). Replies are another process's
// data and are checked field by field before anything is copied out.
#include "vorn_config.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kes_assert.h"
#include "kes_owners.h"
#include "maincfg_proto.h"

namespace
{

// Bound by config_init_cbus; every request goes out through it.
cbus_conn_t *request_conn = nullptr;

using Reply = kes::FreePtr<unsigned char>;

// Sends one request whose payload is text with its terminator and waits for
// the reply. Returns the reply length or a negative code; the reply block
// (possibly null) is handed to *reply.
long request_text(const char *subject, const char *text, Reply *reply)
{
    if (!request_conn) return VORN_CONFIG_ERR_NOT_BOUND;
    if (!text) return MAINCFG_BAD_REQUEST;
    size_t len = std::strlen(text) + 1;
    if (len > MAINCFG_NAME_MAX + 1) return MAINCFG_BAD_REQUEST;
    cbus_request_t *req = cbus_send_request(request_conn, subject, text, unsigned(len));
    if (!req) return VORN_CONFIG_ERR_BUS;
    void *raw = nullptr;
    int n = cbus_get_reply(request_conn, req, &raw);
    reply->reset(static_cast<unsigned char *>(raw));
    if (n < 0) return VORN_CONFIG_ERR_BUS;
    if (n > 0 && !raw) return VORN_CONFIG_ERR_BAD_REPLY;
    return n;
}

// Reads one item; on success value points into *reply.
int read_value(const char *name, int32_t type, Reply *reply, const unsigned char **value,
               uint32_t *length)
{
    long n = request_text(MAINCFG_SUBJECT_READ, name, reply);
    if (n < 0) return int(n);
    maincfg_reader_t r = {reply->get(), size_t(n), 0};
    maincfg_value_hdr_t hdr;
    if (maincfg_take(&r, &hdr, sizeof hdr) != MAINCFG_OK) return VORN_CONFIG_ERR_BAD_REPLY;
    if (hdr.result != MAINCFG_OK) return hdr.result < 0 ? hdr.result : VORN_CONFIG_ERR_BAD_REPLY;
    if (hdr.type != type) return VORN_CONFIG_ERR_WRONG_TYPE;
    if (maincfg_skip(&r, value, hdr.length) != MAINCFG_OK) return VORN_CONFIG_ERR_BAD_REPLY;
    *length = hdr.length;
    return MAINCFG_OK;
}

constexpr uint64_t align8(uint64_t n)
{
    return (n + 7u) & ~uint64_t(7u);
}

struct ListRecord {
    maincfg_record_hdr_t hdr;
    const unsigned char *name;
    const unsigned char *value;
};

int next_record(maincfg_reader_t *r, ListRecord *rec)
{
    if (maincfg_take(r, &rec->hdr, sizeof rec->hdr) != MAINCFG_OK ||
        maincfg_skip(r, &rec->name, rec->hdr.name_len) != MAINCFG_OK ||
        maincfg_skip(r, &rec->value, rec->hdr.value_len) != MAINCFG_OK)
        return VORN_CONFIG_ERR_BAD_REPLY;
    return MAINCFG_OK;
}

} // namespace

extern "C" int config_init_cbus(cbus_conn_t *conn, cbus_conn_t *)
{
    // The binding holds even when the service does not answer now: every
    // read asks it anew, so one that comes up later is found all the same.
    request_conn = conn;
    if (!conn) return VORN_CONFIG_ERR_NOT_BOUND;
    cbus_request_t *req = cbus_send_request(conn, MAINCFG_SUBJECT_PING, nullptr, 0);
    if (!req) return VORN_CONFIG_ERR_BUS;
    void *raw = nullptr;
    int n = cbus_get_reply(conn, req, &raw);
    Reply reply(static_cast<unsigned char *>(raw));
    if (n < 0) return VORN_CONFIG_ERR_BUS;
    maincfg_reader_t r = {reply.get(), size_t(n), 0};
    int32_t result = 0;
    if (!reply || maincfg_take(&r, &result, sizeof result) != MAINCFG_OK)
        return VORN_CONFIG_ERR_BAD_REPLY;
    return result == MAINCFG_OK ? VORN_CONFIG_OK : VORN_CONFIG_ERR_BAD_REPLY;
}

extern "C" int config_read_int(const char *name, int32_t *value)
{
    Reply reply;
    const unsigned char *data = nullptr;
    uint32_t length = 0;
    int rc = read_value(name, KES_CONFIG_TYPE_INT, &reply, &data, &length);
    if (rc != MAINCFG_OK) return rc;
    if (length != sizeof(int32_t)) return VORN_CONFIG_ERR_BAD_REPLY;
    std::memcpy(value, data, sizeof(int32_t));
    return MAINCFG_OK;
}

extern "C" int config_read_string(const char *name, char *buf, uint32_t size)
{
    if (!buf || size == 0) return MAINCFG_BAD_REQUEST;
    Reply reply;
    const unsigned char *data = nullptr;
    uint32_t length = 0;
    int rc = read_value(name, KES_CONFIG_TYPE_STRING, &reply, &data, &length);
    if (rc != MAINCFG_OK) return rc;
    // The value need not carry its terminator, and a long one is cut so the
    // text always ends inside buf.
    size_t n = 0;
    while (n < length && n + 1 < size && data[n] != '\0')
        n++;
    std::memcpy(buf, data, n);
    buf[n] = '\0';
    return MAINCFG_OK;
}

extern "C" int config_readm(const char *pattern, uint32_t *count, kes_config_item_t **items)
{
    *count = 0;
    *items = nullptr;
    Reply reply;
    long n = request_text(MAINCFG_SUBJECT_READM, pattern, &reply);
    if (n < 0) return int(n);
    maincfg_reader_t r = {reply.get(), size_t(n), 0};
    maincfg_list_hdr_t hdr;
    if (maincfg_take(&r, &hdr, sizeof hdr) != MAINCFG_OK) return VORN_CONFIG_ERR_BAD_REPLY;
    if (hdr.result != MAINCFG_OK) return hdr.result < 0 ? hdr.result : VORN_CONFIG_ERR_BAD_REPLY;
    // Every record takes at least its header, which bounds the count by the
    // reply's size before anything is allocated for it.
    if (uint64_t(hdr.count) * sizeof(maincfg_record_hdr_t) > r.len - r.pos)
        return VORN_CONFIG_ERR_BAD_REPLY;
    if (hdr.count == 0) return MAINCFG_OK;

    // First pass: check every record and size the block. Each name and value
    // gets a terminator of its own and starts 8-aligned.
    const size_t records_start = r.pos;
    uint64_t total = align8(uint64_t(hdr.count) * sizeof(kes_config_item_t));
    for (uint32_t i = 0; i < hdr.count; i++) {
        ListRecord rec;
        if (next_record(&r, &rec) != MAINCFG_OK) return VORN_CONFIG_ERR_BAD_REPLY;
        total += align8(uint64_t(rec.hdr.name_len) + 1) + align8(uint64_t(rec.hdr.value_len) + 1);
    }
    if (total > SIZE_MAX) return VORN_CONFIG_ERR_BAD_REPLY;
    auto *block = static_cast<unsigned char *>(std::calloc(1, size_t(total)));
    kes::assert_that(block != nullptr, KES_ASSERT_SOURCE_PLATFORM_CONFIG,
                     KES_ASSERT_PLATFORM_CONFIG_LIST_BLOCK);

    // Second pass: copy; the pointers of each item point into the block.
    auto *out = reinterpret_cast<kes_config_item_t *>(block);
    unsigned char *bytes = block + align8(uint64_t(hdr.count) * sizeof(kes_config_item_t));
    r.pos = records_start;
    for (uint32_t i = 0; i < hdr.count; i++) {
        ListRecord rec{};
        // The first pass checked every record; a second look cannot differ.
        if (next_record(&r, &rec) != MAINCFG_OK) {
            std::free(block);
            return VORN_CONFIG_ERR_BAD_REPLY;
        }
        char *name = reinterpret_cast<char *>(bytes);
        std::memcpy(name, rec.name, rec.hdr.name_len);
        bytes += align8(uint64_t(rec.hdr.name_len) + 1);
        unsigned char *value = bytes;
        std::memcpy(value, rec.value, rec.hdr.value_len);
        bytes += align8(uint64_t(rec.hdr.value_len) + 1);
        out[i].type = rec.hdr.type;
        out[i].name = name;
        out[i].value = value;
        out[i].size = rec.hdr.value_len;
        out[i].length = rec.hdr.value_len;
        out[i].result = 0;
    }
    *count = hdr.count;
    *items = out;
    return MAINCFG_OK;
}
