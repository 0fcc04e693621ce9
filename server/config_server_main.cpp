// kescfg: the configuration server. Serves the database "kescfg" on the bus
// and carries the maintenance shell; runs its event loop for the rest of its
// life.
#include "config_database.h"
#include "config_server.h"
#include "config_server_access.h"
#include "fdloop.h"
#include "kes_assert.h"
#include "kes_version.h"
#include "vell.h"

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <new>

_fdloop_t *fdl = nullptr;
// The server's trace switches, registered as the database is built.
vell_xtrace_t *configTrace = nullptr;

namespace
{

const char *const kLogName = "kes_config_log";
const char *const kShellName = "kescfg";
const char *const kDatabaseName = "kescfg";

// Files get exactly the modes their creators ask for; the shell transport
// gives its socket its own restrictive mode.
const mode_t kCreationMask = 0;

const int kExitUsage = 2;
const char kUsage[] =
    "usage: kescfg [--help | --version]\n"
    "Serves the configuration database \"kescfg\" on the message bus: each read or\n"
    "write of a setting kescfg.<path> is one HTTP exchange with the settings web\n"
    "service at $KESCFG_SETTINGS_URL<path>. Carries the maintenance shell\n"
    "(vorn-shell kescfg) and runs until it is stopped. Who may read and write\n"
    "which settings is decided by the rules file $KESCFG_ACCESS_FILE (default\n"
    "/etc/kescfg/access.conf; without it everyone may), read again on SIGHUP.\n"
    "Settings (environment): CBUS_ADDRESS, CBUS_TIMEOUT_MS, KESCFG_ACCESS_FILE,\n"
    "KESCFG_SETTINGS_URL, VORN_RUN_DIR, VORN_LOG, VORN_TRACE; see kescfg(8).\n";

// A stop serves what has arrived before the program ends (0: an orderly
// end, whatever was left).
void on_stop(int, void *)
{
    config_server_stop();
    fdloop_exit(fdl, 0);
}

} // namespace

extern "C" void kes_config_init(void)
{
    configTrace = config_database_trace();
    auto *db = new (std::nothrow)
        DovraConfigDatabase(kDatabaseName, config_database_settings_url(), configTrace);
    if (!db || !db->getName()) {
        delete db;
        kes::assert_fail(KES_ASSERT_SOURCE_SERVER_API, KES_ASSERT_SERVER_API_NO_DATABASE);
    }
    config_server_use_database(db);
}

int main(int argc, char **argv)
{
    int status = kes_standard_option(argc, argv, "kescfg", kUsage);
    if (status >= 0) return status;
    if (argc > 1) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    vell_slog_open(kLogName, 0, LOG_USER);
    umask(kCreationMask);
    vell_set_default_sig_handlers();
    fdl = fdloop_init();
    if (!fdl) kes::assert_fail(KES_ASSERT_SOURCE_SERVER_MAIN, KES_ASSERT_SERVER_MAIN_NO_LOOP);
    // The rules come first: a broken rules file stops the program before it
    // serves anyone.
    config_access_start(fdl);
    // SIGINT keeps the default handlers' immediate end.
    if (fdloop_signal_add(fdl, SIGTERM, on_stop, nullptr) != 0)
        kes::assert_fail(KES_ASSERT_SOURCE_SERVER_MAIN, KES_ASSERT_SERVER_MAIN_NO_STOP);
    kes_config_init();
    kes_config_server_init(fdl);
    fdloop_shell_init(fdl, kShellName);
    fdloop_loop(fdl);
    return 0;
}
