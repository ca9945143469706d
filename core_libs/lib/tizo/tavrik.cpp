#include "tavrik.h"

#include <applications.h>
#include <tizo.h>
#include <tizo_hal.h>
#include <toolbox.h>

#define TAG "Tavrik"

extern "C" {

void tavrik_print_version(const char* target, const Version* version) {
    if(!version) {
        TIZO_LOG_I(TAG, "No build info for %s", target);
        return;
    }
    TIZO_LOG_I(
        TAG,
        "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s\r\n\tGit Branch:\t\t%s",
        target,
        version_get_version(version),
        version_get_builddate(version),
        version_get_githash(version),
        version_get_gitbranchnum(version),
        version_get_dirty_flag(version) ? " (dirty)" : "",
        version_get_gitbranch(version));
}

void tavrik_init_services(void) {
    /* The firmware's tables, which the program links (firmware_applications). */
    run_all_services(TAVRIK_SERVICES, TAVRIK_SERVICES_COUNT);
    run_all_startup_hooks(TAVRIK_ON_SYSTEM_START, TAVRIK_ON_SYSTEM_START_COUNT);
}

void tavrik_init(void) {
    /* Before any service runs: JSON built on one heap must never be freed on the other. */
    json_use_firmware_heap();
    tavrik_print_version("Firmware", version_get());
    TIZO_LOG_I(TAG, "Boot mode %d", (int)tizo_hal_nvm_get_boot_mode());
    tavrik_init_services();
    TIZO_LOG_I(TAG, "Startup complete");
}

int32_t init_task(void* context) {
    (void)context;
    tizo_hal_init();
    tavrik_init();
    tizo_background();
}

} // extern "C"
