// Log lines, trace switches, fatal stop, signal handlers, console output,
// text helpers and the memory display.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "console_capture.h"
#include "vell.h"

namespace
{

using Capture = testsupport::ConsoleCapture;

// What fn writes to descriptor fd (1 or 2), run in a child process.
std::string output_of(int fd, const std::function<void()> &fn)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    pid_t pid = fork();
    // stdio may still hold text when fn returns, and _exit does not flush it, hence the fflush.
    // _exit also keeps the child from running the exit handlers it inherited from the test
    // program.
    if (pid == 0) {
        dup2(p[1], fd);
        close(p[0]);
        fn();
        fflush(stdout);
        _exit(0);
    }
    // While the parent holds its own copy of the write end, read() would never report end of
    // stream and the loop below would hang.
    close(p[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(p[0]);
    int st;
    // Waiting comes after reading: a child that writes more than the pipe holds blocks until
    // someone reads, so waiting first could deadlock.
    waitpid(pid, &st, 0);
    return out;
}

TEST(VellConsole, PrintfFormatsAndPutsWritesUnchanged)
{
    Capture cap;
    struct Case {
        std::string got, want;
    };
    std::vector<Case> cases;
    // The print call is the argument n, so it has run before this body starts and take() finds
    // exactly its text. The returned count must equal the length of that text.
    auto add = [&](int n, const char *want) {
        EXPECT_EQ(n, (int)strlen(want));
        cases.push_back({cap.take(), want});
    };
    add(vell_printf("%s|%c|%d|%u|%x", "ab", 'z', -12, 4000000000u, 0xbeefu),
        "ab|z|-12|4000000000|beef");
    add(vell_printf("[%6s][%-6s][%.2s][%-4d][%04x]", "ab", "ab", "abcdef", 7, 0x1fu),
        "[    ab][ab    ][ab][7   ][001f]");
    // "%*s" with 3 and an empty string gives three spaces. With the literal space after it that
    // makes four, as "string" already fills its width of 6. "%.*s" with 2 cuts "xyz" to "xy".
    add(vell_printf("Item \"%s\"%*s %6s: \"%.*s\"\n", "a.b", 3, "", "string", 2, "xyz"),
        "Item \"a.b\"    string: \"xy\"\n");
    add(vell_puts("no line end"), "no line end");
    add(vell_puts("100%s"), "100%s");
    for (auto &c : cases)
        EXPECT_EQ(c.got, c.want);
    // 5000 characters plus the two brackets make 5002: long output is neither cut nor counted
    // short.
    std::string big(5000, 'q');
    EXPECT_EQ(vell_printf("<%s>", big.c_str()), 5002);
    EXPECT_EQ(cap.take(), "<" + big + ">");
}

TEST(VellConsole, SinksNestAndRestore)
{
    Capture outer;
    vell_puts("1");
    {
        // The inner capture takes over until its scope ends, then output goes back to the outer
        // one, which therefore holds "1" and "3" but not "2".
        Capture inner;
        vell_puts("2");
        EXPECT_EQ(inner.text(), "2");
    }
    vell_puts("3");
    EXPECT_EQ(outer.text(), "13");
}

TEST(VellConsole, StandardOutputInCallOrderWithStdio)
{
    // stdio can hold "a" back in its buffer until a flush. Were vell_printf to write to the
    // descriptor directly, "b1" could overtake it, so the expected order needs both to go through
    // the same buffer or to flush.
    std::string out = output_of(1, [] {
        printf("a");
        vell_printf("b%d", 1);
        printf("c");
        vell_puts("d");
        fputs("e", stdout);
    });
    EXPECT_EQ(out, "ab1cde");
}

TEST(VellText, Snprintf)
{
    // The result is the number of characters stored, not the length the text would have had as
    // with the standard snprintf: "hello" in 5 bytes gives 4 and "hell".
    struct Case {
        size_t size;
        const char *text;
        int result;
        const char *dest;
    } cases[] = {
        {16, "hello", 5, "hello"}, {6, "hello", 5, "hello"}, {5, "hello", 4, "hell"},
        {1, "hello", 0, ""},       {16, "", 0, ""},
    };
    for (auto &c : cases) {
        char buf[16];
        memset(buf, 'X', sizeof buf);
        EXPECT_EQ(vell_snprintf(buf, c.size, "%s", c.text), c.result) << c.size;
        EXPECT_STREQ(buf, c.dest) << c.size;
    }
    char untouched[4] = "abc";
    // With size 0 there is no room even for the terminator, so the buffer must stay as it was.
    EXPECT_EQ(vell_snprintf(untouched, 0, "%s", "zzz"), 0);
    EXPECT_STREQ(untouched, "abc");
    char num[4];
    EXPECT_EQ(vell_snprintf(num, sizeof num, "%d", 123456), 3);
    EXPECT_STREQ(num, "123");
}

TEST(VellText, StrlcpyAndStrlcat)
{
    // Here the result is the full length wanted, whatever fits: "ab" plus "cdefghij" gives 10,
    // while 8 bytes hold only "abcdefg". A result of at least size tells the caller that the text
    // was cut.
    struct Case {
        const char *start; // strlcat: initial content; strlcpy: nullptr
        const char *src;
        size_t size;
        size_t result;
        const char *dest;
    } cases[] = {
        {nullptr, "abc", 8, 3, "abc"},     {nullptr, "abcdefgh", 8, 8, "abcdefg"},
        {nullptr, "abc", 1, 3, ""},        {nullptr, "", 8, 0, ""},
        {"ab", "cd", 8, 4, "abcd"},        {"ab", "cdefghij", 8, 10, "abcdefg"},
        {"abcdefg", "h", 8, 8, "abcdefg"}, {"", "xyz", 3, 3, "xy"},
    };
    for (auto &c : cases) {
        char buf[16];
        // The filler makes a write past the end visible. The largest size is 8, so buf[c.size]
        // lies inside the array, and no initial content reaches that byte.
        memset(buf, 'X', sizeof buf);
        size_t r;
        if (c.start) {
            strcpy(buf, c.start);
            r = vell_strlcat(buf, c.src, c.size);
        } else {
            r = vell_strlcpy(buf, c.src, c.size);
        }
        EXPECT_EQ(r, c.result) << c.src;
        EXPECT_STREQ(buf, c.dest) << c.src;
        EXPECT_EQ(buf[c.size], 'X') << "wrote beyond size: " << c.src;
    }
    char keep[2] = {'q', 'q'};
    EXPECT_EQ(vell_strlcpy(keep, "abc", 0), 3u);
    EXPECT_EQ(keep[0], 'q');
    // There is no terminator within the 4 bytes, so the end of the text cannot be found inside
    // size. The last byte is given up for one, where the BSD strlcat would leave the buffer alone.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    vell_strlcat(unterminated, "e", 4);
    EXPECT_EQ(unterminated[3], '\0');
}

TEST(VellLog, StandardErrorLines)
{
    std::string out = output_of(2, [] {
        setenv("VORN_LOG", "stderr", 1);
        vell_slog_open("kes_config_log", 0, 8);
        vell_slog(LOG_ERR, "Unknown cbus request %s\n", "modifyv");
        vell_slog(LOG_INFO, "two\nlines");
        vell_slogd("trace %d", 8);
        vell_slog(42, "odd level\n\n");
    });
    // The child's pid is not known here: compare the lines without it.
    std::vector<std::string> lines;
    // The pid between "[" and "]: " is cut out, so "kes_config_log[123]: err: x" becomes
    // "kes_config_log[]: err: x". The continuation line "lines" has no brackets and is kept whole.
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        std::string line = out.substr(pos, nl - pos);
        size_t open = line.find('['), close = line.find("]: ");
        if (open != std::string::npos && close != std::string::npos)
            line.erase(open + 1, close - open - 1);
        lines.push_back(line);
        pos = nl + 1;
    }
    // Line ends at the end of a format collapse into one, even the two after "odd level". One
    // inside the text starts a line without prefix, and a level without a name is shown as its
    // number.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "kes_config_log[]: err: Unknown cbus request modifyv",
                         "kes_config_log[]: info: two", "lines", "kes_config_log[]: debug: trace 8",
                         "kes_config_log[]: level 42: odd level"}));
}

