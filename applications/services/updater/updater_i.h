/* Private parts of the updater service. */
#pragma once

#include <fetch.h>
#include <pipe.h>
#include <saver.h>
#include <setting_provider.h>
#include <sl_info.h>
#include <storage.h>
#include <tizo.h>
#include <update.h>

#include "updater.h"
#include "updater_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPDATER_TAG "Updater"
#define UPDATER_SETTINGS_PATH "/data/settings.json"
/* The same file by its full name: it is saved from the caller's thread, whose own "/data" would
 * be another application's. */
#define UPDATER_SETTINGS_FILE "/ext/apps_data/updater/settings.json"
#define UPDATER_SETTINGS_VERSION 1
#define UPDATER_FOLDER_PATH "/ext/update"
#define UPDATER_DEFAULT_CHECK_URL "https://updates.tavrik.invalid/directory.json"
#define UPDATER_AUTOUPDATE_PERIOD_MS 300000u
/* A day: a directory that still offers a bundle which failed its checks is not taken at its word
 * again before then. */
#define UPDATER_REFUSAL_HOLD_MS (24u * 60u * 60u * 1000u)
/* A bundle download ends when it would leave less than this free on the external volume: the
 * settings and the logs still need room while it is unpacked. */
#define UPDATER_FREE_SPACE_MARGIN (2u * 1024u * 1024u)
/* A bundle of the largest size an upload takes, at 64 KiB/s. */
#define UPDATER_DOWNLOAD_DEADLINE_MS (30u * 60u * 1000u)
/* How long the running radio stack's version may take to come over the co-processor console. */
#define UPDATER_NWP_VERSION_TIMEOUT_MS 8000u

typedef enum : uint8_t {
    MessageTypeSessionStart = 0,
    MessageTypeSessionStop = 1,
    MessageTypeDownload = 2,
    MessageTypeVerifyBundleSha = 3,
    MessageTypeUnpack = 4,
    MessageTypeInstallationPrepare = 5,
    MessageTypeInstallationApply = 6,
    MessageTypeCheckForUpdate = 7,
    MessageTypeGetSettings = 8,
    MessageTypeSetSettings = 9,
    MessageTypeCount = 10,
} MessageType;

/* The texts belong to the message and are freed by the service once handled; manifest_out and
 * the settings belong to the caller, who waits. */
typedef struct {
    TizoString* first; /* url or bundle path */
    TizoString* second; /* target path, SHA-256 text or staging path */
    TizoString* manifest_out;
    UpdaterSettings* settings;
    TizoApiLock api_lock; /* only for waiting calls */
    UpdaterStatus* result_status; /* only for waiting calls */
    MessageType type;
    bool force; /* a preparation that installs every image the manifest names */
    bool wipe_external; /* and asks the stage to format the external volume first */
    bool release_session; /* a session stop whose session the service gives back, after the restart */
} UpdaterMessage;

typedef struct {
    bool is_abort_request;
    UpdaterStatus status;
} DownloadQueueMessage;

typedef struct {
    bool do_update_u5_firmware;
    bool do_update_917_firmware;
    bool do_update_917_radio_stack;
    bool do_update_resources;
    /* Written false by every other preparation, so that a request left in the file by a reset
     * that never restarted cannot wipe the volume at a later update. */
    bool do_format_external;
} UpdaterSessionConfig;


