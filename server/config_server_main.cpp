// kescfg: the configuration server. Serves the database "kescfg" on the bus
// and carries the maintenance shell; runs its event loop for the rest of its
// life.
#include "config_server.h"
#include "fdloop.h"
#include "kes_assert.h"
#include "vell.h"

#include <sys/stat.h>

_fdloop_t *fdl = nullptr;

namespace
{

const char *const kLogName = "kes_config_log";
const char *const kShellName = "kescfg";

// Files get exactly the modes their creators ask for; the shell transport
// gives its socket its own restrictive mode.
const mode_t kCreationMask = 0;

} // namespace

int main()
{
    vell_slog_open(kLogName, 0, LOG_USER);
    umask(kCreationMask);
    vell_set_default_sig_handlers();
    fdl = fdloop_init();
    if (!fdl) kes::assert_fail(KES_ASSERT_SOURCE_SERVER_MAIN, KES_ASSERT_SERVER_MAIN_NO_LOOP);
    kes_config_server_init(fdl);
    fdloop_shell_init(fdl, kShellName);
    fdloop_loop(fdl);
    return 0;
}
