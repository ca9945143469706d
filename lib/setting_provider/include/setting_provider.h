/* Setting provider: a component's settings, a plain structure in memory, stored in a versioned
 * JSON file ({"version": n, "values": {...}}) and read back with every value typed, validated
 * and defaulted by a tree of setting descriptors. Nothing in a file can make a load fail: bad,
 * missing or foreign content falls back to defaults value by value and the file is rewritten.
 *
 * A provider serves one file for one load, save or reset and holds no state besides the path and
 * whether its last load could read the file; it is not shared between threads. Every call uses the storage service's blocking calls on the
 * caller's thread. Files are written through a temporary file beside them and then moved into
 * place, so a write that breaks off leaves the previous file as it was. The JSON nodes live on
 * the firmware heap once start-up has switched the library to it (json_use_firmware_heap). */
#pragma once

#include <cJSON.h>

#include <tizo.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    SettingProviderSettingTypeBool = 0,
    SettingProviderSettingTypeInt = 1,
    SettingProviderSettingTypeFloat = 2,
    SettingProviderSettingTypeString = 3,
    SettingProviderSettingTypeCustom = 4,
    SettingProviderSettingTypeEnum = 5,
    SettingProviderSettingTypeUnion = 6,
    SettingProviderSettingTypeStruct = 7,
    SettingProviderSettingTypeRaw = 8,
    SettingProviderSettingTypesCount = 9,
} SettingProviderSettingType;

/* One typed value, in constant data. Descriptors of a structure or union form a tree. */
typedef struct SettingProviderSetting {
    /* The JSON key; NULL only for a structure or union, which then merge their members into the
     * parent object. */
    const char* name;
    /* The type's parameters (SettingProvider<Type>Interface), required. */
    const void* interface;
    /* Free for the validity callbacks (a minimum and a maximum, for instance). */
    const void* context;
    /* Where the value lives, from the address handed to the operation (for members: from their
     * structure's or union's own address). */
    size_t field_offset;
    SettingProviderSettingType type;
} SettingProviderSetting;

typedef struct {
    bool default_value;
} SettingProviderBoolInterface;

typedef struct {
    bool (*is_valid_callback)(const SettingProviderSetting* setting, int value); /* may be NULL */
    int default_value;
} SettingProviderIntInterface;

typedef struct {
    bool (*is_valid_callback)(const SettingProviderSetting* setting, float value); /* may be NULL */
    float default_value;
} SettingProviderFloatInterface;

/* The value is a character buffer of max_size bytes, terminator included. */
typedef struct {
    bool (*is_valid_callback)(const SettingProviderSetting* setting, const char* value); /* may be NULL */
    const char* default_value; /* required */
    size_t max_size;
} SettingProviderStringInterface;

/* A JSON string made and read by the caller. */
typedef struct {
    bool (*is_valid_callback)(const SettingProviderSetting* setting, const void* value); /* may be NULL */
    bool (*serialize_callback)(const SettingProviderSetting* setting, const void* value, TizoString* out);
    bool (*deserialize_callback)(const SettingProviderSetting* setting, const char* text, void* value);
    const void* default_value;
    size_t default_value_size; /* bytes */
} SettingProviderCustomInterface;

/* A JSON string, the value's name. The value takes type_size bytes (1 to 4), read as an unsigned
 * little-endian number (4 bytes as int: negative values are invalid). */
typedef struct {
    const char* const* string_map; /* names by value */
    int string_map_length; /* 1 or more */
    uint8_t type_size;
    const void* default_value; /* a value of type_size bytes */
} SettingProviderEnumInterface;

/* A variant chosen by an Enum tag; the tag's and the variants' offsets are from the union's own
 * address. */
typedef struct {
    const SettingProviderSetting* tag_setting; /* an Enum descriptor */
    const SettingProviderSetting* inner_settings; /* one per tag value, indexed by the tag */
} SettingProviderUnionInterface;

typedef struct {
    bool (*is_valid_callback)(const SettingProviderSetting* setting, const void* value); /* may be NULL */
    const SettingProviderSetting* inner_settings;
    size_t inner_settings_count;
} SettingProviderStructInterface;

