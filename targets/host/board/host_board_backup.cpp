/*
 * Simulates the part of the chip that lives on the battery: the clock and calendar, the backup
 * registers and the backup SRAM, kept in one file. No timer ticks the clock; its count is worked
 * out from the kernel time whenever it is needed, and from the host's wall clock for the time the
 * board was off. Register writes pass through one function that saves the file when stored content
 * has changed. backup_power_on must run first, and the lock covers each access.
 */
#include "host_board_backup.h"

#include <time.h>

#include <cstring>
#include <mutex>

#include "host_board.h"
#include "host_board_i.h"
#include "host_board_regs.h"

namespace {

constexpr int64_t kDaysPerCentury = 36525; /* 2000..2099: every fourth year is a leap year */
// 3155760000 seconds; the count wraps here, so the calendar goes from the end of 2099 back to
// 2000.
constexpr int64_t kCenturySeconds = kDaysPerCentury * 86400;
// 2 / 32768 s is 61035.16 ns, rounded up.
constexpr uint64_t kSyncNs = 61036; /* two periods of the 32768 Hz clock */
// Dividers of 127 + 1 and 255 + 1: 32768 / 128 / 256 gives one count per second.
constexpr uint32_t kPrerReset = 0x007F00FFu;

/* What the file holds. */
struct Stored {
    // The struct goes to the file as raw bytes and is taken back only if size, magic and version
    // all match. A change of layout needs a new version.
    char magic[4];
    uint32_t version;
    uint8_t sram[HOST_BACKUP_SRAM_SIZE];
    uint32_t tamp[HOST_TAMP_BACKUP_REGISTERS];
    uint32_t tamp_privcfgr, tamp_seccfgr;
    uint32_t bdcr;
    uint32_t rtc_prer, rtc_cr, rtc_privcfgr, rtc_seccfgr;
    int64_t rtc_seconds; /* since 2000-01-01 00:00:00 */
    // Counts down from the synchronous prescaler to 0 within each second.
    uint32_t rtc_ssr;
    // The weekday, 1 to 7, of the day numbered weekday_base_day; other weekdays are counted from
    // it.
    uint8_t weekday_base;
    uint8_t initialised;
    // Fills the 8 bytes begun by rtc_ssr, so that no hidden gap comes before the next field; the
    // struct is compared with memcmp.
    uint8_t padding[2];
    int64_t weekday_base_day;
    // 0 means never saved, and then no time off is added at power-on.
    int64_t saved_wall_ns;
};

const char kMagic[4] = {'T', 'V', 'B', 'D'};
const char* const kFile = "backup.bin";

// The time held by a read of SSR until DR is read, so that the three reads belong to one moment.
struct Snapshot {
    bool valid = false;
    int64_t seconds = 0;
    uint32_t ssr = 0;
};

struct Backup {
    std::recursive_mutex mutex;
    Stored s{};
    // Set when all supply is gone; until the next power-on nothing is saved.
    bool lost = false;
    bool lse_stopped = false;
    bool init = false;
    uint32_t staged_tr = 0, staged_dr = 0;
    // The kernel time up to which the count has been brought; less than one step may be left over.
    uint64_t ref_ns = 0;
    uint64_t rsf_cleared_ns = 0;
    // 0 is locked, 1 after the first key, 2 unlocked.
    int wpr_stage = 0;
    Snapshot snapshot;
    int64_t saved_rtc_seconds = -1; /* the clock's count in the file */
};

Backup& backup() {
    static Backup* b = new Backup();
    return *b;
}

// Days since 1970-01-01. The year is taken to begin in March, so that a leap day comes last. For
// 2000-01-01, y becomes 1999, era 4, yoe 399, doy 306 and doe 146037, which gives 584388 + 146037
// - 719468 = 10957.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = (unsigned)(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (int64_t)doe - 719468;
}