struct Updater {
    Storage* storage;
    void* power;
    TizoEventLoop* event_loop;
    TizoMessageQueue* message_queue;
    /* Read and written under settings_mutex by any thread; the timers follow them on
     * "UpdaterSvc". */
    UpdaterSettings settings;
    TizoMutex* settings_mutex;
    /* The settings file: settings in force are written until storage takes them; the saves of
     * callers and the retries of the service's timer take save_mutex in turn. */
    Saver* saver;
    TizoMutex* save_mutex;
    TizoEventLoopTimer* save_retry_timer;
    TizoSemaphore* update_lock;
    /* The session holder's: the session asked for the restart into the update stage without
     * waiting for it. Its stop then leaves the session taken until the service has handled the
     * restart, which on the board never returns. */
    bool restart_asked;
    TizoState* update_state;
    /* The update state's detail says why the running step failed (the download client's error,
     * a limit it met): the step's end keeps it. Read and written with the cell held. */
    bool detail_is_reason;
    FetchLoader* download_loader;
    TizoMessageQueue* download_queue;
    UpdateChecker* update_checker;
    TizoState* check_state;
    TizoEventLoopTimer* check_timer;
    TizoMutex* check_info_mutex;
    TizoString* check_version;
    TizoString* check_url;
    TizoString* check_id;
    TizoString* check_sha256;
    TizoString* check_changelog;
    TizoString* install_url;
    TizoString* install_sha256;
    bool install_is_autoupdate;
    /* The directory's offer whose bundle failed its checks (the directory's address, the version,
     * the bundle's address and SHA-256), why, and when (tick): the automatic update leaves it
     * until the directory offers another or the hold has passed. Under check_info_mutex. */
    bool refused;
    UpdaterStatus refused_status;
    uint32_t refused_at;
    TizoString* refused_directory;
    TizoString* refused_version;
    TizoString* refused_url;
    TizoString* refused_sha256;
    /* The session has written into the updater's places (a download, an unpack, a preparation),
     * and the restart into the update stage was asked for: what it staged is for the stage. */
    bool staged;
    bool applied;
    TizoEventLoopTimer* autoupdate_timer;
    TizoSemaphore* autoupdate_semaphore;
};

extern const SettingProviderSetting updater_settings_v1;

/* The session file's content for a manifest (paths already prefixed). Blocks on storage and, for
 * a radio stack image, on the co-processor console; force installs the radio stack without
 * asking which one runs. */
UpdaterSessionConfig updater_session_config_compose(Updater* updater, UpdateManifest* manifest, bool force);
/* The checks of a preparation, which change nothing: the manifest is there and loads (format
 * version, target, stage image and its CRC-32) and the bundle's security flags are the device's.
 * config keeps the loaded manifest; the flags are not compared while the co-processor has not
 * reported them. Any thread; blocks on storage, never on the co-processor. */
UpdaterStatus updater_installation_check(Updater* updater, const char* manifest_path, UpdateConfig* config);
/* updater_installation_prepare as a forced installation: every image the manifest names is
 * installed, whatever runs now; with wipe_external the stage formats the external volume before
 * it installs anything (for a factory reset whose volume was busy while the firmware ran). */
UpdaterStatus updater_installation_prepare_forced(Updater* updater, const char* manifest_path, bool wipe_external, bool wait);
/* The device's security flags from the co-processor information; false while it is not ready. */
bool updater_read_device_security_flags(uint32_t* flags);
/* The preparation on the calling thread: the checks, the session file (force: every image the
 * manifest names; wipe_external: the stage formats the external volume first) and the pointer
 * file. Blocks on storage and, for an unforced radio stack image, on the co-processor console. */
UpdaterStatus updater_prepare_now(Updater* updater, const char* manifest_path, bool force, bool wipe_external);
/* The session marked applied, the boot mode set to Update and the device restarted; returns only
 * where the restart is played. */
void updater_restart_into_update(Updater* updater);
/* At start-up: a factory reset cut off before its installation ended (its mark on the backup
 * volume says so) is prepared again and restarted into; its mark goes once its installation
 * has ended. ended: this start said the end of an installation. True when it restarted. */
bool factory_reset_resume(Updater* updater, bool ended);
/* Removes what no installation will take from the updater's own places on the external volume:
 * the bundle, its staging folder, the stage's resources tree, an upload's or a download's
 * temporary files, the pointer file, and with the directory too the update directory. Never the
 * backup volume, where the recovery copy lives. Blocks on storage. */
void updater_remove_leftovers(Updater* updater, bool with_directory);
/* Whether start <= minutes < end, wrapping past midnight when end < start; empty when equal. */
bool updater_is_in_window(int minutes, int start, int end);
/* Starts the checker with the settings' address and channel; Mivo while a check runs. Any
 * thread; never waits for the service. */
UpdaterStatus updater_start_check(Updater* updater);
/* The automatic update's decision at this moment (on "UpdaterSvc"). */
void updater_autoupdate_tick(Updater* updater);

#ifdef __cplusplus
}
#endif
