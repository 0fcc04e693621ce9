/* The product commands of kescfg_cli beyond the generic ones, each
 * registered with cli_cmd_register. Call each register function once, after
 * the client library is bound and before the first line is interpreted. */
#ifndef KES_CLI_COMMANDS_H
#define KES_CLI_COMMANDS_H

#include "cbus.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "status [<database>]": whether a configuration server provides
 * "kes_config." on the bus, its status answer for the database ("kescfg"
 * when none is named) and whether the settings service behind it answers.
 * The command fails (CLI_STATUS_FAILED) when any of the three is down. */
void cli_status_register(void);

/* "watch <pattern>": prints one line (or JSON object) per changed item whose
 * name begins with pattern (a trailing '*' is dropped), written out at once,
 * until the operator ends it: with interactive non-zero any key on standard
 * input (a terminal in raw mode), otherwise a signal (SIGINT, SIGTERM:
 * status 0) or, when standard output is a pipe, its reader going away
 * (status 0). It listens on a bus connection of its own, made for each watch
 * and closed after it; requests keeps the library's requests afterwards. */
void cli_watch_register(cbus_conn_t *requests, int interactive);

/* "export <path>": prints the items under path (as show lists them) as set
 * lines that a batch run replays to the same types and bytes. An item that
 * no set line can carry (a name with blanks or too long, a value too long for
 * one write) is reported and makes the command fail; the others are still
 * printed. */
void cli_export_register(void);

#ifdef __cplusplus
}
#endif
#endif
