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
    /* The medium failed, or the heap could not parse the file at the moment: what the file holds
     * is unknown, so it must not be written over. */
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
            text = static_cast<char*>(memmgr_guard_alloc((size_t)size + 1));
            if(!text) {
                TIZO_LOG_W(TAG, "Cannot read \"%s\" now: the heap is short of memory.", path);
                outcome = ReadOutcome::Unreadable;
            } else if(storage_file_read(file, text, (size_t)size) != size) {
                TIZO_LOG_W(TAG, "Failed to read file: \"%s\".", path);
                memmgr_guard_free(text);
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
    const JsonParseStatus parsed = json_parse(text, strlen(text), path, &root);
    memmgr_guard_free(text);
    if(parsed == JsonParseStatusNotNow) {
        /* The file is as good as ever: it is read again later, never replaced for it. */
        TIZO_LOG_W(TAG, "Cannot read \"%s\" now: the heap is short of memory.", path);
        return ReadOutcome::Unreadable;
    }
    if(parsed == JsonParseStatusTooLarge) {
        /* More values than one input may hold: kept aside as a file too large is (the parse
         * named it), never written over. */
        set_aside(provider, path, SETTING_PROVIDER_ASIDE_SUFFIX, "file");
        return ReadOutcome::Missing;
    }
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

TizoString* legacy_temp_path(const SettingProvider* provider) {
    return tizo_string_alloc_printf("%s%s", path_of(provider), SETTING_PROVIDER_LEGACY_TEMP_SUFFIX);
}

/* An earlier firmware's write that broke off may have left its temporary file whole beside a
 * settings file it had already removed. Such a file is moved into place rather than written
 * again: it may be the only copy. */
ReadOutcome recover_interrupted_write(SettingProvider* provider, cJSON** out) {
    *out = nullptr;
    TizoString* temp = legacy_temp_path(provider);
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

/* The document goes to a temporary file beside the settings file (named as every writer names
 * one, so that the mount's removal knows it), which replaces the settings file in one move once
 * it is whole: a failure or a cut at any step leaves the old file. A folder in the way is moved
 * aside first, before the file is this writer's. */
bool write_document(SettingProvider* provider) {
    if(!clear_folder(provider, path_of(provider))) {
        TIZO_LOG_E(TAG, "Failed to write file: \"%s\".", path_of(provider));
        return false;
    }
    TizoString* temp = storage_temporary_alloc(provider->storage, path_of(provider));
    if(!temp) {
        /* No name beside the file to be had (another writer has the file): nothing is written. */
        TIZO_LOG_E(TAG, "Failed to open file for write: \"%s\".", path_of(provider));
        return false;
    }
    char* text = cJSON_Print(provider->json_root);
    tizo_check(text);
    const size_t length = strlen(text);
    const char* temp_name = tizo_string_get_cstr(temp);
    File* file = storage_file_alloc(provider->storage);
    bool ok = false;
    if(!storage_file_open(file, temp_name, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        TIZO_LOG_E(TAG, "Failed to open file for write: \"%s\".", path_of(provider));
    } else if(storage_file_write(file, text, length) != length) {
        TIZO_LOG_E(TAG, "Failed to write file: \"%s\".", path_of(provider));
        storage_file_close(file);
        storage_common_remove(provider->storage, temp_name);
    } else if(storage_file_close_replace(file, temp_name, path_of(provider)) != FSE_OK) {
        TIZO_LOG_E(TAG, "Failed to write file: \"%s\".", path_of(provider));
    } else {
        ok = true;
    }
    storage_file_free(file);
    storage_temporary_free(provider->storage, temp);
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

/* Holds the file's document, migrated, or a fresh one; false when the file could not be read
 * (a fresh one is held, and nothing may be written over the file). *rewrite: the document held
 * differs from the file's. */
bool open_document(SettingProvider* provider, bool* rewrite) {
    *rewrite = false;
    bool unreadable = false;
    cJSON* root = nullptr;
    switch(read_document(provider, path_of(provider), &root)) {
    case ReadOutcome::Ok: {
        /* An earlier firmware's save whose move failed while the old file stayed whole left its
         * temporary file: the file that was read is the one kept. */
        TizoString* temp = legacy_temp_path(provider);
        storage_simply_remove(provider->storage, tizo_string_get_cstr(temp));
        tizo_string_free(temp);
        break;
    }
    case ReadOutcome::Unreadable: unreadable = true; break;
    case ReadOutcome::Missing:
    case ReadOutcome::Invalid:
        *rewrite = true;
        switch(recover_interrupted_write(provider, &root)) {
        case ReadOutcome::Ok: *rewrite = false; break;
        case ReadOutcome::Unreadable: unreadable = true; break;
        case ReadOutcome::Missing:
        case ReadOutcome::Invalid: break;
        }
        /* A document recovered but not moved into place is used, not written. */
        if(unreadable && root) *rewrite = false;
        break;
    }
    if(!root) {
        fresh_document(provider);
    } else {
        hold_document(provider, root);
        switch(migrate(provider)) {
        case MigrationResultSkipped: break;
        case MigrationResultOk: *rewrite = true; break;
        case MigrationResultFailure:
            fresh_document(provider);
            *rewrite = true;
            break;
        }
    }
    return !unreadable;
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
    provider->unread = false;
    provider->json_root = nullptr;
    provider->json_version = nullptr;
    provider->json_values = nullptr;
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
    provider->unread = !open_document(provider, &rewrite);
    rewrite |= setting_provider_internal_load(provider->json_values, setting, value);
    bool ok = true;
    if(provider->unread) {
        TIZO_LOG_E(TAG, "Failed to load file: \"%s\"; it is left as it is.", path_of(provider));
        ok = false;
    } else if(rewrite) {
        ok = write_document(provider);
    }
    drop_document(provider);
    return ok;
}

bool setting_provider_file_unread(const SettingProvider* provider) {
    tizo_check(provider);
    return provider->unread;
}

bool setting_provider_load_over(
    SettingProvider* provider, const SettingProviderSetting* setting, void* value, const void* base) {
    tizo_check(provider);
    tizo_check(value);
    tizo_check(!provider->json_root);
    TIZO_LOG_T(TAG, "Loading again, file: \"%s\"...", path_of(provider));
    bool rewrite = false;
    provider->unread = !open_document(provider, &rewrite);
    if(provider->unread) {
        drop_document(provider);
        return false;
    }
    setting_provider_internal_merge(provider->json_values, setting, value, base);
    rewrite |= setting_provider_internal_load(provider->json_values, setting, value);
    if(rewrite && !write_document(provider)) {
        TIZO_LOG_W(TAG, "File \"%s\" read, but not rewritten.", path_of(provider));
    }
    drop_document(provider);
    return true;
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

void setting_provider_internal_merge(cJSON* node, const SettingProviderSetting* setting, const void* value, const void* base) {
    tizo_check(cJSON_IsObject(node));
    /* The members as the owner has them and as the load that could not read the file gave them:
     * those that differ were changed since, and stand over the file's. */
    cJSON* now = cJSON_CreateObject();
    cJSON* then = cJSON_CreateObject();
    tizo_check(now && then);
    setting_provider_internal_save(now, setting, value);
    if(base) {
        setting_provider_internal_save(then, setting, base);
    } else {
        setting_provider_internal_reset(then, setting, nullptr);
    }
    cJSON* member = now->child;
    while(member) {
        cJSON* next = member->next;
        const cJSON* before = cJSON_GetObjectItemCaseSensitive(then, member->string);
        if(!before || !cJSON_Compare(member, before, true)) {
            cJSON_DetachItemViaPointer(now, member);
            /* A file may hold a name twice: none of its copies may stand over the change. */
            while(cJSON_GetObjectItemCaseSensitive(node, member->string)) {
                cJSON_DeleteItemFromObjectCaseSensitive(node, member->string);
            }
            cJSON_AddItemToObject(node, member->string, member);
        }
        member = next;
    }
    cJSON_Delete(now);
    cJSON_Delete(then);
}

cJSON* setting_provider_get_values(SettingProvider* provider) {
    tizo_check(provider);
    tizo_check(provider->json_root);
    return provider->json_values;
}

} // extern "C"
