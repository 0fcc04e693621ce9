// Data dumps on the console (and the line layout of the memory display), in the layout of a boot
// loader's "md" command. One line per 16 bytes:
//
//   <address>: <unit> <unit> ...    <ascii>
//
//   address  lower-case hex, 2 * sizeof(void *) digits (16 on a 64-bit host,
//            8 on the 32-bit device), followed by ':'
//   units    each preceded by one blank: 'b' bytes as 2 hex digits, 'h'
//            16-bit halfwords as 4, anything else ('0', 0, 'w') 32-bit words
//            as 8, in the processor's byte order; a short last line is padded
//            with blanks to the full width; bytes left over that do not fill
//            a unit (data display only) are shown as bytes
//   ascii    four blanks, then one character per byte shown: 0x20..0x7e as
//            themselves, every other byte as '.'
//
#include <stdio.h>
#include <string.h>

#include "vell.h"
#include "vell_display_internal.h"

namespace vell_display
{

size_t unit_size(int unit)
{
    if (unit == 'b' || unit == 'B') return 1;
    if (unit == 'h' || unit == 'H') return 2;
    return 4;
}

void show_line(uintptr_t addr, const unsigned char *bytes, size_t n, size_t usize)
{
    char line[256];
    int pos = snprintf(line, sizeof line, "%0*lx:", kAddrDigits, (unsigned long)addr);
    size_t i = 0;
    for (; i + usize <= n; i += usize) {
        if (usize == 1) {
            pos += snprintf(line + pos, sizeof line - pos, " %02x", bytes[i]);
        } else if (usize == 2) {
            uint16_t v;
            memcpy(&v, bytes + i, 2);
            pos += snprintf(line + pos, sizeof line - pos, " %04x", v);
        } else {
            uint32_t v;
            memcpy(&v, bytes + i, 4);
            pos += snprintf(line + pos, sizeof line - pos, " %08x", v);
        }
    }
    size_t shown = (i / usize) * (1 + 2 * usize);
    for (; i < n; i++) { // leftover bytes
        pos += snprintf(line + pos, sizeof line - pos, " %02x", bytes[i]);
        shown += 3;
    }
    size_t full = (kLineBytes / usize) * (1 + 2 * usize);
    for (; shown < full; shown++)
        line[pos++] = ' ';
    memcpy(line + pos, "    ", 4);
    pos += 4;
    for (i = 0; i < n; i++)
        line[pos++] = (bytes[i] >= 0x20 && bytes[i] < 0x7f) ? (char)bytes[i] : '.';
    line[pos++] = '\n';
    line[pos] = '\0';
    vell_puts(line);
}

} // namespace vell_display

using vell_display::kLineBytes;
using vell_display::show_line;
using vell_display::unit_size;

extern "C" {

void vell_data_display(int unit, const void *data, unsigned long length, unsigned long base)
{
    if (!data) return;
    size_t usize = unit_size(unit);
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (unsigned long off = 0; off < length; off += kLineBytes) {
        if (vell_console_gone()) return;
        size_t n = length - off < kLineBytes ? length - off : kLineBytes;
        show_line((uintptr_t)(base + off), p + off, n, usize);
    }
}

} // extern "C"
