// The connection to the AT shell: connect, answer the Telnet options, run
// one command at a time and hand back what came in during its collection
// time. Fixed buffers only; nothing is allocated.
#include "telnet_atshell_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "farcall_settings.h"
#include "kes_assert.h"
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
constexpr size_t kOptionLen = 3; // IAC, command, option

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
size_t rx_fill = 0;
// One timer per state (see the table in telnet_atshell_internal.h); each is
// kNoTimer while it is not pending.
int connect_timer = kNoTimer;
int quiet_timer = kNoTimer;
int response_timer = kNoTimer;
// The command as sent (text and CR); also what the echo looks like.
char command[ATSHELL_CMD_SIZE];
size_t command_len = 0;
// The caller's response buffer while a response is collected, else null.
char *response = nullptr;
atshell_done_cb done_cb = nullptr;
// The collected bytes were tidied already (atshell_tidy_response).
bool tidied = false;
int remaining = 0;
int response_len = 0;

int atshell_connect(void *user);
int atshell_negotiation_done(void *user);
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
    cancel_timer(&response_timer);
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
        fdloop_fd_unregister(loop, sock);
        ::close(sock);
        sock = kNoSocket;
    }
    cancel_connection_timers();
    // While the callback runs the state is still busy, so a command it tries
    // to send is refused.
    if (state == ATSHELL_BUSY) atshell_finish_response();
    state = ATSHELL_CLOSED;
    rx_fill = 0;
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

// Answers one option request; false when the write failed and the
// connection is closed.
bool atshell_send_option_reply(unsigned char cmd, unsigned char option)
{
    for (const OptionAnswer &a : kOptionAnswers) {
        if (a.request != cmd) continue;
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
    rx_fill = 0;
    state = ATSHELL_NEGOTIATING;
    quiet_timer = add_timer(farcall_scaled_ms(ATSHELL_QUIET_MS), atshell_negotiation_done);
    return 0;
}

int atshell_negotiation_done(void *)
{
    quiet_timer = kNoTimer;
    if (state == ATSHELL_NEGOTIATING) {
        state = ATSHELL_READY;
        rx_fill = 0;
    }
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

void negotiate()
{
    cancel_timer(&quiet_timer);
    size_t i = 0;
    while (rx_fill - i >= kOptionLen) {
        if (rx[i] != kIac) {
            i++;
            continue;
        }
        if (!atshell_send_option_reply(rx[i + 1], rx[i + 2]))
            return; // closed; a new quiet timer would be wrong now
        i += kOptionLen;
    }
    // One or two bytes of a sequence wait for the rest of it.
    std::memmove(rx, rx + i, rx_fill - i);
    rx_fill -= i;
    quiet_timer = add_timer(farcall_scaled_ms(ATSHELL_QUIET_MS), atshell_negotiation_done);
}

void collect()
{
    size_t take = rx_fill < size_t(remaining) ? rx_fill : size_t(remaining);
    if (response && take > 0) {
        std::memcpy(response + response_len, rx, take);
        response_len += int(take);
        remaining -= int(take);
    }
    rx_fill = 0;
}

} // namespace

extern "C" int onSocketData(int fd, void *)
{
    ssize_t n;
    do {
        n = ::read(fd, rx + rx_fill, sizeof rx - 1 - rx_fill);
    } while (n < 0 && errno == EINTR);
    // A wake-up without data for a non-blocking socket is no loss.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n <= 0) {
        atshell_close();
        return 0;
    }
    rx_fill += size_t(n);
    switch (state) {
    case ATSHELL_NEGOTIATING:
        negotiate();
        break;
    case ATSHELL_BUSY:
        collect();
        break;
    default:
        // Unsolicited output of the AT shell is seen by no one.
        rx_fill = 0;
        break;
    }
    return 0;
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

    size_t len = strnlen(cmd, ATSHELL_CMD_MAX);
    std::memcpy(command, cmd, len);
    command[len] = kCarriageReturn;
    command[len + 1] = '\0';
    command_len = len + 1;
    rx_fill = 0;

    if (!send_all(command, command_len)) {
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
        fdloop_fd_unregister(loop, sock);
        ::close(sock);
        sock = kNoSocket;
    }
    cancel_connection_timers();
    cancel_timer(&connect_timer);
    state = ATSHELL_CLOSED;
    rx_fill = 0;
    response = nullptr;
    done_cb = nullptr;
    tidied = false;
    remaining = 0;
    response_len = 0;
    command_len = 0;
    loop = nullptr;
}
