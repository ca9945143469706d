/* A download into a file on the thread "FetchLoader": the client's figures and errors reach it
 * through a queue and a stream buffer, and it hands them to the caller's callbacks. */
#include <cstdio>
#include <cstring>

#include "fetch_i.h"

#define TAG FETCH_LOADER_TAG

#define FETCH_LOADER_STATUS_QUEUE_SIZE 10
#define FETCH_LOADER_STATE_MSG_SIZE 512
#define FETCH_LOADER_STATE_PIECE 128
#define FETCH_LOADER_STATUS_WAIT_MS 200
#define FETCH_LOADER_STOP_POLL_MS 100
#define FETCH_LOADER_STOP_POLLS 49

namespace {

// The string lives just for the call, so a callback that needs the text later must take its own
// copy.
void state(FetchLoader* loader, const char* text) {
    if(!loader->callback_state) return;
    TizoString* string = tizo_string_alloc_set_str(text);
    loader->callback_state(string, loader->callback_state_context);
    tizo_string_free(string);
}

// Waits while the buffer is full. On the client's thread that is fine, since the loader's thread
// keeps draining it. The loader's thread itself calls this after a failed commit, when the buffer
// has been emptied and the 29-byte line fits in its 512 bytes.
void put_error(FetchLoader* loader, const char* text) {
    TizoString* line = tizo_string_alloc_printf("Error: %s\r\n", text);
    tizo_stream_buffer_send(loader->state_msg, tizo_string_get_cstr(line), tizo_string_size(line), TizoWaitForever);
    tizo_string_free(line);
    loader->error = true;
}

void on_client_data(const uint8_t* data, size_t size, void* context) {
    FetchLoader* loader = static_cast<FetchLoader*>(context);
    if(size == 0) {
        TIZO_LOG_W(TAG, "No data received for file write");
        return;
    }
    // Stopping the client is a request, so more pieces can follow a failure. Dropping them keeps
    // the file from growing and the same error from being repeated.
    if(loader->error) return;
    const uint64_t announced = loader->fetch_client->status.total_download_size;
    // With a limit of 1000, an announced 1500 fails on the first piece, before anything is
    // written. With no length announced, 900 written plus a piece of 200 makes 1100 and fails
    // without writing that piece; exactly 1000 passes.
    if(loader->size_limit && (announced > loader->size_limit || loader->written + size > loader->size_limit)) {
        char text[96];
        snprintf(text, sizeof(text), "Larger than %llu bytes", (unsigned long long)loader->size_limit);
        loader->too_large = true;
        put_error(loader, text);
        fetch_client_forced_done(loader->fetch_client);
        return;
    }
    loader->written += size;
    /* A body that cannot be written in full is no download: it ends here as a failure. */
    if(!loader->file_save || !fetch_file_save_write(loader->file_save, data, size)) {
        put_error(loader, "Failed to write file");
        fetch_client_forced_done(loader->fetch_client);
    }
}

void on_client_status(const FetchClientStatus* status, void* context) {
    FetchLoader* loader = static_cast<FetchLoader*>(context);
    // With 10 figures waiting, the client's thread stands still here until one is taken, so the
    // loader must go on emptying the queue until the client has ended.
    tizo_message_queue_put(loader->status_queue, status, TizoWaitForever);
}

void on_client_error(const char* text, void* context) {
    put_error(static_cast<FetchLoader*>(context), text);
}

// Takes what is there without waiting, in pieces rather than whole messages: a lone text of 150
// bytes reaches the callback as 128 and then 22. The callback's text keeps its line end.
void forward_state_messages(FetchLoader* loader) {
    char piece[FETCH_LOADER_STATE_PIECE + 1];
    for(;;) {
        const size_t got = tizo_stream_buffer_receive(loader->state_msg, piece, FETCH_LOADER_STATE_PIECE, 0);
        if(got == 0) return;
        piece[got] = '\0';
        /* The piece says "Error: " itself (put_error); the log line has no line end of its own. */
        size_t shown = got;
        while(shown > 0 && (piece[shown - 1] == '\r' || piece[shown - 1] == '\n')) shown--;
        TIZO_LOG_E(TAG, "%.*s", (int)shown, piece);
        state(loader, piece);
    }
}

int32_t loader_thread(void* context) {
    FetchLoader* loader = static_cast<FetchLoader*>(context);
    TIZO_LOG_D(TAG, "Start");
    state(loader, "Connecting to server...");
    // The sink must exist before the client starts, because on_client_data writes to it. On
    // failure no client has run, and on_loader_state turns the error flag into Failure.
    loader->file_save = fetch_file_save_alloc(tizo_string_get_cstr(loader->path));
    if(!loader->file_save) {
        TIZO_LOG_E(TAG, "Failed to open file %s", tizo_string_get_cstr(loader->path));
        loader->error = true;
        return 0;
    }
    if(!loader->stop_requested) {
        // One client serves all runs and does not clear its figures itself; a total left from the
        // last download would be held against the size limit.
        fetch_client_reset_status(loader->fetch_client);
        fetch_client_run(loader->fetch_client, tizo_string_get_cstr(loader->url));
    }
    /* The last figures come as the client ends: they are taken before the loop ends. */
    while(!fetch_client_is_processing_done(loader->fetch_client) ||
          tizo_stream_buffer_bytes_available(loader->state_msg) > 0 ||
          tizo_message_queue_get_count(loader->status_queue) > 0) {
        if(loader->stop_requested) fetch_client_forced_done(loader->fetch_client);
        FetchLoaderStatus status;
        // The bounded wait lets a stop or an error text be noticed when no figures come. The loop
        // tests the client's end before the two buffers: once it has ended nothing can be added,
        // so finding them empty is final.
        if(tizo_message_queue_get(loader->status_queue, &status, FETCH_LOADER_STATUS_WAIT_MS) == TizoStatusOk) {
            TIZO_LOG_D(TAG, "Status: %d/%d %ld", (int)status.received_download_size, (int)status.total_download_size,
                (long)status.speed_bytes_per_sec);
            if(loader->callback_status) loader->callback_status(&status, loader->callback_status_context);
        }
        forward_state_messages(loader);
    }
    // A failed commit sets the error flag, which leads to the removal below. Its text is forwarded
    // here because the loop that did so is over.
    if(!loader->error && !loader->stop_requested && !fetch_file_save_commit(loader->file_save)) {
        put_error(loader, "Failed to write file");
        forward_state_messages(loader);
    }
    if(loader->error || loader->stop_requested) {
        fetch_file_save_remove(loader->file_save);
        TIZO_LOG_E(TAG, "Error occurred during download");
    } else {
        TIZO_LOG_D(TAG, "File download complete to %s", tizo_string_get_cstr(loader->path));
    }
    fetch_file_save_free(loader->file_save);
    loader->file_save = nullptr;
    TIZO_LOG_D(TAG, "Stopping thread");
    return 0;
}

void on_loader_state(TizoThread* thread, TizoThreadState thread_state, void* context) {
    if(thread_state != TizoThreadStateStopped) return;
    FetchLoader* loader = static_cast<FetchLoader*>(context);
    tizo_check(loader->thread == thread);
    loader->thread = nullptr;
    tizo_thread_free(thread);
    TIZO_LOG_D(TAG, "Stop");
    // Worked out before the semaphore is released, since a new run resets these flags. A stop wins
    // over the rest, and TooLarge is tested before Failure because an oversized body sets both
    // flags.
    const FetchLoaderDoneStatus done = loader->stop_requested ? FetchLoaderDoneStatusAbort
                                       : loader->too_large    ? FetchLoaderDoneStatusTooLarge
                                       : loader->error        ? FetchLoaderDoneStatusFailure
                                                              : FetchLoaderDoneStatusSuccess;
    tizo_semaphore_release(loader->is_processing_semaphore);
    if(loader->callback_done) loader->callback_done(done, loader->callback_done_context);
}

// The semaphore's one token is taken in fetch_loader_run and given back in on_loader_state, so the
// count stays 0 until the thread has stopped and been freed.
bool is_running(FetchLoader* loader) {
    return tizo_semaphore_get_count(loader->is_processing_semaphore) == 0;
}

} // namespace

