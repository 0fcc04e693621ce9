// A stand-in for the configuration server that the client tests steer. It
// provides "kes_config." on the bus, prints every message it receives as
//   REQ <subject> [<hex payload>]
//   SIG <subject> [<hex payload>]
// and answers each request with the next reply queued on standard input.
// Commands, one per line, each acknowledged with "ack <n>" once done:
//   reply [<hex>]            queue a reply (no hex: an empty reply)
//   noreply                  queue a request that the handler leaves
//                            unanswered (the bus then fails it at once)
//   hold                     queue a request whose sender is saved and never
//                            answered (the requester runs into its time-out)
//   signal <subject> [<hex>] send a signal
#include "cbus.h"
#include "fdloop.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

enum class Answer { reply, none, hold };

struct Reply {
    Answer answer;
    std::vector<unsigned char> bytes;
};

cbus_conn_t *conn;
std::deque<Reply> replies;
std::vector<cbus_sender_ctx_t *> held; // kept until the peer ends
std::string pending_input;
unsigned acks;

std::string hex(const void *payload, unsigned length)
{
    static const char digits[] = "0123456789abcdef";
    const auto *p = static_cast<const unsigned char *>(payload);
    std::string out;
    for (unsigned i = 0; i < length; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

bool unhex(const std::string &text, std::vector<unsigned char> &out)
{
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char *end = nullptr;
        out.push_back(static_cast<unsigned char>(std::strtoul(pair, &end, 16)));
        if (*end) return false;
    }
    return true;
}

void print_message(const char *kind, const char *subject, const void *payload, unsigned length)
{
    std::printf("%s %s [%s]\n", kind, subject, hex(payload, length).c_str());
    std::fflush(stdout);
}

int on_signal(void *, const char *subject, const void *payload, unsigned length)
{
    print_message("SIG", subject, payload, length);
    return 0;
}

int on_request(void *, const char *subject, const void *payload, unsigned length)
{
    print_message("REQ", subject, payload, length);
    if (replies.empty()) return 0;
    Reply r = replies.front();
    replies.pop_front();
    if (r.answer == Answer::reply)
        cbus_send_reply(conn, r.bytes.empty() ? nullptr : r.bytes.data(), unsigned(r.bytes.size()));
    else if (r.answer == Answer::hold)
        held.push_back(cbus_store_sender_ctx(conn));
    return 0;
}

int on_other(void *, const char *, const void *, unsigned)
{
    return 0;
}

void run_command(const std::string &line)
{
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t end = line.find(' ', pos);
        if (end == std::string::npos) end = line.size();
        if (end > pos) words.push_back(line.substr(pos, end - pos));
        pos = end + 1;
    }
    if (words.empty()) return;
    bool ok = true;
    if (words[0] == "reply") {
        Reply r{Answer::reply, {}};
        ok = words.size() < 2 || unhex(words[1], r.bytes);
        if (ok) replies.push_back(r);
    } else if (words[0] == "noreply") {
        replies.push_back(Reply{Answer::none, {}});
    } else if (words[0] == "hold") {
        replies.push_back(Reply{Answer::hold, {}});
    } else if (words[0] == "signal" && words.size() >= 2) {
        std::vector<unsigned char> bytes;
        ok = words.size() < 3 || unhex(words[2], bytes);
        if (ok)
            ok = cbus_send_signal(conn, words[1].c_str(), bytes.empty() ? nullptr : bytes.data(),
                                  unsigned(bytes.size())) == 0;
    } else {
        ok = false;
    }
    if (ok)
        std::printf("ack %u\n", ++acks);
    else
        std::printf("bad command: %s\n", line.c_str());
    std::fflush(stdout);
}

int on_stdin(int fd, void *)
{
    char chunk[65536];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) std::exit(0); // the test is done with us
    pending_input.append(chunk, size_t(n));
    size_t nl;
    while ((nl = pending_input.find('\n')) != std::string::npos) {
        std::string line = pending_input.substr(0, nl);
        pending_input.erase(0, nl + 1);
        run_command(line);
    }
    return 0;
}

} // namespace

int main()
{
    _fdloop_t *loop = fdloop_init();
    if (!loop) return 1;
    conn = cbus_conn_create(loop, "Kes-Config-mgr");
    if (!conn) {
        std::fprintf(stderr, "no bus\n");
        return 1;
    }
    cbus_conn_set_rx_cb(conn, on_signal, on_request, on_other);
    if (cbus_provide(conn, "kes_config.") != 0 || cbus_filter(conn, "kes_config.") != 0) {
        std::fprintf(stderr, "cannot provide\n");
        return 1;
    }
    fdloop_fd_register(loop, STDIN_FILENO, on_stdin, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);
    return fdloop_loop(loop);
}
