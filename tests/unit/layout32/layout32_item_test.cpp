// The device is a 32-bit ARM hard-float machine (ILP32); the host build is
// usually LP64. Records that hold pointers change size between the two, and
// memory addresses travel as unsigned long. The compile-time checks fail the
// build of the wrong ABI; the run-time checks look at the running program
// itself, so the armhf build proves them under emulation.
#include "kes_config_types.h"
#include "vell.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <memory>
#include <tuple>
#include <type_traits>

namespace
{

#if defined(__arm__) && !defined(__ARM_PCS_VFP)
#error "the device build must use the hard-float calling convention"
#endif
#if defined(__arm__)
static_assert(sizeof(void *) == 4, "the device is a 32-bit machine");
#endif

// Offsets of kes_config_item_t: a pointer-aligned pair of pointers after the
// 4-byte type, then three 4-byte words.
struct ItemLayout {
    size_t type, name, value, size, length, result, total;
};
constexpr ItemLayout kIlp32Item{0, 4, 8, 12, 16, 20, 24};
constexpr ItemLayout kLp64Item{0, 8, 16, 24, 28, 32, 40};
constexpr ItemLayout kItem = sizeof(void *) == 4 ? kIlp32Item : kLp64Item;

static_assert(sizeof(void *) == 4 || sizeof(void *) == 8, "only ILP32 and LP64 are known");
static_assert(offsetof(kes_config_item_t, type) == kItem.type, "item type offset");
static_assert(offsetof(kes_config_item_t, name) == kItem.name, "item name offset");
static_assert(offsetof(kes_config_item_t, value) == kItem.value, "item value offset");
static_assert(offsetof(kes_config_item_t, size) == kItem.size, "item size offset");
static_assert(offsetof(kes_config_item_t, length) == kItem.length, "item length offset");
static_assert(offsetof(kes_config_item_t, result) == kItem.result, "item result offset");
static_assert(sizeof(kes_config_item_t) == kItem.total, "item size");
static_assert(alignof(kes_config_item_t) == alignof(void *), "item alignment");
static_assert(sizeof(int32_t) == 4 && sizeof(uint32_t) == 4, "fixed-width words");

// The memory display takes its address as unsigned long: it must hold any
// pointer, on the device and on the host.
template <typename F> struct Params;
template <typename R, typename... A> struct Params<R (*)(A...)> {
    template <size_t N> using at = typename std::tuple_element<N, std::tuple<A...>>::type;
};
using MemAddress = Params<decltype(&vell_mem_display)>::at<1>;
using DataBase = Params<decltype(&vell_data_display)>::at<3>;
static_assert(std::is_unsigned<MemAddress>::value, "address type is unsigned");
static_assert(sizeof(MemAddress) >= sizeof(void *), "address type holds a pointer");
static_assert(sizeof(DataBase) >= sizeof(void *), "display base holds a pointer");
static_assert(sizeof(unsigned long) == sizeof(void *), "unsigned long is pointer-wide");
static_assert(sizeof(unsigned long) == sizeof(uintptr_t), "unsigned long is uintptr_t-wide");

// ELF class and machine of the running program, from its own file.
struct ElfId {
    unsigned char cls = 0;
    uint16_t machine = 0;
};
ElfId running_elf()
{
    ElfId id;
    std::FILE *f = std::fopen("/proc/self/exe", "rb");
    if (!f) return id;
    unsigned char h[EI_NIDENT + 4] = {};
    size_t n = std::fread(h, 1, sizeof h, f);
    std::fclose(f);
    if (n != sizeof h || std::memcmp(h, ELFMAG, SELFMAG) != 0) return id;
    id.cls = h[EI_CLASS];
    // e_machine follows e_type; both are in the file's own byte order,
    // little-endian on every machine this tree builds for.
    id.machine = static_cast<uint16_t>(h[EI_NIDENT + 2] | (h[EI_NIDENT + 3] << 8));
    return id;
}

TEST(Layout32, RunningProgramMatchesTheAbiItWasBuiltFor)
{
    ElfId id = running_elf();
    ASSERT_NE(id.cls, 0) << "cannot read /proc/self/exe";
    EXPECT_EQ(id.cls, sizeof(void *) == 4 ? ELFCLASS32 : ELFCLASS64);
#if defined(__arm__)
    EXPECT_EQ(id.machine, EM_ARM);
#elif defined(__x86_64__)
    EXPECT_EQ(id.machine, EM_X86_64);
#endif
}

TEST(Layout32, ItemFieldsSitAtTheirOffsets)
{
    static const char name[] = "kescfg.net.mode";
    char value[8] = "x";
    kes_config_item_t items[2];
    std::memset(items, 0xa5, sizeof items);
    items[1].type = KES_CONFIG_TYPE_STRING;
    items[1].name = name;
    items[1].value = value;
    items[1].size = 0x11223344u;
    items[1].length = 0x55667788u;
    items[1].result = -7;

    // The second record starts exactly one record size after the first.
    const unsigned char *raw = reinterpret_cast<const unsigned char *>(items);
    const unsigned char *rec = raw + kItem.total;
    ASSERT_EQ(static_cast<const void *>(rec), static_cast<const void *>(&items[1]));

    int32_t type;
    std::memcpy(&type, rec + kItem.type, sizeof type);
    EXPECT_EQ(type, KES_CONFIG_TYPE_STRING);
    const char *n;
    std::memcpy(&n, rec + kItem.name, sizeof n);
    EXPECT_EQ(n, name);
    void *v;
    std::memcpy(&v, rec + kItem.value, sizeof v);
    EXPECT_EQ(v, static_cast<void *>(value));
    uint32_t size, length;
    std::memcpy(&size, rec + kItem.size, sizeof size);
    std::memcpy(&length, rec + kItem.length, sizeof length);
    EXPECT_EQ(size, 0x11223344u);
    EXPECT_EQ(length, 0x55667788u);
    int32_t result;
    std::memcpy(&result, rec + kItem.result, sizeof result);
    EXPECT_EQ(result, -7);
    // The first record is untouched by writes to the second.
    EXPECT_EQ(items[0].size, 0xa5a5a5a5u);
}

TEST(Layout32, AddressesSurviveUnsignedLong)
{
    static int in_data = 17;
    int on_stack = 23;
    auto on_heap = std::make_unique<int>(29);
    const void *addrs[] = {&in_data, &on_stack, on_heap.get()};
    for (const void *p : addrs) {
        unsigned long a = reinterpret_cast<uintptr_t>(p);
        EXPECT_EQ(reinterpret_cast<const void *>(static_cast<uintptr_t>(a)), p);
    }
    EXPECT_EQ(*reinterpret_cast<const int *>(reinterpret_cast<uintptr_t>(&in_data)), 17);
    // The top of the address space still fits and prints in full.
    unsigned long top = static_cast<unsigned long>(UINTPTR_MAX);
    EXPECT_EQ(top, ULONG_MAX);
    char text[32];
    std::snprintf(text, sizeof text, "%lx", top);
    EXPECT_EQ(std::strlen(text), 2 * sizeof(void *));
}

} // namespace
