/* The factory reset: the external volume wiped and the recovery copy on the backup volume
 * installed through the update boot path. */
#include <cstdio>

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

} // namespace

extern "C" {

void factory_reset_perform(Updater* updater, bool shipping_mode) {
    tizo_check(updater);
    tizo_check(tizo_semaphore_get_count(updater->update_lock) == 0);
    printf("Performing factory reset...\r\n");
    fflush(stdout);
    UpdaterStatus status = check_recovery(updater);
    if(status != UpdaterStatusOk) {
        printf("Factory reset prepare install failed: %s\r\n", updater_get_status_string(status));
        printf("Nothing was erased\r\n");
        return;
    }
    updater_platform.power_cut_point("factory-checked");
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
        return;
    }
    updater_platform.power_cut_point("factory-prepared");
    printf("Preparation for the installation is complete, device will reboot...\r\n");
    fflush(stdout);
    updater_installation_apply(updater, false);
}

} // extern "C"
