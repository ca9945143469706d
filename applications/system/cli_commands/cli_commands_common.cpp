/* The commands every build has: log, uptime, free, free_blocks, echo and top. */
#include <cstdio>

#include <core/memmgr.h>
#include <core/tick64.h>

#include "cli_commands.h"

namespace {

// Printed when the argument of log is not a level name, which is how "log ?" works: "?" simply
// fails to parse.
const char* const kLogLevelHelp[] = {
    "<log> — start logging using the current level from the system settings",
    "<log error> — only critical errors and other important messages",
    "<log warn> — non-critical errors and warnings including <log error>",
    "<log info> — non-critical information including <log warn>",
    "<log default> — the default system log level (equivalent to <log info>)",
    "<log debug> — debug information including <log info> (may impact system performance)",
    "<log trace> — system traces including <log debug> (may impact system performance)",
};

/* The levels the running `log` sessions asked for, the latest first; each lives on its session's
 * stack for as long as the command runs. The level in force is the latest one's, and the one the
 * first found comes back when the last ends, whatever order the sessions end in. */
struct LogRequest {
    TizoLogLevel level;
    LogRequest* next;
};
// Head of the list, the latest request. It is read and changed only inside a critical section, as
// several sessions can begin and end at once.
LogRequest* g_log_requests;
// Means something only while the list is not empty; the first request to arrive sets it.
TizoLogLevel g_log_level_before;

// The old level is saved only when the list is empty, so a second session cannot record the first
// one's level as the original. From info, a session asking for debug and then one asking for trace
// leave trace in force and info saved.
void log_request_begin(LogRequest* request) {
    TIZO_CRITICAL_ENTER();
    if(!g_log_requests) g_log_level_before = tizo_log_get_level();
    request->next = g_log_requests;
    g_log_requests = request;
    tizo_log_set_level(request->level);
    TIZO_CRITICAL_EXIT();
}

// Walks the links rather than the nodes, so removing the head needs no special case. With debug
// begun first and trace second, ending the debug session keeps trace in force; ending the trace
// session then brings back the saved level.
void log_request_end(LogRequest* request) {
    TIZO_CRITICAL_ENTER();
    for(LogRequest** at = &g_log_requests; *at; at = &(*at)->next) {
        if(*at == request) {
            *at = request->next;
            break;
        }
    }
    tizo_log_set_level(g_log_requests ? g_log_requests->level : g_log_level_before);
    TIZO_CRITICAL_EXIT();
}

/* Runs on whatever thread logs: it must never wait on the session, so a line that finds the
 * session's pipe full is dropped rather than holding that thread. */
void log_to_session(const uint8_t* data, size_t size, void* context) {
    PipeSide* pipe = static_cast<PipeSide*>(context);
    // The room is checked for the whole line first, so a line is sent complete or not at all.
    if(pipe_state(pipe) != PipeStateOpen || pipe_spaces_available(pipe) < size) return;
    pipe_send(pipe, data, size);
}

void print_heap_line(const char* prefix) {
    printf("%stotal %zu, free %zu, minimum %zu, max block %zu",
        prefix,
        memmgr_get_total_heap(),
        memmgr_get_free_heap(),
        memmgr_get_minimum_free_heap(),
        memmgr_heap_get_max_free_block());
}

// Redraws in place instead of clearing the screen, which would flicker: home moves the cursor to
// the top left corner, and each line erases its own tail so longer old text does not show through.
void top_screen(TizoThreadList* list, bool home) {
    tizo_thread_enumerate(list);
    if(home) printf("\033[1;1H");
    // The 64-bit tick count keeps long uptimes from wrapping. 7384 seconds print as 2h3m4s; hours
    // are not split into days here.
    const uint64_t seconds = tizo_get_tick64() / tizo_kernel_get_tick_frequency();
    printf("Threads: %zu, ISR Time: %0.2f%%, Uptime: %lluh%lum%lus\33[0K\r\n",
        tizo_thread_list_size(list),
        (double)tizo_thread_list_get_isr_time(list),
        (unsigned long long)(seconds / 3600),
        (unsigned long)(seconds / 60 % 60),
        (unsigned long)(seconds % 60));
    // The helper ends without a line break, so the next printf erases the rest of the line, ends
    // it and adds an empty one.
    print_heap_line("Heap: ");
    printf("\033[0K\r\n\033[0K\r\n");
    printf("%-17s %-20s %-10s %5s %12s %6s %10s %7s %5s\033[0K\r\n",
        "AppID", "Name", "State", "Prio", "Stack start", "Stack", "Stack Min", "Heap", "%CPU");
    for(size_t i = 0; i < tizo_thread_list_size(list); i++) {
        const TizoThreadListItem* item = tizo_thread_list_get_at(list, i);
        printf("%-17s %-20s %-10s %5d   0x%08lx %6lu %10lu %7zu %5.1f\033[0K\r\n",
            item->app_id ? item->app_id : "",
            item->name ? item->name : "",
            item->state ? item->state : "",
            item->priority,
            (unsigned long)item->stack_address,
            (unsigned long)item->stack_size,
            (unsigned long)item->stack_min_free,
            item->heap,
            (double)item->cpu);
    }
    // Erases everything below the table, such as rows left over when there are fewer threads than
    // last time.
    printf("\033[0J");
    fflush(stdout);
}

/* Waits up to ms for Ctrl+C or a broken session, looking every 100 ms; true when one came. */
bool wait_for_stop(PipeSide* pipe, uint32_t ms) {
    // The session is checked before the time, so even a wait of 0 looks once. For 250 ms the
    // delays are 100, 100 and 50, with a check before each and one after the last. Testing waited
    // against ms first also keeps the subtraction below from going under zero.
    for(uint32_t waited = 0;; waited += 100) {
        if(cli_is_pipe_broken_or_is_etx_next_char(pipe)) return true;
        if(waited >= ms) return false;
        tizo_delay_ms(ms - waited < 100 ? ms - waited : 100);
    }
}

} // namespace

