/* The battery-backed persistent record: flags and the boot mode. */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Flag numbers: bit n of the record's flags word is flag n. */
typedef enum {
    TizoHalNvmFlagDebug = 0,
    TizoHalNvmFlagDetailedFilename = 1,
    TizoHalNvmFlagStorageFormatInternal = 2,
    TizoHalNvmFlagRebootIntoShippingMode = 3,
    TizoHalNvmFlagCount = 4,
} TizoHalNvmFlag;

typedef enum {
    TizoHalNvmBootModeNormal = 0,
    TizoHalNvmBootModeUpdate = 1,
} TizoHalNvmBootMode;

void tizo_hal_nvm_init_early(void);
void tizo_hal_nvm_init(void);
TizoHalNvmBootMode tizo_hal_nvm_get_boot_mode(void);
void tizo_hal_nvm_set_boot_mode(TizoHalNvmBootMode mode);
bool tizo_hal_nvm_is_flag_set(TizoHalNvmFlag flag);
void tizo_hal_nvm_set_flag(TizoHalNvmFlag flag);
void tizo_hal_nvm_reset_flag(TizoHalNvmFlag flag);

#ifdef __cplusplus
}
#endif
