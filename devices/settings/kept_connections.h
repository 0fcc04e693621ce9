// How the stand-in keeps its clients' connections, as a device's web service
// does: every connection is served for as many requests as its client sends,
// each on a thread of its own, and clients arriving at once find room in the
// listen queue.
#ifndef KES_SETTINGS_KEPT_CONNECTIONS_H
#define KES_SETTINGS_KEPT_CONNECTIONS_H

#include <httplib.h>

namespace settings
{

// Idle time after which the service closes a kept connection.
constexpr time_t kKeepAliveSeconds = 60;
// Connections waiting to be accepted at once.
constexpr int kListenBacklog = 1024;

// Sets the server up to keep its connections; call before binding.
void keep_connections(httplib::Server &server);

// Raises the listen queue of the server's socket on port to kListenBacklog
// (the library fixes it at 5 when it listens); call after binding. False when
// no listening socket on that port was found.
bool widen_listen_queue(int port);

} // namespace settings

#endif
