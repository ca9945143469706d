/* The co-processor information table: from the simulator through the link, and frame by frame. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <coproc_testing.h>
#include <tizo.h>
#include <tizo_hal_power.h>
#include <tizo_test.h>

#include "sl_info_i.h"

namespace {

std::vector<uint8_t> frame(const std::string& key, const std::string& value, bool last) {
    std::vector<uint8_t> f(SL_INFO_FRAME_SIZE, 0);
    memcpy(f.data(), key.data(), std::min(key.size(), (size_t)SL_INFO_TEXT_SIZE));
    memcpy(f.data() + SL_INFO_TEXT_SIZE, value.data(), std::min(value.size(), (size_t)SL_INFO_TEXT_SIZE));
    f[SL_INFO_FRAME_SIZE - 1] = last ? 1 : 0;
    return f;
}

/* What the link's restart callback does. */
void on_restart_for_test(SlInfo* info) {
    info->renew.store(true);
}

void feed(SlInfo* info, const std::vector<uint8_t>& f) {
    sl_info_receive(f.data(), f.size(), info);
}

std::string value_of(SlInfo* info, const char* key, SlInfoStatus* status) {
    char value[SL_INFO_VALUE_SIZE] = {};
    *status = sl_info_get_value(info, key, value, sizeof(value));
    return value;
}

struct Listed {
    std::vector<std::string> keys;
    std::vector<bool> last;
};

/* The firmware's table lives as long as the device; a test's goes with the test. */
void free_info(SlInfo* info) {
    sl_info_free(info);
}

/* The start-up hook on its own short-lived thread, as the hook table runs it; the record, once
 * the hook has opened the channel. */
SlInfo* run_start_hook() {
    TizoThread* hook = tizo_thread_alloc_ex("Hook thread", 1024, [](void*) -> int32_t {
        sl_info_on_system_start();
        return 0;
    }, nullptr);
    tizo_thread_start(hook);
    SlInfo* info = static_cast<SlInfo*>(tizo_record_open("sl_info"));
    tizo_thread_join(hook);
    tizo_thread_free(hook);
    return info;
}

} // namespace

