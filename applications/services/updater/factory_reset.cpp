/* The factory reset: the external volume wiped and the recovery copy on the backup volume
 * installed through the update boot path. */
#include <cstdio>
#include <cstring>

#include <tizo_hal_nvm.h>

#include "updater_i.h"

#define TAG UPDATER_TAG

namespace {

/* Whether the recovery copy would install: what a preparation checks, and every file its manifest
 * names is there. Checked before anything is wiped, because a copy that cannot be installed
 * after the wipe would leave the device without its data and without the factory state. */
UpdaterStatus check_recovery(Updater* updater) {
    UpdateConfig* config = update_config_alloc();
    UpdaterStatus status = updater_installation_check(updater, UPDATE_RECOVERY_MANIFEST_PATH, config);
    if(status == UpdaterStatusOk) {
        UpdateManifest* manifest = update_config_get_manifest(config);
        const UpdateManifestPath named[] = {UpdateManifestPathResources, UpdateManifestPath917, UpdateManifestPath917Radio,
            UpdateManifestPathDfu};
        for(UpdateManifestPath which : named) {
            const TizoString* path = updater_manifest_get_path(manifest, which);
            if(tizo_string_empty(path) || storage_file_exists(updater->storage, tizo_string_get_cstr(path))) continue;
            TIZO_LOG_E(TAG, "Recovery file missing: %s", tizo_string_get_cstr(path));
            status = UpdaterStatusInstallationPrepareManifestInvalid;
        }
    }
    update_config_free(config);
    return status;
}

/* Kept on the backup volume, which the reset never formats, from before the external volume is
 * formatted until the recovery's installation has ended: a cut in between, which loses the
 * session and the pointer file with the volume, is finished by the next start. It holds
 * "shipping" or "normal". */
constexpr const char* kMarkPath = "/bkp/.factory_reset";

/* Written beside its place under the name every writer uses, which the mount's removal of
 * leftovers knows, and moved into place once whole. */
bool write_mark(Updater* updater, bool shipping_mode) {
    Storage* storage = updater->storage;
    const char* text = shipping_mode ? "shipping" : "normal";
    storage_backup_set_readonly(storage, false);
    TizoString* temporary = storage_temporary_alloc(storage, kMarkPath);
    if(!temporary) {
        storage_backup_set_readonly(storage, true);
        return false;
    }
    const char* temp = tizo_string_get_cstr(temporary);
    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, temp, FSAM_WRITE, FSOM_CREATE_ALWAYS);
    if(ok && storage_file_write(file, text, strlen(text)) == strlen(text)) {
        ok = storage_file_close_replace(file, temp, kMarkPath) == FSE_OK;
    } else {
        if(ok) storage_file_close(file);
        storage_simply_remove(storage, temp);
        ok = false;
    }
    storage_file_free(file);
    storage_temporary_free(storage, temporary);
    storage_backup_set_readonly(storage, true);
    return ok;
}

void remove_mark(Updater* updater) {
    storage_backup_set_readonly(updater->storage, false);
    storage_simply_remove(updater->storage, kMarkPath);
    storage_backup_set_readonly(updater->storage, true);
}

} // namespace

extern "C" {

bool factory_reset_resume(Updater* updater, bool ended) {
    tizo_check(updater);
    File* file = storage_file_alloc(updater->storage);
    char text[16] = {};
    const bool marked = storage_file_open(file, kMarkPath, FSAM_READ, FSOM_OPEN_EXISTING);
    if(marked) storage_file_read(file, text, sizeof(text) - 1);
    storage_file_close(file);
    storage_file_free(file);
    if(!marked) return false;
    if(ended) {
        remove_mark(updater);
        return false;
    }
    TIZO_LOG_W(TAG, "The last factory reset was interrupted: it starts again");
    if(strcmp(text, "shipping") == 0) tizo_hal_nvm_set_flag(TizoHalNvmFlagRebootIntoShippingMode);
    /* Whatever the cut left on the external volume goes with the stage's format. */
    const UpdaterStatus status = updater_prepare_now(updater, UPDATE_RECOVERY_MANIFEST_PATH, true, true);
    if(status != UpdaterStatusOk) {
        TIZO_LOG_E(TAG, "The factory reset cannot start again: %s", updater_get_status_string(status));
        return false;
    }
    updater_restart_into_update(updater);
    return true;
}

bool factory_reset_perform(Updater* updater, bool shipping_mode) {
    tizo_check(updater);
    tizo_check(tizo_semaphore_get_count(updater->update_lock) == 0);
    printf("Performing factory reset...\r\n");
    fflush(stdout);
    UpdaterStatus status = check_recovery(updater);
    if(status != UpdaterStatusOk) {
        printf("Factory reset prepare install failed: %s\r\n", updater_get_status_string(status));
        printf("Nothing was erased\r\n");
        return false;
    }
    updater_platform.power_cut_point("factory-checked");
    if(!write_mark(updater, shipping_mode)) {
        printf("Factory reset prepare install failed: the backup volume cannot be written\r\n");
        printf("Nothing was erased\r\n");
        return false;
    }
    updater_platform.power_cut_point("factory-marked");
    printf("Formatting EMMC...\r\n");
    fflush(stdout);
    const FS_Error error = storage_sd_format(updater->storage, STORAGE_EXT_PATH_PREFIX);
    if(error != FSE_OK) {
        /* Files the running firmware keeps open (an animation on show) hold the volume; the
         * stage, which runs alone, formats it before it installs anything. */
        printf("EMMC formatting error: %s", storage_error_get_desc(error));
        printf("\r\nThe EMMC will be formatted by the update stage\r\n");
    } else {
        printf("EMMC was successfully formatted\r\n");
    }
    fflush(stdout);
    updater_platform.power_cut_point("factory-formatted");
    if(shipping_mode) tizo_hal_nvm_set_flag(TizoHalNvmFlagRebootIntoShippingMode);
    printf("Resetting firmware to factory default...\r\n");
    fflush(stdout);
    status = updater_installation_prepare_forced(updater, UPDATE_RECOVERY_MANIFEST_PATH, error != FSE_OK, true);
    if(status != UpdaterStatusOk) {
        printf("Factory reset prepare install failed: %s\r\n", updater_get_status_string(status));
        return false;
    }
    updater_platform.power_cut_point("factory-prepared");
    printf("Preparation for the installation is complete, device will reboot...\r\n");
    fflush(stdout);
    updater_installation_apply(updater, false);
    return true;
}

} // extern "C"
