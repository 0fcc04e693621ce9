#include "fake_bus.h"

#include "config_proto.h"
#include "fuzz_support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

struct cbus_conn {
    int unused;
};
struct cbus_request {
    fakebus::Message message;
};
struct cbus_sender_ctx {
    int unused;
};

namespace
{

cbus_conn the_conn;
fakebus::ReplyFn reply_source;
std::vector<fakebus::Message> sent_signals;
std::vector<std::vector<uint8_t>> sent_replies;
std::vector<fakebus::Message> answered;

std::vector<uint8_t> copy_payload(const void *payload, unsigned length)
{
    const auto *p = static_cast<const uint8_t *>(payload);
    return p ? std::vector<uint8_t>(p, p + length) : std::vector<uint8_t>();
}

} // namespace

namespace fakebus
{

cbus_conn_t *conn()
{
    return &the_conn;
}
void set_reply_source(ReplyFn fn)
{
    reply_source = std::move(fn);
}
const std::vector<Message> &signals()
{
    return sent_signals;
}
const std::vector<std::vector<uint8_t>> &replies()
{
    return sent_replies;
}
const std::vector<Message> &requests()
{
    return answered;
}

void reset()
{
    sent_signals.clear();
    sent_replies.clear();
    answered.clear();
}

} // namespace fakebus

extern "C" {

cbus_conn_t *cbus_conn_create(_fdloop_t *, const char *)
{
    return &the_conn;
}
void cbus_conn_destroy(cbus_conn_t *) {}
int cbus_conn_set_rx_cb(cbus_conn_t *, cbus_rx_cb, cbus_rx_cb, cbus_rx_cb)
{
    return 0;
}
int cbus_provide(cbus_conn_t *, const char *)
{
    return 0;
}
int cbus_filter(cbus_conn_t *, const char *)
{
    return 0;
}

int cbus_send_signal(cbus_conn_t *, const char *subject, const void *payload, unsigned length)
{
    sent_signals.push_back({subject ? subject : "", copy_payload(payload, length)});
    return 0;
}
int cbus_send_signal_nowait(cbus_conn_t *c, const char *subject, const void *payload,
                            unsigned length)
{
    return cbus_send_signal(c, subject, payload, length);
}

// Recorded like a broadcast: the fuzzed code sees no difference.
int cbus_send_signal_to_provider(cbus_conn_t *conn, const char *subject, const void *payload,
                                 unsigned length)
{
    return cbus_send_signal(conn, subject, payload, length);
}

// Every fed message counts as coming from the provider of its prefix, so
// the fuzzed handlers run.
const char *cbus_sender_name(cbus_conn_t *)
{
    return ":fake.1";
}
int cbus_sender_is_provider(cbus_conn_t *, const char *)
{
    return 1;
}

int cbus_send_reply(cbus_conn_t *, const void *payload, unsigned length)
{
    sent_replies.push_back(copy_payload(payload, length));
    return 0;
}

cbus_sender_ctx_t *cbus_store_sender_ctx(cbus_conn_t *)
{
    return static_cast<cbus_sender_ctx_t *>(std::calloc(1, sizeof(cbus_sender_ctx_t)));
}
void cbus_copy_sender_ctx(cbus_conn_t *, cbus_sender_ctx_t *) {}
void cbus_free_sender_ctx(cbus_sender_ctx_t *saved)
{
    std::free(saved);
}
// No daemon to vouch for anyone: as for a message without a sender.
int cbus_sender_get(cbus_conn_t *, cbus_sender_t *sender)
{
    *sender = cbus_sender_t{};
    return CBUS_ERR_INVALID;
}
int cbus_conn_set_sender_cb(cbus_conn_t *, cbus_sender_cb, void *)
{
    return 0;
}
int cbus_sender_lookup(cbus_conn_t *, const char *, cbus_sender_t *sender)
{
    *sender = cbus_sender_t{};
    return CBUS_ERR_INVALID;
}

cbus_request_t *cbus_send_request(cbus_conn_t *, const char *subject, const void *payload,
                                  unsigned length)
{
    return new cbus_request{{subject ? subject : "", copy_payload(payload, length)}};
}

int cbus_get_reply(cbus_conn_t *, cbus_request_t *handle, void **reply)
{
    *reply = nullptr;
    if (!handle) return -EINVAL;
    fakebus::Message request = std::move(handle->message);
    delete handle;
    answered.push_back(request);
    if (!reply_source) return -ENOENT;
    std::vector<uint8_t> bytes;
    int n = reply_source(request, &bytes);
    if (n < 0) return n;
    if (bytes.empty()) return 0;
    // The reply is a malloc block of exactly its length, as the real bus
    // hands it over.
    void *block = std::malloc(bytes.size());
    if (!block) return -ENOMEM;
    std::memcpy(block, bytes.data(), bytes.size());
    *reply = block;
    return int(bytes.size());
}

// The platform's default: no fuzzed request runs that long.
int cbus_timeout_ms(cbus_conn_t *)
{
    return 25000;
}

// Messages reach the handlers only as the fuzz target calls them.
int cbus_take_pending(cbus_conn_t *, unsigned)
{
    return 0;
}
int cbus_withdraw(cbus_conn_t *)
{
    return 0;
}

int cbus_client_init_cb(cbus_conn_t *)
{
    return 0;
}
int cbus_client_signal_cb_add(cbus_conn_t *, const char *, cbus_client_signal_cb, void *)
{
    return 0;
}

} // extern "C"

int fakebus::shape_config_reply(const Message &request, std::vector<uint8_t> *reply)
{
    kes_config_subject_t decoded;
    FUZZ_CHECK(kes_config_subject_decode(request.subject.c_str(), &decoded) == 0);
    const kes_config_op_t *op = kes_config_op_find(decoded.op);
    if (!op || op->kind != KES_CONFIG_KIND_REQUEST) return int(reply->size());
    const kes_config_layout_t &layout = op->reply;
    switch (layout.form) {
    case KES_CONFIG_LAYOUT_FIXED:
        reply->resize(layout.size);
        break;
    case KES_CONFIG_LAYOUT_VALUE: {
        // The header's last word counts the value bytes after it.
        if (reply->size() < layout.size) reply->resize(layout.size);
        uint32_t length = uint32_t(reply->size() - layout.size);
        std::memcpy(reply->data() + layout.size - sizeof length, &length, sizeof length);
        break;
    }
    case KES_CONFIG_LAYOUT_VBUF:
        // Empty, or a header and at least a byte of records.
        if (layout.size && !reply->empty() && reply->size() <= layout.size)
            reply->resize(layout.size + 1);
        break;
    case KES_CONFIG_LAYOUT_NONE:
    case KES_CONFIG_LAYOUT_TEXT:
        break;
    }
    return int(reply->size());
}
