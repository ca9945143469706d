/*
 * Checks what outlives a restart of the simulated board: the NVM record, the real-time clock and
 * the random generator's key. Each run is one boot, and state passes from run to run through the
 * data folder held by the test's HalTestDataDir. A test therefore writes in one run, reads in the
 * next, and looks at the log, the crash message or the folder's files in between. The order of the
 * runs matters, since a later one depends on what the earlier one left behind.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>

#include <host_board.h>
#include <host_board_backup.h>
#include <host_board_rng.h>
#include <tizo.h>
#include <tizo_hal.h>

#include "hal_testing.h"

namespace {

// One boot with the clock and the NVM record ready. A body that crashes or cuts the power does not
// come back, so the checks on such an ending stand after the call, on the result.
TizoTestResult run_initialised(std::function<void()> body) {
    return hal_test_run_on_board([&] {
        tizo_hal_rtc_init();
        tizo_hal_nvm_init();
        body();
    });
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// The weekday stays 0 here; setting the clock works it out from the date.
DateTimeMs at(uint16_t y, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi, uint8_t s, uint16_t ms) {
    DateTimeMs v{};
    v.dt.date.year = y;
    v.dt.date.month = mo;
    v.dt.date.dayofmonth = d;
    v.dt.time.hour = h;
    v.dt.time.minute = mi;
    v.dt.time.second = s;
    v.millis = ms;
    return v;
}

} // namespace

TEST(HalNvm, TheRecordSurvivesRestartsAndAWrongVersionResetsIt) {
    HalTestDataDir dir;
    TizoTestResult first = run_initialised([] {
        EXPECT_TRUE(tizo_hal_nvm_is_valid());
        EXPECT_FALSE(tizo_hal_nvm_is_flag_set(TizoHalNvmFlagDebug));
        tizo_hal_nvm_set_flag(TizoHalNvmFlagStorageFormatInternal);
        tizo_hal_nvm_set_boot_mode(TizoHalNvmBootModeUpdate);
    });
    EXPECT_TRUE(first.finished) << first.log;
    // The new data folder holds no record yet, so the first start has to create one and warns
    // about it. The second run must stay silent, and the third warns again.
    EXPECT_NE(first.log.find("[W][TizoHalNvm] \033[0mData was reset"), std::string::npos);

    TizoTestResult second = run_initialised([] {
        EXPECT_TRUE(tizo_hal_nvm_is_flag_set(TizoHalNvmFlagStorageFormatInternal));
        EXPECT_EQ(tizo_hal_nvm_get_boot_mode(), TizoHalNvmBootModeUpdate);
        tizo_hal_nvm_reset_flag(TizoHalNvmFlagStorageFormatInternal);
        EXPECT_FALSE(tizo_hal_nvm_is_flag_set(TizoHalNvmFlagStorageFormatInternal));
        /* Version 2 with the right magic is not this record. */
        uint32_t version = 2;
        // The version word sits at offset 4 of the backup memory. The record turns invalid at
        // once, but it is the next start that resets it, which brings the boot mode back from
        // Update to Normal.
        host_backup_sram_write(4, &version, 4);
        EXPECT_FALSE(tizo_hal_nvm_is_valid());
    });
    EXPECT_TRUE(second.finished) << second.log;
    EXPECT_EQ(second.log.find("Data was reset"), std::string::npos);

    TizoTestResult third = run_initialised([] {
        EXPECT_TRUE(tizo_hal_nvm_is_valid());
        EXPECT_EQ(tizo_hal_nvm_get_boot_mode(), TizoHalNvmBootModeNormal);
    });
    EXPECT_NE(third.log.find("Data was reset"), std::string::npos);

    TizoTestResult bad = hal_test_run_on_board([] { tizo_hal_nvm_set_flag((TizoHalNvmFlag)32); });
    EXPECT_EQ(bad.crash_message, "tizo_check failed");
}

