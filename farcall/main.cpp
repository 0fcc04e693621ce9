// Start-up of farcall: loop, bus, configuration client, AT shell; then the
// loop runs until the process is stopped.
#include "farcall.h"
#include "telnet_atshell.h"
#include "vell.h"
#include "vorn_config.h"

namespace {
constexpr int kLineNoLoop = 328;
}

int main()
{
    farcall_loop = fdloop_init();
    if (!farcall_loop)
        vell_panic(VELL_ASSERT_FMT, "farcall", kLineNoLoop);
    cbus_conn_t *conn = cbus_conn_create(farcall_loop, "farcall");
    if (!conn)
        vell_panic("Could not connect to cbus server\n");
    if (config_init_cbus(conn, nullptr) != 0)
        vell_panic("Could not connect to config server\n");
    farcall_load_fallback_password();
    cbus_conn_set_rx_cb(conn, on_sms_signal, refuse_request, refuse_request);
    cbus_filter(conn, "net_sms.received");
    telnet_atshell_init(farcall_loop);
    fdloop_loop(farcall_loop);
    return 0;
}
