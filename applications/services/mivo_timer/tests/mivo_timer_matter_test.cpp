// The Mivo timer and the Matter switch, with "MatterSrv" and the co-processor's Matter back end
// simulated: a controller (the simulator's "matter" word) drives the timer through the switch, and
// the timer's phases and pauses drive the switch while the run has the smart home on.
#include <gtest/gtest.h>

#include <string>

#include "../../matter/tests/matter_rig.h"
#include "mivo_timer_i.h"
#include "mivo_timer_matter.h"

using namespace matter_test;

namespace {

int64_t tick_clock_now_ms(void* context) {
    UNUSED(context);
    return 1750000000000LL + tizo_get_tick();
}

Matter* g_matter;

int32_t service_thread(void* context) {
    UNUSED(context);
    const MivoTimerClock clock = {tick_clock_now_ms, nullptr};
    MivoTimer* timer = mivo_timer_alloc(&clock, nullptr);
    mivo_timer_matter_attach(timer, g_matter);
    tizo_event_loop_run(timer->event_loop);
    return 0;
}

/* A commissioned device (so that a controller reaches the switch) and the timer on its thread. */
MivoTimer* start(Rig& rig) {
    EXPECT_TRUE(wait_ready(rig));
    MatterCommissioningInfo info = {};
    EXPECT_EQ(matter_enable_commissioning(rig.matter, &info), MatterStatusOk);
    control(rig, std::string("matter commission ") + info.manual_code);
    EXPECT_TRUE(coproc_rig_wait_until([&] { return sim(rig).fabric_count == 1; }, 2000));
    g_matter = rig.matter;
    tizo_thread_start(tizo_thread_alloc_ex("MivoTimer", 4096, service_thread, nullptr));
    MivoTimer* opened = static_cast<MivoTimer*>(tizo_record_open(MIVO_TIMER_RECORD));
    tizo_test_heap_mark();
    return opened;
}

MivoTimerRunInfo run_info(MivoTimer* timer) {
    MivoTimerRunInfo info;
    mivo_timer_get_run_info(timer, &info);
    return info;
}

/* The back end holds the state and the device has heard it say so. */
bool sim_switch(Rig& rig, MatterSwitchState state) {
    return coproc_rig_wait_until([&] { return sim(rig).switch_state == state && switch_state(rig) == state; }, 1000);
}

bool timer_state(MivoTimer* timer, MivoTimerState state) {
    return coproc_rig_wait_until([&] { return run_info(timer).state == state; }, 1000);
}

const Files kFiles = {{cd_path("production"), cd_bytes(64, 1)}};

} // namespace

TEST(MivoTimerMatter, WhatEachEventAsksOfTheSwitch) {
    const struct {
        MivoTimerEvent event;
        bool asks;
        MatterSwitchState state;
    } cases[] = {
        {{.type = MivoTimerEventTypeStateChanged, .state_changed = {MivoTimerStateWork}}, true, MatterSwitchStateOn},
        {{.type = MivoTimerEventTypeStateChanged, .state_changed = {MivoTimerStateRest}}, true, MatterSwitchStateOff},
        {{.type = MivoTimerEventTypeStateChanged, .state_changed = {MivoTimerStateIdle}}, true, MatterSwitchStateOff},
        {{.type = MivoTimerEventTypeIntervalEnded, .interval_ended = {false}}, true, MatterSwitchStateOff},
        {{.type = MivoTimerEventTypePaused, .paused = {true}}, true, MatterSwitchStateOff},
        {{.type = MivoTimerEventTypePaused, .paused = {false}}, true, MatterSwitchStateOn},
        {{.type = MivoTimerEventTypeTick, .tick = {1, 2}}, false, MatterSwitchStateUnknown},
        {{.type = MivoTimerEventTypeModeChanged, .mode_changed = {MivoTimerModeSimple}}, false, MatterSwitchStateUnknown},
    };
    for(const auto& c : cases) {
        MatterSwitchState state = MatterSwitchStateUnknown;
        EXPECT_EQ(mivo_timer_matter_switch_for_event(&c.event, &state), c.asks) << (int)c.event.type;
        EXPECT_EQ(state, c.state) << (int)c.event.type;
    }
}

