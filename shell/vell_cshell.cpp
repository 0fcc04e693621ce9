// The command table, lookup and listing, and shell instances: splitting,
// running, help, directories and completion.
#include "vell_cshell.h"

#include <stdlib.h>
#include <string.h>

#include "kes_assert.h"
#include "vell.h"

namespace
{

const uint16_t kTableGrowth = 8;
const int kListColumns = 3;
const size_t kMaxChdirPath = 128;

const char kDefaultPromptFmt[] = "%s:%s$ ";
const char kRootDir[] = "/";
const char kExitWord[] = "exit";

bool separator(char c)
{
    return c == ' ' || c == '\t';
}

bool ends_with_newline(const char *text)
{
    size_t n = strlen(text);
    return n > 0 && text[n - 1] == '\n';
}

// The candidate text of cmd for a typed text: the full path when the text
// is absolute, else the command word. Cut at CSHELL_PATH_SIZE - 1.
void candidate_text(const shell_command_t *cmd, const char *text, char *out)
{
    if (text[0] == '/')
        vell_snprintf(out, CSHELL_PATH_SIZE, "%s/%s", cmd->dir, cmd->name);
    else
        vell_strlcpy(out, cmd->name, CSHELL_PATH_SIZE);
}

void end_list_entry(int printed)
{
    if (printed % kListColumns == 0) vell_printf("\n");
}

} // namespace

