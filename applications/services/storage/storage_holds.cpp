/* One writer per path: the paths writers hold from before their first write to the move of what
 * they wrote into place, the checks every other change of a path makes against them, and the
 * removal of a whole tree in one request. All on the storage thread, so that nothing of another
 * client comes between a check and the change it allows. */
#include <string>
#include <vector>

#include <ff.h>

#include "storage_i.h"
#include "storage_port.h"

namespace {

/* Either lies inside the other, or both are one. */
bool overlaps(const char* a, const char* b) {
    return storage_path_is_inside_normalised(a, b) || storage_path_is_inside_normalised(b, a);
}

bool open_for_writing_around(Storage* app, const char* path) {
    for(StorageData& volume : app->storage) {
        for(StorageFile* entry = volume.files; entry; entry = entry->next) {
            if((entry->access_mode & FSAM_WRITE) && overlaps(path, tizo_string_get_cstr(entry->path))) return true;
        }
    }
    return false;
}

std::string volume_path(StorageData* volume, const std::string& path) {
    return std::string(volume->fs_api->storage.prefix(volume)) + path.substr(4);
}

struct Child {
    std::string name;
    bool is_dir;
};

/* The entries of one folder, read whole before anything in it is removed. */
FS_Error list(StorageData* volume, const std::string& path, std::vector<Child>* out) {
    File handle = {};
    StorageFile entry = {};
    entry.file = &handle;
    const std::string where = volume_path(volume, path);
    if(!volume->fs_api->dir.open(volume, &entry, where.c_str())) {
        volume->fs_api->dir.close(volume, &entry);
        return handle.error_id;
    }
    static_assert(FF_LFN_BUF + 1 == STORAGE_NAME_SIZE, "the clients' name buffers hold the file system's longest name");
    char name[FF_LFN_BUF + 1];
    FileInfo info;
    while(volume->fs_api->dir.read(volume, &entry, &info, name, sizeof(name))) {
        out->push_back(Child{name, file_info_is_dir(&info)});
    }
    const FS_Error error = handle.error_id == FSE_NOT_EXIST ? FSE_OK : handle.error_id;
    volume->fs_api->dir.close(volume, &entry);
    return error;
}

FS_Error remove_entries(StorageData* volume, const std::string& path, bool is_dir) {
    if(is_dir) {
        std::vector<Child> children;
        FS_Error error = list(volume, path, &children);
        for(const Child& child : children) {
            if(error == FSE_OK) error = remove_entries(volume, path + "/" + child.name, child.is_dir);
        }
        if(error != FSE_OK) return error;
    }
    return volume->fs_api->common.remove(volume, volume_path(volume, path).c_str());
}

} // namespace

extern "C" {

FS_Error storage_hold_add(Storage* app, const char* path, const char* temporary) {
    if(storage_hold_covers(app, path) || open_for_writing_around(app, path)) return FSE_ALREADY_OPEN;
    StorageHold* hold = static_cast<StorageHold*>(tizo_malloc(sizeof(StorageHold)));
    hold->path = tizo_string_alloc_set_str(path);
    hold->temporary = tizo_string_alloc_set_str(temporary);
    hold->next = app->holds;
    app->holds = hold;
    return FSE_OK;
}

void storage_hold_release(Storage* app, const char* temporary) {
    for(StorageHold** link = &app->holds; *link; link = &(*link)->next) {
        StorageHold* hold = *link;
        if(!storage_path_equal_normalised(tizo_string_get_cstr(hold->temporary), temporary)) continue;
        *link = hold->next;
        tizo_string_free(hold->path);
        tizo_string_free(hold->temporary);
        tizo_free(hold);
        /* Writers that met the hold wait for a close to try again. */
        StorageEvent event = {StorageEventTypeFileClose};
        tizo_pubsub_publish(app->endpoint.pubsub, &event);
        return;
    }
}

bool storage_hold_covers(Storage* app, const char* path) {
    for(StorageHold* hold = app->holds; hold; hold = hold->next) {
        if(overlaps(path, tizo_string_get_cstr(hold->path))) return true;
    }
    return false;
}

FS_Error storage_hold_check_move(Storage* app, const char* old_path, const char* new_path) {
    for(StorageHold* hold = app->holds; hold; hold = hold->next) {
        const char* held = tizo_string_get_cstr(hold->path);
        if(overlaps(old_path, held)) return FSE_ALREADY_OPEN;
        if(!overlaps(new_path, held)) continue;
        const bool own = storage_path_equal_normalised(new_path, held) &&
                         storage_path_equal_normalised(old_path, tizo_string_get_cstr(hold->temporary));
        if(!own) return FSE_ALREADY_OPEN;
    }
    return FSE_OK;
}

bool storage_tree_in_use(Storage* app, StorageData* volume, const char* path) {
    if(storage_hold_covers(app, path)) return true;
    for(StorageFile* entry = volume->files; entry; entry = entry->next) {
        if(storage_path_is_inside_normalised(path, tizo_string_get_cstr(entry->path))) return true;
    }
    return false;
}

FS_Error storage_tree_removable(Storage* app, StorageData* volume, const char* path, FileInfo* info) {
    const std::string where = volume_path(volume, path);
    FS_Error error = volume->fs_api->common.stat(volume, where.c_str(), info);
    if(error != FSE_OK) return error;
    if(storage_tree_in_use(app, volume, path)) return FSE_ALREADY_OPEN;
    if(volume->read_only) return FSE_DENIED;
    return FSE_OK;
}

FS_Error storage_remove_tree(Storage* app, StorageData* volume, const char* path) {
    FileInfo info;
    const FS_Error error = storage_tree_removable(app, volume, path, &info);
    if(error != FSE_OK) return error;
    volume->timestamp = storage_port_timestamp();
    return remove_entries(volume, path, file_info_is_dir(&info));
}

} // extern "C"
