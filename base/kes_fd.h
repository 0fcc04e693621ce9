// An owning file descriptor. Header only.
#ifndef KES_BASE_FD_H
#define KES_BASE_FD_H

#include <unistd.h>

namespace kes
{

// Owns one open descriptor and closes it when it goes out of scope. It can be
// moved, never copied. kNoFd marks "owns none".
class Fd
{
  public:
    static constexpr int kNoFd = -1;

    explicit Fd(int fd = kNoFd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }

    bool valid() const { return fd_ >= 0; }
    int get() const { return fd_; }
    // Gives the descriptor up without closing it; the caller owns it then.
    int release()
    {
        int fd = fd_;
        fd_ = kNoFd;
        return fd;
    }
    // Closes the descriptor held (the result is lost) and takes fd.
    void reset(int fd = kNoFd)
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes the descriptor now and returns close(2)'s result (0, or -1 with
    // errno set), for a write path where a failed close can be the first sign
    // of a lost write. Owns none afterwards; -1 with EBADF when it owned none.
    int close() { return ::close(release()); }

  private:
    int fd_;
};

} // namespace kes

#endif
