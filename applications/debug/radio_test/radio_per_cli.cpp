/*
 * Two threads serve one session: the pipe thread owns the pipe and its event loop and copies shell
 * output into rx_buffer, and the worker cuts that into lines, feeds them to the parser and calls
 * the test's update function. radio_per_cli_create waits first for the spawn result and then for
 * the start report, each through a semaphore. To shut down, the worker gets a stop flag and stops
 * the pipe thread's loop as it leaves, then both are joined.
 */
#include "radio_per_cli.h"

#include <cstring>

#include <core/mutex_guard.h>

#include <cli.h>
#include <toolbox.h>

namespace {

constexpr uint32_t kFlagStop = 1;
constexpr uint32_t kFlagData = 2;
constexpr size_t kPipeSize = 1024;
constexpr size_t kPipeChunk = 512;
constexpr uint32_t kThreadStack = 2048;
constexpr uint32_t kStartWaitMs = 5000;
/* The relay answers a spawn within its own time-out; this only bounds a relay that does not. */
constexpr uint32_t kSpawnWaitMs = 10000;
/* A worker that does not keep up loses output rather than stalling the pipe thread. */
constexpr uint32_t kPutWaitMs = 100;

} // namespace

// The pipe thread writes own_pipe and spawn_status before it releases spawned, and the
// application's thread reads them only after that. While the threads run, rx_data and rx_msg are
// used by the worker alone.
struct CliCommandSlCli {
    const RadioPerCliConfig* config;
    TizoStreamBuffer* rx_buffer;
    uint8_t rx_data[RADIO_PER_RX_SIZE];
    TizoThread* thread;
    TizoThread* thread_event_loop;
    TizoString* rx_msg;
    void* app_handle;
    CliIntercom* cli_intercom;
    PipeSide* own_pipe;
    PipeSide* shell_pipe;
    // Non-null only from the closing check until the loop has returned, so stop_pipe_thread cannot
    // reach a loop that is already freed.
    TizoEventLoop* event_loop;
    /* Guards event_loop and closing between the pipe thread and whoever ends it. */
    TizoMutex* lock;
    bool closing;
    std::atomic<bool> broken;
    CliIntercomSpawnStatus spawn_status;
    TizoSemaphore* spawned;
    TizoSemaphore* started;
};

