/* The thread "Supervisor": start-up checks, the event loop over power, link and key events, the
 * battery timers and the OK actions. */
#include "supervisor_i.h"

#include <cstdio>
#include <cstdlib>

#include <tizo_hal_nvm.h>
#include <tizo_hal_power.h>

namespace {

constexpr uint32_t kQueueDepth = 8;
constexpr uint32_t kBatteryLowShowMs = 5000;
constexpr uint32_t kCriticalTickMs = 1000;
constexpr size_t kCriticalSeconds = 30;
/* Longer than a take-up after a restart told by its silence, and than a few failed tries. */
constexpr uint32_t kLinkDownShowMs = 15000;
constexpr uint32_t kLinkBackMs = 5000;
constexpr uint32_t kLinkPollMs = 1000;
constexpr uint32_t kRebootDelayMs = 100;
/* 513 MiB: the storage service refuses a backup volume this big. */
constexpr uint64_t kOldLayoutBackupBytes = 537919488ull;

/* Publishers' threads wait for room, as a lost battery or link event would be wrong; an interrupt
 * cannot wait. */
uint32_t publisher_wait() {
    return tizo_kernel_is_irq_or_masked() ? 0 : TizoWaitForever;
}

void on_power_event(const void* message, void* context) {
    Supervisor* supervisor = static_cast<Supervisor*>(context);
    SupervisorEventType type;
    switch(static_cast<const PowerEvent*>(message)->type) {
    case PowerEventBatteryLowStart: type = SupervisorEventTypeBatteryLowStart; break;
    case PowerEventBatteryLowStop: type = SupervisorEventTypeBatteryLowStop; break;
    case PowerEventBatteryCriticalStart: type = SupervisorEventTypeBatteryCriticalStart; break;
    case PowerEventBatteryCriticalStop: type = SupervisorEventTypeBatteryCriticalStop; break;
    case PowerEventBatteryNotPresent: type = SupervisorEventTypeBatteryNotPresent; break;
    case PowerEventBatteryPresent: type = SupervisorEventTypeBatteryPresent; break;
    default: return;
    }
    supervisor_queue_event(supervisor, type, 0, publisher_wait());
}

void on_intercom_status(const void* item, void* context) {
    uint8_t status = *static_cast<const uint8_t*>(item);
    supervisor_queue_event(static_cast<Supervisor*>(context), SupervisorEventTypeIntercomStatusChanged, status, publisher_wait());
}

/* Storage thread: the supervisor may itself be waiting on storage, so the event is never waited
 * for; a full queue has eight events to handle first, which look at the volumes anyway. */
void on_storage_event(const void* message, void* context) {
    if(static_cast<const StorageEvent*>(message)->type != StorageEventTypeCardMount) return;
    supervisor_queue_event(static_cast<Supervisor*>(context), SupervisorEventTypeStorageMounted, 0, 0);
}

void handle_event(Supervisor* supervisor, const SupervisorEvent& event);
void check_partitions(Supervisor* supervisor);

/* The timers run on "Supervisor" itself: their events are handled at once rather than queued, so
 * a full queue can neither lose them nor make the thread wait for itself. */
void on_battery_low_timer(void* context) {
    handle_event(static_cast<Supervisor*>(context), SupervisorEvent{SupervisorEventTypeBatteryLowStop, 0});
}

void on_battery_critical_timer(void* context) {
    handle_event(static_cast<Supervisor*>(context), SupervisorEvent{SupervisorEventTypeTickToDie, 0});
}

[[noreturn]] void reboot(Supervisor* supervisor) {
    TIZO_LOG_I(SUPERVISOR_TAG, "Rebooting...");
    tizo_delay_ms(kRebootDelayMs);
    power_reboot(supervisor->power, PowerRebootNormal);
    /* A reboot that came back (as in tests) leaves the thread parked. */
    for(;;) tizo_thread_suspend(tizo_thread_get_current_id());
}

/* The link takes itself up again after every error, a restart of the co-processor included, so a
 * reboot would cut the owner's work short for nothing, and one that keeps failing would reboot the
 * device in a loop. The owner is told once, and only when the link stays down: the warning goes up
 * when it has not come back within kLinkDownShowMs of the error that began the outage (time in the
 * boot loader, a flash, is not counted), and comes down once the link has worked for
 * kLinkBackMs. */
void handle_intercom_status(Supervisor* supervisor, uint8_t status) {
    supervisor->link_status = status;
    if(status == IntercomStatusOk) {
        if(!supervisor->link_ok) supervisor->link_ok_since = tizo_get_tick();
        supervisor->link_ok = true;
        return;
    }
    supervisor->link_ok = false;
    if(status == IntercomStatusUnknown || supervisor->link_outage) return;
    TIZO_LOG_E(SUPERVISOR_TAG, "Intercom error received: 0x%X", (unsigned)status);
    supervisor->link_outage = true;
    supervisor->link_outage_since = tizo_get_tick();
    tizo_event_loop_timer_start(supervisor->link_timer, kLinkPollMs);
}

void on_link_timer(void* context) {
    Supervisor* supervisor = static_cast<Supervisor*>(context);
    uint32_t now = tizo_get_tick();
    bool shown = supervisor->gui.current_warnings & (1u << SupervisorWarningTypeIntercomError);
    if(supervisor->link_ok && now - supervisor->link_ok_since >= kLinkBackMs) {
        tizo_event_loop_timer_stop(supervisor->link_timer);
        supervisor->link_outage = false;
        if(shown) {
            TIZO_LOG_I(SUPERVISOR_TAG, "The co-processor link works again");
            supervisor_update_warning(&supervisor->gui, SupervisorWarningTypeIntercomError, false);
        }
        return;
    }
    if(tizo_hal_power_917_in_boot_loader()) {
        supervisor->link_outage_since = now;
        return;
    }
    if(!shown && !supervisor->link_ok && now - supervisor->link_outage_since >= kLinkDownShowMs) {
        TIZO_LOG_W(SUPERVISOR_TAG, "The co-processor link stays down (0x%X)", (unsigned)supervisor->link_status);
        supervisor_update_warning(&supervisor->gui, SupervisorWarningTypeIntercomError, true);
    }
}

void tick_to_die(Supervisor* supervisor) {
    /* A battery that is not there at all is the more urgent news: the countdown waits. */
    if(supervisor_shown_warning(&supervisor->gui) != SupervisorWarningTypeBatteryCritical) return;
    supervisor->battery_critical_counter++;
    size_t left = supervisor->battery_critical_counter >= kCriticalSeconds ?
                      0 :
                      kCriticalSeconds - supervisor->battery_critical_counter;
    char front[48], back[80];
    snprintf(front, sizeof(front), "Connect charger\nPower off in %zu sec.", left);
    snprintf(back, sizeof(back), "Battery critical\nPlease connect charger\nPower off in %zu sec.", left);
    supervisor_set_texts(&supervisor->gui, front, back);
    if(supervisor->battery_critical_counter > kCriticalSeconds - 1) {
        TIZO_LOG_I(SUPERVISOR_TAG, "Battery critical timeout reached");
        if(!power_off(supervisor->power)) TIZO_LOG_E(SUPERVISOR_TAG, "Power off failed");
    }
}

void handle_event(Supervisor* supervisor, const SupervisorEvent& event) {
    SupervisorGui* gui = &supervisor->gui;
    switch(event.type) {
    case SupervisorEventTypeBatteryCriticalStart:
        TIZO_LOG_I(SUPERVISOR_TAG, "Battery critical warning received");
        supervisor_update_warning(gui, SupervisorWarningTypeBatteryCritical, true);
        supervisor->battery_critical_counter = 0;
        tizo_event_loop_timer_start(supervisor->battery_critical_timer, kCriticalTickMs);
        break;
    case SupervisorEventTypeBatteryCriticalStop:
        TIZO_LOG_I(SUPERVISOR_TAG, "Clearing battery critical warning");
        tizo_event_loop_timer_stop(supervisor->battery_critical_timer);
        supervisor_update_warning(gui, SupervisorWarningTypeBatteryCritical, false);
        break;
    case SupervisorEventTypeBatteryLowStart:
        TIZO_LOG_I(SUPERVISOR_TAG, "Battery low warning received");
        supervisor_update_warning(gui, SupervisorWarningTypeBatteryLow, true);
        tizo_event_loop_timer_start(supervisor->battery_low_timer, kBatteryLowShowMs);
        break;
    case SupervisorEventTypeBatteryLowStop:
        TIZO_LOG_I(SUPERVISOR_TAG, "Clearing battery low warning");
        tizo_event_loop_timer_stop(supervisor->battery_low_timer);
        supervisor_update_warning(gui, SupervisorWarningTypeBatteryLow, false);
        break;
    case SupervisorEventTypeBatteryNotPresent:
        TIZO_LOG_I(SUPERVISOR_TAG, "Battery not present warning received");
        supervisor_update_warning(gui, SupervisorWarningTypeBatteryNotReady, true);
        break;
    case SupervisorEventTypeBatteryPresent:
        TIZO_LOG_I(SUPERVISOR_TAG, "Battery present event received");
        supervisor_update_warning(gui, SupervisorWarningTypeBatteryNotReady, false);
        break;
    case SupervisorEventTypeTickToDie:
        tick_to_die(supervisor);
        break;
    case SupervisorEventTypeIntercomStatusChanged:
        handle_intercom_status(supervisor, event.status);
        break;
    case SupervisorEventTypeStorageMounted:
        TIZO_LOG_I(SUPERVISOR_TAG, "Storage was mounted, looking at the partitions again");
        check_partitions(supervisor);
        break;
    case SupervisorEventTypeOKPressed: {
        TIZO_LOG_I(SUPERVISOR_TAG, "OK pressed event received");
        gui_lock(gui->gui);
        SupervisorOkCallback action = gui->ok_callback;
        gui_unlock(gui->gui);
        if(action) action(supervisor);
        break;
    }
    default:
        break;
    }
}

void on_event(void* object, void* context) {
    UNUSED(object);
    Supervisor* supervisor = static_cast<Supervisor*>(context);
    SupervisorEvent event;
    while(tizo_message_queue_get(supervisor->event_queue, &event, 0) == TizoStatusOk) handle_event(supervisor, event);
}

/* The storage service mounts the external volume only after a sound backup volume, so a backup
 * volume that failed at start leaves both unmounted, which looks like a card without partitions:
 * offering to lay the card out anew would wipe the owner's files on a sound external volume.
 * The volumes that were never mounted are looked at again here; one that storage found failing
 * (its status is not "not ready") stays failed. A backup volume that mounts now but is too big
 * belongs to an older partition table, which only a new layout mends. */
void check_partitions(Supervisor* supervisor) {
    auto set_warning = [](SupervisorGui* gui, SupervisorWarningType type, bool active) {
        bool shown = __atomic_load_n(&gui->current_warnings, __ATOMIC_RELAXED) & (1u << type);
        if(shown != active) supervisor_update_warning(gui, type, active);
    };
    FS_Error backup = storage_sd_status(supervisor->storage, STORAGE_BKP_PATH_PREFIX);
    FS_Error external = storage_sd_status(supervisor->storage, STORAGE_EXT_PATH_PREFIX);
    bool old_layout = false;
    if(backup == FSE_NOT_READY && storage_sd_mount(supervisor->storage, STORAGE_BKP_PATH_PREFIX) == FSE_OK) {
        SDInfo info = {};
        if(storage_sd_info(supervisor->storage, STORAGE_BKP_PATH_PREFIX, &info) == FSE_OK &&
           (uint64_t)info.kb_total * 1024 >= kOldLayoutBackupBytes) {
            old_layout = true;
        } else {
            backup = FSE_OK;
            storage_backup_set_readonly(supervisor->storage, true);
        }
    }
    if(old_layout) {
        external = FSE_NOT_READY;
    } else if(external == FSE_NOT_READY) {
        external = storage_sd_mount(supervisor->storage, STORAGE_EXT_PATH_PREFIX);
        if(external == FSE_OK) TIZO_LOG_W(SUPERVISOR_TAG, "External partition mounted by the supervisor");
    }
    /* A card that failed at start and answers again clears what it showed. */
    SupervisorGui* gui = &supervisor->gui;
    set_warning(gui, SupervisorWarningTypeStorageNoPartitions, backup != FSE_OK && external != FSE_OK);
    set_warning(gui, SupervisorWarningTypeStorageNoBackup, backup != FSE_OK && external == FSE_OK);
    set_warning(gui, SupervisorWarningTypeStorageNoExternal, backup == FSE_OK && external != FSE_OK);
    if(backup != FSE_OK && external != FSE_OK) {
        TIZO_LOG_E(SUPERVISOR_TAG, "No partitions found");
    } else if(backup != FSE_OK) {
        TIZO_LOG_E(SUPERVISOR_TAG, "Backup partition not found");
    } else if(external != FSE_OK) {
        TIZO_LOG_E(SUPERVISOR_TAG, "External partition not found");
    } else {
        TIZO_LOG_I(SUPERVISOR_TAG, "All partitions are OK");
    }
}

void finish_ok_action(Supervisor* supervisor) {
    tizo_hal_nvm_reset();
    reboot(supervisor);
}

Supervisor* supervisor_alloc() {
    Supervisor* supervisor = static_cast<Supervisor*>(calloc(1, sizeof(Supervisor)));
    supervisor->event_loop = tizo_event_loop_alloc();
    supervisor->event_queue = tizo_message_queue_alloc(kQueueDepth, sizeof(SupervisorEvent));
    supervisor->battery_low_timer = tizo_event_loop_timer_alloc(
        supervisor->event_loop, on_battery_low_timer, TizoEventLoopTimerTypeOnce, supervisor);
    supervisor->battery_critical_timer = tizo_event_loop_timer_alloc(
        supervisor->event_loop, on_battery_critical_timer, TizoEventLoopTimerTypePeriodic, supervisor);
    supervisor->link_timer =
        tizo_event_loop_timer_alloc(supervisor->event_loop, on_link_timer, TizoEventLoopTimerTypePeriodic, supervisor);
    supervisor->power = static_cast<Power*>(tizo_record_open(RECORD_POWER));
    supervisor->gui.gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    supervisor->storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    supervisor->intercom = static_cast<Intercom*>(tizo_record_open("intercom"));
    tizo_event_loop_subscribe_message_queue(
        supervisor->event_loop, supervisor->event_queue, TizoEventLoopEventIn, on_event, supervisor);
    tizo_pubsub_subscribe(power_get_pubsub(supervisor->power), on_power_event, supervisor);
    tizo_state_subscribe(intercom_get_state(supervisor->intercom), on_intercom_status, supervisor);
    tizo_pubsub_subscribe(storage_get_pubsub(supervisor->storage), on_storage_event, supervisor);
    gui_lock(supervisor->gui.gui);
    gui_layer_add_input_callback(
        gui_get_layer(supervisor->gui.gui, GuiLayerIdSystem), supervisor_input_callback, supervisor);
    gui_unlock(supervisor->gui.gui);
    if(!power_is_battery_ready(supervisor->power)) {
        supervisor_update_warning(&supervisor->gui, SupervisorWarningTypeBatteryNotReady, true);
    }
    check_partitions(supervisor);
    return supervisor;
}

} // namespace

