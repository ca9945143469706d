/*
 * Logs that the OS layer is up; it sets up nothing else.
 */
#include "tizo_hal_os.h"

#include <core/log.h>

#define TAG "TizoHalOs"

extern "C" void tizo_hal_os_init(void) {
    TIZO_LOG_I(TAG, "Init OK");
}
