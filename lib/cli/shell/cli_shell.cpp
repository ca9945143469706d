#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <core/mutex_guard.h>

#include "cli_shell_i.h"

#ifndef TAVRIK_CLI_DOCS_URL
#error "TAVRIK_CLI_DOCS_URL comes from the build (lib/cli/shell/CMakeLists.txt)"
#endif

#define TAG "CliShell"

namespace {

const CliShellKeyComboSet* const kKeySets[CliShellComponentCount] = {
    &cli_shell_completions_key_combo_set,
    &cli_shell_line_key_combo_set,
};

CliShell* shell_of(void* context) {
    return static_cast<CliShell*>(context);
}

CliShellLine* shell_line(CliShell* shell) {
    return static_cast<CliShellLine*>(shell->components[CliShellComponentLine]);
}

CliShellCompletions* shell_completions(CliShell* shell) {
    return static_cast<CliShellCompletions*>(shell->components[CliShellComponentCompletions]);
}

void dispatch(CliShell* shell, CliAnsiParserResult result) {
    if(!result.is_done || result.result.key == CliKeyUnrecognized) return;
    const CliKeyCombo combo = result.result;
    for(size_t i = 0; i < CliShellComponentCount; i++) {
        const CliShellKeyComboSet* set = kKeySets[i];
        void* component = shell->components[i];
        for(size_t r = 0; r < set->count; r++) {
            const CliShellKeyComboRecord* record = &set->records[r];
            if(record->combo.key == combo.key && record->combo.modifiers == combo.modifiers &&
               record->action(combo, component)) {
                return;
            }
        }
        if(set->fallback && set->fallback(combo, component)) return;
    }
}

/* A byte of a multi-byte character: its value would read as a special key (0x81 to 0x86 are
 * the cursor keys), so it goes past the key records, to the fallbacks that take text. */
void dispatch_text_byte(CliShell* shell, CliKeyCombo combo) {
    for(size_t i = 0; i < CliShellComponentCount; i++) {
        const CliShellKeyComboSet* set = kKeySets[i];
        if(set->fallback && set->fallback(combo, shell->components[i])) return;
    }
}

void stop_if_drained(CliShell* shell) {
    if(pipe_state(shell->pipe) == PipeStateBroken && pipe_bytes_available(shell->pipe) == 0) {
        tizo_event_loop_stop(shell->event_loop);
    }
}

/* The session's input as the shell and its commands read it: the pipe's bytes, with the byte
 * held behind an Enter first and less the LF or NUL that completes an Enter. Like the pipe's own
 * reader it waits for the whole size (or the pipe's end); with timeout 0 and only that byte
 * there, it returns 0. */
size_t session_read(char* buffer, size_t size, uint32_t timeout, void* context) {
    CliShell* shell = shell_of(context);
    if(size == 0) return 0;
    size_t got = 0;
    if(shell->has_held) {
        shell->has_held = false;
        buffer[0] = shell->held;
        got = 1;
    } else {
        got = pipe_receive(shell->pipe, buffer, 1);
        if(got == 0) return 0;
        const bool pending = shell->enter_pending.exchange(false);
        if(pending && (buffer[0] == '\n' || buffer[0] == '\0') &&
           tizo_get_tick() - shell->enter_at.load() <= tizo_ms_to_ticks(CLI_SHELL_ENTER_PAIR_MS)) {
            if(timeout == 0 && pipe_bytes_available(shell->pipe) == 0) return 0;
            got = pipe_receive(shell->pipe, buffer, 1);
            if(got == 0) return 0;
        }
    }
    return got + pipe_receive(shell->pipe, buffer + got, size - got);
}

/* A command's output: once it has said something, the peer answers it, and no byte that follows
 * is the rest of the Enter. */
void session_write(const char* data, size_t size, void* context) {
    CliShell* shell = shell_of(context);
    shell->enter_pending = false;
    pipe_send(shell->pipe, data, size);
}

void install_session_input(CliShell* shell) {
    tizo_thread_set_stdin_callback(session_read, shell);
}

/* A CR taken as Enter: the LF or NUL that arrived with it goes with it; any other byte there is
 * held for whoever reads next; with nothing there yet, a line end that follows soon still counts. */
void take_enter(CliShell* shell) {
    shell->enter_pending = false;
    if(pipe_bytes_available(shell->pipe) == 0) {
        shell->enter_at = tizo_get_tick();
        shell->enter_pending = true;
        return;
    }
    char next = 0;
    if(pipe_receive(shell->pipe, &next, 1) == 1 && next != '\n' && next != '\0') {
        shell->held = next;
        shell->has_held = true;
    }
}

void feed(CliShell* shell, char c) {
    tizo_event_loop_timer_start(shell->ansi_parsing_timer, CLI_SHELL_ESCAPE_TIMEOUT_MS);
    const CliAnsiParserResult result = cli_ansi_parser_feed(shell->ansi_parser, c);
    /* Before the command the Enter starts reads anything. */
    if(c == '\r' && result.is_done && result.result.key == CliKeyCR && result.result.modifiers == CliModKeyNo) {
        take_enter(shell);
    }
    /* Outside an escape sequence a byte from 0x80 up comes back as itself: it is text. */
    if(result.is_done && result.result.modifiers == CliModKeyNo && (uint8_t)c >= 0x80 &&
       result.result.key == (CliKey)(uint8_t)c) {
        dispatch_text_byte(shell, result.result);
    } else {
        dispatch(shell, result);
    }
    fflush(stdout);
}

void on_data_arrived(PipeSide* pipe, void* context) {
    UNUSED(pipe);
    CliShell* shell = shell_of(context);
    char c = 0;
    if(tizo_thread_stdin_read(&c, 1, 0) != 1) {
        stop_if_drained(shell);
        return;
    }
    feed(shell, c);
    /* A byte held behind an Enter that no command took is the line's next key: the pipe has
     * already given it up and says nothing more of it. */
    while(shell->has_held && tizo_thread_stdin_read(&c, 1, 0) == 1) feed(shell, c);
    /* A command run for this byte may have consumed the rest and seen the pipe break. */
    stop_if_drained(shell);
}

void on_pipe_broken(PipeSide* pipe, void* context) {
    UNUSED(pipe);
    stop_if_drained(shell_of(context));
}

void on_escape_timeout(void* context) {
    CliShell* shell = shell_of(context);
    dispatch(shell, cli_ansi_parser_feed_timeout(shell->ansi_parser));
    fflush(stdout);
}

void install_pipe(CliShell* shell) {
    pipe_install_as_stdio(shell->pipe);
    install_session_input(shell);
    pipe_attach_to_event_loop(shell->pipe, shell->event_loop);
    pipe_set_callback_context(shell->pipe, shell);
    pipe_set_data_arrived_callback(shell->pipe, on_data_arrived, (TizoEventLoopEvent)0);
    pipe_set_broken_callback(shell->pipe, on_pipe_broken, (TizoEventLoopEvent)0);
}

void uninstall_pipe(CliShell* shell) {
    fflush(stdout);
    pipe_detach_from_event_loop(shell->pipe);
    tizo_thread_set_stdout_callback(nullptr, nullptr);
    tizo_thread_set_stdin_callback(nullptr, nullptr);
}

void print_notification(CliShell* shell, const TizoString* text) {
    const char* label = tizo_string_empty(shell->prompt) ? "notification" : tizo_string_get_cstr(shell->prompt);
    cli_shell_printf("\033[1G");
    const char* part = tizo_string_get_cstr(text);
    for(;;) {
        const char* end = strstr(part, "\r\n");
        const int length = end ? (int)(end - part) : (int)strlen(part);
        cli_shell_printf("\033[96m[%s]\033[0m %.*s\033[0m\033[0K\r\n", label, length, part);
        if(!end) break;
        part = end + 2;
    }
    cli_shell_line_redraw(shell_line(shell));
    cli_shell_completions_render(shell_completions(shell), CliShellCompletionsActionFullRerender);
    fflush(stdout);
}

void on_api_request(void* object, void* context) {
    UNUSED(object);
    CliShell* shell = shell_of(context);
    CliShellApiRequest request;
    while(tizo_message_queue_get(shell->api_queue, &request, 0) == TizoStatusOk) {
        tizo_check(request.type == CliShellApiRequestTypeNotification);
        print_notification(shell, request.text);
        api_lock_unlock(request.api_lock);
    }
}

/* Callers wait for their notification; once the shell has ended nobody prints it, but nobody
 * may be left waiting either. */
void release_pending_requests(CliShell* shell) {
    CliShellApiRequest request;
    while(tizo_message_queue_get(shell->api_queue, &request, 0) == TizoStatusOk) api_lock_unlock(request.api_lock);
}

struct HelpPrinter {
    size_t printed;
};

bool print_help_name(const char* name, const CliRegistryCommand* command, void* context) {
    UNUSED(command);
    HelpPrinter* printer = static_cast<HelpPrinter*>(context);
    cli_shell_printf("%-*s", CLI_SHELL_COLUMN_WIDTH, name);
    printer->printed++;
    if(printer->printed % CLI_SHELL_COLUMNS == 0) cli_shell_printf("\r\n");
    return true;
}

void builtin_help(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(pipe);
    UNUSED(args);
    CliShell* shell = shell_of(context);
    cli_shell_printf("Available commands:\r\n\033[32m");
    HelpPrinter printer = {0};
    for(CliRegistry* registry : shell->registries) {
        cli_registry_lock(registry);
        cli_registry_get_commands(registry, print_help_name, &printer);
        cli_registry_unlock(registry);
    }
    cli_shell_printf("\033[0m\r\nFind out more: %s", TAVRIK_CLI_DOCS_URL);
}

void builtin_exit(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(pipe);
    UNUSED(args);
    cli_shell_exit(shell_of(context));
}

struct CommandRun {
    CliRegistryCommand command;
    PipeSide* pipe;
    TizoString* args;
    CliShell* shell;
};

int32_t command_thread_body(void* context) {
    CommandRun* run = static_cast<CommandRun*>(context);
    if(!(run->command.flags & CliCommandFlagDontAttachStdio)) {
        pipe_install_as_stdio(run->pipe);
        tizo_thread_set_stdout_callback(session_write, run->shell);
        install_session_input(run->shell);
    }
    run->command.execute_callback(run->pipe, run->args, run->command.context);
    fflush(stdout);
    return 0;
}

void run_on_own_thread(CliShell* shell, const char* name, CommandRun* run) {
    uninstall_pipe(shell);
    TizoThread* thread = tizo_thread_alloc_ex(name, (uint32_t)run->command.stack_depth, command_thread_body, run);
    tizo_thread_start(thread);
    tizo_thread_join(thread);
    tizo_thread_free(thread);
    install_pipe(shell);
}

/* From here no notification waits for this shell any more. */
void end_requests(CliShell* shell) {
    {
        TizoMutexGuard guard(shell->api_mutex);
        shell->ended = true;
    }
    release_pending_requests(shell);
}

void run_shell(CliShell* shell) {
    shell->registries[1] = cli_registry_alloc();
    const CliCommandFlag builtin_flags = (CliCommandFlag)(CliCommandFlagParallelSafe | CliCommandFlagUseShellThread);
    cli_registry_add_command(shell->registries[1], "help", builtin_flags, builtin_help, shell);
    cli_registry_add_command(shell->registries[1], "?", builtin_flags, builtin_help, shell);
    cli_registry_add_command(shell->registries[1], "exit", builtin_flags, builtin_exit, shell);
    CliShellLine* line = cli_shell_line_alloc(shell);
    shell->components[CliShellComponentLine] = line;
    shell->components[CliShellComponentCompletions] = cli_shell_completions_alloc(shell->registries, shell, line);
    shell->ansi_parser = cli_ansi_parser_alloc();
    shell->event_loop = tizo_event_loop_alloc();
    shell->ansi_parsing_timer =
        tizo_event_loop_timer_alloc(shell->event_loop, on_escape_timeout, TizoEventLoopTimerTypeOnce, shell);
    tizo_event_loop_subscribe_message_queue(
        shell->event_loop, shell->api_queue, TizoEventLoopEventIn, on_api_request, shell);
    install_pipe(shell);
    if(shell->is_local) cli_session_set_local(shell->pipe, true);

    TIZO_LOG_D(TAG, "Started");
    shell->motd(shell->callback_context);
    cli_shell_print_prompt(shell);
    fflush(stdout);

    tizo_event_loop_run(shell->event_loop);
    TIZO_LOG_D(TAG, "Stopped");

    uninstall_pipe(shell);
    if(shell->is_local) cli_session_set_local(shell->pipe, false);
    tizo_event_loop_unsubscribe(shell->event_loop, shell->api_queue);
    end_requests(shell);
    tizo_event_loop_timer_free(shell->ansi_parsing_timer);
    tizo_event_loop_free(shell->event_loop);
    shell->event_loop = nullptr;
    cli_ansi_parser_free(shell->ansi_parser);
    cli_shell_completions_free(shell_completions(shell));
    cli_shell_line_free(line);
    shell->components[CliShellComponentLine] = nullptr;
    shell->components[CliShellComponentCompletions] = nullptr;
    cli_registry_free(shell->registries[1]);
    shell->registries[1] = nullptr;
}

int32_t shell_thread_body(void* context) {
    CliShell* shell = shell_of(context);
    /* A peer that went before the shell came up (a connection closed before its greeting) still
     * leaves the pipe's end to be freed here. */
    if(pipe_state(shell->pipe) != PipeStateBroken) {
        run_shell(shell);
    } else {
        end_requests(shell);
    }
    if(shell->free_pipe_on_exit) {
        pipe_free(shell->pipe);
        shell->pipe = nullptr;
    }
    return 0;
}

void check_not_running(CliShell* shell) {
    tizo_check(shell);
    tizo_check(tizo_thread_get_state(shell->thread) == TizoThreadStateStopped);
}

} // namespace