// The inverse of days_from_civil. Here mp counts months from March, so 10957 gives doy 306 and mp
// 10, which is January, and the year 1999 is raised to 2000.
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = (unsigned)(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = (int64_t)yoe + era * 400 + (*m <= 2);
}

const int64_t kEpoch2000Days = days_from_civil(2000, 1, 1);

uint32_t bcd(unsigned v) {
    return ((v / 10) << 4) | (v % 10);
}

// 0x59 gives 59. Digits above 9 are not refused: 0x0A gives 10.
unsigned from_bcd(uint32_t v) {
    return ((v >> 4) & 0xFu) * 10 + (v & 0xFu);
}

uint32_t prediv_s(const Backup& b) {
    return b.s.rtc_prer & HOST_RTC_PRER_PREDIV_S_MASK;
}

// The length of one SSR step. With the reset prescaler a is 127, and 1000000000 * 128 / 32768 is
// 3906250 ns.
uint64_t step_ns(const Backup& b) {
    uint32_t a = (b.s.rtc_prer >> HOST_RTC_PRER_PREDIV_A_SHIFT) & 0x7Fu;
    return 1000000000ull * (a + 1) / 32768ull;
}

bool lse_ready(const Backup& b) {
    return (b.s.bdcr & HOST_BDCR_LSEON) && !b.lse_stopped && !host_board_fault("lse_dead");
}

// The clock counts only when enabled, with source 1 selected, and while the LSE is ready.
bool running(const Backup& b) {
    return (b.s.bdcr & HOST_BDCR_RTCEN) && ((b.s.bdcr & HOST_BDCR_RTCSEL_MASK) >> HOST_BDCR_RTCSEL_SHIFT) == 1 &&
           lse_ready(b);
}

// Takes steps off the downward count and carries into seconds. With p 255, SSR 10 and 300 steps,
// 11 steps end the present second and 289 remain: one more second and 33 steps, so the clock gains
// 2 s and SSR becomes 222.
void apply_steps(Backup& b, uint64_t steps) {
    uint32_t p = prediv_s(b);
    // SSR can be above the prescaler after a shift; the present second then simply lasts longer.
    if(steps <= b.s.rtc_ssr) {
        b.s.rtc_ssr -= (uint32_t)steps;
        return;
    }
    steps -= (uint64_t)b.s.rtc_ssr + 1;
    b.s.rtc_seconds += 1 + (int64_t)(steps / (p + 1));
    b.s.rtc_ssr = p - (uint32_t)(steps % (p + 1));
    b.s.rtc_seconds %= kCenturySeconds;
}

/* Brings the counter up to the kernel time. */
void advance(Backup& b) {
    uint64_t now = host_board::now_ns();
    // Time that passes while the clock is stopped or being set must not count later, so the
    // reference moves along without adding steps.
    if(!running(b) || b.init || now < b.ref_ns) {
        b.ref_ns = now;
        return;
    }
    uint64_t step = step_ns(b);
    uint64_t steps = (now - b.ref_ns) / step;
    // Moves by whole steps only, so the remainder is kept. After 10 ms at 3906250 ns a step, 2
    // steps count and 2187500 ns wait for the next call.
    b.ref_ns += steps * step;
    if(steps) apply_steps(b, steps);
}

int64_t wall_ns() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return (int64_t)t.tv_sec * 1000000000ll + t.tv_nsec;
}

// Brings the clock up to now first, so that the stored count and the stored wall time belong to
// the same moment; power-on adds the difference to the count.
void save(Backup& b) {
    if(b.lost) return;
    advance(b);
    memcpy(b.s.magic, kMagic, 4);
    b.s.version = 1;
    b.s.saved_wall_ns = wall_ns();
    b.saved_rtc_seconds = b.s.rtc_seconds;
    host_board::write_file(kFile, &b.s, sizeof(b.s));
}

void save_hook(void*) {
    std::lock_guard<std::recursive_mutex> lock(backup().mutex);
    save(backup());
}

