#include "bench_child.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kesbench
{

std::string self_dir()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    char *slash = std::strrchr(path, '/');
    if (slash) *slash = '\0';
    return path;
}

Child::Child(const std::vector<std::string> &argv)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0) {
        std::perror("pipe");
        return;
    }
    std::string program = argv.at(0);
    std::string local = self_dir() + "/" + program;
    if (program.find('/') == std::string::npos && access(local.c_str(), X_OK) == 0) program = local;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(p[1], 1);
        std::vector<char *> av;
        for (const auto &a : argv)
            av.push_back(const_cast<char *>(a.c_str()));
        av[0] = const_cast<char *>(program.c_str());
        av.push_back(nullptr);
        execvp(av[0], av.data());
        std::fprintf(stderr, "exec %s: %s\n", av[0], std::strerror(errno));
        _exit(127);
    }
    close(p[1]);
    fd_ = p[0];
}

Child::~Child()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int st;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    if (fd_ >= 0) close(fd_);
}

bool Child::wait_for(const std::string &text, int deadline_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    while (out_.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || fd_ < 0) return false;
        pollfd pfd{fd_, POLLIN, 0};
        int r = poll(&pfd, 1, int(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        out_.append(buf, size_t(n));
    }
    return true;
}

} // namespace kesbench
