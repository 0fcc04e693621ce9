// The built-in commands and their registration before main().
#include "shell_builtins.h"

#include <stdlib.h>
#include <string.h>

#include "vell.h"

namespace
{

const char kBinDir[] = "/bin";
const int kHelpMaxWords = 2;
const int kDisplayMinWords = 2;
const int kSetMinWords = 3;
const int kHexBase = 16;
const unsigned long kDefaultDisplayCount = 1;
const int kUnitWord = 0;
const char kUnitByte = 'b';
const char kUnitHalf = 'h';

unsigned long read_hex(const char *word)
{
    return strtoul(word, nullptr, kHexBase);
}

// The unit of a memory command: the third character of its name (the word
// after its last "/"): 'b', 'h', or 0 for the 32-bit form.
int unit_selector(const char *word)
{
    const char *slash = strrchr(word, '/');
    const char *name = slash ? slash + 1 : word;
    return strlen(name) >= 3 ? static_cast<unsigned char>(name[2]) : kUnitWord;
}

unsigned unit_width(int unit)
{
    if (unit == kUnitByte) return 1;
    if (unit == kUnitHalf) return 2;
    return 4;
}

void help_line_if_authorized(void *context, const shell_command_t *cmd)
{
    const vell_cshell_t *shell = static_cast<const vell_cshell_t *>(context);
    if (vell_cshell_authorized(shell, cmd)) shell_command_print_help_line(cmd, cmd->name);
}

} // namespace

extern "C" {

const int shell_builtins_linked = 1;

int cmd_help(vell_cshell_t *shell, int count, char **words)
{
    if (count > kHelpMaxWords) return CSHELL_RC_USAGE;
    if (count == kHelpMaxWords) return vell_cshell_print_help(shell, words[1]);
    shell_command_for_each(shell, help_line_if_authorized);
    return CSHELL_RC_OK;
}

int cmd_display_memory(int count, char **words)
{
    if (count < kDisplayMinWords) {
        vell_printf("Display memory:\n dm[bh] addr [cnt]\n");
        return CSHELL_RC_OK;
    }
    unsigned long address = read_hex(words[1]);
    unsigned long units = count == kDisplayMinWords ? kDefaultDisplayCount : read_hex(words[2]);
    // The platform display checks the range and reports unreadable memory.
    vell_mem_display(unit_selector(words[0]), address, units);
    return CSHELL_RC_OK;
}

int cmd_set_memory(int count, char **words)
{
    if (count < kSetMinWords) {
        vell_printf("Set memory:\n sm[bh] addr data1 [data2 [...]]\n");
        return CSHELL_RC_FAIL;
    }
    unsigned width = unit_width(unit_selector(words[0]));
    unsigned long address = read_hex(words[1]);
    unsigned long values = static_cast<unsigned long>(count - 2);
    // All of the range is checked before the first store, so a store that
    // would fault part-way writes nothing.
    if (address % width != 0) {
        vell_printf("Set memory: 0x%lx is not aligned to %u bytes\n", address, width);
        return CSHELL_RC_FAIL;
    }
    if (!shell_mem_writable(address, values * width)) {
        vell_printf("Set memory: 0x%lx (%lu bytes) is not writable\n", address, values * width);
        return CSHELL_RC_FAIL;
    }
    for (unsigned long i = 0; i < values; i++) {
        if (shell_mem_store(address + i * width, width, read_hex(words[2 + i])) != 0) {
            vell_printf("Set memory: 0x%lx is not writable\n", address + i * width);
            return CSHELL_RC_FAIL;
        }
    }
    return CSHELL_RC_OK;
}

} // extern "C"

namespace
{

// The records are constant data of this module; the table keeps their
// addresses. They are defined before the registrations below, which run in
// order of definition.
const shell_command_t kHelpCommand = {kBinDir,
                                      "help",
                                      SHELL_HANDLER(cmd_help),
                                      SHELL_CMD_WITH_SHELL,
                                      "Show help for commands",
                                      "<command name>"};

const shell_command_t kMemoryCommands[] = {
    {kBinDir, "dm", SHELL_HANDLER(cmd_display_memory), SHELL_CMD_ARGS_ONLY,
     "Display memory (32 bit)", nullptr},
    {kBinDir, "dmh", SHELL_HANDLER(cmd_display_memory), SHELL_CMD_ARGS_ONLY,
     "Display Memory (16 bit)", nullptr},
    {kBinDir, "dmb", SHELL_HANDLER(cmd_display_memory), SHELL_CMD_ARGS_ONLY,
     "Display Memory (8 bit)", nullptr},
    {kBinDir, "sm", SHELL_HANDLER(cmd_set_memory), SHELL_CMD_ARGS_ONLY, "Set memory (32 bit)",
     nullptr},
    {kBinDir, "smh", SHELL_HANDLER(cmd_set_memory), SHELL_CMD_ARGS_ONLY, "Set memory (16 bit)",
     nullptr},
    {kBinDir, "smb", SHELL_HANDLER(cmd_set_memory), SHELL_CMD_ARGS_ONLY, "Set memory (8 bit)",
     nullptr},
};

struct RegisterHelp {
    RegisterHelp() { shell_command_add_sorted(&kHelpCommand); }
};
const RegisterHelp register_help;

struct RegisterMemoryCommands {
    RegisterMemoryCommands()
    {
        for (const shell_command_t &cmd : kMemoryCommands)
            shell_command_add_sorted(&cmd);
    }
};
const RegisterMemoryCommands register_memory_commands;

} // namespace