/* Through the thread's own standard output: the compiler turns vprintf into a vfprintf on the C
 * library's stream, which is not the session. */
void cli_shell_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    TizoString* text = tizo_string_alloc_vprintf(format, args);
    va_end(args);
    tizo_thread_stdout_write(tizo_string_get_cstr(text), tizo_string_size(text));
    tizo_string_free(text);
}

size_t cli_shell_prompt_length(const CliShell* shell) {
    return tizo_string_size(shell->prompt_text);
}

void cli_shell_print_prompt(CliShell* shell) {
    cli_shell_printf("\r\n%s", tizo_string_get_cstr(shell->prompt_text));
}

void cli_shell_exit(CliShell* shell) {
    shell_line(shell)->about_to_exit = true;
    tizo_event_loop_stop(shell->event_loop);
}

void cli_shell_execute_command(CliShell* shell, const TizoString* command_line) {
    TizoString* name = tizo_string_alloc_set(command_line);
    TizoString* args = tizo_string_alloc();
    const size_t space = tizo_string_search_char(command_line, ' ', 0);
    if(space != TIZO_STRING_FAILURE) {
        tizo_string_left(name, space);
        tizo_string_set_n(args, command_line, space + 1, tizo_string_size(command_line) - space - 1);
    }

    CommandRun run = {};
    run.pipe = shell->pipe;
    run.shell = shell;
    run.args = args;
    if(!cli_registry_get_command(shell->registries[0], name, &run.command) &&
       !cli_registry_get_command(shell->registries[1], name, &run.command)) {
        cli_shell_printf("\033[31mcould not find command `%s`, try `help`\033[0m", tizo_string_get_cstr(name));
    } else if(run.command.run_semaphore && tizo_semaphore_acquire(run.command.run_semaphore, 0) != TizoStatusOk) {
        cli_shell_printf(
            "\033[31mcommand `%s` can only be run once, try closing other instances of the CLI shell\033[0m",
            tizo_string_get_cstr(name));
    } else {
        if(run.command.flags & CliCommandFlagUseShellThread) {
            run.command.execute_callback(shell->pipe, args, run.command.context);
        } else {
            run_on_own_thread(shell, tizo_string_get_cstr(name), &run);
        }
        if(run.command.run_semaphore) tizo_semaphore_release(run.command.run_semaphore);
    }
    tizo_string_free(args);
    tizo_string_free(name);
}

