// kescfg_cli: the operator's tool. At a terminal without a command it edits
// lines at the prompt and hands each one to the command interpreter until the
// operator ends the input (control-D) or a signal ends it. With a command on
// its command line, or a batch file, it runs those lines for a script and
// ends with an exit status that tells how they went.
#include "kes_cli.h"

#include "cbus.h"
#include "cli_commands.h"
#include "fdloop.h"
#include "fdloop_lineedit.h"
#include "kes_config_client.h"
#include "kes_owners.h"
#include "kes_version.h"
#include "vell.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>

namespace
{
constexpr char kPrompt[] = "!>> ";
constexpr char kConnectionName[] = "kescfg_cli";
// Name of standard input as a batch file, in the lines that name a line.
constexpr char kStdinName[] = "<stdin>";
// The history file in the home folder, and the variable that names another
// one (empty: no history).
constexpr char kHistoryFile[] = ".kescfg_cli_history";
constexpr char kHistoryVariable[] = "KESCFG_CLI_HISTORY";
// The status of a command that SIGINT ended, as a shell gives it.
constexpr int kInterruptedStatus = 128 + SIGINT;

const char *const kUsage = "Usage: kescfg_cli [--json] [COMMAND [ARG...]]\n"
                           "       kescfg_cli [--json] [-k] -f FILE\n"
                           "       kescfg_cli --help | --version\n";

const char *const kHelpText =
    "Reads and writes the device's settings through the configuration server.\n"
    "\n"
    "  (no command)   at a terminal: the interactive prompt\n"
    "  COMMAND ARG... runs one command and exits; each ARG is one word, taken\n"
    "                 as it is\n"
    "  -f FILE        runs FILE (\"-\": standard input) one command per line;\n"
    "                 blank lines and lines beginning with '#' are skipped;\n"
    "                 stops at the first line that fails and names it\n"
    "  -k             with -f: goes on after a failed line\n"
    "  --json         get, val, show and dump print one JSON object per item\n"
    "  --help         this text\n"
    "  --version      the version\n"
    "\n"
    "Exit status: 0 the command(s) did what they say; 1 a command failed (not\n"
    "found, a write not confirmed by its read-back, no server, a request that\n"
    "failed); 2 usage error (unknown command, a value that cannot be encoded,\n"
    "too few or too many words, a name with a blank, bad options); 130 ended\n"
    "by SIGINT.\n"
    "\n"
    "Commands: type \"help\" at the prompt, or run \"kescfg_cli help\".\n";

struct cli_options_t {
    bool json = false;
    bool keep_going = false;
    const char *file = nullptr;
    int first_word = 0;
};

void cli_usage_error(const char *complaint)
{
    if (complaint) fprintf(stderr, "kescfg_cli: %s\n", complaint);
    fputs(kUsage, stderr);
}

// Parses the options in front of the command; a command's own words are
// never taken for options. Returns -1 to go on, else the exit status.
int cli_parse_options(int argc, char **argv, cli_options_t &options)
{
    enum { kOptJson = 256, kOptHelp, kOptVersion };
    static const struct option kLong[] = {{"json", no_argument, nullptr, kOptJson},
                                          {"help", no_argument, nullptr, kOptHelp},
                                          {"version", no_argument, nullptr, kOptVersion},
                                          {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "+f:kh", kLong, nullptr)) != -1) {
        switch (c) {
        case 'f':
            options.file = optarg;
            break;
        case 'k':
            options.keep_going = true;
            break;
        case kOptJson:
            options.json = true;
            break;
        case 'h':
        case kOptHelp:
            fputs(kUsage, stdout);
            fputs(kHelpText, stdout);
            return CLI_STATUS_OK;
        case kOptVersion:
            return kes_version_print("kescfg_cli") == 0 ? CLI_STATUS_OK : CLI_STATUS_FAILED;
        default: {
            std::string what = optopt == 'f' ? "option -f needs a file"
                               : optopt
                                   ? std::string("unknown option -") + static_cast<char>(optopt)
                                   : std::string("unknown option ") + argv[optind - 1];
            cli_usage_error(what.c_str());
            return CLI_STATUS_USAGE;
        }
        }
    }
    options.first_word = optind;
    if (options.file && optind < argc) {
        cli_usage_error("a command and -f exclude each other");
        return CLI_STATUS_USAGE;
    }
    if (options.keep_going && !options.file) {
        cli_usage_error("-k goes with -f");
        return CLI_STATUS_USAGE;
    }
    return -1;
}

// The bus is gone for good: every further command would fail. user is
// non-null at the prompt.
void cli_bus_lost(cbus_conn_t *, void *user)
{
    if (user)
        vell_puts("\nERROR: Lost the connection to cbus server\n");
    else
        fputs("ERROR: Lost the connection to cbus server\n", stderr);
    exit(CLI_STATUS_FAILED);
}

// The history file of the prompt: KESCFG_CLI_HISTORY when it is set ("" for
// none), else ~/.kescfg_cli_history ("" without a home folder).
std::string cli_history_path()
{
    const char *named = getenv(kHistoryVariable);
    if (named) return named;
    const char *home = getenv("HOME");
    if (!home || !*home) return "";
    return std::string(home) + "/" + kHistoryFile;
}