TEST(VellTrace, SwitchedByVornTrace)
{
    // The first option letter has the value 8 and each later one doubles it: d 8, n 16, r 32, t
    // 64, v 128. So "dv" gives 136, and a bare name or "*" gives all five, 248.
    const char *options = "d: Database\nn: Notification\nr: Records\nt: Timing\nv: Validation\n";
    struct Case {
        const char *env;
        int on, flags;
    } cases[] = {
        {nullptr, 0, 0},
        {"kes_config=d", 1, 8},
        {"kes_config=dv", 1, 8 | 128},
        {"kes_config=nrt", 1, 16 | 32 | 64},
        {"other=d", 0, 0},
        {"other=d,kes_config=n", 1, 16},
        {"kes_config=0x8", 1, 8},
        {"kes_config=", 1, 0},
        {"kes_config", 1, 8 | 16 | 32 | 64 | 128},
        {"kes_config=*", 1, 8 | 16 | 32 | 64 | 128},
        {"kes_configx=d", 0, 0},
    };
    // The variable is changed between calls in one process, so each vell_xtrace_init must read it
    // afresh. "kes_config=" shows that on and flags are separate: tracing is on with no flag set.
    for (auto &c : cases) {
        if (c.env)
            setenv("VORN_TRACE", c.env, 1);
        else
            unsetenv("VORN_TRACE");
        vell_xtrace_t *t = vell_xtrace_init("kes_config", options, 0, 0);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->on, c.on) << (c.env ? c.env : "(unset)");
        EXPECT_EQ(t->flags, c.flags) << (c.env ? c.env : "(unset)");
    }
    // The environment belongs to the whole test program, so the last case must not leak into later
    // tests.
    unsetenv("VORN_TRACE");
}

