// kescfg_cli: the operator's tool at the device's terminal. It edits lines at
// the prompt and hands each one to the command interpreter; it runs until the
// operator ends the input (control-D) or a signal ends it.
#include "kes_cli.h"

#include "cbus.h"
#include "fdloop.h"
#include "fdloop_lineedit.h"
#include "kes_config_client.h"
#include "vell.h"

#include <cstdlib>
#include <unistd.h>

namespace
{
constexpr char kPrompt[] = "!>> ";
constexpr char kConnectionName[] = "kescfg_cli";
constexpr int kExitFailure = 1;
} // namespace

int main()
{
    vell_set_default_sig_handlers();
    // Without a terminal there is nobody to type: end at once, silently.
    if (!isatty(STDIN_FILENO)) return 0;

    _fdloop_t *loop = fdloop_init();
    if (!loop) {
        vell_printf("ERROR: Could not create the event loop\n");
        exit(kExitFailure);
    }
    fdloop_lineedit_set_words(cli_command_word);
    if (fdloop_lineedit_init(loop, kPrompt, cli_parser) != 0) {
        vell_printf("ERROR: Could not open the terminal\n");
        exit(kExitFailure);
    }
    cbus_conn_t *conn = cbus_conn_create(loop, kConnectionName);
    if (!conn) {
        vell_printf("ERROR: Could not connect to cbus server\n");
        exit(kExitFailure);
    }
    if (kes_config_init_cbus(conn, nullptr) != 0) {
        vell_printf("ERROR: Could not connect to config server\n");
        exit(kExitFailure);
    }
    fdloop_loop(loop);
    return 0;
}
