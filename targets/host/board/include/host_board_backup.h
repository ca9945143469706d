/* The backup domain of the simulated board: the battery-backed SRAM, the tamper block's backup
 * registers, the real-time clock and the backup-domain control register (LSE and RTC clock
 * selection). It lives in the file "backup.bin" in the data folder and survives restarts and
 * resets; pulling the battery with no USB connected deletes it (a fresh backup domain).
 *
 * Writes need the power controller's backup write protection removed (PWR DBPR DBP), as on
 * the chip; they are saved at once. A write that changes nothing stored (the shadow-register
 * flag cleared before each read of the calendar, a register written with the value it holds)
 * writes the file only once the clock has counted another second since it was last written,
 * so that a restart finds the clock where it was to the second.
 *
 * The RTC runs from the 32.768 kHz LSE through the asynchronous and synchronous prescalers on
 * kernel time; while the process is off it keeps counting with the host's wall clock. Its
 * registers keep the chip's layout: BCD time and date (two-digit years, 2000..2099, then
 * 2000 again), the sub-second down-counter SSR, the initialisation mode (INIT, INITF), the
 * shadow-register flag RSF (set two RTC clock periods after it is cleared), the shift
 * register (ADD1S, SUBFS; SSR may exceed PREDIV_S until the counter has caught up) and the
 * write protection key sequence 0xCA, 0x53.
 *
 * Faults: "rtc_sync_stuck" (RSF never rises), "lse_dead" (the LSE never becomes ready);
 * host_backup_lse_css_event raises the LSE clock-security interrupt.
 *
 * The file, for tools that look into a stopped device (little-endian): "TVBD", u32 version 1,
 * the backup SRAM (2048 bytes; the persistent record is its first 24 bytes), then the tamper
 * registers and the clock's state. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_BACKUP_SRAM_SIZE 2048u
#define HOST_TAMP_BACKUP_REGISTERS 32

/* Backup SRAM. Reads always work; writes are ignored while the domain is write-protected. */
void host_backup_sram_read(uint32_t offset, void* data, size_t size);
void host_backup_sram_write(uint32_t offset, const void* data, size_t size);

typedef enum {
    HostBackupRegBDCR, /* the clock controller's backup-domain control register */
    HostBackupRegTampBKP0R, /* 32 backup registers follow in order */
    HostBackupRegTampPRIVCFGR = HostBackupRegTampBKP0R + HOST_TAMP_BACKUP_REGISTERS,
    HostBackupRegTampSECCFGR,
    HostBackupRegRtcTR,
    HostBackupRegRtcDR,
    HostBackupRegRtcSSR,
    HostBackupRegRtcICSR,
    HostBackupRegRtcPRER,
    HostBackupRegRtcCR,
    HostBackupRegRtcWPR,
    HostBackupRegRtcSHIFTR,
    HostBackupRegRtcPRIVCFGR,
    HostBackupRegRtcSECCFGR,
} HostBackupReg;

#define HOST_BDCR_LSEON (1u << 0)
#define HOST_BDCR_LSERDY (1u << 1)
#define HOST_BDCR_LSEDRV_SHIFT 3
#define HOST_BDCR_LSEDRV_MASK (3u << 3)
#define HOST_BDCR_LSECSSON (1u << 5)
#define HOST_BDCR_LSECSSD (1u << 6)
#define HOST_BDCR_LSESYSEN (1u << 7)
#define HOST_BDCR_RTCSEL_SHIFT 8
#define HOST_BDCR_RTCSEL_MASK (3u << 8)
#define HOST_BDCR_LSESYSRDY (1u << 11)
#define HOST_BDCR_RTCEN (1u << 15)
#define HOST_BDCR_BDRST (1u << 16)
#define HOST_RTC_ICSR_SHPF (1u << 3)
#define HOST_RTC_ICSR_INITS (1u << 4)
#define HOST_RTC_ICSR_RSF (1u << 5)
#define HOST_RTC_ICSR_INITF (1u << 6)
#define HOST_RTC_ICSR_INIT (1u << 7)
#define HOST_RTC_CR_FMT (1u << 6)
#define HOST_RTC_SHIFTR_ADD1S (1u << 31)
#define HOST_RTC_SHIFTR_SUBFS_MASK 0x7FFFu
#define HOST_RTC_PRER_PREDIV_S_MASK 0x7FFFu
#define HOST_RTC_PRER_PREDIV_A_SHIFT 16

uint32_t host_backup_read(HostBackupReg reg);
void host_backup_write(HostBackupReg reg, uint32_t value);

/* The LSE clock-security system detects a failure: LSECSSD is set and the tamper interrupt
 * (line 2) is requested. With lse_stopped the oscillator also stops (LSERDY drops). */
void host_backup_lse_css_event(bool lse_stopped);
#define HOST_TAMP_IRQ 2

#ifdef __cplusplus
}
#endif
