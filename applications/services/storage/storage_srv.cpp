/* The thread "StorageSrv": allocates the instance, mounts the volumes, publishes the record and
 * then serves requests one at a time, without an event loop. */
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

void storage_mount_volumes(Storage* app) {
    bool formatted = storage_first_boot();
    StorageData* backup = &app->storage[ST_BKP];
    StorageData* external = &app->storage[ST_EXT];
    if(backup->fs_api->storage.mount(backup) != FSE_OK) {
        TIZO_LOG_E(TAG, "Backup mount failed: %s", storage_data_status_text(backup));
        return;
    }
    uint64_t total = 0;
    uint64_t free = 0;
    if(backup->fs_api->common.fs_info(backup, STORAGE_BKP_PATH_PREFIX, &total, &free) != FSE_OK) {
        TIZO_LOG_E(TAG, "Backup check failed: %s", storage_data_status_text(backup));
        backup->fs_api->storage.unmount(backup);
        return;
    }
    if(total >= kBackupTooBig) {
        TIZO_LOG_E(TAG, "Backup partition is too big, probably old partition table, size: %lluMiB",
            (unsigned long long)(total >> 20));
        backup->fs_api->storage.unmount(backup);
        return;
    }
    /* The factory's resources on the backup volume, which a formatted one has lost. */
    if(formatted && !storage_port_seed_backup_assets("0:", nullptr)) {
        TIZO_LOG_E(TAG, "Backup resources could not be copied");
        storage_volume_failed(backup);
        return;
    }
    backup->read_only = true;
    if(external->fs_api->storage.mount(external) != FSE_OK) {
        TIZO_LOG_E(TAG, "External mount failed: %s", storage_data_status_text(external));
        return;
    }
    /* A fresh card gets the firmware's assets (fonts, images) before anyone asks for them; on
     * later boots whatever is missing of them is copied again. */
    uint32_t copied = 0;
    if(!storage_port_seed_assets("1:", !formatted, &copied)) {
        TIZO_LOG_E(TAG, "Assets could not be copied");
        storage_volume_failed(external);
    } else if(!formatted && copied > 0) {
        TIZO_LOG_W(TAG, "Restored %lu missing assets", (unsigned long)copied);
    }
    if(external->status == StorageStatusOK) storage_remove_leftovers(app, external, STORAGE_EXT_PATH_PREFIX);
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
    if(storage_ext_init_bsp() != 0) {
        TIZO_LOG_E(TAG, "Storage bsp init failed: %d", 1);
    } else {
        storage_mount_volumes(app);
    }
    storage_posix_api_init(app);
    return app;
}

int32_t storage_srv(void* p) {
    UNUSED(p);
    Storage* app = storage_app_alloc();
    tizo_record_create(RECORD_STORAGE, app);
    StorageMessage message;
    for(;;) {
        tizo_event_flag_wait(app->shutdown_gate, STORAGE_SHUTDOWN_GATE_OPEN, TizoFlagWaitAny | TizoFlagNoClear,
            TizoWaitForever);
        if(tizo_message_queue_get(app->endpoint.message_queue, &message, TizoWaitForever) == TizoStatusOk) {
            storage_process_message(app, &message);
        }
    }
}

} // extern "C"
