// The configuration client library's handling of what the server sends it:
// the replies of every request call, change signals and validation
// proposals, all taken from the fuzz input. The bus is the in-process
// stand-in. Half of the replies are brought into their operation's layout
// first, so that the fuzzer reaches what lies inside them; the others are
// left as they come, lengths that break the layout included (the library
// gives a result code for them).
#include "config_proto.h"
#include "config_vbuf.h"
#include "fake_bus.h"
#include "fuzz_input.h"
#include "fuzz_support.h"
#include "kes_config_client.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

FuzzInput *input;

// For each confirmation asked for since the last reset, the number of
// signals sent before it: a kept signal is sent again only after a
// confirmation, to the run of the server that gave it.
std::vector<size_t> confirm_marks;

// The reply to the next request: a bus failure, or the next chunk of the
// input, brought into its operation's layout or left as it is.
int next_reply(const fakebus::Message &request, std::vector<uint8_t> *reply)
{
    if (request.subject == KES_CONFIG_PREFIX KES_CONFIG_OP_CONFIRM)
        confirm_marks.push_back(fakebus::signals().size());
    if (!input) return -EHOSTUNREACH; // before the first input: no server yet
    uint8_t how = input->u8();
    if (how == 0xff) return -ETIMEDOUT;
    *reply = input->chunk(4096);
    if (how & 0x80) return int(reply->size());
    return fakebus::shape_config_reply(request, reply);
}

// Touches every byte an item claims, so that a pointer or length that
// reaches outside its block is caught by the address checks.
unsigned touch(const void *p, size_t n)
{
    unsigned sum = 0;
    const auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i++)
        sum += b[i];
    return sum;
}

volatile unsigned sink;

bool toggle_registered = false;

void on_change(uint32_t count, kes_config_item_t *items, void *user)
{
    for (uint32_t i = 0; i < count; i++) {
        sink = sink + touch(items[i].name, std::strlen(items[i].name) + 1);
        if (items[i].value) sink = sink + touch(items[i].value, items[i].length);
        FUZZ_CHECK(items[i].length == items[i].size);
    }
    // Subscriptions may change from inside a callback.
    if (user == &toggle_registered) {
        if (toggle_registered)
            kes_config_change_deregister("kescfg.t", on_change, nullptr);
        else
            kes_config_change_register("kescfg.t", on_change, nullptr);
        toggle_registered = !toggle_registered;
    }
}

void on_validate(uint32_t count, kes_config_item_t *items, void *)
{
    FUZZ_CHECK(count <= KES_CONFIG_VALIDATE_MAX_ITEMS);
    for (uint32_t i = 0; i < count; i++) {
        FUZZ_CHECK(items[i].result == KES_CONFIG_VERDICT_NONE);
        sink = sink + touch(items[i].name, std::strlen(items[i].name) + 1);
        sink = sink + touch(items[i].value, items[i].size);
        items[i].result = int8_t(input->u8());
    }
}

int count_records(void *ctx, unsigned, const char *, const void *, unsigned, int)
{
    ++*static_cast<uint32_t *>(ctx);
    return 0;
}

// Items of a vector call: each with its own exactly sized value buffer.
struct Items {
    std::vector<kes_config_item_t> items;
    std::vector<std::unique_ptr<uint8_t[]>> values;
    std::vector<std::string> names;
};

void make_items(FuzzInput &in, Items *out)
{
    uint32_t count = in.u8() % 17;
    out->names.resize(count);
    for (uint32_t i = 0; i < count; i++) {
        kes_config_item_t item{};
        item.type = int32_t(in.u8() % 5);
        out->names[i] = "kescfg.item" + std::to_string(i);
        item.name = out->names[i].c_str();
        item.size = in.u16() % 600;
        if (in.u8() & 1) {
            out->values.emplace_back(new uint8_t[item.size]());
            item.value = out->values.back().get();
        }
        out->items.push_back(item);
    }
}

void run_readv(FuzzInput &in)
{
    Items it;
    make_items(in, &it);
    std::vector<kes_config_item_t> before = it.items;
    kes_config_readv("kescfg", uint32_t(it.items.size()), it.items.data());
    for (size_t i = 0; i < it.items.size(); i++) {
        FUZZ_CHECK(it.items[i].name == before[i].name && it.items[i].size == before[i].size);
        if (it.items[i].value) FUZZ_CHECK(it.items[i].length <= it.items[i].size);
    }
}

void run_modifyv(FuzzInput &in)
{
    Items it;
    make_items(in, &it);
    // modifyv sends a string value by its text, which needs its terminator,
    // and an int as four bytes.
    for (kes_config_item_t &item : it.items) {
        if (item.type == KES_CONFIG_TYPE_INT && item.size < sizeof(int32_t)) item.value = nullptr;
        if (item.type != KES_CONFIG_TYPE_STRING || !item.value) continue;
        if (item.size == 0)
            item.value = nullptr;
        else
            static_cast<uint8_t *>(item.value)[item.size - 1] = 0;
    }
    kes_config_modifyv("kescfg", uint32_t(it.items.size()), it.items.data());
}

void run_readm()
{
    uint32_t count = 0;
    kes_config_item_t *items = nullptr;
    kes_config_readm("kescfg.*", &count, &items);
    FUZZ_CHECK(count == 0 || items != nullptr);
    for (uint32_t i = 0; i < count; i++) {
        sink = sink + touch(items[i].name, std::strlen(items[i].name) + 1);
        sink = sink + touch(items[i].value, items[i].length);
    }
    std::free(items);
}

