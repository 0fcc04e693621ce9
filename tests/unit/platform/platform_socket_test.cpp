// The non-blocking client socket against a real listener on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "test_support.h"
#include "vorn_socket.h"

namespace
{

// True means only that a read will not block: poll reports POLLHUP and POLLERR without being
// asked, so a closed or failed connection wakes it as data does. After 5 seconds of nothing it
// gives false.
bool readable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
}

TEST(Socket, ConnectsWithoutBlockingAndCarriesData)
{
    int port = testsupport::free_tcp_port();
    int lst = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lst, 0);
    int one = 1;
    setsockopt(lst, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lst, (struct sockaddr *)&sa, sizeof sa), 0);
    // From here the kernel completes handshakes by itself, so the client can connect before
    // accept() is called further down in this same thread.
    ASSERT_EQ(listen(lst, 1), 0);

    int fd = socket_create_client_nonblocking(("tcp*127.0.0.1*" + std::to_string(port)).c_str());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    int peer = accept(lst, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(write(peer, "OK\r\n", 4), 4);
    ASSERT_TRUE(readable(fd));
    char buf[16];
    EXPECT_EQ(read(fd, buf, sizeof buf), 4);
    close(peer); // lost connection: readable without data
    ASSERT_TRUE(readable(fd));
    EXPECT_EQ(read(fd, buf, sizeof buf), 0);
    close(fd);
    close(lst);
}

TEST(Socket, RefusedConnectionReadsWithoutData)
{
    int port = testsupport::free_tcp_port(); // nobody listens
    int fd = socket_create_client_nonblocking(("tcp*127.0.0.1*" + std::to_string(port)).c_str());
    ASSERT_GE(fd, 0);
    // The refusal surfaces here as an error or hang-up event, not as a failed create call, and the
    // read then gives -1 or 0.
    ASSERT_TRUE(readable(fd));
    char buf[4];
    EXPECT_LE(read(fd, buf, sizeof buf), 0);
    close(fd);
}

TEST(Socket, MalformedAddressesGiveNoSocket)
{
    // Each entry spoils one part: separators, protocol, host or port. 70000 is above the highest
    // port, 65535, and "5x" starts like a number but does not end as one.
    for (const char *a :
         {"", "tcp", "tcp*", "tcp*127.0.0.1", "tcp*127.0.0.1*", "udp*127.0.0.1*5",
          "tcp*127.0.0.1*0", "tcp*127.0.0.1*70000", "tcp*127.0.0.1*5x", "tcp**5454"})
        EXPECT_LT(socket_create_client_nonblocking(a), 0) << a;
    EXPECT_LT(socket_create_client_nonblocking(nullptr), 0);
}

} // namespace
