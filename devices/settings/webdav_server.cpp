/*
 * Answers HTTP/1.1 requests on plain sockets and turns their methods into calls on the settings
 * store. webdav_serve accepts connections and gives each a detached thread, where serve_connection
 * loops: read_request cuts one request from a buffer that lives as long as the connection, handle
 * computes the answer, the request is logged and respond sends the answer. Bytes read past one
 * request stay in the buffer for the next. The threads share the store, which does its own
 * locking; everything else belongs to one connection.
 */
#include "webdav_server.h"
#include "answer_delay.h"
#include "request_log.h"

#include "kes_io.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace settings
{

namespace
{

// Compared before each further read, so the buffer can pass it by up to one chunk. A longer head
// ends the connection without an answer.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// As the plain mode: above the size from which clients ask for "100
// Continue".
constexpr size_t kMaxBodyBytes = 4 * 1024 * 1024;
// A kept connection that stays idle this long is closed.
constexpr int kIdleTimeoutMs = 60 * 1000;
constexpr int kListenBacklog = 1024;
const char kSettingPrefix[] = "/setting/";

// head starts with the line end of the request line, so that header() finds the first header by
// the same "\r\n" pattern as the others.
struct Request {
    std::string method;
    std::string target;
    std::string version;
    std::string head; // header lines, lower-case names
    std::string body;
};

// Appends whatever one recv delivers. False on time-out, error or when the client has closed. The
// time-out applies to each wait, not to a whole request.
bool read_more(int fd, std::string &buf)
{
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, kIdleTimeoutMs);
    if (ready <= 0) return false;
    char chunk[16384];
    for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf.append(chunk, static_cast<size_t>(n));
        return true;
    }
}

