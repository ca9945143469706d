/*
 * Walks a directory tree one entry per call, and creates a directory together with its missing
 * parents. The walk uses a single file handle: to go down it closes the current directory and
 * remembers how many entries it had read there, and to come back up it reopens the parent and
 * skips that many. Path, handle, depth and index therefore have to change together. A walk is
 * allocated, configured, opened, read until the result is no longer DirWalkOK, then closed or
 * freed.
 */
#include <cstring>

#include "toolbox.h"

#define TAG "Path"

namespace {

constexpr uint16_t kNameMax = STORAGE_NAME_SIZE;

} // namespace

struct DirWalk {
    File* file;
    TizoString* path;
    uint32_t* index_list; /* entry counts of the parent directories, innermost last */
    size_t depth;
    size_t capacity;
    // Counts the entries read from the open directory, those the filter rejected included, since
    // the skip on return has to pass over them too.
    uint32_t current_index;
    bool recursive;
    DirWalkFilterCb filter_cb;
    void* filter_context;
    char name[kNameMax]; /* the entry being read */
};

namespace {

void push_index(DirWalk* walk) {
    if(walk->depth == walk->capacity) {
        // Capacity goes 0, 8, 16, 32 and is kept between walks; only depth is reset.
        walk->capacity = walk->capacity ? walk->capacity * 2 : 8;
        walk->index_list = static_cast<uint32_t*>(tizo_realloc(walk->index_list, walk->capacity * sizeof(uint32_t)));
    }
    walk->index_list[walk->depth++] = walk->current_index;
}

} // namespace

DirWalk* dir_walk_alloc(Storage* storage) {
    tizo_check(storage);
    DirWalk* walk = static_cast<DirWalk*>(tizo_malloc(sizeof(DirWalk)));
    walk->file = storage_file_alloc(storage);
    walk->path = tizo_string_alloc();
    walk->recursive = true;
    return walk;
}

void dir_walk_free(DirWalk* dir_walk) {
    tizo_check(dir_walk);
    storage_file_free(dir_walk->file);
    tizo_string_free(dir_walk->path);
    if(dir_walk->index_list) tizo_free(dir_walk->index_list);
    tizo_free(dir_walk);
}

void dir_walk_set_recursive(DirWalk* dir_walk, bool recursive) {
    tizo_check(dir_walk);
    dir_walk->recursive = recursive;
}

void dir_walk_set_filter_cb(DirWalk* dir_walk, DirWalkFilterCb cb, void* context) {
    tizo_check(dir_walk);
    dir_walk->filter_cb = cb;
    dir_walk->filter_context = context;
}

bool dir_walk_open(DirWalk* dir_walk, const char* path) {
    tizo_check(dir_walk);
    tizo_check(path);
    tizo_string_set_str(dir_walk->path, path);
    dir_walk->current_index = 0;
    dir_walk->depth = 0;
    return storage_dir_open(dir_walk->file, path);
}

FS_Error dir_walk_get_error(DirWalk* dir_walk) {
    tizo_check(dir_walk);
    return storage_file_get_error(dir_walk->file);
}

void dir_walk_close(DirWalk* dir_walk) {
    tizo_check(dir_walk);
    if(storage_file_is_open(dir_walk->file)) storage_dir_close(dir_walk->file);
    dir_walk->depth = 0;
    tizo_string_reset(dir_walk->path);
}

