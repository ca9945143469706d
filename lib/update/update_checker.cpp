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
};

namespace {

void on_download_done(FetchLoaderDoneStatus status, void* context) {
    TizoThreadId thread = static_cast<TizoThreadId>(context);
    tizo_thread_flags_set(thread, status == FetchLoaderDoneStatusSuccess ? kFlagSuccess : kFlagFailure);
}

int32_t check_thread(void* context) {
    UpdateChecker* checker = static_cast<UpdateChecker*>(context);
    const char* url = tizo_string_get_cstr(checker->url);
    FetchLoader* loader = fetch_loader_alloc();
    fetch_loader_set_done_callback(loader, on_download_done, tizo_thread_get_current_id());
    TIZO_LOG_D(TAG, "Downloading directory file from %s to %s...", url, UPDATE_DIRECTORY_PATH);
    uint32_t flags = kFlagFailure;
    if(fetch_loader_run(loader, url, UPDATE_DIRECTORY_PATH)) {
        /* The download client ends every download within its own idle limit, so this wait ends. */
        flags = tizo_thread_flags_wait(kFlagSuccess | kFlagFailure, TizoFlagWaitAny, TizoWaitForever);
    }
    fetch_loader_free(loader);
    checker->was_check_successful = false;
    if(flags & TizoFlagError || !(flags & kFlagSuccess)) {
        TIZO_LOG_E(TAG, "Failed to download directory file from %s to %s", url, UPDATE_DIRECTORY_PATH);
        return 0;
    }
    TIZO_LOG_D(TAG, "Parsing directory file %s...", UPDATE_DIRECTORY_PATH);
    if(!update_parser_metadata_parse(UPDATE_DIRECTORY_PATH, tizo_string_get_cstr(checker->channel_id), checker->file_type(),
           &checker->update_metadata)) {
        TIZO_LOG_E(TAG, "Failed to parse directory file %s", UPDATE_DIRECTORY_PATH);
        return 0;
    }
    checker->was_check_successful = true;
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
            tizo_string_get_cstr(m.sha256), tizo_string_get_cstr(m.changelog)};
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
