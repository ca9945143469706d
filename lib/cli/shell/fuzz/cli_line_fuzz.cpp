/* Keystrokes from a remote terminal (the command-line port) into the shell: escape sequences,
 * editing keys, history, completion and the commands they run, then the hang-up. The shell has
 * its built-ins and a command that prints its arguments, and the terminal reads everything the
 * shell sends, as a client does. */
#include <cstdint>
#include <cstdio>

#include <cli_shell.h>
#include <tizo_fuzz.h>

namespace {

constexpr size_t kChunk = 32;

void motd(void*) {
    printf("Welcome\r\n");
}

void command_echo(PipeSide*, TizoString* args, void*) {
    printf("[%s]\r\n", tizo_string_get_cstr(args));
}

void drain(PipeSide* terminal) {
    char buffer[256];
    while(size_t n = pipe_bytes_available(terminal)) {
        if(pipe_receive(terminal, buffer, n < sizeof(buffer) ? n : sizeof(buffer)) == 0) break;
    }
}

void session(const uint8_t* data, size_t size) {
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(registry, "echo", CliCommandFlagDefault, command_echo, nullptr);
    cli_registry_add_command(registry, "echo_all", CliCommandFlagDefault, command_echo, nullptr);
    PipeSideBundle pipe = pipe_alloc(4096, 1);
    CliShell* shell = cli_shell_alloc(motd, nullptr, pipe.bobs_side, registry, nullptr);
    cli_shell_free_pipe_on_exit(shell);
    cli_shell_start(shell);
    for(size_t at = 0; at < size; at += kChunk) {
        const size_t n = size - at < kChunk ? size - at : kChunk;
        if(pipe_state(pipe.alices_side) == PipeStateBroken) break;
        pipe_send(pipe.alices_side, data + at, n);
        /* Long enough for the escape time-out, so a lone ESC is taken as the key. */
        tizo_delay_ms(20);
        drain(pipe.alices_side);
    }
    tizo_delay_ms(20);
    drain(pipe.alices_side);
    pipe_free(pipe.alices_side);
    cli_shell_join(shell);
    cli_shell_free(shell);
    cli_registry_free(registry);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tizo_fuzz_run([&] { session(data, size); });
    return 0;
}
