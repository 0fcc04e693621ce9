// kes_config_vbuf_parse on arbitrary bytes. Every record it delivers must lie
// inside the buffer with a terminated name, and writing the delivered records
// again with kes_config_vbuf_add must give a buffer that walks to the same
// records.
#include "config_vbuf.h"
#include "fuzz_support.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

struct Record {
    unsigned type;
    std::string name;
    std::string value;
    int status;
};

struct Walk {
    const uint8_t *begin;
    const uint8_t *end;
    std::vector<Record> records;
};

int collect(void *ctx, unsigned type, const char *name, const void *value, unsigned value_len,
            int status)
{
    auto *w = static_cast<Walk *>(ctx);
    const auto *n = reinterpret_cast<const uint8_t *>(name);
    const auto *v = static_cast<const uint8_t *>(value);
    FUZZ_CHECK(n >= w->begin && n < w->end);
    FUZZ_CHECK(std::memchr(n, '\0', size_t(w->end - n)) != nullptr);
    FUZZ_CHECK(v >= w->begin && v <= w->end && value_len <= size_t(w->end - v));
    FUZZ_CHECK(type <= 0xff && status >= -128 && status <= 127);
    w->records.push_back(
        {type, name, std::string(static_cast<const char *>(value), value_len), status});
    // A callback result is ORed into the walk's result.
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_support_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1u << 20) return 0;
    Walk first{data, data + size, {}};
    int rc = kes_config_vbuf_parse(data, unsigned(size), collect, &first);
    FUZZ_CHECK(rc == 0 || rc == KES_CONFIG_VBUF_MALFORMED);
    FUZZ_CHECK(size != 0 || (rc == 0 && first.records.empty()));

    char *buf = nullptr;
    unsigned used = 0;
    for (const Record &r : first.records)
        used = kes_config_vbuf_add(&buf, used, nullptr, int(r.type), r.name.c_str(), r.value.data(),
                                   unsigned(r.value.size()), r.status);
    const auto *again = reinterpret_cast<const uint8_t *>(buf);
    Walk second{again, again + used, {}};
    FUZZ_CHECK(kes_config_vbuf_parse(buf, used, collect, &second) == 0);
    FUZZ_CHECK(second.records.size() == first.records.size());
    for (size_t i = 0; i < first.records.size(); i++) {
        const Record &a = first.records[i];
        const Record &b = second.records[i];
        FUZZ_CHECK(a.type == b.type && a.name == b.name && a.value == b.value &&
                   a.status == b.status);
    }
    // The writer's records are whole: their length is a multiple of 4.
    FUZZ_CHECK(used % 4 == 0);
    std::free(buf);
    return 0;
}
