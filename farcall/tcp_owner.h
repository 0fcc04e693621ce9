/* Who owns the TCP listener that took a loopback connection, from the
 * kernel's tables of TCP sockets (/proc/net/tcp and /proc/net/tcp6). */
#ifndef FARCALL_TCP_OWNER_H
#define FARCALL_TCP_OWNER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Stores in uids (room for max) the owner of each listening socket on port
 * that can take a connection to 127.0.0.1: bound to an address of 127/8 or
 * to every address (IPv4 0.0.0.0; IPv6 ::, ::ffff:127.x.x.x or
 * ::ffff:0.0.0.0). Returns how many there are (those past max are counted
 * but not stored), or -1 when neither table can be read. */
int farcall_loopback_listeners(unsigned port, uint32_t *uids, int max);

#ifdef __cplusplus
}
#endif
#endif
