// The status command: four questions, each answered by one request, so that
// an operator or a monitoring script sees which part of the chain is down and
// what the server's access rules let the caller do.
#include "cli_commands.h"

#include "kes_cli.h"
#include "config_proto.h"
#include "kes_config_client.h"
#include "vell.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace
{

constexpr char kDefaultDatabase[] = CLI_DEFAULT_DATABASE;
// Record read to see whether the settings service answers; whether it
// exists does not matter.
constexpr char kProbeRecord[] = ".kescfg_cli.status";
// The bus's failure value when no connection provides the subject's prefix.
constexpr int kNoProvider = CBUS_ERR_NO_PROVIDER;
constexpr uint32_t kProbeSize = 64;

const char *access_text(int32_t level)
{
    switch (level) {
    case KES_CONFIG_ACCESS_WRITE:
        return "read and write";
    case KES_CONFIG_ACCESS_READ:
        return "read only";
    default:
        return "none";
    }
}

int cli_status_run(int, char **argv)
{
    const char *database = argv[1] && argv[1][0] ? argv[1] : kDefaultDatabase;
    int32_t word = 0;
    int result = kes_config_status(database, &word);
    if (result == kNoProvider) {
        cli_error("*** Configuration server: nobody provides \"kes_config.\" (error %d)\n", result);
        return CLI_STATUS_FAILED;
    }
    vell_printf("Configuration server: provides \"kes_config.\"\n");
    const std::string shown = cli_escaped(database);
    int status = CLI_STATUS_OK;
    if (result != 0) {
        cli_error("*** Status of \"%s\" (error %d%s)\n", shown.c_str(), result,
                  cli_result_note(result));
        status = CLI_STATUS_FAILED;
    } else {
        vell_printf("Status of \"%s\": 0x%08x\n", shown.c_str(), static_cast<unsigned>(word));
    }

    // One '.' between the database or subtree and the probe: a name with an
    // empty component is refused.
    size_t dbLen = std::strlen(database);
    std::string probe = std::string(database) +
                        (dbLen && database[dbLen - 1] == '.' ? kProbeRecord + 1 : kProbeRecord);
    unsigned char value[kProbeSize];
    uint32_t length = 0;
    int32_t type = 0;
    result = kes_config_read_typed(probe.c_str(), value, sizeof value, &length, &type);
    // A value, or the service's answer that it has none, shows it answers;
    // the database reports an unreachable service as no database.
    if (result == 0 || result == KES_CONFIG_ERR_NO_VALUE || result == KES_CONFIG_ERR_TOO_SMALL) {
        vell_printf("Settings service: answers\n");
    } else {
        cli_error("*** Settings service: no answer (error %d%s)\n", result,
                  cli_result_note(result));
        status = CLI_STATUS_FAILED;
    }

    // What the server's rules let this caller do with the database's names.
    std::string names = std::string(database) + (strchr(database, '.') ? "" : ".");
    int32_t level = KES_CONFIG_ACCESS_NONE;
    int32_t lowest = KES_CONFIG_ACCESS_NONE;
    result = kes_config_access(names.c_str(), &level, &lowest);
    if (result != 0) {
        cli_error("*** Access to \"%s\": the server does not tell (error %d)\n",
                  cli_escaped(names.c_str()).c_str(), result);
        return CLI_STATUS_FAILED;
    }
    vell_printf("Access to \"%s\": %s\n", cli_escaped(names.c_str()).c_str(), access_text(level));
    if (lowest < level)
        vell_printf("Access to some names below \"%s\": %s\n", cli_escaped(names.c_str()).c_str(),
                    access_text(lowest));
    return status;
}

cli_cmd_t g_status_command = {"status", "", cli_status_run};

} // namespace

extern "C" void cli_status_register(void)
{
    g_status_command.help = cli_product_help(g_status_command.name);
    cli_cmd_register(&g_status_command);
}
