// Fixture of the Mivo application's tests: storage, the GUI on recording displays, the Lottie
// service and the Mivo timer service on a clock the test moves, with the audio, loader and
// front display calls of the application recorded instead of carried out.
#pragma once

#include <gui_test_support.h>
#include <mivo_timer_test_support.h>

#include "../scenes/mivo_scene_i.h"

#include <functional>
#include <string>
#include <vector>

namespace mivo_test {

/* What the application asked of the services it does not get in these tests. */
struct Calls {
    std::vector<std::string> sounds;
    std::vector<size_t> priorities;
    std::vector<bool> blanking;
    int audio_holders = 0;
};
Calls& calls();

struct Rig {
    Gui* gui = nullptr;
    MivoTimer* timer = nullptr;
    MivoApp* app = nullptr; /* while the application runs */
    TizoThread* app_thread = nullptr;
};

/* Boots everything, lets prepare (may be empty) set the timer's presets, starts the application
 * with args (may be null) and runs body; afterwards the application is stopped as the loader
 * stops it, if it still runs. */
TizoTestResult run_mivo(const char* args, const std::function<void(Rig&)>& prepare,
    const std::function<void(Rig&)>& body, TizoTestOptions options = {});

/* Puts a stand-in for the indicator's progress layers on the eMMC (the device's assets have
 * none), so that the indicator writes its slot overrides. Call it from prepare. */
void put_progress_lottie();

/* Moves the timer's clock forward at once (the kernel tick keeps counting on top). */
void jump_clock(int64_t ms);
int64_t clock_now_ms();

/* The application's current scene, or SCENE_MANAGER_NO_SCENE. */
uint32_t current_scene(const Rig& rig);
/* Waits (virtual time, 10 ms steps) up to timeout_ms for the scene; whether it came. */
bool wait_for_scene(const Rig& rig, uint32_t scene, uint32_t timeout_ms = 5000);
/* Waits for the application thread to end; whether it did. */
bool wait_for_exit(Rig& rig, uint32_t timeout_ms = 5000);

/* A short press of key, as the input service publishes it, then 50 ms for it to be handled. */
void press(InputKey key);

/* The timer's preset of profile id with an interval run, demo mode off. */
MivoTimerPreset interval_preset(uint32_t work_min, uint32_t rest_min, uint32_t cycles, bool autostart);
MivoTimerPreset simple_preset(uint32_t total_ms);

} // namespace mivo_test
