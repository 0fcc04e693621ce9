// The test support is what every system test stands on: its waits must see
// output that arrives late, report exits, and its bus must be usable.
#include "real_http_server.h"
#include "kes_io.h"
#include "test_support.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <vector>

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

// What a program under test would read of the machine when its test names
// nothing (an installed package's rules in /etc/kescfg, the shell sockets
// of /run/vorn, the device's own block devices, the system bus) is named
// for it in a private folder instead, which the rules file is absent from.
TEST(Support, ProgramsStartedByATestNameNoPlaceOfTheMachine)
{
    for (const char *var : {"KESCFG_ACCESS_FILE", "VORN_RUN_DIR", "BOOTBANK_META_DEVICE",
                            "BOOTBANK_BOOT_DEVICE", "CBUS_ADDRESS"}) {
        auto r = run({"sh", "-c", std::string("printf %s \"$") + var + "\""});
        ASSERT_EQ(r.status, 0) << var;
        for (const char *machine : {"/etc/", "/run/", "/dev/"})
            EXPECT_EQ(r.output.find(machine), std::string::npos) << var << "=" << r.output;
        EXPECT_NE(r.output, "") << var;
    }
    std::string rules = std::getenv("KESCFG_ACCESS_FILE");
    struct stat st;
    EXPECT_NE(stat(rules.c_str(), &st), 0) << rules << " exists";
    std::string folder = rules.substr(0, rules.rfind('/'));
    ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_mode & 0077, 0u) << folder << " is open to others";
}

// Test programs run in parallel and each starts its servers on ports from
// free_tcp_port(): no port may be handed to two programs that run at the
// same time (the kernel's port-0 choice alone repeats ports freely once the
// probe is closed). Several processes take many ports each and report them
// while they all still run.
TEST(Support, NoPortIsHandedToTwoRunningPrograms)
{
    constexpr int kPrograms = 6, kPorts = 150;
    int results[2], release[2];
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(release), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kPrograms; i++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(results[0]);
            close(release[1]);
            int ports[kPorts];
            for (int &p : ports)
                p = free_tcp_port();
            (void)!write(results[1], ports, sizeof ports);
            char c;
            (void)!read(release[0], &c, 1); // holds its ports until the parent has them all
            _exit(0);
        }
        children.push_back(pid);
    }
    close(results[1]);
    close(release[0]);
    // Every child writes all its ports before it waits, and keeps its end of
    // the pipe open while it waits: read exactly what they send.
    std::map<int, int> seen;
    int got = 0;
    for (int port; got < kPrograms * kPorts; got++) {
        if (kes::read_full(results[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port))
            break;
        seen[port]++;
    }
    close(release[1]);
    close(results[0]);
    for (pid_t pid : children)
        waitpid(pid, nullptr, 0);
    EXPECT_EQ(got, kPrograms * kPorts);
    for (const auto &[p, n] : seen)
        EXPECT_EQ(n, 1) << "port " << p << " handed out " << n << " times";
}

// The status line and body of one plain HTTP/1.0 exchange on loopback, or ""
// when nothing answered.
std::string http_exchange(int port, const std::string &request)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
}

TEST(Support, RealHttpServersServeTheirPrivateRootAndRestartOnTheirPort)
{
    for (HttpServerKind kind : {HttpServerKind::Nginx, HttpServerKind::Lighttpd}) {
        SCOPED_TRACE(RealHttpServer::name(kind));
        int pid = 0;
        {
            RealHttpServer server(kind);
            ASSERT_TRUE(server.running());
            pid = server.pid();
            EXPECT_EQ(server.url("/x"), "http://127.0.0.1:" + std::to_string(server.port()) + "/x");
            write_file(server.root() + "/hello", "hi\n");
            std::string got = http_exchange(server.port(), "GET /hello HTTP/1.0\r\n\r\n");
            EXPECT_EQ(got.substr(8, 5), " 200 ") << got;
            EXPECT_EQ(got.substr(got.size() - 3), "hi\n");
            // WebDAV writes land in the root, parent folders and all where
            // the server makes them (nginx).
            std::string put =
                http_exchange(server.port(), "PUT /w HTTP/1.0\r\nContent-Length: 2\r\n\r\nok");
            EXPECT_EQ(put.substr(8, 5), " 201 ") << put;
            EXPECT_EQ(read_file(server.root() + "/w"), "ok");

            int port = server.port();
            server.stop();
            EXPECT_FALSE(server.running());
            EXPECT_EQ(http_exchange(port, "GET /hello HTTP/1.0\r\n\r\n"), "");
            server.restart();
            EXPECT_EQ(server.port(), port);
            got = http_exchange(port, "GET /w HTTP/1.0\r\n\r\n");
            EXPECT_EQ(got.substr(8, 5), " 200 ") << got;
            EXPECT_NE(server.error_log(), "");
        }
        // Ended and reaped: nothing of it stays behind.
        EXPECT_EQ(kill(pid, 0), -1);
    }
}
