// The test support is what every system test stands on: its waits must see
// output that arrives late, report exits, and its bus must be usable.
#include "real_http_server.h"
#include "test_support.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