void reset_rtc(Backup& b) {
    b.s.rtc_prer = kPrerReset;
    b.s.rtc_cr = 0;
    b.s.rtc_privcfgr = b.s.rtc_seccfgr = 0;
    b.s.rtc_seconds = 0;
    // Depends on the prescaler set above.
    b.s.rtc_ssr = prediv_s(b);
    b.s.weekday_base = 6; /* 2000-01-01 was a Saturday */
    b.s.weekday_base_day = 0;
    b.s.initialised = 0;
    b.init = false;
    b.snapshot = Snapshot();
}

// Clears everything stored, the backup SRAM included; write_bdcr puts the SRAM back itself.
void fresh_domain(Backup& b) {
    memset(&b.s, 0, sizeof(b.s));
    reset_rtc(b);
    b.lse_stopped = false;
}

unsigned weekday(const Backup& b, int64_t seconds) {
    int64_t day = seconds / 86400;
    // The added 7 keeps the result from going negative for days before the base day, as after the
    // wrap of the century.
    int64_t delta = ((day - b.s.weekday_base_day) % 7 + 7) % 7;
    return (unsigned)((b.s.weekday_base - 1 + delta) % 7 + 1);
}

// Always in 24-hour form: 47109 s into the day is 13:05:09, encoded as 0x130509.
uint32_t encode_tr(int64_t seconds) {
    int64_t in_day = seconds % 86400;
    return (bcd((unsigned)(in_day / 3600)) << 16) | (bcd((unsigned)(in_day / 60 % 60)) << 8) | bcd((unsigned)(in_day % 60));
}

// For 2000-01-01, a Saturday, this gives 0xC101: year 0, weekday 6, month 1, day 1.
uint32_t encode_dr(const Backup& b, int64_t seconds) {
    int64_t y;
    unsigned m, d;
    civil_from_days(kEpoch2000Days + seconds / 86400, &y, &m, &d);
    return (bcd((unsigned)(y - 2000)) << 16) | (weekday(b, seconds) << 13) | (bcd(m) << 8) | bcd(d);
}

/* The calendar the firmware wrote in initialisation mode. */
void apply_staged(Backup& b) {
    uint32_t tr = b.staged_tr, dr = b.staged_dr;
    unsigned hour = from_bcd((tr >> 16) & 0x3Fu);
    unsigned minute = from_bcd((tr >> 8) & 0x7Fu);
    unsigned second = from_bcd(tr & 0x7Fu);
    unsigned year = from_bcd((dr >> 16) & 0xFFu);
    unsigned month = from_bcd((dr >> 8) & 0x1Fu);
    unsigned day = from_bcd(dr & 0x3Fu);
    unsigned wd = (dr >> 13) & 7u;
    // Month and day are brought into range for the day count. A day past the end of its month is
    // let through and runs on into the next month.
    if(month < 1) month = 1;
    if(month > 12) month = 12;
    if(day < 1) day = 1;
    int64_t days = days_from_civil(2000 + year, month, day) - kEpoch2000Days;
    b.s.rtc_seconds = (days * 86400 + hour * 3600 + minute * 60 + second) % kCenturySeconds;
    b.s.rtc_ssr = prediv_s(b);
    // The firmware's weekday is taken as given, not worked out from the date; 0 becomes 1.
    b.s.weekday_base = (uint8_t)(wd ? wd : 1);
    b.s.weekday_base_day = b.s.rtc_seconds / 86400;
    b.s.initialised = 1;
}

bool unlocked(const Backup& b) {
    return b.wpr_stage == 2;
}

// Turns true by itself 61036 ns after the last clear, but not in initialisation mode or while the
// clock is stopped.
bool rsf(const Backup& b) {
    if(b.init || !running(b) || host_board_fault("rtc_sync_stuck")) return false;
    return host_board::now_ns() - b.rsf_cleared_ns >= kSyncNs;
}

