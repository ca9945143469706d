/* The command line's shared parts: the registry of named commands that every shell runs from,
 * the helpers commands use to read their arguments, stop on Ctrl+C and print a usage line, and
 * the terminal key decoder that turns a session's bytes into key combinations. */
#pragma once

#include <pipe.h>
#include <tizo.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Record under which the main registry is published. */
#define CLI_RECORD "cli"

/* Stack of a command thread when the registration does not give one. */
#define CLI_COMMAND_STACK_SIZE_DEFAULT 4096

/* Bits. The shell acts on DontAttachStdio, UseShellThread and Exclusive; the others are carried. */
typedef enum : uint8_t {
    CliCommandFlagDefault = 0,
    CliCommandFlagParallelSafe = (1 << 0),
    CliCommandFlagInsomniaSafe = (1 << 1),
    /* The command thread does not get the session as its standard input and output. */
    CliCommandFlagDontAttachStdio = (1 << 2),
    /* The command runs on the shell's own thread instead of a thread of its own. */
    CliCommandFlagUseShellThread = (1 << 3),
    CliCommandFlagExternal = (1 << 4),
    /* At most one instance at a time over all sessions. */
    CliCommandFlagExclusive = (1 << 5),
} CliCommandFlag;

/* args holds the text after the command name and its separating space. Runs on the command's
 * thread (or the shell's, with UseShellThread), whose standard streams are the session. */
typedef void (*CliCommandExecuteCallback)(PipeSide* pipe, TizoString* args, void* context);

typedef struct {
    void* context;
    CliCommandExecuteCallback execute_callback;
    CliCommandFlag flags;
    size_t stack_depth; /* bytes of the command thread's stack */
    TizoSemaphore* run_semaphore; /* one token for exclusive commands, else NULL */
} CliRegistryCommand;

typedef struct CliRegistry CliRegistry;

/* Any thread; every call takes the registry's recursive mutex. A NULL registry crashes. */
CliRegistry* cli_registry_alloc(void);
void cli_registry_free(CliRegistry* registry);

/* Stores the command under its name, replacing an entry of that name. A NULL name or callback,
 * a name with a space, or UseShellThread together with DontAttachStdio crashes. */
void cli_registry_add_command_ex(
    CliRegistry* registry,
    const char* name,
    CliCommandFlag flags,
    CliCommandExecuteCallback callback,
    void* context,
    size_t stack_size);
/* The same with a stack of CLI_COMMAND_STACK_SIZE_DEFAULT bytes. */
void cli_registry_add_command(
    CliRegistry* registry, const char* name, CliCommandFlag flags, CliCommandExecuteCallback callback, void* context);
/* The name is trimmed and its spaces become "_" before the entry is removed. */
void cli_registry_delete_command(CliRegistry* registry, const char* name);
/* Copies the entry into result when the name is registered. */
bool cli_registry_get_command(CliRegistry* registry, const TizoString* name, CliRegistryCommand* result);

/* Hold the mutex around an iteration (help, completion). The lock is recursive. */
void cli_registry_lock(CliRegistry* registry);
void cli_registry_unlock(CliRegistry* registry);

/* Only under cli_registry_lock. Visits every command in the dictionary's own (hash) order until
 * the visitor returns false. The visitor may call the registry but must not add or delete. */
typedef bool (*CliRegistryVisitor)(const char* name, const CliRegistryCommand* command, void* context);
void cli_registry_get_commands(CliRegistry* registry, CliRegistryVisitor visitor, void* context);

/* Local sessions: the terminal the firmware runs in and connections from the local host itself,
 * as opposed to any peer over the network. What only a person at the device may do (debug mode
 * and what it unlocks) asks this of the session a command runs in. The shell marks its pipe
 * while it runs; any thread. */
void cli_session_set_local(const PipeSide* session, bool local);
/* False for NULL and for any session not marked. */
bool cli_session_is_local(const PipeSide* session);

/* Argument helpers. They work on the argument string in place: a word ends at the first space,
 * trimming removes " ", "\n", "\r" and "\t" at both ends. */

/* The index of the first space, or the whole length. */
size_t args_get_first_word_length(TizoString* args);
/* False for an empty first word; otherwise the word is moved into word and the rest trimmed. */
bool args_read_string_and_trim(TizoString* args, TizoString* word);
/* A word in double quotes (at least 2 characters, starting with a quote) is read up to the next
 * quote, without the quotes; an unclosed quote reads nothing and leaves args unchanged. Otherwise
 * as args_read_string_and_trim. */
bool args_read_probably_quoted_string_and_trim(TizoString* args, TizoString* word);
/* A signed 32-bit decimal from the start of args (leading blanks and a sign allowed, stopping at
 * the first non-digit); then the first word is removed and the rest trimmed. False, changing
 * nothing, for an empty first word or no number. */
bool args_read_int_and_trim(TizoString* args, uint32_t* value);

/* On a command thread: true when the session is broken, or when a byte is waiting on standard
 * input and it is Ctrl+C (the byte is consumed either way). Never blocks. */
bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe);
/* Prints "<cmd>: illegal option -- <arg>\r\nusage: <cmd> <usage>" to standard output. All three
 * are required. */
void cli_print_usage(const char* cmd, const char* usage, const char* arg);

/* Key decoder. */

typedef enum : uint8_t {
    CliKeyUnrecognized = 0,
    CliKeySOH = 1,
    CliKeyETX = 3,
    CliKeyEOT = 4,
    CliKeyBell = 7,
    CliKeyBackspace = 8,
    CliKeyTab = 9,
    CliKeyLF = 10,
    CliKeyFF = 12,
    CliKeyCR = 13,
    CliKeyETB = 23,
    CliKeyEsc = 27,
    CliKeyUS = 31,
    CliKeySpace = 32,
    CliKeyDEL = 127,
    CliKeySpecial = 128,
    CliKeyLeft = 129,
    CliKeyRight = 130,
    CliKeyUp = 131,
    CliKeyDown = 132,
    CliKeyHome = 133,
    CliKeyEnd = 134,
} CliKey;

typedef enum : uint8_t {
    CliModKeyNo = 0,
    CliModKeyAlt = 2,
    CliModKeyCtrl = 4,
    CliModKeyMeta = 8,
} CliModKey;

typedef struct {
    CliModKey modifiers;
    CliKey key; /* plain bytes are their own key value */
} CliKeyCombo;

typedef struct {
    bool is_done;
    CliKeyCombo result;
} CliAnsiParserResult;

typedef enum : uint8_t {
    CliAnsiParserStateInitial = 0,
    CliAnsiParserStateEscape = 1,
    CliAnsiParserStateEscapeBrace = 2,
    CliAnsiParserStateEscapeBraceOne = 3,
    CliAnsiParserStateEscapeBraceOneSemicolon = 4,
    CliAnsiParserStateEscapeBraceOneSemicolonModifiers = 5,
} CliAnsiParserState;

typedef struct CliAnsiParser CliAnsiParser;

/* One decoder per session, used by one thread. */
CliAnsiParser* cli_ansi_parser_alloc(void);
void cli_ansi_parser_free(CliAnsiParser* parser);
/* Feeds one byte; a result with is_done carries a complete key combination. */
CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char c);
/* When no byte followed for the escape time-out: a pending lone ESC completes as Esc; any other
 * pending sequence is dropped. */
CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser);
/* "A" Up, "B" Down, "C" Right, "D" Left, "F" End, "H" Home; anything else Unrecognized. */
CliKey cli_ansi_key_from_mnemonic(char c);

#ifdef __cplusplus
}
#endif
