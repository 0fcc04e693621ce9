#include "kes_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kes
{
namespace
{

// The loop shared by write_all and send_all: op writes what it can of the
// rest and returns write(2)'s kind of count.
template <typename Op> bool put_all(const void *data, size_t len, size_t *written, Op op)
{
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    bool ok = true;
    while (done < len) {
        ssize_t n = op(p + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing would loop for ever; it leaves no
            // error number of its own, so it gets one.
            if (n == 0) errno = EIO;
            ok = false;
            break;
        }
        done += size_t(n);
    }
    if (written) *written = done;
    return ok;
}

} // namespace

bool write_all(int fd, const void *data, size_t len, size_t *written)
{
    return put_all(data, len, written, [fd](const char *p, size_t n) { return ::write(fd, p, n); });
}

bool send_all(int fd, const void *data, size_t len, int flags, size_t *written)
{
    return put_all(data, len, written,
                   [fd, flags](const char *p, size_t n) { return ::send(fd, p, n, flags); });
}

ssize_t read_full(int fd, void *buf, size_t len)
{
    char *p = static_cast<char *>(buf);
    size_t got = 0;
    while (got < len) {
        ssize_t n = ::read(fd, p + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += size_t(n);
    }
    return ssize_t(got);
}

} // namespace kes
