/* kescfg_cli: the operator's command interpreter, the value display and the
 * blob text codec. Everything here runs on the event-loop thread. */
#ifndef KES_CLI_H
#define KES_CLI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Outcome of one command line; in the scripted modes it is also the tool's
 * exit status. */
#define CLI_STATUS_OK 0     /* the command did what it says */
#define CLI_STATUS_FAILED 1 /* not found, not confirmed, no server, request failed */
#define CLI_STATUS_USAGE                                                                           \
    2 /* unknown command, value that cannot be encoded, a                                          \
       * command line's wrong count of words or name with                                          \
       * a blank */

/* Product command: the record stays its registrant's and must live as long as
 * the process. The handler gets argc 3 and {word, name, value} and returns
 * the line's CLI_STATUS_ value (any other value counts as CLI_STATUS_FAILED). */
typedef struct cli_cmd {
    const char *name;
    const char *help;
    int (*handler)(int argc, char **argv);
} cli_cmd_t;

/* Display modes of cli_show_item: 0 is the readable line, any mode with this
 * bit set the header and byte dump. */
#define CLI_SHOW_RAW 2

typedef struct cli_type cli_type_t;
typedef void (*cli_display_fn)(const cli_type_t *entry, int mode, const char *name,
                               const void *value, uint32_t length);
/* Returns the number of bytes written to buffer, or a negative value when the
 * text is not valid for the type. */
typedef int (*cli_encode_fn)(const cli_type_t *entry, const char *text, void *buffer,
                             uint32_t capacity);

struct cli_type {
    uint32_t code;
    const char *name;
    cli_display_fn display;
    cli_encode_fn encode;
};

#define CLI_TYPE_COUNT 4
extern const cli_type_t cli_types[CLI_TYPE_COUNT];
/* Entry for every code the table does not know; its code is set by
 * cli_find_type and cli_encode_blob_typed. */
extern cli_type_t cli_fallback_type;

/* Result of the encoders for text that is not valid for the type. */
#define CLI_ENCODE_INVALID (-1)
#define CLI_BLOB_INVALID CLI_ENCODE_INVALID

const cli_type_t *cli_find_type(uint32_t code);
void cli_show_item(const char *name, uint32_t type, const void *value, uint32_t length, int mode);

/* Writes "BTT/LL:xxxxxxxx:...:" for length bytes of data into buf (always
 * terminated when size > 0). Returns the text length. */
int cli_decode_blob(char *buf, uint32_t size, uint32_t type, uint32_t length, const void *data);
/* Reads blob text; stores the type code and the byte count it names and the
 * bytes in out, which needs room for that count. Returns the count or
 * CLI_BLOB_INVALID. */
int cli_encode_blob(const char *text, uint32_t *type, uint32_t *length, void *out);

void cli_show_int(const cli_type_t *entry, int mode, const char *name, const void *value,
                  uint32_t length);
void cli_show_string(const cli_type_t *entry, int mode, const char *name, const void *value,
                     uint32_t length);
void cli_show_blob(const cli_type_t *entry, int mode, const char *name, const void *value,
                   uint32_t length);
int cli_encode_int(const cli_type_t *entry, const char *text, void *buffer, uint32_t capacity);
int cli_encode_string(const cli_type_t *entry, const char *text, void *buffer, uint32_t capacity);
int cli_encode_blob_typed(const cli_type_t *entry, const char *text, void *buffer,
                          uint32_t capacity);

/* The line handler given to the line editor: interprets one command line. */
void cli_parser(const char *line);
/* Interprets one command line as cli_parser does and returns its CLI_STATUS_
 * value. As at the prompt, only the line's first 1023 characters are taken. */
int cli_run_line(const char *line);
/* The most characters a line of a file run with -f holds, its line end not
 * counted: room for the export line of the longest value a read delivers
 * (KES_CONFIG_READ_MAX_VALUE bytes as blob text, nine characters for each
 * four bytes). The reader refuses a longer line rather than cut it. */
#define CLI_FILE_LINE_MAX (160u * 1024u)
/* As cli_run_line for a line read from a file run with -f: up to
 * CLI_FILE_LINE_MAX characters of it are taken. */
int cli_run_file_line(const char *line);

/* Error lines ("*** ...", the help after an unknown word) go to the console
 * by default; with to_stderr non-zero they go to standard error, each
 * preceded by prefix when it is not null (a batch names its line there; the
 * text is copied). */
