/* The update directory: which bundle of which version this device takes; and the version
 * header of the co-processor's images. */
#include <cJSON.h>

#include <cstdio>
#include <cstring>

#include <tizo_hal_version.h>
#include <toolbox.h>

#include "update.h"

// Picks an update out of a JSON directory and reads version numbers from the header of a
// co-processor image. For the directory, the file is loaded whole, parsed, and searched from
// channels to versions to files; a match is gathered in a local record and handed to the caller's
// metadata only at the end. The result tells text that could not be read or parsed from a
// directory that offers nothing suitable. The image functions are independent of that search and
// fill two version structures, which a formatter turns into text.
#define TAG "UpdateChecker"

namespace {

// The text belongs to the parsed tree and is valid only until the root is deleted. Callers treat
// null as a missing or unusable field.
const char* string_of(const cJSON* object, const char* key) {
    return json_text(cJSON_GetObjectItemCaseSensitive(object, key));
}

/* Searches one channel's versions; false when its "versions" is not an array, which ends the
 * whole search. */
bool search_channel(const cJSON* channel, const char* target, const char* file_type, UpdateMetadata* found, bool* any) {
    const cJSON* versions = cJSON_GetObjectItemCaseSensitive(channel, "versions");
    if(!cJSON_IsArray(versions)) return false;
    const cJSON* version;
    // Runs through the whole array without stopping at a match, so the last suitable version wins
    // by position, not by comparing numbers: with 1.2 listed before 1.1, 1.1 is taken.
    cJSON_ArrayForEach(version, versions) {
        const char* version_text = string_of(version, "version");
        const char* changelog = string_of(version, "changelog");
        const cJSON* files = cJSON_GetObjectItemCaseSensitive(version, "files");
        // A malformed version is skipped by itself and the rest are still searched. An empty
        // changelog passes, a missing one does not.
        if(!cJSON_IsObject(version) || !version_text || !changelog || !cJSON_IsArray(files)) continue;
        const cJSON* file;
        cJSON_ArrayForEach(file, files) {
            const char* file_target = string_of(file, "target");
            const char* url = string_of(file, "url");
            const char* type = string_of(file, "type");
            const char* sha256 = string_of(file, "sha256");
            // The null tests stand before the strcmp calls that use the same pointers; target and
            // type must match exactly, so "f7" does not accept "f70".
            if(!cJSON_IsObject(file) || !file_target || strcmp(file_target, target) != 0 || !url || !type ||
               strcmp(type, file_type) != 0 || !sha256) {
                continue;
            }
            /* Every field from this entry, empty ones too, so nothing of an earlier match stays. */
            tizo_string_set_str(found->id, string_of(channel, "id"));
            tizo_string_set_str(found->version, version_text);
            tizo_string_set_str(found->url, url);
            tizo_string_set_str(found->sha256, sha256);
            tizo_string_set_str(found->changelog, changelog);
            TIZO_LOG_D(TAG, "Found update ID: %s", tizo_string_get_cstr(found->id));
            TIZO_LOG_D(TAG, "Found update version: %s", version_text);
            TIZO_LOG_D(TAG, "Found update URL: %s", url);
            TIZO_LOG_D(TAG, "Found update SHA256: %s", sha256);
            *any = true;
            // Ends only the loop over this version's files: the first suitable file of a version
            // is taken, while a later version can still replace it.
            break;
        }
    }
    return true;
}

/* Takes from a parsed directory the file of this device's target and of file_type that the
 * channels of channel_id offer last; metadata stays as it was when none does. */
bool parse_update_json(const cJSON* root, const char* file_type, const char* channel_id, UpdateMetadata* metadata) {
    const cJSON* channels = cJSON_GetObjectItemCaseSensitive(root, "channels");
    if(!cJSON_IsObject(root) || !cJSON_IsArray(channels)) return false;
    // Holds 'f', up to six digits and the terminator; hardware target 7 gives "f7", the form in
    // which the directory names its targets.
    char target[8];
    snprintf(target, sizeof(target), "f%u", (unsigned)tizo_hal_version_get_hw_target());
    // Collects matches apart from the caller's metadata, which is written only after the search
    // has ended with a match.
    UpdateMetadata found;
    update_metadata_init(&found);
    bool any = false;
    const cJSON* channel;
    cJSON_ArrayForEach(channel, channels) {
        const char* id = string_of(channel, "id");
        if(!cJSON_IsObject(channel) || !id || strcmp(id, channel_id) != 0) continue;
        TIZO_LOG_D(TAG, "Found update channel: %s", id);
        // Stopping here does not discard a match from an earlier channel with the same id: any
        // stays true and that match is still returned.
        if(!search_channel(channel, target, file_type, &found, &any)) break;
    }
    if(any) {
        tizo_string_set(metadata->url, found.url);
        tizo_string_set(metadata->id, found.id);
        tizo_string_set(metadata->version, found.version);
        tizo_string_set(metadata->sha256, found.sha256);
        tizo_string_set(metadata->changelog, found.changelog);
    }
    update_metadata_deinit(&found);
    return any;
}

} // namespace