void restore_terminal()
{
    // write() is async-signal-safe, unlike stdio, which matters because this function also runs
    // when a signal ends the process. The size leaves out the terminating zero.
    const char text[] = "restored\n";
    ssize_t n = write(2, text, sizeof text - 1);
    (void)n;
}

TEST(VellPanicDeathTest, PrintsTheExactMessageAndFails)
{
    setenv("VORN_LOG", "stderr", 1);
    // EXPECT_EXIT runs the statement in a child process and matches the pattern against its
    // standard error, so neither the exit nor a function registered with vell_at_fatal reaches the
    // test program.
    EXPECT_EXIT(vell_panic(VELL_ASSERT_FMT, "vt100", 42), ::testing::ExitedWithCode(1),
                "^\\*\\*\\* ASSERT in vt100 at 42\n$");
    // The pattern fixes the order too: the registered function writes before the message, so the
    // message comes out on a terminal already put back in order.
    EXPECT_EXIT(
        {
            vell_at_fatal(restore_terminal);
            vell_panic("Could not connect to cbus server\n");
        },
        ::testing::ExitedWithCode(1), "^restored\nCould not connect to cbus server\n$");
}

TEST(VellSignalsDeathTest, TermAndIntEndCleanlyAfterTheFatalFunctions)
{
    for (int sig : {SIGTERM, SIGINT}) {
        // ExitedWithCode accepts only a normal exit, so a child killed by the signal itself would
        // fail here even if it had printed "restored".
        EXPECT_EXIT(
            {
                vell_set_default_sig_handlers();
                vell_at_fatal(restore_terminal);
                raise(sig);
                pause();
            },
            ::testing::ExitedWithCode(0), "^restored\n$");
    }
    // SIGPIPE no longer ends the process: the write fails instead.
    EXPECT_EXIT(
        {
            vell_set_default_sig_handlers();
            int p[2];
            if (pipe(p) == 0) {
                // With the only read end closed, the write raises SIGPIPE, whose default action
                // would kill the child. Code 3 means the write returned an error, 4 that the pipe
                // or the write did not behave as planned.
                close(p[0]);
                if (write(p[1], "x", 1) < 0) _exit(3);
            }
            _exit(4);
        },
        ::testing::ExitedWithCode(3), "");
}

// ---- memory display ----

std::string addr(const void *p)
{
    char buf[32];
    // Two hex digits a byte, zero-padded and without "0x", as the dump lines begin: 16 digits
    // where pointers have 8 bytes.
    snprintf(buf, sizeof buf, "%0*lx", (int)(2 * sizeof(void *)), (unsigned long)(uintptr_t)p);
    return buf;
}

