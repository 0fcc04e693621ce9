// The far side of the bus benchmarks. Two processes on the same bus:
//  - a cbus provider of "bench." (the platform layer, on its event loop);
//  - a plain sd-bus program on its own sd-event loop that owns
//    org.vorn.Bench.RawResponder1 and serves the same method (Request(s, ay)
//    -> ay on /org/vorn/Cbus, interface org.vorn.Cbus) through an sd-bus
//    object table, so that both see the same bytes on the bus.
// A request "bench.n.<N>[.anything]" is answered at once with N zero bytes.
// A request "bench.http.<path>" is answered after a GET of <path> below
// KESCFG_SETTINGS_URL on one reused libcurl handle, with the body behind a
// 12-byte header: the path of a read through kescfg with none of kescfg's
// code, to tell the cost of its code from that of a longer chain of
// processes.
// Each side prints "<side> ready" once it serves; SIGTERM ends both.
#include "bench_curl.h"
#include "cbus.h"
#include "fdloop.h"

#include <curl/curl.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace
{

const char kSubjectHead[] = "bench.n.";
const char kHttpHead[] = "bench.http.";
const unsigned kHeaderSize = 12;
const unsigned kMaxReply = 65536;
unsigned char zeros[kMaxReply];

cbus_conn_t *conn;
CURL *curl;
std::string base_url, url, header, body;

// The GET of the chain; the reply is a 12-byte header and the body.
void answer_http(const char *path)
{
    url.assign(base_url).append(path);
    header.clear();
    body.assign(kHeaderSize, '\0');
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (curl_easy_perform(curl) != CURLE_OK) body.resize(0);
    cbus_send_reply(conn, body.data(), unsigned(body.size()));
}

unsigned reply_length(const char *subject)
{
    if (std::strncmp(subject, kSubjectHead, sizeof kSubjectHead - 1) != 0) return 0;
    unsigned long n = std::strtoul(subject + sizeof kSubjectHead - 1, nullptr, 10);
    return n < kMaxReply ? unsigned(n) : kMaxReply;
}

int on_cbus_request(void *, const char *subject, const void *, unsigned)
{
    if (curl && std::strncmp(subject, kHttpHead, sizeof kHttpHead - 1) == 0) {
        answer_http(subject + sizeof kHttpHead - 1);
        return 0;
    }
    unsigned n = reply_length(subject);
    cbus_send_reply(conn, n ? zeros : nullptr, n);
    return 0;
}

int run_cbus()
{
    const char *base = std::getenv("KESCFG_SETTINGS_URL");
    if (base) {
        base_url = base;
        curl = kesbench::curl_get_handle(&header, &body);
    }
    _fdloop_t *loop = fdloop_init();
    conn = loop ? cbus_conn_create(loop, "bench-responder") : nullptr;
    if (!conn || cbus_conn_set_rx_cb(conn, nullptr, on_cbus_request, nullptr) != 0 ||
        cbus_provide(conn, "bench.") != 0) {
        std::fprintf(stderr, "bench_responder: cannot serve bench. on the bus\n");
        return 1;
    }
    std::printf("cbus ready\n");
    std::fflush(stdout);
    return fdloop_loop(loop) < 0 ? 1 : 0;
}

int on_raw_request(sd_bus_message *m, void *, sd_bus_error *)
{
    const char *subject = nullptr;
    const void *data = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read(m, "s", &subject);
    if (r >= 0) r = sd_bus_message_read_array(m, 'y', &data, &size);
    if (r < 0) return r;
    unsigned n = reply_length(subject);
    sd_bus_message *reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', zeros, n);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

// Unprivileged: otherwise sd-bus asks the daemon for the caller's
// credentials (one more round trip) before every call.
const sd_bus_vtable kRawTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Request", "say", "ay", on_raw_request, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int run_raw()
{
    const char *address = std::getenv("CBUS_ADDRESS");
    sd_bus *bus = nullptr;
    sd_event *event = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0 && address) r = sd_bus_set_address(bus, address);
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r >= 0)
        r = sd_bus_add_object_vtable(bus, nullptr, "/org/vorn/Cbus", "org.vorn.Cbus", kRawTable,
                                     nullptr);
    if (r >= 0) r = sd_bus_request_name(bus, "org.vorn.Bench.RawResponder1", 0);
    if (r >= 0) r = sd_event_default(&event);
    if (r >= 0) r = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL);
    if (r < 0) {
        std::fprintf(stderr, "bench_responder: raw side: %s\n", std::strerror(-r));
        return 1;
    }
    std::printf("raw ready\n");
    std::fflush(stdout);
    return sd_event_loop(event) < 0 ? 1 : 0;
}

} // namespace

int main()
{
    if (!std::getenv("CBUS_ADDRESS")) {
        std::fprintf(stderr, "bench_responder: CBUS_ADDRESS is not set\n");
        return 2;
    }
    pid_t parent = getpid();
    pid_t raw = fork();
    if (raw < 0) return 1;
    if (raw == 0) {
        // The raw side ends with the cbus side.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) return 0;
        return run_raw();
    }
    return run_cbus();
}
