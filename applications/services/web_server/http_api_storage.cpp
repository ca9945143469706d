/* The storage area: list, read, write, rename and remove under "/ext". */
#include <cstring>
#include <string>

#include <mongoose_glue.h>
#include <storage.h>
#include <tizo.h>

#include "http_api_areas.h"
#include "http_api_paths.h"
#include "http_api_upload.h"

#define TAG "HttpStorage"

namespace {

/* The query value of a path (at most 63 characters) in canonical form, if the use is allowed. */
bool query_path(struct mg_http_message* hm, const char* name, HttpPathUse use, char* out, size_t size) {
    char raw[64];
    if(mg_http_get_var(&hm->query, name, raw, sizeof(raw)) < 0) return false;
    return http_api_path_canonical(raw, out, size) && http_api_path_allowed(out, use);
}

/* A storage failure as the client can act on it: its own request (400), a path that is not there
 * (404), something in the way (409: it exists, or another client holds it), or the storage
 * itself (500, with the storage's text). A refusal by the file system is the storage's: the
 * routes never reach a read-only volume, so it is a full one (no room for a folder's entry). */
void reply_storage_error(struct mg_connection* c, FS_Error error) {
    switch(error) {
    case FSE_NOT_EXIST: return http_reply_error(c, 404, storage_error_get_desc(error));
    case FSE_EXIST:
    case FSE_ALREADY_OPEN: return http_reply_error(c, 409, storage_error_get_desc(error));
    case FSE_INVALID_NAME:
    case FSE_INVALID_PARAMETER: return http_reply_error(c, 400, "Bad Request");
    default: return http_reply_error(c, 500, storage_error_get_desc(error));
    }
}

void reply_status(struct mg_connection* c) {
    StorageRecord record;
    uint64_t total = 0, free_bytes = 0;
    const FS_Error error = storage_common_fs_info(record.storage, STORAGE_EXT_PATH_PREFIX, &total, &free_bytes, nullptr);
    if(error != FSE_OK) return reply_storage_error(c, error);
    mg_http_reply(c, 200, HTTP_JSON_HEADERS, "{\"used_bytes\":%llu,\"free_bytes\":%llu,\"total_bytes\":%llu}\n",
        (unsigned long long)(total - free_bytes), (unsigned long long)free_bytes, (unsigned long long)total);
}

/* Prints one JSON text value, escaped (names may hold quotes and backslashes). */
std::string json_text(const char* text) {
    char* quoted = mg_mprintf("%m", MG_ESC(text));
    std::string out = quoted != nullptr ? quoted : "\"\"";
    mg_free(quoted);
    return out;
}

void reply_list(struct mg_connection* c, const char* path) {
    StorageRecord record;
    File* dir = storage_file_alloc(record.storage);
    if(!storage_dir_open(dir, path)) {
        const FS_Error error = storage_file_get_error(dir);
        storage_file_free(dir);
        return reply_storage_error(c, error);
    }
    std::string items;
    FileInfo info;
    char name[256];
    while(storage_dir_read(dir, &info, name, sizeof(name))) {
        if(!items.empty()) items += ",";
        if(file_info_is_dir(&info)) {
            items += "{\"type\":\"dir\",\"name\":" + json_text(name) + "}";
        } else {
            items += "{\"type\":\"file\",\"name\":" + json_text(name) + ",\"size\":" + std::to_string(info.size) + "}";
        }
    }
    /* The end of the folder reads as "not exist"; anything else cut the listing short. */
    const FS_Error error = storage_file_get_error(dir);
    storage_file_free(dir);
    if(error != FSE_NOT_EXIST) return reply_storage_error(c, error);
    mg_http_reply(c, 200, HTTP_JSON_HEADERS, "{\"list\":[%s]}\n", items.c_str());
}

void reply_read(struct mg_connection* c, struct mg_http_message* hm, const char* path) {
    {
        StorageRecord record;
        FileInfo info = {};
        const FS_Error found = storage_common_stat(record.storage, path, &info);
        if(found != FSE_OK) return reply_storage_error(c, found);
        if(file_info_is_dir(&info)) return http_reply_error(c, 400, "Bad Request");
        /* A file another client writes (an upload's temporary file, say) is refused at once. */
        File* probe = storage_file_alloc(record.storage);
        const FS_Error opened = storage_file_try_open(probe, path, FSAM_READ, FSOM_OPEN_EXISTING) ?
                                    FSE_OK :
                                    storage_file_get_error(probe);
        storage_file_free(probe);
        if(opened == FSE_ALREADY_OPEN) return http_reply_error(c, 409, "File is in use");
        if(opened != FSE_OK) return reply_storage_error(c, opened);
    }
    /* The name goes into a quoted header value. */
    std::string name = strrchr(path, '/') + 1;
    for(char& ch : name) {
        if(ch == '"' || ch == '\\') ch = '_';
    }
    std::string headers = "Content-Disposition: attachment; filename=\"" + name + "\"\r\n";
    struct mg_http_serve_opts opts = {};
    opts.extra_headers = headers.c_str();
    opts.mime_types = "*=application/octet-stream";
    opts.fs = http_fs_get();
    mg_http_serve_file(c, hm, path, &opts);
}

void reply_rename(struct mg_connection* c, struct mg_http_message* hm, const char* path) {
    char new_path[64];
    if(!query_path(hm, "new_path", HttpPathWrite, new_path, sizeof(new_path))) return http_reply_error(c, 400, "Bad Request");
    StorageRecord record;
    /* The rename takes a missing source for a bad name: it is looked for first. */
    FS_Error error = storage_common_stat(record.storage, path, nullptr);
    if(error == FSE_OK) error = storage_common_rename(record.storage, path, new_path);
    if(error == FSE_OK) return http_reply_ok(c);
    reply_storage_error(c, error);
}

/* All or nothing: a folder with anything under it open or being written is refused whole (409),
 * never emptied of what was not in use. */
void reply_remove(struct mg_connection* c, const char* path) {
    StorageRecord record;
    const FS_Error error = storage_common_remove_tree(record.storage, path);
    if(error == FSE_OK) return http_reply_ok(c);
    reply_storage_error(c, error);
}

const HttpUploadKind kWrite = {TAG, "Write len = %u path = %s", "Closing file after write data"};

} // namespace