void write_bdcr(Backup& b, uint32_t value) {
    if(value & HOST_BDCR_BDRST) {
        uint8_t sram[HOST_BACKUP_SRAM_SIZE];
        memcpy(sram, b.s.sram, sizeof(sram));
        fresh_domain(b);
        /* The backup SRAM has its own supply switch: a domain reset leaves it. */
        memcpy(b.s.sram, sram, sizeof(sram));
        // Only the reset bit is kept, so the oscillator and the clock stay off until a later write
        // enables them.
        b.s.bdcr = HOST_BDCR_BDRST;
        return;
    }
    uint32_t old = b.s.bdcr;
    uint32_t rtcsel_old = old & HOST_BDCR_RTCSEL_MASK;
    /* The RTC clock source can only be chosen once per domain reset. */
    if(rtcsel_old) value = (value & ~HOST_BDCR_RTCSEL_MASK) | rtcsel_old;
    // Time up to now is counted under the old settings, before the new ones can stop the clock.
    advance(b);
    // The ready bits are worked out in read_bdcr and are not stored.
    value &= ~(HOST_BDCR_LSERDY | HOST_BDCR_LSESYSRDY | HOST_BDCR_BDRST);
    // Switching the clock security system off is what clears its failure flag.
    if(!(value & HOST_BDCR_LSECSSON)) value &= ~HOST_BDCR_LSECSSD;
    // An oscillator stopped by a security event starts again only when it is switched from off to
    // on.
    if((value & HOST_BDCR_LSEON) && !(old & HOST_BDCR_LSEON)) b.lse_stopped = false;
    b.s.bdcr = value;
    // If this write started the clock, the time before it must not count.
    b.ref_ns = host_board::now_ns();
}

uint32_t read_bdcr(const Backup& b) {
    uint32_t value = b.s.bdcr & ~(HOST_BDCR_LSERDY | HOST_BDCR_LSESYSRDY);
    if(!lse_ready(b)) return value;
    value |= HOST_BDCR_LSERDY;
    if(value & HOST_BDCR_LSESYSEN) value |= HOST_BDCR_LSESYSRDY;
    return value;
}

} // namespace

namespace host_board {

void backup_power_on() {
    Backup& b = backup();
    std::lock_guard<std::recursive_mutex> lock(b.mutex);
    b.lost = false;
    b.init = false;
    b.wpr_stage = 0;
    b.snapshot = Snapshot();
    b.lse_stopped = false;
    Stored stored;
    if(read_file(kFile, &stored, sizeof(stored)) == sizeof(stored) && memcmp(stored.magic, kMagic, 4) == 0 &&
       stored.version == 1) {
        b.s = stored;
    } else {
        fresh_domain(b);
    }
    b.ref_ns = now_ns();
    b.rsf_cleared_ns = b.ref_ns;
    /* The clock kept running on the battery while the board was off. */
    int64_t gap = wall_ns() - b.s.saved_wall_ns;
    // An hour off at 3906250 ns a step adds 921600 steps. A wall clock that was set back gives a
    // negative gap and adds nothing.
    if(b.s.saved_wall_ns && gap > 0 && running(b)) apply_steps(b, (uint64_t)gap / step_ns(b));
    host_board_on_shutdown(save_hook, nullptr);
}

void backup_lose() {
    Backup& b = backup();
    std::lock_guard<std::recursive_mutex> lock(b.mutex);
    fresh_domain(b);
    // Without this, the shutdown hook that runs during the power-off would write the file again.
    b.lost = true;
    remove_file(kFile);
}

} // namespace host_board

