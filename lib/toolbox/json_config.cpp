#include <cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "toolbox.h"

#define TAG "JsonConfig"

namespace {

/* These files hold a handful of keys; anything far larger is not one of them, and reading it
 * whole could exhaust the heap. */
constexpr uint64_t kMaxFileSize = 64 * 1024;
/* What is in the way of a file is kept under its name and these, up to ".9". */
constexpr const char* kTooLargeSuffix = ".too_large";
constexpr const char* kFolderSuffix = ".in_the_way";
constexpr unsigned kAsideMax = 9;

} // namespace

struct JsonConfig {
    char* file_path;
    cJSON* root;
    bool write_pending;
    bool read_only; /* the one-call read: never written back */
    bool from_legacy; /* the content came from an earlier firmware's temporary file */
};

namespace {

void remove_key(cJSON* root, const char* key) {
    while(cJSON_GetObjectItemCaseSensitive(root, key)) cJSON_DeleteItemFromObjectCaseSensitive(root, key);
}

void replace_item(JsonConfig* config, const char* key, cJSON* item) {
    tizo_check(config);
    tizo_check(config->root);
    tizo_check(key);
    remove_key(config->root, key);
    cJSON_AddItemToObject(config->root, key, item);
    config->write_pending = true;
}

/* The shortest decimal that reads back as the same f32, so 0.1 is stored as 0.1 and not as the
 * double nearest to the f32. */
double float_as_decimal(float value) {
    char text[32];
    for(int precision = 1; precision <= 9; precision++) {
        snprintf(text, sizeof(text), "%.*g", precision, (double)value);
        if(strtof(text, nullptr) == value) return strtod(text, nullptr);
    }
    return (double)value;
}

void start_empty(JsonConfig* config) {
    config->root = cJSON_CreateObject();
    config->write_pending = true;
}

/* What an earlier firmware wrote beside the file before moving it over it: read back when the
 * file itself is missing, removed once the file reads. */
TizoString* legacy_temporary_path(const char* path) {
    return tizo_string_alloc_printf("%s.tmp", path);
}

/* Moves a damaged entry out of the way of the file at path, so that the next write can put the
 * file there; the log says what it was and where it went. */
void move_aside(Storage* storage, const char* path, const char* suffix) {
    TizoString* aside = tizo_string_alloc();
    bool replaced = false;
    FS_Error error = storage_common_move_aside(storage, path, suffix, kAsideMax, aside, &replaced);
    if(error != FSE_OK) {
        TIZO_LOG_E(TAG, "Failed to keep it aside as %s: %s", tizo_string_get_cstr(aside), storage_error_get_desc(error));
    } else {
        TIZO_LOG_W(TAG, "Kept it aside as %s%s", tizo_string_get_cstr(aside), replaced ? ", replacing the one there" : "");
    }
    tizo_string_free(aside);
}

/* A folder under a file's name reads as no file and refuses every write. */
void clear_folder(Storage* storage, const char* path) {
    FileInfo info;
    if(storage_common_stat(storage, path, &info) != FSE_OK || !(info.flags & FSF_DIRECTORY)) return;
    TIZO_LOG_W(TAG, "A folder is in the way of %s", path);
    move_aside(storage, path, kFolderSuffix);
}

/* Ok with the object; Missing for a file that is absent, empty, too large or not a JSON object
 * (with repair, a folder or a file too large is moved aside, as it is no such file); Error when
 * it cannot be opened or read, or when the heap is too short of memory to parse it now (the file
 * is then as good as ever, and is read again at the next open). */
JsonConfigStatus load(Storage* storage, const char* path, cJSON** root, bool repair) {
    *root = nullptr;
    File* file = storage_file_alloc(storage);
    JsonConfigStatus status = JsonConfigStatusError;
    bool too_large = false;
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        if(storage_file_get_error(file) == FSE_NOT_EXIST) status = JsonConfigStatusMissing;
    } else {
        uint64_t size = storage_file_size(file);
        if(size == 0) {
            status = JsonConfigStatusMissing;
        } else if(size <= kMaxFileSize) {
            char* text = static_cast<char*>(memmgr_guard_alloc((size_t)size + 1));
            if(!text) {
                TIZO_LOG_W(TAG, "%s cannot be read now: the heap is short of memory", path);
            } else if(storage_file_read(file, text, (size_t)size) == size) {
                /* A file small enough to read may still hold more values than the heap can
                 * parse: that is a file too large too. */
                const JsonParseStatus parsed = json_parse(text, (size_t)size, path, root);
                too_large = parsed == JsonParseStatusTooLarge;
                if(too_large) {
                    status = JsonConfigStatusMissing;
                } else if(parsed == JsonParseStatusNotNow) {
                    TIZO_LOG_W(TAG, "%s cannot be read now: the heap is short of memory", path);
                    status = JsonConfigStatusError;
                } else if(cJSON_IsObject(*root)) {
                    status = JsonConfigStatusOk;
                } else {
                    cJSON_Delete(*root);
                    *root = nullptr;
                    status = JsonConfigStatusMissing;
                }
            }
            memmgr_guard_free(text);
        } else {
            TIZO_LOG_E(TAG, "%s is too large: %llu bytes", path, (unsigned long long)size);
            too_large = true;
        }
    }
    storage_file_free(file);
    if(too_large) {
        if(repair) move_aside(storage, path, kTooLargeSuffix);
        status = JsonConfigStatusMissing;
    } else if(status == JsonConfigStatusMissing && repair) {
        clear_folder(storage, path);
    }
    return status;
}

