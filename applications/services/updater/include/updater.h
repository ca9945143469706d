/* Updater: the service "UpdaterSvc" (record "updater") that keeps the firmware current. It checks
 * the update server's directory on a schedule, installs the available version automatically
 * inside a nightly window (never an older one than it runs), and runs an installation step by
 * step inside an update session: download, SHA-256 check, unpack, prepare (manifest, security
 * flags, session file, pointer file) and apply (restart into the update stage). Every step is
 * reported in the update state cell, which the progress screen, the REST API and the state
 * stream follow; checks are reported in the check state cell.
 *
 * This header is the whole interface for callers (commands, the REST API, the screens, the
 * settings). Waiting calls block the caller until "UpdaterSvc" has run the step, which for a
 * download or an unpack can take long: never make one from a server thread or from a subscriber
 * of the state cells (they run on "UpdaterSvc"). The checks, the settings, the states and the
 * check information never wait for the service. A NULL updater is a crash. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <pipe.h>
#include <tizo.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_UPDATER "updater"

#define UPDATER_BUNDLE_PATH "/ext/update/bundle.tar"
#define UPDATER_STAGING_PATH "/ext/update/staging"
#define UPDATER_MANIFEST_PATH "/ext/update/staging/update.json"
#define UPDATER_SESSION_FILE_PATH "/ext/.update_session.json"
/* Below this charge an update needs the debug flag and USB power. */
#define UPDATER_BATTERY_MIN_PERCENT 40u

typedef struct Updater Updater;

typedef enum : uint8_t {
    UpdaterStatusOk = 0,
    UpdaterStatusBatteryLow = 1,
    UpdaterStatusMivo = 2, /* in progress: a session, a step or a check already runs */
    UpdaterStatusDownloadFailure = 3,
    UpdaterStatusDownloadAbort = 4,
    UpdaterStatusShaMismatch = 5,
    UpdaterStatusUnpackCreateStagingDirectoryFailure = 6,
    UpdaterStatusUnpackArchiveOpenFailure = 7,
    UpdaterStatusUnpackArchiveUnpackFailure = 8,
    UpdaterStatusInstallationPrepareManifestNotFound = 9,
    UpdaterStatusInstallationPrepareManifestInvalid = 10,
    UpdaterStatusInstallationPrepareSecurityMismatch = 11,
    UpdaterStatusInstallationPrepareSessionConfigSetupFailure = 12,
    UpdaterStatusInstallationPreparePointerSetupFailure = 13,
    UpdaterStatusUnknownFailure = 14,
    UpdaterStatusDownloadNoSpace = 15, /* the bundle would not fit in the external volume's free space */
    UpdaterStatusDownloadTimeout = 16, /* the download outlasted its deadline */
} UpdaterStatus;

typedef enum : uint8_t {
    UpdaterUpdateActionDownload = 0,
    UpdaterUpdateActionShaVerification = 1,
    UpdaterUpdateActionUnpack = 2,
    UpdaterUpdateActionInstallationPrepare = 3,
    UpdaterUpdateActionInstallationApply = 4,
    UpdaterUpdateActionNone = 5,
} UpdaterUpdateAction;

typedef enum : uint8_t {
    UpdaterUpdateEventSessionStart = 0,
    UpdaterUpdateEventSessionStop = 1,
    UpdaterUpdateEventActionBegin = 2,
    UpdaterUpdateEventActionDone = 3,
    UpdaterUpdateEventDetailChange = 4,
    UpdaterUpdateEventActionProgress = 5,
    UpdaterUpdateEventNone = 6,
} UpdaterUpdateEvent;

#define UPDATER_DETAIL_MAX_LENGTH 128u

/* The value of the update state cell. */
typedef struct {
    size_t total_size; /* the download's announced size, 0 when unknown */
    size_t received_size;
    uint32_t speed_bytes_per_sec;
    UpdaterUpdateEvent event; /* what changed last */
    UpdaterUpdateAction action;
    UpdaterStatus status;
    char detail[UPDATER_DETAIL_MAX_LENGTH + 1]; /* the download client's state text, or why it ended */
} UpdaterUpdateState;