std::string lower(std::string text)
{
    // The cast matters: tolower is undefined for negative values, which a plain char can have.
    for (auto &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The value of a header (name in lower case), or "" when absent.
std::string header(const Request &req, const std::string &name)
{
    // Only the copy used for searching is lowered, so the value keeps the client's case; positions
    // agree because lowering keeps the length. When a header is repeated, the first one counts.
    std::string lowered = lower(req.head);
    size_t pos = lowered.find("\r\n" + name + ":");
    if (pos == std::string::npos) return std::string();
    // Skips the line end, the name and the colon. In "\r\nDepth: 1\r\n" the match is at 0, the
    // value runs from 8 to 10 as " 1", and trimming leaves "1".
    pos += 3 + name.size();
    size_t end = req.head.find("\r\n", pos);
    std::string value = req.head.substr(pos, end == std::string::npos ? end : end - pos);
    size_t first = value.find_first_not_of(" \t");
    size_t last = value.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

std::string status_text(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 207:
        return "Multi-Status";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 500:
        return "Internal Server Error";
    default:
        return "Not Implemented";
    }
}

// Content-Length is sent even for an empty body, so that a client on a kept connection knows where
// the answer ends. MSG_NOSIGNAL turns a vanished client into a false result instead of a SIGPIPE
// that would end the process.
bool respond(int fd, int status, const std::string &body, const std::string &type, bool close)
{
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
    if (!type.empty()) out += "Content-Type: " + type + "\r\n";
    if (status == 405) out += "Allow: GET, PUT, DELETE, PROPFIND, MKCOL, OPTIONS\r\n";
    out += "DAV: 1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    return kes::send_all(fd, out + "\r\n" + body, MSG_NOSIGNAL);
}

// Bytes of a key that stand for themselves in an href; the key's own
// escapes are kept as they came.
bool href_plain(unsigned char c)
{
    // '%' counts as plain, so an escape in the key is not escaped twice. '&', '<' and '>' do not,
    // so the href can go into the XML as it is.
    return std::isalnum(c) || std::strchr("-._~/%!$'()*+,;=:@", c) != nullptr;
}

std::string href_of(const std::string &key, bool collection)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out = kSettingPrefix;
    for (unsigned char c : key) {
        // The test for zero comes first because strchr also matches the string's terminator. A key
        // "a b&c" becomes "a%20b%26c".
        if (c && href_plain(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    // The root needs no slash added, as the prefix already ends in one.
    if (collection && !key.empty()) out += '/';
    return out;
}

// contentLength is used for settings only; callers pass 0 for a collection.
void add_response(std::string *body, const std::string &key, bool collection, size_t contentLength)
{
    *body += "<D:response><D:href>" + href_of(key, collection) + "</D:href><D:propstat><D:prop>";
    if (collection)
        *body += "<D:resourcetype><D:collection/></D:resourcetype>";
    else
        *body += "<D:resourcetype/><D:getcontentlength>" + std::to_string(contentLength) +
                 "</D:getcontentlength>";
    *body += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n";
}

// Depth 1 keeps the members directly in the collection.
bool within_depth(const std::string &collection, const std::string &member, int depth)
{
    if (depth < 0) return true;
    // For the collection "a" the search starts at 2: "a/b" has no further slash and is kept,
    // "a/b/c" has one at 3 and is left out.
    size_t from = collection.empty() ? 0 : collection.size() + 1;
    return member.find('/', from) == std::string::npos;
}

// Returns -1 for infinity, which an absent header also means, and -2 for a value that is not
// understood, which handle answers with 400.
int parse_depth(const Request &req)
{
    std::string depth = lower(header(req, "depth"));
    if (depth.empty() || depth == "infinity") return -1;
    if (depth == "0") return 0;
    if (depth == "1") return 1;
    return -2;
}

struct Answer {
    int status = 200;
    std::string body;
    std::string type;
};

// Computes the answer without touching the socket. Cases that leave the status alone rely on the
// default of 200. A target outside the prefix is 404 whatever the method.
Answer handle(const Request &req, SettingsStore &store, std::string *loggedBody)
{
    Answer a;
    std::string key;
    if (!setting_key(req.target, &key)) {
        a.status = 404;
        return a;
    }
    // "/setting/a/" and "/setting/a" name the same key "a"; the slash is remembered because PUT
    // refuses a target written as a collection. Only one slash is removed.
    bool slash = !key.empty() && key.back() == '/';
    if (slash) key.pop_back();

    if (req.method == "GET" || req.method == "HEAD") {
        auto value = store.get(key);
        if (!value) {
            a.status = 404;
        } else if (req.method == "GET") {
            a.body = *value;
            a.type = "text/plain";
        }
    } else if (req.method == "PUT") {
        *loggedBody = req.body;
        // A name that is already a collection takes no value; this includes the root, whose key is
        // empty.
        if (slash || store.is_collection(key))
            a.status = 409;
        else
            a.status = store.put(key, req.body) ? 200 : 500;
    } else if (req.method == "DELETE") {
        switch (store.erase(key)) {
        case SettingsStore::Erased::done:
            a.status = 204;
            break;
        case SettingsStore::Erased::missing:
            a.status = 404;
            break;
        case SettingsStore::Erased::not_stored:
            a.status = 500;
            break;
        }
    } else if (req.method == "MKCOL") {
        // The existence check has to come before make_collection, which also returns true for a
        // collection already made. Its false means that the parent is missing, hence 409.
        if (!req.body.empty())
            a.status = 415;
        else if (store.get(key) || store.is_collection(key))
            a.status = 405;
        else
            a.status = store.make_collection(key) ? 201 : 409;
    } else if (req.method == "PROPFIND") {
        int depth = parse_depth(req);
        if (depth < -1) {
            a.status = 400;
        } else if (webdav_propfind_body(store, key, depth, &a.body)) {
            a.status = 207;
            a.type = "application/xml; charset=utf-8";
        } else {
            a.status = 404;
        }
    } else if (req.method == "OPTIONS") {
        a.status = 200;
    } else {
        a.status = 501;
    }
    return a;
}

// Reads one request; false when the connection is to end (an answer, if
// any, already sent).
bool read_request(int fd, std::string &buf, Request *req)
{
    // Looks in the buffer before reading, since a client may have sent this request together with
    // the previous one.
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > kMaxHeaderBytes || !read_more(fd, buf)) return false;
    }
    // Keeps the line end of the last head line, so the search for the first line's end succeeds
    // even when there are no headers.
    std::string head = buf.substr(0, end + 2);
    buf.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    size_t sp1 = line.find(' ');
    // In "GET /setting/a HTTP/1.1" the spaces are at 3 and 14, which gives the target 10
    // characters from 4 on.
    size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) {
        respond(fd, 400, "", "", true);
        return false;
    }
    req->method = line.substr(0, sp1);
    req->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req->version = line.substr(sp2 + 1);
    req->head = head.substr(lineEnd);
    // Only bodies with a Content-Length are read. With another framing the start of the next
    // request would be unknown, so the connection ends.
    if (!header(*req, "transfer-encoding").empty()) {
        respond(fd, 411, "", "", true);
        return false;
    }
    std::string length = header(*req, "content-length");
    char *stop = nullptr;
    // A number too large for the type becomes its maximum and is refused by the size check below.
    unsigned long long want = length.empty() ? 0 : std::strtoull(length.c_str(), &stop, 10);
    if (!length.empty() && (stop == length.c_str() || *stop)) {
        respond(fd, 400, "", "", true);
        return false;
    }
    // Refused before the body is read; the connection must then close, or the body's bytes would
    // be parsed as the next request.
    if (want > kMaxBodyBytes) {
        respond(fd, 413, "", "", true);
        return false;
    }
    // If body bytes have already arrived, the client is not waiting for permission and the interim
    // answer is left out.
    if (want > 0 && lower(header(*req, "expect")) == "100-continue" && buf.empty())
        kes::send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n", MSG_NOSIGNAL);
    while (buf.size() < want) {
        if (!read_more(fd, buf)) return false;
    }
    req->body = buf.substr(0, want);
    // Removes just this body; what follows belongs to the next request.
    buf.erase(0, want);
    return true;
}

// Owns fd and closes it at the end. One Request is reused throughout, as a successful read_request
// sets each of its fields.
void serve_connection(int fd, SettingsStore *store, WebdavOptions options)
{
    std::string buf;
    Request req;
    while (read_request(fd, buf, &req)) {
        answer_delay_wait();
        std::string loggedBody;
        Answer a = handle(req, *store, &loggedBody);
        std::string column = std::to_string(a.status);
        if (!options.log_header.empty()) {
            // header() expects a lower-case name, while the log column shows the name as it was
            // configured. An empty value is logged as "-", like an absent header.
            std::string value = header(req, lower(options.log_header));
            column += " " + options.log_header + "=" + (value.empty() ? "-" : value);
        }
        // Logged before the answer goes out, so that a client holding its answer can count on the
        // line being written.
        log_request(req.method, req.target, column, req.method == "PUT" ? &loggedBody : nullptr);
        bool close = req.version != "HTTP/1.1" || lower(header(req, "connection")) == "close";
        if (req.method == "HEAD") a.body.clear();
        if (!respond(fd, a.status, a.body, a.type, close) || close) break;
    }
    ::close(fd);
}

} // namespace

