// bootbank run as a real program against image files made afresh for every
// case. Each row checks the exit status, standard output (kept apart from
// standard error) and every byte of the images afterwards.
#include "kes_version.h"
#include "test_support.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

using Bytes = std::string;

// ---- images ----------------------------------------------------------------

// Disk offsets of the fields the tool reads and writes, from the medium's
// layout (kept literal here so a layout slip in the tool shows up).
constexpr size_t kGenMagic1 = 0, kGenMagic2 = 4, kGenVersion = 8, kGenFlags = 12;
constexpr size_t kSet1Flags = 512, kSet2Flags = 1024;
constexpr size_t kBootBlock = 532;
constexpr size_t kMetaImageSize = 4096; // more than the three sectors: the tail must survive

void put32(Bytes &b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[off + i] = char((v >> (8 * i)) & 0xff);
}

// Every byte differs from its neighbours, so a stray write anywhere shows.
Bytes patterned(size_t size, unsigned seed)
{
    Bytes b(size, '\0');
    for (size_t i = 0; i < size; i++)
        b[i] = char((i * 131 + seed) & 0xff);
    return b;
}

// General block with magic numbers and version that the s command replaces,
// and a high flag bit that it must keep; set 1 VALID, set 2 TEST+BOOT.
Bytes meta_image()
{
    Bytes b = patterned(kMetaImageSize, 7);
    put32(b, kGenMagic1, 0xdeadbeef);
    put32(b, kGenMagic2, 0x01020304);
    put32(b, kGenVersion, 7);
    put32(b, kGenFlags, 0x800000a0);
    put32(b, kSet1Flags, 0);
    put32(b, kSet2Flags, 3);
    return b;
}

const char kShowFixture[] = "gen_flags\n"
                            " magic1      deadbeef\n"
                            " magic2      01020304\n"
                            " version     7\n"
                            " flags       800000a0\n"
                            "suu_meta set1\n"
                            " flags       00000000 ( VALID )\n"
                            "suu_meta set2\n"
                            " flags       00000003 ( TEST  BOOT )\n";

// A version block 2.05-17 "rel"; the bytes after the text's terminator are
// garbage that must not be printed.
Bytes boot_image()
{
    Bytes b = patterned(1024, 3);
    const unsigned char magic[] = {0xDE, 0xFE, 0xED, 0xFE};
    std::memcpy(&b[kBootBlock], magic, sizeof magic);
    put32(b, kBootBlock + 4, 1);
    put32(b, kBootBlock + 8, 2);
    put32(b, kBootBlock + 12, 5);
    put32(b, kBootBlock + 16, 17);
    std::memcpy(&b[kBootBlock + 20], "rel", 4);
    return b;
}

// ---- running the tool --------------------------------------------------------

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

constexpr rlim_t kNoFileSizeLimit = RLIM_INFINITY;