TEST(HalNvm, TheDebugFlagRaisesTheLogLevelAtStart) {
    HalTestDataDir dir;
    hal_test_run_on_board([] { tizo_hal_nvm_set_flag(TizoHalNvmFlagDebug); });
    // Uses the bare runner, so that the test itself calls tizo_hal_init_early and can read the log
    // level straight after it. The flag was stored by the run before.
    TizoTestResult r = hal_test_run([] {
        hal_test_board_on();
        tizo_hal_init_early();
        EXPECT_EQ(tizo_log_get_level(), TizoLogLevelDebug);
        tizo_hal_nvm_reset_flag(TizoHalNvmFlagDebug);
        /* A second bring-up in one boot, which the firmware never does: the first one's objects
         * are left behind on purpose. */
        tizo_hal_init_early();
        tizo_test_heap_mark();
        EXPECT_EQ(tizo_log_get_level(), TizoLogLevelInfo);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(HalRtc, FirstBootDateThenTheClockKeepsRunning) {
    HalTestDataDir dir;
    TizoTestResult first = run_initialised([] {
        DateTimeMs now;
        tizo_hal_rtc_get_datetime(&now);
        EXPECT_EQ(now.dt.date.year, 2026);
        EXPECT_EQ(now.dt.date.month, 1);
        EXPECT_EQ(now.dt.date.dayofmonth, 1);
        EXPECT_EQ(now.dt.date.dayofweek, UTZ_THURSDAY);
        EXPECT_EQ(now.dt.time.hour, 0);
        EXPECT_EQ(now.dt.time.minute, 0);
        EXPECT_EQ(now.dt.time.second, 0);
        // The marker tells later starts that the date has been set once, so they leave the running
        // clock alone.
        EXPECT_EQ(host_backup_read(HostBackupRegTampBKP0R), TIZO_HAL_RTC_FIRST_BOOT_MARKER);
        // 61.5 s after midnight the clock must show 00:01:01.500.
        tizo_delay_ms(61500);
        tizo_hal_rtc_get_datetime(&now);
        EXPECT_EQ(now.dt.time.minute, 1);
        EXPECT_EQ(now.dt.time.second, 1);
        EXPECT_NEAR(now.millis, 500, 10);
    });
    EXPECT_TRUE(first.finished) << first.log;
    /* A restart keeps the time (the first-boot date does not apply again). */
    TizoTestResult second = run_initialised([] {
        uint32_t ts = tizo_hal_rtc_get_timestamp();
        // 1767225600 is 2026-01-01 00:00:00 UTC. The 61 s that passed in the first run must still
        // be counted; the upper bound leaves an hour for the time between the runs.
        EXPECT_GE(ts, 1767225600u + 61);
        EXPECT_LT(ts, 1767225600u + 3600);
    });
    EXPECT_TRUE(second.finished) << second.log;
}

TEST(HalRtc, SetTimesReadBackWithTheirMilliseconds) {
    HalTestDataDir dir;
    TizoTestResult r = run_initialised([] {
        const DateTimeMs cases[] = {
            at(2026, 3, 29, 12, 34, 56, 789), at(2030, 12, 31, 23, 59, 59, 0), at(2099, 2, 28, 6, 0, 0, 500),
            at(2000, 1, 1, 0, 0, 0, 999),
            /* The calendar's last second, whose shift carries it into its year 00 for a moment. */
            at(2099, 12, 31, 23, 59, 59, 0), at(2099, 12, 31, 23, 59, 59, 500), at(2099, 12, 31, 23, 59, 59, 999)};
        for(const DateTimeMs& c : cases) {
            tizo_hal_rtc_set_datetime(&c);
            DateTimeMs back;
            tizo_hal_rtc_get_datetime(&back);
            /* The shift works in 1/256 s steps. */
            int64_t wanted = (int64_t)datetime_datetime_to_timestamp_ms(&c);
            // One step is 3.9 ms, which gives the tolerance of 4. For 789 ms the nearest steps are
            // 201 (785.2 ms) and 202 (789.1 ms), and both pass. The signed casts keep a clock that
            // reads slightly early from wrapping to a huge difference.
            EXPECT_NEAR((double)((int64_t)datetime_datetime_to_timestamp_ms(&back) - wanted), 0, 4) << c.dt.date.year;
            EXPECT_NEAR((double)((int64_t)tizo_hal_rtc_get_timestamp_ms() - wanted), 0, 4) << c.dt.date.year;
        }
        DateTimeMs example = at(2026, 6, 1, 12, 34, 56, 789);
        tizo_hal_rtc_set_datetime(&example);
        DateTimeMs back;
        tizo_hal_rtc_get_datetime(&back);
        EXPECT_EQ(back.dt.time.hour, 12);
        EXPECT_EQ(back.dt.time.minute, 34);
        EXPECT_EQ(back.dt.time.second, 56);
        EXPECT_NEAR(back.millis, 789, 4);
        /* The weekday comes from the date: 2026-03-29 is a Sunday. */
        DateTimeMs sunday = at(2026, 3, 29, 10, 0, 0, 0);
        // A wrong weekday goes in on purpose, to show that the field is ignored.
        sunday.dt.date.dayofweek = UTZ_MONDAY;
        tizo_hal_rtc_set_datetime(&sunday);
        tizo_hal_rtc_get_datetime(&back);
        EXPECT_EQ(back.dt.date.dayofweek, UTZ_SUNDAY);
        /* Crossing midnight moves the date and the weekday. */
        DateTimeMs late = at(2026, 2, 28, 23, 59, 59, 900);
        tizo_hal_rtc_set_datetime(&late);
        tizo_delay_ms(200);
        tizo_hal_rtc_get_datetime(&back);
        // 23:59:59.900 plus 200 ms is 00:00:00.100 on the next day, and 2026 is no leap year, so
        // 28 February is followed by 1 March.
        EXPECT_EQ(back.dt.date.month, 3);
        EXPECT_EQ(back.dt.date.dayofmonth, 1);
        EXPECT_EQ(back.dt.date.dayofweek, UTZ_SUNDAY);
    });
    EXPECT_TRUE(r.finished) << r.log;

    TizoTestResult late = run_initialised([] {
        // One second after the last case above: the calendar ends with 2099, and a later date is
        // refused instead of wrapping to year 00.
        DateTimeMs beyond = at(2100, 1, 1, 0, 0, 0, 0);
        tizo_hal_rtc_set_datetime(&beyond);
    });
    EXPECT_EQ(late.crash_message, "RTC: invalid date-time");
}

TEST(HalRtc, AClockThatNeverSynchronisesIsACrash) {
    HalTestDataDir dir;
    TizoTestResult r = run_initialised([] {
        host_board_fault_set("rtc_sync_stuck", true);
        DateTimeMs now;
        tizo_hal_rtc_get_datetime(&now);
    });
    // The crash ends the body before it could clear the fault, so this is done from outside, ahead
    // of the next run.
    host_board_fault_set("rtc_sync_stuck", false);
    EXPECT_TRUE(r.crashed);
    EXPECT_EQ(r.crash_message, "RTC sync timeout: RS flag not set in time");
    TizoTestResult isr = run_initialised([] {
        // Holding a critical section is enough for the read to be refused as if it came from an
        // interrupt.
        TizoCriticalSection guard;
        DateTimeMs now;
        tizo_hal_rtc_get_datetime(&now);
    });
    EXPECT_EQ(isr.crash_message, "RTC: read from an interrupt");
}

TEST(HalBackup, PullingTheBatteryWithoutUsbWipesTheDomain) {
    HalTestDataDir dir;
    TizoTestResult r = run_initialised([] {
        tizo_hal_nvm_set_flag(TizoHalNvmFlagDebug);
        // Changes a copy of the present world, so the other settings keep their values. USB has to
        // go first: with it connected, the board would keep its power when the battery is pulled.
        HostBoardWorld w = host_board_world();
        w.usb_connected = false;
        host_board_set_world(&w);
        host_board_remove_battery();
        tizo_delay_ms(10);
        // Reached only if the board survives the loss of both supplies.
        ADD_FAILURE() << "still powered";
    });
    EXPECT_EQ(hal_test_board_event(), "power off: no battery and no USB");
    EXPECT_FALSE(exists(dir.file("backup.bin")));
    EXPECT_FALSE(exists(dir.file("random.bin")));
    TizoTestResult fresh = run_initialised([] {
        EXPECT_FALSE(tizo_hal_nvm_is_flag_set(TizoHalNvmFlagDebug));
        DateTimeMs now;
        tizo_hal_rtc_get_datetime(&now);
        // With the domain wiped the marker is gone too, so the clock starts again from the
        // first-boot date.
        EXPECT_EQ(now.dt.date.year, 2026);
        EXPECT_EQ(now.dt.date.dayofmonth, 1);
    });
    EXPECT_NE(fresh.log.find("Data was reset"), std::string::npos);
}

TEST(HalRandom, WordsComeFromTheKeyInTheDataFolder) {
    HalTestDataDir dir;
    /* ChaCha20 with the all-zero key, nonce and counter starts 76 b8 e0 ad a0 f1 3d 90. */
    {
        std::ofstream key(dir.file("random.bin"), std::ios::binary);
        const char zeros[32] = {};
        key.write(zeros, sizeof(zeros));
    }
    TizoTestResult r = hal_test_run_on_board([] {
        tizo_hal_random_init();
        tizo_test_heap_mark();
        uint8_t buffer[7];
        // Counted from after the initialisation, which has already taken a word. Seven bytes need
        // two words: four bytes from the first and three from the second, whose last byte is
        // dropped.
        uint32_t before = host_rng_words_read();
        tizo_hal_random_fill_buf(buffer, sizeof(buffer));
        EXPECT_EQ(host_rng_words_read() - before, 2u);
        /* The first word seeded the C library's generator. */
        const uint8_t expected[7] = {0xa0, 0xf1, 0x3d, 0x90, 0x40, 0x5d, 0x6a};
        EXPECT_EQ(memcmp(buffer, expected, 7), 0);
        /* Generator errors are cleared in place and the read goes on. */
        host_board_fault_set("rng_seed_error", true);
        tizo_hal_random_get();
        host_board_fault_set("rng_clock_error", true);
        tizo_hal_random_get();
        // The read itself has to recover from each error, which shows here as the injected fault
        // being gone.
        EXPECT_FALSE(host_board_fault("rng_seed_error"));
        EXPECT_FALSE(host_board_fault("rng_clock_error"));
        // The generator is switched off again between reads.
        EXPECT_FALSE(host_rng_read(HostRngRegCR) & HOST_RNG_CR_RNGEN);
    });
    EXPECT_TRUE(r.finished) << r.log;
    /* The next boot has moved on to another key. */
    std::ifstream key(dir.file("random.bin"), std::ios::binary);
    char stored[32];
    key.read(stored, sizeof(stored));
    const char zeros[32] = {};
    EXPECT_NE(memcmp(stored, zeros, sizeof(zeros)), 0);
    TizoTestResult empty = hal_test_run_on_board([] {
        tizo_hal_random_init();
        // A null buffer with a length other than zero must crash.
        tizo_hal_random_fill_buf(nullptr, 4);
    });
    EXPECT_TRUE(empty.crashed);
}
