// The line layout shared by the data display (vell_display.cpp) and the
// memory display (vell_mem_display.cpp). Two files, so that a program that
// shows only data (the operator tool) does not carry the reader of its own
// memory (the maintenance shell's).
#ifndef VELL_DISPLAY_INTERNAL_H
#define VELL_DISPLAY_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

namespace vell_display
{

// Bytes shown on one line.
const size_t kLineBytes = 16;
// Hex digits of an address: 16 on a 64-bit host, 8 on the 32-bit device.
const int kAddrDigits = (int)(2 * sizeof(void *));

// Bytes of one unit: 'b'/'B' 1, 'h'/'H' 2, anything else 4.
size_t unit_size(int unit);

// Shows one line of n (<= kLineBytes) bytes that are at addr, in units of
// usize bytes; bytes left over that do not fill a unit are shown as bytes.
void show_line(uintptr_t addr, const unsigned char *bytes, size_t n, size_t usize);

} // namespace vell_display

#endif
