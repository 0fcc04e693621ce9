// kescfg: the configuration server. Serves the database "kescfg" on the bus
// and carries the maintenance shell; runs its event loop for the rest of its
// life.
#include "config_server.h"
#include "fdloop.h"
#include "vell.h"

#include <sys/stat.h>

_fdloop_t *fdl = nullptr;

namespace
{

const char *const kSource = "config_server_main";
const int kLineNoLoop = 42;

const char *const kLogName = "kes_config_log";
const int kLogFacility = 8;
const char *const kShellName = "kescfg";

// Files get exactly the modes their creators ask for; the shell transport
// gives its socket its own restrictive mode.
const mode_t kCreationMask = 0;

} // namespace

int main()
{
    vell_slog_open(kLogName, 0, kLogFacility);
    umask(kCreationMask);
    vell_set_default_sig_handlers();
    fdl = fdloop_init();
    if (!fdl) vell_panic(VELL_ASSERT_FMT, kSource, kLineNoLoop);
    kes_config_server_init(fdl);
    fdloop_shell_init(fdl, kShellName);
    fdloop_loop(fdl);
    return 0;
}
