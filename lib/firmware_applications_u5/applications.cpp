/* The tables. Each service, application and hook adds its row here when it exists. */
#include "applications.h"

#include <core/base.h>

extern "C" {

int32_t mivo_timer_srv(void* context);

const TavrikInternalApplication TAVRIK_SERVICES[] = {
    {mivo_timer_srv, "MivoTimer", "mivo_timer", 2048, 0},
};
const size_t TAVRIK_SERVICES_COUNT = COUNT_OF(TAVRIK_SERVICES);

const TavrikInternalApplication TAVRIK_SYSTEM_APPS[] = {};
const size_t TAVRIK_SYSTEM_APPS_COUNT = COUNT_OF(TAVRIK_SYSTEM_APPS);

const TavrikInternalApplication TAVRIK_APPS[] = {};
const size_t TAVRIK_APPS_COUNT = COUNT_OF(TAVRIK_APPS);

const TavrikInternalApplication TAVRIK_SETTINGS_APPS[] = {};
const size_t TAVRIK_SETTINGS_APPS_COUNT = COUNT_OF(TAVRIK_SETTINGS_APPS);

const TavrikInternalApplication TAVRIK_DEBUG_APPS[] = {};
const size_t TAVRIK_DEBUG_APPS_COUNT = COUNT_OF(TAVRIK_DEBUG_APPS);

const TavrikInternalOnStartHook TAVRIK_ON_SYSTEM_START[] = {};
const size_t TAVRIK_ON_SYSTEM_START_COUNT = COUNT_OF(TAVRIK_ON_SYSTEM_START);

const char* const TAVRIK_AUTORUN_APP_NAME = "";

void tavrik_init_services(void) {
    run_all_services(TAVRIK_SERVICES, TAVRIK_SERVICES_COUNT);
    run_all_startup_hooks(TAVRIK_ON_SYSTEM_START, TAVRIK_ON_SYSTEM_START_COUNT);
}

} // extern "C"
