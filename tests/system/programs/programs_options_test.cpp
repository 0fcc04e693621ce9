// --help, --version and unknown options of every program and stand-in: the
// usage on standard output with status 0, one version line, the usage on
// standard error with status 2; and for the services, that neither option
// starts anything (no bus is there to be reached).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "kes_version.h"
#include "test_support.h"

namespace
{

using testsupport::milliseconds;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs argv with standard output and standard error kept apart, standard
// input from /dev/null and the bus address pointing nowhere.
Outcome run_apart(const std::vector<std::string> &argv)
{
    testsupport::TempDir dir;
    const std::string out_path = dir.file("out"), err_path = dir.file("err");
    std::vector<std::string> line = testsupport::command_line(argv);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        setenv("CBUS_ADDRESS", ("unix:path=" + dir.file("no-bus")).c_str(), 1);
        setenv("VORN_LOG", "stderr", 1);
        std::vector<char *> args;
        for (const std::string &a : line)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    Outcome o;
    int st = 0;
    bool ended = testsupport::wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; },
                                         milliseconds(10000));
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return o;
    }
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    o.out = testsupport::read_file(out_path);
    o.err = testsupport::read_file(err_path);
    return o;
}

struct Program {
    const char *name;
    const char *unknown; // an argument line it refuses
};

// kescfg_cli and bootbank have tests of their own options beside their
// other tests.
const Program kPrograms[] = {
    {"kescfg", "--bogus"},           {"farcall", "--bogus"},     {"vorn-shell", "--bogus"},
    {"atshell-sim", "--bogus"},      {"maincfg-ctl", "--bogus"}, {"maincfg-service", "--bogus"},
    {"settings-service", "--bogus"}, {"sms-deliver", "--bogus"}, {"sendsms-sim", "--bogus"},
};

// gtest shows the parameter by its name, not as a byte dump.
void PrintTo(const Program &p, std::ostream *os)
{
    *os << p.name;
}

class Options : public ::testing::TestWithParam<Program>
{
};

TEST_P(Options, HelpGoesToStandardOutputAndStartsNothing)
{
    const Program &p = GetParam();
    Outcome o = run_apart({testsupport::bin(p.name), "--help"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.rfind(std::string("usage: ") + p.name, 0), 0u) << o.out;
    EXPECT_EQ(o.err, "");
}

TEST_P(Options, VersionIsOneLineWithTheProjectVersion)
{
    const Program &p = GetParam();
    Outcome o = run_apart({testsupport::bin(p.name), "--version"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, std::string(p.name) + " " + KES_VERSION + "\n");
    EXPECT_EQ(o.err, "");
}

TEST_P(Options, UnknownOptionGivesTheUsageOnStandardErrorAndStatus2)
{
    const Program &p = GetParam();
    Outcome o = run_apart({testsupport::bin(p.name), p.unknown});
    EXPECT_EQ(o.status, 2) << o.out << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind(std::string("usage: ") + p.name, 0), 0u) << o.err;
}

TEST(Options, HelpOutputThatCannotBeWrittenIsAFailure)
{
    // /dev/full takes the open but refuses every write.
    for (const char *name : {"kescfg", "farcall", "vorn-shell", "settings-service"}) {
        std::vector<std::string> line =
            testsupport::command_line({testsupport::bin(name), "--version"});
        pid_t pid = fork();
        if (pid == 0) {
            int full = open("/dev/full", O_WRONLY);
            dup2(full, 1);
            std::vector<char *> args;
            for (const std::string &a : line)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        int st = 0;
        ASSERT_TRUE(testsupport::wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; },
                                            milliseconds(10000)));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, Options, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program> &info) {
                             std::string n = info.param.name;
                             for (char &c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

} // namespace
