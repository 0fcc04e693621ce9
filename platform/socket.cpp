// Non-blocking TCP client socket from an address text "tcp*HOST*PORT".
// HOST is a numeric address or a name (getaddrinfo, first stream address);
// PORT is decimal. The connect is started and the descriptor returned at
// once; a connect that fails, at once or later, shows on the descriptor as
// readable with no data (read returns 0 or an error), like a lost
// connection. Negative only when no socket could be made: a malformed
// address, a name that does not resolve, no descriptor.
#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "vell.h"
#include "vorn_socket.h"

extern "C" int socket_create_client_nonblocking(const char *address)
{
    if (!address || strncmp(address, "tcp*", 4) != 0) return -EINVAL;
    std::string rest = address + 4;
    size_t star = rest.rfind('*');
    if (star == std::string::npos || star == 0 || star + 1 >= rest.size()) return -EINVAL;
    std::string host = rest.substr(0, star), port = rest.substr(star + 1);
    char *end = nullptr;
    long p = strtol(port.c_str(), &end, 10);
    if (*end || p <= 0 || p > 65535) return -EINVAL;

    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo *ai = nullptr;
    int r = getaddrinfo(host.c_str(), port.c_str(), &hints, &ai);
    if (r != 0 || !ai) {
        vell_slog(LOG_ERR, "socket: cannot resolve %s: %s\n", host.c_str(), gai_strerror(r));
        return -EHOSTUNREACH;
    }
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int e = errno;
        freeaddrinfo(ai);
        return -e;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) < 0 && errno != EINPROGRESS)
        vell_slogd("socket: connect to %s failed at once: %s\n", address, strerror(errno));
    freeaddrinfo(ai);
    return fd;
}