extern "C" {

CliShell* cli_shell_alloc(
    CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry, const CliCommandExternalConfig* ext_config) {
    tizo_check(motd);
    tizo_check(pipe);
    tizo_check(registry);
    CliShell* shell = static_cast<CliShell*>(tizo_malloc(sizeof(CliShell)));
    shell->motd = motd;
    shell->callback_context = context;
    shell->pipe = pipe;
    shell->enter_pending = false;
    shell->enter_at = 0;
    shell->has_held = false;
    shell->held = 0;
    shell->registries[0] = registry;
    if(ext_config) shell->ext_config = *ext_config;
    shell->prompt = tizo_string_alloc();
    shell->prompt_text = tizo_string_alloc_set_str(">: ");
    shell->api_queue = tizo_message_queue_alloc(CLI_SHELL_API_QUEUE_SIZE, sizeof(CliShellApiRequest));
    shell->api_mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    shell->ended = false;
    shell->thread = tizo_thread_alloc_ex(CLI_SHELL_THREAD_NAME, CLI_SHELL_STACK_SIZE, shell_thread_body, shell);
    return shell;
}

void cli_shell_set_prompt(CliShell* shell, const char* prompt) {
    check_not_running(shell);
    tizo_string_set_str(shell->prompt, prompt ? prompt : "");
    tizo_string_printf(shell->prompt_text, "%s>: ", tizo_string_get_cstr(shell->prompt));
}

void cli_shell_free_pipe_on_exit(CliShell* shell) {
    check_not_running(shell);
    shell->free_pipe_on_exit = true;
}

void cli_shell_set_local(CliShell* shell) {
    check_not_running(shell);
    shell->is_local = true;
}

void cli_shell_start(CliShell* shell) {
    tizo_check(shell);
    tizo_thread_start(shell->thread);
}

void cli_shell_join(CliShell* shell) {
    tizo_check(shell);
    tizo_thread_join(shell->thread);
}

void cli_shell_free(CliShell* shell) {
    check_not_running(shell);
    tizo_thread_free(shell->thread);
    tizo_message_queue_free(shell->api_queue);
    tizo_mutex_free(shell->api_mutex);
    tizo_string_free(shell->prompt_text);
    tizo_string_free(shell->prompt);
    tizo_free(shell);
}

void cli_shell_notification_print(CliShell* shell, const TizoString* text) {
    tizo_check(shell);
    tizo_check(text);
    CliShellApiRequest request = {};
    request.type = CliShellApiRequestTypeNotification;
    request.api_lock = api_lock_alloc_locked();
    request.text = text;
    /* Queued only while the shell will still serve it: a notifier that raced with the end of
     * the shell would otherwise wait for ever. The queue is not waited on under the mutex, so
     * that the ending shell can always take it. */
    bool queued = false;
    tizo_check(tizo_mutex_acquire(shell->api_mutex, TizoWaitForever) == TizoStatusOk);
    while(!shell->ended) {
        queued = tizo_message_queue_put(shell->api_queue, &request, 0) == TizoStatusOk;
        if(queued) break;
        tizo_mutex_release(shell->api_mutex);
        tizo_delay_ms(1);
        tizo_check(tizo_mutex_acquire(shell->api_mutex, TizoWaitForever) == TizoStatusOk);
    }
    tizo_mutex_release(shell->api_mutex);
    if(queued) {
        api_lock_wait_unlock_and_free(request.api_lock);
    } else {
        api_lock_free(request.api_lock);
    }
}

} // extern "C"
