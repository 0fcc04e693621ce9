// The configuration server's request and signal handlers fed with arbitrary
// subjects and payloads, in sequences that switch busy mode on and off. The
// database is the tests' fake, installed through the server's seam; the bus is the
// in-process stand-in, which keeps every reply. Each request must get at
// most one reply, of the layout its operation word promises; signals get
// none.
#include "config_database.h"
#include "config_proto.h"
#include "config_server.h"
#include "config_vbuf.h"
#include "fake_bus.h"
#include "fake_database.h"
#include "fuzz_input.h"
#include "fuzz_support.h"

#include <cstring>
#include <map>
#include <string>

namespace
{

// The tests' fake database, holding a few settings at the start of each
// input; it holds a bounded number, so a long input cannot make it grow
// without end.
testsupport::FakeDatabase *memory_db;

void seed()
{
    memory_db->hold({{"net.mode", {KES_CONFIG_TYPE_STRING, std::string("dhcp\0", 5)}},
                     {"net.port", {KES_CONFIG_TYPE_INT, std::string("\x50\x00\x00\x00", 4)}},
                     {"net.blob", {KES_CONFIG_TYPE_BLOB, std::string(300, 'b')}}});
}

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
// that counts its records and gives a failed listing's result.
// Names are judged before anything else: a read of a name of another
// spelling is refused -9 whatever its payload, and only a read of a name of
// one spelling is refused -6 for a payload short of its layout; a listing
// of a pattern of another spelling is refused -9 in its header, no records.
void check_reply(const std::string &word, const char *name, const std::vector<uint8_t> &payload,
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
        if (config_name_check(name) != KES_CONFIG_OK)
            FUZZ_CHECK(rsp.result == KES_CONFIG_ERR_BAD_NAME && rsp.length == 0);
        else if (kes_config_read_req_get(payload.data(), payload.size(), &req) == 0)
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
        const bool misspelt = config_pattern_check(name) != KES_CONFIG_OK;
        FUZZ_CHECK(!misspelt || reply.size() == KES_CONFIG_READM_HDR_SIZE);
        if (reply.empty()) break;
        kes_config_readm_hdr_t hdr;
        FUZZ_CHECK(kes_config_readm_hdr_get(reply.data(), reply.size(), &hdr) == 0);
        FUZZ_CHECK(!misspelt || (hdr.zero == KES_CONFIG_ERR_BAD_NAME && hdr.count == 0));
        FUZZ_CHECK(well_formed(reply.data() + KES_CONFIG_READM_HDR_SIZE,
                               reply.size() - KES_CONFIG_READM_HDR_SIZE, &records));
        // A header without records tells why: a listing that failed or
        // stopped at its bound (a service that does not list lists nothing).
        FUZZ_CHECK(records == hdr.count);
        FUZZ_CHECK(hdr.zero <= 0 && hdr.zero != KES_CONFIG_ERR_NOT_SUPPORTED);
        FUZZ_CHECK(records > 0 || hdr.zero < 0);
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
    memory_db = new testsupport::FakeDatabase;
    config_server_use_database(memory_db);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    seed();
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
        if (!fakebus::replies().empty())
            check_reply(decoded.op, decoded.name, payload, fakebus::replies()[0]);
        fakebus::reset();
    }
    // Leaving busy mode carries out what was held; nothing stays queued
    // for the next input.
    config_server_set_busy(0);
    FUZZ_CHECK(fakebus::replies().empty());
    fakebus::reset();
    return 0;
}
