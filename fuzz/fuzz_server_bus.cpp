// The configuration server's request and signal handlers fed with arbitrary
// subjects and payloads, in sequences that switch busy mode on and off. The
// database is an in-process one that answers at once; the bus is the
// in-process stand-in, which keeps every reply. Each request must get at
// most one reply, of the layout its operation word promises; signals get
// none.
#include "config_database.h"
#include "config_proto.h"
#include "config_server.h"
#include "config_vbuf.h"
#include "fake_bus.h"
#include "fuzz_input.h"
#include "fuzz_support.h"

#include <cstring>
#include <map>
#include <string>

namespace
{

// Settings held in memory: record path -> type and value bytes. Bounded so
// that a long input cannot make it grow without end.
class MemoryDatabase : public ConfigDatabase
{
  public:
    const char *getName() const override { return "kescfg"; }
    void sync() override {}
    void shutdown() override {}
    int read(const char *recordPath, void *buf, unsigned bufLen, unsigned *len,
             unsigned *type) override
    {
        if (!recordPath) return KES_CONFIG_ERR_NO_DATABASE;
        auto it = values_.find(recordPath);
        if (it == values_.end()) return KES_CONFIG_ERR_NO_VALUE;
        if (*type != KES_CONFIG_TYPE_ANY && *type != it->second.type) return KES_CONFIG_ERR_TYPE;
        const std::string &v = it->second.bytes;
        size_t n = v.size() < bufLen ? v.size() : bufLen;
        if (n) std::memcpy(buf, v.data(), n);
        *len = unsigned(n);
        *type = it->second.type;
        return n < v.size() ? KES_CONFIG_ERR_TOO_SMALL : KES_CONFIG_OK;
    }
    int readm(const char *pattern, ConfigReadmCallback cb, void *ctx) override
    {
        if (!pattern) return KES_CONFIG_ERR_NO_DATABASE;
        std::string prefix(pattern, std::strcspn(pattern, "*"));
        for (const auto &kv : values_)
            if (kv.first.compare(0, prefix.size(), prefix) == 0)
                cb(ctx, getName(), kv.second.type, kv.first.c_str(), kv.second.bytes.data(),
                   unsigned(kv.second.bytes.size()));
        return KES_CONFIG_OK;
    }
    int write(const char *recordPath, const void *value, unsigned len, unsigned type) override
    {
        if (!recordPath) return KES_CONFIG_ERR_NO_DATABASE;
        if (type == KES_CONFIG_TYPE_ZERO) {
            values_.erase(recordPath);
            return KES_CONFIG_OK;
        }
        if (values_.size() >= kMaxValues && !values_.count(recordPath))
            return KES_CONFIG_ERR_NO_DATABASE;
        const auto *bytes = static_cast<const char *>(value);
        values_[recordPath] = {type, std::string(bytes, bytes ? len : 0)};
        return KES_CONFIG_OK;
    }
    int delm(const char *pattern) override
    {
        if (!pattern) return KES_CONFIG_ERR_NO_DATABASE;
        std::string prefix(pattern, std::strcspn(pattern, "*"));
        for (auto it = values_.begin(); it != values_.end();)
            it = it->first.compare(0, prefix.size(), prefix) == 0 ? values_.erase(it) : ++it;
        return KES_CONFIG_OK;
    }
    int status(const char *, unsigned *status) override
    {
        *status = unsigned(values_.size());
        return KES_CONFIG_OK;
    }
    void factoryReset() override { values_.clear(); }
    void sendChangeNotifications(ConfigChangeCallback) override {}
    void removeDeleted() override {}
    int readDbFile() override { return 0; }

    void seed()
    {
        values_.clear();
        values_["net.mode"] = {KES_CONFIG_TYPE_STRING, std::string("dhcp\0", 5)};
        values_["net.port"] = {KES_CONFIG_TYPE_INT, std::string("\x50\x00\x00\x00", 4)};
        values_["net.blob"] = {KES_CONFIG_TYPE_BLOB, std::string(300, 'b')};
    }

