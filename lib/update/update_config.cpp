/* The update configuration: whether an unpacked bundle is installable here, and the pointer
 * file the next boot follows to it. */
#include <cstring>

#include <tizo_hal_version.h>
#include <toolbox.h>

#include "update.h"
#include "update_i.h"

// Judges an unpacked bundle by its manifest and records the path of the manifest to boot from.
// Loading parses the manifest, turns its paths into ones under the manifest's folder, then tests
// version, target, stage presence and stage CRC, and the first test that fails decides the result.
// The manifest and a single file handle live in the config object and are reused by each load.
// Writing the pointer is separate: it needs no config object and checks that the manifest exists,
// not what it says.
#define TAG "Updater"

struct UpdateConfig {
    Storage* storage;
    // One handle serves both the manifest and the stage, so it has to be closed after the first
    // before the second is opened.
    File* file;
    UpdateManifest* config;
};

namespace {

// Indexed by the numeric value of UpdateConfigValidation, so the order here must follow that enum;
// a new result needs its text at the same position.
const char* const kValidationTexts[] = {
    "OK",
    "Manifest path invalid",
    "Manifest folder not found",
    "Manifest invalid",
    "Stage missing",
    "Stage integrity error",
    "Manifest pointer create error",
    "Manifest pointer check error",
    "Target mismatch",
    "Outdated manifest version",
    "Unspecified error",
};

// Matches whole path components: "/ext" accepts "/ext" and "/ext/update/a", but not "/extra/a",
// whose character after the prefix is 'r'. Reading path[length] stays inside the string because
// the prefix has already matched.
bool starts_with_volume(const char* path, const char* volume) {
    const size_t length = strlen(volume);
    return strncmp(path, volume, length) == 0 && (path[length] == '/' || path[length] == '\0');
}

} // namespace