typedef enum : uint8_t {
    UpdaterCheckResultAvailable = 0,
    UpdaterCheckResultNotAvailable = 1,
    UpdaterCheckResultFailure = 2,
    UpdaterCheckResultNone = 3,
} UpdaterCheckResult;

typedef enum : uint8_t {
    UpdaterCheckEventStart = 0,
    UpdaterCheckEventStop = 1,
    UpdaterCheckEventNone = 2,
} UpdaterCheckEvent;

/* The value of the check state cell. */
typedef struct {
    UpdaterCheckResult result;
    UpdaterCheckEvent event;
    /* why the last check failed, or why the update it found is not taken automatically; ""
     * otherwise */
    char detail[UPDATER_DETAIL_MAX_LENGTH + 1];
} UpdaterCheckState;

/* The last available update; the strings are the caller's, and an empty one is left alone. */
typedef struct {
    TizoString* version;
    TizoString* url;
    TizoString* id;
    TizoString* sha256;
    TizoString* changelog;
} UpdateCheckInfo;

#define UPDATER_CHECK_URL_SIZE 513u
#define UPDATER_CHECK_CHANNEL_ID_SIZE 33u

/* The settings ("/data/settings.json" of the application id "updater"); times of day are
 * minutes after midnight, local time. */
typedef struct {
    char check_url[UPDATER_CHECK_URL_SIZE];
    char check_channel_id[UPDATER_CHECK_CHANNEL_ID_SIZE];
    int check_startup_interval; /* ms, 60000 .. 1200000 */
    int check_interval; /* ms, 3600000 .. 72000000 */
    bool autoupdate_enabled;
    int autoupdate_interval_start; /* 0 .. 1439 */
    int autoupdate_interval_end; /* 0 .. 1439 */
} UpdaterSettings;

/* The service thread's entry (service table). */
int32_t updater_srv(void* context);

/* The rule every session start applies, without opening one: BatteryLow below
 * UPDATER_BATTERY_MIN_PERCENT unless the debug flag is set and USB power is connected. Runs on
 * the caller's thread and asks the power service. */
UpdaterStatus updater_get_allowance_status(Updater* updater);
/* Opens the one update session: BatteryLow as above, Mivo when one is open. Never waits for
 * another session. */
UpdaterStatus updater_session_start(Updater* updater);
/* Closes the session. One that asked for the restart into the update stage stays taken until
 * the service has handled that restart, so that no other session is started only to be cut off
 * by it. */
void updater_session_stop(Updater* updater);

/* The steps, only inside an open session (a crash otherwise). With wait they answer the step's
 * status; without, they queue the step and answer Ok. An empty or NULL path stands for the
 * default (UPDATER_BUNDLE_PATH, UPDATER_STAGING_PATH, UPDATER_MANIFEST_PATH). */
UpdaterStatus updater_download(Updater* updater, const char* url, const char* path, bool wait);
/* Asks a running download to stop; it then ends with DownloadAbort. Never waits. Any thread. */
void updater_abort_download(Updater* updater);
/* Compares the bundle's SHA-256 with the hexadecimal text, in either case; an empty text is a
 * mismatch, never a skip. */
UpdaterStatus updater_verify_bundle_sha(Updater* updater, const char* bundle_path, const char* sha256, bool wait);
/* Replaces the staging folder by the archive's content; manifest_path (may be NULL) receives the
 * staged manifest's path. */
UpdaterStatus updater_unpack(
    Updater* updater, const char* bundle_path, const char* staging_path, TizoString* manifest_path, bool wait);
UpdaterStatus updater_installation_prepare(Updater* updater, const char* manifest_path, bool wait);
/* Sets the boot mode to Update, shuts storage down and restarts the device: a successful apply
 * never returns to a waiting caller. */
