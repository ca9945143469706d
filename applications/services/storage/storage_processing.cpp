/* Handling of one request on the storage thread: aliases, routing, the open lists, read-only and
 * busy volumes, timestamps and the close events. */
#include <cstring>

#include "storage_i.h"
#include "storage_port.h"

#define TAG "StorageProcessing"

namespace {

const char* const kAppsData = "/ext/apps_data";
const char* const kAppsAssets = "/ext/apps_assets";

// The stamp is what StorageCommandCommonTimestamp reports. The write paths set it before the back
// end runs, so it moves even when the operation then fails.
void touch(StorageData* storage) {
    storage->timestamp = storage_port_timestamp();
}

/* True when path begins with the alias word as a whole component ("/data", "/data/x"), so that
 * "/database" is not read as the data folder of an application "clockbase". */
bool has_alias(const char* path, const char* alias) {
    size_t n = strlen(alias);
    return strncmp(path, alias, n) == 0 && (path[n] == 0 || path[n] == '/');
}

/* The volume path of an aliased path in app->path_storage: "/ext/apps/x" becomes "1://apps/x". */
const char* cstr_storage_path(Storage* app, StorageData* storage, const char* path) {
    tizo_string_set_str(app->path_storage, storage->fs_api->storage.prefix(storage));
    // Skips the four characters of the volume's root: "/ext/apps/x" adds "/apps/x" to the prefix.
    // The path must therefore be resolved already, with its volume at the front.
    tizo_string_cat_str(app->path_storage, path + 4);
    // The pointer is good only until the next call, which builds its result in the same string.
    return tizo_string_get_cstr(app->path_storage);
}

// Rewrites path in place. For a thread whose application id is "clock", "/data/cfg" becomes
// "/ext/apps_data/clock/cfg"; the assets alias works the same way under its own folder. A path
// without an alias stays as it is and still gives FSE_OK. The check of the path runs first, on the
// text as the caller gave it, so a refused path is left unchanged.
FS_Error storage_process_alias(Storage* app, TizoString* path, TizoThreadId thread_id, bool create_folders) {
    if(!storage_path_is_safe(tizo_string_get_cstr(path))) return FSE_INVALID_NAME;
    const char* appid = tizo_thread_get_appid(thread_id);
    if(has_alias(tizo_string_get_cstr(path), STORAGE_APP_DATA_PATH_PREFIX)) {
        TizoString* folder = tizo_string_alloc_printf("%s/%s", kAppsData, appid);
        tizo_string_replace_at(path, 0, strlen(STORAGE_APP_DATA_PATH_PREFIX), tizo_string_get_cstr(folder));
        StorageData* external = &app->storage[ST_EXT];
        // Only the data alias makes its folder, and only on a mounted external volume. The results
        // of mkdir are not looked at: the alias resolves either way, and the request itself then
        // meets whatever the volume holds.
        if(create_folders && external->status == StorageStatusOK) {
            const char* folder_path = tizo_string_get_cstr(folder);
            if(external->fs_api->common.stat(external, cstr_storage_path(app, external, folder_path), nullptr) != FSE_OK) {
                // The parent comes first, since it may be missing as well; where it exists
                // already, this call changes nothing that matters to the next one.
                external->fs_api->common.mkdir(external, cstr_storage_path(app, external, kAppsData));
                external->fs_api->common.mkdir(external, cstr_storage_path(app, external, folder_path));
            }
        }
        tizo_string_free(folder);
    } else if(has_alias(tizo_string_get_cstr(path), STORAGE_APP_ASSETS_PATH_PREFIX)) {
        TizoString* folder = tizo_string_alloc_printf("%s/%s", kAppsAssets, appid);
        tizo_string_replace_at(path, 0, strlen(STORAGE_APP_ASSETS_PATH_PREFIX), tizo_string_get_cstr(folder));
        tizo_string_free(folder);
    }
    return FSE_OK;
}

/* The volume path of the path route() resolved. */
const char* aliased_volume_path(Storage* app, StorageData* storage) {
    return cstr_storage_path(app, storage, tizo_string_get_cstr(app->path_aliased));
}

/* Resolves path into app->path_aliased and chooses its volume. needs_mount: a volume that is not
 * mounted is FSE_NOT_READY. */
FS_Error route(Storage* app, const char* path, TizoThreadId thread_id, bool create_folders, bool needs_mount,
    StorageData** out) {
    *out = nullptr;
    // The resolved path stays in app->path_aliased after the return, and aliased_volume_path() and
    // the checks in the callers read it there. A second route() overwrites it, so a caller that
    // needs two paths must copy the first.
    tizo_string_set_str(app->path_aliased, path ? path : "");
    FS_Error error = storage_process_alias(app, app->path_aliased, thread_id, create_folders);
    if(error != FSE_OK) return error;
    StorageType type = storage_get_type_by_path(tizo_string_get_cstr(app->path_aliased));
    if(type == ST_MAX) return FSE_INVALID_NAME;
    StorageData* storage = &app->storage[type];
    // Format, mount and status requests pass needs_mount as false, because they have to reach a
    // volume that is not mounted.
    if(needs_mount && storage->status != StorageStatusOK) return FSE_NOT_READY;
    *out = storage;
    return FSE_OK;
}

// Two readers may share a path; any other pairing on it conflicts. Access mode 0 never equals
// FSAM_READ, so callers pass it to ask whether the path has an entry of any kind. A directory is
// opened with 0 too, which means a second open of the same directory is refused while the first
// lasts.
bool storage_path_already_open(StorageData* storage, const char* path, FS_AccessMode access_mode) {
    for(StorageFile* entry = storage->files; entry; entry = entry->next) {
        if(!storage_path_equal_normalised(tizo_string_get_cstr(entry->path), path)) continue;
        if(access_mode == FSAM_READ && entry->access_mode == FSAM_READ) continue;
        return true;
    }
    return false;
}

StorageFile* push_entry(Storage* app, StorageData* storage, File* file, const char* path, FS_AccessMode access_mode) {
    StorageFile* entry = static_cast<StorageFile*>(tizo_malloc(sizeof(StorageFile)));
    entry->file = file;
    // Id 0 marks a handle without an entry, so a counter that wraps to 0 moves on to 1.
    if(++app->next_file_id == 0) app->next_file_id = 1;
    entry->id = app->next_file_id;
    // The entry owns this string and remove_entry() frees it. The path passed in is the shared
    // app->path_aliased, which the next request overwrites.
    entry->path = tizo_string_alloc_set_str(path);
    entry->access_mode = access_mode;
    entry->next = storage->files;
    storage->files = entry;
    file->file_id = entry->id;
    return entry;
}

// Walks the links rather than the entries, so the head of the list is unlinked like any other. The
// entry is freed here and must not be used afterwards.
void remove_entry(StorageData* storage, StorageFile* entry) {
    for(StorageFile** link = &storage->files; *link; link = &(*link)->next) {
        if(*link != entry) continue;
        *link = entry->next;
        tizo_string_free(entry->path);
        tizo_free(entry);
        return;
    }
}

// A handle does not say which volume it is on, so all of them are searched. Both the id and the
// File address must match: a stale id in a reused File finds nothing, and neither does id 0, which
// push_entry() never gives out.
StorageFile* find_entry(Storage* app, File* file, StorageData** out) {
    for(StorageData& storage : app->storage) {
        for(StorageFile* entry = storage.files; entry; entry = entry->next) {
            if(entry->id == file->file_id && entry->file == file) {
                *out = &storage;
                return entry;
            }
        }
    }
    *out = nullptr;
    return nullptr;
}

/* The entry of a handle for a request of the given kind; the handle's error otherwise. A file
 * request on a directory handle (or the reverse) is refused, not handed to the wrong object. */
StorageFile* entry_for(Storage* app, File* file, FileType kind, StorageData** storage) {
    StorageFile* entry = find_entry(app, file, storage);
    if(!entry || file->type != kind) {
        file->error_id = FSE_INVALID_PARAMETER;
        return nullptr;
    }
    return entry;
}

// Asked before each write, truncate and sync as well as at open, so a volume that turns read-only
// stops handles that were opened earlier. As it also stamps the volume, call it only when the
// operation is about to run.
bool writable(File* file, StorageData* storage) {
    if(storage->read_only) {
        file->error_id = FSE_DENIED;
        return false;
    }
    touch(storage);
    return true;
}

/* Open files and directories, or a writer that holds a path on the volume between the close of
 * its temporary and the move. */
bool volume_busy(Storage* app, StorageData* storage) {
    if(storage->files != nullptr) return true;
    for(StorageHold* hold = app->holds; hold; hold = hold->next) {
        const StorageType type = storage_get_type_by_path(tizo_string_get_cstr(hold->path));
        if(type != ST_MAX && &app->storage[type] == storage) return true;
    }
    return false;
}

/* Routes an open of a file (its access mode) or a directory (access mode 0) and pushes its
 * entry; the handle's error and NULL when it is refused first. */
StorageFile* open_entry(Storage* app, File* file, const char* path, TizoThreadId thread_id, FS_AccessMode access_mode,
    StorageData** storage) {
    // Cleared before the first check, so that after a refusal close_handle() finds no entry for
    // this handle, not even one left from an earlier use.
    file->file_id = 0;
    // The folder of the "/data" alias is made here for an open of any kind, a read included.
    FS_Error error = route(app, path, thread_id, true, true, storage);
    if(error != FSE_OK) {
        file->error_id = error;
        return nullptr;
    }
    const char* aliased = tizo_string_get_cstr(app->path_aliased);
    /* A path another writer holds is written by that writer alone until its move. */
    if(storage_path_already_open(*storage, aliased, access_mode) ||
       ((access_mode & FSAM_WRITE) && storage_hold_covers(app, aliased))) {
        file->error_id = FSE_ALREADY_OPEN;
        return nullptr;
    }
    // Comes after the conflict checks, so a refused open leaves the timestamp alone.
    if((access_mode & FSAM_WRITE) && !writable(file, *storage)) return nullptr;
    return push_entry(app, *storage, file, aliased, access_mode);
}

bool file_open(Storage* app, SADataFOpen* data) {
    StorageData* storage;
    // The entry is on the list before the back end opens the file. If the back end then fails, the
    // entry stays there and goes on blocking the path until close_handle() removes it, so a failed
    // open needs its close too.
    StorageFile* entry = open_entry(app, data->file, data->path, data->thread_id, data->access_mode, &storage);
    return entry && storage->fs_api->file.open(
                        storage, entry, aliased_volume_path(app, storage), data->access_mode, data->open_mode);
}

bool dir_open(Storage* app, SADataDOpen* data) {
    StorageData* storage;
    StorageFile* entry = open_entry(app, data->file, data->path, data->thread_id, (FS_AccessMode)0, &storage);
    return entry && storage->fs_api->dir.open(storage, entry, aliased_volume_path(app, storage));
}

/* A change of one path: refused on a read-only volume, stamped before the back end runs. */
FS_Error change_path(Storage* app, StorageData* storage, FS_Error (*change)(StorageData*, const char*)) {
    if(storage->read_only) return FSE_DENIED;
    touch(storage);
    return change(storage, aliased_volume_path(app, storage));
}

// The back end closes first, while the entry still exists; then the entry is freed and the handle
// loses its id. A false result from the back end is passed on, but the entry goes all the same, so
// a failed close does not keep the path blocked.
bool close_handle(Storage* app, File* file) {
    StorageData* storage;
    StorageFile* entry = find_entry(app, file, &storage);
    if(!entry || (file->type != FileTypeOpenDir && file->type != FileTypeOpenFile)) {
        /* An open refused before it got an entry leaves nothing to close: the handle is closed
         * all the same, so it can be opened again. */
        file->error_id = FSE_INVALID_PARAMETER;
        file->type = FileTypeClosed;
        return false;
    }
    StorageEvent event;
    bool result;
    if(file->type == FileTypeOpenDir) {
        result = storage->fs_api->dir.close(storage, entry);
        event.type = StorageEventTypeDirClose;
    } else {
        result = storage->fs_api->file.close(storage, entry);
        event.type = StorageEventTypeFileClose;
    }
    remove_entry(storage, entry);
    file->file_id = 0;
    // Published once the entry is gone, so an open made in answer to the event no longer meets it
    // in storage_path_already_open().
    tizo_pubsub_publish(app->endpoint.pubsub, &event);
    file->type = FileTypeClosed;
    return result;
}

// Needs two resolved paths at once, so it works on strings of its own instead of using route(). A
// path that is refused, belongs to no volume or lies on another volume than its partner gives
// false, as does a volume that is not mounted. No folders are made, because a comparison should
// leave nothing behind.
bool equivalent_path(Storage* app, SADataCEquivPath* data) {
    TizoString* path1 = tizo_string_alloc_set_str(data->path1 ? data->path1 : "");
    TizoString* path2 = tizo_string_alloc_set_str(data->path2 ? data->path2 : "");
    bool result = false;
    if(storage_process_alias(app, path1, data->thread_id, false) == FSE_OK &&
       storage_process_alias(app, path2, data->thread_id, false) == FSE_OK) {
        StorageType type1 = storage_get_type_by_path(tizo_string_get_cstr(path1));
        StorageType type2 = storage_get_type_by_path(tizo_string_get_cstr(path2));
        if(type1 != ST_MAX && type1 == type2 && app->storage[type1].status == StorageStatusOK) {
            StorageData* storage = &app->storage[type1];
            if(data->check_subdir) {
                result = storage_path_is_inside_normalised(tizo_string_get_cstr(path1), tizo_string_get_cstr(path2));
            } else {
                // The back end gets the resolved paths here, "/ext/..." and not the volume form.
                result = storage->fs_api->common.equivalent_path(
                    tizo_string_get_cstr(path1), tizo_string_get_cstr(path2));
            }
        }
    }
    tizo_string_free(path1);
    tizo_string_free(path2);
    return result;
}

// Serves two cases. A plain rename has no remove_after. For the last step of a move across
// volumes, old_path is the finished copy on the target volume, new_path its final place, and
// remove_after the original, which goes only when the rename has worked.
FS_Error rename_within_volume(Storage* app, SADataCRename* data) {
    /* The source a move across volumes removes once its copy is in place, routed first: the
     * routes below share one buffer. */
    StorageData* source_volume = nullptr;
    TizoString* source = nullptr;
    if(data->remove_after) {
        const FS_Error routed = route(app, data->remove_after, data->thread_id, false, true, &source_volume);
        if(routed != FSE_OK) return routed;
        source = tizo_string_alloc_set(app->path_aliased);
    }
    StorageData* storage;
    FS_Error error = route(app, data->old_path, data->thread_id, false, true, &storage);
    if(error != FSE_OK) {
        if(source) tizo_string_free(source);
        return error;
    }
    // Copied because the next route() reuses the buffer. After that call app->path_aliased holds
    // the new path, and everything below relies on it.
    TizoString* old_path = tizo_string_alloc_set(app->path_aliased);
    StorageData* target;
    // Only the new path may create the application's folder; for the old path and the source a
    // missing folder simply means there is nothing to move.
    error = route(app, data->new_path, data->thread_id, true, true, &target);
    // From here on each step runs only while error is FSE_OK, so the first refusal is the one
    // reported and all ways lead to the cleanup at the end.
    if(error == FSE_OK && target != storage) error = FSE_NOT_IMPLEMENTED;
    /* An open handle on either path would be left pointing at a moved or removed object. */
    if(error == FSE_OK && (storage_path_already_open(storage, tizo_string_get_cstr(old_path), (FS_AccessMode)0) ||
                              storage_path_already_open(storage, tizo_string_get_cstr(app->path_aliased),
                                  (FS_AccessMode)0))) {
        error = FSE_ALREADY_OPEN;
    }
    if(error == FSE_OK) {
        error = storage_hold_check_move(app, tizo_string_get_cstr(old_path), tizo_string_get_cstr(app->path_aliased));
    }
    /* A handle inside a moved directory would keep its old path: the move waits for none and is
     * refused whole, as a removal of the tree is. */
    if(error == FSE_OK && storage_tree_in_use(app, storage, tizo_string_get_cstr(old_path))) error = FSE_ALREADY_OPEN;
    if(error == FSE_OK && storage->read_only) error = FSE_DENIED;
    /* All of it on this thread, no other request between: the source is looked at before the
     * copy moves, so that a source that cannot go leaves the target as it was, and the copy in
     * place is never removed for a source that stays (the worst left is both). */
    FileInfo source_info;
    if(error == FSE_OK && source) error = storage_tree_removable(app, source_volume, tizo_string_get_cstr(source), &source_info);
    if(error == FSE_OK) {
        touch(storage);
        /* cstr_storage_path() has one buffer: the old path's volume form is kept apart. */
        TizoString* old_volume = tizo_string_alloc_set_str(cstr_storage_path(app, storage, tizo_string_get_cstr(old_path)));
        error = storage->fs_api->common.rename(
            storage, tizo_string_get_cstr(old_volume), aliased_volume_path(app, storage), data->replace);
        tizo_string_free(old_volume);
    }
    // An error at this point comes back to the caller although the rename itself is done and the
    // new path is in place.
    if(error == FSE_OK && source) error = storage_remove_tree(app, source_volume, tizo_string_get_cstr(source));
    tizo_string_free(old_path);
    if(source) tizo_string_free(source);
    return error;
}

/* A writer's hold: the path and its temporary resolved as the writer's own requests are. A path
 * that routes nowhere is not held (its writes fail by themselves) and says why. */
FS_Error hold(Storage* app, SADataCHold* data) {
    StorageData* storage;
    FS_Error error = route(app, data->path, data->thread_id, false, true, &storage);
    if(error != FSE_OK) return error;
    TizoString* temporary = tizo_string_alloc_set_str(data->temporary ? data->temporary : "");
    error = storage_process_alias(app, temporary, data->thread_id, false);
    // app->path_aliased still holds the path routed above, because resolving the temporary changed
    // only its own string.
    if(error == FSE_OK) error = storage_hold_add(app, tizo_string_get_cstr(app->path_aliased), tizo_string_get_cstr(temporary));
    tizo_string_free(temporary);
    return error;
}

// The hold is found by its temporary, not by its path. The alias is resolved through the calling
// thread's application, so the release must come with the same temporary from the same application
// as the hold did. A temporary that cannot be resolved releases nothing, and the caller is not
// told.
void release(Storage* app, SADataCHold* data) {
    TizoString* temporary = tizo_string_alloc_set_str(data->temporary ? data->temporary : "");
    if(storage_process_alias(app, temporary, data->thread_id, false) == FSE_OK) {
        storage_hold_release(app, tizo_string_get_cstr(temporary));
    }
    tizo_string_free(temporary);
}

FS_Error volume_request(Storage* app, StorageCommand command, SAData* data) {
    StorageData* storage;
    // The info request carries its arguments in data->sdinfo, the other four in data->path.
    const char* path = command == StorageCommandSDInfo ? data->sdinfo.path : data->path.path;
    TizoThreadId thread_id = command == StorageCommandSDInfo ? data->sdinfo.thread_id : data->path.thread_id;
    bool needs_mount = command == StorageCommandSDUnmount || command == StorageCommandSDInfo;
    FS_Error error = route(app, path, thread_id, false, needs_mount, &storage);
    if(error != FSE_OK) return error;
    // Answered from the stored status alone, without asking the back end. Any state other than OK
    // and not ready is reported as FSE_INTERNAL.
    if(command == StorageCommandSDStatus) {
        if(storage->status == StorageStatusOK) return FSE_OK;
        if(storage->status == StorageStatusNotReady) return FSE_NOT_READY;
        return FSE_INTERNAL;
    }
    // Handled before the two checks below, so it also works on a read-only volume and while files
    // are open.
    if(command == StorageCommandSDInfo) {
        error = storage->fs_api->storage.info(storage, data->sdinfo.info);
        touch(storage);
        return error;
    }
    if(storage->read_only) return FSE_DENIED;
    /* Open files and directories would point into a volume that is no longer theirs. */
    if(volume_busy(app, storage)) return FSE_ALREADY_OPEN;
    switch(command) {
    case StorageCommandSDFormat:
        error = storage->fs_api->storage.format(storage);
        break;
    case StorageCommandSDUnmount:
        error = storage->fs_api->storage.unmount(storage);
        break;
    // Only a mount can arrive here, since status and info have returned above.
    default:
        error = storage->fs_api->storage.mount(storage);
        break;
    }
    // Stamped whether or not the back end succeeded, as a failed format or unmount may still have
    // changed the volume.
    touch(storage);
    return error;
}

// Takes "/" and nothing else, because the request concerns all volumes and not one that route()
// could choose. Both loops finish before the partitioning starts, so one read-only or busy volume
// refuses it with nothing changed; read-only is reported ahead of busy. Afterwards all volumes are
// stamped, even after an error.
FS_Error make_partitions(Storage* app, SADataPath* data) {
    if(!data->path || strcmp(data->path, "/") != 0) return FSE_INVALID_NAME;
    for(StorageData& storage : app->storage) {
        if(storage.read_only) return FSE_DENIED;
    }
    for(StorageData& storage : app->storage) {
        if(volume_busy(app, &storage)) return FSE_ALREADY_OPEN;
    }
    FS_Error error = storage_ext_mk_partititons();
    for(StorageData& storage : app->storage) touch(&storage);
    return error;
}

// Syncs the files opened for writing and closes nothing: entries stay on their lists. Directories,
// with access mode 0, and files open only for reading have nothing to sync.
void shutdown(Storage* app) {
    for(StorageData& storage : app->storage) {
        if(storage.read_only) continue;
        for(StorageFile* entry = storage.files; entry; entry = entry->next) {
            if(entry->access_mode & FSAM_WRITE) storage.fs_api->file.sync(&storage, entry);
        }
    }
    // Cleared after the syncs, so whoever sees the flag go down knows that they have been run.
    tizo_event_flag_clear(app->shutdown_gate, STORAGE_SHUTDOWN_GATE_OPEN);
    TIZO_LOG_I(TAG, "Storage shutdown done");
}

// Each command fills the one field of ret that belongs to it. Handle requests set a zero or false
// answer first, because entry_for() or writable() may refuse and leave only an error on the
// handle: a file read on a directory handle gives 0 bytes and FSE_INVALID_PARAMETER. Shutdown,
// path resolving and release write nothing to ret.
void handle(Storage* app, StorageCommand command, SAData* data, SAReturn* ret) {
    StorageData* storage = nullptr;
    StorageFile* entry = nullptr;
    FS_Error error;
    switch(command) {
    case StorageCommandFileOpen:
        ret->bool_value = file_open(app, &data->fopen);
        break;
    // Both commands end in the same function, which goes by the type of the handle and not by the
    // command.
    case StorageCommandFileClose:
    case StorageCommandDirClose:
        ret->bool_value = close_handle(app, data->file.file);
        break;
    case StorageCommandFileRead:
        ret->uint16_value = 0;
        if((entry = entry_for(app, data->fread.file, FileTypeOpenFile, &storage))) {
            ret->uint16_value = storage->fs_api->file.read(storage, entry, data->fread.buff, data->fread.bytes_to_read);
        }
        break;
    case StorageCommandFileWrite:
        ret->uint16_value = 0;
        // The order counts: storage is null when no entry was found, and writable() would read
        // through it.
        if((entry = entry_for(app, data->fwrite.file, FileTypeOpenFile, &storage)) &&
           writable(data->fwrite.file, storage)) {
            ret->uint16_value =
                storage->fs_api->file.write(storage, entry, data->fwrite.buff, data->fwrite.bytes_to_write);
        }
        break;
    case StorageCommandFileSeek:
        ret->bool_value = false;
        if((entry = entry_for(app, data->fseek.file, FileTypeOpenFile, &storage))) {
            ret->bool_value =
                storage->fs_api->file.seek(storage, entry, data->fseek.offset, data->fseek.from_start);
        }
        break;
    case StorageCommandFileTell:
        ret->uint64_value = 0;
        if((entry = entry_for(app, data->file.file, FileTypeOpenFile, &storage))) {
            ret->uint64_value = storage->fs_api->file.tell(storage, entry);
        }
        break;
    case StorageCommandFileTruncate:
        ret->bool_value = false;
        if((entry = entry_for(app, data->file.file, FileTypeOpenFile, &storage)) && writable(data->file.file, storage)) {
            ret->bool_value = storage->fs_api->file.truncate(storage, entry);
        }
        break;
    case StorageCommandFileSize:
        ret->uint64_value = 0;
        if((entry = entry_for(app, data->file.file, FileTypeOpenFile, &storage))) {
            ret->uint64_value = storage->fs_api->file.size(storage, entry);
        }
        break;
    // A sync counts as a write: it is refused on a read-only volume and moves the timestamp.
    case StorageCommandFileSync:
        ret->bool_value = false;
        if((entry = entry_for(app, data->file.file, FileTypeOpenFile, &storage)) && writable(data->file.file, storage)) {
            ret->bool_value = storage->fs_api->file.sync(storage, entry);
        }
        break;
    case StorageCommandFileEof:
        ret->bool_value = false;
        if((entry = entry_for(app, data->file.file, FileTypeOpenFile, &storage))) {
            ret->bool_value = storage->fs_api->file.eof(storage, entry);
        }
        break;
    case StorageCommandDirOpen:
        ret->bool_value = dir_open(app, &data->dopen);
        break;
    case StorageCommandDirRead:
        ret->bool_value = false;
        if((entry = entry_for(app, data->dread.file, FileTypeOpenDir, &storage))) {
            ret->bool_value = storage->fs_api->dir.read(
                storage, entry, data->dread.fileinfo, data->dread.name, data->dread.name_length);
        }
        break;
    case StorageCommandDirRewind:
        ret->bool_value = false;
        if((entry = entry_for(app, data->file.file, FileTypeOpenDir, &storage))) {
            ret->bool_value = storage->fs_api->dir.rewind(storage, entry);
        }
        break;
    case StorageCommandCommonTimestamp:
        error = route(app, data->ctimestamp.path, data->ctimestamp.thread_id, false, true, &storage);
        if(error == FSE_OK && data->ctimestamp.timestamp) *data->ctimestamp.timestamp = storage->timestamp;
        ret->error_value = error;
        break;
    case StorageCommandCommonStat:
        error = route(app, data->cstat.path, data->cstat.thread_id, false, true, &storage);
        if(error == FSE_OK) {
            error = storage->fs_api->common.stat(storage, aliased_volume_path(app, storage), data->cstat.fileinfo);
        }
        ret->error_value = error;
        break;
    case StorageCommandCommonRemove:
        error = route(app, data->path.path, data->path.thread_id, false, true, &storage);
        // Any open handle on the path blocks its removal, a reader's as well, since access mode 0
        // conflicts with each entry. A path under a writer's hold is refused in the same way, and
        // only then does change_path() look at read-only.
        if(error == FSE_OK && (storage_path_already_open(storage, tizo_string_get_cstr(app->path_aliased), (FS_AccessMode)0) ||
                                  storage_hold_covers(app, tizo_string_get_cstr(app->path_aliased)))) {
            error = FSE_ALREADY_OPEN;
        }
        if(error == FSE_OK) error = change_path(app, storage, storage->fs_api->common.remove);
        ret->error_value = error;
        break;
    case StorageCommandCommonMkDir:
        // Folders are created on the way, so that "/data/sub" finds its application folder in
        // place.
        error = route(app, data->path.path, data->path.thread_id, true, true, &storage);
        if(error == FSE_OK) error = change_path(app, storage, storage->fs_api->common.mkdir);
        ret->error_value = error;
        break;
    case StorageCommandCommonFSInfo:
        error = route(app, data->cfsinfo.fs_path, data->cfsinfo.thread_id, false, true, &storage);
        if(error == FSE_OK) {
            // Filled in before the back end is asked, so the flag is set even when the space query
            // then fails.
            if(data->cfsinfo.is_read_only) *data->cfsinfo.is_read_only = storage->read_only;
            error = storage->fs_api->common.fs_info(storage, tizo_string_get_cstr(app->path_aliased),
                data->cfsinfo.total_space, data->cfsinfo.free_space);
        }
        ret->error_value = error;
        break;
    case StorageCommandSDFormat:
    case StorageCommandSDUnmount:
    case StorageCommandSDMount:
    case StorageCommandSDInfo:
    case StorageCommandSDStatus:
        ret->error_value = volume_request(app, command, data);
        break;
    case StorageCommandSDMakePartitions:
        ret->error_value = make_partitions(app, &data->path);
        break;
    case StorageCommandCommonResolvePath:
        if(data->cresolvepath.path) {
            TizoString* path = tizo_string_alloc_set(data->cresolvepath.path);
            /* An unsafe path stays as it was; every request on it is refused. */
            if(storage_process_alias(app, path, data->cresolvepath.thread_id, true) == FSE_OK) {
                tizo_string_set(data->cresolvepath.path, path);
            }
            tizo_string_free(path);
        }
        break;
    case StorageCommandCommonEquivalentPath:
        ret->bool_value = equivalent_path(app, &data->cequivpath);
        break;
    case StorageCommandBackupReadOnly:
        // Takes effect at once, also for files already open for writing: their next write is
        // refused in writable(), and shutdown() no longer syncs them.
        app->storage[ST_BKP].read_only = data->readonly.readonly;
        ret->bool_value = true;
        break;
    case StorageCommandCommonShutdown:
        shutdown(app);
        break;
    case StorageCommandCommonRename:
        ret->error_value = rename_within_volume(app, &data->crename);
        break;
    case StorageCommandCommonHold:
        ret->error_value = hold(app, &data->chold);
        break;
    case StorageCommandCommonRelease:
        release(app, &data->chold);
        break;
    case StorageCommandCommonRemoveTree:
        error = route(app, data->path.path, data->path.thread_id, false, true, &storage);
        if(error == FSE_OK) error = storage_remove_tree(app, storage, tizo_string_get_cstr(app->path_aliased));
        ret->error_value = error;
        break;
    case StorageCommandCommonRemoveLeftovers:
        error = route(app, data->path.path, data->path.thread_id, false, true, &storage);
        if(error == FSE_OK) {
            // The path only picks the volume. The search starts from that volume's root, however
            // deep the path was.
            error = storage_remove_leftovers(app, storage,
                storage == &app->storage[ST_EXT] ? STORAGE_EXT_PATH_PREFIX : STORAGE_BKP_PATH_PREFIX);
        }
        ret->error_value = error;
        break;
    }
}

} // namespace

extern "C" {

void storage_process_message(Storage* app, StorageMessage* message) {
    // A command past the last known one is skipped with ret untouched, but the lock below is still
    // released, so its sender is not left waiting.
    if(message->command <= StorageCommandLast) {
        handle(app, message->command, message->data, message->return_data);
    }
    tizo_string_reset(app->path_aliased);
    tizo_string_reset(app->path_storage);
    // Must stay last: once the lock is released the sender can go on and give up the message, its
    // data and the place for the result.
    api_lock_unlock(message->lock);
}

} // extern "C"
