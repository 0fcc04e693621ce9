// Start-up of farcall: loop, bus, configuration client, AT shell; then the
// loop runs until the process is stopped.
#include "farcall.h"
#include "farcall_internal.h"
#include "kes_assert.h"
#include "kes_version.h"
#include "telnet_atshell.h"
#include "vell.h"
#include "vorn_config.h"

#include <stdio.h>
#include <stdlib.h>

namespace
{
const int kExitUsage = 2;
const char kUsage[] =
    "usage: farcall [--help | --version]\n"
    "Runs AT commands sent by text message from a trusted number and answers each\n"
    "by text message: \"ATCO <mode> <password> <command>\". Reads its settings from\n"
    "the main configuration service and runs until it is stopped.\n"
    "Settings (environment): CBUS_ADDRESS, CBUS_TIMEOUT_MS, FARCALL_ATSHELL_PORT,\n"
    "FARCALL_SENDSMS, FARCALL_FALLBACK_PASSWORD_FILE, FARCALL_SMS_SENDERS (the users\n"
    "whose message signals are taken, names or ids apart by commas; unset: everyone's),\n"
    "FARCALL_ATSHELL_USER (the users one of whom must own the AT shell's listener;\n"
    "unset: any), FARCALL_SENDSMS_TIMEOUT_MS,\n"
    "VORN_LOG; see farcall(8).\n";
// The service's one connection, for the life of the process.
cbus_conn_t *farcall_conn = nullptr;
} // namespace

int main(int argc, char **argv)
{
    int status = kes_standard_option(argc, argv, "farcall", kUsage);
    if (status >= 0) return status;
    if (argc > 1) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    if (farcall_load_sms_senders() != FARCALL_OK) {
        fputs("farcall: FARCALL_SMS_SENDERS names a user that does not exist\n", stderr);
        return EXIT_FAILURE;
    }
    if (farcall_load_atshell_users() != FARCALL_OK) {
        fputs("farcall: FARCALL_ATSHELL_USER names a user that does not exist\n", stderr);
        return EXIT_FAILURE;
    }
    farcall_loop = fdloop_init();
    if (!farcall_loop) kes::assert_fail(KES_ASSERT_SOURCE_FARCALL, KES_ASSERT_FARCALL_NO_LOOP);
    farcall_conn = cbus_conn_create(farcall_loop, "farcall");
    if (!farcall_conn) vell_panic("Could not connect to cbus server\n");
    if (config_init_cbus(farcall_conn, nullptr) != 0)
        vell_panic("Could not connect to config server\n");
    farcall_load_fallback_password();
    if (farcall_watch_sms_senders(farcall_conn, farcall_take_signal) != FARCALL_OK)
        vell_panic("Could not watch the senders on the bus\n");
    cbus_conn_set_rx_cb(farcall_conn, on_sms_signal, refuse_request, refuse_request);
    cbus_filter(farcall_conn, "net_sms.received");
    telnet_atshell_on_ready(farcall_atshell_ready);
    telnet_atshell_init(farcall_loop);
    fdloop_loop(farcall_loop);
    return 0;
}
