// atshell-sim: a stand-in of the device's AT shell, a Telnet-style command
// service on the loopback interface.
//
// Each connection is opened with a few Telnet option requests; a doubled
// 0xFF received is one data byte, and the echo doubles each 0xFF. Every
// command line (ended by CR or LF) is echoed with CR and answered from a
// small table, then "OK"; an unknown command gets "ERROR". What it receives
// is reported on standard output, one line each, so that tests can follow:
//   "atshell-sim listening on 127.0.0.1:PORT"
//   "connected" / "disconnected"
//   "telnet: ff fb 01"          an option sequence the peer sent
//   "command: AT+CSQ"           a command line
//
// Options:
//   --port N          port to listen on; 0 picks a free one (default 5454)
//   --open HEX        the opening bytes (default fffb01fffb03fffd03)
//   --greeting TEXT   plain text sent after the opening
//   --split-open MS   send the opening in two writes MS apart, the first
//                     ending inside an option sequence
//   --trickle N:MS    after the opening, N more option requests, MS apart:
//                     DO of option 24 + i for the i-th (modulo 256), so
//                     that each asks for something new
//   --delay MS        answer every command MS after it arrived
//   --no-echo         do not echo command lines
//   --drop-on-command close the connection when a command line arrives
//
// Special commands:
//   AT+SLOW=MS   answers as AT does, MS later
//   AT+LONG=N    N characters of text in lines of 60, then OK
//   AT+RAW=N     N letters without any line end and without OK
//   AT+DROP      sends "+DROP: bye" and closes the connection
//   AT+BLANK     answers with line ends only
//   AT+HEX=HEX   answers with the bytes HEX as they are (no OK), for
//                answers that hold NUL bytes or Telnet commands
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#include "kes_hex.h"
#include "kes_io.h"
#include "kes_version.h"

namespace
{

using Clock = std::chrono::steady_clock;

constexpr unsigned char kIac = 255;
constexpr size_t kLineMax = 4096;
constexpr int kDefaultPort = 5454;
const char kCrlf[] = "\r\n";

struct Options {
    int port = kDefaultPort;
    std::string open = "\xff\xfb\x01\xff\xfb\x03\xff\xfd\x03";
    std::string greeting;
    int split_open_ms = -1;
    int trickle_count = 0;
    int trickle_ms = 0;
    int delay_ms = 0;
    bool echo = true;
    bool drop_on_command = false;
};

struct Output {
    Clock::time_point due;
    std::string bytes;
    bool close_after = false;
};

struct Client {
    int fd = -1;
    std::string line;
    std::string in_iac; // an option sequence being received
    std::list<Output> pending;
    bool closing = false;
};

Options opts;

void report(const std::string &text)
{
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

bool parse_hex(const std::string &hex, std::string *out)
{
    if (hex.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int byte = kes::hex_byte(hex.c_str() + i);
        if (byte == kes::kNotHex) return false;
        out->push_back(char(byte));
    }
    return true;
}

std::string hex_of(const std::string &bytes)
{
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%s%02x", out.empty() ? "" : " ", c);
        out += b;
    }
    return out;
}

// Outputs stay in the order they are due (equal times in the order queued),
// so an answer is not held back behind option requests trickled for later.
void queue(Client *c, int after_ms, std::string bytes, bool close_after = false)
{
    Output o{Clock::now() + std::chrono::milliseconds(after_ms), std::move(bytes), close_after};
    auto at = c->pending.begin();
    while (at != c->pending.end() && at->due <= o.due)
        ++at;
    c->pending.insert(at, std::move(o));
}

std::string result_lines(const std::string &cmd)
{
    static const struct {
        const char *command;
        const char *lines;
    } kTable[] = {
        {"AT", ""},
        {"ATI", "Simulated modem\r\nRevision: 1.0\r\n"},
        {"AT+CSQ", "+CSQ: 21,99\r\n"},
        {"AT+CGMI", "Simulator\r\n"},
        {"AT+CREG?", "+CREG: 0,1\r\n"},
    };
    for (const auto &row : kTable)
        if (cmd == row.command)
            return std::string(kCrlf) + row.lines + (row.lines[0] ? kCrlf : "") + "OK" + kCrlf;
    return std::string(kCrlf) + "ERROR" + kCrlf;
}

bool number_after(const std::string &cmd, const char *prefix, long *n)
{
    size_t len = std::strlen(prefix);
    if (cmd.compare(0, len, prefix) != 0 || cmd.size() == len) return false;
    char *end = nullptr;
    *n = std::strtol(cmd.c_str() + len, &end, 10);
    return *end == '\0' && *n >= 0 && *n <= 1000000;
}

void on_command(Client *c, const std::string &cmd)
{
    report("command: " + cmd);
    // The echo is Telnet data: each 0xFF goes doubled.
    std::string echo;
    if (opts.echo) {
        for (char ch : cmd) {
            echo.push_back(ch);
            if (static_cast<unsigned char>(ch) == kIac) echo.push_back(ch);
        }
        echo += "\r";
    }
    long n = 0;
    std::string bytes;
    if (opts.drop_on_command) {
        queue(c, 0, echo, true);
        return;
    }
    if (cmd == "AT+DROP") {
        queue(c, 0, echo + kCrlf + "+DROP: bye" + kCrlf, true);
    } else if (cmd.compare(0, 7, "AT+HEX=") == 0 && parse_hex(cmd.substr(7), &bytes)) {
        queue(c, opts.delay_ms, echo + bytes);
    } else if (cmd == "AT+BLANK") {
        queue(c, opts.delay_ms, echo + kCrlf + kCrlf + kCrlf);
    } else if (number_after(cmd, "AT+SLOW=", &n)) {
        queue(c, 0, echo);
        queue(c, int(n), result_lines("AT"));
    } else if (number_after(cmd, "AT+LONG=", &n)) {
        std::string text = echo + kCrlf;
        for (long i = 0; i < n; i++) {
            text.push_back(char('a' + i % 26));
            if (i % 60 == 59) text += kCrlf;
        }
        queue(c, opts.delay_ms, text + kCrlf + "OK" + kCrlf);
    } else if (number_after(cmd, "AT+RAW=", &n)) {
        std::string text = echo;
        for (long i = 0; i < n; i++)
            text.push_back(char('A' + i % 26));
        queue(c, opts.delay_ms, text);
    } else {
        queue(c, 0, echo);
        queue(c, opts.delay_ms, result_lines(cmd));
    }
}

void on_bytes(Client *c, const char *data, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        unsigned char b = static_cast<unsigned char>(data[i]);
        if (c->in_iac.size() == 1 && b == kIac) {
            // A doubled IAC is one data byte 0xFF.
            c->in_iac.clear();
            if (c->line.size() < kLineMax) c->line.push_back(char(b));
            continue;
        }
        if (!c->in_iac.empty() || b == kIac) {
            c->in_iac.push_back(char(b));
            unsigned char cmd = c->in_iac.size() > 1 ? c->in_iac[1] : 0;
            bool with_option = cmd >= 251 && cmd <= 254;
            if (c->in_iac.size() == 3 || (c->in_iac.size() == 2 && !with_option)) {
                report("telnet: " + hex_of(c->in_iac));
                c->in_iac.clear();
            }
            continue;
        }
        if (b == '\r' || b == '\n') {
            if (!c->line.empty()) on_command(c, c->line);
            c->line.clear();
        } else if (b != 0 && c->line.size() < kLineMax) {
            c->line.push_back(char(b));
        }
    }
}

