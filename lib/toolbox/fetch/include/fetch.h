/* The download client: one HTTP(S) GET whose body is streamed to callbacks (FetchClient), a sink
 * that writes a body into a file on the external volume (FetchFileSave), and the two joined on a
 * thread of their own that reports progress, errors and how the download ended (FetchLoader).
 *
 * A download is a failure when the connection fails, the server answers with a status other
 * than 2xx, the body ends before its announced length, nothing arrives for 5 s, or the file
 * cannot be written. Bytes a server sends beyond the length it announced are not part of the
 * body: they are dropped and the download ends there. HTTPS servers are verified against the
 * CA bundle FETCH_CA_BUNDLE_PATH. A NULL client, sink or loader is a crash. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <tizo.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FETCH_CA_BUNDLE_PATH "/ext/apps_assets/ca/cacert.pem"
/* The only volume a download may write to: the backup volume keeps the device's secrets. */
#define FETCH_FILE_SAVE_PATH_PREFIX "/ext"

typedef struct {
    size_t total_download_size; /* the announced body length, 0 when the server gives none */
    size_t received_download_size;
    uint32_t speed_bytes_per_sec;
} FetchClientStatus;

typedef FetchClientStatus FetchLoaderStatus;

/* Client callbacks run on the client's thread "FetchClient". */
typedef void (*FetchClientRawDataCallback)(const uint8_t* data, size_t size, void* context);
/* The response's status line and headers, with the blank line. */
typedef void (*FetchClientHeaderCallback)(const char* head, size_t length, void* context);
typedef void (*FetchClientErrorCallback)(const char* text, void* context);
typedef void (*FetchClientStatusCallback)(const FetchClientStatus* status, void* context);

typedef struct FetchClient FetchClient;

FetchClient* fetch_client_alloc(void);
/* A running client is a crash. */
void fetch_client_free(FetchClient* client);
/* The setters and the status are for a client that does not run. */
void fetch_client_set_context(FetchClient* client, void* context);
void fetch_client_set_callback_raw_data(FetchClient* client, FetchClientRawDataCallback callback);
void fetch_client_set_callback_header(FetchClient* client, FetchClientHeaderCallback callback);
void fetch_client_set_callback_error(FetchClient* client, FetchClientErrorCallback callback);
void fetch_client_set_callback_status(FetchClient* client, FetchClientStatusCallback callback);
/* Starts the GET of url ("http://host[:port]/path" or "https://..."). The figures are zero from
 * the allocation and not reset here: one client per download. A running client is a crash. */
void fetch_client_run(FetchClient* client, const char* url);
/* True when no request runs (its thread has ended). Any thread. */
bool fetch_client_is_processing_done(FetchClient* client);
/* Asks the running request to stop; its thread closes the connection within about a second.
 * Any thread. */
void fetch_client_forced_done(FetchClient* client);

typedef struct FetchFileSave FetchFileSave;

/* A sink for a new content of path (its folders made) under FETCH_FILE_SAVE_PATH_PREFIX, written
 * beside it: a file at path keeps what it has until fetch_file_save_commit. NULL, with the
 * reason logged, for any other path or when the file cannot be made. Blocks on storage. */
FetchFileSave* fetch_file_save_alloc(const char* path);
/* Appends size bytes (data and a non-zero size required); false when not all were written. */
bool fetch_file_save_write(FetchFileSave* file_save, const uint8_t* data, size_t size);
/* Closes what was written and moves it over path: true only when the close and the move
 * succeeded (the reason logged otherwise, and path keeps what it had). Once per sink, after the
 * last write. */
bool fetch_file_save_commit(FetchFileSave* file_save);
/* Closes and removes what was written; path keeps what it had. */
void fetch_file_save_remove(FetchFileSave* file_save);
/* Frees the sink; what was written and not committed is removed. */
void fetch_file_save_free(FetchFileSave* file_save);

typedef enum : uint8_t {
    FetchLoaderDoneStatusSuccess = 0,
    FetchLoaderDoneStatusFailure = 1,
    FetchLoaderDoneStatusAbort = 2,
    FetchLoaderDoneStatusTooLarge = 3, /* the body would pass the loader's size limit */
} FetchLoaderDoneStatus;

/* Loader callbacks: status and state on the loader's thread "FetchLoader"; done on "Init",
 * where it must not block. */
typedef void (*FetchLoaderStatusCallback)(const FetchLoaderStatus* status, void* context);
typedef void (*FetchLoaderStateCallback)(const TizoString* text, void* context);
typedef void (*FetchLoaderDoneCallback)(FetchLoaderDoneStatus status, void* context);

typedef struct FetchLoader FetchLoader;

FetchLoader* fetch_loader_alloc(void);
/* The loader must be idle. */
void fetch_loader_free(FetchLoader* loader);
void fetch_loader_set_status_callback(FetchLoader* loader, FetchLoaderStatusCallback callback, void* context);
void fetch_loader_set_state_callback(FetchLoader* loader, FetchLoaderStateCallback callback, void* context);
void fetch_loader_set_done_callback(FetchLoader* loader, FetchLoaderDoneCallback callback, void* context);
/* The most bytes a body may have (0: no limit), for the next run: a body announced longer ends
 * the download before anything is written, one without a length ends once it would pass the
 * limit; either ends with TooLarge and its file removed. */
void fetch_loader_set_size_limit(FetchLoader* loader, uint64_t max_bytes);
/* Starts downloading url into the file path; false (and a warning) while a download runs. */
bool fetch_loader_run(FetchLoader* loader, const char* url, const char* path);
/* Stops a running download (it ends with Abort and its file removed) and waits for the loader to
 * end; one that has not ended after about 5 s is a crash. Not on "Init". */
void fetch_loader_forced_done(FetchLoader* loader);

#ifdef __cplusplus
}
#endif
