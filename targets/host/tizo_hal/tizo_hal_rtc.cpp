/*
 * Runs the calendar clock on the LSE crystal and converts between its BCD registers and date-time
 * values. Early init selects the crystal and opens register access; init then sets the format and
 * prescalers and, on first boot, a starting date. Setting writes whole seconds with the calendar
 * stopped and adds the milliseconds by a shift, so reading must undo a shift still in progress.
 * Reads and writes of the date crash if called from an interrupt or with interrupts masked.
 */
#include "tizo_hal_rtc.h"

#include <core/check.h>
#include <core/kernel.h>
#include <core/log.h>
#include <host_board_backup.h>
#include <host_board_regs.h>

#include "tizo_hal_bus.h"
#include "tizo_hal_cortex.h"

#define TAG "TizoHalRtc"

namespace {

constexpr uint32_t kRtcSelLse = 1u << HOST_BDCR_RTCSEL_SHIFT;
constexpr uint32_t kRtcApbSleep = 1u << 21;
constexpr uint32_t kSyncTimeoutUs = 1000000;
const char* const kSyncTimeout = "RTC sync timeout: RS flag not set in time";
/* Unix seconds of the calendar's first moment (2000-01-01) and of the first past it (2100-01-01). */
constexpr uint64_t kCalendarStart = 946684800ULL;
constexpr uint64_t kCalendarEnd = 4102444800ULL;
/* The last sub-second step a setting in the calendar's last second may take: the shift adds a
 * second and takes back the rest of it in 1/256 s steps, and a step past 255/256 would carry the
 * calendar into its year 00. */
constexpr uint16_t kLastSecondMillisMax = 995;

// Packs two decimal digits into nibbles: 59 becomes 0x59. Values must be below 100.
uint32_t bcd(unsigned v) {
    return ((v / 10) << 4) | (v % 10);
}

uint8_t from_bcd(uint32_t v) {
    return (uint8_t)(((v >> 4) & 0xFu) * 10 + (v & 0xFu));
}

// Resets the backup domain, because the RTC clock source cannot be changed freely once chosen.
// This also loses the calendar and backup registers, so it runs only when LSE is not already
// selected.
void start_lse() {
    // PWR is needed only to open write access, so its clock goes back to the state it was found
    // in.
    bool pwr_was_off = !tizo_hal_bus_is_enabled(TizoHalBusPWR);
    if(pwr_was_off) tizo_hal_bus_enable(TizoHalBusPWR);
    if(!host_reg_backup_writable()) {
        host_reg_modify(HostRegPwrDBPR, 0, HOST_PWR_DBPR_DBP);
        while(!host_reg_backup_writable()) {
        }
    }
    host_backup_write(HostBackupRegBDCR, host_backup_read(HostBackupRegBDCR) | HOST_BDCR_BDRST);
    host_backup_write(HostBackupRegBDCR, host_backup_read(HostBackupRegBDCR) & ~(HOST_BDCR_BDRST | HOST_BDCR_LSEDRV_MASK));
    host_backup_write(HostBackupRegBDCR, host_backup_read(HostBackupRegBDCR) | HOST_BDCR_LSEON);
    TizoHalCortexTimer timer = tizo_hal_cortex_timer_get(2000000);
    // The crystal must be stable before it is selected; it gets two seconds to start.
    while(!(host_backup_read(HostBackupRegBDCR) & HOST_BDCR_LSERDY)) {
        if(tizo_hal_cortex_timer_is_expired(timer)) tizo_crash("LSE not ready");
    }
    uint32_t bdcr = host_backup_read(HostBackupRegBDCR);
    host_backup_write(HostBackupRegBDCR, (bdcr & ~HOST_BDCR_RTCSEL_MASK) | kRtcSelLse);
    if(pwr_was_off) tizo_hal_bus_disable(TizoHalBusPWR);
}

// The two writes must come in this order to open the RTC registers; lock() closes them with a
// different value.
void unlock() {
    host_backup_write(HostBackupRegRtcWPR, 0xCA);
    host_backup_write(HostBackupRegRtcWPR, 0x53);
}

void lock() {
    host_backup_write(HostBackupRegRtcWPR, 0xFF);
}

/* Unlocked, with the calendar stopped for writing (INIT); the caller leaves it and locks. */
void enter_init_mode() {
    unlock();
    host_backup_write(HostBackupRegRtcICSR, HOST_RTC_ICSR_INIT);
    TizoHalCortexTimer timer = tizo_hal_cortex_timer_get(kSyncTimeoutUs);
    while(!(host_backup_read(HostBackupRegRtcICSR) & HOST_RTC_ICSR_INITF)) {
        if(tizo_hal_cortex_timer_is_expired(timer)) tizo_crash("RTC: initialisation mode not entered");
    }
}

void wait_flag(uint32_t flag) {
    TizoHalCortexTimer timer = tizo_hal_cortex_timer_get(kSyncTimeoutUs);
    while(!(host_backup_read(HostBackupRegRtcICSR) & flag)) {
        if(tizo_hal_cortex_timer_is_expired(timer)) tizo_crash(kSyncTimeout);
    }
}

// Returns Monday as 1 to Sunday as 7. For 2000-01-01, day 10957, (10957 + 3) % 7 + 1 gives 6,
// Saturday.
uint8_t weekday_of(uint16_t year, uint8_t month, uint8_t day) {
    DateTime dt{};
    dt.date.year = year;
    dt.date.month = month;
    dt.date.dayofmonth = day;
    uint64_t days = datetime_datetime_to_timestamp(&dt) / 86400;
    return (uint8_t)((days + 3) % 7 + 1); /* 1970-01-01 was a Thursday */
}

} // namespace