TEST(SlInfo, PropertiesFromTheCoprocessorAreCachedOnceTheLastArrives) {
    CoprocRig rig;
    std::string firmware;
    TizoTestResult r = tizo_test_run([&] {
        coproc_rig_start(&rig, {});
        coproc_rig_with_sim(&rig, [&](CoprocSim* sim) { firmware = coproc_sim_property(sim, "sl_nwp_firmware"); });
        SlInfo* info = run_start_hook();
        ASSERT_TRUE(coproc_rig_wait_until([&] {
            SlInfoStatus status;
            value_of(info, "sl_nwp_firmware", &status);
            return status != SlInfoStatusNotReady;
        }, 1000));
        /* The record and its table stay, as on the device. */
        tizo_test_heap_mark();
        SlInfoStatus status;
        EXPECT_EQ(value_of(info, "sl_nwp_firmware", &status), firmware);
        EXPECT_EQ(status, SlInfoStatusOk);
        value_of(info, "sl_wifi_mac", &status);
        EXPECT_EQ(status, SlInfoStatusOk);
        value_of(info, "no_such_key", &status);
        EXPECT_EQ(status, SlInfoStatusNotFound);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(firmware.empty());
    EXPECT_NE(r.log.find("[SlInfo] \x1b[0mData ready"), std::string::npos) << r.log;
    coproc_rig_free(&rig);
}

TEST(SlInfo, LookUpsFollowArrivalOrderAndTheFirstOfTwoKeys) {
    TizoTestResult r = tizo_test_run([] {
        SlInfo* info = sl_info_alloc();
        SlInfoStatus status;
        value_of(info, "a", &status);
        EXPECT_EQ(status, SlInfoStatusNotReady);
        EXPECT_EQ(sl_info_get_values(info, [](const char*, const char*, bool, void*) {}, nullptr), SlInfoStatusNotReady);
        feed(info, frame("a", "first", false));
        feed(info, frame("b", "2", false));
        value_of(info, "a", &status);
        EXPECT_EQ(status, SlInfoStatusNotReady) << "not ready before the last property";
        feed(info, frame("a", "second", true));
        EXPECT_EQ(value_of(info, "a", &status), "first");
        EXPECT_EQ(status, SlInfoStatusOk);
        Listed listed;
        EXPECT_EQ(sl_info_get_values(info,
                      [](const char* key, const char*, bool last, void* context) {
                          static_cast<Listed*>(context)->keys.push_back(key);
                          static_cast<Listed*>(context)->last.push_back(last);
                      },
                      &listed),
            SlInfoStatusOk);
        EXPECT_EQ(listed.keys, (std::vector<std::string>{"a", "b", "a"}));
        EXPECT_EQ(listed.last, (std::vector<bool>{false, false, true}));
        free_info(info);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(SlInfo, ASingleLastFrameMakesATableOfOne) {
    TizoTestResult r = tizo_test_run([] {
        SlInfo* info = sl_info_alloc();
        feed(info, frame("only", "one", true));
        SlInfoStatus status;
        EXPECT_EQ(value_of(info, "only", &status), "one");
        EXPECT_EQ(status, SlInfoStatusOk);
        free_info(info);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(SlInfo, FaultyFramesNeverReachBeyondTheirFieldsOrChangeAFinishedTable) {
    TizoTestResult r = tizo_test_run([] {
        SlInfo* info = sl_info_alloc();
        std::string long_key(129, 'k');
        std::string long_value(129, 'v');
        std::vector<uint8_t> unterminated = frame(long_key, long_value, false);
        feed(info, unterminated);
        std::vector<uint8_t> short_frame(100, 'x');
        feed(info, short_frame);
        feed(info, frame("end", "1", true));
        feed(info, frame("late", "1", true));
        SlInfoStatus status;
        EXPECT_EQ(value_of(info, long_key.c_str(), &status), long_value);
        EXPECT_EQ(status, SlInfoStatusOk);
        value_of(info, "late", &status);
        EXPECT_EQ(status, SlInfoStatusNotFound);
        Listed listed;
        sl_info_get_values(info, [](const char* key, const char*, bool, void* c) { static_cast<Listed*>(c)->keys.push_back(key); }, &listed);
        EXPECT_EQ(listed.keys.size(), 2u);
        free_info(info);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("arrived without its terminator"), std::string::npos);
    EXPECT_NE(r.log.find("Dropping a frame of 100 bytes"), std::string::npos);
    EXPECT_NE(r.log.find("Dropping a property after the last one"), std::string::npos);
}

TEST(SlInfo, TableIsCappedWhenTheLastPropertyNeverComes) {
    TizoTestResult r = tizo_test_run([] {
        SlInfo* info = sl_info_alloc();
        const size_t free_before = memmgr_get_free_heap();
        for(size_t i = 0; i < 20 * SL_INFO_MAX_ITEMS; i++) feed(info, frame("key" + std::to_string(i), "value", false));
        EXPECT_EQ(info->filling->items.size(), (size_t)SL_INFO_MAX_ITEMS);
        /* The table's texts come from the firmware heap: bounded by the cap, not by the frames. */
        EXPECT_LT(free_before - memmgr_get_free_heap(), (size_t)SL_INFO_MAX_ITEMS * 2 * (SL_INFO_TEXT_SIZE + 16));
        SlInfoStatus status;
        value_of(info, "key0", &status);
        EXPECT_EQ(status, SlInfoStatusNotReady);
        feed(info, frame("late", "last", true));
        EXPECT_EQ(value_of(info, "key0", &status), "value");
        EXPECT_EQ(status, SlInfoStatusOk);
        value_of(info, "late", &status);
        EXPECT_EQ(status, SlInfoStatusNotFound) << "no room was left for it";
        free_info(info);
    });
    EXPECT_TRUE(r.finished) << r.log;
    size_t first = r.log.find("Property table full (128), dropping the rest");
    ASSERT_NE(first, std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("Property table full", first + 1), std::string::npos) << "said once";
}

TEST(SlInfo, AFlashedCoprocessorsPropertiesReplaceTheTableAndTheOldOneIsFreed) {
    CoprocRig rig;
    TizoTestResult r = tizo_test_run([&] {
        coproc_rig_start(&rig, {});
        SlInfo* info = run_start_hook();
        SlInfoStatus status;
        ASSERT_TRUE(coproc_rig_wait_until([&] { return !value_of(info, "sl_nwp_firmware", &status).empty(); }, 1000));
        const std::string old_version = value_of(info, "sl_nwp_firmware", &status);
        tizo_test_heap_mark();
        /* The boot loader installs a new radio stack: the co-processor starts again and reports it. */
        tizo_hal_power_reset_917(true);
        ASSERT_TRUE(coproc_rig_wait_until([&] { return coproc_rig_status(&rig) != IntercomStatusOk; }, 15000));
        coproc_rig_with_sim(&rig, [](CoprocSim* sim) { coproc_sim_set_property(sim, "sl_nwp_firmware", "1711.9.9.9.9.9.9"); });
        tizo_hal_power_reset_917(false);
        ASSERT_TRUE(coproc_rig_wait_status(&rig, IntercomStatusOk, 5000));
        EXPECT_TRUE(coproc_rig_wait_until([&] { return value_of(info, "sl_nwp_firmware", &status) == "1711.9.9.9.9.9.9"; }, 2000));
        EXPECT_NE(old_version, "1711.9.9.9.9.9.9");
        Listed listed;
        sl_info_get_values(info, [](const char* key, const char*, bool, void* c) { static_cast<Listed*>(c)->keys.push_back(key); }, &listed);
        EXPECT_EQ(std::count(listed.keys.begin(), listed.keys.end(), "sl_nwp_firmware"), 1) << "one table, not two";
        /* The record and the one table stay, as on the device: the table it replaced is gone, so
         * what is left is what the first table left, and the end of the test finds no leak. */
    });
    EXPECT_TRUE(r.finished) << r.log << "\n--- simulator ---\n" << rig.sim_log;
    coproc_rig_free(&rig);
}

/* A caller may wait for the table while it is coming, never beyond its bound, and is told at once
 * when it is in or will not come: the first moment's readers answer "try again", later ones go on
 * without it. */
TEST(SlInfo, ReadinessSaysWhetherTheTableIsWorthWaitingFor) {
    TizoTestResult r = tizo_test_run([] {
        SlInfo* info = sl_info_alloc();
        uint64_t start = tizo_get_tick();
        EXPECT_EQ(sl_info_wait_ready(info, 200), SlInfoReadinessComing);
        const uint64_t waited = tizo_get_tick() - start;
        EXPECT_GE(waited, tizo_ms_to_ticks(200));
        EXPECT_LT(waited, tizo_ms_to_ticks(260));

        /* The last property ends a wait as it arrives. */
        TizoThread* feeder = tizo_thread_alloc_ex("IntercomRxSrv", 1024, [](void* context) -> int32_t {
            tizo_delay_ms(50);
            feed(static_cast<SlInfo*>(context), frame("k", "v", true));
            return 0;
        }, info);
        tizo_thread_start(feeder);
        start = tizo_get_tick();
        EXPECT_EQ(sl_info_wait_ready(info, 1000), SlInfoReadinessReady);
        EXPECT_LT(tizo_get_tick() - start, tizo_ms_to_ticks(100));
        tizo_thread_join(feeder);
        tizo_thread_free(feeder);
        start = tizo_get_tick();
        EXPECT_EQ(sl_info_wait_ready(info, 1000), SlInfoReadinessReady);
        EXPECT_EQ(tizo_get_tick(), start);
        free_info(info);

        /* Long after the start a table that never came is given up on, without a wait. */
        SlInfo* late = sl_info_alloc();
        tizo_delay_ms(SL_INFO_COMING_MS);
        start = tizo_get_tick();
        EXPECT_EQ(sl_info_wait_ready(late, 1000), SlInfoReadinessAway);
        EXPECT_EQ(tizo_get_tick(), start);
        free_info(late);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* A co-processor of another build never comes in sync: once the link's first take-up is over the
 * table is away at once, long before the time-out. */
TEST(SlInfo, ALinkThatFailedItsStartMeansNoTableIsComing) {
    CoprocRig rig;
    TizoTestResult r = tizo_test_run([&] {
        CoprocRigOptions options;
        options.git_hash = "0000000";
        coproc_rig_start(&rig, options);
        SlInfo* info = run_start_hook();
        ASSERT_TRUE(coproc_rig_wait_until([&] { return !intercom_is_starting(rig.intercom); }, 10000));
        /* The record and its table stay, as on the device. */
        tizo_test_heap_mark();
        const uint64_t start = tizo_get_tick();
        EXPECT_EQ(sl_info_wait_ready(info, 1000), SlInfoReadinessAway);
        EXPECT_LT(tizo_get_tick() - start, tizo_ms_to_ticks(20));
        EXPECT_LT(tizo_get_tick(), tizo_ms_to_ticks(SL_INFO_COMING_MS));
    });
    EXPECT_TRUE(r.finished) << r.log;
    coproc_rig_free(&rig);
}

/* Each start of the co-processor sends its properties anew: over a thousand tables, alike or not,
 * the heap holds one table, as after the first; a reader inside a look-up as a table is replaced
 * keeps it until the look-up ends. */
TEST(SlInfo, TablesOfAThousandRestartsLeaveTheHeapAsTheFirstDid) {
    TizoTestResult r = tizo_test_run([] {
        SlInfo* info = sl_info_alloc();
        auto send_table = [info](int round) {
            on_restart_for_test(info);
            feed(info, frame("sl_nwp_firmware", "1711.2." + std::to_string(round % 7), false));
            feed(info, frame("sl_wifi_mac", "aa:bb:cc:00:11:22", true));
        };
        send_table(0);
        const size_t free_after_first = memmgr_get_free_heap();
        for(int round = 1; round <= 1000; round++) send_table(round);
        EXPECT_EQ(memmgr_get_free_heap(), free_after_first);
        SlInfoStatus status;
        EXPECT_EQ(value_of(info, "sl_nwp_firmware", &status), "1711.2." + std::to_string(1000 % 7));

        /* A table replaced under a reader inside sl_info_get_values is freed after the call. */
        struct Inside {
            SlInfo* info;
            std::vector<std::string> seen;
        } inside{info, {}};
        sl_info_get_values(info, [](const char* key, const char* value, bool last, void* c) {
            Inside* in = static_cast<Inside*>(c);
            if(in->seen.empty()) {
                on_restart_for_test(in->info);
                feed(in->info, frame("sl_nwp_firmware", "1711.3.0", true));
            }
            in->seen.push_back(std::string(key) + "=" + value);
            UNUSED(last);
        }, &inside);
        EXPECT_EQ(inside.seen, (std::vector<std::string>{"sl_nwp_firmware=1711.2.6", "sl_wifi_mac=aa:bb:cc:00:11:22"}));
        EXPECT_EQ(value_of(info, "sl_nwp_firmware", &status), "1711.3.0");
        send_table(1001);
        EXPECT_EQ(memmgr_get_free_heap(), free_after_first);
        free_info(info);
    });
    EXPECT_TRUE(r.finished) << r.log;
}
