// Checked stores into this process's own memory for the set family. An
// operator may type any address; a store is made only when the whole range
// lies in writable mappings (read from /proc/self/maps), so a mistyped
// address is reported instead of ending the server.
#include "shell_builtins.h"

#include "kes_owners.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

const char kMapsPath[] = "/proc/self/maps";
// Long enough for the address range and permissions that start each line;
// the path at the end of a line is skipped.
const size_t kMapsChunk = 256;

void store(uintptr_t address, unsigned width, unsigned long value)
{
    switch (width) {
    case 1:
        *reinterpret_cast<volatile uint8_t *>(address) = static_cast<uint8_t>(value);
        break;
    case 2:
        *reinterpret_cast<volatile uint16_t *>(address) = static_cast<uint16_t>(value);
        break;
    default:
        *reinterpret_cast<volatile uint32_t *>(address) = static_cast<uint32_t>(value);
        break;
    }
}

} // namespace

extern "C" {

int shell_mem_writable(unsigned long address, unsigned long length)
{
    if (length == 0) return 1;
    unsigned long last = address + (length - 1);
    if (last < address) return 0;
    kes::FilePtr maps(fopen(kMapsPath, "re"));
    if (!maps.get()) return 0;
    // The mappings are listed in ascending order; walk them and advance over
    // writable ones until the whole range is covered.
    unsigned long next = address;
    char chunk[kMapsChunk];
    bool line_start = true;
    while (fgets(chunk, sizeof(chunk), maps.get())) {
        bool starts = line_start;
        line_start = strchr(chunk, '\n') != nullptr;
        if (!starts) continue;
        unsigned long start = 0;
        unsigned long end = 0;
        char perms[5] = "";
        if (sscanf(chunk, "%lx-%lx %4s", &start, &end, perms) != 3) continue;
        if (end <= next) continue;
        if (start > next || perms[1] != 'w') return 0;
        if (end - 1 >= last) return 1;
        next = end;
    }
    return 0;
}

int shell_mem_store(unsigned long address, unsigned width, unsigned long value)
{
    if (width != 1 && width != 2 && width != 4) return -1;
    if (address % width != 0 || !shell_mem_writable(address, width)) return -1;
    store(static_cast<uintptr_t>(address), width, value);
    return 0;
}

} // extern "C"
