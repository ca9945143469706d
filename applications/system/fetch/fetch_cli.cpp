/* The fetch command. The client's callbacks run on its own thread and only fill the buffers
 * below; everything is printed here, on the command's thread. */
#include <atomic>
#include <cstdio>
#include <cstring>

#include <fetch.h>

#include "fetch_cli.h"

#define TAG "Fetch"

// A longer head or body passes through in portions: when the buffer is full, send_all keeps the
// client's thread waiting until print_output has made room.
#define FETCH_CLI_OUTPUT_SIZE 4096
#define FETCH_CLI_ERRORS_SIZE 512
#define FETCH_CLI_PROGRESS_COUNT 10
// The longest a pass of the run_download loop sleeps. It sets both the pace of the spinner and how
// soon Ctrl+C is noticed.
#define FETCH_CLI_WAIT_MS 200
/* How long a callback waits at a time for room, so that it notices a stop in between. */
#define FETCH_CLI_ROOM_WAIT_MS 100
// Two pieces of this size are on the command thread's stack at once: `first` in run_download and
// `piece` in print_output, which it calls.
#define FETCH_CLI_PIECE 256
#define FETCH_CLI_BAR_WIDTH 20
/* Totals up to this many bytes are shown in bytes, larger ones in kilobytes. */
#define FETCH_CLI_BYTES_UNIT_MAX 2048

