/* Frames per second from the front display service to the simulated LED chain, as a ratio of
 * the 60 frames per second of the GUI's 16 ms refresh: a drawer hands the service a new frame
 * every 16 ticks (as the GUI's flush does) and the LED chain counts the frames it latched. On
 * real time the figure shows whether this host keeps up; on virtual time it is the path itself
 * (transfer time and row-scan synchronisation), and the same run drawing every tick gives the
 * path's ceiling. */
#include <chrono>
#include <cstdio>
#include <cstring>

#include <front_display_i.h>
#include <host_board_gpio.h>
#include <hal_testing.h>
#include <led_chain.h>
#include <power_i.h>
#include <tizo.h>
#include <tizo_hal.h>
#include <tizo_test.h>

namespace {

using Clock = std::chrono::steady_clock;

void no_storage_shutdown() {
}

struct Run {
    double fps;
    double host_seconds;
};

Run measure(bool virtual_time, uint32_t period_ticks, uint32_t seconds) {
    Run run{0, 0};
    TizoTestOptions options;
    options.virtual_time = virtual_time;
    options.timeout_ms = 600000;
    options.log_level = TizoLogLevelError;
    host_led_chain_reset();
    HalTestDataDir data_dir;
    tizo_test_run(
        [&] {
            hal_test_board_up();
            tizo_hal_interrupt_init();
            host_gpio_drive(&host_gpio_ports[1], 1u << 12, -1);
            power_set_storage_shutdown(no_storage_shutdown);
            tizo_thread_start(tizo_thread_alloc_ex("PowerSrv", 2048, power_srv_app, nullptr));
            tizo_record_open("power");
            TizoThread* thread = tizo_thread_alloc_ex("FrontDisplaySrv", 4096, front_display_srv, nullptr);
            tizo_thread_start(thread);
            FrontDisplaySrv* srv = static_cast<FrontDisplaySrv*>(tizo_record_open(FRONT_DISPLAY_RECORD));
            static uint8_t frame[FRONT_DISPLAY_FRAME_SIZE];
            uint32_t first = host_led_chain_status().frames;
            uint32_t started = tizo_get_tick();
            auto host_started = Clock::now();
            uint32_t end = started + seconds * 1000;
            for(uint32_t n = 0; tizo_get_tick() < end; n++) {
                memset(frame, (int)(n & 0xFF), sizeof(frame));
                front_display_draw(srv, frame);
                tizo_delay_tick(period_ticks);
            }
            uint32_t frames = host_led_chain_status().frames - first;
            run.fps = frames * 1000.0 / (double)(tizo_get_tick() - started);
            run.host_seconds = std::chrono::duration<double>(Clock::now() - host_started).count();
        },
        options);
    return run;
}

void report(const char* name, const Run& run, uint32_t seconds) {
    printf("%-46s %7.1f fps  %5.3f of 60 fps  (%u s in %.2f s of host time)\n", name, run.fps, run.fps / 60.0, seconds,
        run.host_seconds);
}

} // namespace

int main() {
    report("front display, 16 ms refresh, real time", measure(false, 16, 3), 3);
    report("front display, 16 ms refresh, virtual time", measure(true, 16, 10), 10);
    report("front display, a frame every 1 ms, virtual time", measure(true, 1, 10), 10);
    return 0;
}
