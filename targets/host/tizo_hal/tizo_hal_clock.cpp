/*
 * Brings the simulated clock tree from its 4 MHz start to 160 MHz from PLL1 and answers
 * kernel-clock queries. The early init only starts SysTick without its interrupt;
 * tizo_hal_clock_init then raises the speed and turns the tick interrupt on. The bus layer must be
 * initialised before the second step, which enables SYSCFG through it.
 */
#include "tizo_hal_clock.h"

#include <core/check.h>
#include <core/log.h>
#include <host_board_backup.h>
#include <host_board_regs.h>

#include "tizo_hal_bus.h"
#include "tizo_hal_cortex.h"

#define TAG "TizoHalClock"

uint32_t SystemCoreClock = 4000000;

namespace {

constexpr uint32_t kSysTickEnable = 1u << 0;
constexpr uint32_t kSysTickInterrupt = 1u << 1;
constexpr uint32_t kSysTickCoreClock = 1u << 2;
constexpr uint32_t kPllSourceHse = 3u;
constexpr uint32_t kPllRange8To16 = 3u << 2;
constexpr uint32_t kPllPEnable = 1u << 16;
constexpr uint32_t kPllREnable = 1u << 18;
constexpr uint32_t kSwPll1 = 3u;
constexpr uint32_t kSai1SelShift = 5;
constexpr uint32_t kSai1SelPll1P = 2u;
constexpr uint32_t kSdmmcSelPll1P = 1u << 14;
constexpr uint32_t kMsiRgSel = 1u << 23;

/* The PLL1 the kernel-clock answer relies on: HSE, M 1, N 10, P 1. */
bool pll1_as_configured() {
    uint32_t cfgr = host_reg_read(HostRegRccPLL1CFGR);
    uint32_t divr = host_reg_read(HostRegRccPLL1DIVR);
    // The divider fields store the value minus one, so N = 10 reads as 9 and M = 1 as 0.
    return (cfgr & 3u) == kPllSourceHse && ((cfgr >> 8) & 0xFu) == 0 && (divr & 0x1FFu) == 9 &&
           ((divr >> 9) & 0x7Fu) == 0;
}

void wait_until(HostReg reg, uint32_t mask, uint32_t value) {
    while((host_reg_read(reg) & mask) != value) {
    }
}

} // namespace