namespace {

/* Under the lock: a write to one register. */
void write_register(Backup& b, HostBackupReg reg, uint32_t value) {
    if(reg >= HostBackupRegTampBKP0R && reg < HostBackupRegTampBKP0R + HOST_TAMP_BACKUP_REGISTERS) {
        b.s.tamp[reg - HostBackupRegTampBKP0R] = value;
        return;
    }
    switch(reg) {
    case HostBackupRegBDCR: write_bdcr(b, value); break;
    case HostBackupRegTampPRIVCFGR: b.s.tamp_privcfgr = value; break;
    case HostBackupRegTampSECCFGR: b.s.tamp_seccfgr = value; break;
    case HostBackupRegRtcPRIVCFGR: b.s.rtc_privcfgr = value; break;
    case HostBackupRegRtcSECCFGR: b.s.rtc_seccfgr = value; break;
    // Only 0xCA followed directly by 0x53 on this register unlocks the clock registers; any other
    // value locks them again.
    case HostBackupRegRtcWPR:
        if(value == 0xCA) {
            b.wpr_stage = 1;
        } else if(value == 0x53 && b.wpr_stage == 1) {
            b.wpr_stage = 2;
        } else {
            b.wpr_stage = 0;
        }
        return;
    case HostBackupRegRtcCR:
        if(unlocked(b)) b.s.rtc_cr = value;
        break;
    case HostBackupRegRtcPRER:
        if(unlocked(b) && b.init) b.s.rtc_prer = value & 0x007F7FFFu;
        break;
    case HostBackupRegRtcTR:
        // Held back until initialisation mode is left, so time and date take effect together.
        if(unlocked(b) && b.init) b.staged_tr = value;
        break;
    case HostBackupRegRtcDR:
        if(unlocked(b) && b.init) b.staged_dr = value;
        break;
    case HostBackupRegRtcICSR: {
        uint64_t now = host_board::now_ns();
        // Comes before the lock check, so RSF can be cleared without the keys.
        if(!(value & HOST_RTC_ICSR_RSF)) b.rsf_cleared_ns = now;
        if(!unlocked(b)) break;
        bool want_init = value & HOST_RTC_ICSR_INIT;
        if(want_init && !b.init) {
            advance(b);
            // The present time and date are filled in first, so firmware that writes only one of
            // the two keeps the other.
            b.staged_tr = encode_tr(b.s.rtc_seconds);
            b.staged_dr = encode_dr(b, b.s.rtc_seconds);
            b.init = true;
        } else if(!want_init && b.init) {
            b.init = false;
            apply_staged(b);
            // The clock starts from the moment initialisation mode is left, and RSF must be waited
            // for again.
            b.ref_ns = now;
            b.rsf_cleared_ns = now;
        }
        break;
    }
    case HostBackupRegRtcSHIFTR:
        if(!unlocked(b) || b.init || !running(b)) break;
        advance(b);
        if(value & HOST_RTC_SHIFTR_ADD1S) b.s.rtc_seconds = (b.s.rtc_seconds + 1) % kCenturySeconds;
        // Raising the downward count delays the clock. With a prescaler of 255, ADD1S together
        // with 64 here moves it 1 - 64/256 = 0.75 s ahead.
        b.s.rtc_ssr += value & HOST_RTC_SHIFTR_SUBFS_MASK;
        b.rsf_cleared_ns = host_board::now_ns();
        break;
    default: return;
    }
}

} // namespace