void cli_set_errors(int to_stderr, const char *prefix);
/* Prints one error line as cli_set_errors says; for product commands. */
void cli_error(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

/* What an error line adds to a result code: ", access refused" for
 * KES_CONFIG_ERR_ACCESS (the server's rules), ", a name of another spelling"
 * for KES_CONFIG_ERR_BAD_NAME, ", no configuration server" for
 * CBUS_ERR_NO_PROVIDER, ", no answer from the configuration server" for
 * CBUS_ERR_TIMEOUT, "" for every other code. */
const char *cli_result_note(int result);
/* Whether the server's rules let this caller write name: false only when the
 * server told so (an older server, or a failed request, counts as may). */
int cli_write_refused(const char *name);

/* Item output of get, val, show and dump: the readable lines, or one JSON
 * object per item and line. */
#define CLI_OUTPUT_TEXT 0
#define CLI_OUTPUT_JSON 1
void cli_set_output(int format);
/* Prints one item as a JSON object on its own line: name, type (the type
 * table's name), code, and the value as text (a string that is valid UTF-8),
 * as a number (an int of four bytes) or, under "hex", as its bytes. */
void cli_show_item_json(const char *name, uint32_t type, const void *value, uint32_t length);
/* Prints one changed item in the output format: as get shows it, or, for a
 * deleted item (type 0 without value), "Item "<name>" deleted". */
void cli_show_change(const char *name, uint32_t type, const void *value, uint32_t length);
/* The database of every command that is given no path or database. */
#define CLI_DEFAULT_DATABASE "kescfg"

/* Builds the listing pattern of show, dump and export from a path: the path
 * itself when it ends in '*', else "<path>.*" when it holds a '.', else
 * "<path>..*" (null or empty: CLI_DEFAULT_DATABASE). Returns false when the
 * pattern does not fit into size bytes. */
int cli_list_pattern(const char *path, char *pattern, unsigned size);
void cli_cmd_register(cli_cmd_t *cmd);
/* Lists the items under path (null: CLI_DEFAULT_DATABASE) with cli_show_item
 * in mode. */
void cli_list_items(const char *path, int mode);

/* Interprets one command given as words (argv[0] the command word), as the
 * tool's command line gives them: each word one argument, taken byte for
 * byte (setm's and modm's pairs are their words joined by blanks). Too few
 * or too many words, or a name with a blank, print the command's usage line
 * to standard error and give CLI_STATUS_USAGE. Returns the CLI_STATUS_
 * value. */
int cli_run_words(int argc, const char *const *argv);

/* The table of commands: help, usage lines and completion come from it. */
#define CLI_ROW_GENERIC 0 /* a generic command, listed under "Generic commands" */
#define CLI_ROW_HELP 1    /* a further help line of the command above; no command */
#define CLI_ROW_PRODUCT 2 /* a product command (registered with cli_cmd_register) */
/* What completes a command's first argument. */
#define CLI_COMPLETE_NONE 0
#define CLI_COMPLETE_SETTING 1 /* a setting name, from the server's listing */
#define CLI_COMPLETE_FACTORY 2 /* the word "factory" */
typedef struct cli_command_row {
    const char *word; /* the command word */
    const char *args; /* its arguments, as the help and the usage line show them */
    const char *help; /* what it does */
    const char *more; /* further help lines printed as they are, or null */
    int complete;     /* CLI_COMPLETE_* */
    int kind;         /* CLI_ROW_* */
} cli_command_row_t;
/* The row at index, or null past the last one; static storage. */
const cli_command_row_t *cli_command_row(unsigned index);
/* The help of the product command word ("<word> <args>: <help>") for its
 * cli_cmd_t record; "" for a word the table has no product row for. Static
 * storage. */
const char *cli_product_help(const char *word);

/* Command words offered by Tab completion: the built-in words, then the
 * registered product commands. Returns the word at index, or null past the
 * last one. */
const char *cli_command_word(unsigned index);
/* Setting names offered by Tab completion for the name after command: those
 * that begin with prefix, from the listing of the path before prefix's last
 * '.' (so "kescfg.net.m" lists "kescfg.net"). Index 0 asks the server (one
 * listing request); later indexes walk that answer. Returns the name at
 * index, or null past the last one; the text stays valid until the next
 * call with index 0. */
const char *cli_setting_name(const char *command, const char *prefix, unsigned index);

#ifdef __cplusplus
}

#include <cstddef>
#include <string>
#include <vector>

#include "config_proto.h"

/* Names and values as every item line, watch line and error line shows
 * them, on a terminal, into a pipe or a file alike: a backslash as "\\",
 * line feed, carriage return and tab as "\n", "\r", "\t", and as "\xHH"
 * every other byte below 0x20, 0x7f, every byte that is not part of
 * well-formed UTF-8 and the C1 controls U+0080 to U+009F; all other bytes
 * (printable ASCII and UTF-8 text) as they are. */
std::string cli_escaped(const char *text);
std::string cli_escaped_bytes(const char *text, size_t length);

/* An item as one read of its name alone gives it: any type, up to
 * KES_CONFIG_READ_MAX_VALUE bytes, which the read owns. */
struct cli_read_t {
    int result = 0;
    int32_t type = 0;
    uint32_t length = 0;
    std::vector<unsigned char> bytes = std::vector<unsigned char>(KES_CONFIG_READ_MAX_VALUE);
    const unsigned char *value() const { return bytes.data(); }
};
/* Reads name into read; the read's result in read.result. */
void cli_read(const char *name, cli_read_t &read);
#endif
#endif
