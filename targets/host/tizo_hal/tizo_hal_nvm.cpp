/*
 * Keeps a small record of flags and boot mode in backup SRAM, so it can outlast a reset. Early
 * init opens the backup domain, replaces a record whose header does not match, and then sets debug
 * access and log level from the Debug flag. Later init only reports whether the record was
 * replaced. Each setter loads the whole record, changes one field and stores it all back.
 */
#include "tizo_hal_nvm.h"

#include <cstring>

#include <core/check.h>
#include <core/log.h>
#include <host_board_backup.h>
#include <host_board_regs.h>

#include "tizo_hal_bus.h"
#include "tizo_hal_cortex.h"
#include "tizo_hal_i.h"

#define TAG "TizoHalNvm"

namespace {

/* The record is valid only when both match. */
struct NvmHeader {
    uint32_t magic;
    uint32_t version;
};

/* The record's layout in the backup SRAM, little-endian. */
struct NvmData {
    NvmHeader header;
    uint32_t flags;
    uint8_t boot_mode;
    // Fills the gap after boot_mode so that fault_data starts at offset 16.
    uint8_t padding[3];
    uint32_t fault_data;
    uint32_t switch_pos;
};
static_assert(sizeof(NvmData) == 24, "the record is 24 bytes");

// Carries the outcome of early init to tizo_hal_nvm_init, which logs it.
bool g_was_reset = false;

NvmData load() {
    NvmData d;
    host_backup_sram_read(0, &d, sizeof(d));
    return d;
}

void store(const NvmData& d) {
    host_backup_sram_write(0, &d, sizeof(d));
}

// Flag 3 gives 0x8. The check keeps the shift below the word's width, and the unsigned cast also
// rejects negative values.
uint32_t bit_of(TizoHalNvmFlag flag) {
    tizo_check((unsigned)flag < 32);
    return 1u << flag;
}

// Returns once a bit of the mask is set, or crashes after one second.
void wait_for(HostReg reg, uint32_t mask) {
    TizoHalCortexTimer timer = tizo_hal_cortex_timer_get(1000000);
    while(!(host_reg_read(reg) & mask)) {
        if(tizo_hal_cortex_timer_is_expired(timer)) tizo_crash("TizoHalNvm: backup domain not ready");
    }
}

} // namespace

extern "C" {

void tizo_hal_nvm_init_early(void) {
    tizo_hal_bus_enable(TizoHalBusPWR);
    // The backup regulator must be ready and write access open before the record is read or
    // rebuilt below.
    host_reg_modify(HostRegPwrBDCR1, 0, HOST_PWR_BDCR1_BREN);
    wait_for(HostRegPwrBDCR1, HOST_PWR_BDCR1_BRRDY);
    host_reg_modify(HostRegPwrDBPR, 0, HOST_PWR_DBPR_DBP);
    wait_for(HostRegPwrDBPR, HOST_PWR_DBPR_DBP);
    g_was_reset = false;
    // Validation comes before the flag read, so debug access is not decided by random SRAM
    // contents. A rebuilt record has all flags clear.
    if(!tizo_hal_nvm_is_valid()) {
        tizo_hal_nvm_reset();
        g_was_reset = true;
    }
    if(tizo_hal_nvm_is_flag_set(TizoHalNvmFlagDebug)) {
        tizo_hal_debug_enable();
        tizo_log_set_level(TizoLogLevelDebug);
    } else {
        tizo_hal_debug_disable();
        tizo_log_set_level(TizoLogLevelDefault);
    }
}

void tizo_hal_nvm_init(void) {
    if(g_was_reset) TIZO_LOG_W(TAG, "Data was reset");
    TIZO_LOG_I(TAG, "Init OK");
}

// Clears the whole record, including fault_data and switch_pos, before the header makes it valid.
void tizo_hal_nvm_reset(void) {
    NvmData d;
    memset(&d, 0, sizeof(d));
    d.header.magic = TIZO_HAL_NVM_MAGIC;
    d.header.version = TIZO_HAL_NVM_VERSION;
    d.flags = 0;
    d.boot_mode = TizoHalNvmBootModeNormal;
    store(d);
}

bool tizo_hal_nvm_is_valid(void) {
    NvmHeader h = load().header;
    return h.magic == TIZO_HAL_NVM_MAGIC && h.version == TIZO_HAL_NVM_VERSION;
}

bool tizo_hal_nvm_is_flag_set(TizoHalNvmFlag flag) {
    return (load().flags & bit_of(flag)) != 0;
}

void tizo_hal_nvm_set_flag(TizoHalNvmFlag flag) {
    uint32_t bit = bit_of(flag);
    NvmData d = load();
    d.flags |= bit;
    store(d);
    // Reads the flag back from SRAM, so a store that did not take effect crashes here instead of
    // going unnoticed.
    if(!tizo_hal_nvm_is_flag_set(flag)) tizo_crash("TizoHalNvm: flag did not stick");
}

void tizo_hal_nvm_reset_flag(TizoHalNvmFlag flag) {
    uint32_t bit = bit_of(flag);
    NvmData d = load();
    d.flags &= ~bit;
    store(d);
    if(tizo_hal_nvm_is_flag_set(flag)) tizo_crash("TizoHalNvm: flag did not clear");
}

TizoHalNvmBootMode tizo_hal_nvm_get_boot_mode(void) {
    return (TizoHalNvmBootMode)load().boot_mode;
}

void tizo_hal_nvm_set_boot_mode(TizoHalNvmBootMode mode) {
    NvmData d = load();
    d.boot_mode = (uint8_t)mode;
    store(d);
}

void tizo_hal_nvm_host_reset_state(void) {
    g_was_reset = false;
}

} // extern "C"
