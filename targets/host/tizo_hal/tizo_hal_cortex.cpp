/*
 * Provides cycle-based timing, reset, jump and debug control for the simulated core. Delays and
 * deadlines share one free-running 32-bit kernel counter, and tizo_hal_cortex_delay_us simply
 * polls a deadline until it expires.
 */
#include "tizo_hal_cortex.h"

#include <core/check.h>
#include <host_board.h>
#include <host_board_regs.h>
#include <host_kernel.h>

namespace {

constexpr uint32_t kDemcrTrcena = 1u << 24;
constexpr uint32_t kDemcrMonEn = 1u << 16;
constexpr uint32_t kFlashPrefetch = 1u << 8;
constexpr uint32_t kIcacheEnable = 1u << 0;
constexpr uint32_t kIcacheDirectMapped = 0;
constexpr uint32_t kDbgStop = 1u << 1;
constexpr uint32_t kDbgStandby = 1u << 2;

} // namespace

extern "C" {

void tizo_hal_cortex_init_early(void) {
    host_reg_modify(HostRegCoreDEMCR, 0, kDemcrTrcena | kDemcrMonEn);
    host_reg_modify(HostRegFlashACR, 0, kFlashPrefetch);
    host_reg_write(HostRegIcacheCR, kIcacheEnable | kIcacheDirectMapped);
}

uint32_t tizo_hal_cortex_instructions_per_microsecond(void) {
    return HOST_KERNEL_CYCLES_PER_US;
}

uint32_t tizo_hal_cortex_get_cycles(void) {
    return host_kernel_cycle_counter();
}

void tizo_hal_cortex_delay_us(uint32_t microseconds) {
    TizoHalCortexTimer timer = tizo_hal_cortex_timer_get(microseconds);
    while(!tizo_hal_cortex_timer_is_expired(timer)) {
    }
}

TizoHalCortexTimer tizo_hal_cortex_timer_get(uint32_t timeout_us) {
    // The limit keeps the multiplication below within 32 bits: with 160 cycles per microsecond,
    // timeouts must be under 26843545 us, about 26.8 s.
    tizo_check(timeout_us < 0xFFFFFFFFu / HOST_KERNEL_CYCLES_PER_US);
    TizoHalCortexTimer timer;
    timer.start = host_kernel_cycle_counter();
    timer.value = timeout_us * HOST_KERNEL_CYCLES_PER_US;
    return timer;
}

bool tizo_hal_cortex_timer_is_expired(TizoHalCortexTimer timer) {
    // Unsigned subtraction survives a counter wrap: from start 0xFFFFFFF0 to counter 0x10 it gives
    // 32 cycles, so a 1 us timer of 160 is still running. A zero timeout is expired at once.
    return (uint32_t)(host_kernel_cycle_counter() - timer.start) >= timer.value;
}

void tizo_hal_cortex_system_reset(void) {
    host_board_reset();
}

void tizo_hal_cortex_jump(TizoHalCortexJumpType type) {
    uint32_t address;
    switch(type) {
    case TizoHalCortexJumpDFU: address = 0x0BF90000u; break;
    case TizoHalCortexJumpSRAM: address = 0x20000000u; break;
    case TizoHalCortexJumpFlash: address = 0x08000000u; break;
    default: tizo_crash("Invalid parameter");
    }
    // Interrupt sources are silenced and pending ones dropped before the vector table moves, so
    // none is delivered through the target's table.
    host_reg_write(HostRegSysTickCTRL, 0);
    for(int irq = 0; irq < HOST_NVIC_LINES; irq++) {
        host_nvic_disable(irq);
        host_nvic_clear_pending(irq);
    }
    host_reg_modify(HostRegPwrUCPDR, HOST_PWR_UCPDR_DBDIS, 0);
    host_reg_write(HostRegIcacheCR, 0);
    host_reg_write(HostRegScbVTOR, address);
    host_board_jump(address);
}

void tizo_hal_debug_enable(void) {
    host_reg_modify(HostRegDbgmcuCR, 0, kDbgStop | kDbgStandby);
}

void tizo_hal_debug_disable(void) {
    host_reg_modify(HostRegDbgmcuCR, kDbgStop | kDbgStandby, 0);
}

} // extern "C"