namespace {

/* Stops the pipe thread's loop, or keeps it from starting one. */
void stop_pipe_thread(CliCommandSlCli* s) {
    // Setting closing covers a pipe thread that has not yet published its loop: it sees the flag
    // and skips the run.
    TizoMutexGuard guard(s->lock);
    s->closing = true;
    if(s->event_loop) tizo_event_loop_stop(s->event_loop);
}

void on_data(PipeSide* side, void* context) {
    CliCommandSlCli* s = static_cast<CliCommandSlCli*>(context);
    uint8_t chunk[kPipeChunk];
    // With 700 bytes waiting, the first call takes 512 and the next one 188. The chunk lies on
    // this thread's stack, so kPipeChunk must stay well below kThreadStack.
    const size_t n = std::min(pipe_bytes_available(side), kPipeChunk);
    tizo_check(pipe_receive(side, chunk, n) == n);
    const size_t put = tizo_stream_buffer_send(s->rx_buffer, chunk, n, kPutWaitMs);
    if(put < n) TIZO_LOG_W(s->config->tag, "Shell output of %u bytes dropped", (unsigned)(n - put));
    tizo_thread_flags_set(tizo_thread_get_id(s->thread), kFlagData);
}

void on_broken(PipeSide* side, void* context) {
    CliCommandSlCli* s = static_cast<CliCommandSlCli*>(context);
    s->broken = true;
    TIZO_LOG_W(s->config->tag, "Shell session ended");
}

int32_t pipe_thread(void* context) {
    CliCommandSlCli* s = static_cast<CliCommandSlCli*>(context);
    TizoEventLoop* loop = tizo_event_loop_alloc();
    PipeSideBundle pipe = pipe_alloc(kPipeSize, 1);
    s->own_pipe = pipe.alices_side;
    s->shell_pipe = pipe.bobs_side;
    s->cli_intercom = static_cast<CliIntercom*>(tizo_record_open("cli_intercom"));
    s->spawn_status = cli_intercom_spawn(s->cli_intercom, s->shell_pipe, true);
    bool run = false;
    if(s->spawn_status == CliIntercomSpawnStatusOk) {
        pipe_attach_to_event_loop(s->own_pipe, loop);
        pipe_set_callback_context(s->own_pipe, s);
        /* Level: called again while bytes beyond one chunk are left. */
        pipe_set_data_arrived_callback(s->own_pipe, on_data, (TizoEventLoopEvent)0);
        pipe_set_broken_callback(s->own_pipe, on_broken, TizoEventLoopEventFlagEdge);
        TizoMutexGuard guard(s->lock);
        // closing is already set when the creator gave up on a slow spawn; the thread then goes
        // straight to its clean-up.
        run = !s->closing;
        if(run) s->event_loop = loop;
    }
    // Released for a refused spawn too, or the creator would wait out its full time. Status and
    // pipe must be set by now, as the creator uses them next.
    tizo_semaphore_release(s->spawned);
    if(run) {
        TIZO_LOG_D(s->config->tag, "Start event loop");
        tizo_event_loop_run(loop);
        TIZO_LOG_D(s->config->tag, "Stopping event loop");
        TizoMutexGuard guard(s->lock);
        s->event_loop = nullptr;
    }
    if(s->spawn_status == CliIntercomSpawnStatusOk) {
        pipe_set_data_arrived_callback(s->own_pipe, nullptr, (TizoEventLoopEvent)0);
        pipe_set_broken_callback(s->own_pipe, nullptr, (TizoEventLoopEvent)0);
        pipe_detach_from_event_loop(s->own_pipe);
    }
    /* Our end going breaks the pipe, which ends the session; a refused spawn never had one. */
    pipe_free(s->own_pipe);
    if(s->spawn_status != CliIntercomSpawnStatusChannelTaken) cli_intercom_join(s->cli_intercom);
    pipe_free(s->shell_pipe);
    tizo_event_loop_free(loop);
    tizo_record_close("cli_intercom");
    TIZO_LOG_D(s->config->tag, "Stop event loop");
    return 0;
}

// Releases started only when "start_app:" goes from 0 to non-zero, hence the look before parsing.
// The line is emptied even when no key matched, or the next one would be appended to it.
void take_line(CliCommandSlCli* s) {
    const bool had_started = s->config->stats[RadioPerStatStartApp].value != 0;
    if(radio_per_cli_parse_msg(s->config->stats, s->rx_msg)) {
        s->config->update(s->app_handle);
        if(!had_started && s->config->stats[RadioPerStatStartApp].value != 0) tizo_semaphore_release(s->started);
    }
    tizo_string_reset(s->rx_msg);
}

int32_t worker(void* context) {
    CliCommandSlCli* s = static_cast<CliCommandSlCli*>(context);
    TIZO_LOG_I(s->config->tag, "Start");
    for(;;) {
        const uint32_t flags = tizo_thread_flags_wait(kFlagStop | kFlagData, TizoFlagWaitAny, TizoWaitForever);
        if(flags & TizoFlagError) continue;
        if(flags & kFlagData) {
            size_t n;
            // Several arrivals can merge into one flag, so the buffer is read until empty. A line
            // split between reads stays in rx_msg until its end comes.
            while((n = tizo_stream_buffer_receive(s->rx_buffer, s->rx_data, sizeof(s->rx_data), 0)) > 0) {
                for(size_t i = 0; i < n; i++) {
                    const uint8_t c = s->rx_data[i];
                    // Escape ends a line as well, so text before a terminal sequence is not held
                    // back; the rest of the sequence begins the next line.
                    if(c == '\n' || c == 27) {
                        take_line(s);
                    } else if(c != '\r') {
                        tizo_string_push_back(s->rx_msg, (char)c);
                    }
                }
            }
        }
        // Tested after the data, so output already buffered when both flags arrive is still
        // parsed.
        if(flags & kFlagStop) break;
    }
    stop_pipe_thread(s);
    TIZO_LOG_I(s->config->tag, "Stop");
    return 0;
}

} // namespace

void radio_per_cli_reset_stats(const RadioPerCliConfig* config) {
    for(size_t i = 0; i < RADIO_PER_STATS_COUNT; i++) config->stats[i].value = 0;
}

