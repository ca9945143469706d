/* The thread "StorageSrv": allocates the instance, mounts the volumes, publishes the record and
 * then serves requests one at a time, without an event loop. */
#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "storage_i.h"
#include "storage_port.h"

#define TAG "Storage"

/* The clients reach the instance they find through the record as its endpoint. */
static_assert(std::is_standard_layout_v<Storage> && offsetof(Storage, endpoint) == 0);

namespace {

/* 513 MiB: a backup partition this big belongs to an older partition table. */
constexpr uint64_t kBackupTooBig = 537919488ull;
constexpr uint32_t kMountRetryFirstMs = 1000;
constexpr uint32_t kMountRetryMaxMs = 30000;

/* A card whose first sector is blank has never been partitioned: the firmware makes its
 * partitions and file systems itself instead of waiting for the owner to be asked. */
bool storage_first_boot(void) {
    switch(storage_ext_card_layout()) {
    case StorageCardInUse:
        return false;
    case StorageCardBlank:
        TIZO_LOG_I(TAG, "Blank eMMC, creating partitions and filesystems...");
        break;
    case StorageCardNoVolumes:
        /* A first boot cut off while it formatted: it starts again from the beginning. */
        TIZO_LOG_W(TAG, "eMMC layout was not finished, creating partitions and filesystems again...");
        break;
    }
    FS_Error error = storage_ext_mk_partititons();
    if(error != FSE_OK) {
        TIZO_LOG_E(TAG, "Failed to make filesystem: %s", storage_error_get_desc(error));
        return false;
    }
    TIZO_LOG_I(TAG, "Filesystem was successfully created");
    return true;
}

/* A card that refuses the writes of the start-up is a failed card: the volume is left as one
 * that cannot be reached, which the supervisor reports on the screens, instead of serving a
 * volume that lacks what the firmware needs from it. */
void storage_volume_failed(StorageData* volume) {
    volume->fs_api->storage.unmount(volume);
    volume->status = StorageStatusNotAccessible;
}

/* A mount refused with the card's own error (rather than for want of a file system) may work
 * once the card answers again. */
bool card_error(FS_Error error) {
    return error == FSE_INTERNAL || error == FSE_NOT_READY;
}

/* The external volume, after a sound backup volume. True when it failed for the card's sake. */
bool storage_mount_external(Storage* app, bool formatted) {
    StorageData* external = &app->storage[ST_EXT];
    FS_Error error = external->fs_api->storage.mount(external);
    if(error != FSE_OK) {
        TIZO_LOG_E(TAG, "External mount failed: %s", storage_data_status_text(external));
        return card_error(error);
    }
    /* A fresh card gets the firmware's assets (fonts, images) before anyone asks for them; on
     * later boots whatever is missing of them is copied again. */
    uint32_t copied = 0;
    if(!storage_port_seed_assets("1:", !formatted, &copied)) {
        TIZO_LOG_E(TAG, "Assets could not be copied");
        storage_volume_failed(external);
    } else if(!storage_ext_takes_writes(external)) {
        /* A card that reads but refuses writes fails every save later: it is reported now, as a
         * card that cannot take the assets is. */
        TIZO_LOG_E(TAG, "External volume does not take writes");
        storage_volume_failed(external);
    } else if(!formatted && copied > 0) {
        TIZO_LOG_W(TAG, "Restored %lu missing assets", (unsigned long)copied);
    }
    /* What failed writes left behind (".part~", ".unpack~N") goes once the volume is whole: at
     * start-up, and when a card that failed at start-up answers again. */
    if(external->status == StorageStatusOK) storage_remove_leftovers(app, external, STORAGE_EXT_PATH_PREFIX);
    return false;
}

bool storage_mount_volumes(Storage* app) {
    bool formatted = storage_first_boot();
    StorageData* backup = &app->storage[ST_BKP];
    FS_Error error = backup->fs_api->storage.mount(backup);
    if(error != FSE_OK) {
        TIZO_LOG_E(TAG, "Backup mount failed: %s", storage_data_status_text(backup));
        return card_error(error);
    }
    uint64_t total = 0;
    uint64_t free = 0;
    if(backup->fs_api->common.fs_info(backup, STORAGE_BKP_PATH_PREFIX, &total, &free) != FSE_OK) {
        TIZO_LOG_E(TAG, "Backup check failed: %s", storage_data_status_text(backup));
        backup->fs_api->storage.unmount(backup);
        return true;
    }
    if(total >= kBackupTooBig) {
        TIZO_LOG_E(TAG, "Backup partition is too big, probably old partition table, size: %lluMiB",
            (unsigned long long)(total >> 20));
        backup->fs_api->storage.unmount(backup);
        return false;
    }
    /* The factory's resources on the backup volume, which a formatted one has lost. */
    if(formatted && !storage_port_seed_backup_assets("0:", nullptr)) {
        TIZO_LOG_E(TAG, "Backup resources could not be copied");
        storage_volume_failed(backup);
        return false;
    }
    /* What failed writes left on the backup volume (the factory reset's mark, the crypto backup)
     * goes while the volume may still be written. */
    storage_remove_leftovers(app, backup, STORAGE_BKP_PATH_PREFIX);
    backup->read_only = true;
    return storage_mount_external(app, formatted);
}

/* The first try again comes a second after the failure, each later one twice as late, up to half
 * a minute: a card that comes back is in use within moments, a dead one costs little. */
void schedule_mount_retry(Storage* app, bool failed) {
    if(!failed) {
        app->mount_retry_ms = 0;
        return;
    }
    app->mount_retry_ms = app->mount_retry_ms == 0 ? kMountRetryFirstMs :
                                                     std::min(app->mount_retry_ms * 2, kMountRetryMaxMs);
    app->mount_retry_at = tizo_get_tick() + app->mount_retry_ms;
}

/* Once the volumes are in use again: what failed writes left behind goes, and whoever shows the
 * card as missing (the supervisor) hears of it. */
void storage_volumes_recovered(Storage* app) {
    StorageEvent event = {StorageEventTypeCardMount};
    tizo_pubsub_publish(app->endpoint.pubsub, &event);
}

} // namespace

