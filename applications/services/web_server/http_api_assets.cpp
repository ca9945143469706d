/* The asset area: each remote application's own folder under "/ext/user_assets". */
#include <cstring>
#include <string>

#include <storage.h>
#include <tizo.h>

#include "http_api_areas.h"
#include "http_api_paths.h"
#include "http_api_upload.h"

// Stores and removes the files of remote applications through the single path "upload". A POST is
// taken by the header callback, which checks the target and hands the transfer to
// http_upload_start; a DELETE reaches the other callback, which removes the application's whole
// folder. Both take the folder from the application_name query key, and query_app_name must accept
// it before it becomes part of a path. The area keeps no state of its own, so its alloc only
// creates the root folder and returns null.
#define TAG "HttpAssets"

namespace {

constexpr const char* kUserAssets = "/ext/user_assets";

const HttpUploadKind kUpload = {TAG, "Upload len = %u path = %s", "Closing file after upload data"};

/* An application name is one folder name. */
bool query_app_name(struct mg_http_message* hm, char* out, size_t size) {
    // Absent, empty and unreadable names all give 0 or less.
    if(mg_http_get_var(&hm->query, "application_name", out, size) <= 0) return false;
    if(strchr(out, '/') != nullptr) return false;
    char folder[64], canonical[64];
    // The root takes 16 characters, the slash one and a name from the callers' 32-byte buffers at
    // most 31, so 48 characters always fit in 64.
    snprintf(folder, sizeof(folder), "%s/%s", kUserAssets, out);
    // A name that the canonical form would alter, such as "..", is refused rather than quietly
    // turned into another folder.
    return http_api_path_canonical(folder, canonical, sizeof(canonical)) && strcmp(folder, canonical) == 0;
}

} // namespace

void* http_api_assets_alloc(void) {
    StorageRecord record;
    storage_simply_mkdir(record.storage, kUserAssets);
    return nullptr;
}

bool http_api_assets_hdr_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    (void)context;
    // False leaves the request unanswered here, which is how DELETE gets to the other callback.
    if(strcmp(path, "upload") != 0 || method != HttpMethodPost) return false;
    char app[32], file[32];
    if(!query_app_name(hm, app, sizeof(app)) || mg_http_get_var(&hm->query, "file", file, sizeof(file)) <= 0) {
        http_refuse(c, hm, 400, "Bad Request");
        return true;
    }
    std::string target = std::string(kUserAssets) + "/" + app + "/" + file;
    char canonical[96];
    /* A file name that leaves the application's folder is never opened. */
    if(!http_api_path_canonical(target.c_str(), canonical, sizeof(canonical)) || target != canonical ||
        !http_api_path_within(canonical, (std::string(kUserAssets) + "/" + app).c_str()) ||
        strcmp(canonical, (std::string(kUserAssets) + "/" + app).c_str()) == 0) {
        http_refuse(c, hm, 500, "Failed to open file for writing");
        return true;
    }
    http_upload_start(c, hm, canonical, &kUpload);
    return true;
}

bool http_api_assets_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    (void)context;
    if(strcmp(path, "upload") != 0) return false;
    if(method != HttpMethodDelete) {
        http_reply_error(c, 405, "Method Not Allowed");
        return true;
    }
    char app[32];
    if(!query_app_name(hm, app, sizeof(app))) {
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    std::string folder = std::string(kUserAssets) + "/" + app;
    StorageRecord record;
    // Tested first so that a missing folder gets its own message instead of the general delete
    // error.
    if(!storage_dir_exists(record.storage, folder.c_str())) {
        http_reply_error(c, 500, "Assets missing");
        return true;
    }
    /* All or nothing: while an upload into the folder runs (or a file in it is open) nothing
     * goes, and the late file cannot land in an emptied folder. */
    const FS_Error error = storage_common_remove_tree(record.storage, folder.c_str());
    if(error == FSE_OK) {
        http_reply_ok(c);
    } else if(error == FSE_ALREADY_OPEN) {
        http_reply_error(c, 409, "File is in use");
    } else {
        http_reply_error(c, 500, "File delete failed");
    }
    return true;
}