UpdaterStatus updater_installation_apply(Updater* updater, bool wait);

/* The whole pipeline on the thread "UpdateInstall" inside the caller's open session, which it
 * closes at the end: download, SHA-256 check (an empty text fails it), unpack, prepare, apply. */
void updater_install_from_url(Updater* updater, const char* url, const char* sha256);

/* Starts a check now; Mivo while one runs. Never waits for the service or the check. */
UpdaterStatus updater_check_for_update(Updater* updater);
TizoState* updater_get_check_state(Updater* updater);
TizoState* updater_get_update_state(Updater* updater);
void updater_get_check_info(Updater* updater, UpdateCheckInfo* info);

/* A copy of the settings in force. Never waits for the service. */
void updater_get_settings(Updater* updater, UpdaterSettings* settings);
/* Applies and saves them. False, changing nothing, when they are out of range; false also when
 * they are in force but could not be saved (the service saves them again until storage takes
 * them). Blocks on storage, never on the service. */
bool updater_set_settings(Updater* updater, const UpdaterSettings* settings);

/* Automatic updates are skipped while any pause is outstanding (the Mivo timer scene and the
 * clock hold one while they show). Any thread; never blocks. */
void updater_pause_autoupdates(Updater* updater);
void updater_resume_autoupdates(Updater* updater);

/* "Unknown error code" beyond the table. */
const char* updater_get_status_string(UpdaterStatus status);
/* The running firmware's version text, or its git hash when the text is empty or begins with
 * "r". */
const char* updater_get_active_version(void);
/* Whether updater_get_active_version names the build's git hash rather than a release: the
 * version record says so (Version's version_is_githash), and a text beginning with "r" stands
 * for the hash too. */
bool updater_active_version_is_githash(void);
/* True when offered is a strictly later release than running: both dotted numbers ("1.12.0",
 * an optional leading "v"), compared part by part. An offer that cannot be ordered so (a git
 * hash) is never later. A running version that names a git hash (running_is_githash; a
 * development build), all digits or not, or that cannot be ordered, takes any release offered
 * as later. Pure. */
bool updater_version_is_newer(const char* offered, const char* running, bool running_is_githash);

/* The bundle kind this device takes from the update directory: "update_signed_tgz" when the
 * co-processor information holds "sl_m4_signature" as "true", otherwise "update_tgz" (also when
 * the co-processor does not report or the key is missing). Waits on the caller's thread while the
 * information is still on its way as the device starts. */
const char* update_parser_get_file_type(void);

/* The "update" command (install, install_tar, install_web ADDRESS SHA256): a bundle installed
 * through an update session, restarting into the update stage; 917 and 917_ta PATH flash the
 * co-processor's application or radio stack image through its boot loader (three attempts at
 * falling line rates), 917_probe (debug mode) reads the boot loader's version. On its command
 * thread; a flash blocks it for the whole transfer. */
void update_cli_command(PipeSide* pipe, TizoString* args, void* context);

/* Wipes the external volume and reinstalls the recovery copy on the backup volume, then
 * restarts into the update stage. The recovery copy is checked first: when it cannot be
 * installed nothing is formatted. Needs an open session; texts go to the caller's standard
 * output. Returns true at once when the restart has been asked for, false after a failure,
 * which it prints; the caller then closes its session. Blocks on storage and the service. */
bool factory_reset_perform(Updater* updater, bool shipping_mode);

/* The target's place to play a power cut at a named step of an installation or a factory reset
 * (the host's TAVRIK_POWER_CUT; nothing on the board). Once, before the service starts. */
void updater_set_power_cut_point(void (*point)(const char* step));
/* False where the built-in update server must not be contacted (the host target reaches only a
 * server a person gave it): a check with the built-in check_url then fails at once, saying once
 * how to give one, and the automatic check waits for a settings change. Once, before the service
 * starts; the board keeps the default, true. */
void updater_set_default_server_reachable(bool reachable);

#ifdef __cplusplus
}
#endif
