// The status command: three questions, each answered by one request, so that
// an operator or a monitoring script sees which part of the chain is down.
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

constexpr char kDefaultDatabase[] = "kescfg";
// Record read to see whether the settings service answers; whether it
// exists does not matter.
constexpr char kProbeRecord[] = ".kescfg_cli.status";
// The bus's failure value when no connection provides the subject's prefix.
constexpr int kNoProvider = CBUS_ERR_NO_PROVIDER;
constexpr uint32_t kProbeSize = 64;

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
    int status = CLI_STATUS_OK;
    if (result != 0) {
        cli_error("*** Status of \"%s\" (error %d)\n", database, result);
        status = CLI_STATUS_FAILED;
    } else {
        vell_printf("Status of \"%s\": 0x%08x\n", database, static_cast<unsigned>(word));
    }

    std::string probe = std::string(database) + kProbeRecord;
    unsigned char value[kProbeSize];
    uint32_t length = 0;
    int32_t type = 0;
    result = kes_config_read_typed(probe.c_str(), value, sizeof value, &length, &type);
    // A value, or the service's answer that it has none, shows it answers;
    // the database reports an unreachable service as no database.
    if (result == 0 || result == KES_CONFIG_ERR_NO_VALUE || result == KES_CONFIG_ERR_TOO_SMALL) {
        vell_printf("Settings service: answers\n");
    } else {
        cli_error("*** Settings service: no answer (error %d)\n", result);
        status = CLI_STATUS_FAILED;
    }
    return status;
}

cli_cmd_t g_status_command = {"status", "status [<db>]: server, database status, settings service",
                              cli_status_run};

} // namespace

extern "C" void cli_status_register(void)
{
    cli_cmd_register(&g_status_command);
}