namespace {

// The state of one command, shared by the command's thread and the client's. The callbacks get it
// back as their context, so it has to outlive the client.
struct FetchRun {
    TizoStreamBuffer* output; /* the response head and body, console mode */
    TizoStreamBuffer* errors; /* error lines, the command's own text */
    TizoMessageQueue* progress; /* file mode */
    FetchClient* client;
    // Null in console mode; run_download picks the set of callbacks by it.
    FetchFileSave* file_save;
    // Once set it stays set: on_file_data then drops further data, and fetch_command does not
    // commit the file.
    std::atomic<bool> error;
    /* Set by the command thread when it stops reading: the callbacks give up waiting. */
    std::atomic<bool> stopping;
};

// Blocks until all of the data is in the buffer or the run is stopping. A send may take only a
// part, or nothing when its wait runs out, so the loop goes on from what was accepted. After a
// stop the rest is dropped.
void send_all(FetchRun* run, TizoStreamBuffer* buffer, const void* data, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while(size > 0 && !run->stopping) {
        const size_t sent = tizo_stream_buffer_send(buffer, bytes, size, FETCH_CLI_ROOM_WAIT_MS);
        bytes += sent;
        size -= sent;
    }
}

// The flag is set even if a stop cut the line short, so the outcome never depends on whether the
// text was shown.
void report_error(FetchRun* run, const char* text) {
    TizoString* line = tizo_string_alloc_printf("\033[31mError: \033[0m%s\r\n", text);
    send_all(run, run->errors, tizo_string_get_cstr(line), tizo_string_size(line));
    tizo_string_free(line);
    run->error = true;
}

void on_error(const char* text, void* context) {
    report_error(static_cast<FetchRun*>(context), text);
}

void on_console_header(const char* head, size_t length, void* context) {
    FetchRun* run = static_cast<FetchRun*>(context);
    send_all(run, run->output, head, length);
}

// The body goes into the same buffer as the head, which keeps the two in the order they arrived.
void on_console_data(const uint8_t* data, size_t size, void* context) {
    FetchRun* run = static_cast<FetchRun*>(context);
    send_all(run, run->output, data, size);
}

void on_file_data(const uint8_t* data, size_t size, void* context) {
    FetchRun* run = static_cast<FetchRun*>(context);
    if(size == 0) {
        TIZO_LOG_W(TAG, "No data received for file write");
        return;
    }
    // Data may still arrive after a failure. Without this check each further piece would be
    // written after a gap or report the same error again.
    if(run->error) return;
    if(!fetch_file_save_write(run->file_save, data, size)) {
        report_error(run, "Failed to write file");
        // The file is already lost, so the rest of the body is not worth fetching.
        fetch_client_forced_done(run->client);
    }
}

// A full queue makes the client wait instead of losing a figure, so the last one, usually the
// 100%, still reaches the screen. Only a stop drops figures.
void on_file_status(const FetchClientStatus* status, void* context) {
    FetchRun* run = static_cast<FetchRun*>(context);
    while(!run->stopping && tizo_message_queue_put(run->progress, status, FETCH_CLI_ROOM_WAIT_MS) != TizoStatusOk) {
    }
}

/* A server may announce less than it sends: the figures shown never pass the announced total. */
void print_progress(const FetchClientStatus* status) {
    const double speed = status->speed_bytes_per_sec / 1024.0;
    const size_t total = status->total_download_size;
    // No announced size means no percentage and no bar, and this also keeps the divisions below
    // from dividing by zero.
    if(total == 0) {
        printf("\033[42m\033[30m\rDownloaded: \033[0m%8.2fkB/s, Total: %zukB        ", speed,
            status->received_download_size / 1024);
        return;
    }
    const size_t received = status->received_download_size < total ? status->received_download_size : total;
    const bool in_bytes = total <= FETCH_CLI_BYTES_UNIT_MAX;
    const char* unit = in_bytes ? "B" : "kB";
    // Widened to 64 bits because the product can pass 32 bits: times 100, that happens from about
    // 43 MB. With 750 of 1500 bytes the bar is 750 * 20 / 1500 = 10 signs and the figure 50%.
    const size_t bar = (size_t)((uint64_t)received * FETCH_CLI_BAR_WIDTH / total);
    printf("\033[42m\033[30m\rDownloaded: [%3d%%]\033[0m [", (int)((uint64_t)received * 100 / total));
    for(size_t i = 0; i < FETCH_CLI_BAR_WIDTH; i++) putchar(i < bar ? '=' : ' ');
    // The line is redrawn in place after a carriage return; the spaces at the end cover what a
    // longer line before it left. A total of 2048 is shown as 2048B, one of 2049 as 2kB.
    printf("] %8.2f kB/s, %zu%s/%zu%s        ", speed, in_bytes ? received : received / 1024, unit,
        in_bytes ? total : total / 1024, unit);
}

/* What a server sends must not drive the terminal: every control byte but the line ends is
 * shown as its code instead. */
void print_filtered(const uint8_t* bytes, size_t size) {
    for(size_t i = 0; i < size; i++) {
        const uint8_t c = bytes[i];
        if(c >= 0x20 || c == '\r' || c == '\n') {
            putchar((char)c);
        } else {
            // A tab is shown as a code too, as [09].
            printf(" [%02x] ", c);
        }
    }
}

// Empties both buffers without waiting. The response goes first, so a head is on the screen before
// the error it led to.
void print_output(FetchRun* run) {
    uint8_t piece[FETCH_CLI_PIECE];
    for(;;) {
        const size_t got = tizo_stream_buffer_receive(run->output, piece, sizeof(piece), 0);
        if(got == 0) break;
        print_filtered(piece, got);
        fflush(stdout);
    }
    for(;;) {
        const size_t got = tizo_stream_buffer_receive(run->errors, piece, sizeof(piece), 0);
        if(got == 0) break;
        // Written unfiltered: print_filtered would turn the colour sequences of report_error into
        // codes.
        tizo_thread_stdout_write(reinterpret_cast<const char*>(piece), got);
        fflush(stdout);
    }
}

bool has_output(FetchRun* run) {
    return tizo_stream_buffer_bytes_available(run->output) > 0 || tizo_stream_buffer_bytes_available(run->errors) > 0;
}

void print_usage() {
    printf("Usage:\r\n");
    printf("fetch <url> [path]\t - download url (an http or https address with an optional port) and print it, "
           "or save it to path, a file under " FETCH_FILE_SAVE_PATH_PREFIX "\r\n");
}

// Callbacks and context are set before the client starts. The loop then ends only when the client
// is done and both buffers and the queue are empty, so text left at the end is still printed.
void run_download(FetchRun* run, PipeSide* pipe, const char* url) {
    const bool to_file = run->file_save != nullptr;
    fetch_client_set_context(run->client, run);
    fetch_client_set_callback_error(run->client, on_error);
    if(to_file) {
        fetch_client_set_callback_raw_data(run->client, on_file_data);
        fetch_client_set_callback_status(run->client, on_file_status);
    } else {
        fetch_client_set_callback_header(run->client, on_console_header);
        fetch_client_set_callback_raw_data(run->client, on_console_data);
    }
    fetch_client_run(run->client, url);

    static const char spinner[] = {'|', '/', '-', '\\'};
    size_t spin = 0;
    bool waiting = true;
    while(!fetch_client_is_processing_done(run->client) || has_output(run) ||
          tizo_message_queue_get_count(run->progress) > 0) {
        if(!run->stopping && cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
            // Set before the client is told to finish, so that a callback waiting for room lets
            // go. The loop still runs until the client is done, but no longer reads the pipe.
            run->stopping = true;
            fetch_client_forced_done(run->client);
        }
        FetchClientStatus status;
        bool got_status = false;
        uint8_t first[FETCH_CLI_PIECE];
        size_t first_size = 0;
        if(to_file) {
            // The wait is on the queue only; an error line that comes meanwhile is printed by a
            // later pass that finds no figure.
            got_status = tizo_message_queue_get(run->progress, &status, FETCH_CLI_WAIT_MS) == TizoStatusOk;
        } else if(!has_output(run)) {
            /* Console mode has no figures: the pass waits for output instead. */
            first_size = tizo_stream_buffer_receive(run->output, first, sizeof(first), FETCH_CLI_WAIT_MS);
        }
        if(got_status) {
            print_progress(&status);
            fflush(stdout);
            waiting = false;
        } else if(first_size == 0 && !has_output(run)) {
            if(waiting) {
                printf("\rWaiting... %c", spinner[spin++ % sizeof(spinner)]);
                fflush(stdout);
            }
        } else {
            // Wipes the spinner line once, before the first real output.
            if(waiting) printf("\r                      \r");
            waiting = false;
            // These bytes were taken from the buffer before anything print_output will find there,
            // so they go first. With none taken this prints nothing.
            print_filtered(first, first_size);
            print_output(run);
        }
    }
    printf("\r");
}

} // namespace

