/* The shell's parts: the instance, the request queue's messages, the key sets of its two
 * components (completions first, then the line editor) and the calls between them. Everything
 * here runs on the shell thread. */
#pragma once

#include <atomic>

#include <vector>

#include "cli_shell.h"

#define CLI_SHELL_THREAD_NAME "CliShell"
#define CLI_SHELL_STACK_SIZE 4096
/* Room for notifications from several threads at once; a fifth waits for room in its caller. */
#define CLI_SHELL_API_QUEUE_SIZE 4
/* A lone ESC is the Esc key when nothing follows it within this time. */
#define CLI_SHELL_ESCAPE_TIMEOUT_MS 10
/* A LF or NUL that arrives this soon after a CR, before the command the CR started has said
 * anything, is the rest of that Enter; later it is data. */
#define CLI_SHELL_ENTER_PAIR_MS 50
#define CLI_SHELL_HISTORY_SIZE 10
/* Longest input line in bytes; keys that would make it longer ring the bell. */
#define CLI_SHELL_LINE_LIMIT 1024
#define CLI_SHELL_COLUMN_WIDTH 30
#define CLI_SHELL_COLUMNS 3

typedef enum : uint8_t {
    CliShellApiRequestTypeNotification = 0,
} CliShellApiRequestType;

typedef struct {
    CliShellApiRequestType type;
    TizoApiLock api_lock;
    const TizoString* text;
} CliShellApiRequest;

/* True: the key was handled. */
typedef bool (*CliShellKeyComboAction)(CliKeyCombo combo, void* context);

typedef struct {
    CliKeyCombo combo;
    CliShellKeyComboAction action;
} CliShellKeyComboRecord;

typedef struct {
    CliShellKeyComboAction fallback;
    size_t count;
    const CliShellKeyComboRecord* records;
} CliShellKeyComboSet;

typedef struct CliShellLine CliShellLine;
typedef struct CliShellCompletions CliShellCompletions;

enum {
    CliShellComponentCompletions = 0,
    CliShellComponentLine = 1,
    CliShellComponentCount = 2,
};

struct CliShell {
    CliShellMotd motd;
    void* callback_context;
    bool free_pipe_on_exit;
    bool is_local;
    CliRegistry* registries[2]; /* [0] the creator's, [1] the built-ins */
    CliCommandExternalConfig ext_config;
    TizoThread* thread;
    TizoString* prompt; /* as given, may be empty */
    TizoString* prompt_text; /* what is printed: the prompt and ">: " */
    TizoMessageQueue* api_queue;
    /* Guards ended against notifications queued while the shell ends. */
    TizoMutex* api_mutex;
    bool ended; /* no notification is queued any more */
    TizoEventLoop* event_loop;
    CliAnsiParser* ansi_parser;
    TizoEventLoopTimer* ansi_parsing_timer;
    void* components[CliShellComponentCount];
    PipeSide* pipe;
    /* A CR taken as Enter may come with a LF or NUL (CR LF from nc -C and most clients, CR NUL
     * from telnet): that byte is the rest of the Enter and never reaches the line nor the command
     * the Enter started. One that arrived with the CR is taken at once; the byte found there
     * instead is held for the next reader. One that had not arrived yet is waited for only
     * briefly: enter_pending is set with enter_at (the CR's tick) and cleared by the command's
     * first output, since a client that has seen "Ready" sends data, never a line end. */
    std::atomic<bool> enter_pending;
    std::atomic<uint32_t> enter_at;
    /* The byte read behind a CR that was not part of its Enter, for whichever thread reads the
     * session next (the shell or the command it started, never both at once). */
    bool has_held;
    char held;
};

struct CliShellLine {
    size_t history_position; /* 0: the editing line; n: the n-th previous command */
    size_t line_position; /* cursor index in the shown line */
    TizoString* history[CLI_SHELL_HISTORY_SIZE]; /* [0] the editing line, then newest first */
    size_t history_entries; /* 1 to CLI_SHELL_HISTORY_SIZE, counting the editing line */
    CliShell* shell;
    bool about_to_exit;
    /* A UTF-8 character arrives a byte at a time; it goes into the line once it is whole. */
    char utf8_pending[4];
    uint8_t utf8_length;
    uint8_t utf8_expected;
    /* The line is full and the bell said so: a long paste rings it once, not once a byte. */
    bool told_full;
};

struct CliShellCompletions {
    CliRegistry* registries[2];
    CliShell* shell;
    CliShellLine* line;
    std::vector<TizoString*> variants;
    size_t selected;
    bool is_displaying;
};

typedef enum : uint8_t {
    CliShellCompletionSegmentTypeCommand = 0,
    CliShellCompletionSegmentTypeArguments = 1,
} CliShellCompletionSegmentType;

typedef struct {
    CliShellCompletionSegmentType type;
    size_t start;
    size_t length;
} CliShellCompletionSegment;

typedef enum : uint8_t {
    CliShellCompletionsActionOpen = 0,
    CliShellCompletionsActionClose = 1,
    CliShellCompletionsActionUp = 2,
    CliShellCompletionsActionDown = 3,
    CliShellCompletionsActionLeft = 4,
    CliShellCompletionsActionRight = 5,
    CliShellCompletionsActionSelect = 6,
    CliShellCompletionsActionSelectNoClose = 7,
    CliShellCompletionsActionFullRerender = 8,
} CliShellCompletionsAction;

typedef enum : uint8_t {
    CliCharClassWord = 0,
    CliCharClassSpace = 1,
    CliCharClassOther = 2,
} CliCharClass;

typedef enum : uint8_t {
    CliSkipDirectionLeft = 0,
    CliSkipDirectionRight = 1,
} CliSkipDirection;

/* Everything the shell prints goes to its standard output, the session. */
void cli_shell_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* Shell. */
size_t cli_shell_prompt_length(const CliShell* shell);
void cli_shell_print_prompt(CliShell* shell);
/* Runs one command line (name, a space, arguments). */
void cli_shell_execute_command(CliShell* shell, const TizoString* command_line);
void cli_shell_exit(CliShell* shell);

/* Line editor. */
extern const CliShellKeyComboSet cli_shell_line_key_combo_set;
CliShellLine* cli_shell_line_alloc(CliShell* shell);
void cli_shell_line_free(CliShellLine* line);
TizoString* cli_shell_line_get_shown(CliShellLine* line);
/* Makes a shown history entry the editing line before it is changed. */
void cli_shell_line_ensure_editing(CliShellLine* line);
/* The terminal column of a position in the shown line. */
size_t cli_shell_line_column(CliShellLine* line, size_t position);
/* Reprints the prompt and the line from the start of the terminal line. */
void cli_shell_line_redraw(CliShellLine* line);

/* Completions. */
extern const CliShellKeyComboSet cli_shell_completions_key_combo_set;
CliShellCompletions* cli_shell_completions_alloc(CliRegistry* registries[2], CliShell* shell, CliShellLine* line);
void cli_shell_completions_free(CliShellCompletions* completions);
void cli_shell_completions_render(CliShellCompletions* completions, CliShellCompletionsAction action);
