/* Built-in commands of the maintenance shell, all in "/bin": help, the
 * memory display family dm/dmh/dmb and the memory set family sm/smh/smb.
 * They are registered by static initialisers of this library before main()
 * runs; the kes_shell link options keep them in every program that links the
 * library (shell_builtins_linked is the symbol that pulls them in). */
#ifndef KES_SHELL_BUILTINS_H
#define KES_SHELL_BUILTINS_H

#include "vell_cshell.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const int shell_builtins_linked;

/* "help", "help <command>"; CSHELL_RC_USAGE for more words. */
int cmd_help(vell_cshell_t *shell, int count, char **words);
/* "dm[bh] addr [cnt]", hexadecimal; always 0. */
int cmd_display_memory(int count, char **words);
/* "sm[bh] addr data1 [data2 [...]]", hexadecimal; -1 for too few words or
 * a range that cannot be written (nothing is written then). */
int cmd_set_memory(int count, char **words);

/* Memory access of the set family. shell_mem_writable() answers whether
 * [address, address + length) lies entirely in writable mappings of this
 * process. shell_mem_store() stores the low width bytes (1, 2 or 4) of value
 * at an aligned address as one access; it checks writability and alignment
 * first and returns 0, or -1 with nothing written. */
int shell_mem_writable(unsigned long address, unsigned long length);
int shell_mem_store(unsigned long address, unsigned width, unsigned long value);

#ifdef __cplusplus
}
#endif
#endif
