/* The command shell: serves one interactive session over a pipe. It prints a greeting and a
 * prompt, edits the input line (cursor keys, history, command-name completion) and runs each
 * entered command from its registry, normally on a thread of its own with the session as that
 * thread's standard input and output. Each shell runs its own thread "CliShell". */
#pragma once

#include <cli.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CliShell CliShell;

/* The greeting, printed on the shell thread (its standard output is the session) at start. */
typedef void (*CliShellMotd)(void* context);

/* The greeting of the device's command-line sessions, printed at once on the calling thread's
 * standard output: the logo, the welcome lines and, when the build has a version record, its
 * version. */
void cli_main_motd(void* context);

/* Where external commands would be found; this system has none and passes NULL. */
typedef struct {
    const char* search_directory;
    const char* fal_prefix;
    const char* appid;
} CliCommandExternalConfig;

/* motd, pipe and registry are required. Creates the request queue and the thread without
 * starting it. The registry is looked up before the shell's own built-ins. */
CliShell* cli_shell_alloc(
    CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry, const CliCommandExternalConfig* ext_config);
/* The prompt is printed followed by ">: ". Only while the shell thread is not running. */
void cli_shell_set_prompt(CliShell* shell, const char* prompt);
/* The shell frees its pipe side when it ends. Only while the shell thread is not running. */
void cli_shell_free_pipe_on_exit(CliShell* shell);
/* The session is local (the terminal, or a connection from the local host): commands run in it
 * may do what only a person at the device may. Only while the shell thread is not running. */
void cli_shell_set_local(CliShell* shell);
void cli_shell_start(CliShell* shell);
/* Waits until the shell thread has ended ("exit", Ctrl+D or a broken pipe). */
void cli_shell_join(CliShell* shell);
/* Only once the thread has ended (or was never started). */
void cli_shell_free(CliShell* shell);
/* From any other thread while the shell runs: prints the text above the input line, one line per
 * "\r\n"-separated part, and returns once the shell has done it (after a running command ends).
 * Once the shell has ended it returns at once, printing nothing. */
void cli_shell_notification_print(CliShell* shell, const TizoString* text);

#ifdef __cplusplus
}
#endif