  private:
    struct Value {
        unsigned type;
        std::string bytes;
    };
    static constexpr size_t kMaxValues = 64;
    std::map<std::string, Value> values_;
};

MemoryDatabase *memory_db;

int count_records(void *ctx, unsigned, const char *, const void *, unsigned, int)
{
    ++*static_cast<uint32_t *>(ctx);
    return 0;
}

bool well_formed(const uint8_t *p, size_t n, uint32_t *records)
{
    *records = 0;
    return kes_config_vbuf_parse(p, unsigned(n), count_records, records) == 0;
}

// A reply of the layout its operation's row promises, and what the request
// asked for: a read no longer than its maximum, a readv one record per
// record of the request that could be read (whole or not), a readm header
// that counts its records.
void check_reply(const std::string &word, const std::vector<uint8_t> &payload,
                 const std::vector<uint8_t> &reply)
{
    const kes_config_op_t *op = kes_config_op_find(word.c_str());
    if (!op || !op->served || op->kind != KES_CONFIG_KIND_REQUEST)
        fuzz_fail("reply to a request of no served operation", __FILE__, __LINE__);
    FUZZ_CHECK(kes_config_layout_fits(&op->reply, reply.data(), reply.size()));
    uint32_t records = 0;
    switch (op->id) {
    case KES_CONFIG_OPID_READ: {
        kes_config_read_rsp_t rsp;
        FUZZ_CHECK(kes_config_read_rsp_get(reply.data(), reply.size(), &rsp, nullptr) == 0);
        kes_config_read_req_t req;
        if (kes_config_read_req_get(payload.data(), payload.size(), &req) == 0)
            FUZZ_CHECK(rsp.length <= req.max_len && rsp.length <= CONFIG_SERVER_READ_MAX);
        else
            FUZZ_CHECK(rsp.result == KES_CONFIG_ERR_TYPE && rsp.length == 0);
        break;
    }
    case KES_CONFIG_OPID_READV: {
        uint32_t asked = 0;
        well_formed(payload.data(), payload.size(), &asked);
        FUZZ_CHECK(well_formed(reply.data(), reply.size(), &records));
        FUZZ_CHECK(records == asked);
        break;
    }
    case KES_CONFIG_OPID_READM: {
        if (reply.empty()) break;
        kes_config_readm_hdr_t hdr;
        FUZZ_CHECK(kes_config_readm_hdr_get(reply.data(), reply.size(), &hdr) == 0);
        FUZZ_CHECK(well_formed(reply.data() + KES_CONFIG_READM_HDR_SIZE,
                               reply.size() - KES_CONFIG_READM_HDR_SIZE, &records));
        FUZZ_CHECK(records == hdr.count && records > 0);
        break;
    }
    default:
        break;
    }
}

// A subject as the bus delivers it: the server's prefix is what routed it
// here, the rest is the sender's. Short forms of every word of the
// operation table come up often enough for the fuzzer to reach every
// handler.
std::string make_subject(FuzzInput &in)
{
    uint8_t pick = in.u8();
    std::string subject = KES_CONFIG_PREFIX;
    if (pick < 2 * KES_CONFIG_OPID_COUNT) {
        subject += kes_config_ops[pick / 2].word;
        if (pick % 2) subject += ".kescfg.";
    }
    return subject + in.text(600);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_support_init();
    memory_db = new MemoryDatabase;
    kes_db = memory_db;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    memory_db->seed();
    fakebus::reset();
    for (int step = 0; step < 32 && !in.empty(); step++) {
        uint8_t what = in.u8() % 4;
        if (what == 3) {
            config_server_set_busy(in.u8() & 1);
            FUZZ_CHECK(fakebus::replies().empty());
            continue;
        }
        std::string subject = make_subject(in);
        std::vector<uint8_t> payload = in.chunk(8192);
        const void *p = payload.empty() ? nullptr : payload.data();
        if (what == 2) {
            config_server_signal_cbus_cb(fakebus::conn(), subject.c_str(), p,
                                         unsigned(payload.size()));
            FUZZ_CHECK(fakebus::replies().empty());
            continue;
        }
        config_server_request_cbus_cb(fakebus::conn(), subject.c_str(), p,
                                      unsigned(payload.size()));
        FUZZ_CHECK(fakebus::replies().size() <= 1);
        kes_config_subject_t decoded;
        FUZZ_CHECK(kes_config_subject_decode(subject.c_str(), &decoded) == 0);
        if (!fakebus::replies().empty()) check_reply(decoded.op, payload, fakebus::replies()[0]);
        fakebus::reset();
    }
    // Leaving busy mode carries out what was held; nothing stays queued
    // for the next input.
    config_server_set_busy(0);
    FUZZ_CHECK(fakebus::replies().empty());
    fakebus::reset();
    return 0;
}