bool supervisor_queue_event(Supervisor* supervisor, SupervisorEventType type, uint8_t status, uint32_t timeout) {
    SupervisorEvent event = {static_cast<uint8_t>(type), status};
    return tizo_message_queue_put(supervisor->event_queue, &event, timeout) == TizoStatusOk;
}

void supervisor_ok_make_filesystems(Supervisor* supervisor) {
    supervisor_set_texts(&supervisor->gui, "Creating filesystem...\nPlease wait", "Creating filesystem...\nPlease wait");
    TIZO_LOG_I(SUPERVISOR_TAG, "Creating filesystem...");
    storage_backup_set_readonly(supervisor->storage, false);
    FS_Error error = storage_sd_make_filesystem(supervisor->storage, "/");
    if(error == FSE_OK) {
        TIZO_LOG_I(SUPERVISOR_TAG, "Filesystem was successfully created");
    } else {
        TIZO_LOG_E(SUPERVISOR_TAG, "Failed to make filesystem: %s", storage_error_get_desc(error));
    }
    finish_ok_action(supervisor);
}

void supervisor_ok_format_backup(Supervisor* supervisor) {
    supervisor_set_texts(
        &supervisor->gui, "Formatting backup...\nPlease wait", "Formatting backup partition...\nPlease wait");
    TIZO_LOG_I(SUPERVISOR_TAG, "Formatting backup partition...");
    storage_backup_set_readonly(supervisor->storage, false);
    FS_Error error = storage_sd_format(supervisor->storage, STORAGE_BKP_PATH_PREFIX);
    if(error == FSE_OK) {
        TIZO_LOG_I(SUPERVISOR_TAG, "Backup partition formatted successfully");
    } else {
        TIZO_LOG_E(SUPERVISOR_TAG, "Failed to format backup partition: %s", storage_error_get_desc(error));
    }
    finish_ok_action(supervisor);
}

void supervisor_ok_format_external(Supervisor* supervisor) {
    supervisor_set_texts(
        &supervisor->gui, "Formatting external...\nPlease wait", "Formatting external partition...\nPlease wait");
    TIZO_LOG_I(SUPERVISOR_TAG, "Formatting external partition...");
    FS_Error error = storage_sd_format(supervisor->storage, STORAGE_EXT_PATH_PREFIX);
    if(error == FSE_OK) {
        TIZO_LOG_I(SUPERVISOR_TAG, "External partition formatted successfully");
    } else {
        TIZO_LOG_E(SUPERVISOR_TAG, "Failed to format external partition: %s", storage_error_get_desc(error));
    }
    finish_ok_action(supervisor);
}

extern "C" int32_t supervisor_start(void* context) {
    UNUSED(context);
    Supervisor* supervisor = supervisor_alloc();
    tizo_event_loop_run(supervisor->event_loop);
    return 0;
}
