// The replacement of a whole file, apart from the write and read loops of
// kes_io.cpp: it works on std::string, and a program that links those loops
// alone (bootbank) needs the C library only.
#include "kes_io.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kes
{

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
