/*
 * Runs a command on its own thread over a pipe, with the input queued before it starts and the
 * output collected after it has been joined, so nothing drains the pipe meanwhile.
 */
#include "cli_testing.h"

#include <algorithm>

namespace cli_test {

namespace {

struct Run {
    CliCommandExecuteCallback command;
    PipeSide* side;
    std::string args;
};

int32_t command_thread(void* context) {
    Run* run = static_cast<Run*>(context);
    pipe_install_as_stdio(run->side);
    TizoString* text = tizo_string_alloc_set_str(run->args.c_str());
    run->command(run->side, text, nullptr);
    tizo_string_free(text);
    return 0;
}

} // namespace

std::string run_command(
    CliCommandExecuteCallback command, const std::string& args, const std::string& typed, bool hang_up) {
    PipeSideBundle pipe = pipe_alloc(1 << 16, 1);
    if(!typed.empty()) pipe_send(pipe.alices_side, typed.data(), typed.size());
    if(hang_up) pipe_close(pipe.alices_side);
    // The thread gets a pointer to this local, which stays valid because the join comes before the
    // return.
    Run run = {command, pipe.bobs_side, args};
    TizoThread* thread = tizo_thread_alloc_ex("command", CLI_COMMAND_STACK_SIZE_DEFAULT, command_thread, &run);
    tizo_thread_start(thread);
    tizo_thread_join(thread);
    tizo_thread_free(thread);
    std::string out;
    char buffer[4096];
    while(size_t available = pipe_bytes_available(pipe.alices_side)) {
        // Asking for no more than is available keeps pipe_receive from blocking for bytes that
        // will never come.
        out.append(buffer, pipe_receive(pipe.alices_side, buffer, std::min(available, sizeof(buffer))));
    }
    pipe_free(pipe.bobs_side);
    pipe_free(pipe.alices_side);
    return out;
}

} // namespace cli_test