/* Writes text to a temporary file beside path (named as every writer names one, so that the
 * mount's removal knows it) and moves it over path once it is whole: a failure or a cut at any
 * point leaves either the old file or the new one. */
JsonConfigStatus write_file(const char* path, const char* text) {
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    TizoString* temporary = storage_temporary_alloc(storage, path);
    if(!temporary) {
        /* No name beside the file to be had (another writer has the file): nothing is written. */
        TIZO_LOG_E(TAG, "Failed to write %s: %s", path, storage_error_get_desc(FSE_ALREADY_OPEN));
        tizo_record_close(RECORD_STORAGE);
        return JsonConfigStatusError;
    }
    const char* temp_path = tizo_string_get_cstr(temporary);
    const size_t length = strlen(text);
    File* file = storage_file_alloc(storage);
    FS_Error error = FSE_OK;
    if(!storage_file_open(file, temp_path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        error = storage_file_get_error(file);
    } else if(storage_file_write(file, text, length) != length) {
        /* A short write without an error: the volume is full. */
        error = storage_file_get_error(file) != FSE_OK ? storage_file_get_error(file) : FSE_DENIED;
        storage_file_close(file);
        storage_common_remove(storage, temp_path);
    } else {
        error = storage_file_close_replace(file, temp_path, path);
    }
    storage_file_free(file);
    if(error != FSE_OK) TIZO_LOG_E(TAG, "Failed to write %s: %s", path, storage_error_get_desc(error));
    storage_temporary_free(storage, temporary);
    tizo_record_close(RECORD_STORAGE);
    return error == FSE_OK ? JsonConfigStatusOk : JsonConfigStatusError;
}

} // namespace

JsonConfig* json_config_alloc(void) {
    return static_cast<JsonConfig*>(tizo_malloc(sizeof(JsonConfig)));
}

JsonConfigStatus json_config_open(JsonConfig* config, const char* path) {
    tizo_check(config);
    tizo_check(path);
    tizo_check(!config->file_path);
    config->file_path = tizo_strdup(path);

    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    const bool repair = !config->read_only;
    JsonConfigStatus status = load(storage, path, &config->root, repair);
    TizoString* legacy = legacy_temporary_path(path);
    if(status == JsonConfigStatusMissing) {
        /* An earlier firmware's cut while its temporary file was being renamed over the file can
         * have left the file missing or torn and the temporary file whole: then the temporary
         * file is the content, written to the file at the close. */
        cJSON* recovered = nullptr;
        if(load(storage, tizo_string_get_cstr(legacy), &recovered, false) == JsonConfigStatusOk) {
            TIZO_LOG_W(TAG, "Recovered %s from %s", path, tizo_string_get_cstr(legacy));
            config->root = recovered;
            config->write_pending = true;
            config->from_legacy = true;
            status = JsonConfigStatusOk;
        }
    } else if(repair && status == JsonConfigStatusOk) {
        storage_simply_remove(storage, tizo_string_get_cstr(legacy));
    }
    tizo_string_free(legacy);
    if(status == JsonConfigStatusMissing) start_empty(config);
    tizo_record_close(RECORD_STORAGE);
    return status;
}

JsonConfigStatus json_config_free(JsonConfig* config) {
    tizo_check(config);
    JsonConfigStatus status = JsonConfigStatusOk;
    if(config->root && config->write_pending && !config->read_only) {
        char* text = cJSON_Print(config->root);
        status = write_file(config->file_path, text);
        cJSON_free(text);
        /* The file holds what the earlier firmware's temporary file held: that one can go. */
        if(status == JsonConfigStatusOk && config->from_legacy) {
            Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
            TizoString* legacy = legacy_temporary_path(config->file_path);
            storage_simply_remove(storage, tizo_string_get_cstr(legacy));
            tizo_string_free(legacy);
            tizo_record_close(RECORD_STORAGE);
        }
    }
    if(config->file_path) tizo_free(config->file_path);
    if(config->root) cJSON_Delete(config->root);
    tizo_free(config);
    return status;
}

