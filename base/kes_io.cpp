#include "kes_io.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

bool replace_file(const std::string &path, std::string_view data, mode_t mode)
{
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // The creation mode loses what the umask takes away and an existing file
    // keeps its own; only a regular file is given the mode (anything else
    // there fails at the write or the rename).
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || ::fchmod(fd, mode) == 0) &&
              write_all(fd, data) && ::fsync(fd) == 0;
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
    if (ok) saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return false;
}

} // namespace kes
