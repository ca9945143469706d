// The status lights follow the phases of a run: red work, green rest, off between phases, while
// paused and at the end.
#include <gtest/gtest.h>

#include <vector>

#include <tizo_test.h>

#include "mivo_timer_i.h"
#include "mivo_timer_lights.h"

namespace {

// One recorded call to the lights service. The preset and colour are kept as passed, so a test can
// compare them with the table entry of a timer state.
struct Shown {
    StatusLightsPreset preset;
    Color color;
};

// The list is static and outlives a single run, which is why the test clears it before starting
// the timer.
std::vector<Shown>& shown() {
    static std::vector<Shown> s;
    return s;
}

// Its address stands in for the lights service. The value is not read, and the recording function
// checks that the same pointer comes back.
int lights_record;

int64_t tick_clock_now_ms(void* context) {
    UNUSED(context);
    return 1750000000000LL + tizo_get_tick();
}

// The lights are attached before the event loop runs, so the first phase change already reaches
// them. The clock struct lives in this frame, which stays in place while the loop runs.
int32_t service_thread(void* context) {
    UNUSED(context);
    const MivoTimerClock clock = {tick_clock_now_ms, nullptr};
    MivoTimer* timer = mivo_timer_alloc(&clock, nullptr);
    mivo_timer_lights_attach(timer, reinterpret_cast<StatusLights*>(&lights_record));
    tizo_event_loop_run(timer->event_loop);
    return 0;
}

// Compares field by field with the timer's own table, so the timeline checks hold whatever colours
// the table has. The expectations at the top of the test pin the values themselves.
bool is(const Shown& s, MivoTimerState state) {
    const MivoTimerStatusLightsPreset& p = mivo_timer_status_lights_presets[state];
    return s.preset == p.preset && s.color.r == p.color.r && s.color.g == p.color.g && s.color.b == p.color.b &&
           s.color.a == p.color.a;
}

} // namespace

/* The lights service, recording what it is asked to show. */
extern "C" void status_lights_run_preset(StatusLights* instance, StatusLightsPreset preset, Color color) {
    tizo_check(instance == reinterpret_cast<StatusLights*>(&lights_record));
    shown().push_back({preset, color});
}

TEST(MivoTimerLights, FollowWorkRestPausesAndTheEnd) {
    EXPECT_EQ(mivo_timer_status_lights_presets[MivoTimerStateWork].preset, StatusLightsPresetStaticColor);
    EXPECT_EQ(mivo_timer_status_lights_presets[MivoTimerStateWork].color.r, 150);
    EXPECT_EQ(mivo_timer_status_lights_presets[MivoTimerStateRest].color.g, 150);
    EXPECT_EQ(mivo_timer_status_lights_presets[MivoTimerStateIdle].preset, StatusLightsPresetOff);
    shown().clear();
    TizoTestResult r = tizo_test_run([] {
        tizo_thread_start(tizo_thread_alloc_ex("MivoTimer", 2048, service_thread, nullptr));
        MivoTimer* timer = static_cast<MivoTimer*>(tizo_record_open(MIVO_TIMER_RECORD));
        tizo_test_heap_mark();
        MivoTimerPreset preset;
        mivo_timer_get_preset(timer, MivoTimerProfileIdMivo, &preset);
        preset.timer_config.mode = MivoTimerModeInterval;
        // Work of 300 s, rest of 300 s, two work phases, autostart on: work, rest, work, end.
        preset.timer_config.interval = {300000, 300000, 2, true};
        mivo_timer_set_preset(timer, MivoTimerProfileIdMivo, &preset);

        mivo_timer_start(timer, MivoTimerProfileIdMivo);
        tizo_delay_ms(100);
        // Calling back() on an empty vector is undefined, so the test stops here if nothing was
        // recorded.
        ASSERT_FALSE(shown().empty());
        EXPECT_TRUE(is(shown().back(), MivoTimerStateWork));
        mivo_timer_toggle(timer);
        tizo_delay_ms(100);
        EXPECT_TRUE(is(shown().back(), MivoTimerStateIdle)) << "off while paused";
        mivo_timer_toggle(timer);
        tizo_delay_ms(100);
        EXPECT_TRUE(is(shown().back(), MivoTimerStateWork)) << "the phase's colour again on resuming";
        /* Autostart: work runs into rest, rest into the last work, which ends the run. Each
         * phase of N s ends at the first second that finds nothing left. */
        tizo_delay_ms(301000);
        EXPECT_TRUE(is(shown().back(), MivoTimerStateRest));
        // The three long waits add up to 904 s against 900 s of phases. Each check therefore lands
        // shortly after a phase change and far from the next one.
        tizo_delay_ms(302000);
        EXPECT_TRUE(is(shown().back(), MivoTimerStateWork));
        tizo_delay_ms(301000);
        EXPECT_TRUE(is(shown().back(), MivoTimerStateIdle)) << "off at the end";
        tizo_record_close(MIVO_TIMER_RECORD);
    });
    EXPECT_TRUE(r.finished) << r.crash_message << "\n" << r.log;
}
