// The stand-in's WebDAV mode: an HTTP/1.1 server of its own (the HTTP
// library of the plain mode knows no WebDAV methods) that serves GET, PUT,
// DELETE, PROPFIND (Depth 0, 1 and infinity, 207 Multi-Status) and MKCOL of
// RFC 4918 on the settings below /setting/. Every connection is kept for as
// many requests as its client sends, each connection on a thread of its own.
#ifndef KES_SETTINGS_WEBDAV_SERVER_H
#define KES_SETTINGS_WEBDAV_SERVER_H

#include "settings_store.h"

#include <string>

namespace settings
{

struct WebdavOptions {
    // Request header shown in the answer column ("" for none).
    std::string log_header;
};

// Serves connections on listen_fd (from raw_listen) until the process ends.
void webdav_serve(int listen_fd, SettingsStore &store, const WebdavOptions &options);

// The Multi-Status body of a PROPFIND of key (the target below /setting/,
// without a trailing '/') at depth 0, 1 or -1 (infinity); false when there
// is nothing of that name. For the tests of the stand-in.
bool webdav_propfind_body(SettingsStore &store, const std::string &key, int depth,
                          std::string *body);

} // namespace settings

#endif
