#ifndef VORN_SOCKET_H
#define VORN_SOCKET_H
#ifdef __cplusplus
extern "C" {
#endif
/* address "tcp*HOST*PORT": a non-blocking TCP client socket whose connect is
 * under way, or negative. A refused or lost connection later reads as end of
 * stream. */
int socket_create_client_nonblocking(const char *address);
#ifdef __cplusplus
}
#endif
#endif
