// Value buffers per item, over 10, 1000 and 100000 small items (a 13- to
// 14-byte name and a 4-byte integer: 32-byte records):
//   VbufAdd/N    kes_config_vbuf_add of N records into a new buffer (one
//                exact realloc per record), then free
//   VbufAddInterleaved/N  the same with a small block allocated after each
//                record and kept until the end, as a server's other work
//                does: the buffer can no longer grow where it lies
//   VbufParse/N  kes_config_vbuf_parse of the same buffer with a callback
//                that only counts
//   DoublingAdd/N  the references of adding: the same record bytes appended
//                to a buffer whose room doubles when it runs out
//   BareWalk/N   the reference of parsing: the same buffer walked with the
//                bounds checks alone, no callback
// items_per_second gives the time per item.
#include "bench_report.h"

#include "config_vbuf.h"
#include "kes_config_types.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

std::vector<std::string> make_names(int n)
{
    std::vector<std::string> names;
    char name[32];
    for (int i = 0; i < n; i++) {
        std::snprintf(name, sizeof name, "kescfg.k%06d", i);
        names.push_back(name);
    }
    return names;
}

// Appends one record per name; *moves counts the records after which the
// buffer lay elsewhere (realloc could not grow it where it was).
unsigned build(const std::vector<std::string> &names, char **buf, std::vector<void *> *others,
               uint64_t *moves)
{
    unsigned used = 0;
    for (size_t i = 0; i < names.size(); i++) {
        int32_t value = int32_t(i);
        char *before = *buf;
        used = kes_config_vbuf_add(buf, used, nullptr, KES_CONFIG_TYPE_INT, names[i].c_str(),
                                   &value, sizeof value, 0);
        if (before && *buf != before) ++*moves;
        if (others) {
            (*others)[i] = std::malloc(64);
            benchmark::DoNotOptimize((*others)[i]);
        }
    }
    return used;
}

void add_records(benchmark::State &state, bool interleaved)
{
    std::vector<std::string> names = make_names(int(state.range(0)));
    std::vector<void *> others(interleaved ? names.size() : 0);
    uint64_t moves = 0;
    for (auto _ : state) {
        char *buf = nullptr;
        unsigned used = build(names, &buf, interleaved ? &others : nullptr, &moves);
        benchmark::DoNotOptimize(used);
        std::free(buf);
        for (void *p : others)
            std::free(p);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["moves_per_item"] =
        double(moves) / double(uint64_t(state.iterations()) * uint64_t(state.range(0)));
}

void BM_VbufAdd(benchmark::State &state)
{
    add_records(state, false);
}
BENCHMARK(BM_VbufAdd)->Arg(10)->Arg(1000)->Arg(100000);

void BM_VbufAddInterleaved(benchmark::State &state)
{
    add_records(state, true);
}
BENCHMARK(BM_VbufAddInterleaved)->Arg(10)->Arg(1000)->Arg(100000);

int count_record(void *ctx, unsigned, const char *, const void *, unsigned, int)
{
    ++*static_cast<uint64_t *>(ctx);
    return 0;
}

void BM_VbufParse(benchmark::State &state)
{
    std::vector<std::string> names = make_names(int(state.range(0)));
    char *buf = nullptr;
    uint64_t moves = 0;
    unsigned used = build(names, &buf, nullptr, &moves);
    uint64_t seen = 0;
    for (auto _ : state) {
        int rc = kes_config_vbuf_parse(buf, used, count_record, &seen);
        benchmark::DoNotOptimize(rc);
    }
    std::free(buf);
    if (seen != uint64_t(state.iterations()) * uint64_t(state.range(0)))
        state.SkipWithError("records lost");
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_VbufParse)->Arg(10)->Arg(1000)->Arg(100000);

// The records of names as kes_config_vbuf_add writes them, one string each.
std::vector<std::string> record_bytes(const std::vector<std::string> &names)
{
    std::vector<std::string> records;
    for (size_t i = 0; i < names.size(); i++) {
        int32_t value = int32_t(i);
        char *one = nullptr;
        unsigned n = kes_config_vbuf_add(&one, 0, nullptr, KES_CONFIG_TYPE_INT, names[i].c_str(),
                                         &value, sizeof value, 0);
        records.emplace_back(one, n);
        std::free(one);
    }
    return records;
}

void BM_DoublingAdd(benchmark::State &state)
{
    std::vector<std::string> records = record_bytes(make_names(int(state.range(0))));
    for (auto _ : state) {
        char *buf = nullptr;
        size_t used = 0, room = 0;
        for (const std::string &r : records) {
            if (used + r.size() > room) {
                room = room ? 2 * room : 256;
                while (room < used + r.size())
                    room *= 2;
                buf = static_cast<char *>(std::realloc(buf, room));
            }
            std::memcpy(buf + used, r.data(), r.size());
            used += r.size();
        }
        benchmark::DoNotOptimize(buf);
        std::free(buf);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DoublingAdd)->Arg(10)->Arg(1000)->Arg(100000);

void BM_BareWalk(benchmark::State &state)
{
    std::vector<std::string> names = make_names(int(state.range(0)));
    char *buf = nullptr;
    uint64_t moves = 0;
    unsigned used = build(names, &buf, nullptr, &moves);
    uint64_t seen = 0;
    for (auto _ : state) {
        unsigned at = 0;
        while (used - at >= KES_CONFIG_VBUF_HDR_SIZE) {
            uint32_t nameSize, valueLen;
            std::memcpy(&nameSize, buf + at + 4, 4);
            std::memcpy(&valueLen, buf + at + 8, 4);
            uint64_t end =
                uint64_t(at) + KES_CONFIG_VBUF_HDR_SIZE + nameSize + ((valueLen + 3u) & ~3u);
            if (end > used || nameSize == 0 || buf[at + KES_CONFIG_VBUF_HDR_SIZE + nameSize - 1])
                break;
            ++seen;
            at = unsigned(end);
        }
        benchmark::DoNotOptimize(at);
    }
    std::free(buf);
    if (seen != uint64_t(state.iterations()) * uint64_t(state.range(0)))
        state.SkipWithError("records lost");
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BareWalk)->Arg(10)->Arg(1000)->Arg(100000);

} // namespace

KES_BENCH_MAIN()
