// The memory display: vell_mem_display shows the process's own memory in
// the layout of vell_display.cpp.
//
// vell_mem_display reads the process's own memory through process_vm_readv,
// one unit per I/O vector, so an unreadable address is detected and never
// touched. Where that system call is not available (refused by a seccomp
// filter, or not provided by a user-mode emulator such as qemu-user) each
// unit is written from its address into a pipe and read back: the kernel (or
// the emulator, which checks the guest's own mappings) refuses an unreadable
// source with EFAULT. /proc/self/mem would not do there: under emulation it
// shows the emulator's memory, not the program's. The readable units of the
// line are shown, then the line
//
//   Cannot read memory at <address>
//
// (address as in the dump, with "0x") with the first unit that could not be
// read, and the display ends there.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "vell.h"
#include "vell_display_internal.h"

namespace
{

using vell_display::kAddrDigits;
using vell_display::kLineBytes;

// Reads up to n bytes (whole units) from the own address addr; returns the
// number of bytes read, a multiple of usize.
size_t read_own(uintptr_t addr, unsigned char *buf, size_t n, size_t usize)
{
    struct iovec local[kLineBytes], remote[kLineBytes];
    size_t units = n / usize;
    for (size_t k = 0; k < units; k++) {
        local[k].iov_base = buf + k * usize;
        local[k].iov_len = usize;
        remote[k].iov_base = reinterpret_cast<void *>(addr + k * usize);
        remote[k].iov_len = usize;
    }
    ssize_t got = process_vm_readv(getpid(), local, units, remote, units, 0);
    if (got >= 0) return (size_t)got - (size_t)got % usize;
    if (errno != ENOSYS && errno != EPERM) return 0; // EFAULT: the first unit is not readable
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
    size_t done = 0;
    while (done < units * usize) {
        const void *src = reinterpret_cast<const void *>(addr + done);
        // The system call itself, so that no interposed write() (a
        // sanitizer's) inspects the source first.
        ssize_t w = syscall(SYS_write, fds[1], src, usize);
        // A unit that was only partly readable is not shown.
        ssize_t r = w > 0 ? read(fds[0], buf + done, usize) : -1;
        if (w != (ssize_t)usize || r != w) break;
        done += usize;
    }
    close(fds[0]);
    close(fds[1]);
    return done;
}

} // namespace

extern "C" {

void vell_mem_display(int unit, unsigned long address, unsigned long count)
{
    size_t usize = vell_display::unit_size(unit);
    uintptr_t addr = address;
    // Whole units between addr and the end of the address space: with
    // M = UINTPTR_MAX - addr there are M + 1 bytes, floor((M + 1) / usize)
    // units. M + 1 itself overflows for address 0 with 1-byte units; more
    // units than UINTPTR_MAX are never asked for there.
    uintptr_t last = UINTPTR_MAX - addr;
    uintptr_t room = last / usize;
    if (last % usize == usize - 1 && room < UINTPTR_MAX) ++room;
    // A unit that would run past the end cannot be read either: it ends the
    // display with the message, like any unreadable unit.
    bool cut = count > room;
    if (cut) count = room;
    unsigned long left = count;
    while (left > 0) {
        // Nobody reads the display any more: stop.
        if (vell_console_gone()) return;
        unsigned long units = left < kLineBytes / usize ? left : kLineBytes / usize;
        size_t want = units * usize;
        unsigned char buf[kLineBytes];
        size_t got = read_own(addr, buf, want, usize);
        if (got > 0) vell_display::show_line(addr, buf, got, usize);
        if (got < want) {
            vell_printf("Cannot read memory at 0x%0*lx\n", kAddrDigits,
                        (unsigned long)(addr + got));
            return;
        }
        left -= units;
        addr += want;
    }
    if (cut) vell_printf("Cannot read memory at 0x%0*lx\n", kAddrDigits, (unsigned long)addr);
}

} // extern "C"
