// The HTTP settings database's handling of the web service's answers: the
// header and body callbacks fed with arbitrary chunks directly, the
// PROPFIND Multi-Status parser fed with arbitrary text, and sequences of
// reads, writes, listings and pattern deletes against an answering socket
// on loopback that sends the fuzzer's bytes as the answers, so that
// libcurl, the callbacks, the parser and the read conversion all see them.
#include "config_database.h"
#include "config_multistatus.h"
#include "config_proto.h"
#include "fuzz_input.h"
#include "fuzz_support.h"
#include "kes_io.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

// A web service that answers every request with the current answer bytes
// and then closes the connection.
class AnswerServer
{
  public:
    bool start()
    {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd_ < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 16) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return false;
        port_ = ntohs(addr.sin_port);
        std::thread([this] { serve(); }).detach();
        return true;
    }
    int port() const { return port_; }
    void set_answer(std::string answer)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = std::move(answer);
    }

  private:
    void serve()
    {
        for (;;) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            read_request(fd);
            std::string answer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                answer = answer_;
            }
            kes::send_all(fd, answer, MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            // Whatever the client still sends (a PUT body) is read away so
            // that the close does not reset the connection under the answer.
            char sink[4096];
            pollfd p{fd, POLLIN, 0};
            while (::poll(&p, 1, 100) > 0 && ::read(fd, sink, sizeof sink) > 0) {
            }
            ::close(fd);
        }
    }
    // Reads the request head (up to its empty line), with a deadline.
    static void read_request(int fd)
    {
        std::string head;
        char buf[2048];
        pollfd p{fd, POLLIN, 0};
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            if (::poll(&p, 1, 2000) <= 0) return;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return;
            head.append(buf, size_t(n));
        }
    }

    int listen_fd_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::string answer_;
};

AnswerServer *server;
DovraConfigDatabase *database;

// Feeds chunks to one collector and checks the collected text against what
// was fed: the first limit bytes, terminated, cut exactly when more came.
void run_collector(FuzzInput &in, bool header)
{
    HttpResponse response;
    std::string fed;
    const uint32_t limit = header ? kHttpHeaderMax : kHttpBodyMax;
    for (int i = 0; i < 64 && !in.empty(); i++) {
        std::vector<uint8_t> chunk = in.chunk(4096);
        unsigned repeat = 1 + in.u8() % 32;
        std::string piece(chunk.begin(), chunk.end());
        for (unsigned r = 0; r < repeat; r++) {
            std::string copy = piece;
            size_t taken = header
                               ? config_database_collect_header(&copy[0], 1, copy.size(), &response)
                               : config_database_collect_body(&copy[0], 1, copy.size(), &response);
            // A body far past its limit stops the transfer: nothing is taken.
            FUZZ_CHECK(taken ==
                       (header || response.bodyDropped <= kHttpBodyDrainMax ? copy.size() : 0));
            fed += piece;
        }
    }
    const char *text = header ? response.header : response.body;
    uint32_t len = header ? response.headerLen : response.bodyLen;
    bool cut = header ? response.headerCut : response.bodyCut;
    FUZZ_CHECK(len <= limit);
    FUZZ_CHECK(len == (fed.size() < limit ? fed.size() : limit));
    FUZZ_CHECK(cut == (fed.size() > limit));
    if (len) {
        FUZZ_CHECK(text && text[len] == '\0');
        FUZZ_CHECK(std::memcmp(text, fed.data(), len) == 0);
    }
}

std::string make_answer(FuzzInput &in)
{
    uint8_t form = in.u8() % 4;
    std::string head;
    switch (form) {
    case 0: {
        std::vector<uint8_t> all = in.chunk(8192);
        return std::string(all.begin(), all.end());
    }
    case 1:
        head = "HTTP/1.1 200 OK\r\n";
        break;
    case 2:
        head = "HTTP/1.1 200 OK\r\n" + in.text(2048) + "\r\n";
        break;
    default:
        head = in.text(256) + "\r\n" + in.text(2048) + "\r\n";
        break;
    }
    unsigned repeat = 1 + in.u8() % 32;
    std::vector<uint8_t> piece = in.chunk(4096);
    std::string body;
    for (unsigned r = 0; r < repeat; r++)
        body.append(piece.begin(), piece.end());
    if (form == 1) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return head + "Connection: close\r\n\r\n" + body;
}

// Any text: refused whole, or entries within the bounds.
void run_multistatus(FuzzInput &in)
{
    size_t limit = in.u8();
    std::vector<uint8_t> text = in.chunk();
    std::vector<MultistatusEntry> entries;
    bool ok = config_multistatus_parse(reinterpret_cast<const char *>(text.data()), text.size(),
                                       limit, &entries);
    if (!ok) {
        FUZZ_CHECK(entries.empty());
        return;
    }
    FUZZ_CHECK(entries.size() <= limit);
    for (const MultistatusEntry &e : entries)
        FUZZ_CHECK(e.href.size() <= kMultistatusHrefMax && e.status >= 0 && e.status <= 999);
}

struct ListingCheck {
    std::string prefix;
    unsigned items = 0;
};