// Texts that come from outside (a message path, a setting, a bus subject)
// cannot forge log lines or drive a terminal: the control bytes of every
// argument are written escaped; the format's own text stays as it is.
TEST(VellLog, ControlBytesOfArgumentsAreEscaped)
{
    const std::string many(1500, '\n'); // beyond the first formatting buffer
    std::string manyEscaped;
    for (size_t n = 0; n < many.size(); ++n)
        manyEscaped += "\\n";
    struct Case {
        std::function<void()> log;
        std::string text; // after "name[pid]: level: "
    } cases[] = {
        {[] { vell_slog(LOG_INFO, "Parse ok: %s\n", "/m/ok\nfarcall[1]: info: Parse ok"); },
         "Parse ok: /m/ok\\nfarcall[1]: info: Parse ok\n"},
        {[] { vell_slog(LOG_ERR, "%s", "\x1b[2J\r\t\x7f\x01 end\n"); },
         "\\x1b[2J\\r\\t\\x7f\\x01 end\\n\n"},
        {[] {
             // Width and precision count the raw bytes and the escaping comes after: "a\n" is 2
             // bytes, padded with 3 spaces to 5, and then shows as 6 characters. "%.*s" with 2
             // keeps both bytes of "\re".
             vell_slog(LOG_ERR, "[%5s|%-4s|%.3s|%.*s|%c%c]\n", "a\n", "b", "c\nd", 2, "\re", 'x',
                       '\n');
         },
         "[   a\\n|b   |c\\nd|\\re|x\\n]\n"},
        {[] {
             // Numeric conversions must pass through unharmed, and bytes from 0x80 up are not
             // controls, so UTF-8 letters stay readable.
             vell_slog(LOG_ERR, "%d %u %x %ld %zu %lld %5.1f %% %s", -1, 2u, 255u, -3L, size_t(4),
                       5LL, 2.5, "gr\xc3\xbc\xc3\x9f");
         },
         "-1 2 ff -3 4 5   2.5 % gr\xc3\xbc\xc3\x9f\n"},
        // The format's own line end inside stays; the argument's are escaped.
        {[] { vell_slogd("Header:\n%s", "HTTP/1.1 200 OK\r\n"); },
         "Header:\nHTTP/1.1 200 OK\\r\\n\n"},
        {[&] { vell_slog(LOG_ERR, "%s", many.c_str()); }, manyEscaped + "\n"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(i);
        std::string out = output_of(2, [&] {
            setenv("VORN_LOG", "stderr", 1);
            vell_slog_open("kes_config_log", 0, 8);
            cases[i].log();
        });
        // The first "]: " closes the pid and the next ": " ends the level, so what follows is the
        // message. Searching from the front matters, as the first case carries a forged "]: " in
        // its argument.
        size_t text = out.find("]: ");
        ASSERT_NE(text, std::string::npos) << out;
        text = out.find(": ", text + 3);
        ASSERT_NE(text, std::string::npos) << out;
        EXPECT_EQ(out.substr(text + 2), cases[i].text);
    }
}

TEST(VellDisplay, DataDumpLayout)
{
    // Halfwords and words in the byte order of the device and of the test
    // hosts (little-endian).
    Capture cap;
    // The literal is split because a hex escape takes every hex digit after it: "\x80" directly
    // followed by "0123" would be one oversized escape. The data is 13 + 3 + 10 = 26 bytes, a full
    // line of 16 and one of 10.
    const unsigned char data[] = "Hello, world!\x01\x7f\x80"
                                 "0123456789";
    // Two digits short of a full offset, so z + "00" has the full width. For 0x100 one more zero
    // is dropped.
    std::string z(2 * sizeof(void *) - 2, '0');
    // A short line is padded so that its text column lines up: 6 missing bytes of 3 characters
    // make 18 spaces, before the usual gap of 4.
    vell_data_display('b', data, 26, 0);
    EXPECT_EQ(cap.take(),
              z + "00: 48 65 6c 6c 6f 2c 20 77 6f 72 6c 64 21 01 7f 80    Hello, world!...\n" + z +
                  "10: 30 31 32 33 34 35 36 37 38 39" + std::string(18 + 4, ' ') + "0123456789\n");
    const uint16_t halves[] = {0x1234, 0xabcd, 0x0041};
    // Five missing halfwords of 5 characters give 25 spaces. The text column follows memory, not
    // the printed value: 0x1234 is stored as 34 12 and shows as "4.".
    vell_data_display('h', halves, 6, 0x100);
    EXPECT_EQ(cap.take(),
              z.substr(1) + "100: 1234 abcd 0041" + std::string(25 + 4, ' ') + "4...A.\n");
    const uint32_t words[] = {0xdeadbeef, 0x00000001};
    vell_data_display('0', words, 7, 0); // the last 3 bytes make no whole word
    EXPECT_EQ(cap.take(), z + "00: deadbeef 01 00 00" + std::string(18 + 4, ' ') + ".......\n");
    vell_data_display('b', data, 0, 0);
    EXPECT_EQ(cap.take(), "");
}

TEST(VellDisplay, MemoryDumpStopsAtUnreadableMemory)
{
    long page = sysconf(_SC_PAGESIZE);
    // The second page is made inaccessible, so edge is an exact border: the byte before it can be
    // read, the byte at it cannot.
    char *map = static_cast<char *>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
    char *edge = map + page;
    memcpy(edge - 8, "ABCDEFGH", 8);
    Capture cap;
    // Of 16 bytes asked for, the 8 before the border are shown in a padded line, and the message
    // then names the first address that failed.
    vell_mem_display('b', (unsigned long)(uintptr_t)(edge - 8), 16);
    EXPECT_EQ(cap.take(), addr(edge - 8) + ": 41 42 43 44 45 46 47 48" + std::string(24, ' ') +
                              "    ABCDEFGH\nCannot read memory at 0x" + addr(edge) + "\n");
    // A word that straddles the edge is not shown.
    vell_mem_display('0', (unsigned long)(uintptr_t)(edge - 6), 2);
    // "CDEF" is 43 44 45 46 in memory, so the little-endian word is 46454443. The next word starts
    // at edge - 2 with only two readable bytes, and the message names its start, not the border.
    EXPECT_EQ(cap.take(), addr(edge - 6) + ": 46454443" + std::string(27, ' ') +
                              "    CDEF\nCannot read memory at 0x" + addr(edge - 2) + "\n");
    // Unreadable memory always says so: address 0 in every unit, and units
    // that would run past the end of the address space.
    struct Edge {
        int unit;
        uintptr_t at;
        unsigned long count;
    } edges[] = {
        {'h', 0, 4},
        {'b', 0, 1},
        {'b', 0, 0x100},
        {'0', 0, 1},
        {'0', UINTPTR_MAX - 2, 1},
        {'h', UINTPTR_MAX, 1},
        {'b', UINTPTR_MAX, 1},
        {'0', UINTPTR_MAX - 1, 0xffffffffu},
    };
    // One message is expected whatever the count, even for 0x100 bytes: the dump stops at the
    // first unit it cannot read. A word at UINTPTR_MAX - 2 would need a fourth byte beyond the
    // last address.
    for (const Edge &e : edges) {
        SCOPED_TRACE(std::string(1, static_cast<char>(e.unit)) + " at " +
                     addr(reinterpret_cast<void *>(e.at)));
        vell_mem_display(e.unit, (unsigned long)e.at, e.count);
        EXPECT_EQ(cap.take(),
                  "Cannot read memory at 0x" + addr(reinterpret_cast<void *>(e.at)) + "\n");
    }
    vell_mem_display('b', 0, 0); // nothing asked, nothing shown
    EXPECT_EQ(cap.take(), "");
    // The last units of the address space: the count is cut there instead
    // of wrapping round to address 0.
    vell_mem_display('0', (unsigned long)(UINTPTR_MAX - 3), 10);
    EXPECT_EQ(cap.take(),
              "Cannot read memory at 0x" + addr(reinterpret_cast<void *>(UINTPTR_MAX - 3)) + "\n");
    // Readable memory only: whole lines, nothing more.
    memcpy(map, "0123456789abcdefXY", 18);
    // Nine halfwords are 18 bytes, so the second line holds one unit, and the 7 missing ones of 5
    // characters make the 35 spaces.
    vell_mem_display('h', (unsigned long)(uintptr_t)map, 9);
    EXPECT_EQ(cap.take(), addr(map) +
                              ": 3130 3332 3534 3736 3938 6261 6463 6665    0123456789abcdef\n" +
                              addr(map + 16) + ": 5958" + std::string(35, ' ') + "    XY\n");
    munmap(map, 2 * page);
}

} // namespace

namespace
{

TEST(VellText, EscapeControlsNamesAndCutsLikeSnprintf)
{
    // The length is given because the text contains a zero byte, where a plain C string would end.
    // That byte must come out as \x00 with the "z" after it kept.
    const std::string text("a\x1b[2K\r\n\t\x7f\xc3\xbc\0z", 13);
    const std::string want = "a\\x1b[2K\\r\\n\\t\\x7f\xc3\xbc\\x00z";
    // A null buffer of size 0 only measures: the result is the escaped length without terminator,
    // here 25 for 13 input bytes.
    EXPECT_EQ(vell_escape_controls(nullptr, 0, text.data(), text.size()), want.size());
    char buf[64];
    EXPECT_EQ(vell_escape_controls(buf, sizeof buf, text.data(), text.size()), want.size());
    EXPECT_EQ(std::string(buf), want);
    char small[6];
    // Six bytes hold five characters and the terminator: "a" and the four of "\x1b". The result is
    // still 25, which tells the caller that the text was cut.
    EXPECT_EQ(vell_escape_controls(small, sizeof small, text.data(), text.size()), want.size());
    EXPECT_EQ(std::string(small), want.substr(0, 5));
}

} // namespace
