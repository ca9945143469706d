/* Frames per second on the front LED matrix, as a ratio of the 60 frames per second of the GUI's
 * 16 ms refresh, counted as the frames the simulated LED chain latched:
 * - from the front display service: a drawer hands the service a new frame every 16 ticks (as
 *   the GUI's flush does), and the same run drawing every tick gives the path's ceiling;
 * - the whole path: the GUI service with both display services renders a front scene that a
 *   library timer changes at every refresh, and flushes it to the front display service.
 * On real time the figures show whether this host keeps up; on virtual time they are the path
 * itself (refresh timing, transfer time and row-scan synchronisation). */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <back_display.h>
#include <font_registry.h>
#include <front_display_i.h>
#include <gui.h>
#include <hal_testing.h>
#include <host_board_gpio.h>
#include <led_chain.h>
#include <lvgl.h>
#include <lvgl_testing.h>
#include <power_i.h>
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

struct Run {
    double fps;
    double host_seconds;
};

/* Counts the frames the LED chain latches from its construction to finish(). */
class FrameWindow {
public:
    FrameWindow() : frames_(host_led_chain_status().frames), tick_(tizo_get_tick()), host_(Clock::now()) {}
    Run finish() const {
        uint32_t frames = host_led_chain_status().frames - frames_;
        return Run{frames * 1000.0 / (double)(tizo_get_tick() - tick_),
            std::chrono::duration<double>(Clock::now() - host_).count()};
    }

private:
    uint32_t frames_;
    uint32_t tick_;
    Clock::time_point host_;
};

/* Runs body in a fresh runtime on a fresh board and data folder; a body that does not finish
 * ends the program with the run's log, so a hang never passes for a figure. */
Run on_fresh_board(bool virtual_time, const std::function<Run()>& body) {
    Run run{0, 0};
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

struct Scene {
    lv_obj_t* label;
    lv_obj_t* bar;
    uint32_t changes;
};

/* On the Gui thread, under the library lock, once per refresh period: the next refresh has
 * something new to draw. */
void change_scene(lv_timer_t* timer) {
    Scene* scene = static_cast<Scene*>(lv_timer_get_user_data(timer));
    scene->changes++;
    lv_label_set_text_fmt(scene->label, "%05u", (unsigned)(scene->changes % 100000));
    lv_bar_set_value(scene->bar, (int32_t)(scene->changes % 101), LV_ANIM_OFF);
}

void build_scene(Gui* gui, Scene* scene) {
    lv_obj_t* root = reinterpret_cast<lv_obj_t*>(
        gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdFront));
    /* The front theme styles only the firmware's own widget classes, so the plain label and bar
     * bring their colours, or they would draw black on black. */
    scene->label = lv_label_create(root);
    lv_obj_set_style_text_color(scene->label, lv_color_white(), 0);
    lv_obj_align(scene->label, LV_ALIGN_TOP_LEFT, 1, 0);
    scene->bar = lv_bar_create(root);
    lv_obj_set_size(scene->bar, 70, 4);
    lv_obj_align(scene->bar, LV_ALIGN_BOTTOM_MID, 0, -1);
    lv_obj_set_style_bg_opa(scene->bar, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(scene->bar, lv_color_hex(0x333333), 0);
    lv_obj_set_style_bg_opa(scene->bar, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_set_style_bg_color(scene->bar, lv_color_hex(0x16A34A), LV_PART_INDICATOR);
    lv_bar_set_range(scene->bar, 0, 100);
    scene->changes = 0;
    lv_timer_create(change_scene, LV_DEF_REFR_PERIOD, scene);
}

uint32_t scene_changes(Gui* gui, const Scene& scene) {
    gui_lock(gui);
    uint32_t changes = scene.changes;
    gui_unlock(gui);
    return changes;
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
    PathRun path{{0, 0}, 0};
    path.run = on_fresh_board(virtual_time, [&] {
        TizoThread* gui_thread = nullptr;
        Gui* gui = start_gui_path(&gui_thread);
        static Scene scene;
        gui_lock(gui);
        build_scene(gui, &scene);
        gui_unlock(gui);
        tizo_delay_ms(kSettleMs);
        uint32_t first_change = scene_changes(gui, scene);
        uint32_t started = tizo_get_tick();
        FrameWindow window;
        tizo_delay_ms(seconds * 1000);
        Run run = window.finish();
        path.changes_per_second =
            (scene_changes(gui, scene) - first_change) * 1000.0 / (double)(tizo_get_tick() - started);
        stop_gui_path(gui, gui_thread);
        return run;
    });
    return path;
}

void report(const char* name, const Run& run, uint32_t seconds) {
    printf("%-46s %7.1f fps  %5.3f of 60 fps  (%u s in %.2f s of host time)\n", name, run.fps, run.fps / 60.0, seconds,
        run.host_seconds);
}

void report_path(const char* name, const PathRun& path, uint32_t seconds) {
    report(name, path.run, seconds);
    printf("%-46s %7.1f scene changes per second\n", "", path.changes_per_second);
}

} // namespace

/* The GUI's files come from the build's assets, as the storage service would give them from
 * the eMMC; the bench has no storage service. */
extern "C" void lv_storage_driver_init(void) {
    lvgl_test_host_drive("/ext", lvgl_test_assets_dir());
}

int main() {
    report("front display, 16 ms refresh, real time", drawer(false, 16, 3), 3);
    report("front display, 16 ms refresh, virtual time", drawer(true, 16, 10), 10);
    report("front display, a frame every 1 ms, virtual time", drawer(true, 1, 10), 10);
    report_path("GUI to LED chain, real time", whole_path(false, 3), 3);
    report_path("GUI to LED chain, virtual time", whole_path(true, 10), 10);
    return 0;
}