// SIGINT in the scripted modes: the command was interrupted.
void cli_on_interrupt(int)
{
    _exit(kInterruptedStatus);
}

void cli_exit_on_interrupt()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = cli_on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

// Joins and connects as every mode needs and registers the product
// commands; exits with status 1 when the bus or the configuration client
// cannot be had.
_fdloop_t *cli_connect(bool interactive)
{
    auto complain = [interactive](const char *text) {
        if (interactive)
            vell_puts(text);
        else
            fputs(text, stderr);
        exit(CLI_STATUS_FAILED);
    };
    _fdloop_t *loop = fdloop_init();
    if (!loop) complain("ERROR: Could not create the event loop\n");
    if (interactive) {
        fdloop_lineedit_set_words(cli_command_word);
        fdloop_lineedit_set_args(cli_setting_name);
        fdloop_lineedit_set_utf8(1);
        fdloop_lineedit_set_editor_keys(1);
        std::string history = cli_history_path();
        fdloop_lineedit_set_history(history.c_str());
        if (fdloop_lineedit_init(loop, kPrompt, cli_parser) != 0)
            complain("ERROR: Could not open the terminal\n");
    }
    cbus_conn_t *conn = cbus_conn_create(loop, kConnectionName);
    if (!conn) complain("ERROR: Could not connect to cbus server\n");
    static char prompt_mode;
    cbus_conn_set_lost_cb(conn, cli_bus_lost, interactive ? &prompt_mode : nullptr);
    if (kes_config_init_cbus(conn, nullptr) != 0)
        complain("ERROR: Could not connect to config server\n");
    cli_status_register();
    cli_watch_register(conn, interactive);
    cli_export_register();
    return loop;
}

// The worse of two outcomes: a usage error over a failure over success.
int cli_worse(int a, int b)
{
    return a > b ? a : b;
}

// Outcome of reading one line of a batch file.
enum class cli_file_line { line, too_long, end };

// Reads one line of in into text, without its line end. Of a line of more
// than CLI_FILE_LINE_MAX characters the rest is read and dropped, so a file
// of any shape holds the tool to that much memory.
cli_file_line cli_read_file_line(FILE *in, std::string &text)
{
    text.clear();
    bool any = false;
    bool too_long = false;
    int c;
    while ((c = getc(in)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (text.size() < CLI_FILE_LINE_MAX)
            text += static_cast<char>(c);
        else
            too_long = true;
    }
    if (!any) return cli_file_line::end;
    return too_long ? cli_file_line::too_long : cli_file_line::line;
}

// Runs a batch file line by line. Every error line of a line is preceded by
// "FILE:LINE: ".
int cli_run_batch(const char *path, bool keep_going)
{
    bool from_stdin = strcmp(path, "-") == 0;
    kes::FilePtr opened(from_stdin ? nullptr : fopen(path, "r"));
    FILE *in = from_stdin ? stdin : opened.get();
    if (!in) {
        fprintf(stderr, "kescfg_cli: cannot open %s: %s\n", path, strerror(errno));
        return CLI_STATUS_FAILED;
    }
    const char *name = from_stdin ? kStdinName : path;
    int worst = CLI_STATUS_OK;
    std::string line;
    unsigned number = 0;
    cli_file_line got;
    while ((got = cli_read_file_line(in, line)) != cli_file_line::end) {
        number++;
        std::string prefix = std::string(name) + ":" + std::to_string(number) + ": ";
        cli_set_errors(1, prefix.c_str());
        const char *p = line.c_str();
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '#') continue;
        int status;
        if (got == cli_file_line::too_long) {
            cli_error("*** Line longer than %u characters\n", CLI_FILE_LINE_MAX);
            status = CLI_STATUS_USAGE;
        } else {
            status = cli_run_file_line(p);
        }
        worst = cli_worse(worst, status);
        if (status != CLI_STATUS_OK && !keep_going) break;
    }
    if (ferror(in)) {
        fprintf(stderr, "kescfg_cli: cannot read %s: %s\n", name, strerror(errno));
        worst = cli_worse(worst, CLI_STATUS_FAILED);
    }
    cli_set_errors(1, nullptr);
    return worst;
}

} // namespace

int main(int argc, char **argv)
{
    vell_set_default_sig_handlers();
    cli_options_t options;
    int done = cli_parse_options(argc, argv, options);
    if (done >= 0) return done;
    cli_set_output(options.json ? CLI_OUTPUT_JSON : CLI_OUTPUT_TEXT);

    bool scripted = options.file || options.first_word < argc;
    if (!scripted) {
        // Without a terminal there is nobody to type: a script that started
        // the tool without a command learns so from the status.
        if (!isatty(STDIN_FILENO)) {
            cli_usage_error("no command, and standard input is not a terminal");
            return CLI_STATUS_USAGE;
        }
        _fdloop_t *loop = cli_connect(true);
        fdloop_loop(loop);
        return CLI_STATUS_OK;
    }

    cli_set_errors(1, nullptr);
    cli_exit_on_interrupt();
    cli_connect(false);
    if (options.file) return cli_run_batch(options.file, options.keep_going);
    return cli_run_words(argc - options.first_word, argv + options.first_word);
}
