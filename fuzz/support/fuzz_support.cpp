#include "fuzz_support.h"

#include "vell.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{

// A copy of standard error taken before the fuzzer may close it
// (-close_fd_mask), so that a failed check is still reported.
int report_fd = 2;

void write_report(const char *text)
{
    size_t len = std::strlen(text);
    while (len > 0) {
        ssize_t n = ::write(report_fd, text, len);
        if (n <= 0) return;
        text += n;
        len -= size_t(n);
    }
}

// Runs inside vell_panic before its _exit.
void abort_on_panic()
{
    write_report("fuzz: vell_panic called\n");
    std::abort();
}

} // namespace

void fuzz_support_init()
{
    static bool done = false;
    if (done) return;
    done = true;
    int fd = ::dup(2);
    if (fd >= 0) report_fd = fd;
    ::setenv("VORN_LOG", "stderr", 1);
    vell_at_fatal(abort_on_panic);
}

void fuzz_fail(const char *what, const char *file, int line)
{
    char text[512];
    std::snprintf(text, sizeof text, "fuzz: check failed at %s:%d: %s\n", file, line, what);
    write_report(text);
    std::abort();
}