namespace {

/* Ok after take(member) when the key's member is of the kind is_kind accepts; otherwise
 * Missing, after use_default() when there is a default. */
template <typename Take, typename UseDefault>
JsonConfigStatus read_key(JsonConfig* config, const char* key, const void* value, const void* default_value,
    cJSON_bool (*is_kind)(const cJSON*), Take take, UseDefault use_default) {
    tizo_check(config);
    tizo_check(config->root);
    tizo_check(key);
    tizo_check(value);
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(config->root, key);
    if(is_kind(item)) {
        take(item);
        return JsonConfigStatusOk;
    }
    if(default_value) use_default();
    return JsonConfigStatusMissing;
}

} // namespace

JsonConfigStatus json_config_read_int(JsonConfig* config, const char* key, int32_t* value, const int32_t* default_value) {
    return read_key(
        config, key, value, default_value, cJSON_IsNumber, [&](const cJSON* item) { *value = item->valueint; },
        [&] {
            json_config_write_int(config, key, *default_value);
            *value = *default_value;
        });
}

JsonConfigStatus json_config_read_number(JsonConfig* config, const char* key, float* value, const float* default_value) {
    return read_key(
        config, key, value, default_value, cJSON_IsNumber,
        [&](const cJSON* item) { *value = (float)item->valuedouble; },
        [&] {
            json_config_write_number(config, key, *default_value);
            *value = *default_value;
        });
}

JsonConfigStatus json_config_read_bool(JsonConfig* config, const char* key, bool* value, const bool* default_value) {
    return read_key(
        config, key, value, default_value, cJSON_IsBool, [&](const cJSON* item) { *value = cJSON_IsTrue(item); },
        [&] {
            json_config_write_bool(config, key, *default_value);
            *value = *default_value;
        });
}

JsonConfigStatus json_config_read_str(
    JsonConfig* config, const char* key, TizoString* value, const char* default_value) {
    return read_key(
        config, key, value, default_value, [](const cJSON* item) -> cJSON_bool { return json_text(item) != nullptr; },
        [&](const cJSON* item) { tizo_string_set_str(value, item->valuestring); },
        [&] {
            json_config_write_str(config, key, default_value);
            tizo_string_set_str(value, default_value);
        });
}

JsonConfigStatus json_config_write_int(JsonConfig* config, const char* key, int32_t value) {
    replace_item(config, key, cJSON_CreateNumber((double)value));
    return JsonConfigStatusOk;
}

JsonConfigStatus json_config_write_number(JsonConfig* config, const char* key, float value) {
    replace_item(config, key, cJSON_CreateNumber(float_as_decimal(value)));
    return JsonConfigStatusOk;
}

JsonConfigStatus json_config_write_bool(JsonConfig* config, const char* key, bool value) {
    replace_item(config, key, cJSON_CreateBool(value));
    return JsonConfigStatusOk;
}

JsonConfigStatus json_config_write_str(JsonConfig* config, const char* key, const char* value) {
    tizo_check(value);
    replace_item(config, key, cJSON_CreateString(value));
    return JsonConfigStatusOk;
}

JsonConfigStatus json_config_read_single_number(
    const char* path, const char* key, float* value, const float* default_value) {
    tizo_check(value);
    JsonConfig* config = json_config_alloc();
    config->read_only = true;
    JsonConfigStatus status = json_config_open(config, path);
    if(status == JsonConfigStatusError) {
        if(default_value) *value = *default_value;
    } else {
        status = json_config_read_number(config, key, value, default_value);
    }
    json_config_free(config);
    return status;
}

namespace {

template <typename Write>
JsonConfigStatus write_single(const char* path, Write write) {
    JsonConfig* config = json_config_alloc();
    if(json_config_open(config, path) == JsonConfigStatusError) {
        json_config_free(config);
        return JsonConfigStatusError;
    }
    write(config);
    return json_config_free(config);
}

} // namespace

JsonConfigStatus json_config_write_single_int(const char* path, const char* key, int32_t value) {
    return write_single(path, [&](JsonConfig* config) { json_config_write_int(config, key, value); });
}

JsonConfigStatus json_config_write_single_number(const char* path, const char* key, float value) {
    return write_single(path, [&](JsonConfig* config) { json_config_write_number(config, key, value); });
}

JsonConfigStatus json_config_write_single_str(const char* path, const char* key, const char* value) {
    return write_single(path, [&](JsonConfig* config) { json_config_write_str(config, key, value); });
}
