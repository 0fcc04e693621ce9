// Standard error of this process into a file (a private one unless named)
// for the life of the object, with VORN_LOG=stderr meanwhile, so that the
// platform's log lines can be read back; the previous standard error and VORN_LOG come back at the
// end. Header only.
#ifndef KES_TEST_STDERR_CAPTURE_H
#define KES_TEST_STDERR_CAPTURE_H

#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace testsupport
{

class StderrToFile
{
  public:
    // Into a file of its own, removed with the object.
    StderrToFile() : StderrToFile(std::make_unique<TempDir>()) {}
    explicit StderrToFile(const std::string &path) { start(path); }
    ~StderrToFile()
    {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        if (had_log_)
            setenv("VORN_LOG", saved_log_.c_str(), 1);
        else
            unsetenv("VORN_LOG");
    }
    StderrToFile(const StderrToFile &) = delete;
    StderrToFile &operator=(const StderrToFile &) = delete;

    // What was written to standard error so far.
    std::string text() const { return read_file(path_); }

  private:
    explicit StderrToFile(std::unique_ptr<TempDir> dir) : own_(std::move(dir))
    {
        start(own_->file("stderr"));
    }
    void start(const std::string &path)
    {
        path_ = path;
        const char *log = std::getenv("VORN_LOG");
        had_log_ = log != nullptr;
        if (had_log_) saved_log_ = log;
        std::fflush(stderr);
        saved_ = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
        setenv("VORN_LOG", "stderr", 1);
    }

    std::unique_ptr<TempDir> own_;
    std::string path_;
    int saved_ = -1;
    bool had_log_ = false;
    std::string saved_log_;
};

} // namespace testsupport

#endif
