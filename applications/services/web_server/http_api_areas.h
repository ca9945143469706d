/* The API areas' rows of the API root's table. */
#pragma once

#include <storage.h>
#include <tizo.h>

#include "web_server_i.h"

/* The storage record, held for one request's file work (the server blocks on it meanwhile). */
struct StorageRecord {
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    ~StorageRecord() {
        tizo_record_close(RECORD_STORAGE);
    }
};

void* http_api_storage_alloc(void);
bool http_api_storage_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context);
bool http_api_storage_hdr_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context);

/* Makes "/ext/user_assets". */
void* http_api_assets_alloc(void);
bool http_api_assets_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context);
bool http_api_assets_hdr_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context);

/* The Mivo timer area (the Mivo API module's "snapshot" and "profiles/<slot>"). */
void* http_api_mivo_alloc(void);
bool http_api_mivo_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context);

/* The input area (the input API module's POST toggle and key-holding WebSocket). */
void* http_api_input_alloc(void);
bool http_api_input_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context);