TEST(MivoTimerMatter, TheControllerDrivesTheTimerAndThePhasesDriveTheSwitch) {
    TizoTestResult r = run(kFiles, [](Rig& rig) {
        MivoTimer* timer = start(rig);
        ASSERT_EQ(run_info(timer).state, MivoTimerStateIdle);
        /* Turned on while idle: a run of the Mivo profile (interval), and the switch stays on. */
        EXPECT_EQ(control(rig, "matter on"), "switch: on");
        ASSERT_TRUE(timer_state(timer, MivoTimerStateWork));
        EXPECT_EQ(run_info(timer).config.mode, MivoTimerModeInterval);
        tizo_delay_ms(200);
        EXPECT_EQ(sim(rig).switch_state, MatterSwitchStateOn);

        /* Pausing turns it off, resuming on again. */
        mivo_timer_toggle(timer);
        EXPECT_TRUE(sim_switch(rig, MatterSwitchStateOff));
        mivo_timer_toggle(timer);
        EXPECT_TRUE(sim_switch(rig, MatterSwitchStateOn));
        /* Skipping to rest turns it off; resuming a paused rest turns it on although it is rest. */
        mivo_timer_skip(timer);
        EXPECT_TRUE(sim_switch(rig, MatterSwitchStateOff));
        ASSERT_TRUE(timer_state(timer, MivoTimerStateRest));
        mivo_timer_toggle(timer);
        tizo_delay_ms(100);
        mivo_timer_toggle(timer);
        EXPECT_TRUE(sim_switch(rig, MatterSwitchStateOn));

        /* Turned off during the run: the timer stops. */
        EXPECT_EQ(control(rig, "matter off"), "switch: off");
        EXPECT_TRUE(timer_state(timer, MivoTimerStateIdle));
        tizo_delay_ms(200);
        EXPECT_EQ(sim(rig).switch_state, MatterSwitchStateOff);

        /* A run of a profile without the smart home leaves the switch alone. */
        MivoTimerProfile custom;
        mivo_timer_get_profile(timer, MivoTimerProfileIdCustom, &custom);
        custom.app_config.is_smart_home_enabled = false;
        custom.timestamp_ms = tick_clock_now_ms(nullptr) + 1000;
        mivo_timer_set_profile(timer, MivoTimerProfileIdCustom, &custom);
        uint32_t sent = sim(rig).frames_received[MatterIntercomFrameTypeSwitchState];
        mivo_timer_start(timer, MivoTimerProfileIdCustom);
        ASSERT_TRUE(timer_state(timer, MivoTimerStateWork));
        mivo_timer_toggle(timer);
        mivo_timer_toggle(timer);
        mivo_timer_stop(timer);
        EXPECT_TRUE(timer_state(timer, MivoTimerStateIdle));
        EXPECT_EQ(sim(rig).frames_received[MatterIntercomFrameTypeSwitchState], sent);
        EXPECT_EQ(sim(rig).switch_state, MatterSwitchStateOff);
        tizo_record_close(MIVO_TIMER_RECORD);
    });
    EXPECT_TRUE(r.finished) << r.crash_message << "\n" << r.log;
    EXPECT_EQ(r.log.find("Failed to set matter switch state"), std::string::npos) << r.log;
}

/* A back end that stops answering: the write fails after its time-out, the known state stays,
 * and the next event once it answers again tries anew. */
TEST(MivoTimerMatter, AFailedWriteIsTriedAgainByTheNextEvent) {
    TizoTestResult r = run(kFiles, [](Rig& rig) {
        MivoTimer* timer = start(rig);
        control(rig, "matter mute on");
        mivo_timer_start(timer, MivoTimerProfileIdMivo);
        ASSERT_TRUE(coproc_rig_wait_until(
            [] { return tizo_test_log_so_far().find("Failed to set matter switch state") != std::string::npos; },
            20000));
        EXPECT_EQ(sim(rig).switch_state, MatterSwitchStateOff);
        control(rig, "matter mute off");
        mivo_timer_toggle(timer);
        mivo_timer_toggle(timer);
        EXPECT_TRUE(sim_switch(rig, MatterSwitchStateOn)) << "resumed: on, as the first write never landed";
        tizo_record_close(MIVO_TIMER_RECORD);
    });
    EXPECT_TRUE(r.finished) << r.crash_message << "\n" << r.log;
}
