// The one loop for whole writes and whole reads on a descriptor: it goes on
// after EINTR and after short counts, so callers see either all the bytes or
// a failure. And the one way a program replaces a file it keeps its state in.
#ifndef KES_BASE_IO_H
#define KES_BASE_IO_H

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace kes
{

// Writes the len bytes at data to fd with write(2). True once all are
// written. False when a write failed (errno says why, EAGAIN included for a
// non-blocking descriptor that is full) or took nothing (errno EIO); then
// *written, when given, holds the bytes that did go out, so a caller can wait
// and go on with the rest.
bool write_all(int fd, const void *data, size_t len, size_t *written = nullptr);

// The same with send(2) and its flags (MSG_NOSIGNAL for a peer that may be
// gone, MSG_DONTWAIT for "as much as it takes now").
bool send_all(int fd, const void *data, size_t len, int flags, size_t *written = nullptr);

// The same for a text held as a string.
inline bool write_all(int fd, std::string_view data)
{
    return write_all(fd, data.data(), data.size());
}
inline bool send_all(int fd, std::string_view data, int flags)
{
    return send_all(fd, data.data(), data.size(), flags);
}

// Reads from fd until len bytes are in buf or the end of the file. Returns
// the bytes read, fewer than len only at the end of the file, or -1 when a
// read failed (errno says why; what was read before is in buf).
ssize_t read_full(int fd, void *buf, size_t len);

// Writes data as the whole new content of the file at path: first into
// path + ".tmp" (created or truncated, given mode exactly, whatever the umask
// or a temporary file left behind said), then synced and renamed over path.
// A reader, or a start after a crash, sees the old file or the new one, never
// a part; the new file has mode, whatever the old one had. True once renamed;
// false when a step failed (errno says why), path then unchanged and the
// temporary file removed.
bool replace_file(const std::string &path, std::string_view data, mode_t mode);

} // namespace kes

#endif
