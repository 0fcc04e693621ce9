#include "answer_delay.h"
#include "request_log.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace settings
{

namespace
{

std::mutex delay_mutex;
std::condition_variable delay_changed;
int delay_ms = 0;
int start_delay_ms = 0;
int slow_delay_ms = 0;

// The handlers only pass the signal on through a pipe; the thread below
// changes the delay, wakes the waiting requests and logs.
int signal_pipe[2] = {-1, -1};

void on_signal(int sig)
{
    int saved = errno;
    unsigned char code = sig == SIGUSR1 ? 1 : 2;
    ssize_t ignored = ::write(signal_pipe[1], &code, 1);
    (void)ignored;
    errno = saved;
}

void carry_out_changes()
{
    for (;;) {
        unsigned char code = 0;
        ssize_t n = ::read(signal_pipe[0], &code, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        int now;
        {
            std::lock_guard<std::mutex> lock(delay_mutex);
            delay_ms = code == 1 ? slow_delay_ms : start_delay_ms;
            now = delay_ms;
        }
        delay_changed.notify_all();
        log_delay(now);
    }
}

} // namespace

bool answer_delay_setup(int start_ms, int slow_ms)
{
    start_delay_ms = delay_ms = start_ms;
    slow_delay_ms = slow_ms;
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return false;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGUSR1, &sa, nullptr) != 0 || sigaction(SIGUSR2, &sa, nullptr) != 0)
        return false;
    std::thread(carry_out_changes).detach();
    return true;
}

void answer_delay_wait()
{
    const auto since = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(delay_mutex);
    while (delay_ms > 0) {
        auto until = since + std::chrono::milliseconds(delay_ms);
        if (std::chrono::steady_clock::now() >= until) return;
        delay_changed.wait_until(lock, until);
    }
}

} // namespace settings
