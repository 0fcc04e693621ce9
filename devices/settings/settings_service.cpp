// settings-service: stand-in of the device's settings web service. Serves
// GET and PUT of /setting/<path> on 127.0.0.1 with the setting's plain text,
// keeps the settings in a file, and has fault modes for tests. Usage in
// README.md beside this file.
#include "kept_connections.h"
#include "raw_responder.h"
#include "answer_delay.h"
#include "request_log.h"
#include "settings_store.h"
#include "webdav_server.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include "kes_version.h"

namespace
{

// Bodies beyond this are refused by the HTTP server (413). Above the size
// from which HTTP clients such as libcurl ask for "100 Continue" (1 MiB), so
// that tests can see whether a client asks.
constexpr size_t kMaxPayloadBytes = 4 * 1024 * 1024;

struct Options {
    int port = 8080;
    std::string file;
    int delay_ms = 0;
    int slow_ms = 0;
    bool log_peer = false;
    std::string log_header; // request header shown in the answer column
    bool raw = false;
    bool webdav = false;
    settings::RawOptions raw_options;
};

const char kUsage[] =
    "usage: settings-service [--port N] [--file PATH] [--webdav] [--delay-ms N] [--slow-ms N]\n"
    "                        [--log-peer] [--log-header NAME] [--no-request-log]\n"
    "                        [--status-line TEXT | --drop | --hang]\n"
    "       settings-service --help | --version\n"
    "A stand-in of the device's settings web service: GET and PUT of\n"
    "/setting/<path> on 127.0.0.1, the settings kept in PATH; with --webdav\n"
    "also DELETE, PROPFIND and MKCOL.\n";

void usage()
{
    std::fputs(kUsage, stderr);
}

bool parse_int(const char *text, int low, int high, int *out)
{
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < low || v > high) return false;
    *out = static_cast<int>(v);
    return true;
}

bool parse_options(int argc, char **argv, Options *o)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--port" && has_value) {
            if (!parse_int(argv[++i], 0, 65535, &o->port)) return false;
        } else if (arg == "--file" && has_value) {
            o->file = argv[++i];
        } else if (arg == "--delay-ms" && has_value) {
            if (!parse_int(argv[++i], 0, 600000, &o->delay_ms)) return false;
        } else if (arg == "--slow-ms" && has_value) {
            if (!parse_int(argv[++i], 0, 600000, &o->slow_ms)) return false;
        } else if (arg == "--status-line" && has_value) {
            o->raw = true;
            o->raw_options.mode = settings::RawMode::status_line;
            o->raw_options.status_line = argv[++i];
        } else if (arg == "--log-header" && has_value) {
            o->log_header = argv[++i];
        } else if (arg == "--webdav") {
            o->webdav = true;
        } else if (arg == "--no-request-log") {
            settings::set_request_log(false);
        } else if (arg == "--log-peer") {
            o->log_peer = true;
        } else if (arg == "--drop") {
            o->raw = true;
            o->raw_options.mode = settings::RawMode::drop;
        } else if (arg == "--hang") {
            o->raw = true;
            o->raw_options.mode = settings::RawMode::hang;
        } else {
            return false;
        }
    }
    // WebDAV has no fault modes of the raw kind, nor the peer column.
    return !(o->webdav && (o->raw || o->log_peer));
}

// The raw request target when the library keeps it, else the decoded path.
std::string target_of(const httplib::Request &req)
{
    return req.target.empty() ? req.path : req.target;
}

