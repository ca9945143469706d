/* The update checker: one thread per check downloads the directory and selects from it. */
#include <fetch.h>

#include "update.h"

#define TAG "UpdateChecker"

namespace {

constexpr uint32_t kFlagSuccess = 1u << 0;
constexpr uint32_t kFlagFailure = 1u << 1;

} // namespace

struct UpdateChecker {
    TizoThread* thread;
    TizoSemaphore* run_lock; /* one token, held while a check runs */
    TizoString* url;
    TizoString* channel_id;
    UpdateMetadata update_metadata;
    bool was_check_successful;
    UpdateCheckerDoneCallback done_callback;
    void* done_callback_context;
    UpdateCheckerFileType file_type;
    uint32_t deadline_ms;
    const char* failure;
};

namespace {

constexpr uint32_t kFlagTooLarge = 1u << 2;

void on_download_done(FetchLoaderDoneStatus status, void* context) {
    TizoThreadId thread = static_cast<TizoThreadId>(context);
    tizo_thread_flags_set(thread, status == FetchLoaderDoneStatusSuccess    ? kFlagSuccess
                                  : status == FetchLoaderDoneStatusTooLarge ? kFlagTooLarge
                                                                            : kFlagFailure);
}

/* The directory file is the parser's input only: what a failed check downloaded goes. */
bool fail(UpdateChecker* checker, const char* why) {
    checker->failure = why;
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    storage_simply_remove(storage, UPDATE_DIRECTORY_PATH);
    tizo_record_close(RECORD_STORAGE);
    return false;
}

bool check(UpdateChecker* checker) {
    const char* url = tizo_string_get_cstr(checker->url);
    FetchLoader* loader = fetch_loader_alloc();
    fetch_loader_set_done_callback(loader, on_download_done, tizo_thread_get_current_id());
    /* The parser refuses a larger directory: it is not downloaded past that either. */
    fetch_loader_set_size_limit(loader, UPDATE_DIRECTORY_SIZE_MAX);
    TIZO_LOG_D(TAG, "Downloading directory file from %s to %s...", url, UPDATE_DIRECTORY_PATH);
    uint32_t flags = kFlagFailure;
    bool late = false;
    if(fetch_loader_run(loader, url, UPDATE_DIRECTORY_PATH)) {
        /* The client's idle limit does not end a server that sends a byte now and then. */
        flags = tizo_thread_flags_wait(kFlagSuccess | kFlagFailure | kFlagTooLarge, TizoFlagWaitAny, checker->deadline_ms);
        if(flags & TizoFlagError) {
            late = true;
            /* Bounded by the loader's own stop limit; its done call follows its stop. */
            fetch_loader_forced_done(loader);
            flags = tizo_thread_flags_wait(kFlagSuccess | kFlagFailure | kFlagTooLarge, TizoFlagWaitAny, TizoWaitForever);
        }
    }
    fetch_loader_free(loader);
    if(late || (flags & TizoFlagError) || !(flags & kFlagSuccess)) {
        TIZO_LOG_E(TAG, "Failed to download directory file from %s to %s", url, UPDATE_DIRECTORY_PATH);
        if(late) {
            TIZO_LOG_E(TAG, "The update server took longer than %lu ms", (unsigned long)checker->deadline_ms);
            return fail(checker, "The update server took too long");
        }
        if(!(flags & TizoFlagError) && (flags & kFlagTooLarge)) return fail(checker, "The update directory is too large");
        return fail(checker, "The update directory could not be downloaded");
    }
    TIZO_LOG_D(TAG, "Parsing directory file %s...", UPDATE_DIRECTORY_PATH);
    const UpdateDirectoryResult result = update_parser_metadata_read(UPDATE_DIRECTORY_PATH,
        tizo_string_get_cstr(checker->channel_id), checker->file_type(), &checker->update_metadata);
    if(result == UpdateDirectoryResultFound) return true;
    TIZO_LOG_E(TAG, "Failed to parse directory file %s", UPDATE_DIRECTORY_PATH);
    /* A server whose length lies ends the body early, and the download looks whole: what came is
     * then no JSON, and the download is what failed. */
    if(result == UpdateDirectoryResultUnreadable) return fail(checker, "The update directory could not be downloaded whole");
    return fail(checker, "No update for this device in the update directory");
}

int32_t check_thread(void* context) {
    UpdateChecker* checker = static_cast<UpdateChecker*>(context);
    checker->failure = "";
    checker->was_check_successful = check(checker);
    return 0;
}

void on_thread_state(TizoThread* thread, TizoThreadState state, void* context) {
    if(state != TizoThreadStateStopped) return;
    UpdateChecker* checker = static_cast<UpdateChecker*>(context);
    tizo_thread_free(thread);
    checker->thread = nullptr;
    /* The callback is read before the token goes back: afterwards the checker is free for a new
     * check, whose owner may change it. */
    UpdateCheckerDoneCallback callback = checker->done_callback;
    void* callback_context = checker->done_callback_context;
    tizo_semaphore_release(checker->run_lock);
    if(callback) {
        const UpdateMetadata& m = checker->update_metadata;
        UpdaterCheckerInfo info = {tizo_string_get_cstr(m.url), tizo_string_get_cstr(m.id), tizo_string_get_cstr(m.version),
            tizo_string_get_cstr(m.sha256), tizo_string_get_cstr(m.changelog), checker->failure};
        callback(checker->was_check_successful, &info, callback_context);
    }
    TIZO_LOG_D(TAG, "Finished checking for update");
}

} // namespace

