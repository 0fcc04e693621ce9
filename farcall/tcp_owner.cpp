// The owners of loopback listeners, read from /proc/net/tcp[6]. Each line
// of those tables is "sl local rem st tx:rx tr:when retrnsmt uid ...", the
// local address a hex dump of the address's 32-bit words as the host stores
// them, the port in hex, the state 0A for a listening socket.
#include "tcp_owner.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kes_owners.h"

namespace
{

constexpr int kListen = 0x0A;
constexpr size_t kLineSize = 512;

// The bytes of one 32-bit word as the table prints it (host order).
void word_bytes(const char *hex8, unsigned char *out)
{
    char part[9];
    std::memcpy(part, hex8, 8);
    part[8] = '\0';
    uint32_t v = uint32_t(std::strtoul(part, nullptr, 16));
    std::memcpy(out, &v, 4);
}

// Whether the local address (hex, 8 or 32 digits) can take a connection to
// 127.0.0.1.
bool takes_loopback(const char *hex, size_t len)
{
    unsigned char a[16];
    if (len == 8) {
        word_bytes(hex, a);
        return a[0] == 127 || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
    }
    if (len != 32) return false;
    for (int w = 0; w < 4; w++)
        word_bytes(hex + 8 * w, a + 4 * w);
    static const unsigned char zero[16] = {0};
    if (std::memcmp(a, zero, 16) == 0) return true;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, mapped, 12) != 0) return false;
    return a[12] == 127 || (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0);
}

// Adds the matching listeners of one table; false when it cannot be read.
bool scan(const char *path, unsigned port, uint32_t *uids, int max, int *count)
{
    kes::FilePtr f(std::fopen(path, "re"));
    if (!f) return false;
    char line[kLineSize];
    if (!std::fgets(line, sizeof line, f.get())) return true; // the heading
    while (std::fgets(line, sizeof line, f.get())) {
        char local[64], remote[64];
        unsigned st = 0, uid = 0;
        char rest1[32], rest2[32], rest3[32];
        if (std::sscanf(line, " %*[0-9]: %63s %63s %x %31s %31s %31s %u", local, remote, &st, rest1,
                        rest2, rest3, &uid) != 7)
            continue;
        if (int(st) != kListen) continue;
        char *colon = std::strchr(local, ':');
        if (!colon) continue;
        if (std::strtoul(colon + 1, nullptr, 16) != port) continue;
        if (!takes_loopback(local, size_t(colon - local))) continue;
        if (*count < max) uids[*count] = uint32_t(uid);
        ++*count;
    }
    return true;
}

} // namespace

extern "C" int farcall_loopback_listeners(unsigned port, uint32_t *uids, int max)
{
    int count = 0;
    bool v4 = scan("/proc/net/tcp", port, uids, max, &count);
    bool v6 = scan("/proc/net/tcp6", port, uids, max, &count);
    return (v4 || v6) ? count : -1;
}
