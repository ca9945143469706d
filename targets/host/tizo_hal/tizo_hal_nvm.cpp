/* Until the backup domain is simulated, the record lives in memory and starts blank. */
#include "tizo_hal_nvm.h"

#include <core/check.h>

namespace {
TizoHalNvmBootMode g_boot_mode = TizoHalNvmBootModeNormal;
unsigned g_flags = 0;
} // namespace

void tizo_hal_nvm_init_early(void) {
}

void tizo_hal_nvm_init(void) {
}

TizoHalNvmBootMode tizo_hal_nvm_get_boot_mode(void) {
    return g_boot_mode;
}

void tizo_hal_nvm_set_boot_mode(TizoHalNvmBootMode mode) {
    g_boot_mode = mode;
}

/* A flag number without a bit in the word is misuse, never a shift past the word. */
bool tizo_hal_nvm_is_flag_set(TizoHalNvmFlag flag) {
    tizo_check((unsigned)flag < 32);
    return (g_flags >> flag) & 1u;
}

void tizo_hal_nvm_set_flag(TizoHalNvmFlag flag) {
    tizo_check((unsigned)flag < 32);
    g_flags |= 1u << flag;
}

void tizo_hal_nvm_reset_flag(TizoHalNvmFlag flag) {
    tizo_check((unsigned)flag < 32);
    g_flags &= ~(1u << flag);
}