extern "C" {

// Years stop at 2099 because the calendar stores two digits. The month is checked before it is
// used to look up the month's length. The weekday is not checked, since setting works it out from
// the date.
bool tizo_hal_rtc_holds(const DateTimeMs* datetime) {
    tizo_check(datetime);
    const DateTime& d = datetime->dt;
    return d.date.year >= 2000 && d.date.year <= 2099 && d.date.month >= 1 && d.date.month <= 12 &&
           d.date.dayofmonth >= 1 &&
           d.date.dayofmonth <= datetime_get_days_per_month(datetime_is_leap_year(d.date.year), d.date.month) &&
           d.time.hour < 24 && d.time.minute < 60 && d.time.second < 60 && datetime->millis < 1000;
}

void tizo_hal_rtc_init_early(void) {
    if((host_backup_read(HostBackupRegBDCR) & HOST_BDCR_RTCSEL_MASK) != kRtcSelLse) start_lse();
    // The clock is enabled only after its source is settled above.
    host_backup_write(HostBackupRegBDCR, host_backup_read(HostBackupRegBDCR) | HOST_BDCR_RTCEN);
    tizo_hal_bus_enable(TizoHalBusRTCAPB);
    host_reg_modify(HostRegRccAPB3SMENR, 0, kRtcApbSleep);
}

void tizo_hal_rtc_init(void) {
    {
        // The guard ends with this block, because tizo_hal_rtc_set_datetime below crashes when
        // interrupts are masked.
        TizoCriticalSection guard;
        enter_init_mode();
        host_backup_write(HostBackupRegRtcCR, host_backup_read(HostBackupRegRtcCR) & ~HOST_RTC_CR_FMT);
        // Divides 32768 Hz by 128 and then by 256 to get one tick a second, with a sub-second
        // counter of 256 steps.
        host_backup_write(HostBackupRegRtcPRER, (127u << HOST_RTC_PRER_PREDIV_A_SHIFT) | 255u);
        host_backup_write(HostBackupRegRtcICSR, 0);
        lock();
        host_backup_write(HostBackupRegTampPRIVCFGR, 0);
        host_backup_write(HostBackupRegTampSECCFGR, 0);
        host_backup_write(HostBackupRegRtcPRIVCFGR, 0);
        host_backup_write(HostBackupRegRtcSECCFGR, 0);
    }
    // The marker lives in a backup register, so the starting date is set once and later boots keep
    // the running time. A backup domain reset clears it and the date is set again.
    if(host_backup_read(HostBackupRegTampBKP0R) != TIZO_HAL_RTC_FIRST_BOOT_MARKER) {
        host_backup_write(HostBackupRegTampBKP0R, TIZO_HAL_RTC_FIRST_BOOT_MARKER);
        DateTimeMs first{};
        first.dt.date.year = 2026;
        first.dt.date.month = 1;
        first.dt.date.dayofmonth = 1;
        tizo_hal_rtc_set_datetime(&first);
    }
    TIZO_LOG_I(TAG, "Init OK");
}

void tizo_hal_rtc_get_datetime(DateTimeMs* datetime) {
    tizo_check(datetime);
    if(tizo_kernel_is_irq_or_masked()) tizo_crash("RTC: read from an interrupt");
    // One deadline of a second covers all retries of the loop.
    TizoHalCortexTimer timer = tizo_hal_cortex_timer_get(kSyncTimeoutUs);
    uint32_t prediv_s, ssr, tr, dr;
    for(;;) {
        while(!(host_backup_read(HostBackupRegRtcICSR) & HOST_RTC_ICSR_RSF)) {
            if(tizo_hal_cortex_timer_is_expired(timer)) tizo_crash(kSyncTimeout);
            // Yields to other threads of the same priority while waiting, once the scheduler runs.
            if(tizo_kernel_is_running()) tizo_delay_tick(0);
        }
        TizoCriticalSection guard;
        // Another thread may have read the calendar and cleared RSF since the wait, so it is
        // tested again with interrupts masked. Continuing releases the guard before the next wait.
        if(!(host_backup_read(HostBackupRegRtcICSR) & HOST_RTC_ICSR_RSF)) continue;
        prediv_s = host_backup_read(HostBackupRegRtcPRER) & HOST_RTC_PRER_PREDIV_S_MASK;
        // Reading SSR or TR freezes the shadow registers until DR is read, so this order yields
        // one consistent moment.
        ssr = host_backup_read(HostBackupRegRtcSSR);
        tr = host_backup_read(HostBackupRegRtcTR);
        dr = host_backup_read(HostBackupRegRtcDR);
        // Cleared so that the next read waits for a fresh copy.
        host_backup_write(HostBackupRegRtcICSR, host_backup_read(HostBackupRegRtcICSR) & ~HOST_RTC_ICSR_RSF);
        break;
    }
    DateTimeMs value{};
    value.dt.time.second = from_bcd(tr & 0x7Fu);
    value.dt.time.minute = from_bcd((tr >> 8) & 0x7Fu);
    value.dt.time.hour = from_bcd((tr >> 16) & 0x3Fu);
    value.dt.date.year = (uint16_t)(2000 + from_bcd((dr >> 16) & 0xFFu));
    value.dt.date.month = from_bcd((dr >> 8) & 0x1Fu);
    value.dt.date.dayofmonth = from_bcd(dr & 0x3Fu);
    value.dt.date.dayofweek = (uint8_t)((dr >> 13) & 7u);
    // With prediv_s at 255, an ssr of 383 means one second less and a remaining counter of 127, or
    // 500 ms.
    if(ssr > prediv_s) {
        /* A shift is still being absorbed: the calendar is one second ahead of the counter. When
         * that second took the calendar past 2099 into its year 00, the second before it is the
         * last of 2099, not one of 1999. */
        uint64_t seconds = datetime_datetime_to_timestamp(&value.dt);
        if(seconds == kCalendarStart) seconds = kCalendarEnd;
        value.dt = datetime_timestamp_to_datetime(seconds - 1);
        ssr %= prediv_s + 1;
    }
    // The counter runs down, so elapsed steps are prediv_s minus ssr: 255 gives 0 ms, 127 gives
    // 500 and 0 gives 996.
    value.millis = (uint16_t)((prediv_s - ssr) * 1000u / (prediv_s + 1));
    *datetime = value;
}

void tizo_hal_rtc_set_datetime(const DateTimeMs* datetime) {
    tizo_check(datetime);
    if(tizo_kernel_is_irq_or_masked()) tizo_crash("RTC: write from an interrupt");
    if(!tizo_hal_rtc_holds(datetime)) tizo_crash("RTC: invalid date-time");
    const DateTime& d = datetime->dt;
    // Worked out before the critical section, which keeps interrupts masked for less time.
    uint8_t weekday = weekday_of(d.date.year, d.date.month, d.date.dayofmonth);
    TizoCriticalSection guard;
    enter_init_mode();
    uint32_t tr = host_backup_read(HostBackupRegRtcTR) & ~0x007F7F7Fu & ~(1u << 22);
    // 23:59:07 is written as 0x235907.
    tr |= (bcd(d.time.hour) << 16) | (bcd(d.time.minute) << 8) | bcd(d.time.second);
    host_backup_write(HostBackupRegRtcTR, tr);
    uint32_t dr = host_backup_read(HostBackupRegRtcDR) & ~0x00FFFF3Fu;
    // Thursday 2026-01-01 gives 0x268101: year 0x26, weekday 4 from bit 13, month 1 and day 1.
    dr |= (bcd(d.date.year - 2000u) << 16) | ((uint32_t)weekday << 13) | (bcd(d.date.month) << 8) | bcd(d.date.dayofmonth);
    host_backup_write(HostBackupRegRtcDR, dr);
    // Leaves initialisation mode and clears RSF, so the wait below is for registers synchronised
    // with the new time.
    host_backup_write(HostBackupRegRtcICSR, 0);
    wait_flag(HOST_RTC_ICSR_RSF);
    uint32_t prediv_s = host_backup_read(HostBackupRegRtcPRER) & HOST_RTC_PRER_PREDIV_S_MASK;
    uint32_t millis = datetime->millis;
    // True only for 2099-12-31 23:59:59, where 999 ms is stored as 995.
    if(datetime_datetime_to_timestamp(&d) + 1 == kCalendarEnd && millis > kLastSecondMillisMax) {
        millis = kLastSecondMillisMax;
    }
    // The shift adds a second and takes back subfs steps of 1/256 s. For 500 ms, 255 - 128 leaves
    // 127 steps to take back, a net advance of 129/256 s.
    uint32_t subfs = prediv_s - (millis * (prediv_s + 1)) / 1000u;
    host_backup_write(HostBackupRegRtcSHIFTR, HOST_RTC_SHIFTR_ADD1S | subfs);
    // Locking comes last because the shift register is write-protected too.
    lock();
}

uint32_t tizo_hal_rtc_get_timestamp(void) {
    DateTimeMs now;
    tizo_hal_rtc_get_datetime(&now);
    // Milliseconds are dropped. The last second of 2099, 4102444799, still fits in 32 unsigned
    // bits.
    return (uint32_t)datetime_datetime_to_timestamp(&now.dt);
}

uint64_t tizo_hal_rtc_get_timestamp_ms(void) {
    DateTimeMs now;
    tizo_hal_rtc_get_datetime(&now);
    return datetime_datetime_to_timestamp_ms(&now);
}

void tizo_hal_rtc_deinit_early(void) {
}

} // extern "C"