int serve_http(const Options &o, settings::SettingsStore &store)
{
    httplib::Server server;
    server.set_payload_max_length(kMaxPayloadBytes);
    // Header and body go out in separate writes; without this, a client that
    // keeps its connection waits out the delayed acknowledgement each time.
    server.set_tcp_nodelay(true);
    settings::keep_connections(server);
    auto pause = [] { settings::answer_delay_wait(); };
    // The answer column, with the client's port when asked for, so that a
    // test can see whether a connection was reused, and one request header
    // ("-" when the request had none), so that a test can see what the
    // client sent.
    const bool log_peer = o.log_peer;
    const std::string log_header = o.log_header;
    auto answer = [log_peer, log_header](const httplib::Request &req, int status) {
        std::string text = std::to_string(status);
        if (log_peer) text += " peer=" + std::to_string(req.remote_port);
        if (!log_header.empty())
            text += " " + log_header + "=" +
                    (req.has_header(log_header) ? req.get_header_value(log_header) : "-");
        return text;
    };

    server.Get(R"(/setting/.*)", [&store, pause, answer](const httplib::Request &req,
                                                         httplib::Response &res) {
        pause();
        std::string key;
        settings::setting_key(target_of(req), &key);
        auto value = store.get(key);
        if (value) {
            res.status = 200;
            res.set_content(*value, "text/plain");
        } else {
            res.status = 404;
        }
        settings::log_request(req.method, target_of(req), answer(req, res.status), nullptr);
    });
    // The body is taken through a content reader: libcurl labels a PUT body
    // as a form ("application/x-www-form-urlencoded"), and the library would
    // refuse such a body beyond 8 KiB when it collects it itself.
    server.Put(R"(/setting/.*)", [&store, pause, answer](const httplib::Request &req,
                                                         httplib::Response &res,
                                                         const httplib::ContentReader &read_body) {
        std::string body;
        bool whole = read_body([&body](const char *data, size_t len) {
            body.append(data, len);
            return true;
        });
        // A body the library would not take whole (beyond the size limit:
        // 413, set by the library) stores nothing.
        if (!whole) {
            if (res.status < 400) res.status = 413;
            settings::log_request(req.method, target_of(req), answer(req, res.status), nullptr);
            return;
        }
        pause();
        std::string key;
        settings::setting_key(target_of(req), &key);
        res.status = store.put(key, body) ? 200 : 500;
        settings::log_request(req.method, target_of(req), answer(req, res.status), &body);
    });

    // Without WebDAV a setting cannot be deleted; the library itself answers
    // the other WebDAV methods (PROPFIND, MKCOL) 400.
    server.Delete(
        R"(/setting/.*)", [pause, answer](const httplib::Request &req, httplib::Response &res) {
            pause();
            res.status = 405;
            res.set_header("Allow", "GET, PUT");
            settings::log_request(req.method, target_of(req), answer(req, res.status), nullptr);
        });

    int port = o.port;
    if (port == 0) {
        port = server.bind_to_any_port("127.0.0.1");
        if (port < 0) port = 0;
    } else if (!server.bind_to_port("127.0.0.1", port)) {
        port = 0;
    }
    if (port == 0) {
        std::fprintf(stderr, "settings-service: cannot listen on 127.0.0.1:%d\n", o.port);
        return 1;
    }
    if (!settings::widen_listen_queue(port))
        std::fprintf(stderr, "settings-service: listen queue of port %d left as it is\n", port);
    settings::log_ready(port);
    return server.listen_after_bind() ? 0 : 1;
}

int serve_webdav(const Options &o, settings::SettingsStore &store)
{
    int port = 0;
    int fd = settings::raw_listen(o.port, &port);
    if (fd < 0) {
        std::fprintf(stderr, "settings-service: cannot listen on 127.0.0.1:%d\n", o.port);
        return 1;
    }
    settings::WebdavOptions options;
    options.log_header = o.log_header;
    settings::log_ready(port);
    settings::webdav_serve(fd, store, options);
    return 1;
}

int serve_raw(const Options &o, settings::SettingsStore &store)
{
    int port = 0;
    int fd = settings::raw_listen(o.port, &port);
    if (fd < 0) {
        std::fprintf(stderr, "settings-service: cannot listen on 127.0.0.1:%d\n", o.port);
        return 1;
    }
    settings::log_ready(port);
    settings::raw_serve(fd, store, o.raw_options);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    int status = kes_standard_option(argc, argv, "settings-service", kUsage);
    if (status >= 0) return status;
    Options o;
    if (!parse_options(argc, argv, &o)) {
        usage();
        return 2;
    }
    if (!settings::answer_delay_setup(o.delay_ms, o.slow_ms)) {
        std::fprintf(stderr, "settings-service: cannot set up the answer delay\n");
        return 1;
    }
    settings::SettingsStore store(o.file);
    if (!store.load()) {
        std::fprintf(stderr, "settings-service: cannot read %s\n", o.file.c_str());
        return 1;
    }
    if (o.webdav) return serve_webdav(o, store);
    return o.raw ? serve_raw(o, store) : serve_http(o, store);
}