// Entries the filter rejects are passed over without returning, but a rejected directory is still
// descended into when the walk is recursive. Both output pointers may be null.
DirWalkResult dir_walk_read(DirWalk* dir_walk, TizoString* return_path, FileInfo* fileinfo) {
    tizo_check(dir_walk);
    const char* name = dir_walk->name;
    DirWalkResult result = DirWalkError;
    for(;;) {
        FileInfo info = {};
        if(storage_dir_read(dir_walk->file, &info, dir_walk->name, kNameMax)) {
            dir_walk->current_index++;
            bool accepted = !dir_walk->filter_cb || dir_walk->filter_cb(name, &info, dir_walk->filter_context);
            if(accepted) {
                // Built before the descent below, which appends this directory's name to the
                // walk's path.
                if(return_path) tizo_string_printf(return_path, "%s/%s", tizo_string_get_cstr(dir_walk->path), name);
                if(fileinfo) *fileinfo = info;
            }
            if(file_info_is_dir(&info) && dir_walk->recursive) {
                /* Its entries come next; the parent is reopened and skipped to here after them. */
                push_index(dir_walk);
                dir_walk->current_index = 0;
                storage_dir_close(dir_walk->file);
                tizo_string_cat_printf(dir_walk->path, "/%s", name);
                // A directory that cannot be opened ends the call with DirWalkError, even if its
                // own entry was accepted and already copied out.
                if(!storage_dir_open(dir_walk->file, tizo_string_get_cstr(dir_walk->path))) break;
            }
            if(accepted) {
                result = DirWalkOK;
                break;
            }
            continue;
        }
        // FSE_NOT_EXIST is how the end of a directory shows; another error ends the walk.
        if(storage_file_get_error(dir_walk->file) != FSE_NOT_EXIST) break;
        if(dir_walk->depth == 0) {
            result = DirWalkLast;
            break;
        }
        uint32_t saved = dir_walk->index_list[--dir_walk->depth];
        storage_dir_close(dir_walk->file);
        size_t slash = tizo_string_search_rchar(dir_walk->path, '/', 0);
        // Drops the last component: "/ext/a/b" becomes "/ext/a", the parent to reopen.
        if(slash != TIZO_STRING_FAILURE) tizo_string_left(dir_walk->path, slash);
        if(!storage_dir_open(dir_walk->file, tizo_string_get_cstr(dir_walk->path))) break;
        bool skipped = true;
        // With 3 saved, three entries are read and dropped, and the next read gives the fourth.
        // This holds only while the parent keeps the same entries in the same order; if it now has
        // fewer than saved, the result is DirWalkError.
        for(dir_walk->current_index = 0; dir_walk->current_index < saved; dir_walk->current_index++) {
            if(!storage_dir_read(dir_walk->file, nullptr, nullptr, 0)) {
                skipped = false;
                break;
            }
        }
        if(!skipped) break;
    }
    return result;
}

// Recurses on the parent first, so for "/ext/a/b" the directory "/ext/a" is ensured before "b".
// The recursion stops at a directory that exists or a path with no parent part, and the first
// error is passed up unchanged, logged once per level.
FS_Error path_recursive_create_dir(Storage* storage, const char* path) {
    tizo_check(storage);
    tizo_check(path);
    if(storage_dir_exists(storage, path)) return FSE_OK;

    TizoString* parent = tizo_string_alloc();
    path_extract_dirname(path, parent);
    FS_Error result = FSE_OK;
    if(!tizo_string_empty(parent)) result = path_recursive_create_dir(storage, tizo_string_get_cstr(parent));
    tizo_string_free(parent);
    if(result != FSE_OK) {
        TIZO_LOG_E(TAG, "Failed to create directory: %s", path);
        return result;
    }

    TizoString* cleaned = tizo_string_alloc_set_str(path);
    path_cleanup(cleaned);
    const char* target = tizo_string_get_cstr(cleaned);
    // The volume roots and an empty path are never created, only reported as fine.
    if(strcmp(target, STORAGE_EXT_PATH_PREFIX) == 0 || strcmp(target, STORAGE_BKP_PATH_PREFIX) == 0 ||
       target[0] == '\0') {
        tizo_string_free(cleaned);
        return FSE_OK;
    }
    result = storage_common_ensure_dir(storage, target);
    if(result == FSE_OK) TIZO_LOG_D(TAG, "Created directory: %s", target);
    tizo_string_free(cleaned);
    return result;
}
