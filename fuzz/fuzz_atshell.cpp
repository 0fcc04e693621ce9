// farcall's AT shell connection: the receive path (onSocketData), the Telnet
// option answers and the collection of a command's response, driven by a
// script in the fuzz input. The socket is a real socket pair whose other end
// plays the AT shell with the fuzzer's bytes; the loop's timers fire when the
// script says so. A completed response also goes through send_reply, which
// reads the result words out of it.
#include "farcall_internal.h"
#include "fake_loop.h"
#include "fuzz_input.h"
#include "fuzz_support.h"
#include "telnet_atshell_internal.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

constexpr unsigned char kIac = 255;

// The response buffer of the command being collected; exactly its capacity.
std::unique_ptr<char[]> response;
int response_capacity = 0;
bool response_pending = false;
bool reply_by_sms = false;
uint32_t reply_mode = 0;
// No command went out on the current connection yet: all it may have sent
// are option answers.
bool only_options = true;

void on_done(int length)
{
    FUZZ_CHECK(response_pending);
    response_pending = false;
    FUZZ_CHECK(length >= 0 && length < response_capacity);
    // The AT shell's bytes are kept as they came, zero bytes included; the
    // text ends at length at the latest.
    FUZZ_CHECK(response[length] == '\0');
    if (reply_by_sms) send_reply("+4912345", response.get(), reply_mode);
}

size_t pending_bytes(int fd)
{
    int n = 0;
    if (fd < 0 || ::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
    return size_t(n);
}

// Hands the received bytes to the read handler the way a level-triggered
// loop does: while there is something to read and the handler is there.
void deliver()
{
    for (int i = 0; i < 64; i++) {
        int fd = fakeloop::client();
        if (fd < 0 || !fakeloop::fd_registered(fd) || pending_bytes(fd) == 0) return;
        fakeloop::fire_fd(fd);
    }
}

void peer_send(const std::vector<uint8_t> &bytes)
{
    int fd = fakeloop::peer();
    if (fd < 0 || bytes.empty()) return;
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) return;
    deliver();
}

void peer_drain()
{
    int fd = fakeloop::peer();
    if (fd < 0) return;
    unsigned char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        if (!only_options) continue;
        FUZZ_CHECK(n % 3 == 0);
        for (ssize_t i = 0; i < n; i += 3)
            FUZZ_CHECK(buf[i] == kIac && buf[i + 1] >= 251 && buf[i + 1] <= 254);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_support_init();
    // The replies go to a sender program that does nothing.
    ::setenv("FARCALL_SENDSMS", "/dev/null", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    fakeloop::reset();
    telnet_atshell_init(fakeloop::loop());
    only_options = true;
    for (int step = 0; step < 48 && !in.empty(); step++) {
        switch (in.u8() % 7) {
        case 0:
        case 1:
            peer_send(in.chunk(600));
            break;
        case 2: {
            int before = fakeloop::client();
            // Options answered before the connection went away were checked
            // when they were drained; a new connection starts afresh.
            peer_drain();
            fakeloop::fire_oldest_timer();
            if (fakeloop::client() != before) only_options = true;
            break;
        }
        case 3: {
            std::string command = in.text(1100);
            int capacity = 1 + in.u16() % 1200;
            uint8_t flags = in.u8();
            if (response_pending) break;
            peer_drain();
            response.reset(new char[size_t(capacity)]);
            response_capacity = capacity;
            reply_by_sms = (flags & 0x80) != 0;
            reply_mode = flags & 3;
            response_pending = true;
            if (telnet_atshell_execute(command.c_str(), on_done, response.get(), capacity, 1000) !=
                ATSHELL_OK) {
                response_pending = false;
            } else {
                only_options = false;
            }
            break;
        }
        case 4:
            fakeloop::close_peer();
            deliver();
            {
                // End of stream reads as readable once.
                int fd = fakeloop::client();
                if (fd >= 0 && fakeloop::fd_registered(fd)) fakeloop::fire_fd(fd);
            }
            break;
        case 5:
            peer_drain();
            break;
        default:
            fakeloop::refuse_connections(in.u8() & 1);
            break;
        }
        FUZZ_CHECK(telnet_atshell_state() >= ATSHELL_CLOSED &&
                   telnet_atshell_state() <= ATSHELL_BUSY);
        FUZZ_CHECK(response_pending == (telnet_atshell_state() == ATSHELL_BUSY));
    }
    peer_drain();
    telnet_atshell_shutdown();
    fakeloop::reset();
    response_pending = false;
    response.reset();
    return 0;
}
