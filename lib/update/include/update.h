/* Update bundles once unpacked: the manifest "update.json" that describes one, the check that a
 * bundle is installable on this device (the update configuration), and the pointer file that
 * tells the next boot where the manifest lies. The update boot path reads the same manifest with
 * the same size limit. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <storage.h>
#include <tizo.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The largest manifest read, here and by the boot path: a bundle that validates also boots. */
#define UPDATE_MANIFEST_SIZE_MAX 2047u
#define UPDATE_MANIFEST_VERSION 1u
#define UPDATE_POINTER_FILE_PATH "/ext/.sys_update.txt"
/* The pointer file holds a path shorter than this, beginning with "/ext" or "/bkp". */
#define UPDATE_POINTER_PATH_SIZE_MAX 256u
#define UPDATE_RECOVERY_MANIFEST_PATH "/bkp/recovery/update.json"

typedef struct UpdateManifest UpdateManifest;

typedef enum : uint8_t {
    UpdateManifestPathStage = 0,
    UpdateManifestPathResources = 1,
    UpdateManifestPath917 = 2, /* the co-processor's firmware */
    UpdateManifestPath917Radio = 3, /* the co-processor's radio stack */
    UpdateManifestPathDfu = 4, /* the microcontroller's firmware */
} UpdateManifestPath;

/* Empty texts and zero numbers. Any thread. */
UpdateManifest* updater_manifest_alloc(void);
/* NULL is accepted. */
void updater_manifest_free(UpdateManifest* manifest);
/* Sets every field from its key; a missing key or one of another JSON kind reads as 0 or "".
 * False for text that is not a JSON object, for a number that is not a whole number from 0 to
 * 4294967295 (refused rather than converted), and for a path that could leave the manifest's
 * folder (absolute, with a "..", "\" or ":" in it). The fields are then undefined. */
bool updater_manifest_init_from_memory(UpdateManifest* manifest, const char* json, size_t size);
/* The open file, 1 to UPDATE_MANIFEST_SIZE_MAX bytes, read whole and parsed as above. Blocks on
 * storage. */
bool updater_manifest_init_from_file(UpdateManifest* manifest, File* file);
/* Joins prefix with each path that is not empty; the name is left alone. */
void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* prefix);
/* NULL for an unknown selector. */
TizoString* updater_manifest_get_path(UpdateManifest* manifest, UpdateManifestPath path);
const TizoString* updater_manifest_get_name(const UpdateManifest* manifest);
uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* manifest);
uint8_t updater_manifest_get_target(const UpdateManifest* manifest);
uint32_t updater_manifest_get_version(const UpdateManifest* manifest);
uint32_t updater_manifest_get_security_flags(const UpdateManifest* manifest);

typedef enum : uint8_t {
    UpdateConfigValidationOK = 0,
    UpdateConfigValidationManifestPathInvalid = 1,
    UpdateConfigValidationManifestFolderNotFound = 2,
    UpdateConfigValidationManifestInvalid = 3,
    UpdateConfigValidationStageMissing = 4,
    UpdateConfigValidationStageIntegrityError = 5,
    UpdateConfigValidationManifestPointerCreateError = 6,
    UpdateConfigValidationManifestPointerCheckError = 7,
    UpdateConfigValidationTargetMismatch = 8,
    UpdateConfigValidationOutdatedManifestVersion = 9,
    UpdateConfigValidationUnspecifiedError = 10,
} UpdateConfigValidation;

typedef struct UpdateConfig UpdateConfig;

/* Opens the record "storage". A thread. */
UpdateConfig* update_config_alloc(void);
void update_config_free(UpdateConfig* config);
/* Reads the manifest at the absolute storage path, prefixes its paths with its folder and checks
 * its version, its hardware target and its stage image's CRC-32. The CRC-32 finds a damaged
 * stage image; it proves nothing of where the image came from. Changes nothing on the volumes.
 * Blocks on storage. */
UpdateConfigValidation update_config_load(UpdateConfig* config, const char* manifest_path);
/* The manifest of the last load. */
UpdateManifest* update_config_get_manifest(UpdateConfig* config);
/* "Unknown error code" beyond the table. */
const char* update_config_validation_get_error_str(UpdateConfigValidation validation);
/* Writes the manifest's path into the pointer file; false when the manifest is not a file, the
 * path is not one the boot path can follow, or the write fails. Blocks on storage. */
bool update_config_write_pointer_file(Storage* storage, const char* manifest_path);

/* The update directory the server publishes ("/ext/update/directory.json" once downloaded):
 * channels, their versions and each version's bundles. */
#define UPDATE_DIRECTORY_PATH "/ext/update/directory.json"
/* The largest directory file read; a bigger one is refused rather than read into memory. */
#define UPDATE_DIRECTORY_SIZE_MAX (64u * 1024u)
#define UPDATE_CHECK_DEADLINE_MS 60000u
#define UPDATE_FILE_TYPE_PLAIN "update_tgz"
#define UPDATE_FILE_TYPE_SIGNED "update_signed_tgz"

