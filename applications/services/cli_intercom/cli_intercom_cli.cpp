/* The co-processor console command "sl_cli" and the scripted console helper. */
#include <cstdio>
#include <cstring>
#include <string>

#include "cli_intercom_i.h"

namespace {

constexpr uint32_t kScriptedPipeSize = 128;
constexpr uint32_t kScriptedTimeoutMs = 5000;

/* Reads until the terminator has arrived, copying what comes before it to out (none discards).
 * Unlike a plain copy it gives up at the deadline, so a silent co-processor cannot hang the
 * caller. */
bool read_until(PipeSide* source, PipeSide* out, const char* terminator, uint32_t deadline) {
    std::string window;
    size_t length = strlen(terminator);
    for(;;) {
        if(pipe_bytes_available(source) == 0) {
            if(pipe_state(source) == PipeStateBroken) return false;
            if((int32_t)(tizo_get_tick() - deadline) >= 0) return false;
            tizo_delay_ms(1);
            continue;
        }
        char c;
        if(pipe_receive(source, &c, 1) != 1) return false;
        window.push_back(c);
        if(window.size() >= length && window.compare(window.size() - length, length, terminator) == 0) return true;
        if(window.size() > length) {
            if(out && pipe_send(out, window.data(), 1) != 1) return false;
            window.erase(0, 1);
        }
    }
}

} // namespace

extern "C" {

void cli_command_sl_cli(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(args);
    UNUSED(context);
    if(!tizo_record_exists("cli_intercom")) {
        printf("The co-processor console is not available\r\n");
        return;
    }
    CliIntercom* cli = static_cast<CliIntercom*>(tizo_record_open("cli_intercom"));
    switch(cli_intercom_spawn(cli, pipe, false)) {
    case CliIntercomSpawnStatusOk: cli_intercom_join(cli); break;
    case CliIntercomSpawnStatusChannelTaken: printf("The co-processor console is in use\r\n"); break;
    case CliIntercomSpawnStatusTimeout: printf("The co-processor console did not answer\r\n"); break;
    }
    tizo_record_close("cli_intercom");
}

bool cli_command_sl_cli_send_command_get_response(PipeSide* out, const char* command) {
    tizo_check(command);
    if(!tizo_record_exists("cli_intercom")) return false;
    CliIntercom* cli = static_cast<CliIntercom*>(tizo_record_open("cli_intercom"));
    PipeSideBundle pipe = pipe_alloc(kScriptedPipeSize, 1);
    CliIntercomSpawnStatus status = cli_intercom_spawn(cli, pipe.bobs_side, true);
    bool ok = status == CliIntercomSpawnStatusOk;
    if(ok) {
        uint32_t deadline = tizo_get_tick() + kScriptedTimeoutMs;
        PipeSide* own = pipe.alices_side;
        size_t length = strlen(command);
        ok = read_until(own, nullptr, CLI_INTERCOM_PROMPT, deadline) && pipe_send(own, command, length) == length &&
             pipe_send(own, "\r", 1) == 1 && read_until(own, nullptr, command, deadline) &&
             read_until(own, nullptr, "\r\n", deadline) && read_until(own, out, CLI_INTERCOM_PROMPT, deadline);
    }
    /* Our end going breaks the pipe, which ends our session; the relay then lets go of its end.
     * Refused, the relay never had it, and the session to wait for would be someone else's. */
    pipe_free(pipe.alices_side);
    if(status != CliIntercomSpawnStatusChannelTaken) cli_intercom_join(cli);
    pipe_free(pipe.bobs_side);
    tizo_record_close("cli_intercom");
    return ok;
}

} // extern "C"