void fetch_command(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(context);
    TizoString* url = tizo_string_alloc();
    TizoString* path = tizo_string_alloc();
    if(!args_read_string_and_trim(args, url)) {
        print_usage();
        tizo_string_free(path);
        tizo_string_free(url);
        return;
    }
    // The result is not checked because the path is optional: an empty one selects the console.
    args_read_string_and_trim(args, path);
    if(tizo_string_search_str(url, "://", 0) == TIZO_STRING_FAILURE) {
        TizoString* full = tizo_string_alloc_printf("http://%s", tizo_string_get_cstr(url));
        tizo_string_move(url, full);
    }

    // The parentheses zero the plain fields, so file_save is null and both flags are false at the
    // start. Memory and object are made separately, hence the explicit destructor call before
    // tizo_free at the end.
    FetchRun* run = new(tizo_malloc(sizeof(FetchRun))) FetchRun();
    const bool to_file = !tizo_string_empty(path);
    if(to_file) {
        run->file_save = fetch_file_save_alloc(tizo_string_get_cstr(path));
        if(!run->file_save) printf("\033[31mError: Failed to open file %s\r\n\033[0m", tizo_string_get_cstr(path));
    }
    // If the file could not be opened, no client is made and nothing is requested from the server.
    if(!to_file || run->file_save) {
        run->output = tizo_stream_buffer_alloc(FETCH_CLI_OUTPUT_SIZE, 1);
        run->errors = tizo_stream_buffer_alloc(FETCH_CLI_ERRORS_SIZE, 1);
        run->progress = tizo_message_queue_alloc(FETCH_CLI_PROGRESS_COUNT, sizeof(FetchClientStatus));
        run->client = fetch_client_alloc();
        run_download(run, pipe, tizo_string_get_cstr(url));
        if(to_file) {
            /* Saved only once the whole body is closed and in place; until then, and after any
             * failure, a file that was there keeps what it had. */
            if(!run->error && !run->stopping && fetch_file_save_commit(run->file_save)) {
                printf("\033[32mFile successfully saved to %s\r\n\033[0m", tizo_string_get_cstr(path));
            } else {
                // Also reached when the commit itself fails. After Ctrl+C this is the only error
                // line; after a failed download it follows the one with the cause.
                fetch_file_save_remove(run->file_save);
                printf("\033[31mError: Failed to save file to %s\r\n\033[0m", tizo_string_get_cstr(path));
            }
            fetch_file_save_free(run->file_save);
        }
        // The client goes before the queue and the buffers that its callbacks fill.
        fetch_client_free(run->client);
        tizo_message_queue_free(run->progress);
        tizo_stream_buffer_free(run->errors);
        tizo_stream_buffer_free(run->output);
    }
    run->~FetchRun();
    tizo_free(run);
    tizo_string_free(path);
    tizo_string_free(url);
}
