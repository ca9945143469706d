/* The persistent record: 24 bytes at the start of the battery-backed SRAM holding the
 * persistent flags and the boot mode. It survives resets for as long as the backup domain is
 * powered (on the host: the data folder's backup domain); it is reset when it is not valid
 * (magic 0xB00B0005, version 1) or on request. Writes take effect at once. No lock: flags
 * change from command handlers, settings screens and the updater, never at the same time. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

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

#define TIZO_HAL_NVM_MAGIC 0xB00B0005u
#define TIZO_HAL_NVM_VERSION 1u

/* Early bring-up: backup RAM retention, write access, the record checked (and reset when
 * invalid), debugging in low-power modes and the log level from the debug flag. */
void tizo_hal_nvm_init_early(void);
/* Logs "Data was reset" (warning) when the early step reset the record, then "Init OK". */
void tizo_hal_nvm_init(void);
/* Zeroes the record, then magic, version, no flags, boot mode Normal. */
void tizo_hal_nvm_reset(void);
bool tizo_hal_nvm_is_valid(void);
/* A flag number without a bit in the word (32 or more) is a crash. */
bool tizo_hal_nvm_is_flag_set(TizoHalNvmFlag flag);
/* Set / clear the bit and read it back; a mismatch is a crash. */
void tizo_hal_nvm_set_flag(TizoHalNvmFlag flag);
void tizo_hal_nvm_reset_flag(TizoHalNvmFlag flag);
TizoHalNvmBootMode tizo_hal_nvm_get_boot_mode(void);
void tizo_hal_nvm_set_boot_mode(TizoHalNvmBootMode mode);

#ifdef __cplusplus
}
#endif
