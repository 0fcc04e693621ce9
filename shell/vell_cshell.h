/* Maintenance command shell: the process-wide command table and shell
 * instances.
 *
 * Commands are constant shell_command_t records owned by the module that
 * registers them; shell_command_add_sorted() stores only their addresses,
 * usually from a static initialiser, so the table is complete before main()
 * runs. Every command lives in an absolute directory ("/bin" for the
 * built-ins); a directory exists only because a command lives in or below it.
 *
 * A shell (vell_cshell_t) serves one terminal. Its driver
 *   1. creates it with vell_cshell_alloc(),
 *   2. prints the first prompt with vell_cshell_prompt(),
 *   3. hands every chunk of received bytes to vell_cshell_process_buf(),
 *   4. routes the console output (vell_printf/vell_puts) to that terminal
 *      while doing so,
 *   5. frees it with vell_cshell_free() once vell_cshell_process_buf()
 *      returns CSHELL_RC_EXIT or the terminal goes away.
 *
 * Everything runs on the event-loop thread; nothing here locks.
 */
#ifndef KES_SHELL_VELL_CSHELL_H
#define KES_SHELL_VELL_CSHELL_H

#include <stdint.h>

#include "vell_readline.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Command flags. Bits 1..3 choose the calling convention; ARGS_ONLY wins
 * over WITH_SHELL, which wins over CPPSHELL_DATA. */
#define SHELL_CMD_PRIVILEGED 0x1u    /* exists only for a shell at level 1 */
#define SHELL_CMD_CPPSHELL_DATA 0x2u /* handler(cppshell_data, count, words) */
#define SHELL_CMD_ARGS_ONLY 0x4u     /* handler(count, words) */
#define SHELL_CMD_WITH_SHELL 0x8u    /* handler(shell, count, words) */

/* Lookup flags. */
#define SHELL_LOOKUP_EXACT 0x2u /* the candidate must equal the text, not begin with it */
#define SHELL_LOOKUP_QUIET 0x4u /* print no candidate listing */

/* Results of handlers and of running a line. Other values pass unchanged. */
#define CSHELL_RC_OK 0
#define CSHELL_RC_FAIL (-1)
#define CSHELL_RC_EXIT 2  /* end this shell */
#define CSHELL_RC_USAGE 3 /* the shell prints the help of the command word */
#define CSHELL_RC_ERROR 4 /* the shell prints "ERROR\n" */

/* Sizes of the shell's texts (terminator included). */
#define CSHELL_PATH_SIZE 128
#define CSHELL_NAME_SIZE 32
#define CSHELL_PROMPT_SIZE 32
#define CSHELL_LINE_SIZE 128
#define CSHELL_MAX_WORDS 32
#define CSHELL_HISTORY_COUNT 16
/* Authorisation level at which privileged commands exist. */
#define CSHELL_AUTH_PRIVILEGED 1

typedef struct vell_cshell vell_cshell_t;

/* Handler types; the record holds the handler as the generic
 * shell_command_fn (store it with SHELL_HANDLER()) and the flags say which of
 * these it really is. words has count entries, the command word first, and
 * no terminating null entry. */
typedef void (*shell_command_fn)(void);
#define SHELL_HANDLER(fn) ((shell_command_fn)(fn))
typedef int (*shell_args_fn)(int count, char **words);
typedef int (*shell_with_shell_fn)(vell_cshell_t *shell, int count, char **words);
typedef int (*shell_data_fn)(void *data, int count, char **words);

typedef struct shell_command {
    const char *dir;          /* absolute, no trailing "/" */
    const char *name;         /* the command word */
    shell_command_fn handler; /* null: running it fails with -1 */
    uint32_t flags;           /* SHELL_CMD_* */
    const char *description;  /* one help line, or null */
    const char *syntax;       /* argument syntax for help, or null */
} shell_command_t;

/* The one process-wide table: items[0..count) in descending byte order of
 * dir, equal dirs in registration order; items[count..capacity) null. */
typedef struct shell_command_table {
    uint16_t count;
    const shell_command_t **items;
    uint16_t capacity;
} shell_command_table_t;

extern shell_command_table_t shell_command_table;

typedef struct shell_lookup {
    char path[CSHELL_PATH_SIZE];  /* the unique candidate, or the candidates' common prefix */
    const shell_command_t *match; /* the command when exactly one matched */
} shell_lookup_t;

struct vell_cshell {
    const char *prompt_fmt;     /* not owned; receives name and cwd */
    char cwd[CSHELL_PATH_SIZE]; /* current directory */
    vell_readline_t *readline;  /* owned */
    char name[CSHELL_NAME_SIZE];
    char prompt[CSHELL_PROMPT_SIZE]; /* as last rendered; "" before the first */
    uint8_t auth_level;
    int32_t exit_status; /* result of the last command tried */
    void *cppshell_data; /* not owned */
};

typedef void (*shell_command_each_fn)(void *context, const shell_command_t *cmd);

/* Command table. */
void shell_command_add_sorted(const shell_command_t *cmd);
void shell_command_for_each(void *context, shell_command_each_fn fn);
int shell_command_isdir(const char *path);
void shell_command_ls(const char *path);
int shell_path_contains(const char *dir, const char *path);
int vell_cshell_authorized(const vell_cshell_t *shell, const shell_command_t *cmd);
int vell_cshell_fslookup(const vell_cshell_t *shell, const char *text, unsigned flags,
                         shell_lookup_t *result);

/* Life cycle and feeding. */
vell_cshell_t *vell_cshell_alloc(const char *name);
void vell_cshell_free(vell_cshell_t *shell);
/* CSHELL_RC_EXIT when a line ended the shell (later bytes are not looked
 * at), else 0. */
int vell_cshell_process_buf(vell_cshell_t *shell, const char *data, unsigned len);
void vell_cshell_prompt(vell_cshell_t *shell);
int vell_cshell_is_interrupt(vell_cshell_t *shell);

/* Running. */
int vell_cshell_run_command_line(vell_cshell_t *shell, const char *line);
int vell_cshell_run_command(vell_cshell_t *shell, int count, char **words);
int vell_cshell_error_no_command(vell_cshell_t *shell, int count, char **words);
int vell_cshell_print_help(vell_cshell_t *shell, const char *word);
/* Splits text in place at blanks and tabs; at most max words, the last of
 * which then runs to the end of the text. */
int sh_strsplit(char *text, char **words, int max);
int shell_command_invoke(vell_cshell_t *shell, const shell_command_t *cmd, int count, char **words);
int vell_cshell_complete(void *shell, char *line);
void shell_command_print_help_line(const shell_command_t *cmd, const char *shown_name);

/* Directory and settings. */
int vell_cshell_chdir(vell_cshell_t *shell, const char *path);
const char *vell_cshell_pwd(const vell_cshell_t *shell);
const char *vell_cshell_get_name(const vell_cshell_t *shell);
void vell_cshell_set_name(vell_cshell_t *shell, const char *name);
uint8_t vell_cshell_get_auth_level(const vell_cshell_t *shell);
void vell_cshell_set_auth_level(vell_cshell_t *shell, unsigned level);
void vell_cshell_set_prompt_fmt(vell_cshell_t *shell, const char *fmt);
int32_t vell_cshell_get_exit_status(const vell_cshell_t *shell);
void vell_cshell_store_cppshell_data(vell_cshell_t *shell, void *data);

#ifdef __cplusplus
}
#endif
#endif