extern "C" {

const char* storage_data_status_text(StorageData* storage) {
    switch(storage->status) {
    case StorageStatusOK:
        return "ok";
    case StorageStatusNotReady:
        return "not ready";
    case StorageStatusNotMounted:
        return "not mounted";
    case StorageStatusNoFS:
        return "no filesystem";
    case StorageStatusNotAccessible:
        return "not accessible";
    case StorageStatusErrorInternal:
        return "internal";
    }
    return "unknown";
}

Storage* storage_app_alloc(void) {
    Storage* app = static_cast<Storage*>(tizo_malloc(sizeof(Storage)));
    app->endpoint.message_queue = tizo_message_queue_alloc(STORAGE_QUEUE_SIZE, sizeof(StorageMessage));
    app->shutdown_gate = tizo_event_flag_alloc();
    tizo_event_flag_set(app->shutdown_gate, STORAGE_SHUTDOWN_GATE_OPEN);
    app->endpoint.pubsub = tizo_pubsub_alloc();
    app->endpoint.claims = storage_claims_alloc();
    app->path_aliased = tizo_string_alloc();
    tizo_string_reserve(app->path_aliased, STORAGE_WORK_STRING_RESERVE);
    app->path_storage = tizo_string_alloc();
    tizo_string_reserve(app->path_storage, STORAGE_WORK_STRING_RESERVE);
    for(StorageData& volume : app->storage) {
        volume.status = StorageStatusNotReady;
        volume.files = nullptr;
        volume.data = nullptr;
        volume.timestamp = storage_port_timestamp();
        volume.read_only = false;
    }
    storage_ext_init(&app->storage[ST_BKP], 0);
    storage_ext_init(&app->storage[ST_EXT], 1);
    app->mount_retry_ms = 0;
    app->holds = nullptr;
    if(storage_ext_init_bsp() != 0) {
        TIZO_LOG_E(TAG, "Storage bsp init failed: %d", 1);
        schedule_mount_retry(app, true);
    } else {
        schedule_mount_retry(app, storage_mount_volumes(app));
    }
    storage_posix_api_init(app);
    return app;
}

void storage_retry_mount(Storage* app) {
    StorageData* backup = &app->storage[ST_BKP];
    StorageData* external = &app->storage[ST_EXT];
    /* Someone else (the supervisor's own look, the owner's format) may have mounted them since. */
    if(backup->status == StorageStatusOK && external->status == StorageStatusOK) {
        schedule_mount_retry(app, false);
        return;
    }
    const bool was_mounted[ST_MAX] = {backup->status == StorageStatusOK, external->status == StorageStatusOK};
    bool failed = true;
    if(storage_ext_init_bsp() != 0) {
        TIZO_LOG_D(TAG, "The card does not answer yet");
    } else if(backup->status != StorageStatusOK) {
        failed = storage_mount_volumes(app);
    } else if(external->status == StorageStatusNotReady) {
        failed = storage_mount_external(app, false);
    } else {
        failed = false;
    }
    schedule_mount_retry(app, failed);
    if((backup->status == StorageStatusOK && !was_mounted[ST_BKP]) ||
        (external->status == StorageStatusOK && !was_mounted[ST_EXT])) {
        TIZO_LOG_I(TAG, "Storage mounted after an earlier failure");
        storage_volumes_recovered(app);
    }
}

uint32_t storage_mount_retry_wait(Storage* app) {
    if(app->mount_retry_ms == 0) return TizoWaitForever;
    int32_t left = (int32_t)(app->mount_retry_at - tizo_get_tick());
    return left > 0 ? (uint32_t)left : 0;
}

int32_t storage_srv(void* p) {
    UNUSED(p);
    Storage* app = storage_app_alloc();
    tizo_record_create(RECORD_STORAGE, app);
    StorageMessage message;
    for(;;) {
        tizo_event_flag_wait(app->shutdown_gate, STORAGE_SHUTDOWN_GATE_OPEN, TizoFlagWaitAny | TizoFlagNoClear,
            TizoWaitForever);
        if(tizo_message_queue_get(app->endpoint.message_queue, &message, storage_mount_retry_wait(app)) ==
            TizoStatusOk) {
            storage_process_message(app, &message);
        }
        if(app->mount_retry_ms != 0 && storage_mount_retry_wait(app) == 0) storage_retry_mount(app);
    }
}

} // extern "C"
