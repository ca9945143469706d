#include <cstring>

#include <toolbox.h>

#include "setting_provider_i.h"

#define TAG SETTING_PROVIDER_TAG

namespace {

const char* path_of(const SettingProvider* provider) {
    return tizo_string_get_cstr(provider->file_path);
}

void drop_document(SettingProvider* provider) {
    if(provider->json_root) cJSON_Delete(provider->json_root);
    provider->json_root = nullptr;
    provider->json_version = nullptr;
    provider->json_values = nullptr;
}

void fresh_document(SettingProvider* provider) {
    TIZO_LOG_T(TAG, "Resetting settings JSON structure...");
    drop_document(provider);
    provider->json_root = cJSON_CreateObject();
    provider->json_version = cJSON_AddNumberToObject(provider->json_root, "version", provider->settings_version);
    provider->json_values = cJSON_AddObjectToObject(provider->json_root, "values");
}

/* Moves what is in the way of the settings file (a file too large to be one, a folder) aside:
 * the defaults written in its place must not destroy what the owner may still want. An earlier
 * entry kept aside is kept too, under the next free number; only past the last number is one
 * replaced, and the log says so. True when it was moved. */
bool set_aside(SettingProvider* provider, const char* path, const char* suffix, const char* what) {
    TizoString* aside = tizo_string_alloc();
    bool replacing = false;
    const FS_Error error =
        storage_common_move_aside(provider->storage, path, suffix, SETTING_PROVIDER_ASIDE_MAX, aside, &replacing);
    const char* aside_path = tizo_string_get_cstr(aside);
    if(error != FSE_OK) {
        TIZO_LOG_E(TAG, "Failed to keep the %s aside as \"%s\": %s.", what, aside_path, storage_error_get_desc(error));
    } else if(replacing) {
        TIZO_LOG_W(TAG, "Kept the %s aside as \"%s\", replacing the one kept there before.", what, aside_path);
    } else {
        TIZO_LOG_W(TAG, "Kept the %s aside as \"%s\".", what, aside_path);
    }
    tizo_string_free(aside);
    return error == FSE_OK;
}

/* A folder where the settings file belongs reads as a missing file and refuses every write:
 * it is moved aside so that the file can be written. True when the path is free now, or was. */
bool clear_folder(SettingProvider* provider, const char* path) {
    FileInfo info;
    if(storage_common_stat(provider->storage, path, &info) != FSE_OK || !(info.flags & FSF_DIRECTORY)) return true;
    TIZO_LOG_W(TAG, "A folder is in the way of the settings file \"%s\".", path);
    return set_aside(provider, path, SETTING_PROVIDER_FOLDER_ASIDE_SUFFIX, "folder");
}

/* What reading a settings file gave. */
enum class ReadOutcome : uint8_t {
    Ok,
    Missing,
    /* Read, but not a settings document (empty, malformed, too large). */
    Invalid,
    /* The medium failed: what the file holds is unknown, so it must not be written over. */
    Unreadable,
};

bool is_io_error(FS_Error error) {
    return error != FSE_OK && error != FSE_NOT_EXIST;
}

/* Parses path into *out when it has the settings structure (with the warning that says why
 * not otherwise). */
ReadOutcome read_document(SettingProvider* provider, const char* path, cJSON** out) {
    *out = nullptr;
    File* file = storage_file_alloc(provider->storage);
    char* text = nullptr;
    ReadOutcome outcome = ReadOutcome::Invalid;
    bool too_large = false;
    bool folder = false;
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        TIZO_LOG_W(TAG, "Failed to open file for read: \"%s\".", path);
        outcome = is_io_error(storage_file_get_error(file)) ? ReadOutcome::Unreadable : ReadOutcome::Missing;
        folder = outcome == ReadOutcome::Missing;
    } else {
        const uint64_t size = storage_file_size(file);
        if(size == 0) {
            TIZO_LOG_W(TAG, "File is empty: \"%s\".", path);
        } else if(size > SETTING_PROVIDER_MAX_FILE_SIZE) {
            TIZO_LOG_W(TAG, "File is too large: \"%s\" (%llu bytes, at most %u).", path, (unsigned long long)size,
                (unsigned)SETTING_PROVIDER_MAX_FILE_SIZE);
            too_large = true;
        } else {
            text = static_cast<char*>(tizo_malloc((size_t)size + 1));
            if(storage_file_read(file, text, (size_t)size) != size) {
                TIZO_LOG_W(TAG, "Failed to read file: \"%s\".", path);
                tizo_free(text);
                text = nullptr;
                outcome = ReadOutcome::Unreadable;
            } else {
                text[size] = 0;
            }
        }
    }
    storage_file_free(file);
    if(too_large) set_aside(provider, path, SETTING_PROVIDER_ASIDE_SUFFIX, "file");
    if(folder) clear_folder(provider, path);
    if(!text) return outcome;

