/* Cost of the Mivo application's busiest scene, the running timer (particles, the progress
 * Lottie layer, the time label and the back display's card mirroring the front). Two figures:
 * one full refresh of each display, forced, in host CPU time per frame; and the scene as it runs
 * at the GUI's own pace, in host CPU time per second of the device's time, against a budget of
 * 10 % of one core at 60 frames per second. CPU time is the whole process's, so the render,
 * Lottie and timer threads count too. */
#include <time.h>

#include <cstdio>

#include "../applications/main/mivo/tests/mivo_app_test_support.h"
#include "bench_checks.h"
#include "bench_rounds.h"

using namespace mivo_test;

namespace {

const int kFrames = bench_size(300, 30);
const uint32_t kRunMs = bench_size(10000u, 2000u);

double cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

double refresh_ms(Gui* gui, GuiDisplayId display) {
    lv_display_t* lv_display = gui->displays[display].lv_display;
    double start = cpu_seconds();
    for(int i = 0; i < kFrames; i++) {
        gui_lock(gui);
        lv_obj_invalidate(lv_display_get_screen_active(lv_display));
        lv_refr_now(lv_display);
        gui_unlock(gui);
    }
    return (cpu_seconds() - start) * 1000.0 / kFrames;
}

} // namespace

int main() {
    double front_ms = -1, back_ms = -1, running_share = -1;
    bool in_timer = false;
    TizoTestOptions options;
    options.timeout_ms = 120000;
    TizoTestResult r = run_mivo(
        nullptr,
        [](Rig& rig) {
            MivoTimerPreset preset = interval_preset(25, 5, 4, false);
            mivo_timer_set_preset(rig.timer, MivoTimerProfileIdMivo, &preset);
        },
        [&](Rig& rig) {
            wait_for_scene(rig, MivoAppSceneIdStart);
            press(InputKeyOk);
            wait_for_scene(rig, MivoAppSceneIdOverview);
            press(InputKeyOk);
            in_timer = wait_for_scene(rig, MivoAppSceneIdTimer);
            gui_test::settle(2000);
            front_ms = refresh_ms(rig.gui, GuiDisplayIdFront);
            back_ms = refresh_ms(rig.gui, GuiDisplayIdBack);
            double start = cpu_seconds();
            gui_test::settle(kRunMs);
            running_share = (cpu_seconds() - start) / (kRunMs / 1000.0);
        },
        options);
    if(!r.finished || !in_timer) {
        fprintf(stderr, "the timer scene did not come up\n%s", r.log.c_str());
        return 1;
    }
    double both_ms = front_ms + back_ms;
    printf("mivo timer scene: full refresh, host CPU per frame: front %.3f ms, back %.3f ms, both %.3f ms\n", front_ms,
        back_ms, both_ms);
    double share = both_ms * 60 / 10;
    if(share < 10) {
        printf("mivo timer scene: both displays at 60 fps: %.1f %% of one host core (goal < 10 %%: met)\n", share);
    } else {
        /* What bounds it: the render of every frame of both displays, each in full. */
        printf("mivo timer scene: both displays at 60 fps: %.1f %% of one host core (goal < 10 %%: MISSED; bound: "
               "a full frame of both displays costs %.3f ms of host CPU, the goal allows %.3f ms)\n",
            share, both_ms, 1000.0 * 0.10 / 60);
    }
    printf("mivo timer scene: running at the GUI's own pace: %.1f %% of one host core per second of device time\n",
        running_share * 100);
    return bench_checks_status();
}
