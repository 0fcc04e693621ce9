// The test support is what every system test stands on: its waits must see
// output that arrives late, report exits, and its bus must be usable.
#include "test_support.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace testsupport;
using std::chrono::milliseconds;

TEST(Support, ProcessOutputAndExit)
{
    Process p({"sh", "-c", "echo first; read x; echo got:$x; exit 3"});
    EXPECT_TRUE(p.wait_for_output("first\n"));
    p.write_stdin("hello\n");
    EXPECT_TRUE(p.wait_for_output("got:hello"));
    EXPECT_EQ(p.wait_exit(), 3);
    EXPECT_EQ(p.output(), "first\ngot:hello\n");
}

TEST(Support, RunReportsSignalAndEnvironment)
{
    auto r = run({"sh", "-c", "printf %s \"$KES_X\"; kill -TERM $$"}, {{"KES_X", "v1"}});
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.output, "v1");
}

TEST(Support, WaitForOutputGivesUpAtDeadline)
{
    Process p({"sleep", "5"});
    EXPECT_FALSE(p.wait_for_output("never", milliseconds(50)));
    EXPECT_TRUE(p.running());
}

TEST(Support, PtyChildSeesTerminal)
{
    PtyProcess p({"sh", "-c", "if [ -t 0 ]; then echo tty; fi; read x; echo [$x]"});
    EXPECT_TRUE(p.wait_for_output("tty"));
    p.send("abc\r");
    EXPECT_TRUE(p.wait_for_output("[abc]"));
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST(Support, PrivateBusAnswersAndTempDirIsPrivate)
{
    const std::string &addr = shared_bus_address();
    ASSERT_FALSE(addr.empty());
    EXPECT_EQ(std::string(std::getenv("CBUS_ADDRESS")), addr);
    auto r = run({"busctl", "--address=" + addr, "list", "--no-pager"});
    EXPECT_EQ(r.status, 0) << r.output;
    TempDir a, b;
    EXPECT_NE(a.path(), b.path());
    write_file(a.file("x"), "data");
    EXPECT_EQ(read_file(a.file("x")), "data");
    EXPECT_GT(free_tcp_port(), 0);
}