/* A JSON object made and read by the caller. */
typedef struct {
    bool (*is_valid_callback)(const SettingProviderSetting* setting, const void* value); /* may be NULL */
    bool (*serialize_callback)(const SettingProviderSetting* setting, const void* value, cJSON* out_object);
    bool (*deserialize_callback)(const SettingProviderSetting* setting, const cJSON* item, void* value);
    const void* default_value;
    size_t default_value_size; /* bytes */
} SettingProviderRawInterface;

typedef enum : uint8_t {
    SettingLoadResultOk = 0, /* the value was read */
    SettingLoadResultFallback = 1, /* read, but something inside was defaulted */
    SettingLoadResultFailure = 2, /* nothing usable */
} SettingLoadResult;

typedef struct SettingProvider SettingProvider;

/* Turns a document of version target_version - 1 into target_version by editing the values
 * (setting_provider_get_values) in place. */
typedef struct {
    int target_version;
    bool (*migrate_callback)(SettingProvider* provider);
} SettingProviderMigration;

/* Resolves the path in the caller's name: "/data/settings.json" becomes the settings file in the
 * calling thread's application folder, which is created when missing; so create the provider on
 * a thread of the application that owns the file. Waits for the storage record. A NULL path, a
 * version below 1, or a NULL table with a non-zero count crashes. */
SettingProvider* setting_provider_alloc(
    const char* file_path, int settings_version, const SettingProviderMigration* migrations, size_t migrations_count);
void setting_provider_free(SettingProvider* provider);

/* Each takes the file's root setting (normally an unnamed structure) and the address of the
 * structure it describes. */

/* Fills value from the file, defaulting what is missing or invalid and rewriting the file when
 * anything was defaulted or migrated. False when that rewrite failed (value is filled), or when
 * the medium failed to read the file: value then holds the defaults, nothing is written over the
 * file, and setting_provider_file_unread says so. */
bool setting_provider_load(SettingProvider* provider, const SettingProviderSetting* setting, void* value);
/* True when the last load (or load over) could not read the file. */
bool setting_provider_file_unread(const SettingProvider* provider);
/* Reads the file again into value, which a load that could not read it filled with base (NULL:
 * the defaults) and its owner may have changed since: each member of the root structure that
 * differs from base keeps its value, every other comes from the file (defaulted, validated and
 * rewritten as by a load). False, value untouched, when the file still cannot be read. */
bool setting_provider_load_over(
    SettingProvider* provider, const SettingProviderSetting* setting, void* value, const void* base);
/* Writes value as the whole content of the file. False when a value is invalid (nothing is
 * written) or the write failed (the previous file stays). */
bool setting_provider_save(SettingProvider* provider, const SettingProviderSetting* setting, const void* value);
/* Writes the defaults to the file and, when value is given, into value. */
bool setting_provider_reset(SettingProvider* provider, const SettingProviderSetting* setting, void* value);

/* From a migration callback: the held document's "values" object. */
cJSON* setting_provider_get_values(SettingProvider* provider);

/* The operations on one JSON object node and a base address, used by the provider and
 * recursively by structures and unions. A faulty descriptor (no interface, a type above Raw, no
 * name outside Struct and Union, ...) crashes. */
bool setting_provider_internal_validate(const SettingProviderSetting* setting, const void* base);
bool setting_provider_internal_save(cJSON* node, const SettingProviderSetting* setting, const void* base);
/* True when the file needs rewriting: something was defaulted (and written into the node). */
bool setting_provider_internal_load(cJSON* node, const SettingProviderSetting* setting, void* base);
/* base may be NULL: only the node receives the defaults. */
void setting_provider_internal_reset(cJSON* node, const SettingProviderSetting* setting, void* base);
/* Puts each member of the root structure whose value in value differs from the one in base (NULL:
 * the defaults) into the object node, in place of whatever node held under its name. */
void setting_provider_internal_merge(cJSON* node, const SettingProviderSetting* setting, const void* value, const void* base);

#ifdef __cplusplus
}
#endif
