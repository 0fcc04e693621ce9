#ifndef VORN_SOCKET_H
#define VORN_SOCKET_H
#ifdef __cplusplus
extern "C" {
#endif
/* address "tcp*HOST*PORT" (HOST numeric or a name, of which the first stream
 * address is taken; PORT decimal 1-65535): a non-blocking, close-on-exec TCP
 * client socket whose connect is under way. Negative only for a malformed
 * address, a name that does not resolve or no descriptor; a refused or lost
 * connection later reads as end of stream or an error. */
int socket_create_client_nonblocking(const char *address);
#ifdef __cplusplus
}
#endif
#endif
