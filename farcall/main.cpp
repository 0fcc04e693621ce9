// Start-up of farcall: loop, bus, configuration client, AT shell; then the
// loop runs until the process is stopped.
#include "farcall.h"
#include "telnet_atshell.h"
#include "vell.h"
#include "vorn_config.h"

namespace
{
constexpr int kLineNoLoop = 328;
// The service's one connection, for the life of the process.
cbus_conn_t *farcall_conn = nullptr;
} // namespace

int main()
{
    farcall_loop = fdloop_init();
    if (!farcall_loop) vell_panic(VELL_ASSERT_FMT, "farcall", kLineNoLoop);
    farcall_conn = cbus_conn_create(farcall_loop, "farcall");
    if (!farcall_conn) vell_panic("Could not connect to cbus server\n");
    if (config_init_cbus(farcall_conn, nullptr) != 0)
        vell_panic("Could not connect to config server\n");
    farcall_load_fallback_password();
    cbus_conn_set_rx_cb(farcall_conn, on_sms_signal, refuse_request, refuse_request);
    cbus_filter(farcall_conn, "net_sms.received");
    telnet_atshell_init(farcall_loop);
    fdloop_loop(farcall_loop);
    return 0;
}