void check_listed(void *ctx, const char *prefix, unsigned type, const char *name, const void *value,
                  unsigned len)
{
    auto *check = static_cast<ListingCheck *>(ctx);
    check->items++;
    FUZZ_CHECK(prefix && std::strcmp(prefix, "kescfg") == 0);
    FUZZ_CHECK(name && *name &&
               std::strncmp(name, check->prefix.c_str(), check->prefix.size()) == 0);
    // A setting listed and not read (a bound) comes without a value.
    if (type == KES_CONFIG_TYPE_ZERO) {
        FUZZ_CHECK(len == 0 && value == nullptr);
        return;
    }
    FUZZ_CHECK(type == KES_CONFIG_TYPE_STRING);
    FUZZ_CHECK(len < CONFIG_SERVER_READV_BUF && (len == 0 || value));
}

// The results a listing or a pattern delete may give: a pattern of another
// spelling is refused -9 before any exchange, and only such a pattern is;
// otherwise the listing's own outcome, a listing past its bound included.
bool listing_result(int rc, const std::string &pattern)
{
    if (!config_database_pattern_single(pattern.c_str())) return rc == KES_CONFIG_ERR_BAD_NAME;
    return rc == KES_CONFIG_OK || rc == KES_CONFIG_ERR_NOT_SUPPORTED ||
           rc == KES_CONFIG_ERR_NO_DATABASE || rc == KES_CONFIG_ERR_TOO_MANY;
}

// A listing or a pattern delete whose every exchange gets the answer.
void run_listing(FuzzInput &in, uint8_t flags, const std::string &path)
{
    std::string pattern = path + "*";
    if (flags & 8) {
        int rc = database->delm(pattern.c_str());
        FUZZ_CHECK(listing_result(rc, pattern));
    } else {
        ListingCheck check;
        check.prefix = path.find_first_not_of('.') == std::string::npos ? std::string() : path;
        int rc = database->readm(pattern.c_str(), check_listed, &check);
        FUZZ_CHECK(listing_result(rc, pattern));
        FUZZ_CHECK(check.items <= CONFIG_SERVER_LIST_ITEMS_MAX);
        // What was listed is handed on also when the listing stopped at a
        // bound or was cut short; a refused pattern or a service that does
        // not list gives nothing.
        if (rc == KES_CONFIG_ERR_BAD_NAME || rc == KES_CONFIG_ERR_NOT_SUPPORTED)
            FUZZ_CHECK(check.items == 0);
    }
    // The changes noted by deletes go out once and are then gone.
    database->sendChangeNotifications(nullptr);
    (void)in;
}

void run_exchange(FuzzInput &in)
{
    uint8_t flags = in.u8();
    unsigned type = in.u8() % 5;
    uint32_t buf_len = in.u32() % (CONFIG_SERVER_READ_MAX + 16);
    std::string path = in.text(64);
    server->set_answer(make_answer(in));

    if (flags & 4) {
        run_listing(in, flags, path);
        return;
    }
    if (flags & 1) {
        const char value[] = "12345";
        int rc = database->write(path.c_str(), value, sizeof value, type);
        FUZZ_CHECK(rc == KES_CONFIG_OK || rc < 0);
        return;
    }
    // The buffer is exactly as long as the read is told, so that a write
    // past it is seen.
    std::unique_ptr<char[]> buf(new char[buf_len ? buf_len : 1]);
    unsigned len = 0;
    unsigned delivered = type;
    int rc =
        database->read((flags & 2) ? nullptr : path.c_str(), buf.get(), buf_len, &len, &delivered);
    if (rc == KES_CONFIG_OK || rc == KES_CONFIG_ERR_TOO_SMALL) {
        if (delivered == KES_CONFIG_TYPE_INT) {
            // An int fits or is not delivered at all.
            if (rc == KES_CONFIG_OK)
                FUZZ_CHECK(len == 4 && buf_len >= 4);
            else
                FUZZ_CHECK(len == 0 && buf_len < 4);
        } else {
            FUZZ_CHECK(delivered == KES_CONFIG_TYPE_STRING);
            if (buf_len > 0) {
                FUZZ_CHECK(len < buf_len && buf[len] == '\0');
            } else {
                FUZZ_CHECK(len == 0 && rc == KES_CONFIG_ERR_TOO_SMALL);
            }
        }
    } else {
        FUZZ_CHECK(len == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_support_init();
    server = new AnswerServer;
    if (!server->start())
        fuzz_fail("no loopback socket for the answering service", __FILE__, __LINE__);
    std::string base = "http://127.0.0.1:" + std::to_string(server->port()) + "/setting/";
    database = new DovraConfigDatabase("kescfg", base.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    switch (in.u8() % 4) {
    case 0:
        run_collector(in, true);
        break;
    case 1:
        run_collector(in, false);
        break;
    case 3:
        run_multistatus(in);
        break;
    default:
        // Several exchanges on the one database, as the server makes them.
        for (int i = 0; i < 4 && !in.empty(); i++)
            run_exchange(in);
        break;
    }
    return 0;
}