FetchLoader* fetch_loader_alloc(void) {
    // Placement new constructs the atomics and zeroes the other fields; fetch_loader_free
    // therefore calls the destructor by hand before freeing the memory.
    FetchLoader* loader = new(tizo_malloc(sizeof(FetchLoader))) FetchLoader();
    loader->is_processing_semaphore = tizo_semaphore_alloc(1, 1);
    loader->url = tizo_string_alloc();
    loader->path = tizo_string_alloc();
    loader->status_queue = tizo_message_queue_alloc(FETCH_LOADER_STATUS_QUEUE_SIZE, sizeof(FetchClientStatus));
    loader->state_msg = tizo_stream_buffer_alloc(FETCH_LOADER_STATE_MSG_SIZE, 1);
    loader->fetch_client = fetch_client_alloc();
    fetch_client_set_context(loader->fetch_client, loader);
    fetch_client_set_callback_raw_data(loader->fetch_client, on_client_data);
    fetch_client_set_callback_status(loader->fetch_client, on_client_status);
    fetch_client_set_callback_error(loader->fetch_client, on_client_error);
    return loader;
}

void fetch_loader_free(FetchLoader* loader) {
    tizo_check(loader);
    tizo_check(!is_running(loader));
    tizo_check(loader->thread == nullptr);
    tizo_check(loader->file_save == nullptr);
    // The client goes first, as its callbacks write into the buffer and the queue freed next.
    fetch_client_free(loader->fetch_client);
    tizo_stream_buffer_free(loader->state_msg);
    tizo_message_queue_free(loader->status_queue);
    tizo_string_free(loader->path);
    tizo_string_free(loader->url);
    tizo_semaphore_free(loader->is_processing_semaphore);
    loader->~FetchLoader();
    tizo_free(loader);
}