// The latest validation answers sent, oldest first. The write window keeps
// an answer until a confirmation covers it, with fewer than
// KES_CONFIG_WRITE_WINDOW signals after it, so an answer sent again is
// always among these.
std::vector<std::vector<uint8_t>> answered;
constexpr size_t kAnsweredKept = 4 * KES_CONFIG_WRITE_WINDOW;

void note_answer(const std::vector<uint8_t> &payload)
{
    auto it = std::find(answered.begin(), answered.end(), payload);
    if (it != answered.end()) answered.erase(it);
    answered.push_back(payload);
    if (answered.size() > kAnsweredKept) answered.erase(answered.begin());
}

void run_validate(FuzzInput &in)
{
    static const char *const kNames[] = {"guard", "g", "guard2"};
    std::string subject = KES_CONFIG_CLNT_VALIDATE_PREFIX;
    uint8_t pick = in.u8();
    if (pick < 3) subject += kNames[pick];
    subject += in.text(200);
    std::vector<uint8_t> payload = in.chunk(8192);
    fakebus::reset();
    confirm_marks.clear();
    kes_config_on_validate(nullptr, nullptr, subject.c_str(),
                           payload.empty() ? nullptr : payload.data(), unsigned(payload.size()));
    // Every answer is a whole value buffer, and this proposal has at most
    // one. The write window may send earlier answers again beside it (they
    // were sent before), and this one again, but only to a run of the
    // server that confirmed after it was sent: never twice between two
    // confirmations.
    const std::string answer = KES_CONFIG_PREFIX KES_CONFIG_OP_VALIDATE "." KES_CONFIG_VALIDATE_RSP;
    const std::vector<fakebus::Message> &sent = fakebus::signals();
    const std::vector<uint8_t> *fresh = nullptr; // the answer not sent before
    size_t fresh_copies = 0;                     // since the last confirmation
    size_t mark = 0;
    for (size_t i = 0; i < sent.size(); i++) {
        for (; mark < confirm_marks.size() && confirm_marks[mark] <= i; mark++)
            fresh_copies = 0;
        const fakebus::Message &m = sent[i];
        if (m.subject != answer) continue;
        uint32_t records = 0;
        FUZZ_CHECK(kes_config_vbuf_parse(m.payload.data(), unsigned(m.payload.size()),
                                         count_records, &records) == 0);
        if (std::find(answered.begin(), answered.end(), m.payload) != answered.end()) continue;
        if (!fresh) fresh = &m.payload;
        FUZZ_CHECK(*fresh == m.payload);
        FUZZ_CHECK(++fresh_copies == 1);
    }
    for (const fakebus::Message &m : sent)
        if (m.subject == answer) note_answer(m.payload);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_support_init();
    fakebus::set_reply_source(next_reply);
    kes_config_init_cbus(fakebus::conn(), nullptr);
    kes_config_change_register("kescfg.", on_change, nullptr);
    kes_config_change_register("", on_change, &toggle_registered);
    kes_config_change_register("kescfg.net.mode", on_change, nullptr);
    kes_config_validator_register(on_validate, "guard", nullptr);
    kes_config_validator_register(on_validate, "g", nullptr);
    fakebus::reset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    input = &in;
    fakebus::reset();
    for (int step = 0; step < 24 && !in.empty(); step++) {
        switch (in.u8() % 11) {
        case 0: {
            uint32_t cap = in.u16() % 2048;
            std::unique_ptr<uint8_t[]> buf(new uint8_t[cap ? cap : 1]);
            uint32_t len = 0;
            int32_t type = 0;
            int rc = kes_config_read_typed("kescfg.a", buf.get(), cap, &len, &type);
            if (rc == KES_CONFIG_OK || rc == KES_CONFIG_ERR_TOO_SMALL) FUZZ_CHECK(len <= cap);
            break;
        }
        case 1: {
            int32_t v = 0;
            kes_config_read_int("kescfg.i", &v);
            break;
        }
        case 2: {
            uint32_t cap = in.u16() % 2048;
            std::unique_ptr<char[]> buf(new char[cap ? cap : 1]);
            if (kes_config_read_string("kescfg.s", buf.get(), cap) == KES_CONFIG_OK)
                FUZZ_CHECK(std::strlen(buf.get()) < cap);
            break;
        }
        case 3:
            run_readv(in);
            break;
        case 4:
            run_modifyv(in);
            break;
        case 5:
            run_readm();
            break;
        case 6: {
            int32_t status = 0;
            kes_config_status("kescfg.a", &status);
            break;
        }
        case 7:
            kes_config_factory_reset();
            break;
        case 8: {
            std::vector<uint8_t> payload = in.chunk(8192);
            kes_config_on_change(nullptr, nullptr, KES_CONFIG_CHANGE_PREFIX "kescfg",
                                 payload.empty() ? nullptr : payload.data(),
                                 unsigned(payload.size()));
            break;
        }
        case 9:
            run_validate(in);
            break;
        default: {
            // A write of what the server last gave, as a program does.
            std::vector<uint8_t> value = in.chunk(300);
            int rc = kes_config_write_typed("kescfg.w", value.data(), uint32_t(value.size()),
                                            int32_t(in.u8() % 4));
            // A write that fits is sent; the one that closes the write
            // window waits for the server's confirmation and gives its
            // failure when the (fuzzed) answer is one.
            if (value.size() > KES_CONFIG_WRITE_MAX_VALUE)
                FUZZ_CHECK(rc == KES_CONFIG_ERR_VALUE_TOO_LONG);
            else
                FUZZ_CHECK(rc <= 0 && rc != KES_CONFIG_ERR_VALUE_TOO_LONG);
            break;
        }
        }
    }
    input = nullptr;
    fakebus::reset();
    return 0;
}
