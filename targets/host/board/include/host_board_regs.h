/* The microcontroller's core and system registers on the simulated board, and its interrupt
 * controller.
 *
 * System registers (clock and reset control, power control, flash access control, caches,
 * debug, SysTick, MPU, system configuration) are one register file: a write stores the value
 * and the parts that answer at once (ready flags follow their enable bits, the selected
 * clock source follows the requested one) do so. Field positions are the chip's.
 *
 * The interrupt controller keeps enable, pending and priority per interrupt line and calls the
 * vector installed by the hardware layer in interrupt context. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    /* Clock and reset control. */
    HostRegRccCR,
    HostRegRccICSCR1,
    HostRegRccICSCR2,
    HostRegRccICSCR3,
    HostRegRccCFGR1,
    HostRegRccCFGR2,
    HostRegRccCFGR3,
    HostRegRccPLL1CFGR,
    HostRegRccPLL1DIVR,
    HostRegRccAHB1ENR,
    HostRegRccAHB2ENR1,
    HostRegRccAHB2ENR2,
    HostRegRccAHB3ENR,
    HostRegRccAPB1ENR1,
    HostRegRccAPB1ENR2,
    HostRegRccAPB2ENR,
    HostRegRccAPB3ENR,
    HostRegRccAHB1RSTR,
    HostRegRccAHB2RSTR1,
    HostRegRccAHB2RSTR2,
    HostRegRccAHB3RSTR,
    HostRegRccAPB1RSTR1,
    HostRegRccAPB1RSTR2,
    HostRegRccAPB2RSTR,
    HostRegRccAPB3RSTR,
    HostRegRccAPB3SMENR,
    HostRegRccCCIPR1,
    HostRegRccCCIPR2,
    HostRegRccCCIPR3,
    HostRegRccCIFR, /* clock security: CSSF (bit 10) */
    HostRegRccCICR, /* write 1 to clear the CIFR flag at the same position */
    /* Power control. */
    HostRegPwrVOSR,
    HostRegPwrSVMCR,
    HostRegPwrBDCR1,
    HostRegPwrDBPR,
    HostRegPwrUCPDR,
    HostRegPwrPUCRA, /* A..J follow in order */
    HostRegPwrPDCRA = HostRegPwrPUCRA + 10, /* A..J follow in order */
    /* Flash access, instruction cache, debug. */
    HostRegFlashACR = HostRegPwrPDCRA + 10,
    HostRegIcacheCR,
    HostRegDbgmcuCR,
    HostRegCoreDEMCR,
    HostRegSysTickCTRL,
    HostRegSysTickLOAD,
    HostRegSysTickVAL,
    HostRegScbSHCSR,
    HostRegScbVTOR,
    HostRegScbSHPR3, /* PendSV priority in bits 23..16 (upper nibble used), SysTick 31..24 */
    HostRegMpuCTRL,
    HostRegMpuRNR,
    HostRegMpuRBAR,
    HostRegMpuRLAR,
    HostRegMpuMAIR0,
    /* System configuration. */
    HostRegSyscfgCFGR1,
    HostRegSyscfgFPUIMR,
    HostRegSyscfgOTGHSPHYCR,
    /* USB high-speed controller: general core configuration. */
    HostRegUsbGCCFG,
    HostRegCount,
} HostReg;

/* Bits the simulated parts act on. */
#define HOST_RCC_CR_MSIKON (1u << 4)
#define HOST_RCC_CR_MSIKRDY (1u << 5)
#define HOST_RCC_CR_HSION (1u << 8)
#define HOST_RCC_CR_HSIRDY (1u << 10)
#define HOST_RCC_CR_HSI48ON (1u << 12)
#define HOST_RCC_CR_HSI48RDY (1u << 13)
#define HOST_RCC_CR_HSEON (1u << 16)
#define HOST_RCC_CR_HSERDY (1u << 17)
#define HOST_RCC_CR_CSSON (1u << 19)
#define HOST_RCC_CR_PLL1ON (1u << 24)
#define HOST_RCC_CR_PLL1RDY (1u << 25)
#define HOST_RCC_CIFR_CSSF (1u << 10)
#define HOST_RCC_CFGR1_SW_MASK 0x3u
#define HOST_RCC_CFGR1_SWS_SHIFT 2
#define HOST_PWR_VOSR_VOSRDY (1u << 15)
#define HOST_PWR_VOSR_VOS_SHIFT 16
#define HOST_PWR_VOSR_USBPWREN (1u << 19)
#define HOST_PWR_VOSR_USBBOOSTEN (1u << 20)
#define HOST_PWR_BDCR1_BREN (1u << 0)
#define HOST_PWR_BDCR1_BRRDY (1u << 16) /* retention ready, read-only */
#define HOST_PWR_DBPR_DBP (1u << 0)
#define HOST_PWR_UCPDR_DBDIS (1u << 0)

uint32_t host_reg_read(HostReg reg);
void host_reg_write(HostReg reg, uint32_t value);
/* Read-modify-write in one step. */
void host_reg_modify(HostReg reg, uint32_t clear, uint32_t set);

/* Backup-domain write protection as the power controller sets it (PWR DBPR DBP). */
bool host_reg_backup_writable(void);

/* Interrupt controller. Lines are the chip's interrupt numbers (IRQn, 0..140). */
#define HOST_NVIC_LINES 141

/* The vector: called in interrupt context (exception number 16 + irq) with the line. */
void host_nvic_set_vector(void (*vector)(int irq));
void host_nvic_enable(int irq);
void host_nvic_disable(int irq);
bool host_nvic_is_enabled(int irq);
void host_nvic_set_priority(int irq, uint8_t priority);
uint8_t host_nvic_get_priority(int irq);
void host_nvic_clear_pending(int irq);
/* A peripheral requests its line: pending, and delivered at once in interrupt context when
 * enabled (nested when the caller already is in interrupt context; from a thread at the
 * kernel's next chance, as an interrupt arrives between instructions). */
void host_nvic_raise(int irq);
/* The non-maskable interrupt: the vector gets irq -14 (exception number 2). */
void host_nvic_raise_nmi(void);

#ifdef __cplusplus
}
#endif
