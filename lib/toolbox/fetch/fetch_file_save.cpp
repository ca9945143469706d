/* The file a download is written into. */
#include <cstring>

#include <toolbox.h>

#include "fetch_i.h"

#define TAG FETCH_FILE_SAVE_TAG

namespace {

/* The directory is the volume itself or lies below it: "/extra" is not "/ext". Components that
 * navigate ("..") are refused by the storage service itself. */
bool is_on_download_volume(const char* directory) {
    const size_t length = strlen(FETCH_FILE_SAVE_PATH_PREFIX);
    return strncmp(directory, FETCH_FILE_SAVE_PATH_PREFIX, length) == 0 &&
           (directory[length] == '\0' || directory[length] == '/');
}

// Can release a half-built object, because fetch_file_save_free accepts a handle that is not open
// and a null temporary.
FetchFileSave* fail(FetchFileSave* file_save) {
    fetch_file_save_free(file_save);
    return nullptr;
}

} // namespace

// Returns an object with its temporary file open for writing, or null after logging the reason.
// Data goes to the temporary file, and path itself is replaced only by fetch_file_save_commit.
FetchFileSave* fetch_file_save_alloc(const char* path) {
    tizo_check(path);
    FetchFileSave* file_save = static_cast<FetchFileSave*>(tizo_malloc(sizeof(FetchFileSave)));
    file_save->storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    file_save->file_handle = storage_file_alloc(file_save->storage);
    file_save->file_path = tizo_string_alloc_set_str(path);
    file_save->temporary = nullptr;

    TizoString* directory = tizo_string_alloc();
    path_extract_dirname(path, directory);
    const char* dir = tizo_string_get_cstr(directory);
    bool ok = false;
    // Checked before the directory is created, so a refused path leaves nothing behind on another
    // volume.
    if(!is_on_download_volume(dir)) {
        TIZO_LOG_E(TAG, "File path must be within %s: %s", FETCH_FILE_SAVE_PATH_PREFIX, dir);
    } else if(path_recursive_create_dir(file_save->storage, dir) != FSE_OK) {
        TIZO_LOG_E(TAG, "Failed to create directory: %s", dir);
    } else {
        /* An existing file stays whole until the download is: a failed one leaves it as it was. */
        file_save->temporary = storage_temporary_alloc(file_save->storage, path);
        const char* temp = file_save->temporary ? tizo_string_get_cstr(file_save->temporary) : nullptr;
        // No temporary name was given out, so there is no handle error to show; this is reported
        // as the file being already open.
        if(!temp) {
            TIZO_LOG_E(TAG, "Failed to open file for writing: %s: %s", path, storage_error_get_desc(FSE_ALREADY_OPEN));
        } else if(!storage_file_open(file_save->file_handle, temp, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
            TIZO_LOG_E(TAG, "Failed to open file for writing: %s: %s", temp,
                storage_file_get_error_desc(file_save->file_handle));
        } else {
            TIZO_LOG_D(TAG, "Created file at: %s", temp);
            ok = true;
        }
    }
    tizo_string_free(directory);
    return ok ? file_save : fail(file_save);
}

// Appends one block. A short write counts as failure but leaves the file open, so the caller
// decides whether to remove it; an empty block trips the check.
bool fetch_file_save_write(FetchFileSave* file_save, const uint8_t* data, size_t size) {
    tizo_check(file_save);
    tizo_check(data);
    tizo_check(size > 0);
    if(!storage_file_is_open(file_save->file_handle)) {
        TIZO_LOG_E(TAG, "File is not open for writing");
        return false;
    }
    const size_t written = storage_file_write(file_save->file_handle, data, size);
    if(written != size) {
        TIZO_LOG_E(TAG, "Failed to write all data to file. Wrote %zu of %zu", written, size);
        return false;
    }
    return true;
}

// Closes the temporary file and puts it in place of the target in one storage call. An open handle
// marks a download that is not yet committed, so a second commit fails at the test below.
bool fetch_file_save_commit(FetchFileSave* file_save) {
    tizo_check(file_save);
    const char* path = tizo_string_get_cstr(file_save->file_path);
    if(!storage_file_is_open(file_save->file_handle)) {
        TIZO_LOG_E(TAG, "File is not open for writing");
        return false;
    }
    const FS_Error error = storage_file_close_replace(
        file_save->file_handle, tizo_string_get_cstr(file_save->temporary), path);
    if(error != FSE_OK) {
        TIZO_LOG_E(TAG, "Failed to save file %s: %s", path, storage_error_get_desc(error));
        return false;
    }
    TIZO_LOG_D(TAG, "Saved file: %s", path);
    return true;
}

// Discards an uncommitted download. With the handle closed, as after a commit or a failed open, it
// does nothing, which is what keeps a saved file from being touched.
void fetch_file_save_remove(FetchFileSave* file_save) {
    tizo_check(file_save);
    if(!storage_file_is_open(file_save->file_handle)) return;
    // Closed before the removal, so that the file is no longer in use when it is deleted.
    storage_file_close(file_save->file_handle);
    const char* temp = tizo_string_get_cstr(file_save->temporary);
    /* One the card refuses to remove now goes once it works again (the storage's leftovers). */
    if(storage_common_remove(file_save->storage, temp) == FSE_OK) {
        TIZO_LOG_D(TAG, "Removed file: %s", temp);
    } else {
        TIZO_LOG_E(TAG, "Failed to remove file: %s", temp);
    }
}

// Freeing without a commit throws the download away, so commit first to keep it.
void fetch_file_save_free(FetchFileSave* file_save) {
    tizo_check(file_save);
    fetch_file_save_remove(file_save);
    storage_file_free(file_save->file_handle);
    // Given back only after the removal above, which still needs the name.
    if(file_save->temporary) storage_temporary_free(file_save->storage, file_save->temporary);
    tizo_string_free(file_save->file_path);
    tizo_free(file_save);
    // Balances the open in fetch_file_save_alloc and comes last, because the calls above still use
    // the storage.
    tizo_record_close(RECORD_STORAGE);
}