    cJSON* root = nullptr;
    json_parse(text, strlen(text), path, &root);
    tizo_free(text);
    const char* problem = nullptr;
    if(!cJSON_IsObject(root)) {
        problem = "Missing or invalid JSON root object.";
    } else if(!cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(root, "version"))) {
        problem = "Missing or invalid \"version\" field.";
    } else if(!cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(root, "values"))) {
        problem = "Missing or invalid \"values\" field.";
    }
    if(problem) {
        TIZO_LOG_W(TAG, "%s", problem);
        cJSON_Delete(root);
        return ReadOutcome::Invalid;
    }
    *out = root;
    return ReadOutcome::Ok;
}

void hold_document(SettingProvider* provider, cJSON* root) {
    drop_document(provider);
    provider->json_root = root;
    provider->json_version = cJSON_GetObjectItemCaseSensitive(root, "version");
    provider->json_values = cJSON_GetObjectItemCaseSensitive(root, "values");
}

TizoString* temp_path(const SettingProvider* provider) {
    return tizo_string_alloc_printf("%s%s", path_of(provider), SETTING_PROVIDER_TEMP_SUFFIX);
}

/* A write that broke off (power loss, a full volume) leaves its temporary file beside the
 * settings file; the settings file itself is replaced only by a complete one. A complete
 * temporary file is moved into place rather than written again: it may be the only copy, and
 * writing it anew would go through the temporary file itself. */
ReadOutcome recover_interrupted_write(SettingProvider* provider, cJSON** out) {
    *out = nullptr;
    TizoString* temp = temp_path(provider);
    const char* temp_name = tizo_string_get_cstr(temp);
    ReadOutcome outcome = ReadOutcome::Missing;
    FileInfo info;
    const FS_Error found = storage_common_stat(provider->storage, temp_name, &info);
    if(is_io_error(found)) {
        outcome = ReadOutcome::Unreadable;
    } else if(found == FSE_OK) {
        outcome = read_document(provider, temp_name, out);
        if(outcome == ReadOutcome::Ok) {
            if(storage_common_rename(provider->storage, temp_name, path_of(provider)) == FSE_OK) {
                TIZO_LOG_I(TAG, "Recovered settings from \"%s\".", temp_name);
            } else {
                TIZO_LOG_E(TAG, "Failed to recover settings from \"%s\".", temp_name);
                outcome = ReadOutcome::Unreadable;
            }
        }
    }
    tizo_string_free(temp);
    return outcome;
}

bool write_document(SettingProvider* provider) {
    char* text = cJSON_Print(provider->json_root);
    tizo_check(text);
    const size_t length = strlen(text);
    TizoString* temp = temp_path(provider);
    File* file = storage_file_alloc(provider->storage);
    bool ok = false;
    /* Once the temporary file is complete it is the only sure copy of the new settings until
     * the move over the settings file is done: a move that fails part-way (or a cut during it)
     * may already have removed the old file, and the next load recovers from this one. */
    bool keep_temp = false;
    bool opened = storage_file_open(file, tizo_string_get_cstr(temp), FSAM_WRITE, FSOM_CREATE_ALWAYS);
    if(!opened && storage_file_get_error(file) == FSE_DENIED) {
        /* A folder under the temporary file's name. */
        storage_file_free(file);
        file = storage_file_alloc(provider->storage);
        opened = clear_folder(provider, tizo_string_get_cstr(temp)) &&
                 storage_file_open(file, tizo_string_get_cstr(temp), FSAM_WRITE, FSOM_CREATE_ALWAYS);
    }
    if(!opened) {
        TIZO_LOG_E(TAG, "Failed to open file for write: \"%s\".", path_of(provider));
    } else {
        const bool written = storage_file_write(file, text, length) == length;
        const bool closed = storage_file_close(file);
        if(!written || !closed) {
            TIZO_LOG_E(TAG, "Failed to write file: \"%s\".", path_of(provider));
        } else if(!clear_folder(provider, path_of(provider)) ||
                  storage_common_rename(provider->storage, tizo_string_get_cstr(temp), path_of(provider)) != FSE_OK) {
            TIZO_LOG_E(TAG, "Failed to write file: \"%s\".", path_of(provider));
            keep_temp = true;
        } else {
            ok = true;
        }
    }
    storage_file_free(file);
    if(!ok && !keep_temp) storage_simply_remove(provider->storage, tizo_string_get_cstr(temp));
    tizo_string_free(temp);
    cJSON_free(text);
    return ok;
}

MigrationResult migrate(SettingProvider* provider) {
    const int stored = provider->json_version->valueint;
    const int current = provider->settings_version;
    if(stored == current) {
        TIZO_LOG_T(TAG, "Version is up to date: v.%d...", current);
        return MigrationResultSkipped;
    }
    if(stored > current) {
        TIZO_LOG_W(TAG, "Stored version: v%d is newer than supported: v.%d.", stored, current);
        return MigrationResultFailure;
    }
    for(int target = stored + 1; target <= current; target++) {
        const SettingProviderMigration* step = nullptr;
        for(size_t i = 0; i < provider->migrations_count && !step; i++) {
            if(provider->migrations[i].target_version == target) step = &provider->migrations[i];
        }
        if(!step) {
            TIZO_LOG_W(TAG, "Missing migration from: v.%d to: v.%d.", target - 1, target);
            return MigrationResultFailure;
        }
        TIZO_LOG_D(TAG, "Migrating from: v.%d to: v.%d...", target - 1, target);
        tizo_check(step->migrate_callback);
        if(!step->migrate_callback(provider) || !provider->json_root) {
            TIZO_LOG_W(TAG, "Migration from: v.%d to: v.%d failed.", target - 1, target);
            return MigrationResultFailure;
        }
    }
    cJSON_SetNumberHelper(provider->json_version, current);
    return MigrationResultOk;
}

} // namespace