extern "C" {

// The request sits on this stack and is linked into a global list, so every return after
// log_request_begin has to pass log_request_end. The help path returns before the request is
// linked.
void cli_command_log(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(context);
    LogRequest request = {};
    // Without an argument no request is made, and the session follows whatever level is in force.
    const bool asks = tizo_string_size(args) != 0;
    if(asks) {
        if(!tizo_log_level_from_string(tizo_string_get_cstr(args), &request.level)) {
            for(const char* line : kLogLevelHelp) printf("%s\r\n", line);
            return;
        }
        log_request_begin(&request);
    }
    const char* name = "";
    tizo_log_level_to_string(tizo_log_get_level(), &name);
    printf("Current log level: %s\r\n", name);
    printf("Use <log ?> to list available log levels\r\n");
    printf("Press CTRL+C to stop...\r\n");
    // The loop below prints nothing itself, so the text still in the buffer has to go out now.
    fflush(stdout);
    tizo_log_add_handler(log_to_session, pipe);
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) tizo_delay_ms(100);
    // Removed with the same function and pipe it was added with, before the command returns and
    // the pipe may go away.
    tizo_log_remove_handler(log_to_session, pipe);
    if(asks) log_request_end(&request);
}

// Days are split off here: 93784 seconds print as 01d 02h 03m 04s.
void cli_command_uptime(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(pipe);
    UNUSED(args);
    UNUSED(context);
    const uint64_t seconds = tizo_get_tick64() / tizo_kernel_get_tick_frequency();
    printf("Uptime: %02llud %02luh %02lum %02lus",
        (unsigned long long)(seconds / 86400),
        (unsigned long)(seconds / 3600 % 24),
        (unsigned long)(seconds / 60 % 60),
        (unsigned long)(seconds % 60));
}

void cli_command_free(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(pipe);
    UNUSED(args);
    UNUSED(context);
    printf("Free heap size: %zu\r\n", memmgr_get_free_heap());
    printf("Total heap size: %zu\r\n", memmgr_get_total_heap());
    printf("Minimum heap size: %zu\r\n", memmgr_get_minimum_free_heap());
    printf("Maximum heap block: %zu\r\n", memmgr_heap_get_max_free_block());
    printf("Pool free: %zu\r\n", memmgr_pool_get_free());
    printf("Maximum pool block: %zu\r\n", memmgr_pool_get_max_block());
}

void cli_command_free_blocks(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(pipe);
    UNUSED(args);
    UNUSED(context);
    memmgr_heap_printf_free_blocks();
}

void cli_command_echo(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(pipe);
    UNUSED(context);
    printf("%s\r\n", tizo_string_get_cstr(args));
}

// The argument is the refresh interval in milliseconds; a missing or unreadable one means 1000. An
// interval of 0 prints one table at the cursor and returns. Otherwise the wait comes before each
// drawing, so the first table appears after one interval, and Ctrl+C ends the command without
// another.
void cli_command_top(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(context);
    uint32_t interval = 1000;
    // A failed read sets the default again, whatever it left in interval.
    if(tizo_string_size(args) && !args_read_int_and_trim(args, &interval)) interval = 1000;
    // One list serves all rounds; top_screen fills it anew each time.
    TizoThreadList* list = tizo_thread_list_alloc();
    if(interval == 0) {
        top_screen(list, false);
    } else {
        while(!wait_for_stop(pipe, interval)) top_screen(list, true);
    }
    tizo_thread_list_free(list);
}

} // extern "C"
