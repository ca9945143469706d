#include "tizo_hal.h"

void tizo_hal_init_early(void) {
    tizo_hal_cortex_init_early();
    tizo_hal_nvm_init_early();
}

void tizo_hal_init(void) {
    tizo_hal_console_init();
    tizo_hal_nvm_init();
}