extern "C" {

// Allocates all five strings without looking at what the fields held, so a second call without
// update_metadata_deinit in between would leak the first set.
void update_metadata_init(UpdateMetadata* metadata) {
    tizo_check(metadata);
    metadata->url = tizo_string_alloc();
    metadata->id = tizo_string_alloc();
    metadata->version = tizo_string_alloc();
    metadata->sha256 = tizo_string_alloc();
    metadata->changelog = tizo_string_alloc();
}

void update_metadata_deinit(UpdateMetadata* metadata) {
    tizo_check(metadata);
    tizo_string_free(metadata->url);
    tizo_string_free(metadata->id);
    tizo_string_free(metadata->version);
    tizo_string_free(metadata->sha256);
    tizo_string_free(metadata->changelog);
}

// Unreadable means no JSON tree came out of the text. Valid JSON of another shape, such as a bare
// number or an object without "channels", counts as NoMatch.
UpdateDirectoryResult update_parser_metadata_read_text(
    const char* json, size_t size, const char* channel_id, const char* file_type, UpdateMetadata* metadata) {
    tizo_check(json && channel_id && file_type && metadata);
    cJSON* root = nullptr;
    json_parse(json, size, "The update directory", &root);
    UpdateDirectoryResult result = UpdateDirectoryResultUnreadable;
    if(root) {
        result = parse_update_json(root, file_type, channel_id, metadata) ? UpdateDirectoryResultFound : UpdateDirectoryResultNoMatch;
    }
    // Also reached with a null root after a failed parse, which cJSON_Delete accepts.
    cJSON_Delete(root);
    return result;
}

bool update_parser_metadata_parse_text(
    const char* json, size_t size, const char* channel_id, const char* file_type, UpdateMetadata* metadata) {
    return update_parser_metadata_read_text(json, size, channel_id, file_type, metadata) == UpdateDirectoryResultFound;
}

// The result starts as Unreadable and changes only after a complete read, so a failed open, an
// empty or oversized file and a short read all report the same thing.
UpdateDirectoryResult update_parser_metadata_read(
    const char* file_path, const char* branch_id, const char* file_type, UpdateMetadata* metadata) {
    tizo_check(file_path && branch_id && file_type && metadata);
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    UpdateDirectoryResult result = UpdateDirectoryResultUnreadable;
    if(!storage_file_open(file, file_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        TIZO_LOG_E(TAG, "Failed to open file: %s", file_path);
    } else if(const uint64_t size = storage_file_size(file); size == 0 || size > UPDATE_DIRECTORY_SIZE_MAX) {
        TIZO_LOG_E(TAG, "Directory file %s has %llu bytes", file_path, (unsigned long long)size);
    } else {
        // The size was bounded above, so the cast loses nothing and the allocation has a known
        // ceiling. The buffer gets no terminator, which is why the length travels with it to the
        // parser.
        char* text = static_cast<char*>(tizo_malloc((size_t)size));
        if(storage_file_read(file, text, (size_t)size) == size) {
            TIZO_LOG_I(TAG, "Using update file type: %s", file_type);
            result = update_parser_metadata_read_text(text, (size_t)size, branch_id, file_type, metadata);
        }
        tizo_free(text);
    }
    storage_file_close(file);
    storage_file_free(file);
    tizo_record_close(RECORD_STORAGE);
    return result;
}

bool update_parser_metadata_parse(
    const char* file_path, const char* branch_id, const char* file_type, UpdateMetadata* metadata) {
    return update_parser_metadata_read(file_path, branch_id, file_type, metadata) == UpdateDirectoryResultFound;
}

// Both structures are copied byte for byte, so their layout must equal the one in the header. With
// fewer than UPDATER_RPS_HEADER_SIZE bytes neither output is touched.
bool updater_rps_parse_version(
    const uint8_t* header, size_t size, UpdaterRpsFwVersion* version, UpdaterRpsExtFwVersion* ext_version) {
    tizo_check(header && version && ext_version);
    if(size < UPDATER_RPS_HEADER_SIZE) return false;
    memcpy(version, header + UPDATER_RPS_VERSION_OFFSET, sizeof(*version));
    memcpy(ext_version, header + UPDATER_RPS_EXT_VERSION_OFFSET, sizeof(*ext_version));
    return true;
}

// Reads the same two fields as updater_rps_parse_version, but straight from an open file. The
// chain stops at the first failure, so on false version may already be filled while ext_version is
// not; the file position is moved either way.
bool updater_rps_read_version(File* file, UpdaterRpsFwVersion* version, UpdaterRpsExtFwVersion* ext_version) {
    tizo_check(file && version && ext_version);
    return storage_file_seek(file, UPDATER_RPS_VERSION_OFFSET, true) &&
           storage_file_read(file, version, sizeof(*version)) == sizeof(*version) &&
           storage_file_seek(file, UPDATER_RPS_EXT_VERSION_OFFSET, true) &&
           storage_file_read(file, ext_version, sizeof(*ext_version)) == sizeof(*ext_version);
}

// Chip and ROM ids are joined in hexadecimal, the rest is decimal, and build comes last although
// it belongs to the first structure. Chip 0x16, ROM 0x10, version 2.14.5, patch 0, customer 3 and
// build 7 give "1610.2.14.5.0.3.7".
void updater_rps_format_version(
    const UpdaterRpsFwVersion* version, const UpdaterRpsExtFwVersion* ext_version, TizoString* out) {
    tizo_check(version && ext_version && out);
    tizo_string_printf(out, "%x%x.%u.%u.%u.%u.%u.%u",
        ext_version->chip_id, ext_version->rom_id, version->major, version->minor, version->security,
        ext_version->patch, ext_version->customer_id, version->build);
}

} // extern "C"
