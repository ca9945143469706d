/* Removal of what failed writes left behind (temporary files and folders a failing card would not
 * let their writers take away), walked with the back end on the storage thread so that no
 * request of another client comes between a check and a removal. */
#include <string>
#include <vector>

#include <ff.h>

#include "storage_i.h"
#include "storage_port.h"

#define TAG "Storage"

namespace {

struct Walk {
    StorageData* volume;
    Storage* app;
    const char* prefix; /* "/ext" or "/bkp" */
    uint32_t removed;
};

std::string volume_path(const Walk& walk, const std::string& path) {
    return std::string(walk.volume->fs_api->storage.prefix(walk.volume)) + path.substr(4);
}

struct Child {
    std::string name;
    bool is_dir;
};

/* The entries of one folder, read whole before anything in it is removed. */
FS_Error list(const Walk& walk, const std::string& path, std::vector<Child>* out) {
    File handle = {};
    StorageFile entry = {};
    entry.file = &handle;
    const std::string where = volume_path(walk, path);
    if(!walk.volume->fs_api->dir.open(walk.volume, &entry, where.c_str())) {
        walk.volume->fs_api->dir.close(walk.volume, &entry);
        return handle.error_id;
    }
    char name[FF_LFN_BUF + 1];
    FileInfo info;
    while(walk.volume->fs_api->dir.read(walk.volume, &entry, &info, name, sizeof(name))) {
        out->push_back(Child{name, file_info_is_dir(&info)});
    }
    const FS_Error error = handle.error_id == FSE_NOT_EXIST ? FSE_OK : handle.error_id;
    walk.volume->fs_api->dir.close(walk.volume, &entry);
    return error;
}

/* A leftover that a writer still uses: claimed, or open (itself or anything inside it). */
bool in_use(const Walk& walk, const std::string& path) {
    if(storage_claims_cover(walk.app, storage_path_is_inside_normalised, path.c_str())) return true;
    for(StorageFile* entry = walk.volume->files; entry; entry = entry->next) {
        if(storage_path_is_inside_normalised(path.c_str(), tizo_string_get_cstr(entry->path))) return true;
    }
    return false;
}

FS_Error remove_tree(Walk& walk, const std::string& path, bool is_dir) {
    if(is_dir) {
        std::vector<Child> children;
        FS_Error error = list(walk, path, &children);
        for(const Child& child : children) {
            if(error == FSE_OK) error = remove_tree(walk, path + "/" + child.name, child.is_dir);
        }
        if(error != FSE_OK) return error;
    }
    return walk.volume->fs_api->common.remove(walk.volume, volume_path(walk, path).c_str());
}

FS_Error sweep(Walk& walk, const std::string& path) {
    std::vector<Child> children;
    FS_Error error = list(walk, path, &children);
    for(const Child& child : children) {
        const std::string child_path = path + "/" + child.name;
        FS_Error result = FSE_OK;
        if(!storage_is_leftover_name(child.name.c_str())) {
            if(child.is_dir) result = sweep(walk, child_path);
        } else if(!in_use(walk, child_path)) {
            result = remove_tree(walk, child_path, child.is_dir);
            if(result == FSE_OK) walk.removed++;
        }
        if(error == FSE_OK) error = result;
    }
    return error;
}

} // namespace

extern "C" {

FS_Error storage_remove_leftovers(Storage* app, StorageData* volume, const char* prefix) {
    if(volume->status != StorageStatusOK) return FSE_NOT_READY;
    if(volume->read_only) return FSE_DENIED;
    Walk walk = {volume, app, prefix, 0};
    const FS_Error error = sweep(walk, prefix);
    if(walk.removed > 0) {
        volume->timestamp = storage_port_timestamp();
        TIZO_LOG_W(TAG, "Removed %lu leftovers of failed writes on %s", (unsigned long)walk.removed, prefix);
    }
    if(error != FSE_OK) TIZO_LOG_E(TAG, "Leftovers of failed writes on %s: %s", prefix, storage_error_get_desc(error));
    return error;
}

} // extern "C"