extern "C" {

SettingProvider* setting_provider_alloc(
    const char* file_path, int settings_version, const SettingProviderMigration* migrations, size_t migrations_count) {
    tizo_check(file_path);
    tizo_check(settings_version >= 1);
    tizo_check(migrations || migrations_count == 0);
    SettingProvider* provider = static_cast<SettingProvider*>(tizo_malloc(sizeof(SettingProvider)));
    provider->storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    provider->file_path = tizo_string_alloc_set_str(file_path);
    storage_common_resolve_path_and_ensure_app_directory(provider->storage, provider->file_path);
    provider->migrations = migrations;
    provider->migrations_count = migrations_count;
    provider->settings_version = settings_version;
    return provider;
}

void setting_provider_free(SettingProvider* provider) {
    tizo_check(provider);
    drop_document(provider);
    tizo_record_close(RECORD_STORAGE);
    tizo_string_free(provider->file_path);
    tizo_free(provider);
}

bool setting_provider_load(SettingProvider* provider, const SettingProviderSetting* setting, void* value) {
    tizo_check(provider);
    tizo_check(value);
    TIZO_LOG_T(TAG, "Loading, file: \"%s\"...", path_of(provider));
    if(provider->json_root) {
        setting_provider_internal_load(provider->json_values, setting, value);
        return true;
    }

    bool rewrite = false;
    /* A file that could not be read is not missing: nothing is written over it, and the caller
     * gets the defaults and false. */
    bool unreadable = false;
    cJSON* root = nullptr;
    switch(read_document(provider, path_of(provider), &root)) {
    case ReadOutcome::Ok: {
        /* A save whose move failed while the old file stayed whole left its temporary file:
         * the file that was read is the one kept. */
        TizoString* temp = temp_path(provider);
        storage_simply_remove(provider->storage, tizo_string_get_cstr(temp));
        tizo_string_free(temp);
        break;
    }
    case ReadOutcome::Unreadable: unreadable = true; break;
    case ReadOutcome::Missing:
    case ReadOutcome::Invalid:
        rewrite = true;
        switch(recover_interrupted_write(provider, &root)) {
        case ReadOutcome::Ok: rewrite = false; break;
        case ReadOutcome::Unreadable: unreadable = true; break;
        case ReadOutcome::Missing:
        case ReadOutcome::Invalid: break;
        }
        /* A document recovered but not moved into place is used, not written. */
        if(unreadable && root) rewrite = false;
        break;
    }
    if(!root) {
        fresh_document(provider);
    } else {
        hold_document(provider, root);
        switch(migrate(provider)) {
        case MigrationResultSkipped: break;
        case MigrationResultOk: rewrite = true; break;
        case MigrationResultFailure:
            fresh_document(provider);
            rewrite = true;
            break;
        }
    }
    rewrite |= setting_provider_internal_load(provider->json_values, setting, value);
    bool ok = true;
    if(unreadable) {
        TIZO_LOG_E(TAG, "Failed to load file: \"%s\"; it is left as it is.", path_of(provider));
        ok = false;
    } else if(rewrite) {
        ok = write_document(provider);
    }
    drop_document(provider);
    return ok;
}

bool setting_provider_save(SettingProvider* provider, const SettingProviderSetting* setting, const void* value) {
    tizo_check(provider);
    tizo_check(value);
    TIZO_LOG_T(TAG, "Saving, file: \"%s\"...", path_of(provider));
    const bool held = provider->json_root != nullptr;
    fresh_document(provider);
    const bool saved = setting_provider_internal_save(provider->json_values, setting, value);
    if(held) return saved;
    const bool ok = saved && write_document(provider);
    drop_document(provider);
    return ok;
}

bool setting_provider_reset(SettingProvider* provider, const SettingProviderSetting* setting, void* value) {
    tizo_check(provider);
    TIZO_LOG_T(TAG, "Resetting, file: \"%s\"...", path_of(provider));
    const bool held = provider->json_root != nullptr;
    fresh_document(provider);
    setting_provider_internal_reset(provider->json_values, setting, value);
    if(held) return true;
    const bool ok = write_document(provider);
    drop_document(provider);
    return ok;
}

cJSON* setting_provider_get_values(SettingProvider* provider) {
    tizo_check(provider);
    tizo_check(provider->json_root);
    return provider->json_values;
}

} // extern "C"