extern "C" {

shell_command_table_t shell_command_table = {0, nullptr, 0};

void shell_command_add_sorted(const shell_command_t *cmd)
{
    shell_command_table_t *t = &shell_command_table;
    kes::assert_that(t->count <= t->capacity, KES_ASSERT_SOURCE_CSHELL,
                     KES_ASSERT_CSHELL_TABLE_COUNT);
    if (t->count == t->capacity) {
        uint16_t capacity = static_cast<uint16_t>(t->capacity + kTableGrowth);
        // A wrapped 16-bit capacity is a table that cannot grow any more.
        void *items =
            capacity > t->capacity ? realloc(t->items, sizeof(*t->items) * capacity) : nullptr;
        kes::assert_that(items != nullptr, KES_ASSERT_SOURCE_CSHELL, KES_ASSERT_CSHELL_TABLE_GROW);
        t->items = static_cast<const shell_command_t **>(items);
        for (uint16_t i = t->capacity; i < capacity; i++)
            t->items[i] = nullptr;
        t->capacity = capacity;
    }
    uint16_t at = 0;
    while (at < t->count && strcmp(t->items[at]->dir, cmd->dir) >= 0)
        at++;
    memmove(&t->items[at + 1], &t->items[at], sizeof(*t->items) * (t->count - at));
    t->items[at] = cmd;
    t->count++;
}

void shell_command_for_each(void *context, shell_command_each_fn fn)
{
    for (uint16_t i = 0; i < shell_command_table.count; i++)
        fn(context, shell_command_table.items[i]);
}

int shell_path_contains(const char *dir, const char *path)
{
    size_t n = strlen(dir);
    if (strncmp(path, dir, n) != 0) return 0;
    if (path[n] == '\0' || (n > 0 && dir[n - 1] == '/') || path[n] == '/') return 1;
    return 0;
}

int shell_command_isdir(const char *path)
{
    for (uint16_t i = 0; i < shell_command_table.count; i++) {
        if (shell_path_contains(path, shell_command_table.items[i]->dir)) return 1;
    }
    return 0;
}

void shell_command_ls(const char *path)
{
    if (!path || path[0] != '/') return;
    size_t plen = strlen(path);
    const char *last_sub_dir = nullptr;
    int printed = 0;
    for (uint16_t i = 0; i < shell_command_table.count; i++) {
        const shell_command_t *cmd = shell_command_table.items[i];
        if (strcmp(cmd->dir, path) == 0) {
            vell_printf("%-20s", cmd->name);
        } else if (shell_path_contains(path, cmd->dir) &&
                   (!last_sub_dir || strcmp(cmd->dir, last_sub_dir) != 0)) {
            // The first component of dir below path, then "*".
            const char *rest = cmd->dir + plen;
            if (*rest == '/') rest++;
            char entry[CSHELL_PATH_SIZE + 1];
            size_t n = 0;
            while (rest[n] != '\0' && rest[n] != '/' && n < CSHELL_PATH_SIZE - 1) {
                entry[n] = rest[n];
                n++;
            }
            entry[n++] = '*';
            entry[n] = '\0';
            vell_printf("%-20s", entry);
            last_sub_dir = cmd->dir;
        } else {
            continue;
        }
        printed++;
        end_list_entry(printed);
    }
    if (printed > 0 && printed % kListColumns != 0) vell_printf("\n");
}

int vell_cshell_authorized(const vell_cshell_t *shell, const shell_command_t *cmd)
{
    if (!(cmd->flags & SHELL_CMD_PRIVILEGED)) return 1;
    return shell && shell->auth_level == CSHELL_AUTH_PRIVILEGED;
}

int vell_cshell_fslookup(const vell_cshell_t *shell, const char *text, unsigned flags,
                         shell_lookup_t *result)
{
    const bool exact = (flags & SHELL_LOOKUP_EXACT) != 0;
    const bool listing = (flags & SHELL_LOOKUP_QUIET) == 0;
    const size_t tlen = strlen(text);
    const shell_command_t *first = nullptr;
    char best[CSHELL_PATH_SIZE];
    vell_readline_candidates_t found;
    vell_readline_candidates_init(&found, best, sizeof(best), listing);

    for (uint16_t i = 0; i < shell_command_table.count; i++) {
        const shell_command_t *cmd = shell_command_table.items[i];
        if (!vell_cshell_authorized(shell, cmd)) continue;
        char candidate[CSHELL_PATH_SIZE];
        candidate_text(cmd, text, candidate);
        bool match = exact ? strcmp(candidate, text) == 0 : strncmp(candidate, text, tlen) == 0;
        if (!match) continue;
        if (found.count == 0) first = cmd;
        vell_readline_candidates_add(&found, candidate);
    }
    unsigned matches = vell_readline_candidates_done(&found);

    if (matches == 0) {
        result->match = nullptr;
        return 0;
    }
    vell_strlcpy(result->path, best, sizeof(result->path));
    result->match = matches == 1 ? first : nullptr;
    return 1;
}

vell_cshell_t *vell_cshell_alloc(const char *name)
{
    vell_cshell_t *shell = static_cast<vell_cshell_t *>(calloc(1, sizeof(vell_cshell_t)));
    if (!shell) return nullptr;
    shell->auth_level = CSHELL_AUTH_PRIVILEGED;
    vell_strlcpy(shell->name, name ? name : "", sizeof(shell->name));
    shell->prompt_fmt = kDefaultPromptFmt;
    shell->readline =
        vell_readline_open(vell_cshell_complete, shell, CSHELL_HISTORY_COUNT, CSHELL_LINE_SIZE);
    kes::assert_that(shell->readline != nullptr, KES_ASSERT_SOURCE_CSHELL,
                     KES_ASSERT_CSHELL_NO_READER);
    vell_strlcpy(shell->cwd, kRootDir, sizeof(shell->cwd));
    shell->cppshell_data = nullptr;
    shell->exit_status = CSHELL_RC_OK;
    return shell;
}

void vell_cshell_free(vell_cshell_t *shell)
{
    if (!shell) return;
    vell_readline_close(shell->readline);
    free(shell);
}

int vell_cshell_process_buf(vell_cshell_t *shell, const char *data, unsigned len)
{
    for (unsigned i = 0; i < len; i++) {
        const char *line =
            vell_readline_char(shell->readline, shell->prompt, static_cast<unsigned char>(data[i]));
        if (!line) continue;
        if (vell_cshell_run_command_line(shell, line) == CSHELL_RC_EXIT) return CSHELL_RC_EXIT;
        vell_cshell_prompt(shell);
    }
    return CSHELL_RC_OK;
}

void vell_cshell_prompt(vell_cshell_t *shell)
{
    vell_snprintf(shell->prompt, sizeof(shell->prompt), shell->prompt_fmt, shell->name, shell->cwd);
    vell_puts(shell->prompt);
}

int vell_cshell_is_interrupt(vell_cshell_t *shell)
{
    (void)shell;
    // A command stops when nobody can see its output any more.
    return vell_console_gone();
}

int sh_strsplit(char *text, char **words, int max)
{
    int count = 0;
    if (max <= 0) return 0;
    bool in_word = false;
    for (char *p = text; *p != '\0'; p++) {
        if (separator(*p)) {
            *p = '\0';
            in_word = false;
            continue;
        }
        if (!in_word) {
            in_word = true;
            words[count++] = p;
            // The last word keeps the rest of the text, separators and all.
            if (count == max) return count;
        }
    }
    return count;
}

int vell_cshell_run_command_line(vell_cshell_t *shell, const char *line)
{
    char buf[CSHELL_LINE_SIZE];
    char *words[CSHELL_MAX_WORDS];
    vell_strlcpy(buf, line, sizeof(buf));
    int count = sh_strsplit(buf, words, CSHELL_MAX_WORDS);
    if (count == 0) return CSHELL_RC_OK;
    if (strcmp(words[0], kExitWord) == 0) return CSHELL_RC_EXIT;
    int rc = vell_cshell_run_command(shell, count, words);
    switch (rc) {
    case CSHELL_RC_USAGE:
        return vell_cshell_print_help(shell, words[0]);
    case CSHELL_RC_ERROR:
        vell_printf("ERROR\n");
        return CSHELL_RC_ERROR;
    default:
        return rc;
    }
}

int vell_cshell_run_command(vell_cshell_t *shell, int count, char **words)
{
    if (count < 1) return CSHELL_RC_FAIL;
    shell_lookup_t found;
    const shell_command_t *cmd = nullptr;
    char path[CSHELL_PATH_SIZE];
    vell_snprintf(path, sizeof(path), "%s/%s", shell->cwd, words[0]);
    if (vell_cshell_fslookup(shell, path, SHELL_LOOKUP_EXACT | SHELL_LOOKUP_QUIET, &found))
        cmd = found.match;

    int rc = CSHELL_RC_FAIL;
    if (!cmd) {
        if (!vell_cshell_fslookup(shell, words[0], SHELL_LOOKUP_EXACT | SHELL_LOOKUP_QUIET,
                                  &found)) {
            rc = vell_cshell_error_no_command(shell, count, words);
        } else if (!found.match) {
            vell_printf("%s: multiple matches\n", words[0]);
            for (uint16_t i = 0; i < shell_command_table.count; i++) {
                const shell_command_t *c = shell_command_table.items[i];
                if (strcmp(c->name, words[0]) == 0 && vell_cshell_authorized(shell, c))
                    vell_printf("%s/%s\n", c->dir, c->name);
            }
        } else {
            cmd = found.match;
        }
    }
    if (cmd) rc = shell_command_invoke(shell, cmd, count, words);
    shell->exit_status = rc;
    return rc;
}

int vell_cshell_error_no_command(vell_cshell_t *shell, int count, char **words)
{
    (void)shell;
    vell_puts(count > 0 ? words[0] : "");
    vell_puts(": command not found\n");
    return CSHELL_RC_FAIL;
}

int shell_command_invoke(vell_cshell_t *shell, const shell_command_t *cmd, int count, char **words)
{
    if (!cmd->handler) return CSHELL_RC_FAIL;
    // The flags name the handler's real type; calling through that type is
    // what makes the generic pointer in the record safe.
    if (cmd->flags & SHELL_CMD_ARGS_ONLY)
        return reinterpret_cast<shell_args_fn>(cmd->handler)(count, words);
    if (cmd->flags & SHELL_CMD_WITH_SHELL)
        return reinterpret_cast<shell_with_shell_fn>(cmd->handler)(shell, count, words);
    if (cmd->flags & SHELL_CMD_CPPSHELL_DATA)
        return reinterpret_cast<shell_data_fn>(cmd->handler)(shell->cppshell_data, count, words);
    return CSHELL_RC_FAIL;
}

int vell_cshell_complete(void *data, char *line)
{
    const vell_cshell_t *shell = static_cast<const vell_cshell_t *>(data);
    // Only blanks start a new word here.
    char *word = strrchr(line, ' ');
    word = word ? word + 1 : line;
    shell_lookup_t found;
    if (!vell_cshell_fslookup(shell, word, 0, &found)) return VELL_READLINE_COMPLETE_NONE;
    *word = '\0';
    vell_strlcat(line, found.path, CSHELL_LINE_SIZE);
    return found.match ? VELL_READLINE_COMPLETE_UNIQUE : VELL_READLINE_COMPLETE_PREFIX;
}

void shell_command_print_help_line(const shell_command_t *cmd, const char *shown_name)
{
    vell_printf("%-15s: ", shown_name);
    if (!cmd->description) {
        vell_printf("no description\n");
        return;
    }
    vell_printf("%s", cmd->description);
    if (!ends_with_newline(cmd->description)) vell_printf("\n");
}

int vell_cshell_print_help(vell_cshell_t *shell, const char *word)
{
    shell_lookup_t found;
    if (!vell_cshell_fslookup(shell, word, SHELL_LOOKUP_EXACT | SHELL_LOOKUP_QUIET, &found) ||
        !found.match || !vell_cshell_authorized(shell, found.match)) {
        vell_printf("%s: command not found\n", word);
        return CSHELL_RC_OK;
    }
    const shell_command_t *cmd = found.match;
    shell_command_print_help_line(cmd, word);
    if (cmd->syntax) {
        vell_printf("%s %s", word, cmd->syntax);
        if (!ends_with_newline(cmd->syntax)) vell_printf("\n");
    } else {
        vell_printf("No syntax description\n");
    }
    return CSHELL_RC_OK;
}

int vell_cshell_chdir(vell_cshell_t *shell, const char *path)
{
    if (strnlen(path, kMaxChdirPath + 1) > kMaxChdirPath) return CSHELL_RC_FAIL;
    char dir[CSHELL_PATH_SIZE];
    if (strcmp(path, "..") == 0)
        vell_strlcpy(dir, kRootDir, sizeof(dir));
    else if (path[0] == '/')
        vell_strlcpy(dir, path, sizeof(dir));
    else if (shell->cwd[0] == '\0' || shell->cwd[strlen(shell->cwd) - 1] == '/')
        vell_snprintf(dir, sizeof(dir), "%s%s", shell->cwd, path);
    else
        vell_snprintf(dir, sizeof(dir), "%s/%s", shell->cwd, path);
    if (shell_command_isdir(dir)) vell_strlcpy(shell->cwd, dir, sizeof(shell->cwd));
    return CSHELL_RC_OK;
}

const char *vell_cshell_pwd(const vell_cshell_t *shell)
{
    return shell->cwd;
}

const char *vell_cshell_get_name(const vell_cshell_t *shell)
{
    return shell->name;
}

void vell_cshell_set_name(vell_cshell_t *shell, const char *name)
{
    vell_strlcpy(shell->name, name ? name : "", sizeof(shell->name));
}

uint8_t vell_cshell_get_auth_level(const vell_cshell_t *shell)
{
    return shell->auth_level;
}

void vell_cshell_set_auth_level(vell_cshell_t *shell, unsigned level)
{
    shell->auth_level = static_cast<uint8_t>(level & 0xffu);
}

void vell_cshell_set_prompt_fmt(vell_cshell_t *shell, const char *fmt)
{
    shell->prompt_fmt = fmt ? fmt : kDefaultPromptFmt;
}

int32_t vell_cshell_get_exit_status(const vell_cshell_t *shell)
{
    return shell->exit_status;
}

void vell_cshell_store_cppshell_data(vell_cshell_t *shell, void *data)
{
    shell->cppshell_data = data;
}

} // extern "C"
