/* A request body streamed into a file as it arrives (storage write, asset upload). The body goes
 * to a temporary file beside the target, which replaces the target only once the whole body is
 * in; a failed or cut-short upload leaves the old file as it was. */
#pragma once

#include "web_server_i.h"

typedef struct {
    const char* tag; /* log tag */
    const char* start_log; /* info line with the length and the path: "... len = %u path = %s" */
    const char* done_log; /* info line once the body is in */
} HttpUploadKind;

/* From a header hook, with a checked target path: takes the connection over (its hooks, the rest
 * of its bytes) and streams Content-Length bytes (none when it is absent) into the file; bytes
 * beyond are discarded. Replies once: the success body, or 500 with the error. */
void http_upload_start(
    struct mg_connection* c, struct mg_http_message* hm, const char* target, const HttpUploadKind* kind);