void* http_api_storage_alloc(void) {
    return nullptr;
}

bool http_api_storage_hdr_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    (void)context;
    if(strcmp(path, "write") != 0) return false;
    if(method != HttpMethodPost) {
        http_refuse(c, hm, 405, "Method Not Allowed");
        return true;
    }
    char target[64];
    if(!query_path(hm, "path", HttpPathWrite, target, sizeof(target)) || strcmp(target, STORAGE_EXT_PATH_PREFIX) == 0) {
        http_refuse(c, hm, 400, "Bad Request");
        return true;
    }
    http_upload_start(c, hm, target, &kWrite);
    return true;
}

bool http_api_storage_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    (void)context;
    struct Row {
        const char* name;
        HttpMethod method;
        HttpPathUse use;
    };
    static const Row rows[] = {
        {"read", HttpMethodGet, HttpPathRead},
        {"remove", HttpMethodDelete, HttpPathRemove},
        {"mkdir", HttpMethodPost, HttpPathWrite},
        {"rename", HttpMethodPost, HttpPathRemove},
        {"list", HttpMethodGet, HttpPathList},
        {"status", HttpMethodGet, HttpPathList},
    };
    const Row* row = nullptr;
    for(const Row& r : rows) {
        if(strcmp(path, r.name) == 0) row = &r;
    }
    if(row == nullptr) return false;
    if(method != row->method) {
        http_reply_error(c, 405, "Method Not Allowed");
        return true;
    }
    if(strcmp(row->name, "status") == 0) {
        reply_status(c);
        return true;
    }
    char target[64];
    if(!query_path(hm, "path", row->use, target, sizeof(target))) {
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    if(strcmp(row->name, "list") == 0) {
        reply_list(c, target);
    } else if(strcmp(row->name, "read") == 0) {
        reply_read(c, hm, target);
    } else if(strcmp(row->name, "mkdir") == 0) {
        StorageRecord record;
        const FS_Error error = storage_common_mkdir(record.storage, target);
        if(error == FSE_OK) http_reply_ok(c);
        else reply_storage_error(c, error);
    } else if(strcmp(row->name, "rename") == 0) {
        reply_rename(c, hm, target);
    } else {
        reply_remove(c, target);
    }
    return true;
}