extern "C" {

// A range running past the end is cut short, and an offset beyond it reads nothing, so the rest of
// the caller's buffer is left as it was.
void host_backup_sram_read(uint32_t offset, void* data, size_t size) {
    Backup& b = backup();
    std::lock_guard<std::recursive_mutex> lock(b.mutex);
    if(offset >= HOST_BACKUP_SRAM_SIZE) return;
    if(size > HOST_BACKUP_SRAM_SIZE - offset) size = HOST_BACKUP_SRAM_SIZE - offset;
    memcpy(data, b.s.sram + offset, size);
}

void host_backup_sram_write(uint32_t offset, const void* data, size_t size) {
    Backup& b = backup();
    std::lock_guard<std::recursive_mutex> lock(b.mutex);
    if(!host_reg_backup_writable() || offset >= HOST_BACKUP_SRAM_SIZE) return;
    if(size > HOST_BACKUP_SRAM_SIZE - offset) size = HOST_BACKUP_SRAM_SIZE - offset;
    // Writing the same bytes again costs no file write.
    if(memcmp(b.s.sram + offset, data, size) == 0) return;
    memcpy(b.s.sram + offset, data, size);
    save(b);
}

uint32_t host_backup_read(HostBackupReg reg) {
    Backup& b = backup();
    std::lock_guard<std::recursive_mutex> lock(b.mutex);
    if(reg >= HostBackupRegTampBKP0R && reg < HostBackupRegTampBKP0R + HOST_TAMP_BACKUP_REGISTERS) {
        return b.s.tamp[reg - HostBackupRegTampBKP0R];
    }
    switch(reg) {
    case HostBackupRegBDCR: return read_bdcr(b);
    case HostBackupRegTampPRIVCFGR: return b.s.tamp_privcfgr;
    case HostBackupRegTampSECCFGR: return b.s.tamp_seccfgr;
    case HostBackupRegRtcPRER: return b.s.rtc_prer;
    case HostBackupRegRtcCR: return b.s.rtc_cr;
    case HostBackupRegRtcPRIVCFGR: return b.s.rtc_privcfgr;
    case HostBackupRegRtcSECCFGR: return b.s.rtc_seccfgr;
    case HostBackupRegRtcICSR: {
        uint32_t v = 0;
        if(b.init) v |= HOST_RTC_ICSR_INIT | HOST_RTC_ICSR_INITF;
        if(rsf(b)) v |= HOST_RTC_ICSR_RSF;
        if(b.s.initialised) v |= HOST_RTC_ICSR_INITS;
        return v;
    }
    case HostBackupRegRtcSSR:
        advance(b);
        // Holds this moment for the TR and DR reads that follow; read in the order SSR, TR, DR.
        b.snapshot = Snapshot{true, b.s.rtc_seconds, b.s.rtc_ssr};
        return b.s.rtc_ssr;
    case HostBackupRegRtcTR:
        if(!b.snapshot.valid) advance(b);
        return encode_tr(b.snapshot.valid ? b.snapshot.seconds : b.s.rtc_seconds);
    case HostBackupRegRtcDR: {
        if(!b.snapshot.valid) advance(b);
        uint32_t v = encode_dr(b, b.snapshot.valid ? b.snapshot.seconds : b.s.rtc_seconds);
        // Reading DR lets the time run on. After a read of SSR, TR keeps giving the held time
        // until this happens.
        b.snapshot = Snapshot();
        return v;
    }
    default: return 0;
    }
}

void host_backup_write(HostBackupReg reg, uint32_t value) {
    Backup& b = backup();
    std::lock_guard<std::recursive_mutex> lock(b.mutex);
    if(!host_reg_backup_writable()) return;
    /* What is stored, before the write (with the clock brought up to now). */
    advance(b);
    // The copy is taken after the clock is brought up to now, so passing time is not mistaken for
    // a change made by the write.
    Stored before;
    memcpy(&before, &b.s, sizeof(before));
    write_register(b, reg, value);
    // Keys, staged values and the initialisation mode are not in the stored struct, so such writes
    // save only if the count of seconds has moved since the last save.
    if(memcmp(&before, &b.s, sizeof(before)) != 0 || b.s.rtc_seconds != b.saved_rtc_seconds) save(b);
}

void host_backup_lse_css_event(bool lse_stopped) {
    {
        Backup& b = backup();
        std::lock_guard<std::recursive_mutex> lock(b.mutex);
        if(!(b.s.bdcr & HOST_BDCR_LSECSSON)) return;
        // Counts the time up to the failure while the oscillator still passes as running.
        advance(b);
        b.s.bdcr |= HOST_BDCR_LSECSSD;
        if(lse_stopped) b.lse_stopped = true;
    }
    // Raised after the lock is released, so that whatever the interrupt starts can use these
    // registers, from another thread too.
    host_nvic_raise(HOST_TAMP_IRQ);
}

} // extern "C"
