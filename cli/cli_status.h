/* The status command of kescfg_cli: whether a configuration server is on
 * the bus, its status answer for a database, and whether the settings
 * service behind it answers. */
#ifndef KES_CLI_STATUS_H
#define KES_CLI_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Registers "status [<database>]" as a product command (cli_cmd_register);
 * the database is "kescfg" when none is named. The command's status is
 * CLI_STATUS_FAILED when any of the three is down. Call once, before the
 * first line is interpreted. */
void cli_status_register(void);

#ifdef __cplusplus
}
#endif
#endif