// Runs bootbank with the two device settings (always both, so no run can
// reach the machine's own block devices), standard input fed from a pipe
// holding stdin_data, and standard output and error captured apart. A file
// size limit makes writes past it fail with EFBIG, as on a full medium.
Outcome run_bootbank(const std::vector<std::string> &args, const std::string &meta,
                     const std::string &boot, const std::string &stdin_data = "",
                     rlim_t file_size_limit = kNoFileSizeLimit,
                     const std::vector<std::string> &extra_env = {})
{
    std::string path = testsupport::bin("bootbank");
    std::vector<std::string> env_text;
    for (char **e = environ; *e != nullptr; e++) {
        if (std::strncmp(*e, "BOOTBANK_", 9) != 0) env_text.emplace_back(*e);
    }
    env_text.push_back("BOOTBANK_META_DEVICE=" + meta);
    env_text.push_back("BOOTBANK_BOOT_DEVICE=" + boot);
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char *> envp;
    for (std::string &s : env_text)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{path};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // Under user-mode emulation without binfmt_misc, the emulator in front.
    argv_text = testsupport::command_line(argv_text);
    std::vector<char *> argv;
    for (std::string &s : argv_text)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (file_size_limit != kNoFileSizeLimit) {
            rlimit limit{file_size_limit, file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
            signal(SIGXFSZ, SIG_IGN); // the write then fails instead of killing
        }
        // The emulator in front may be named without a path.
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Far below the pipe's capacity, so this never blocks. A bootbank that
    // fails before it reads (a seek on the pipe) may have ended already: the
    // write then fails with EPIPE, which must not kill this test program.
    signal(SIGPIPE, SIG_IGN);
    if (!stdin_data.empty() && write(in[1], stdin_data.data(), stdin_data.size()) < 0 &&
        errno != EPIPE)
        ADD_FAILURE() << "write stdin: " << std::strerror(errno);
    close(in[1]);

    Outcome r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0) {
        // A run takes milliseconds; the bound only keeps a hung tool from
        // hanging the test.
        int ready = poll(fds, 2, 10000);
        if (ready <= 0) {
            if (ready < 0 && errno == EINTR) continue;
            ADD_FAILURE() << "bootbank produced no end of output";
            kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, size_t(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    for (pollfd &p : fds) {
        if (p.fd >= 0) close(p.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// A running copy of a program: while it runs, its file cannot be opened for
// writing (ETXTBSY). The copy lives in the test's folder, so nothing else is
// touched even if that ever stopped holding.
class BusyExecutable
{
  public:
    explicit BusyExecutable(const std::string &copy)
    {
        testsupport::write_file(copy, testsupport::read_file("/bin/sleep"));
        chmod(copy.c_str(), 0755);
        int sync[2];
        if (pipe2(sync, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
        pid_ = fork();
        if (pid_ == 0) {
            execl(copy.c_str(), "sleep", "600", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(sync[1]);
        // The write end closes on exec: end of file means the copy runs.
        char c;
        while (read(sync[0], &c, 1) < 0 && errno == EINTR) {
        }
        close(sync[0]);
    }
    ~BusyExecutable()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    BusyExecutable(const BusyExecutable &) = delete;
    BusyExecutable &operator=(const BusyExecutable &) = delete;

  private:
    pid_t pid_ = -1;
};

std::string name_of(const std::string &raw)
{
    std::string n;
    for (char c : raw)
        n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n;
}

// The fatal form "<message>, error <text>(<number>)\n" with whatever error
// number the C library held: after a short read or a bad magic number no call
// failed, so the number says nothing and only the form is checked.
::testing::AssertionResult fatal_form(const std::string &out, const std::string &message)
{
    const std::string head = message + ", error ";
    const std::string tail = ")\n";
    size_t open = out.rfind('(');
    bool ok = out.compare(0, head.size(), head) == 0 && open != std::string::npos &&
              open >= head.size() && out.size() > open + tail.size() + 1 &&
              out.compare(out.size() - tail.size(), tail.size(), tail) == 0;
    if (ok) {
        std::string number = out.substr(open + 1, out.size() - tail.size() - open - 1);
        ok = number.find_first_not_of("0123456789") == std::string::npos;
    }
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "output \"" << out << "\" is not the fatal form of \"" << message << "\"";
}

// ---- commands against a good image ---------------------------------------------

struct CommandCase {
    const char *name;
    std::vector<std::string> args;
    std::function<void(Bytes &)> before; // tweak of the fresh image, or empty
    int status;
    std::string out;
    std::function<void(Bytes &)> change; // what the run must do to the image, or empty
};

void PrintTo(const CommandCase &c, std::ostream *os)
{
    *os << c.name;
}

auto set_word(size_t off, uint32_t v)
{
    return [off, v](Bytes &b) { put32(b, off, v); };
}

// What s writes: both magic numbers, version 1, and the given flags word.
auto general_block(uint32_t flags)
{
    return [flags](Bytes &b) {
        put32(b, kGenMagic1, 0x31415926);
        put32(b, kGenMagic2, 0x53589793);
        put32(b, kGenVersion, 1);
        put32(b, kGenFlags, flags);
    };
}

const CommandCase kCommandCases[] = {
    {"show", {}, {}, 0, kShowFixture, {}},
    {"t1", {"t", "1"}, {}, 0, "", set_word(kSet1Flags, 1)},
    {"i2", {"i", "2"}, set_word(kSet2Flags, 0), 0, "", set_word(kSet2Flags, 3)},
    {"v2", {"v", "2"}, {}, 0, "", set_word(kSet2Flags, 0)},
    {"i1_whole_word", {"i", "1"}, set_word(kSet1Flags, 0xfffffff4), 0, "", set_word(kSet1Flags, 3)},
    {"test2_is_t2", {"test", "2"}, {}, 0, "", set_word(kSet2Flags, 1)},
    {"valid1_is_v1", {"valid", "1"}, set_word(kSet1Flags, 3), 0, "", set_word(kSet1Flags, 0)},
    {"leading_digits_count", {"t", "1x"}, {}, 0, "", set_word(kSet1Flags, 1)},
    {"blank_and_plus", {"t", " +2"}, {}, 0, "", set_word(kSet2Flags, 1)},
    {"extra_args_ignored", {"t", "1", "2", "3"}, {}, 0, "", set_word(kSet1Flags, 1)},
    {"t3_invalid", {"t", "3"}, {}, 0, "set 3 invalid\n", {}},
    {"i0_invalid", {"i", "0"}, {}, 0, "set 0 invalid\n", {}},
    {"v_negative_invalid", {"v", "-1"}, {}, 0, "set -1 invalid\n", {}},
    {"no_digits_invalid", {"t", "abc"}, {}, 0, "set 0 invalid\n", {}},
    // Beyond int: read as the largest int, as on the 32-bit device, never
    // wrapped round to a valid set number.
    {"huge_invalid", {"t", "4294967297"}, {}, 0, "set 2147483647 invalid\n", {}},
    {"huge_negative_invalid", {"t", "-4294967295"}, {}, 0, "set -2147483648 invalid\n", {}},
    {"t_without_number", {"t"}, {}, 255, "", {}},
    {"s_without_number", {"s"}, {}, 255, "", {}},
    {"set_without_number", {"set"}, {}, 255, "", {}},
    {"s5_sets_bit0", {"s", "5"}, {}, 0, "", general_block(0x800000a1)},
    {"s0_clears_bit0",
     {"s", "0"},
     set_word(kGenFlags, 0x800000a1),
     0,
     "",
     general_block(0x800000a0)},
    {"s_abc_clears_bit0",
     {"s", "abc"},
     set_word(kGenFlags, 0x800000a1),
     0,
     "",
     general_block(0x800000a0)},
    {"s_negative_sets_bit0", {"s", "-3"}, {}, 0, "", general_block(0x800000a1)},
    {"s_beyond_int_sets_bit0", {"s", "4294967296"}, {}, 0, "", general_block(0x800000a1)},
    {"set_word_is_s", {"set", "1"}, {}, 0, "", general_block(0x800000a1)},
    {"invalid_word_is_i", {"invalid", "1"}, {}, 0, "", set_word(kSet1Flags, 3)},
    {"b", {"b"}, {}, 0, "Bootloader version 2.05-17 rel\n", {}},
    {"boot_word_and_args", {"bootloader", "9", "x"}, {}, 0, "Bootloader version 2.05-17 rel\n", {}},
};

class BootbankCommand : public ::testing::TestWithParam<CommandCase>
{
};

TEST_P(BootbankCommand, StatusOutputAndBytes)
{
    const CommandCase &c = GetParam();
    testsupport::TempDir dir;
    Bytes meta = meta_image();
    if (c.before) c.before(meta);
    Bytes boot = boot_image();
    testsupport::write_file(dir.file("meta.img"), meta);
    testsupport::write_file(dir.file("boot.img"), boot);

    Outcome r = run_bootbank(c.args, dir.file("meta.img"), dir.file("boot.img"));

    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    Bytes want = meta;
    if (c.change) c.change(want);
    Bytes got = testsupport::read_file(dir.file("meta.img"));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        ASSERT_EQ(got[i], want[i]) << "metadata byte " << i;
    EXPECT_EQ(testsupport::read_file(dir.file("boot.img")), boot);
}

INSTANTIATE_TEST_SUITE_P(Table, BootbankCommand, ::testing::ValuesIn(kCommandCases),
                         [](const ::testing::TestParamInfo<CommandCase> &info) {
                             return name_of(info.param.name);
                         });

// ---- words that are no command ----------------------------------------------------

// A command is its one letter or its whole word; anything else is a usage
// error that touches nothing, whatever letter it begins with.
const std::vector<std::string> kNotCommands[] = {
    {"show", "0"}, {"status"}, {"sx", "1"}, {"x", "1"},  {"x"},
    {""},          {"", "1"},  {"T", "1"},  {"te", "1"}, {"tests", "1"},
    {"boot"},      {"bb"},     {"valid1"},  {"-s", "1"}, {"--helpme"},
};

TEST(BootbankUsage, NoCommandWordChangesNothing)
{
    for (const std::vector<std::string> &args : kNotCommands) {
        SCOPED_TRACE(args.empty() ? std::string() : args[0]);
        testsupport::TempDir dir;
        Bytes meta = meta_image();
        testsupport::write_file(dir.file("meta.img"), meta);
        testsupport::write_file(dir.file("boot.img"), boot_image());
        Outcome r = run_bootbank(args, dir.file("meta.img"), dir.file("boot.img"));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.compare(0, 16, "usage: bootbank "), 0) << r.err;
        EXPECT_TRUE(testsupport::read_file(dir.file("meta.img")) == meta) << "metadata changed";
    }
}

TEST(BootbankUsage, HelpPrintsTheUsageAndNeedsNoDevice)
{
    testsupport::TempDir dir;
    Outcome r = run_bootbank({"--help"}, dir.file("no-meta"), dir.file("no-boot"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.compare(0, 16, "usage: bootbank "), 0) << r.out;
    EXPECT_NE(r.out.find("bootloader"), std::string::npos);
}

TEST(BootbankUsage, VersionPrintsTheProjectVersionAndNeedsNoDevice)
{
    testsupport::TempDir dir;
    Outcome r = run_bootbank({"--version"}, dir.file("no-meta"), dir.file("no-boot"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string("bootbank ") + KES_VERSION + "\n");
}

// ---- output that cannot be written ----------------------------------------------------

// Runs bootbank with its standard output on /dev/full or closed; the status.
int run_with_lost_output(const std::vector<std::string> &args, const std::string &meta,
                         const std::string &boot, bool closed)
{
    std::string script = "BOOTBANK_META_DEVICE='" + meta + "' BOOTBANK_BOOT_DEVICE='" + boot +
                         "' exec \"$0\" \"$@\" " + (closed ? ">&-" : ">/dev/full");
    std::vector<std::string> argv_text = testsupport::command_line({testsupport::bin("bootbank")});
    std::vector<std::string> full{"/bin/sh", "-c", script};
    full.insert(full.end(), argv_text.begin(), argv_text.end());
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : full)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(BootbankOutput, LinesThatCannotBeWrittenEndWithStatusOne)
{
    struct Case {
        std::vector<std::string> args;
        bool closed;
    };
    const Case cases[] = {
        {{}, false}, {{"b"}, false}, {{}, true}, {{"b"}, true}, {{"t", "3"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.args.empty() ? "show" : c.args[0]) +
                     (c.closed ? " closed" : " full"));
        testsupport::TempDir dir;
        Bytes meta = meta_image();
        testsupport::write_file(dir.file("meta.img"), meta);
        testsupport::write_file(dir.file("boot.img"), boot_image());
        EXPECT_EQ(
            run_with_lost_output(c.args, dir.file("meta.img"), dir.file("boot.img"), c.closed), 1);
        EXPECT_TRUE(testsupport::read_file(dir.file("meta.img")) == meta) << "metadata changed";
    }
}

// ---- the display -------------------------------------------------------------------

struct ShowCase {
    const char *name;
    uint32_t version;
    uint32_t set1;
    uint32_t set2;
    std::string out;
};

std::string show_text(const char *version, const char *set1, const char *set2)
{
    return std::string("gen_flags\n"
                       " magic1      deadbeef\n"
                       " magic2      01020304\n"
                       " version     ") +
           version +
           "\n"
           " flags       800000a0\n"
           "suu_meta set1\n"
           " flags       " +
           set1 + "\nsuu_meta set2\n flags       " + set2 + "\n";
}

const ShowCase kShowCases[] = {
    {"valid_and_both", 7, 0, 3, show_text("7", "00000000 ( VALID )", "00000003 ( TEST  BOOT )")},
    {"test_and_boot", 0xffffffff, 1, 2, show_text("-1", "00000001 ( TEST )", "00000002 ( BOOT )")},
    {"no_known_bit", 0x80000000, 4, 0xfffffffe,
     show_text("-2147483648", "00000004 ()", "fffffffe ( BOOT )")},
    {"all_bits", 0, 0xffffffff, 5, show_text("0", "ffffffff ( TEST  BOOT )", "00000005 ( TEST )")},
};

void PrintTo(const ShowCase &c, std::ostream *os)
{
    *os << c.name;
}

class BootbankShow : public ::testing::TestWithParam<ShowCase>
{
};

TEST_P(BootbankShow, Lines)
{
    const ShowCase &c = GetParam();
    testsupport::TempDir dir;
    Bytes meta = meta_image();
    put32(meta, kGenVersion, c.version);
    put32(meta, kSet1Flags, c.set1);
    put32(meta, kSet2Flags, c.set2);
    testsupport::write_file(dir.file("meta.img"), meta);

    Outcome r = run_bootbank({}, dir.file("meta.img"), dir.file("no-boot"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(testsupport::read_file(dir.file("meta.img")), meta);
}

INSTANTIATE_TEST_SUITE_P(Table, BootbankShow, ::testing::ValuesIn(kShowCases),
                         [](const ::testing::TestParamInfo<ShowCase> &info) {
                             return name_of(info.param.name);
                         });

// One image through several runs: each run reads what the last one wrote.
TEST(BootbankSequence, ChangesShowInTheNextRun)
{
    testsupport::TempDir dir;
    std::string meta = dir.file("meta.img");
    testsupport::write_file(meta, meta_image());
    std::string boot = dir.file("no-boot");

    struct Step {
        std::vector<std::string> args;
        const char *set1;
        const char *set2;
    } steps[] = {
        {{"t", "1"}, "00000001 ( TEST )", "00000003 ( TEST  BOOT )"},
        {{"v", "2"}, "00000001 ( TEST )", "00000000 ( VALID )"},
        {{"i", "2"}, "00000001 ( TEST )", "00000003 ( TEST  BOOT )"},
        {{"v", "1"}, "00000000 ( VALID )", "00000003 ( TEST  BOOT )"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.args[0] + " " + s.args[1]);
        Outcome change = run_bootbank(s.args, meta, boot);
        ASSERT_EQ(change.status, 0);
        Outcome shown = run_bootbank({}, meta, boot);
        EXPECT_EQ(shown.out, show_text("7", s.set1, s.set2));
    }
}

// ---- the bootloader version block ---------------------------------------------------

struct VersionCase {
    const char *name;
    std::function<void(Bytes &)> make; // changes the good boot image
    int status;
    std::string out; // exact, or only the message of the fatal form when fatal is set
    bool fatal;
};

const VersionCase kVersionCases[] = {
    {"good", {}, 0, "Bootloader version 2.05-17 rel\n", false},
    {"signed_numbers",
     [](Bytes &b) {
         put32(b, kBootBlock + 8, uint32_t(-1));
         put32(b, kBootBlock + 12, 123);
         put32(b, kBootBlock + 16, uint32_t(-2));
     },
     0, "Bootloader version -1.123--2 rel\n", false},
    {"empty_text", [](Bytes &b) { b[kBootBlock + 20] = '\0'; }, 0, "Bootloader version 2.05-17 \n",
     false},
    // No terminator within the field: the 240 bytes and nothing after them.
    {"unterminated_text", [](Bytes &b) { std::memset(&b[kBootBlock + 20], 'A', 240 + 100); }, 0,
     "Bootloader version 2.05-17 " + std::string(240, 'A') + "\n", false},
    // The text comes from the medium: what would move the cursor, clear the
    // screen or forge a line is shown escaped, never sent to the terminal.
    {"control_bytes_escaped",
     [](Bytes &b) { std::memcpy(&b[kBootBlock + 20], "r\033[2J\r\nx\tz\177", 12); }, 0,
     "Bootloader version 2.05-17 r\\x1b[2J\\r\\nx\\tz\\x7f\n", false},
    {"block_at_end_of_file", [](Bytes &b) { b.resize(kBootBlock + 260); }, 0,
     "Bootloader version 2.05-17 rel\n", false},
    {"wrong_magic", [](Bytes &b) { put32(b, kBootBlock, 0xFEEDFEDF); }, 1,
     "invalid bootloader magic", true},
    {"byte_swapped_magic", [](Bytes &b) { put32(b, kBootBlock, 0xDEFEEDFE); }, 1,
     "invalid bootloader magic", true},
    {"wrong_layout_version", [](Bytes &b) { put32(b, kBootBlock + 4, 2); }, 1,
     "invalid bootloader version info", true},
    {"layout_version_0", [](Bytes &b) { put32(b, kBootBlock + 4, 0); }, 1,
     "invalid bootloader version info", true},
    {"short_block", [](Bytes &b) { b.resize(kBootBlock + 259); }, 1,
     "could not read bootloader version data", true},
    {"file_ends_before_block", [](Bytes &b) { b.resize(100); }, 1,
     "could not read bootloader version data", true},
    {"empty_file", [](Bytes &b) { b.clear(); }, 1, "could not read bootloader version data", true},
};

void PrintTo(const VersionCase &c, std::ostream *os)
{
    *os << c.name;
}

class BootbankVersion : public ::testing::TestWithParam<VersionCase>
{
};

TEST_P(BootbankVersion, Print)
{
    const VersionCase &c = GetParam();
    testsupport::TempDir dir;
    Bytes meta = meta_image();
    Bytes boot = boot_image();
    if (c.make) c.make(boot);
    testsupport::write_file(dir.file("meta.img"), meta);
    testsupport::write_file(dir.file("boot.img"), boot);

    Outcome r = run_bootbank({"b"}, dir.file("meta.img"), dir.file("boot.img"));
    EXPECT_EQ(r.status, c.status);
    if (c.fatal)
        EXPECT_TRUE(fatal_form(r.out, c.out));
    else
        EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(testsupport::read_file(dir.file("meta.img")), meta);
    EXPECT_EQ(testsupport::read_file(dir.file("boot.img")), boot);
}

INSTANTIATE_TEST_SUITE_P(Table, BootbankVersion, ::testing::ValuesIn(kVersionCases),
                         [](const ::testing::TestParamInfo<VersionCase> &info) {
                             return name_of(info.param.name);
                         });

// ---- devices that fail ---------------------------------------------------------------

enum class Device {
    Image,     // the good image of its kind
    Missing,   // no such file
    Directory, // opens for reading, every read fails
    Short,     // one byte less than the tool reads
    Limited,   // the good image, but writes stop two bytes into set 1's sector
    Zero,      // /dev/zero: reads zeros, takes writes, cannot be flushed
    StdinPipe, // a pipe (through /proc/self/fd/0): reads work, positioning fails
    Busy,      // an executable that is running: cannot be opened for writing
};

struct FaultCase {
    const char *name;
    Device meta;
    Device boot;
    std::vector<std::string> args;
    int status;
    std::string out; // exact, or only the message of the fatal form when fatal is set
    bool fatal;
    std::function<void(Bytes &)> change; // what a successful run does to the image, or empty
};

const FaultCase kFaultCases[] = {
    {"meta_missing_show",
     Device::Missing,
     Device::Image,
     {},
     1,
     "error opening file, error No such file or directory(2)\n",
     false,
     {}},
    {"meta_missing_even_b",
     Device::Missing,
     Device::Image,
     {"b"},
     1,
     "error opening file, error No such file or directory(2)\n",
     false,
     {}},
    {"meta_missing_t1",
     Device::Missing,
     Device::Image,
     {"t", "1"},
     1,
     "error opening file, error No such file or directory(2)\n",
     false,
     {}},
    {"meta_missing_before_255",
     Device::Missing,
     Device::Image,
     {"t"},
     1,
     "error opening file, error No such file or directory(2)\n",
     false,
     {}},
    {"meta_unreadable",
     Device::Directory,
     Device::Image,
     {},
     1,
     "could not read meta data, error Is a directory(21)\n",
     false,
     {}},
    {"meta_short_show", Device::Short, Device::Image, {}, 1, "could not read meta data", true, {}},
    {"meta_short_b", Device::Short, Device::Image, {"b"}, 1, "could not read meta data", true, {}},
    {"meta_short_t1",
     Device::Short,
     Device::Image,
     {"t", "1"},
     1,
     "could not read meta data",
     true,
     {}},
    {"meta_write_fails",
     Device::Limited,
     Device::Image,
     {"t", "1"},
     1,
     "could not write meta data, error File too large(27)\n",
     false,
     {}},
    {"meta_flush_fails",
     Device::Zero,
     Device::Image,
     {"s", "1"},
     1,
     "could not flush meta data, error Invalid argument(22)\n",
     false,
     {}},
    {"meta_seek_fails",
     Device::StdinPipe,
     Device::Image,
     {"v", "2"},
     1,
     "seek error, error Illegal seek(29)\n",
     false,
     {}},
    {"meta_open_for_write_fails",
     Device::Busy,
     Device::Image,
     {"i", "1"},
     1,
     "error opening file, error Text file busy(26)\n",
     false,
     {}},
    {"meta_invalid_set_writes_nothing",
     Device::Limited,
     Device::Image,
     {"t", "9"},
     0,
     "set 9 invalid\n",
     false,
     {}},
    {"boot_missing",
     Device::Image,
     Device::Missing,
     {"b"},
     1,
     "error opening file, error No such file or directory(2)\n",
     false,
     {}},
    {"boot_unreadable",
     Device::Image,
     Device::Directory,
     {"b"},
     1,
     "could not read bootloader version data, error Is a directory(21)\n",
     false,
     {}},
    {"boot_seek_fails",
     Device::Image,
     Device::StdinPipe,
     {"b"},
     1,
     "seek error, error Illegal seek(29)\n",
     false,
     {}},
    {"boot_not_read_without_b",
     Device::Image,
     Device::Missing,
     {"t", "2"},
     0,
     "",
     false,
     set_word(kSet2Flags, 1)},
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}

class BootbankFault : public ::testing::TestWithParam<FaultCase>
{
};

TEST_P(BootbankFault, FatalForm)
{
    const FaultCase &c = GetParam();
    testsupport::TempDir dir;
    std::unique_ptr<BusyExecutable> busy;
    std::string stdin_data;
    std::string image_path; // the metadata file to compare afterwards, if any
    Bytes image_before;

    auto place = [&](Device kind, const std::string &name, const Bytes &good) -> std::string {
        std::string path = dir.file(name);
        switch (kind) {
        case Device::Image:
        case Device::Short: {
            Bytes bytes = good;
            if (kind == Device::Short) bytes.resize(1535);
            testsupport::write_file(path, bytes);
            return path;
        }
        case Device::Missing:
            return path;
        case Device::Directory:
            mkdir(path.c_str(), 0700);
            return path;
        case Device::Limited:
            testsupport::write_file(path, good);
            return path;
        case Device::Zero:
            return "/dev/zero";
        case Device::StdinPipe:
            stdin_data = good;
            return "/proc/self/fd/0";
        case Device::Busy:
            busy = std::make_unique<BusyExecutable>(path);
            return path;
        }
        return path;
    };
    std::string meta = place(c.meta, "meta.img", meta_image());
    std::string boot = place(c.boot, "boot.img", boot_image());
    if (c.meta == Device::Image || c.meta == Device::Short || c.meta == Device::Busy) {
        image_path = meta;
        image_before = testsupport::read_file(meta);
    }

    rlim_t limit = c.meta == Device::Limited ? 512 + 2 : kNoFileSizeLimit;
    Outcome r = run_bootbank(c.args, meta, boot, stdin_data, limit);
    EXPECT_EQ(r.status, c.status);
    if (c.fatal)
        EXPECT_TRUE(fatal_form(r.out, c.out));
    else
        EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    if (!image_path.empty()) {
        Bytes want = image_before;
        if (c.change) c.change(want);
        EXPECT_EQ(testsupport::read_file(image_path), want);
    }
    if (c.meta == Device::Limited) {
        // A failed write is not undone: what got through stays, nothing more.
        Bytes want = meta_image();
        if (c.status != 0) want[512] = '\x01';
        EXPECT_EQ(testsupport::read_file(meta), want);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BootbankFault, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase> &info) {
                             return name_of(info.param.name);
                         });

// Exactly three sectors is a whole metadata partition; the write of set 1
// changes its flags word only.
TEST(BootbankExactImage, WritesOnlySetOne)
{
    testsupport::TempDir dir;
    Bytes meta = meta_image();
    meta.resize(1536);
    testsupport::write_file(dir.file("meta.img"), meta);
    Outcome r = run_bootbank({"t", "1"}, dir.file("meta.img"), dir.file("no-boot"));
    EXPECT_EQ(r.status, 0);
    put32(meta, kSet1Flags, 1);
    EXPECT_EQ(testsupport::read_file(dir.file("meta.img")), meta);
}

// ---- two runs at once ---------------------------------------------------------

// The metadata on a loop device, as on the device's own block device, or on
// an image file where no loop device can be made (no loop driver, not root).
class MetaDevice
{
  public:
    MetaDevice()
    {
        image_ = dir_.file("meta.img");
        testsupport::write_file(image_, meta_image());
        testsupport::RunResult r = testsupport::run({"losetup", "--find", "--show", image_});
        if (r.status == 0 && r.output.compare(0, 9, "/dev/loop") == 0)
            loop_ = r.output.substr(0, r.output.find('\n'));
    }
    ~MetaDevice()
    {
        if (!loop_.empty()) testsupport::run({"losetup", "--detach", loop_});
    }
    MetaDevice(const MetaDevice &) = delete;
    MetaDevice &operator=(const MetaDevice &) = delete;

    const std::string &path() const { return loop_.empty() ? image_ : loop_; }
    Bytes bytes() const
    {
        int fd = open(path().c_str(), O_RDONLY | O_CLOEXEC);
        Bytes b(kMetaImageSize, '\0');
        ssize_t n = fd >= 0 ? pread(fd, &b[0], b.size(), 0) : -1;
        if (fd >= 0) close(fd);
        b.resize(n > 0 ? size_t(n) : 0);
        return b;
    }
    std::string boot() const { return dir_.file("boot.img"); }
    const testsupport::TempDir &dir() const { return dir_; }

  private:
    testsupport::TempDir dir_;
    std::string image_;
    std::string loop_;
};

// The lock another bootbank run holds on the metadata device while it
// changes (exclusive) or shows (shared) the metadata.
class HeldLock
{
  public:
    HeldLock(const std::string &path, int how) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        EXPECT_GE(fd_, 0) << path;
        EXPECT_EQ(flock(fd_, how), 0) << std::strerror(errno);
    }
    ~HeldLock() { release(); }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;
    void release()
    {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

const std::string kBusyLine = " is in use by another bootbank run; gave up after 200 ms\n";

struct LockCase {
    const char *name;
    int held;                      // LOCK_EX: another run changes; LOCK_SH: it shows
    std::vector<std::string> args; // the second run
    int status;
    std::string out;
    bool busy; // the second run gave up with the busy line
    std::function<void(Bytes &)> change;
};

void PrintTo(const LockCase &c, std::ostream *os)
{
    *os << c.name;
}

const LockCase kLockCases[] = {
    {"changer_waits_for_changer", LOCK_EX, {"t", "1"}, 1, "", true, {}},
    {"general_block_waits_for_changer", LOCK_EX, {"s", "1"}, 1, "", true, {}},
    {"display_waits_for_changer", LOCK_EX, {}, 1, "", true, {}},
    {"version_waits_for_changer", LOCK_EX, {"b"}, 1, "", true, {}},
    {"changer_waits_for_display", LOCK_SH, {"v", "2"}, 1, "", true, {}},
    {"displays_side_by_side", LOCK_SH, {}, 0, kShowFixture, false, {}},
    {"version_beside_display", LOCK_SH, {"b"}, 0, "Bootloader version 2.05-17 rel\n", false, {}},
    // A usage error touches no device, so it takes no lock either.
    {"usage_error_needs_no_lock", LOCK_EX, {"x"}, 2, "", false, {}},
};

class BootbankLock : public ::testing::TestWithParam<LockCase>
{
};

// While another run holds the metadata device, a second one waits for it as
// long as BOOTBANK_LOCK_WAIT_MS says, then ends with status 1 and one line,
// having written nothing.
TEST_P(BootbankLock, SecondRunWaitsThenGivesUp)
{
    const LockCase &c = GetParam();
    MetaDevice device;
    testsupport::write_file(device.boot(), boot_image());
    Bytes before = device.bytes();
    HeldLock held(device.path(), c.held);
    Outcome r = run_bootbank(c.args, device.path(), device.boot(), "", kNoFileSizeLimit,
                             {"BOOTBANK_LOCK_WAIT_MS=200"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.busy) {
        EXPECT_EQ(r.err, "bootbank: " + device.path() + kBusyLine);
    } else if (c.status == 0) {
        EXPECT_EQ(r.err, "");
    }
    Bytes want = before;
    if (c.change) c.change(want);
    EXPECT_EQ(device.bytes(), want);
}

INSTANTIATE_TEST_SUITE_P(Table, BootbankLock, ::testing::ValuesIn(kLockCases),
                         [](const ::testing::TestParamInfo<LockCase> &info) {
                             return name_of(info.param.name);
                         });

// A lock that another run waits for on the metadata device: a "->" line of
// the kernel's lock table with the waiter's process id.
bool waits_for_lock(int pid)
{
    std::string table = testsupport::read_file("/proc/locks");
    const std::string id = " " + std::to_string(pid) + " ";
    size_t at = 0;
    while ((at = table.find("->", at)) != std::string::npos) {
        size_t end = table.find('\n', at);
        if (table.substr(at, end - at).find(id) != std::string::npos) return true;
        at = end;
    }
    return false;
}

// Two changers at once: the second waits while the first holds the device
// and makes its change once the first is done, on top of the first's.
TEST(BootbankLockSequence, SecondChangerGoesOnOnceTheFirstEnds)
{
    MetaDevice device;
    auto held = std::make_unique<HeldLock>(device.path(), LOCK_EX);
    // The first changer's write, made while it holds the device.
    {
        int fd = open(device.path().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const unsigned char test_flag[4] = {1, 0, 0, 0};
        EXPECT_EQ(pwrite(fd, test_flag, 4, kSet1Flags), 4);
        EXPECT_EQ(fsync(fd), 0);
        close(fd);
    }
    testsupport::Process second({testsupport::bin("bootbank"), "t", "2"},
                                {{"BOOTBANK_META_DEVICE", device.path()},
                                 {"BOOTBANK_BOOT_DEVICE", device.boot()},
                                 {"BOOTBANK_LOCK_WAIT_MS", "60000"}});
    ASSERT_TRUE(testsupport::wait_until([&] { return waits_for_lock(second.pid()); },
                                        testsupport::milliseconds(20000)))
        << second.output();
    EXPECT_TRUE(second.running());
    held->release();
    EXPECT_EQ(second.wait_exit(testsupport::milliseconds(20000)), 0) << second.output();
    EXPECT_EQ(second.output(), "");
    Bytes want = meta_image();
    put32(want, kSet1Flags, 1);
    put32(want, kSet2Flags, 1);
    EXPECT_EQ(device.bytes(), want);
}

} // namespace