extern "C" {

UpdateConfig* update_config_alloc(void) {
    UpdateConfig* config = static_cast<UpdateConfig*>(tizo_malloc(sizeof(UpdateConfig)));
    config->storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    config->file = storage_file_alloc(config->storage);
    config->config = updater_manifest_alloc();
    return config;
}

// Releases in reverse order of update_config_alloc: the file handle came from the storage record,
// so it goes before the record is closed. The manifest handed out by update_config_get_manifest
// dies here too.
void update_config_free(UpdateConfig* config) {
    tizo_check(config);
    updater_manifest_free(config->config);
    storage_file_free(config->file);
    tizo_record_close(RECORD_STORAGE);
    tizo_free(config);
}

UpdateManifest* update_config_get_manifest(UpdateConfig* config) {
    tizo_check(config);
    return config->config;
}

// The cast to size_t makes a negative value huge, so one comparison catches codes outside the
// table on both sides.
const char* update_config_validation_get_error_str(UpdateConfigValidation validation) {
    return (size_t)validation < COUNT_OF(kValidationTexts) ? kValidationTexts[validation] : "Unknown error code";
}

// Returns the first failing check. From the version check on, a failure still leaves the parsed
// manifest, with prefixed paths, in the config object, so only an OK result means that it may be
// installed.
UpdateConfigValidation update_config_load(UpdateConfig* config, const char* manifest_path) {
    tizo_check(config);
    tizo_check(manifest_path);
    TizoString* folder = tizo_string_alloc();
    path_extract_dirname(manifest_path, folder);
    UpdateConfigValidation result = UpdateConfigValidationOK;
    if(!storage_file_open(config->file, manifest_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        TIZO_LOG_E(TAG, "Failed to open manifest '%s'", manifest_path);
        result = UpdateConfigValidationManifestPathInvalid;
    } else if(!updater_manifest_init_from_file(config->config, config->file)) {
        TIZO_LOG_E(TAG, "Failed to read manifest '%s'", manifest_path);
        result = UpdateConfigValidationManifestInvalid;
    }
    // Reached after a failed open, a failed parse and a success alike, which leaves the handle
    // free for the stage file below.
    storage_file_close(config->file);
    if(result != UpdateConfigValidationOK) {
        tizo_string_free(folder);
        return result;
    }

    UpdateManifest* manifest = config->config;
    updater_manifest_prefix_paths(manifest, tizo_string_get_cstr(folder));
    tizo_string_free(folder);
    // Borrowed from the manifest, hence not freed here; it is read after the prefixing, so it is
    // the path that gets opened.
    const TizoString* stage = updater_manifest_get_path(manifest, UpdateManifestPathStage);
    TIZO_LOG_I(TAG, "Updater stage from manifest: %s", tizo_string_get_cstr(stage));
    if(updater_manifest_get_version(manifest) != UPDATE_MANIFEST_VERSION) {
        TIZO_LOG_E(TAG, "Manifest version mismatch: expected %d, got %lu",
            (int)UPDATE_MANIFEST_VERSION, (unsigned long)updater_manifest_get_version(manifest));
        return UpdateConfigValidationOutdatedManifestVersion;
    }
    const uint8_t device_target = tizo_hal_version_get_hw_target();
    if(updater_manifest_get_target(manifest) != device_target) {
        TIZO_LOG_E(TAG, "Target mismatch: manifest for '%u', device is '%u'",
            (unsigned)updater_manifest_get_target(manifest), (unsigned)device_target);
        return UpdateConfigValidationTargetMismatch;
    }
    if(tizo_string_size(stage) == 0) {
        TIZO_LOG_E(TAG, "Stage path is empty in manifest");
        return UpdateConfigValidationStageMissing;
    }
    if(!storage_file_open(config->file, tizo_string_get_cstr(stage), FSAM_READ, FSOM_OPEN_EXISTING)) {
        TIZO_LOG_E(TAG, "Failed to open stage file %s", tizo_string_get_cstr(stage));
        storage_file_close(config->file);
        return UpdateConfigValidationStageMissing;
    }
    const uint32_t crc = crc32_calc_file(config->file, nullptr, nullptr);
    storage_file_close(config->file);
    const uint32_t expected = updater_manifest_get_updater_stage_crc32(manifest);
    // Compares the CRC of the stage file as stored with the one the manifest carries, so a stage
    // damaged or cut short while unpacking is refused before any boot into it.
    if(crc != expected) {
        TIZO_LOG_E(TAG, "Stage %s CRC mismatch: expected %08lX, got %08lX",
            tizo_string_get_cstr(stage), (unsigned long)expected, (unsigned long)crc);
        return UpdateConfigValidationStageIntegrityError;
    }
    return UpdateConfigValidationOK;
}

// Returns true only once the new pointer is in place. The path is stored as its bare characters,
// with no terminator or line end, so the length of the file is the length of the path.
bool update_config_write_pointer_file(Storage* storage, const char* manifest_path) {
    tizo_check(storage);
    tizo_check(manifest_path);
    TIZO_LOG_D(TAG, "Saving '%s' to pointer file", manifest_path);
    const size_t length = strlen(manifest_path);
    // All of this is tested before anything is written, so a refused path leaves the present
    // pointer alone. The length must stay below the limit: a path of exactly
    // UPDATE_POINTER_PATH_SIZE_MAX characters is already refused.
    if(length >= UPDATE_POINTER_PATH_SIZE_MAX || !update_path_has_no_parent_steps(manifest_path) ||
       !(starts_with_volume(manifest_path, "/ext") || starts_with_volume(manifest_path, "/bkp"))) {
        TIZO_LOG_E(TAG, "Manifest path '%s' cannot be followed at boot", manifest_path);
        return false;
    }
    if(!storage_file_exists(storage, manifest_path)) {
        TIZO_LOG_E(TAG, "Manifest path '%s' does not exist", manifest_path);
        return false;
    }
    /* Written beside the pointer and moved over it: a failure or a cut leaves the old pointer. */
    File* file = storage_file_alloc(storage);
    TizoString* temporary = storage_temporary_alloc(storage, UPDATE_POINTER_FILE_PATH);
    if(!temporary) {
        TIZO_LOG_E(TAG, "Failed to open pointer file %s for writing: %s", UPDATE_POINTER_FILE_PATH,
            storage_error_get_desc(FSE_ALREADY_OPEN));
        storage_file_free(file);
        return false;
    }
    // Points into temporary, which therefore has to outlive each use of temp, the final replace
    // included.
    const char* temp = tizo_string_get_cstr(temporary);
    bool ok = storage_file_open(file, temp, FSAM_WRITE, FSOM_CREATE_ALWAYS);
    if(!ok) {
        TIZO_LOG_E(TAG, "Failed to open pointer file %s for writing: %s",
            UPDATE_POINTER_FILE_PATH, storage_file_get_error_desc(file));
        storage_file_close(file);
    } else if(storage_file_write(file, manifest_path, length) != length) {
        TIZO_LOG_E(TAG, "Failed to write to pointer file %s: %s",
            UPDATE_POINTER_FILE_PATH, storage_file_get_error_desc(file));
        // The half-written file is closed first and then removed, so a short write leaves no stray
        // temporary behind.
        storage_file_close(file);
        storage_common_remove(storage, temp);
        ok = false;
    } else {
        const FS_Error error = storage_file_close_replace(file, temp, UPDATE_POINTER_FILE_PATH);
        if(error != FSE_OK) {
            TIZO_LOG_E(TAG, "Failed to write to pointer file %s: %s", UPDATE_POINTER_FILE_PATH,
                storage_error_get_desc(error));
            ok = false;
        }
    }
    storage_file_free(file);
    storage_temporary_free(storage, temporary);
    return ok;
}

} // extern "C"