void greet(Client *c)
{
    if (opts.split_open_ms >= 0 && opts.open.size() > 4) {
        queue(c, 0, opts.open.substr(0, 4));
        queue(c, opts.split_open_ms, opts.open.substr(4));
    } else {
        queue(c, 0, opts.open);
    }
    int t = opts.split_open_ms > 0 ? opts.split_open_ms : 0;
    if (!opts.greeting.empty()) queue(c, t, opts.greeting);
    for (int i = 1; i <= opts.trickle_count; i++)
        queue(c, t + i * opts.trickle_ms, std::string{'\xff', '\xfd', char(0x18 + i)});
}

// Writes every output that is due; false when the client is to be dropped.
bool flush_due(Client *c)
{
    auto now = Clock::now();
    while (!c->pending.empty() && c->pending.front().due <= now) {
        Output &o = c->pending.front();
        if (!kes::send_all(c->fd, o.bytes, MSG_NOSIGNAL)) return false;
        bool close_after = o.close_after;
        c->pending.pop_front();
        if (close_after) return false;
    }
    return true;
}

const char kUsage[] = "usage: atshell-sim [--port N] [--open HEX] [--greeting TEXT] "
                      "[--split-open MS] [--trickle N:MS] [--delay MS] [--no-echo] "
                      "[--drop-on-command] | --help | --version\n"
                      "A stand-in of the device's AT shell: a Telnet-style service on\n"
                      "127.0.0.1 that answers AT commands like a modem.\n";

int usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    int status = kes_standard_option(argc, argv, "atshell-sim", kUsage);
    if (status >= 0) return status;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--port" && (v = value()))
            opts.port = std::atoi(v);
        else if (a == "--open" && (v = value())) {
            if (!parse_hex(v, &opts.open)) return usage();
        } else if (a == "--greeting" && (v = value()))
            opts.greeting = v;
        else if (a == "--split-open" && (v = value()))
            opts.split_open_ms = std::atoi(v);
        else if (a == "--trickle" && (v = value())) {
            if (std::sscanf(v, "%d:%d", &opts.trickle_count, &opts.trickle_ms) != 2) return usage();
        } else if (a == "--delay" && (v = value()))
            opts.delay_ms = std::atoi(v);
        else if (a == "--no-echo")
            opts.echo = false;
        else if (a == "--drop-on-command")
            opts.drop_on_command = true;
        else
            return usage();
    }
    std::signal(SIGPIPE, SIG_IGN);

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(opts.port));
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(lfd, 8) != 0) {
        std::fprintf(stderr, "atshell-sim: cannot listen on port %d: %s\n", opts.port,
                     std::strerror(errno));
        return 1;
    }
    socklen_t alen = sizeof addr;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&addr), &alen);
    report("atshell-sim listening on 127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));

    std::list<Client> clients;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({lfd, POLLIN, 0});
        int timeout = -1;
        auto now = Clock::now();
        for (Client &c : clients) {
            fds.push_back({c.fd, POLLIN, 0});
            if (!c.pending.empty()) {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              c.pending.front().due - now)
                              .count();
                int wait = ms < 0 ? 0 : int(ms) + 1;
                timeout = timeout < 0 || wait < timeout ? wait : timeout;
            }
        }
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return 1;

        if (fds[0].revents & POLLIN) {
            int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (cfd >= 0) {
                clients.push_back(Client{});
                clients.back().fd = cfd;
                report("connected");
                greet(&clients.back());
            }
        }
        size_t idx = 1;
        for (auto it = clients.begin(); it != clients.end();) {
            bool keep = true;
            if (idx < fds.size() && fds[idx].fd == it->fd &&
                (fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[512];
                ssize_t n = read(it->fd, buf, sizeof buf);
                if (n <= 0)
                    keep = false;
                else
                    on_bytes(&*it, buf, size_t(n));
            }
            idx++;
            if (keep) keep = flush_due(&*it);
            if (!keep) {
                close(it->fd);
                report("disconnected");
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
    }
}
