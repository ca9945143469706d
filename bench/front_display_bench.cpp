/* Frames per second on the front LED matrix, counted as the frames the simulated LED chain
 * latched, as a ratio of the 62.5 frames per second the GUI's 16 ms refresh period implies:
 * - from the front display service: a drawer hands the service a new frame every 16 ticks (as
 *   the GUI's flush does), and the same run drawing every tick gives the path's ceiling;
 * - the whole path: the GUI service with both display services renders a front scene that a
 *   library timer changes at every refresh, and flushes it to the front display service.
 * On real time the figures show whether this host keeps up, and the host CPU time of one
 * refresh (all of the process's threads, divided by the frames latched) what it costs. On
 * virtual time software costs nothing: a ratio of 1 there says that no frame is lost to the
 * transfer and the row scan, not how fast anything runs. */
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "bench_checks.h"
#include "front_scene.h"

#include <back_display.h>
#include <font_registry.h>
#include <front_display.h>
#include <gui.h>
#include <hal_testing.h>
#include <host_board_gpio.h>
#include <led_chain.h>
#include <lvgl.h>
#include <lvgl_testing.h>
#include <power.h>
#include <tizo.h>
#include <tizo_hal.h>
#include <tizo_test.h>

namespace {

using Clock = std::chrono::steady_clock;

/* The frames of start-up (the driver's warm-up, the GUI's first full frames) stay out of the
 * count. */
constexpr uint32_t kSettleMs = 200;

void no_storage_shutdown() {
}

/* The refresh the GUI's period implies. */
constexpr double kRefreshFps = 1000.0 / LV_DEF_REFR_PERIOD;

double process_cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

struct Run {
    double fps;
    double host_seconds;
    double cpu_ms_per_frame;
};

/* Counts the frames the LED chain latches from its construction to finish(). */
class FrameWindow {
public:
    FrameWindow()
        : frames_(host_led_chain_status().frames), tick_(tizo_get_tick()), host_(Clock::now()), cpu_(process_cpu_seconds()) {}
    Run finish() const {
        uint32_t frames = host_led_chain_status().frames - frames_;
        return Run{frames * 1000.0 / (double)(tizo_get_tick() - tick_),
            std::chrono::duration<double>(Clock::now() - host_).count(),
            frames ? (process_cpu_seconds() - cpu_) * 1000.0 / frames : 0.0};
    }

private:
    uint32_t frames_;
    uint32_t tick_;
    Clock::time_point host_;
    double cpu_;
};

/* Runs body in a fresh runtime on a fresh board and data folder; a body that does not finish
 * ends the program with the run's log, so a hang never passes for a figure. */
Run on_fresh_board(bool virtual_time, const std::function<Run()>& body) {
    Run run{0, 0, 0};
    TizoTestOptions options;
    options.virtual_time = virtual_time;
    options.timeout_ms = 600000;
    options.log_level = TizoLogLevelError;
    host_led_chain_reset();
    HalTestDataDir data_dir;
    TizoTestResult result = tizo_test_run([&] { run = body(); }, options);
    if(!result.finished) {
        fprintf(stderr, "run did not finish%s: %s\n%s", result.timed_out ? " (timed out)" : "",
            result.crash_message.c_str(), result.log.c_str());
        exit(1);
    }
    return run;
}

void* start_service(const char* name, uint32_t stack, TizoThreadCallback entry, const char* record) {
    tizo_thread_start(tizo_thread_alloc_ex(name, stack, entry, nullptr));
    return tizo_record_open(record);
}

/* The board up and the power service, which the front display asks about the battery and the
 * GUI waits for. */
void start_board_and_power() {
    hal_test_board_up();
    tizo_hal_interrupt_init();
    host_gpio_drive(&host_gpio_ports[1], 1u << 12, -1);
    power_set_storage_shutdown(no_storage_shutdown);
    start_service("PowerSrv", 2048, power_srv_app, "power");
}

FrontDisplaySrv* start_front_display() {
    return static_cast<FrontDisplaySrv*>(
        start_service("FrontDisplaySrv", 4096, front_display_srv, FRONT_DISPLAY_RECORD));
}

Run drawer(bool virtual_time, uint32_t period_ticks, uint32_t seconds) {
    return on_fresh_board(virtual_time, [&] {
        start_board_and_power();
        FrontDisplaySrv* srv = start_front_display();
        /* The services run for good, as on the device: the heap check counts from here. */
        tizo_test_heap_mark();
        static uint8_t frame[FRONT_DISPLAY_FRAME_SIZE];
        FrameWindow window;
        uint32_t end = tizo_get_tick() + seconds * 1000;
        for(uint32_t n = 0; tizo_get_tick() < end; n++) {
            memset(frame, (int)(n & 0xFF), sizeof(frame));
            front_display_draw(srv, frame);
            tizo_delay_tick(period_ticks);
        }
        return window.finish();
    });
}

/* The services in the order of the service table, then the font registry's start-up hook,
 * which lets the GUI finish its start. */
Gui* start_gui_path(TizoThread** gui_thread) {
    start_board_and_power();
    start_service("BackDisplaySrv", 4096, back_display_srv, BACK_DISPLAY_RECORD);
    start_front_display();
    tizo_record_create("input_events", tizo_pubsub_alloc());
    *gui_thread = tizo_thread_alloc_ex("Gui", 8192, gui_srv, nullptr);
    tizo_thread_start(*gui_thread);
    font_registry_startup();
    return static_cast<Gui*>(tizo_record_open(RECORD_GUI));
}

/* The library goes away only once the Gui thread has left it: its timers stop first, and a
 * refresh in flight (blocked in the front display's draw) is let finish. */
void stop_gui_path(Gui* gui, TizoThread* gui_thread) {
    gui_lock(gui);
    lv_timer_enable(false);
    gui_unlock(gui);
    tizo_delay_ms(100);
    tizo_thread_suspend(tizo_thread_get_id(gui_thread));
    lvgl_test_library_stop();
}

struct PathRun {
    Run run;
    double changes_per_second;
};

PathRun whole_path(bool virtual_time, uint32_t seconds) {
    PathRun path{{0, 0, 0}, 0};
    path.run = on_fresh_board(virtual_time, [&] {
        TizoThread* gui_thread = nullptr;
        Gui* gui = start_gui_path(&gui_thread);
        /* The services, and what the GUI makes as it starts, stay for good: the heap check counts
         * from here, so the scene must go with the library. */
        tizo_delay_ms(kSettleMs);
        tizo_test_heap_mark();
        static FrontScene scene;
        front_scene_start(gui, &scene);
        tizo_delay_ms(kSettleMs);
        uint32_t first_change = front_scene_changes(gui, scene);
        uint32_t started = tizo_get_tick();
        FrameWindow window;
        tizo_delay_ms(seconds * 1000);
        Run run = window.finish();
        path.changes_per_second =
            (front_scene_changes(gui, scene) - first_change) * 1000.0 / (double)(tizo_get_tick() - started);
        stop_gui_path(gui, gui_thread);
        return run;
    });
    return path;
}

void report(const char* name, bool virtual_time, const Run& run, uint32_t seconds) {
    printf("front display: %-40s %6.1f fps = %5.3f of the %.1f fps of a %d ms refresh", name, run.fps,
        run.fps / kRefreshFps, kRefreshFps, LV_DEF_REFR_PERIOD);
    if(virtual_time) {
        printf("  (%u s of virtual time)\n", seconds);
    } else {
        printf("  (%u s)\n", seconds);
        printf("front display: %-40s %6.3f ms of host CPU time per frame latched (all threads)\n", "", run.cpu_ms_per_frame);
    }
}

void report_path(const char* name, bool virtual_time, const PathRun& path, uint32_t seconds) {
    report(name, virtual_time, path.run, seconds);
    printf("front display: %-40s %6.1f scene changes per second\n", "", path.changes_per_second);
}

} // namespace

/* The GUI's files come from the build's assets, as the storage service would give them from
 * the eMMC; the bench has no storage service. */
extern "C" void lv_storage_driver_init(void) {
    lvgl_test_host_drive("/ext", lvgl_test_assets_dir());
}

int main() {
    report("service, a frame every 16 ms, real time", false, drawer(false, 16, 3), 3);
    report("service, a frame every 16 ms, virtual", true, drawer(true, 16, 10), 10);
    report("service, a frame every 1 ms, virtual", true, drawer(true, 1, 10), 10);
    report_path("GUI to LED chain, real time", false, whole_path(false, 3), 3);
    report_path("GUI to LED chain, virtual", true, whole_path(true, 10), 10);
    printf("front display: on virtual time software costs nothing: a ratio of 1 there shows that no frame is lost to the "
           "transfer and the row scan, not a speed\n");
    return bench_checks_status();
}
