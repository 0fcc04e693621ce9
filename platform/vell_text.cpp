// Bounded text helpers.
//   vell_snprintf: snprintf rules; returns the characters written into dest,
//     that is min(would-be length, size - 1), 0 for size 0 (dest untouched) or
//     an encoding error (dest emptied).
//   vell_strlcpy: copies at most size - 1 characters, always terminates (size
//     > 0); returns strlen(src) like BSD strlcpy.
//   vell_strlcat: appends so that the whole stays below size characters and
//     terminated; returns the length it tried to create (BSD strlcat). A dest
//     without a terminator within size is terminated at size - 1 first.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "vell.h"

extern "C" {

int vell_snprintf(char *dest, size_t size, const char *format, ...)
{
    if (!dest || size == 0 || !format) return 0;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(dest, size, format, ap);
    va_end(ap);
    if (n < 0) {
        dest[0] = '\0';
        return 0;
    }
    return (size_t)n < size ? n : (int)(size - 1);
}

size_t vell_strlcpy(char *dest, const char *src, size_t size)
{
    size_t len = src ? strlen(src) : 0;
    if (!dest || size == 0) return len;
    size_t n = len < size - 1 ? len : size - 1;
    if (n) memmove(dest, src, n);
    dest[n] = '\0';
    return len;
}

size_t vell_strlcat(char *dest, const char *src, size_t size)
{
    size_t slen = src ? strlen(src) : 0;
    if (!dest || size == 0) return slen;
    size_t dlen = strnlen(dest, size);
    if (dlen == size) { // not terminated within size
        dest[size - 1] = '\0';
        dlen = size - 1;
        return size + slen;
    }
    size_t room = size - 1 - dlen;
    size_t n = slen < room ? slen : room;
    if (n) memmove(dest + dlen, src, n);
    dest[dlen + n] = '\0';
    return dlen + slen;
}

size_t vell_escape_controls(char *dest, size_t size, const char *text, size_t len)
{
    static const char hex[] = "0123456789abcdef";
    size_t out = 0;
    auto put = [&](char c) {
        if (dest && out + 1 < size) dest[out] = c;
        out++;
    };
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7f) {
            put(static_cast<char>(c));
        } else if (c == '\n' || c == '\r' || c == '\t') {
            put('\\');
            put(c == '\n' ? 'n' : c == '\r' ? 'r' : 't');
        } else {
            put('\\');
            put('x');
            put(hex[c >> 4]);
            put(hex[c & 0x0f]);
        }
    }
    if (dest && size > 0) dest[out < size ? out : size - 1] = '\0';
    return out;
}

} // extern "C"