extern "C" {

UpdateChecker* update_checker_alloc(UpdateCheckerFileType file_type) {
    tizo_check(file_type);
    UpdateChecker* checker = static_cast<UpdateChecker*>(tizo_malloc(sizeof(UpdateChecker)));
    checker->file_type = file_type;
    checker->deadline_ms = UPDATE_CHECK_DEADLINE_MS;
    checker->failure = "";
    checker->thread = nullptr;
    checker->was_check_successful = false;
    checker->done_callback = nullptr;
    checker->done_callback_context = nullptr;
    checker->run_lock = tizo_semaphore_alloc(1, 1);
    checker->url = tizo_string_alloc();
    checker->channel_id = tizo_string_alloc();
    update_metadata_init(&checker->update_metadata);
    return checker;
}

void update_checker_set_done_callback(UpdateChecker* checker, UpdateCheckerDoneCallback callback, void* context) {
    tizo_check(checker);
    tizo_check(tizo_semaphore_get_count(checker->run_lock) == 1);
    checker->done_callback = callback;
    checker->done_callback_context = context;
}

void update_checker_set_deadline(UpdateChecker* checker, uint32_t deadline_ms) {
    tizo_check(checker);
    tizo_check(tizo_semaphore_get_count(checker->run_lock) == 1);
    checker->deadline_ms = deadline_ms;
}

bool update_checker_run(UpdateChecker* checker, const char* url, const char* channel_id) {
    tizo_check(checker);
    tizo_check(url);
    tizo_check(channel_id);
    TIZO_LOG_D(TAG, "Beginning checking for update...");
    if(tizo_semaphore_acquire(checker->run_lock, 0) != TizoStatusOk) {
        TIZO_LOG_D(TAG, "Active update check is running, aborting");
        return false;
    }
    tizo_string_set_str(checker->url, url);
    tizo_string_set_str(checker->channel_id, channel_id);
    checker->thread = tizo_thread_alloc_ex("UpdateChecker", 2048, check_thread, checker);
    tizo_thread_set_state_callback(checker->thread, on_thread_state);
    tizo_thread_set_state_context(checker->thread, checker);
    tizo_thread_start(checker->thread);
    return true;
}

} // extern "C"
