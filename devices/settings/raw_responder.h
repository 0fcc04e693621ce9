// A bare TCP responder for the fault modes of the settings stand-in: it
// answers with status lines that an HTTP library would not send, drops
// connections or never answers at all.
#ifndef KES_SETTINGS_RAW_RESPONDER_H
#define KES_SETTINGS_RAW_RESPONDER_H

#include "settings_store.h"

#include <string>

namespace settings
{

enum class RawMode {
    status_line, // answer with the configured status line and the setting's text
    drop,        // read the request, close without an answer
    hang,        // read the request, never answer; close when the client does
};

struct RawOptions {
    RawMode mode = RawMode::status_line;
    std::string status_line;
};

// Binds 127.0.0.1:port (0 picks one); returns the listening socket or -1 and
// stores the bound port.
int raw_listen(int port, int *bound_port);
// Serves connections on listen_fd until the process ends; one thread per
// connection.
void raw_serve(int listen_fd, SettingsStore &store, const RawOptions &options);

} // namespace settings

#endif