void fetch_loader_set_status_callback(FetchLoader* loader, FetchLoaderStatusCallback callback, void* context) {
    tizo_check(loader);
    loader->callback_status = callback;
    loader->callback_status_context = context;
}

void fetch_loader_set_state_callback(FetchLoader* loader, FetchLoaderStateCallback callback, void* context) {
    // Set this before the run: the loader's thread reads both fields without a lock, and its first
    // text comes as soon as it starts.
    tizo_check(loader);
    loader->callback_state = callback;
    loader->callback_state_context = context;
}

void fetch_loader_set_done_callback(FetchLoader* loader, FetchLoaderDoneCallback callback, void* context) {
    tizo_check(loader);
    loader->callback_done = callback;
    loader->callback_done_context = context;
}

void fetch_loader_set_size_limit(FetchLoader* loader, uint64_t max_bytes) {
    tizo_check(loader);
    tizo_check(!is_running(loader));
    // A run does not reset the limit, so it holds for later downloads too until it is set again.
    loader->size_limit = max_bytes;
}

bool fetch_loader_run(FetchLoader* loader, const char* url, const char* path) {
    tizo_check(loader);
    tizo_check(url);
    tizo_check(path);
    // Tests and claims the loader in one step, so of two callers at once just one goes on to
    // change the fields below.
    if(tizo_semaphore_acquire(loader->is_processing_semaphore, 0) != TizoStatusOk) {
        TIZO_LOG_W(TAG, "Fetch loader is already running");
        return false;
    }
    tizo_string_set_str(loader->url, url);
    tizo_string_set_str(loader->path, path);
    loader->error = false;
    loader->stop_requested = false;
    loader->too_large = false;
    loader->written = 0;
    tizo_message_queue_reset(loader->status_queue);
    tizo_stream_buffer_reset(loader->state_msg);
    loader->thread = tizo_thread_alloc_ex(TAG, FETCH_LOADER_STACK_SIZE, loader_thread, loader);
    // The state callback and its context must be in place before the start: a missed stop would
    // leave the semaphore taken and the loader busy for good.
    tizo_thread_set_state_callback(loader->thread, on_loader_state);
    tizo_thread_set_state_context(loader->thread, loader);
    TIZO_LOG_D(TAG, "Starting thread");
    tizo_thread_start(loader->thread);
    return true;
}

/* A stop asked for before the client has started still counts: the loader's thread passes it on
 * to the client it starts, or starts none. */
void fetch_loader_forced_done(FetchLoader* loader) {
    tizo_check(loader);
    if(!is_running(loader)) return;
    // Set before the client is stopped, so that the loader's thread cannot see the client end and
    // take it for something other than an abort.
    loader->stop_requested = true;
    if(!fetch_client_is_processing_done(loader->fetch_client)) {
        fetch_client_forced_done(loader->fetch_client);
        TIZO_LOG_D(TAG, "Waiting for fetch client to stop...");
    }
    // 49 polls of 100 ms give the loader 4.9 s before the crash. Called from a status or state
    // callback, this would wait for its own thread and end in that crash.
    for(int polls = 0; is_running(loader); polls++) {
        if(polls == FETCH_LOADER_STOP_POLLS) {
            TIZO_LOG_E(TAG, "Timeout waiting for fetch loader to stop");
            tizo_crash("Timeout waiting for fetch loader to stop");
        }
        tizo_delay_ms(FETCH_LOADER_STOP_POLL_MS);
        TIZO_LOG_D(TAG, "Waiting stop...");
    }
}
