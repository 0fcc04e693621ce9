// The memory commands on memory of the test's own, on an unmapped page and
// on a read-only page.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shell_builtins.h"
#include "shell_test_util.h"
#include "vell_cshell.h"

using shelltest::ConsoleCapture;

namespace
{

std::string hex(const void *p)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

// Two pages: the first writable, the second unmapped again, so the address
// right after the first page is known to be unmapped.
class Pages
{
  public:
    Pages() : size_(static_cast<size_t>(sysconf(_SC_PAGESIZE)))
    {
        void *p =
            mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
        if (base_) munmap(base_ + size_, size_);
    }
    ~Pages()
    {
        if (base_) munmap(base_, size_);
    }
    Pages(const Pages &) = delete;
    Pages &operator=(const Pages &) = delete;
    uint8_t *first() const { return base_; }
    uint8_t *unmapped() const { return base_ + size_; }
    size_t size() const { return size_; }

  private:
    size_t size_;
    uint8_t *base_ = nullptr;
};

class ShellMemory : public ::testing::Test
{
  protected:
    void SetUp() override { shell_ = vell_cshell_alloc("kescfg"); }
    void TearDown() override { vell_cshell_free(shell_); }
    int run(const std::string &line)
    {
        int rc = vell_cshell_run_command_line(shell_, line.c_str());
        out_ = cap_.take();
        return rc;
    }
    vell_cshell_t *shell_ = nullptr;
    ConsoleCapture cap_;
    std::string out_;
};

TEST_F(ShellMemory, SetStoresEachValueWithItsWidth)
{
    alignas(8) uint8_t buf[16];
    struct Case {
        std::string args; // after the address
        const char *cmd;
        size_t offset;
        std::vector<uint8_t> expect; // bytes from buf + offset; the rest stays 0xee
    } cases[] = {
        {"1ff", "smb", 1, {0xff}},
        {"1 2 3", "smh", 2, {}},
        {"0x12345678", "sm", 4, {}},
        {" 7 zz 8g", "/bin/smb", 3, {0x07, 0x00, 0x08}},
    };
    for (const Case &c : cases) {
        memset(buf, 0xee, sizeof(buf));
        std::string line = std::string(c.cmd) + " " + hex(buf + c.offset) + " " + c.args;
        EXPECT_EQ(run(line), 0) << line;
        EXPECT_EQ(out_, "") << line;
        std::vector<uint8_t> expect(sizeof(buf), 0xee);
        if (std::string(c.cmd) == "smh") {
            uint16_t v[3] = {1, 2, 3};
            memcpy(&expect[c.offset], v, sizeof(v));
        } else if (std::string(c.cmd) == "sm") {
            uint32_t v = 0x12345678;
            memcpy(&expect[c.offset], &v, sizeof(v));
        } else {
            std::copy(c.expect.begin(), c.expect.end(), expect.begin() + c.offset);
        }
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + sizeof(buf)), expect) << line;
    }
}

TEST_F(ShellMemory, SetRefusesWhatCannotBeWritten)
{
    Pages pages;
    ASSERT_NE(pages.first(), nullptr);
    uint8_t *last_word = pages.first() + pages.size() - 4;
    memset(last_word, 0, 4);

    // Unmapped: a one-line message, nothing stored, the shell goes on.
    EXPECT_EQ(run("sm " + hex(pages.unmapped()) + " 1"), -1);
    EXPECT_EQ(out_, "Set memory: 0x" + hex(pages.unmapped()) + " (4 bytes) is not writable\n");
    EXPECT_EQ(vell_cshell_get_exit_status(shell_), -1);

    // A range that runs off the mapping writes nothing at all.
    EXPECT_EQ(run("sm " + hex(last_word) + " 11 22"), -1);
    EXPECT_EQ(out_, "Set memory: 0x" + hex(last_word) + " (8 bytes) is not writable\n");
    EXPECT_EQ(last_word[0], 0);

    // Read-only memory.
    ASSERT_EQ(mprotect(pages.first(), pages.size(), PROT_READ), 0);
    EXPECT_EQ(run("smb " + hex(pages.first()) + " 5"), -1);
    EXPECT_EQ(out_, "Set memory: 0x" + hex(pages.first()) + " (1 bytes) is not writable\n");
    EXPECT_EQ(pages.first()[0], 0);
    ASSERT_EQ(mprotect(pages.first(), pages.size(), PROT_READ | PROT_WRITE), 0);

    // A misaligned halfword or word is not stored (one access per value).
    EXPECT_EQ(run("smh " + hex(pages.first() + 1) + " 5"), -1);
    EXPECT_EQ(out_, "Set memory: 0x" + hex(pages.first() + 1) + " is not aligned to 2 bytes\n");
    EXPECT_EQ(run("sm " + hex(pages.first() + 2) + " 5"), -1);
    EXPECT_EQ(out_, "Set memory: 0x" + hex(pages.first() + 2) + " is not aligned to 4 bytes\n");
    EXPECT_EQ(pages.first()[1], 0);

    // Address zero and the top of the address space.
    EXPECT_EQ(run("smb 0 1"), -1);
    EXPECT_EQ(run("sm ffffffffffffffff 1"), -1);
    EXPECT_EQ(run("smb -1 1"), -1);
}