/* The selected bundle; the strings are the caller's. */
typedef struct {
    TizoString* url;
    TizoString* id; /* the channel */
    TizoString* version;
    TizoString* sha256;
    TizoString* changelog;
} UpdateMetadata;

void update_metadata_init(UpdateMetadata* metadata);
void update_metadata_deinit(UpdateMetadata* metadata);

/* What reading a directory came to. */
typedef enum : uint8_t {
    UpdateDirectoryResultFound = 0,
    /* A directory, with nothing in it for this device, its channel and its bundle kind. */
    UpdateDirectoryResultNoMatch = 1,
    /* No whole directory: a file missing, empty, over the cap, unreadable, or text that is not
     * JSON (what a download cut short leaves). */
    UpdateDirectoryResultUnreadable = 2,
} UpdateDirectoryResult;

/* Selects from the directory text the last bundle, in document order, of the channel, this
 * device's hardware target and the kind; every field of the metadata is then that entry's (an
 * empty one included). Anything but Found leaves the metadata alone. */
UpdateDirectoryResult update_parser_metadata_read_text(
    const char* json, size_t size, const char* channel_id, const char* file_type, UpdateMetadata* metadata);
/* The same on the directory file (1 to UPDATE_DIRECTORY_SIZE_MAX bytes). Blocks on storage. */
UpdateDirectoryResult update_parser_metadata_read(
    const char* file_path, const char* branch_id, const char* file_type, UpdateMetadata* metadata);
/* The two above as true for Found. */
bool update_parser_metadata_parse_text(
    const char* json, size_t size, const char* channel_id, const char* file_type, UpdateMetadata* metadata);
bool update_parser_metadata_parse(
    const char* file_path, const char* branch_id, const char* file_type, UpdateMetadata* metadata);

/* The version fields of a co-processor image (".rps") header. */
typedef struct {
    uint8_t build;
    uint8_t security;
    uint8_t minor;
    uint8_t major;
} UpdaterRpsFwVersion;

typedef struct {
    uint8_t patch;
    uint8_t customer_id;
    uint8_t rom_id;
    uint8_t chip_id;
} UpdaterRpsExtFwVersion;

#define UPDATER_RPS_VERSION_OFFSET 12u
#define UPDATER_RPS_EXT_VERSION_OFFSET 44u
#define UPDATER_RPS_HEADER_SIZE 48u

/* From the first UPDATER_RPS_HEADER_SIZE bytes of an image; false when fewer are given. */
bool updater_rps_parse_version(
    const uint8_t* header, size_t size, UpdaterRpsFwVersion* version, UpdaterRpsExtFwVersion* ext_version);
/* From an open image file: false when a seek or a read of 4 bytes fails. Blocks on storage. */
bool updater_rps_read_version(File* file, UpdaterRpsFwVersion* version, UpdaterRpsExtFwVersion* ext_version);
/* "%x%x.%u.%u.%u.%u.%u.%u": chip, ROM, major, minor, security, patch, customer, build. */
void updater_rps_format_version(
    const UpdaterRpsFwVersion* version, const UpdaterRpsExtFwVersion* ext_version, TizoString* out);


/* The update checker: downloads the directory on a thread of its own ("UpdateChecker") and
 * selects this device's bundle from it. One check at a time per checker. */
typedef struct UpdateChecker UpdateChecker;

/* Valid during the done callback only. */
typedef struct {
    const char* url;
    const char* id;
    const char* version;
    const char* sha256;
    const char* changelog;
    const char* failure; /* why the check failed, "" when it did not */
} UpdaterCheckerInfo;

/* Runs on the thread that finishes threads ("Init"): hand the result over, never block. */
typedef void (*UpdateCheckerDoneCallback)(bool success, const UpdaterCheckerInfo* info, void* context);

/* The bundle kind the device takes (UPDATE_FILE_TYPE_*), asked on the checker's thread once the
 * directory is down. */
typedef const char* (*UpdateCheckerFileType)(void);

UpdateChecker* update_checker_alloc(UpdateCheckerFileType file_type);
/* Only while no check runs (a crash otherwise). */
void update_checker_set_done_callback(UpdateChecker* checker, UpdateCheckerDoneCallback callback, void* context);
/* How long a whole check may take, from its start to its result (UPDATE_CHECK_DEADLINE_MS
 * unless set): a server slower than that ends the check as a failure. Only while no check runs. */
void update_checker_set_deadline(UpdateChecker* checker, uint32_t deadline_ms);
/* Starts a check of the directory at url for the channel; false, changing nothing, while one
 * runs. Never blocks. A failed check leaves no directory file. */
bool update_checker_run(UpdateChecker* checker, const char* url, const char* channel_id);

#ifdef __cplusplus
}
#endif
