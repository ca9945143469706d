/* The download client's instances. The client's fields below the callbacks belong to its
 * thread while a request runs; the caller only sets exit. */
#pragma once

#include <atomic>

#include <mongoose.h>
#include <storage.h>
#include <tizo_hal_cortex.h>

#include "fetch.h"

#define FETCH_CLIENT_TAG "FetchClient"
#define FETCH_FILE_SAVE_TAG "FetchFileSave"
#define FETCH_LOADER_TAG "FetchLoader"

#define FETCH_CLIENT_STACK_SIZE 8192
#define FETCH_LOADER_STACK_SIZE 2048
#define FETCH_INACTIVITY_TIMEOUT_US (5U * 1000U * 1000U)
#define FETCH_POLL_PERIOD_MS 1000
/* Packets between two speed figures. */
#define FETCH_SPEED_PACKETS 96
/* A bundle larger than this is not a CA bundle; it is refused before its buffer is made. */
#define FETCH_CA_BUNDLE_MAX_SIZE (1024U * 1024U)
#define FETCH_USER_AGENT \
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/138.0.0.0 Safari/537.36"

struct FetchClient {
    TizoThread* thread;
    void* network;
    struct mg_mgr mgr;
    struct mg_connection* connection;
    TizoSemaphore* done_poll_semaphore; /* its token marks the end of the request */
    TizoSemaphore* is_processing_semaphore; /* taken while a request runs */
    TizoString* url;
    FetchClientStatus status;
    uint32_t started_raw_ticks;
    uint32_t started_download_ticks;
    size_t delta_received_bytes;
    uint32_t count_receive_packets;
    TizoHalCortexTimer activity_timer;
    std::atomic<bool> exit;
    /* Per request: the head has been taken, the server gave a body length, an error was
     * reported (only the first one is). */
    bool head_done;
    bool has_length;
    bool error_reported;

    FetchClientRawDataCallback callback_raw_data;
    FetchClientHeaderCallback callback_header;
    FetchClientErrorCallback callback_error;
    FetchClientStatusCallback callback_status;
    void* context;
};

struct FetchFileSave {
    Storage* storage;
    File* file_handle; /* open on temporary until the commit */
    TizoString* file_path;
    TizoString* temporary; /* beside file_path; NULL when refused before it was made */
};

struct FetchLoader {
    TizoThread* thread;
    TizoSemaphore* is_processing_semaphore;
    TizoString* url;
    TizoString* path;
    FetchClient* fetch_client;
    FetchFileSave* file_save;
    TizoMessageQueue* status_queue;
    TizoStreamBuffer* state_msg;
    std::atomic<bool> error;
    std::atomic<bool> stop_requested;
    std::atomic<bool> too_large;
    uint64_t size_limit; /* 0: none */
    uint64_t written; /* on the client's thread */

    FetchLoaderStatusCallback callback_status;
    void* callback_status_context;
    FetchLoaderStateCallback callback_state;
    void* callback_state_context;
    FetchLoaderDoneCallback callback_done;
    void* callback_done_context;
};

/* The request's connection events (fn_data: the client), on the client's thread. */
void fetch_client_event_handler(struct mg_connection* c, int ev, void* ev_data);

/* Zeroes the figures before a new request of a client that does not run. */
void fetch_client_reset_status(FetchClient* client);