TEST_F(ShellMemory, WritableRangeCheck)
{
    Pages pages;
    ASSERT_NE(pages.first(), nullptr);
    unsigned long first = reinterpret_cast<uintptr_t>(pages.first());
    EXPECT_EQ(shell_mem_writable(first, pages.size()), 1);
    EXPECT_EQ(shell_mem_writable(first + pages.size() - 1, 1), 1);
    EXPECT_EQ(shell_mem_writable(first + pages.size() - 1, 2), 0);
    EXPECT_EQ(shell_mem_writable(~0ul, 2), 0);
    EXPECT_EQ(shell_mem_store(first, 3, 1), -1);
    EXPECT_EQ(shell_mem_store(first + 4, 4, 0xaabbccdd), 0);
    uint32_t v;
    memcpy(&v, pages.first() + 4, 4);
    EXPECT_EQ(v, 0xaabbccddu);
}

// The address column of the display: pointer-wide, zero-filled hex.
std::string addr_col(const void *p)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%0*lx:", static_cast<int>(2 * sizeof(void *)),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

std::string blanks(size_t n)
{
    return std::string(n, ' ');
}

TEST_F(ShellMemory, DisplayShowsTheUnitsAsked)
{
    // Halfword i holds 'a' + i in its low byte and 'a' in its high byte.
    alignas(16) uint16_t halves[16];
    for (int i = 0; i < 16; i++)
        halves[i] = static_cast<uint16_t>(0x6100 + 0x61 + i);
    alignas(16) uint8_t bytes[4] = {0x5a, 0xc3, 0x00, 0x00};

    EXPECT_EQ(run("dmb " + hex(bytes)), 0);
    EXPECT_EQ(out_, addr_col(bytes) + " 5a" + blanks(45) + "    Z\n");

    // Count 10 is hexadecimal: sixteen halfwords, two full lines.
    std::string expect;
    for (int line = 0; line < 2; line++) {
        expect += addr_col(halves + 8 * line);
        std::string text;
        for (int i = 8 * line; i < 8 * line + 8; i++) {
            char unit[8];
            snprintf(unit, sizeof(unit), " %04x", halves[i]);
            expect += unit;
            text += static_cast<char>('a' + i);
            text += 'a';
        }
        expect += "    " + text + "\n";
    }
    for (const char *cmd : {"dmh", "/bin/dmh"}) {
        EXPECT_EQ(run(std::string(cmd) + " " + hex(halves) + " 10"), 0) << cmd;
        EXPECT_EQ(out_, expect) << cmd;
    }

    // The 32-bit unit, in the processor's byte order; words after the count
    // are ignored.
    alignas(16) uint32_t word = 0x41424344;
    EXPECT_EQ(run("dm " + hex(&word) + " 1 ff ff"), 0);
    std::string ascii(reinterpret_cast<const char *>(&word), 4);
    EXPECT_EQ(out_, addr_col(&word) + " 41424344" + blanks(27) + "    " + ascii + "\n");
}

TEST_F(ShellMemory, DisplayOfUnmappedMemoryIsReportedNotFatal)
{
    Pages pages;
    ASSERT_NE(pages.first(), nullptr);
    const std::string cannot = "Cannot read memory at 0x";

    EXPECT_EQ(run("dm " + hex(pages.unmapped()) + " 4"), 0);
    EXPECT_EQ(out_, cannot + addr_col(pages.unmapped()).substr(0, 2 * sizeof(void *)) + "\n");

    // The readable part of a range is shown, then where reading stopped.
    uint8_t *tail = pages.unmapped() - 2;
    tail[0] = 'o';
    tail[1] = 'k';
    EXPECT_EQ(run("dmb " + hex(tail) + " 4"), 0);
    EXPECT_EQ(out_, addr_col(tail) + " 6f 6b" + blanks(42) + "    ok\n" + cannot +
                        addr_col(pages.unmapped()).substr(0, 2 * sizeof(void *)) + "\n");
    // A halfword straddling the end counts as unreadable.
    EXPECT_EQ(run("dmh " + hex(pages.unmapped() - 1) + " 1"), 0);
    EXPECT_EQ(out_, cannot + addr_col(pages.unmapped() - 1).substr(0, 2 * sizeof(void *)) + "\n");

    // Read-only memory is displayed like any other.
    ASSERT_EQ(mprotect(pages.first(), pages.size(), PROT_READ), 0);
    EXPECT_EQ(run("dmb " + hex(tail) + " 2"), 0);
    EXPECT_EQ(out_, addr_col(tail) + " 6f 6b" + blanks(42) + "    ok\n");

    EXPECT_EQ(run("dm 0"), 0);
    EXPECT_EQ(out_, cannot + std::string(2 * sizeof(void *), '0') + "\n");
    // The shell is still there.
    EXPECT_EQ(run("help dm"), 0);
    EXPECT_EQ(out_, "dm             : Display memory (32 bit)\nNo syntax description\n");
}

} // namespace
