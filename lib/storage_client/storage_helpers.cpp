/* Client helpers built from the requests: exists tests, copy, rename, recursive remove,
 * whole-file read and write, free file names, and the writers' holds. They run on the caller's
 * thread; the recursive remove is one request, the others are not atomic with respect to other
 * clients, but every writer among them holds its path (storage_temporary_alloc). */
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>

#include <core/mutex_guard.h>

#include "storage_protocol.h"

namespace {

constexpr size_t kCopyBuffer = 16384;
constexpr uint16_t kNameBuffer = STORAGE_NAME_SIZE;
/* The longest name either volume takes, in UTF-16 units (FAT's long names and exFAT's alike). */
constexpr size_t kNameUnits = 255;

bool exists_as(Storage* storage, const char* path, int want_dir) {
    FileInfo info;
    if(storage_common_stat(storage, path, &info) != FSE_OK) return false;
    return want_dir < 0 || file_info_is_dir(&info) == (want_dir > 0);
}

bool inside(Storage* storage, const char* parent, const char* path) {
    SAData data;
    data.cequivpath = {parent, path, true, tizo_thread_get_current_id()};
    SAReturn ret = {};
    storage_send(storage, StorageCommandCommonEquivalentPath, &data, &ret);
    return ret.bool_value;
}

/* The move of a temporary beside path onto it, one request on the storage thread: without
 * replace an entry at path (another client's, made since the writer looked) is FSE_EXIST. With
 * remove_after (the source of a move across volumes) the same request removes that source once
 * the copy is in place, and refuses the whole move when the source could not go. */
FS_Error move_beside(Storage* storage, const char* temporary, const char* path, bool replace, const char* remove_after) {
    SAData data;
    data.crename = {temporary, path, tizo_thread_get_current_id(), replace, remove_after};
    SAReturn ret = {};
    storage_send(storage, StorageCommandCommonRename, &data, &ret);
    return ret.error_value;
}

/* Closes a file written at temporary and, when nothing failed before (prior), moves it over
 * path (removing remove_after with it, move_beside); on any failure the temporary file is taken
 * away again. */
FS_Error finish_beside(File* file, const char* temporary, const char* path, FS_Error prior, bool replace,
    const char* remove_after = nullptr) {
    Storage* storage = file->storage;
    FS_Error error = prior != FSE_OK ? prior : storage_file_get_error(file);
    const bool opened = storage_file_is_open(file);
    if(!storage_file_close(file) && error == FSE_OK) error = storage_file_get_error(file);
    if(error == FSE_OK) error = move_beside(storage, temporary, path, replace, remove_after);
    /* A card that refuses this removal leaves a leftover that storage_common_remove_leftovers
     * takes once the card works again. */
    if(error != FSE_OK && opened) storage_common_remove(storage, temporary);
    return error;
}

/* Copies one file beside its destination and moves it there once whole: a failure or a cut never
 * leaves a truncated file under the destination's name. Without replace an existing destination
 * is FSE_EXIST, up to the move itself. */
FS_Error copy_file(Storage* storage, const char* from, const char* to, bool replace, const char* remove_after = nullptr) {
    TizoString* temporary = storage_temporary_alloc(storage, to);
    if(!temporary) return FSE_ALREADY_OPEN;
    if(!replace) {
        const FS_Error found = storage_common_stat(storage, to, nullptr);
        if(found != FSE_NOT_EXIST) {
            storage_temporary_free(storage, temporary);
            return found == FSE_OK ? FSE_EXIST : found;
        }
    }
    File* source = storage_file_alloc(storage);
    File* destination = storage_file_alloc(storage);
    const char* temp = tizo_string_get_cstr(temporary);
    FS_Error error = FSE_OK;
    if(!storage_file_open(source, from, FSAM_READ, FSOM_OPEN_EXISTING)) {
        error = storage_file_get_error(source);
    } else if(!storage_file_open(destination, temp, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        error = storage_file_get_error(destination);
        storage_file_close(destination);
    } else {
        uint8_t* buffer = static_cast<uint8_t*>(tizo_malloc(kCopyBuffer));
        for(;;) {
            size_t n = storage_file_read(source, buffer, kCopyBuffer);
            if(storage_file_get_error(source) != FSE_OK) {
                error = storage_file_get_error(source);
                break;
            }
            if(n == 0) break;
            size_t written = storage_file_write(destination, buffer, n);
            if(storage_file_get_error(destination) != FSE_OK) {
                error = storage_file_get_error(destination);
                break;
            }
            if(written < n) {
                /* The volume is full. */
                error = FSE_DENIED;
                break;
            }
            if(n < kCopyBuffer) break;
        }
        tizo_free(buffer);
        /* The source is let go first: a move removes it as the copy goes into place. */
        storage_file_close(source);
        error = finish_beside(destination, temp, to, error, replace, remove_after);
    }
    storage_file_free(source);
    storage_file_free(destination);
    storage_temporary_free(storage, temporary);
    return error;
}

/* One directory's entries, read before anything inside is touched. */
struct Entry {
    TizoString* name;
    bool is_dir;
    Entry* next;
};

FS_Error list_dir(Storage* storage, const char* path, Entry** out) {
    *out = nullptr;
    Entry** tail = out;
    File* dir = storage_file_alloc(storage);
    FS_Error error = FSE_OK;
    if(storage_dir_open(dir, path)) {
        char* name = static_cast<char*>(tizo_malloc(kNameBuffer));
        FileInfo info;
        while(storage_dir_read(dir, &info, name, kNameBuffer)) {
            Entry* entry = static_cast<Entry*>(tizo_malloc(sizeof(Entry)));
            entry->name = tizo_string_alloc_set_str(name);
            entry->is_dir = file_info_is_dir(&info);
            *tail = entry;
            tail = &entry->next;
        }
        if(storage_file_get_error(dir) != FSE_NOT_EXIST) error = storage_file_get_error(dir);
        tizo_free(name);
    } else {
        error = storage_file_get_error(dir);
    }
    storage_file_free(dir);
    return error;
}

void free_entries(Entry* entry) {
    while(entry) {
        Entry* next = entry->next;
        tizo_string_free(entry->name);
        tizo_free(entry);
        entry = next;
    }
}

/* Copies the contents of directory from into the existing directory to; each directory is
 * made before its own contents are copied. */
FS_Error copy_tree(Storage* storage, const char* from, const char* to) {
    Entry* entries = nullptr;
    FS_Error error = list_dir(storage, from, &entries);
    for(Entry* entry = entries; entry && error == FSE_OK; entry = entry->next) {
        TizoString* source = tizo_string_alloc_printf("%s/%s", from, tizo_string_get_cstr(entry->name));
        TizoString* target = tizo_string_alloc_printf("%s/%s", to, tizo_string_get_cstr(entry->name));
        if(entry->is_dir) {
            error = storage_common_mkdir(storage, tizo_string_get_cstr(target));
            if(error == FSE_OK) error = copy_tree(storage, tizo_string_get_cstr(source), tizo_string_get_cstr(target));
        } else {
            error = copy_file(storage, tizo_string_get_cstr(source), tizo_string_get_cstr(target), false);
        }
        tizo_string_free(source);
        tizo_string_free(target);
    }
    free_entries(entries);
    return error;
}

/* Copies the tree at from to a folder beside to and moves it there once whole, by a move that
 * replaces nothing (removing remove_after with it, move_beside); a copy that fails part-way, or
 * whose move is refused, is taken away again. */
FS_Error copy_tree_beside(Storage* storage, const char* from, const char* to, const char* remove_after) {
    /* A tree copied into itself would grow for ever. */
    if(inside(storage, from, to)) return FSE_INVALID_NAME;
    TizoString* temporary = storage_temporary_alloc(storage, to);
    if(!temporary) return FSE_ALREADY_OPEN;
    FS_Error error = storage_common_stat(storage, to, nullptr);
    if(error == FSE_OK) {
        error = FSE_EXIST;
    } else if(error == FSE_NOT_EXIST) {
        const char* temp = tizo_string_get_cstr(temporary);
        error = storage_common_mkdir(storage, temp);
        if(error == FSE_OK) {
            error = copy_tree(storage, from, temp);
            if(error == FSE_OK) error = move_beside(storage, temp, to, false, remove_after);
            if(error != FSE_OK) storage_simply_remove_recursive(storage, temp);
        }
    }
    storage_temporary_free(storage, temporary);
    return error;
}

bool all_digits(const char* from, const char* to) {
    if(from >= to) return false;
    for(const char* c = from; c < to; c++) {
        if(*c < '0' || *c > '9') return false;
    }
    return true;
}

std::atomic<uint32_t> next_temporary{0};

bool hold_refused(const SAData* data, const SAReturn* ret) {
    UNUSED(data);
    return ret->error_value == FSE_ALREADY_OPEN;
}

/* Holds path for the writer of temporary; only another writer refuses it: a path that routes
 * nowhere fails the writer's own requests as it would have without a hold. */
FS_Error hold(Storage* storage, const char* path, const char* temporary, bool wait) {
    tizo_check(storage && path && temporary);
    SAData data;
    data.chold = {path, temporary, tizo_thread_get_current_id()};
    SAReturn ret = {};
    if(wait) {
        storage_send_waiting(storage, StorageCommandCommonHold, &data, &ret, hold_refused);
    } else {
        storage_send(storage, StorageCommandCommonHold, &data, &ret);
    }
    return ret.error_value == FSE_ALREADY_OPEN ? FSE_ALREADY_OPEN : FSE_OK;
}

/* UTF-16 units of the UTF-8 character at p (a stray byte counts as one), its bytes in *bytes. */
size_t units_of(const char* p, size_t* bytes) {
    const auto* c = reinterpret_cast<const unsigned char*>(p);
    size_t n = c[0] < 0x80 ? 1 : (c[0] & 0xE0) == 0xC0 ? 2 : (c[0] & 0xF0) == 0xE0 ? 3 : (c[0] & 0xF8) == 0xF0 ? 4 : 1;
    for(size_t i = 1; i < n; i++) {
        if((c[i] & 0xC0) != 0x80) n = 1;
    }
    *bytes = n;
    return n == 4 ? 2 : 1;
}

/* path + ".N.part~", the last name cut at a character where the whole would pass the volume's
 * limit: every name the volume takes can be written, and the temporary stays a leftover's name
 * of its own (N tells two writers apart). */
TizoString* temporary_name(const char* path, unsigned long n) {
    char suffix[24];
    const size_t suffix_length = (size_t)snprintf(suffix, sizeof(suffix), ".%lu.part~", n);
    const char* slash = strrchr(path, '/');
    const char* end = slash ? slash + 1 : path;
    for(size_t units = 0; *end;) {
        size_t bytes;
        const size_t more = units_of(end, &bytes);
        if(units + more + suffix_length > kNameUnits) break;
        units += more;
        end += bytes;
    }
    TizoString* name = tizo_string_alloc_set_str(std::string(path, end).c_str());
    tizo_string_cat_str(name, suffix);
    return name;
}

TizoString* temporary_alloc(Storage* storage, const char* path, bool wait) {
    tizo_check(storage && path);
    TizoString* name = temporary_name(path, (unsigned long)next_temporary++);
    storage_common_resolve_path_and_ensure_app_directory(storage, name);
    storage_temporary_claim(storage, tizo_string_get_cstr(name));
    if(hold(storage, path, tizo_string_get_cstr(name), wait) != FSE_OK) {
        storage_temporary_release(storage, tizo_string_get_cstr(name));
        tizo_string_free(name);
        return nullptr;
    }
    return name;
}

} // namespace

extern "C" {

bool storage_common_exists(Storage* storage, const char* path) {
    return exists_as(storage, path, -1);
}

bool storage_file_exists(Storage* storage, const char* path) {
    return exists_as(storage, path, 0);
}

bool storage_dir_exists(Storage* storage, const char* path) {
    return exists_as(storage, path, 1);
}

FS_Error storage_common_copy(Storage* storage, const char* old_path, const char* new_path) {
    FileInfo info;
    FS_Error error = storage_common_stat(storage, old_path, &info);
    if(error != FSE_OK) return error;
    if(!file_info_is_dir(&info)) return copy_file(storage, old_path, new_path, false);
    return copy_tree_beside(storage, old_path, new_path, nullptr);
}

FS_Error storage_common_rename(Storage* storage, const char* old_path, const char* new_path) {
    FileInfo info;
    const FS_Error found = storage_common_stat(storage, old_path, &info);
    /* Only a source that is not there is a bad name; a card that fails says so itself. */
    if(found == FSE_NOT_EXIST) return FSE_INVALID_NAME;
    if(found != FSE_OK) return found;
    const bool dir = file_info_is_dir(&info);
    if(dir) {
        if(storage_file_exists(storage, new_path)) return FSE_INVALID_NAME;
        if(storage_common_equivalent_path(storage, old_path, new_path)) return FSE_INVALID_NAME;
        /* A tree moved into itself would be cut off from its volume. */
        if(inside(storage, old_path, new_path)) return FSE_INVALID_NAME;
    } else if(storage_common_equivalent_path(storage, old_path, new_path)) {
        return FSE_OK;
    }
    /* Within one volume the file system moves the entry itself: nothing is copied, and a file
     * replaced at the new path is never left half-written. A tree in use is refused whole. */
    SAData data;
    data.crename = {old_path, new_path, tizo_thread_get_current_id(), true, nullptr};
    SAReturn ret = {};
    storage_send(storage, StorageCommandCommonRename, &data, &ret);
    if(ret.error_value != FSE_NOT_IMPLEMENTED) return ret.error_value;

    /* Across volumes: the copy is made beside the target; once it is whole, one request moves it
     * into place and removes the source (all or nothing). A source that cannot go (in use,
     * read-only) refuses the move: the copy is taken away again and the target stays as it was;
     * a move refused leaves the source, never a copy removed with the source gone. */
    return dir ? copy_tree_beside(storage, old_path, new_path, old_path) :
                 copy_file(storage, old_path, new_path, true, old_path);
}

TizoString* storage_temporary_alloc(Storage* storage, const char* path) {
    return temporary_alloc(storage, path, true);
}

TizoString* storage_temporary_try_alloc(Storage* storage, const char* path) {
    return temporary_alloc(storage, path, false);
}

void storage_temporary_free(Storage* storage, TizoString* temporary) {
    tizo_check(temporary);
    storage_common_release(storage, tizo_string_get_cstr(temporary));
    storage_temporary_release(storage, tizo_string_get_cstr(temporary));
    tizo_string_free(temporary);
}

FS_Error storage_common_hold(Storage* storage, const char* path, const char* temporary) {
    return hold(storage, path, temporary, true);
}

void storage_common_release(Storage* storage, const char* temporary) {
    tizo_check(temporary);
    SAData data;
    data.chold = {nullptr, temporary, tizo_thread_get_current_id()};
    SAReturn ret = {};
    storage_send(storage, StorageCommandCommonRelease, &data, &ret);
}

FS_Error storage_file_close_replace(File* file, const char* temporary, const char* path) {
    tizo_check(file && temporary && path);
    return finish_beside(file, temporary, path, FSE_OK, true);
}

bool storage_is_leftover_name(const char* name) {
    static const char kPart[] = ".part~";
    static const char kUnpack[] = ".unpack~";
    const size_t length = strlen(name);
    if(strncmp(name, kUnpack, sizeof(kUnpack) - 1) == 0) return all_digits(name + sizeof(kUnpack) - 1, name + length);
    if(length <= sizeof(kPart) - 1 || strcmp(name + length - (sizeof(kPart) - 1), kPart) != 0) return false;
    const char* end = name + length - (sizeof(kPart) - 1);
    const char* dot = end;
    while(dot > name && dot[-1] != '.') dot--;
    /* NAME.N.part~: a name, a dot and the number. */
    return dot > name + 1 && all_digits(dot, end);
}

bool storage_simply_remove(Storage* storage, const char* path) {
    FS_Error error = storage_common_remove(storage, path);
    return error == FSE_OK || error == FSE_NOT_EXIST;
}

namespace {

bool dir_opens(Storage* storage, const char* path) {
    File* dir = storage_file_alloc(storage);
    const bool opened = storage_dir_open(dir, path);
    storage_dir_close(dir);
    storage_file_free(dir);
    return opened;
}

} // namespace

FS_Error storage_common_ensure_dir(Storage* storage, const char* path) {
    const FS_Error error = storage_common_mkdir(storage, path);
    if(error != FSE_EXIST) return error;
    /* Made by another client meanwhile, or there before: only a file in the way is refused. */
    FileInfo info;
    const FS_Error found = storage_common_stat(storage, path, &info);
    /* A volume's root has no information, yet is a folder that is always there. */
    if(found == FSE_INVALID_NAME) return dir_opens(storage, path) ? FSE_OK : found;
    if(found != FSE_OK) return found == FSE_NOT_EXIST ? FSE_EXIST : found;
    return file_info_is_dir(&info) ? FSE_OK : FSE_EXIST;
}

bool storage_simply_mkdir(Storage* storage, const char* path) {
    return storage_common_ensure_dir(storage, path) == FSE_OK;
}

bool storage_simply_remove_recursive(Storage* storage, const char* path) {
    const FS_Error error = storage_common_remove_tree(storage, path);
    return error == FSE_OK || error == FSE_NOT_EXIST;
}

FS_Error storage_common_remove_tree(Storage* storage, const char* path) {
    tizo_check(path);
    SAData data;
    data.path = {path, tizo_thread_get_current_id()};
    SAReturn ret = {};
    storage_send(storage, StorageCommandCommonRemoveTree, &data, &ret);
    return ret.error_value;
}

size_t storage_simply_read_entire_file(Storage* storage, const char* path, void* buffer, size_t buf_sz) {
    tizo_check(storage && path && buffer);
    memset(buffer, 0, buf_sz);
    File* file = storage_file_alloc(storage);
    size_t n = 0;
    if(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING) && buf_sz > 0) {
        n = storage_file_read(file, buffer, buf_sz - 1);
    }
    storage_file_free(file);
    return n;
}

bool storage_simply_write_entire_file(Storage* storage, const char* path, const void* buffer, size_t length) {
    tizo_check(storage && path && buffer);
    File* file = storage_file_alloc(storage);
    TizoString* temporary = storage_temporary_alloc(storage, path);
    if(!temporary) {
        storage_file_free(file);
        return false;
    }
    const char* temp = tizo_string_get_cstr(temporary);
    FS_Error error = FSE_OK;
    if(storage_file_open(file, temp, FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
       storage_file_write(file, buffer, length) != length && storage_file_get_error(file) == FSE_OK) {
        /* A short write without an error: the volume is full. */
        error = FSE_DENIED;
    }
    error = finish_beside(file, temp, path, error, true);
    storage_file_free(file);
    storage_temporary_free(storage, temporary);
    return error == FSE_OK && length > 0;
}

void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename,
    const char* fileextension, TizoString* nextfilename, uint8_t max_len) {
    tizo_check(storage && dirname && filename && fileextension && nextfilename);
    TizoString* candidate = tizo_string_alloc_printf("%s/%s%s", dirname, filename, fileextension);
    uint16_t n = 0;
    while(storage_common_stat(storage, tizo_string_get_cstr(candidate), nullptr) == FSE_OK) {
        if(++n == 0) break;
        tizo_string_printf(candidate, "%s/%s%u%s", dirname, filename, (unsigned)n, fileextension);
    }
    tizo_string_free(candidate);
    if(n > 0 && max_len > strlen(filename)) {
        tizo_string_printf(nextfilename, "%s%u", filename, (unsigned)n);
    } else {
        tizo_string_set_str(nextfilename, filename);
    }
}

struct StorageClaims {
    TizoMutex* lock;
    std::multiset<std::string> paths;
};

StorageClaims* storage_claims_alloc(void) {
    StorageClaims* claims = new(tizo_malloc(sizeof(StorageClaims))) StorageClaims();
    claims->lock = tizo_mutex_alloc(TizoMutexTypeNormal);
    return claims;
}

void storage_temporary_claim(Storage* storage, const char* path) {
    tizo_check(storage && path);
    StorageClaims* claims = storage_endpoint(storage)->claims;
    TizoMutexGuard guard(claims->lock);
    claims->paths.insert(path);
}

void storage_temporary_release(Storage* storage, const char* path) {
    tizo_check(storage && path);
    StorageClaims* claims = storage_endpoint(storage)->claims;
    TizoMutexGuard guard(claims->lock);
    auto found = claims->paths.find(path);
    tizo_check(found != claims->paths.end());
    claims->paths.erase(found);
}

bool storage_claims_cover(Storage* storage, bool (*inside)(const char* parent, const char* path), const char* path) {
    StorageClaims* claims = storage_endpoint(storage)->claims;
    TizoMutexGuard guard(claims->lock);
    for(const std::string& claimed : claims->paths) {
        if(inside(path, claimed.c_str())) return true;
    }
    return false;
}

} // extern "C"
