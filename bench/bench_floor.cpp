// The memory floor of kescfg: a program linked like kescfg (its core, the
// platform, the maintenance shell's transport, libcurl, libsystemd) that
// joins the bus and makes one GET through the same exchanger, then waits.
// Its private dirty memory is what those libraries cost before kescfg's own
// work begins. Prints "ready" when done; SIGTERM ends it.
#include "cbus.h"
#include "fdloop.h"
#include "http_exchange.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main()
{
    const char *base = std::getenv("KESCFG_SETTINGS_URL");
    if (!base || !std::getenv("CBUS_ADDRESS")) {
        std::fprintf(stderr, "bench_floor: CBUS_ADDRESS and KESCFG_SETTINGS_URL must be set\n");
        return 2;
    }
    _fdloop_t *loop = fdloop_init();
    cbus_conn_t *conn = loop ? cbus_conn_create(loop, "bench-floor") : nullptr;
    if (!conn) return 1;
    HttpExchanger http;
    std::string url = std::string(base) + "bench/k0";
    HttpRequest request;
    request.url = url.c_str();
    HttpResponse response;
    if (http.exchange(request, &response) != CURLE_OK || response.status != 200) {
        std::fprintf(stderr, "bench_floor: the GET failed\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;)
        pause();
}
