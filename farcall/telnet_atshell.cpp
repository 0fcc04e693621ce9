// The connection to the AT shell: connect, answer the Telnet options, run
// one command at a time and hand back what came in during its collection
// time. Fixed buffers only; nothing is allocated.
#include "telnet_atshell_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "farcall_guard.h"
#include "farcall_settings.h"
#include "kes_assert.h"
#include "tcp_owner.h"
#include "vell.h"
#include "vorn_socket.h"

namespace
{

constexpr char kCarriageReturn = '\r';
constexpr size_t kAddressSize = 64;
constexpr int kNoTimer = 0;
constexpr int kNoSocket = -1;
// After a collection without a result word the connection is made again at
// once, so that the next command does not wait a whole reconnect time.
constexpr unsigned kReconnectAtOnceMs = 1;

// Telnet codes (RFC 854).
constexpr unsigned char kIac = 255;
constexpr unsigned char kSb = 250; // subnegotiation begins
constexpr unsigned char kSe = 240; // subnegotiation ends
constexpr unsigned char kWill = 251;
constexpr unsigned char kDont = 254;
constexpr size_t kOptionLen = 3; // IAC, command, option
constexpr unsigned char kWont = 252;
constexpr unsigned char kDo = 253;
// A subnegotiation in the ready or busy state ends at IAC SE or after this
// many bytes, whichever comes first.
constexpr size_t kSubMax = ATSHELL_SUB_MAX;
// Answers per option and side on one connection.
// What one connection may read in each window of kReadWindowMs; past it
// the socket is left alone until the window is over. An AT shell's output
// is far below it, a peer that floods costs a bounded share of a core.
constexpr size_t kReadBudget = 4096;
constexpr unsigned kReadWindowMs = 100;
// Listeners of the AT shell's port that are looked at; more are refused.
constexpr int kMaxListeners = 16;
constexpr unsigned char kAnswersPerOption = ATSHELL_ANSWERS_PER_OPTION;

// The answer to each option command: we agree to every option, in either
// direction.
struct OptionAnswer {
    unsigned char request;
    unsigned char answer;
};
constexpr OptionAnswer kOptionAnswers[] = {
    {251, 253}, // WILL -> DO
    {252, 254}, // WONT -> DONT
    {253, 251}, // DO -> WILL
    {254, 252}, // DONT -> WONT
};

// Module state: one connection per process, touched only on the loop's
// thread.
int state = ATSHELL_CLOSED;
_fdloop_t *loop = nullptr;
int sock = kNoSocket;
unsigned char rx[ATSHELL_RX_SIZE];

// Where the Telnet decoder of the received bytes stands.
enum TelnetState {
    kTelnetData,   // plain data
    kTelnetIac,    // after IAC
    kTelnetOption, // after IAC and an option command
    kTelnetSub,    // inside a subnegotiation
    kTelnetSubIac, // after IAC inside a subnegotiation
};
TelnetState telnet = kTelnetData;
unsigned char telnet_command = 0; // the option command awaiting its option
// Bytes of the subnegotiation being skipped (ready or busy).
size_t sub_len = 0;
bool sub_overlong_logged = false;

// Where each option stands on this connection, for either side: the AT
// shell's (its WILL/WONT, answered DO/DONT) and ours (its DO/DONT, answered
// WILL/WONT). A request is answered only when it changes that state, so
// answers are never answered again (the loop avoidance of RFC 1143); the
// first request of an option is always answered.
enum OptionState : unsigned char { kOptUnknown, kOptYes, kOptNo };
OptionState his_options[256];
OptionState our_options[256];
// Answers per option and side on one connection; past them a peer that
// keeps changing its mind gets no more, so what farcall writes stays far
// below a socket buffer however long the peer talks.
unsigned char answers_his[256];
unsigned char answers_our[256];
bool answers_cap_logged = false;

void reset_telnet()
{
    telnet = kTelnetData;
    sub_len = 0;
    sub_overlong_logged = false;
    answers_cap_logged = false;
    std::memset(his_options, kOptUnknown, sizeof his_options);
    std::memset(our_options, kOptUnknown, sizeof our_options);
    std::memset(answers_his, 0, sizeof answers_his);
    std::memset(answers_our, 0, sizeof answers_our);
}
// One timer per state (see the table in telnet_atshell_internal.h); each is
// kNoTimer while it is not pending.
int connect_timer = kNoTimer;
int quiet_timer = kNoTimer;
int negotiation_cap_timer = kNoTimer;
int response_timer = kNoTimer;
// The read pause of a flooding peer (any open state); kNoTimer when reading.
int resume_timer = kNoTimer;
uint64_t read_window_start = 0;
size_t read_in_window = 0;
// The command as sent (text and CR); also what the echo looks like.
char command[ATSHELL_CMD_SIZE];
size_t command_len = 0;
// The command as it goes on the wire, 0xFF doubled.
char wire[2 * ATSHELL_CMD_SIZE];
// The caller's response buffer while a response is collected, else null.
char *response = nullptr;
atshell_done_cb done_cb = nullptr;
atshell_ready_cb ready_cb = nullptr;
// The collected bytes were tidied already (atshell_tidy_response).
bool tidied = false;
int remaining = 0;
int response_len = 0;

int atshell_connect(void *user);
int atshell_negotiation_done(void *user);
int atshell_negotiation_cap(void *user);
int atshell_response_timeout(void *user);

int add_timer(unsigned period_ms, fdloop_timer_cb handler)
{
    int handle = fdloop_timer_add(loop, int(period_ms), handler, nullptr);
    // Without its timers the connection could never move on again.
    kes::assert_that(handle != kNoTimer, KES_ASSERT_SOURCE_FARCALL,
                     KES_ASSERT_FARCALL_ATSHELL_TIMER);
    return handle;
}

void cancel_timer(int *timer)
{
    if (*timer != kNoTimer) {
        fdloop_timer_del(loop, *timer);
        *timer = kNoTimer;
    }
}

// The timers of an open connection (negotiation and response).
void cancel_connection_timers()
{
    cancel_timer(&quiet_timer);
    cancel_timer(&negotiation_cap_timer);
    cancel_timer(&response_timer);
    cancel_timer(&resume_timer);
}

void schedule_connect(unsigned delay_ms)
{
    connect_timer = add_timer(delay_ms, atshell_connect);
}

bool is_control(unsigned char c)
{
    return c >= 1 && c <= 31;
}

// Tidies the collected bytes in place, once per command: NUL bytes, the
// echo and the control bytes around the answer go; response_len becomes the
// length of what is kept.
void atshell_tidy_response()
{
    if (!response || tidied) return;
    tidied = true;
    int len = response_len;
    // The data filled every byte: the last one makes room for the terminator.
    if (remaining == 0 && len > 0) len--;
    // NUL bytes go: the answer is searched for its result word as a C
    // string, and a NUL before it would hide it.
    int kept_len = 0;
    for (int i = 0; i < len; i++) {
        if (response[i] != '\0') response[kept_len++] = response[i];
    }
    len = kept_len;
    response[len] = '\0';

    // Everything up to and including the echo of the command goes.
    size_t start = 0;
    if (command_len > 0) {
        const void *echo = memmem(response, size_t(len), command, command_len);
        if (echo) start = size_t(static_cast<const char *>(echo) - response) + command_len;
    }
    while (start < size_t(len) && is_control(static_cast<unsigned char>(response[start])))
        start++;
    size_t kept = size_t(len) - start;
    while (kept > 1 && static_cast<unsigned char>(response[start + kept - 1]) <= 31)
        kept--;
    std::memmove(response, response + start, kept);
    response[kept] = '\0';
    response_len = int(kept);
}

// The result words that end an AT command's answer.
bool response_has_result_word()
{
    return std::strstr(response, "OK") != nullptr || std::strstr(response, "ERROR") != nullptr;
}

void atshell_finish_response()
{
    if (!response || !done_cb) return;
    atshell_tidy_response();
    atshell_done_cb cb = done_cb;
    int kept = response_len;
    response = nullptr;
    done_cb = nullptr;
    remaining = 0;
    tidied = false;
    cb(kept);
}

// Closes the connection (finishing a command in progress) and connects again
// reconnect_ms later.
void atshell_close(unsigned reconnect_ms)
{
    if (sock != kNoSocket) {
        if (resume_timer == kNoTimer) fdloop_fd_unregister(loop, sock);
        ::close(sock);
        sock = kNoSocket;
    }
    cancel_connection_timers();
    // While the callback runs the state is still busy, so a command it tries
    // to send is refused.
    if (state == ATSHELL_BUSY) atshell_finish_response();
    state = ATSHELL_CLOSED;
    reset_telnet();
    schedule_connect(reconnect_ms);
}

void atshell_close()
{
    atshell_close(farcall_scaled_ms(ATSHELL_RECONNECT_MS));
}

bool send_all(const void *data, size_t len)
{
    ssize_t n;
    do {
        n = ::send(sock, data, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // A partial write of a command counts as done.
    return n > 0 || len == 0;
}

// Answers one option request unless it leaves the option as it stands;
// false when the write failed and the connection is closed.
bool atshell_send_option_reply(unsigned char cmd, unsigned char option)
{
    const bool his = cmd == kWill || cmd == kWont;
    const OptionState wanted = (cmd == kWill || cmd == kDo) ? kOptYes : kOptNo;
    OptionState &now = his ? his_options[option] : our_options[option];
    if (now == wanted) return true;
    unsigned char &answers = his ? answers_his[option] : answers_our[option];
    if (answers >= kAnswersPerOption) {
        if (!answers_cap_logged) {
            answers_cap_logged = true;
            vell_slog(LOG_WARNING,
                      "AT shell keeps changing Telnet option %u; its further requests are not "
                      "answered",
                      unsigned(option));
        }
        return true;
    }
    for (const OptionAnswer &a : kOptionAnswers) {
        if (a.request != cmd) continue;
        now = wanted;
        answers++;
        const unsigned char reply[kOptionLen] = {kIac, a.answer, option};
        if (!send_all(reply, sizeof reply)) {
            atshell_close();
            return false;
        }
        return true;
    }
    return true;
}

int atshell_connect(void *)
{
    char address[kAddressSize];
    vell_snprintf(address, sizeof address, "tcp*127.0.0.1*%d", farcall_atshell_port());
    int fd = socket_create_client_nonblocking(address);
    if (fd < 0) return 1;
    if (fdloop_fd_register(loop, fd, onSocketData, nullptr) != 0) {
        ::close(fd);
        return 1;
    }
    connect_timer = kNoTimer;
    sock = fd;
    read_window_start = farcall_now_ms();
    read_in_window = 0;
    reset_telnet();
    state = ATSHELL_NEGOTIATING;
    quiet_timer = add_timer(farcall_scaled_ms(ATSHELL_QUIET_MS), atshell_negotiation_done);
    negotiation_cap_timer =
        add_timer(farcall_scaled_ms(ATSHELL_QUIET_MS * ATSHELL_NEGOTIATION_CAP_QUIETS),
                  atshell_negotiation_cap);
    return 0;
}

void end_negotiation()
{
    cancel_timer(&quiet_timer);
    cancel_timer(&negotiation_cap_timer);
    state = ATSHELL_READY;
    if (ready_cb) ready_cb();
}

int atshell_negotiation_done(void *)
{
    quiet_timer = kNoTimer;
    if (state == ATSHELL_NEGOTIATING) end_negotiation();
    return 0;
}

// An AT shell that keeps negotiating would hold every command back for as
// long as it talks; after the cap the connection is ready all the same, and
// later requests are answered on the way.
int atshell_negotiation_cap(void *)
{
    negotiation_cap_timer = kNoTimer;
    if (state != ATSHELL_NEGOTIATING) return 0;
    vell_slog(LOG_WARNING,
              "AT shell negotiation hit its cap of %d quiet times; the connection is ready",
              int(ATSHELL_NEGOTIATION_CAP_QUIETS));
    end_negotiation();
    return 0;
}

int atshell_response_timeout(void *)
{
    response_timer = kNoTimer;
    if (state != ATSHELL_BUSY) return 0;
    atshell_tidy_response();
    if (response && !response_has_result_word()) {
        // The AT shell is still busy with this command, and its late answer
        // would be collected by the next one, possibly another sender's: a
        // new connection starts clean. The command ends as on a lost
        // connection, and its caller cannot send again from its callback.
        atshell_close(kReconnectAtOnceMs);
        return 0;
    }
    state = ATSHELL_READY;
    atshell_finish_response();
    return 0;
}

// A data byte of the connection: part of the response while one is
// collected, else seen by no one (the greeting, unsolicited output).
void data_byte(unsigned char b)
{
    if (state != ATSHELL_BUSY || !response || remaining <= 0) return;
    response[response_len++] = char(b);
    remaining--;
}

bool telnet_byte(unsigned char b);

// One byte inside a subnegotiation (ready or busy state): skipped up to IAC
// SE, or for kSubMax bytes at most, after which the bytes are data again
// (logged once per connection). IAC followed by anything but SE or IAC ends
// it too: that byte is a command of its own.
bool sub_byte(unsigned char b)
{
    if (telnet == kTelnetSubIac) {
        if (b == kSe) {
            telnet = kTelnetData;
            return true;
        }
        if (b != kIac) {
            telnet = kTelnetIac;
            return telnet_byte(b);
        }
        telnet = kTelnetSub; // a doubled IAC inside
    } else if (b == kIac) {
        telnet = kTelnetSubIac;
        return true;
    }
    if (++sub_len <= kSubMax) return true;
    if (!sub_overlong_logged) {
        sub_overlong_logged = true;
        vell_slog(LOG_WARNING,
                  "AT shell subnegotiation longer than %u bytes without its end; the bytes "
                  "after it are data",
                  unsigned(kSubMax));
    }
    telnet = kTelnetData;
    data_byte(b);
    return true;
}

// Feeds one received byte through the Telnet decoder: option requests are
// answered in every state, other commands and subnegotiations dropped, a
// doubled IAC is one data byte. False when an answer failed and the
// connection is closed.
bool telnet_byte(unsigned char b)
{
    switch (telnet) {
    case kTelnetData:
        if (b == kIac)
            telnet = kTelnetIac;
        else
            data_byte(b);
        return true;
    case kTelnetIac:
        if (b == kIac) {
            telnet = kTelnetData;
            data_byte(b);
        } else if (b >= kWill && b <= kDont) {
            telnet_command = b;
            telnet = kTelnetOption;
        } else if (b == kSb && state == ATSHELL_NEGOTIATING) {
            // While negotiating IAC SB and the byte after it are dropped
            // like any other three bytes that begin with IAC.
            telnet = kTelnetOption;
            telnet_command = b;
        } else if (b == kSb) {
            telnet = kTelnetSub;
            sub_len = 0;
        } else {
            // A two-byte command: nothing to answer.
            telnet = kTelnetData;
        }
        return true;
    case kTelnetOption:
        telnet = kTelnetData;
        if (telnet_command == kSb) return true;
        return atshell_send_option_reply(telnet_command, b);
    case kTelnetSub:
    case kTelnetSubIac:
        return sub_byte(b);
    }
    return true;
}

// Whether the listener this connection reached belongs to a user of
// FARCALL_ATSHELL_USER: while the AT shell is down any local user could
// listen on its port and read the commands (and forge their answers). Every
// listener that can take a connection to the port must be the AT shell's
// user's, and there must be one. Refusals are logged.
bool listener_is_the_shells()
{
    if (!farcall_atshell_users_set()) return true;
    sockaddr_in peer = {};
    socklen_t len = sizeof peer;
    if (::getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET) {
        vell_slog(LOG_WARNING,
                  "AT shell: cannot tell whom the connection reached (%s); no command "
                  "is sent",
                  std::strerror(errno));
        return false;
    }
    const unsigned port = ntohs(peer.sin_port);
    uint32_t uids[kMaxListeners];
    int n = farcall_loopback_listeners(port, uids, kMaxListeners);
    if (n <= 0) {
        vell_slog(LOG_WARNING,
                  "AT shell: no listener of port %u in the kernel's socket table; no command is "
                  "sent",
                  port);
        return false;
    }
    for (int i = 0; i < n && i < kMaxListeners; i++) {
        if (farcall_atshell_user_allowed(uids[i])) continue;
        vell_slog(LOG_WARNING,
                  "AT shell: the listener of port %u belongs to uid %u, not a user "
                  "FARCALL_ATSHELL_USER names; no command is sent",
                  port, unsigned(uids[i]));
        return false;
    }
    if (n > kMaxListeners) {
        vell_slog(LOG_WARNING, "AT shell: %d listeners of port %u; no command is sent", n, port);
        return false;
    }
    return true;
}

int atshell_resume_reading(void *)
{
    resume_timer = kNoTimer;
    read_window_start = farcall_now_ms();
    read_in_window = 0;
    if (sock != kNoSocket && fdloop_fd_register(loop, sock, onSocketData, nullptr) != 0)
        atshell_close();
    return 0;
}

// Counts n bytes read; once the window's budget is spent the socket is
// unregistered until the window is over.
void account_read(size_t n)
{
    const uint64_t now = farcall_now_ms();
    if (now - read_window_start >= kReadWindowMs) {
        read_window_start = now;
        read_in_window = 0;
    }
    read_in_window += n;
    if (read_in_window < kReadBudget || sock == kNoSocket || resume_timer != kNoTimer) return;
    fdloop_fd_unregister(loop, sock);
    const uint64_t spent = now - read_window_start;
    resume_timer = add_timer(unsigned(kReadWindowMs - (spent < kReadWindowMs ? spent : 0)),
                             atshell_resume_reading);
}

} // namespace

extern "C" int onSocketData(int fd, void *)
{
    ssize_t n;
    do {
        n = ::read(fd, rx, sizeof rx);
    } while (n < 0 && errno == EINTR);
    // A wake-up without data for a non-blocking socket is no loss.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n <= 0) {
        atshell_close();
        return 0;
    }
    // Every read while negotiating counts as talk: the line is not quiet.
    if (state == ATSHELL_NEGOTIATING) {
        cancel_timer(&quiet_timer);
        quiet_timer = add_timer(farcall_scaled_ms(ATSHELL_QUIET_MS), atshell_negotiation_done);
    }
    for (ssize_t i = 0; i < n; i++) {
        if (!telnet_byte(rx[i])) return 0; // closed
    }
    if (sock == fd) account_read(size_t(n));
    return 0;
}

extern "C" void telnet_atshell_on_ready(atshell_ready_cb ready)
{
    ready_cb = ready;
}

extern "C" int telnet_atshell_init(_fdloop_t *l)
{
    loop = l;
    state = ATSHELL_CLOSED;
    schedule_connect(farcall_scaled_ms(ATSHELL_RECONNECT_MS));
    return 0;
}

extern "C" int telnet_atshell_execute(const char *cmd, atshell_done_cb done, char *resp,
                                      int capacity, unsigned timeout)
{
    if (state != ATSHELL_READY) return ATSHELL_REFUSED;
    if (!cmd || !done || !resp || capacity <= 0) return ATSHELL_REFUSED;
    if (!listener_is_the_shells()) {
        // Whoever listens is not the AT shell: nothing goes to it, and the
        // connection is made anew later (the AT shell may be back then).
        atshell_close();
        return ATSHELL_REFUSED;
    }

    size_t len = strnlen(cmd, ATSHELL_CMD_MAX);
    std::memcpy(command, cmd, len);
    command[len] = kCarriageReturn;
    command[len + 1] = '\0';
    command_len = len + 1;

    // On the wire each 0xFF of the command is doubled (Telnet data); the
    // echo comes back decoded, as the command text.
    size_t wire_len = 0;
    for (size_t i = 0; i < command_len; i++) {
        wire[wire_len++] = command[i];
        if (static_cast<unsigned char>(command[i]) == kIac) wire[wire_len++] = command[i];
    }
    if (!send_all(wire, wire_len)) {
        atshell_close();
        return ATSHELL_REFUSED;
    }
    response = resp;
    remaining = capacity;
    done_cb = done;
    response_len = 0;
    state = ATSHELL_BUSY;
    response_timer = add_timer(timeout, atshell_response_timeout);
    return ATSHELL_OK;
}

extern "C" int telnet_atshell_state(void)
{
    return state;
}

extern "C" void telnet_atshell_shutdown(void)
{
    if (sock != kNoSocket) {
        if (resume_timer == kNoTimer) fdloop_fd_unregister(loop, sock);
        ::close(sock);
        sock = kNoSocket;
    }
    cancel_connection_timers();
    cancel_timer(&connect_timer);
    state = ATSHELL_CLOSED;
    telnet = kTelnetData;
    response = nullptr;
    done_cb = nullptr;
    tidied = false;
    remaining = 0;
    response_len = 0;
    command_len = 0;
    loop = nullptr;
}