RadioPerCliResult radio_per_cli_create(const RadioPerCliConfig* config, void* app, CliCommandSlCli** session) {
    tizo_check(config && session);
    CliCommandSlCli* s = new(tizo_malloc(sizeof(CliCommandSlCli))) CliCommandSlCli();
    s->config = config;
    s->app_handle = app;
    radio_per_cli_reset_stats(config);
    s->rx_buffer = tizo_stream_buffer_alloc(RADIO_PER_RX_SIZE, 1);
    s->rx_msg = tizo_string_alloc();
    s->lock = tizo_mutex_alloc(TizoMutexTypeNormal);
    s->spawned = tizo_semaphore_alloc(1, 0);
    s->started = tizo_semaphore_alloc(1, 0);
    // The worker is created first because on_data signals s->thread as soon as output arrives.
    s->thread = tizo_thread_alloc_ex(config->worker_name, kThreadStack, worker, s);
    tizo_thread_start(s->thread);
    s->thread_event_loop = tizo_thread_alloc_ex(config->loop_name, kThreadStack, pipe_thread, s);
    tizo_thread_start(s->thread_event_loop);

    if(tizo_semaphore_acquire(s->spawned, kSpawnWaitMs) != TizoStatusOk) {
        // This joins the pipe thread too, so the return can come later than kSpawnWaitMs, once the
        // spawn call is back.
        radio_per_cli_destroy(s);
        *session = nullptr;
        return RadioPerCliShellTimeout;
    }
    if(s->spawn_status != CliIntercomSpawnStatusOk) {
        const bool taken = s->spawn_status == CliIntercomSpawnStatusChannelTaken;
        radio_per_cli_destroy(s);
        *session = nullptr;
        return taken ? RadioPerCliShellTaken : RadioPerCliShellTimeout;
    }
    *session = s;
    const char* word = config->start_word;
    char line[48];
    snprintf(line, sizeof(line), "%s\r\n", word);
    if(!radio_per_cli_send(s, line)) return RadioPerCliBroken;
    /* The worker gives the semaphore when "start_app:" turns non-zero. */
    if(tizo_semaphore_acquire(s->started, kStartWaitMs) != TizoStatusOk &&
       config->stats[RadioPerStatStartApp].value == 0) {
        // Reached only with the counter still 0, so a report that lands just as the wait runs out
        // counts as a start.
        return RadioPerCliNoAnswer;
    }
    return RadioPerCliOk;
}

// Must not be called from either of the session's threads, nor with a lock held that update needs,
// since the joins could then never end.
void radio_per_cli_destroy(CliCommandSlCli* s) {
    tizo_check(s);
    TIZO_LOG_D(s->config->tag, "End APP");
    tizo_thread_flags_set(tizo_thread_get_id(s->thread), kFlagStop);
    tizo_thread_join(s->thread);
    tizo_thread_free(s->thread);
    /* The worker has stopped the pipe thread's loop (or kept it from starting one). */
    tizo_thread_join(s->thread_event_loop);
    tizo_thread_free(s->thread_event_loop);
    tizo_string_free(s->rx_msg);
    tizo_stream_buffer_free(s->rx_buffer);
    tizo_mutex_free(s->lock);
    tizo_semaphore_free(s->spawned);
    tizo_semaphore_free(s->started);
    s->~CliCommandSlCli();
    tizo_free(s);
}

bool radio_per_cli_send(CliCommandSlCli* s, const char* text) {
    tizo_check(s && text);
    const size_t length = strlen(text);
    tizo_check(length > 0);
    TIZO_LOG_D(s->config->tag, "%s", text);
    if(s->broken || pipe_send(s->own_pipe, text, length) != length) {
        TIZO_LOG_E(s->config->tag, "Shell session broken, command not sent");
        return false;
    }
    return true;
}

const char* radio_per_cli_result_text(RadioPerCliResult result) {
    switch(result) {
    case RadioPerCliOk: return "";
    case RadioPerCliShellTaken: return "shell in use";
    case RadioPerCliShellTimeout: return "shell timed out";
    case RadioPerCliNoAnswer: return "no answer";
    case RadioPerCliBroken: return "shell closed";
    }
    return "";
}

// Uses up the line as it reads. In "ble_per tx_dones: 5" the first word is cut, "tx_dones:" is
// matched and 5 is added; "tx_dones: 5" alone is cut to "5" and matches nothing.
bool radio_per_cli_parse_msg(RadioPerStat* stats, TizoString* line) {
    tizo_check(stats && line);
    const size_t blank = tizo_string_search_char(line, ' ', 0);
    if(blank != TIZO_STRING_FAILURE) tizo_string_right(line, blank + 1);
    TizoString* word = tizo_string_alloc();
    bool parsed = false;
    if(args_read_string_and_trim(line, word)) {
        for(size_t i = 0; i < RADIO_PER_STATS_COUNT && !parsed; i++) {
            if(!tizo_string_equal_str(word, stats[i].key)) continue;
            int32_t number = 0;
            if(!args_read_string_and_trim(line, word) ||
               strint_to_int32(tizo_string_get_cstr(word), nullptr, &number, 10) != StrintParseNoError) {
                // A missing or unreadable number becomes 0 and the line still counts as parsed, so
                // an "rssi:" line without one sets that counter to 0.
                number = 0;
            }
            if(i == RadioPerStatRssi) {
                stats[i].value = number;
            } else {
                // Reports of 5 and then 7 give 12 here, while an rssi of -60 after -55 leaves -60.
                stats[i].value.fetch_add(number);
            }
            parsed = true;
        }
    }
    tizo_string_free(word);
    return parsed;
}
