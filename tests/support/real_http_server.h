// Real HTTP servers that nobody here wrote, as peers of the tests: nginx with
// its WebDAV module and lighttpd with mod_webdav, each started by the test as
// a child in the foreground, on a free loopback port, with a private folder
// for its configuration, document root, logs and temporary files. Nothing of
// the system's own configuration, default ports or service units is used, and
// the destructor ends the server, so no daemon stays behind.
#ifndef KES_REAL_HTTP_SERVER_H
#define KES_REAL_HTTP_SERVER_H

#include "test_support.h"

#include <memory>
#include <string>

namespace testsupport
{

enum class HttpServerKind { Nginx, Lighttpd };

// What a test adds to the generated configuration. Every text is pasted in
// as it is, in the server's own configuration language.
struct HttpServerConfig {
    // nginx: top-level directives before the events block (load_module ...);
    // lighttpd: lines at the end of the file (server.modules += (...), ...).
    std::string main;
    // nginx: directives inside the one "location /" block, after the WebDAV
    // lines "dav_methods PUT DELETE; create_full_put_path on;" (a later
    // dav_methods replaces them); lighttpd: unused.
    std::string location;
};

class RealHttpServer
{
  public:
    // Starts the server; throws std::runtime_error when the program is not
    // installed (scripts/deps.sh installs both) or does not come up (its log
    // is in the message).
    explicit RealHttpServer(HttpServerKind kind, const HttpServerConfig &config = {});
    ~RealHttpServer(); // stops the server and removes its folder
    RealHttpServer(const RealHttpServer &) = delete;
    RealHttpServer &operator=(const RealHttpServer &) = delete;

    // "nginx" or "lighttpd", for messages.
    static const char *name(HttpServerKind kind);
    // The installed program's path, or "" when it is not installed.
    static std::string program(HttpServerKind kind);
    // The path of an nginx dynamic module for a load_module line in
    // config.main, e.g. nginx_module("ngx_http_dav_ext_module").
    static std::string nginx_module(const std::string &module);

    HttpServerKind kind() const { return kind_; }
    int port() const { return port_; }
    // The document root: a URL path /a/b is the file root() + "/a/b".
    std::string root() const { return dir_.file("root"); }
    // "http://127.0.0.1:PORT" followed by path (which begins with '/').
    std::string url(const std::string &path = "/") const;
    // The server's error log so far.
    std::string error_log() const;

    // Stops the server (SIGTERM, then SIGKILL after a bounded wait); the
    // folder and the port number stay.
    void stop();
    // Starts it again on the same port and root, waiting until it accepts
    // connections.
    void start();
    void restart();
    bool running();
    // The server's process id while it runs, else -1.
    int pid() const { return proc_ ? proc_->pid() : -1; }

  private:
    void write_config();
    bool wait_ready();
    HttpServerKind kind_;
    HttpServerConfig config_;
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<Process> proc_;
};

} // namespace testsupport

#endif
