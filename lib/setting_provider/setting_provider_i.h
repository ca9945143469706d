/* The provider's handle and the table of the setting types' operations. */
#pragma once

#include <storage.h>

#include "setting_provider.h"

#define SETTING_PROVIDER_TAG "SettingProvider"
/* Settings files are small; anything larger is not one and is not read (it could exhaust the
 * heap): it is moved aside under this suffix and the defaults take its place. */
#define SETTING_PROVIDER_MAX_FILE_SIZE (64 * 1024)
#define SETTING_PROVIDER_ASIDE_SUFFIX ".too_large"
/* A folder where the file belongs is moved aside under this suffix. */
#define SETTING_PROVIDER_FOLDER_ASIDE_SUFFIX ".in_the_way"
/* Entries kept aside: ".too_large", then ".too_large.2" up to this number. */
#define SETTING_PROVIDER_ASIDE_MAX 9
/* What an earlier firmware wrote beside the file before moving it over it: read back when the
 * file itself is missing, removed once the file reads. */
#define SETTING_PROVIDER_LEGACY_TEMP_SUFFIX ".tmp"

struct SettingProvider {
    Storage* storage;
    TizoString* file_path;
    const SettingProviderMigration* migrations;
    size_t migrations_count;
    int settings_version;
    /* The last load could not read the file. */
    bool unread;
    /* Only while an operation runs. */
    cJSON* json_root;
    cJSON* json_version;
    cJSON* json_values;
};

typedef enum : uint8_t {
    MigrationResultOk = 0,
    MigrationResultSkipped = 1,
    MigrationResultFailure = 2,
} MigrationResult;

typedef struct {
    bool (*validate)(const SettingProviderSetting* setting, const void* value);
    bool (*save)(cJSON* node, const SettingProviderSetting* setting, const void* value);
    SettingLoadResult (*load)(cJSON* node, const SettingProviderSetting* setting, void* value);
    /* value may be NULL: only the node receives the default. */
    void (*reset)(cJSON* node, const SettingProviderSetting* setting, void* value);
} SettingTypeActions;
