// Console output: the terminal being served. Standard output by default; a
// shell transport makes another sink current with vell_console_set (two
// plain variables: set and get are cheap and may be nested by saving and
// restoring). Every call formats into one buffer and hands it to the sink at
// once: no stdio buffering, output in call order.
#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kes_assert.h"
#include "kes_io.h"
#include "vell.h"

namespace
{

void stdout_write(void *, const char *data, size_t len)
{
    fflush(stdout); // whatever stdio still holds goes first
    size_t written = 0;
    while (!kes::write_all(1, data, len, &written)) {
        // A non-blocking terminal that is full: wait until it takes more.
        if (errno != EAGAIN && errno != EWOULDBLOCK) return;
        data += written;
        len -= written;
        struct pollfd p = {1, POLLOUT, 0};
        if (poll(&p, 1, 1000) < 0) return;
    }
}

vell_console_write_fn g_fn = stdout_write;
void *g_ctx = nullptr;
bool g_gone = false;

} // namespace

extern "C" {

void vell_console_set(vell_console_write_fn fn, void *ctx)
{
    g_fn = fn ? fn : stdout_write;
    g_ctx = fn ? ctx : nullptr;
    g_gone = false;
}

void vell_console_mark_gone(void)
{
    g_gone = true;
}

int vell_console_gone(void)
{
    return g_gone ? 1 : 0;
}

void vell_console_get(vell_console_write_fn *fn, void **ctx)
{
    if (fn) *fn = g_fn;
    if (ctx) *ctx = g_ctx;
}

int vell_printf(const char *format, ...)
{
    if (!format) return -1;
    char stackbuf[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(stackbuf, sizeof stackbuf, format, ap);
    va_end(ap);
    if (n < 0) return n;
    if ((size_t)n < sizeof stackbuf) {
        g_fn(g_ctx, stackbuf, (size_t)n);
        return n;
    }
    char *big = static_cast<char *>(malloc((size_t)n + 1));
    kes::assert_that(big != nullptr, KES_ASSERT_SOURCE_CONSOLE, KES_ASSERT_CONSOLE_LONG_LINE);
    va_start(ap, format);
    vsnprintf(big, (size_t)n + 1, format, ap);
    va_end(ap);
    g_fn(g_ctx, big, (size_t)n);
    free(big);
    return n;
}

int vell_puts(const char *text)
{
    if (!text) return -1;
    size_t len = strlen(text);
    if (len) g_fn(g_ctx, text, len);
    return (int)len;
}

} // extern "C"
