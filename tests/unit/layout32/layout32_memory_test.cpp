// The memory commands with addresses in the upper half of a 32-bit address
// space, where the device keeps its stack and its last mappings: an address
// that slips through a signed or narrower type on its way from the typed
// hex to the access is harmed only there. In the armhf build these are the
// device's own 32-bit addresses.
#include "shell_builtins.h"
#include "console_capture.h"
#include "vell.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace
{

// Two pages at a fixed address above 2 GiB, the second unmapped again, so
// the address right after the first is known to be unreadable.
class HighPage
{
  public:
    HighPage() : size_(static_cast<size_t>(sysconf(_SC_PAGESIZE)))
    {
        for (uintptr_t at :
             {uintptr_t(0xb6f00000u), uintptr_t(0xa0000000u), uintptr_t(0x90000000u)}) {
            void *p = mmap(reinterpret_cast<void *>(at), 2 * size_, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (p == MAP_FAILED) continue;
            if (p != reinterpret_cast<void *>(at)) { // a kernel without NOREPLACE
                munmap(p, 2 * size_);
                continue;
            }
            base_ = static_cast<uint8_t *>(p);
            munmap(base_ + size_, size_);
            break;
        }
    }
    ~HighPage()
    {
        if (base_) munmap(base_, size_);
    }
    HighPage(const HighPage &) = delete;
    HighPage &operator=(const HighPage &) = delete;
    uint8_t *get() const { return base_; }
    size_t size() const { return size_; }

  private:
    size_t size_;
    uint8_t *base_ = nullptr;
};

using Console = testsupport::ConsoleCapture;

std::string hex(uintptr_t a)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(a));
    return buf;
}

// The address column of the display: pointer-wide, zero-filled.
std::string column(uintptr_t a)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*lx", static_cast<int>(2 * sizeof(void *)),
                  static_cast<unsigned long>(a));
    return buf;
}

template <typename F> int call(F cmd, std::vector<std::string> words)
{
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    return cmd(static_cast<int>(argv.size()), argv.data());
}

TEST(Memory32, CommandsReachTheUpperHalfOfTheAddressSpace)
{
    HighPage page;
    if (!page.get()) {
        if (sizeof(void *) == 4) FAIL() << "no page could be mapped above 2 GiB";
        GTEST_SKIP() << "the upper half of the 32-bit space is not free in this 64-bit process";
    }
    const uintptr_t at = reinterpret_cast<uintptr_t>(page.get());
    ASSERT_GE(at, uintptr_t(0x80000000u));
    const uintptr_t end = at + page.size();
    Console console;

    // Stores of every width, typed as hex, at the right place.
    EXPECT_EQ(call(cmd_set_memory, {"sm", hex(at), "89abcdef", "fedcba98"}), 0);
    EXPECT_EQ(call(cmd_set_memory, {"smh", hex(at + 8), "8001"}), 0);
    EXPECT_EQ(call(cmd_set_memory, {"/bin/smb", "0x" + hex(at + 10), "1ff"}), 0);
    uint32_t words[2];
    std::memcpy(words, page.get(), sizeof words);
    EXPECT_EQ(words[0], 0x89abcdefu);
    EXPECT_EQ(words[1], 0xfedcba98u);
    uint16_t half;
    std::memcpy(&half, page.get() + 8, 2);
    EXPECT_EQ(half, 0x8001u);
    EXPECT_EQ(page.get()[10], 0xffu);
    EXPECT_EQ(console.take(), "");

    // The display shows them under their full address.
    EXPECT_EQ(call(cmd_display_memory, {"dm", hex(at), "2"}), 0);
    EXPECT_EQ(console.take(),
              column(at) + ": 89abcdef fedcba98" + std::string(18, ' ') + "    ........\n");

    // The writable check and the unreadable edge at the top of the page.
    EXPECT_EQ(shell_mem_writable(at, page.size()), 1);
    EXPECT_EQ(shell_mem_writable(end - 2, 4), 0);
    EXPECT_EQ(call(cmd_set_memory, {"sm", hex(end - 2), "1"}), -1);
    console.take();
    page.get()[page.size() - 2] = 'h';
    page.get()[page.size() - 1] = 'i';
    EXPECT_EQ(call(cmd_display_memory, {"dmb", hex(end - 2), "4"}), 0);
    EXPECT_EQ(console.take(), column(end - 2) + ": 68 69" + std::string(42, ' ') + "    hi\n" +
                                  "Cannot read memory at 0x" + column(end) + "\n");
}

} // namespace
