// The watch command: prints the items of every change notification that
// matches a pattern, as they arrive, for an operator or for another program
// reading the output through a pipe.
//
// The command runs inside the line handler, where the tool's own event loop
// is busy, so a watch runs an event loop and a bus connection of its own:
// change signals arrive on that connection, and at a terminal the next key
// (read on the same loop) ends the watch. Without a terminal a signal ends
// it (the platform's handlers end the process with status 0), and so does the
// reader of a pipe on standard output going away.
#include "cli_commands.h"

#include "config_proto.h"
#include "fdloop.h"
#include "kes_cli.h"
#include "kes_config_client.h"
#include "kes_config_types.h"
#include "vell.h"

#include <cerrno>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr char kWatchConnectionName[] = "kescfg_cli.watch";

cbus_conn_t *g_requests = nullptr;
bool g_interactive = false;

// The server leaves the value out of the change of a name that not every
// user may read: the watch reads it then, and shows it if this caller may;
// otherwise the change shows as it came, without a value.
bool cli_watch_show_read(const kes_config_item_t &item)
{
    std::vector<unsigned char> value(KES_CONFIG_READ_MAX_VALUE);
    uint32_t length = 0;
    int32_t type = KES_CONFIG_TYPE_ANY;
    if (kes_config_read_typed(item.name, value.data(), KES_CONFIG_READ_MAX_VALUE, &length, &type) !=
        KES_CONFIG_OK)
        return false;
    cli_show_change(item.name, static_cast<uint32_t>(type), value.data(), length);
    return true;
}

void cli_watch_change(uint32_t count, kes_config_item_t *items, void *)
{
    for (uint32_t i = 0; i < count; i++) {
        const kes_config_item_t &item = items[i];
        if (item.type != KES_CONFIG_TYPE_ZERO && item.length == 0 && cli_watch_show_read(item))
            continue;
        cli_show_change(item.name, static_cast<uint32_t>(item.type), item.value, item.length);
    }
}

int cli_watch_key(int fd, void *user)
{
    unsigned char key;
    ssize_t n = read(fd, &key, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    // A key, the end of the terminal or its failure all end the watch.
    fdloop_exit(static_cast<_fdloop_t *>(user), 0);
    return 0;
}

// Standard output is a pipe whose reader went away: nobody reads the
// changes any more (SIGPIPE is ignored, so the writes would fail unseen).
int cli_watch_reader_gone(int, void *user)
{
    fdloop_exit(static_cast<_fdloop_t *>(user), 0);
    return 0;
}

bool cli_stdout_is_pipe()
{
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
}

int cli_watch_run(int, char **argv)
{
    std::string pattern = argv[1] ? argv[1] : "";
    if (!pattern.empty() && pattern.back() == '*') pattern.pop_back();
    if (pattern.empty()) {
        cli_error("*** Watch needs a pattern, e.g. \"watch kescfg.net\"\n");
        return CLI_STATUS_USAGE;
    }
    _fdloop_t *loop = fdloop_init();
    cbus_conn_t *conn = loop ? cbus_conn_create(loop, kWatchConnectionName) : nullptr;
    if (!conn) {
        cli_error("*** Cannot watch \"%s\" (no bus connection)\n",
                  cli_escaped(pattern.c_str()).c_str());
        if (loop) fdloop_destroy(loop);
        return CLI_STATUS_FAILED;
    }
    kes_config_init_cbus(g_requests, conn);
    kes_config_change_register(pattern.c_str(), cli_watch_change, nullptr);
    int status = CLI_STATUS_OK;
    // From a script a signal is the watch's own end, status 0, whatever
    // SIGINT does to another command.
    struct sigaction interrupt;
    bool restore_interrupt = !g_interactive && sigaction(SIGINT, nullptr, &interrupt) == 0;
    if (restore_interrupt) vell_set_default_sig_handlers();
    if (g_interactive) {
        vell_printf("Watching \"%s\", any key ends it\n", cli_escaped(pattern.c_str()).c_str());
        if (fdloop_fd_register(loop, STDIN_FILENO, cli_watch_key, loop) != 0) {
            cli_error("*** Cannot watch \"%s\" (terminal)\n", cli_escaped(pattern.c_str()).c_str());
            status = CLI_STATUS_FAILED;
        }
    }
    // The write end of a pipe turns "readable" (an error) once its reader
    // has closed it.
    bool pipe_watched = cli_stdout_is_pipe() &&
                        fdloop_fd_register(loop, STDOUT_FILENO, cli_watch_reader_gone, loop) == 0;
    if (status == CLI_STATUS_OK && fdloop_loop(loop) < 0) status = CLI_STATUS_FAILED;
    if (pipe_watched) fdloop_fd_unregister(loop, STDOUT_FILENO);
    if (g_interactive) fdloop_fd_unregister(loop, STDIN_FILENO);
    if (restore_interrupt) sigaction(SIGINT, &interrupt, nullptr);
    kes_config_change_deregister(pattern.c_str(), cli_watch_change, nullptr);
    // The library listens on the tool's own connection again before the
    // watch's connection goes.
    kes_config_init_cbus(g_requests, nullptr);
    cbus_conn_destroy(conn);
    fdloop_destroy(loop);
    return status;
}

cli_cmd_t g_watch_command = {"watch", "", cli_watch_run};

} // namespace

extern "C" void cli_watch_register(cbus_conn_t *requests, int interactive)
{
    g_requests = requests;
    g_interactive = interactive != 0;
    g_watch_command.help = cli_product_help(g_watch_command.name);
    cli_cmd_register(&g_watch_command);
}
