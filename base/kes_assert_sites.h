/* Sources and sites of every assertion (kes_assert.h). The site numbers are
 * fixed numbers of the programs' output, "*** ASSERT in <source> at <site>",
 * that operators and tests match: they are not source lines and stay the same
 * when the code around them moves. A new site takes a number not yet used in
 * its source. */
#ifndef KES_BASE_ASSERT_SITES_H
#define KES_BASE_ASSERT_SITES_H

/* kescfg start-up. */
#define KES_ASSERT_SOURCE_SERVER_MAIN "config_server_main"
enum {
    KES_ASSERT_SERVER_MAIN_NO_LOOP = 42, /* the event loop cannot be created */
    KES_ASSERT_SERVER_MAIN_NO_STOP = 43, /* SIGTERM cannot be taken into the loop */
};

/* kescfg database registry. */
#define KES_ASSERT_SOURCE_SERVER_API "config_server_api"
enum {
    KES_ASSERT_SERVER_API_NO_DATABASE = 170, /* the database object cannot be allocated */
};

/* kescfg bus side. */
#define KES_ASSERT_SOURCE_SERVER_CBUS "config_server_cbus"
enum {
    KES_ASSERT_SERVER_CBUS_READV_BATCH = 124,    /* readv batch cannot be allocated */
    KES_ASSERT_SERVER_CBUS_HELD_ALLOC = 145,     /* a held signal cannot be copied */
    KES_ASSERT_SERVER_CBUS_SIGNAL_PREFIX = 182,  /* signal subject without the prefix */
    KES_ASSERT_SERVER_CBUS_REQUEST_PREFIX = 281, /* request subject without the prefix */
    KES_ASSERT_SERVER_CBUS_READ_ALLOC = 353,     /* read reply cannot be allocated */
};

/* kescfg HTTP database: memory that cannot be had. */
#define KES_ASSERT_SOURCE_DATABASE "config_database"
enum {
    KES_ASSERT_DATABASE_HEADER_GROW = 87,      /* collected header */
    KES_ASSERT_DATABASE_BODY_GROW = 99,        /* collected body */
    KES_ASSERT_DATABASE_READ_ADDRESS = 128,    /* read: address */
    KES_ASSERT_DATABASE_READ_PATH_COPY = 132,  /* read: record-path copy */
    KES_ASSERT_DATABASE_WRITE_ADDRESS = 265,   /* write: address */
    KES_ASSERT_DATABASE_WRITE_PATH_COPY = 269, /* write: record-path copy */
    KES_ASSERT_DATABASE_STRING_BODY = 284,     /* write: string body */
    KES_ASSERT_DATABASE_INT_BODY = 294,        /* write: integer body */
};

/* Value buffers. */
#define KES_ASSERT_SOURCE_VBUF "config_vbuf"
enum {
    KES_ASSERT_VBUF_NO_MEMORY = 42, /* a buffer cannot grow */
};

/* The platform's bus connection: memory that cannot be had. */
#define KES_ASSERT_SOURCE_CBUS "cbus"
enum {
    KES_ASSERT_CBUS_REPLY_COPY = 747, /* a reply's payload cannot be copied */
};

/* The platform's client of the main configuration service. */
#define KES_ASSERT_SOURCE_PLATFORM_CONFIG "config_client"
enum {
    KES_ASSERT_PLATFORM_CONFIG_LIST_BLOCK = 154, /* a listing's block cannot be allocated */
};

/* The platform's console. */
#define KES_ASSERT_SOURCE_CONSOLE "vell_console"
enum {
    KES_ASSERT_CONSOLE_LONG_LINE = 78, /* a long line's buffer cannot be allocated */
};

/* The platform's shell transport and line editor. */
#define KES_ASSERT_SOURCE_SHELL "fdloop_shell"
enum {
    KES_ASSERT_SHELL_OUTPUT_GROW = 197, /* a connection's output queue cannot grow */
    KES_ASSERT_SHELL_CONNECTION = 302,  /* a connection cannot be allocated */
    KES_ASSERT_SHELL_SERVER = 429,      /* the shell's server cannot be allocated */
    KES_ASSERT_SHELL_LINE_EDITOR = 568, /* the line editor cannot be allocated */
};

/* Configuration client library: the caller's own arguments and its memory;
 * replies of other processes are checked, never asserted on. */
#define KES_ASSERT_SOURCE_CLIENT_API "config_client_api"
enum {
    KES_ASSERT_CLIENT_SUBSCRIPTIONS_GROW = 553,         /* subscription table cannot grow */
    KES_ASSERT_CLIENT_CHANGE_REGISTER_CALLBACK = 596,   /* change registration without callback */
    KES_ASSERT_CLIENT_CHANGE_DEREGISTER_CALLBACK = 622, /* deregistration without callback */
    KES_ASSERT_CLIENT_CHANGE_ITEMS_GROW = 682,          /* change item array cannot grow */
    KES_ASSERT_CLIENT_VALIDATOR_ARGS = 810,             /* validator without callback or name */
    KES_ASSERT_CLIENT_VALIDATOR_NAME_LENGTH = 811,      /* validator name of 60 or more */
    KES_ASSERT_CLIENT_VALIDATORS_GROW = 812,            /* validator table cannot grow */
    KES_ASSERT_CLIENT_VALIDATE_ARRAY = 813,             /* a proposal's item array */
};

/* Maintenance shell command table and shells. */
#define KES_ASSERT_SOURCE_CSHELL "vell_cshell"
enum {
    KES_ASSERT_CSHELL_NO_READER = 112,   /* the shell's line reader cannot be opened */
    KES_ASSERT_CSHELL_TABLE_COUNT = 609, /* a table's count above its capacity */
    KES_ASSERT_CSHELL_TABLE_GROW = 621,  /* a table cannot grow */
};

/* VT100 edit buffer. */
#define KES_ASSERT_SOURCE_VT100 "vt100"
enum {
    KES_ASSERT_VT100_NO_RECORD = 130, /* the buffer record cannot be allocated */
    KES_ASSERT_VT100_NO_TEXT = 132,   /* the buffer text cannot be allocated */
};

/* farcall. */
#define KES_ASSERT_SOURCE_FARCALL "farcall"
enum {
    KES_ASSERT_FARCALL_ATSHELL_TIMER = 69, /* an AT shell connection timer cannot be added */
    KES_ASSERT_FARCALL_RETRY_TIMER = 151,  /* the job retry timer cannot be added */
    KES_ASSERT_FARCALL_NO_JOB = 164,       /* a job completion without a running job */
    KES_ASSERT_FARCALL_NO_LOOP = 328,      /* the event loop cannot be created */
    KES_ASSERT_FARCALL_JOB_ALLOC = 232,    /* a job for a message cannot be allocated */
};

/* kescfg_cli command interpreter. */
#define KES_ASSERT_SOURCE_CLI "cli_parser"
enum {
    KES_ASSERT_CLI_NO_MEMORY = 457,     /* a command line cannot be interpreted for memory */
    KES_ASSERT_CLI_COMMANDS_GROW = 465, /* the command table cannot grow */
};

#endif