extern "C" {

void tizo_hal_clock_init_early(void) {
    SystemCoreClock = 4000000;
    // SysTick counts LOAD + 1 cycles, so 4000 cycles at 4 MHz make a 1 ms period.
    host_reg_write(HostRegSysTickLOAD, 4000 - 1);
    host_reg_write(HostRegSysTickVAL, 0);
    host_reg_write(HostRegSysTickCTRL, kSysTickEnable | kSysTickCoreClock);
}

void tizo_hal_clock_init(void) {
    // No tick interrupt may arrive while the clock and the reload value are changing; the last
    // SysTick write turns it back on.
    host_reg_modify(HostRegSysTickCTRL, kSysTickInterrupt, 0);
    // Enabling an APB peripheral that already runs would crash, hence the question first.
    if(!tizo_hal_bus_is_enabled(TizoHalBusSYSCFG)) tizo_hal_bus_enable(TizoHalBusSYSCFG);
    host_reg_modify(HostRegPwrSVMCR, 0, 1u << 29);

    // The flash and core voltage settings are raised and confirmed before PLL1 is selected below,
    // because the faster core relies on both.
    host_reg_modify(HostRegFlashACR, 0xFu, 4u);
    wait_until(HostRegFlashACR, 0xFu, 4u);
    host_reg_modify(HostRegPwrVOSR, 3u << HOST_PWR_VOSR_VOS_SHIFT, 3u << HOST_PWR_VOSR_VOS_SHIFT);
    wait_until(HostRegPwrVOSR, HOST_PWR_VOSR_VOSRDY, HOST_PWR_VOSR_VOSRDY);

    host_reg_modify(HostRegRccCR, 0, HOST_RCC_CR_HSEON);
    wait_until(HostRegRccCR, HOST_RCC_CR_HSERDY, HOST_RCC_CR_HSERDY);
    uint32_t bdcr = host_backup_read(HostBackupRegBDCR);
    bdcr = (bdcr & ~HOST_BDCR_LSEDRV_MASK) | HOST_BDCR_LSESYSEN | HOST_BDCR_LSEON;
    host_backup_write(HostBackupRegBDCR, bdcr);
    // Allows 2 s for the oscillator and then crashes. The timer counts kernel cycles, so it does
    // not depend on SystemCoreClock.
    TizoHalCortexTimer lse = tizo_hal_cortex_timer_get(2000000);
    while(!(host_backup_read(HostBackupRegBDCR) & HOST_BDCR_LSERDY)) {
        if(tizo_hal_cortex_timer_is_expired(lse)) tizo_crash("LSE not ready");
    }

    host_reg_write(HostRegRccPLL1CFGR, kPllSourceHse | kPllRange8To16 | kPllPEnable | kPllREnable);
    host_reg_write(HostRegRccPLL1DIVR, (10u - 1) | ((1u - 1) << 9) | ((1u - 1) << 24));
    host_reg_modify(HostRegRccCR, 0, HOST_RCC_CR_PLL1ON);
    wait_until(HostRegRccCR, HOST_RCC_CR_PLL1RDY, HOST_RCC_CR_PLL1RDY);

    // This field holds 8 only across the switch to PLL1; after the short wait it returns to 0.
    host_reg_modify(HostRegRccCFGR2, 0xFu, 0x8u);
    host_reg_modify(HostRegRccCFGR1, HOST_RCC_CFGR1_SW_MASK, kSwPll1);
    wait_until(HostRegRccCFGR1, HOST_RCC_CFGR1_SW_MASK << HOST_RCC_CFGR1_SWS_SHIFT, kSwPll1 << HOST_RCC_CFGR1_SWS_SHIFT);
    // The empty asm statement keeps the compiler from removing the loop.
    for(int i = 0; i < 81; i++) asm volatile("" ::: "memory");
    host_reg_modify(HostRegRccCFGR2, 0xFu | (7u << 4) | (7u << 8), 0);
    host_reg_modify(HostRegRccCFGR3, 7u << 4, 0);

    SystemCoreClock = 160000000;
    // 160000 cycles at 160 MHz keep the tick period at 1 ms.
    host_reg_write(HostRegSysTickLOAD, 160000 - 1);
    host_reg_write(HostRegSysTickVAL, 0);
    host_reg_write(HostRegSysTickCTRL, kSysTickEnable | kSysTickInterrupt | kSysTickCoreClock);

    host_reg_modify(HostRegRccCR, 0, HOST_RCC_CR_HSION);
    wait_until(HostRegRccCR, HOST_RCC_CR_HSIRDY, HOST_RCC_CR_HSIRDY);
    host_reg_modify(HostRegRccICSCR1, 0, kMsiRgSel);
    host_reg_modify(HostRegRccICSCR2, 0x1Fu << 15, 0x10u << 15);
    host_reg_modify(HostRegRccICSCR1, 0xFu << 24, 0xFu << 24);
    host_reg_modify(HostRegRccCR, 0, HOST_RCC_CR_MSIKON);
    wait_until(HostRegRccCR, HOST_RCC_CR_MSIKRDY, HOST_RCC_CR_MSIKRDY);
    TIZO_LOG_I(TAG, "Init OK");
}

// Returns a constant instead of calculating one, so it first checks that the selector and the PLL1
// dividers match that constant and crashes otherwise. The peripheral's clock source must be
// selected before asking.
uint32_t tizo_hal_clock_get_freq(TizoHalClockHW hw) {
    uint32_t ccipr2 = host_reg_read(HostRegRccCCIPR2);
    switch(hw) {
    case TizoHalClockHwSdMmc12:
        if(!(ccipr2 & kSdmmcSelPll1P) || !pll1_as_configured()) tizo_crash("SDMMC clock not from PLL1 P");
        return 160000000;
    case TizoHalClockHwSAI1:
        if(((ccipr2 >> kSai1SelShift) & 7u) != kSai1SelPll1P || !pll1_as_configured()) tizo_crash("SAI1 clock not from PLL1 P");
        return 160000000;
    }
    tizo_crash("Unknown hardware");
}

void tizo_hal_clock_deinit_early(void) {
}

} // extern "C"