bool webdav_propfind_body(SettingsStore &store, const std::string &key, int depth,
                          std::string *body)
{
    *body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
    // A value is looked for first, so a key that has one is reported as a setting even if other
    // keys lie below it.
    auto value = store.get(key);
    if (value) {
        add_response(body, key, false, value->size());
    } else if (store.is_collection(key)) {
        add_response(body, key, true, 0);
        if (depth != 0) {
            std::vector<std::string> keys, collections;
            store.members(key, &keys, &collections);
            for (const auto &c : collections)
                if (within_depth(key, c, depth)) add_response(body, c, true, 0);
            for (const auto &k : keys) {
                if (!within_depth(key, k, depth)) continue;
                // Another connection may have removed the setting since members() listed it; such
                // a key is left out.
                auto v = store.get(k);
                if (v) add_response(body, k, false, v->size());
            }
        }
    } else {
        return false;
    }
    *body += "</D:multistatus>\n";
    return true;
}

void webdav_serve(int listen_fd, SettingsStore &store, const WebdavOptions &options)
{
    // The raw listener's queue is short; a device's service takes many
    // clients arriving at once.
    ::listen(listen_fd, kListenBacklog);
    for (;;) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These concern a signal or a single client that gave up, so accepting goes on; other
            // errors end the loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The thread gets its own copy of options but only a pointer to the store, which must
        // therefore outlive the connections.
        std::thread(serve_connection, fd, &store, options).detach();
    }
}

} // namespace settings
