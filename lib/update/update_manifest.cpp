/* The manifest "update.json" and its reader. */
#include <cJSON.h>

#include <cmath>
#include <cstring>

#include <toolbox.h>

#include "update.h"
#include "update_i.h"

#define TAG "Updater"

struct UpdateManifest {
    uint32_t version;
    uint32_t updater_stage_crc32;
    TizoString* paths[5]; /* indexed by UpdateManifestPath */
    TizoString* update_name;
    uint32_t security_flags;
    uint8_t target;
};

namespace {

const char* const kPathKeys[] = {
    "updater_stage", "updater_resources", "updater_sil_fw", "updater_sil_radio_fw", "updater_dfu"};

/* A number key: absent or of another kind reads as 0; a number must be a whole u32. */
bool read_u32(const cJSON* root, const char* key, uint32_t* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    *out = 0;
    if(!cJSON_IsNumber(item)) return true;
    const double value = item->valuedouble;
    if(!std::isfinite(value) || value < 0 || value > 4294967295.0 || value != std::floor(value)) {
        TIZO_LOG_E(TAG, "Manifest key '%s' out of range", key);
        return false;
    }
    *out = (uint32_t)value;
    return true;
}

void read_text(const cJSON* root, const char* key, TizoString* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    tizo_string_set_str(out, json_text(item) ? json_text(item) : "");
}

/* A path relative to the manifest's folder that stays inside it. Control characters name no
 * file of a bundle, and the path joining trims some of them ("..\n" would become ".."). */
bool stays_in_folder(const char* path) {
    if(path[0] == '\0') return true;
    if(path[0] == '/' || strchr(path, '\\') || strchr(path, ':')) return false;
    for(const char* c = path; *c; c++) {
        if((unsigned char)*c < 0x20 || *c == 0x7f) return false;
    }
    return update_path_has_no_parent_steps(path);
}

} // namespace

bool update_path_has_no_parent_steps(const char* path) {
    for(const char* part = path; *part;) {
        const char* end = strchr(part, '/');
        const size_t length = end ? (size_t)(end - part) : strlen(part);
        if(length == 2 && part[0] == '.' && part[1] == '.') return false;
        part += length;
        if(*part == '/') part++;
    }
    return true;
}

extern "C" {

UpdateManifest* updater_manifest_alloc(void) {
    UpdateManifest* manifest = static_cast<UpdateManifest*>(tizo_malloc(sizeof(UpdateManifest)));
    for(TizoString*& path : manifest->paths) path = tizo_string_alloc();
    manifest->update_name = tizo_string_alloc();
    return manifest;
}

void updater_manifest_free(UpdateManifest* manifest) {
    if(!manifest) return;
    for(TizoString* path : manifest->paths) tizo_string_free(path);
    tizo_string_free(manifest->update_name);
    tizo_free(manifest);
}

bool updater_manifest_init_from_memory(UpdateManifest* manifest, const char* json, size_t size) {
    tizo_check(manifest);
    tizo_check(json);
    tizo_check(size);
    cJSON* root = nullptr;
    json_parse(json, size, "The update manifest", &root);
    if(!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return false;
    }
    uint32_t target = 0;
    bool ok = read_u32(root, "version", &manifest->version) &&
              read_u32(root, "updater_stage_crc32", &manifest->updater_stage_crc32) &&
              read_u32(root, "security_flags", &manifest->security_flags) && read_u32(root, "target", &target);
    manifest->target = (uint8_t)(target & 0xFF);
    for(size_t i = 0; ok && i < COUNT_OF(kPathKeys); i++) {
        read_text(root, kPathKeys[i], manifest->paths[i]);
        if(!stays_in_folder(tizo_string_get_cstr(manifest->paths[i]))) {
            TIZO_LOG_E(TAG, "Manifest path '%s' leaves the update folder", tizo_string_get_cstr(manifest->paths[i]));
            ok = false;
        }
    }
    read_text(root, "update_name", manifest->update_name);
    cJSON_Delete(root);
    return ok;
}

bool updater_manifest_init_from_file(UpdateManifest* manifest, File* file) {
    tizo_check(manifest);
    tizo_check(file);
    const uint64_t size = storage_file_size(file);
    if(size == 0 || size > UPDATE_MANIFEST_SIZE_MAX) return false;
    char* text = static_cast<char*>(tizo_malloc((size_t)size));
    const bool read = storage_file_read(file, text, (size_t)size) == size;
    const bool ok = read && updater_manifest_init_from_memory(manifest, text, (size_t)size);
    tizo_free(text);
    return ok;
}

void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* prefix) {
    tizo_check(manifest);
    tizo_check(prefix);
    TizoString* joined = tizo_string_alloc();
    for(TizoString* path : manifest->paths) {
        if(tizo_string_size(path) == 0) continue;
        path_concat(prefix, tizo_string_get_cstr(path), joined);
        tizo_string_set(path, joined);
    }
    tizo_string_free(joined);
}

TizoString* updater_manifest_get_path(UpdateManifest* manifest, UpdateManifestPath path) {
    tizo_check(manifest);
    return (size_t)path < COUNT_OF(manifest->paths) ? manifest->paths[path] : nullptr;
}

const TizoString* updater_manifest_get_name(const UpdateManifest* manifest) {
    tizo_check(manifest);
    return manifest->update_name;
}

uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* manifest) {
    tizo_check(manifest);
    return manifest->updater_stage_crc32;
}

uint8_t updater_manifest_get_target(const UpdateManifest* manifest) {
    tizo_check(manifest);
    return manifest->target;
}

uint32_t updater_manifest_get_version(const UpdateManifest* manifest) {
    tizo_check(manifest);
    return manifest->version;
}

uint32_t updater_manifest_get_security_flags(const UpdateManifest* manifest) {
    tizo_check(manifest);
    return manifest->security_flags;
}

} // extern "C"
