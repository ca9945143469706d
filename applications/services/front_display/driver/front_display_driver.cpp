#include <string.h>

#include <tizo.h>
#include <tizo_hal_cortex.h>
#include <tizo_hal_dma.h>
#include <tizo_hal_interrupt.h>
#include <tizo_hal_octospi.h>

#include "front_display_driver_i.h"

#define TAG "FrontDisplayDriver"

namespace {

/* 40 bytes take 8 us on the port: a short spin catches them. */
constexpr uint32_t kCommandSpinUs = 100;
/* After the spin the wait goes on in kernel ticks, the time the port's own events keep, so a
 * busy host that is late delivering them is not taken for a dead port. */
constexpr uint32_t kCommandTimeoutMs = 20;
constexpr uint32_t kWarmupPeriodMs = 5;

FrontDisplayDriver g_driver;
/* The frame is started by the scan interrupt; this tells it that the armed block is not yet
 * running. */
bool g_frame_armed = false;
bool g_port_up = false;

const uint8_t g_black_frame[FRONT_DISPLAY_DRIVER_FRAME_SIZE] = {};

bool send_command(LedDriverCommand command, const uint16_t* values) {
    front_display_driver_encode_command(g_driver.spi_buf, command, values);
    tizo_hal_octospi_dma_arm(g_driver.dma_channel, g_driver.spi_buf, FRONT_DISPLAY_DRIVER_COMMAND_BYTES);
    tizo_hal_octospi_dma_enable(g_driver.dma_channel);
    TizoHalCortexTimer spin = tizo_hal_cortex_timer_get(kCommandSpinUs);
    while(!tizo_hal_octospi_dma_is_idle(g_driver.dma_channel)) {
        if(tizo_hal_cortex_timer_is_expired(spin)) break;
        /* Waiting on the port must not hold off the threads that interrupts wake meanwhile. */
        tizo_thread_yield();
    }
    uint32_t started = tizo_get_tick();
    while(!tizo_hal_octospi_dma_is_idle(g_driver.dma_channel)) {
        if(tizo_get_tick() - started >= tizo_ms_to_ticks(kCommandTimeoutMs)) {
            /* One more tick: an end the kernel delivers with the deadline still counts. */
            tizo_delay_ms(1);
            return tizo_hal_octospi_dma_is_idle(g_driver.dma_channel);
        }
        tizo_delay_ms(1);
    }
    return true;
}

/* The block waits for the end of a pass of the row table; the scan interrupts start it. */
void arm_frame(void) {
    g_driver.frame_in_flight = true;
    g_frame_armed = true;
    tizo_hal_octospi_dma_arm(g_driver.dma_channel, g_driver.spi_buf, FRONT_DISPLAY_DRIVER_FRAME_BYTES);
    tizo_hal_octospi_dma_complete_interrupt(g_driver.dma_channel, true);
    front_display_scan_data_sync_enable();
}

void on_transfer_complete(void* context) {
    UNUSED(context);
    tizo_hal_octospi_dma_complete_interrupt(g_driver.dma_channel, false);
    g_driver.frame_in_flight = false;
    if(g_driver.refresh_count < FRONT_DISPLAY_DRIVER_WARMUP_FRAMES) {
        g_driver.refresh_count++;
        return;
    }
    if(g_driver.refresh_count == FRONT_DISPLAY_DRIVER_WARMUP_FRAMES) {
        front_display_scan_output_enable(true);
        g_driver.refresh_count++;
        return;
    }
    if(g_driver.load_done_callback) g_driver.load_done_callback(g_driver.callback_context);
}

} // namespace

extern "C" {

/* The scan timer's channel-1 compare, in interrupt context: the armed frame starts here, after
 * a Vsync while the chips still warm up. */
void front_display_driver_scan_compare(void) {
    if(!g_port_up || !g_frame_armed) return;
    g_frame_armed = false;
    if(g_driver.vsync_count < FRONT_DISPLAY_DRIVER_WARMUP_FRAMES) {
        tizo_hal_octospi_write_data(FRONT_DISPLAY_DRIVER_VSYNC_BYTE);
        g_driver.vsync_count++;
    }
    tizo_hal_octospi_dma_enable(g_driver.dma_channel);
}

bool front_display_driver_init(uint8_t initial_brightness) {
    memset(&g_driver, 0, sizeof(g_driver));
    g_frame_armed = false;
    front_display_driver_build_index_lut(g_driver.index_lut);
    front_display_driver_build_gamma_lut(g_driver.gamma_lut, initial_brightness);
    tizo_hal_octospi_init();
    if(!tizo_hal_dma_allocate_gpdma_channel(&g_driver.dma_channel)) tizo_crash("FrontDisplay: no DMA channel");
    tizo_hal_interrupt_set_isr_ex(tizo_hal_dma_get_gpdma_interrupt_id(g_driver.dma_channel),
        TizoHalInterruptPriorityHighest, on_transfer_complete, nullptr);
    g_port_up = true;
    for(const LedDriverConfigStep& step : front_display_driver_config) {
        if(!send_command(step.command, step.values)) {
            TIZO_LOG_E(TAG, "Configuration command %u did not go out", (unsigned)step.command);
            return false;
        }
    }
    g_driver.initialised = true;
    return true;
}

void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context) {
    TizoCriticalSection guard;
    g_driver.load_done_callback = callback;
    g_driver.callback_context = context;
}

bool front_display_driver_start(void) {
    tizo_check(g_driver.initialised);
    front_display_driver_encode_frame(g_driver.spi_buf, g_black_frame, g_driver.gamma_lut, g_driver.index_lut);
    /* Ten black frames, then the one whose end switches the rows on; the first real frame must
     * not overtake it. A frame is armed only once the one before has ended, and the start gives
     * up only when no frame has ended for the whole time-out: a slow host still makes progress. */
    uint32_t progress_at = tizo_get_tick();
    uint32_t ended = g_driver.refresh_count;
    while(g_driver.refresh_count <= FRONT_DISPLAY_DRIVER_WARMUP_FRAMES) {
        tizo_delay_ms(kWarmupPeriodMs);
        if(g_driver.refresh_count != ended) {
            ended = g_driver.refresh_count;
            progress_at = tizo_get_tick();
        } else if(tizo_get_tick() - progress_at >= tizo_ms_to_ticks(FRONT_DISPLAY_DRIVER_START_TIMEOUT_MS)) {
            TIZO_LOG_E(TAG, "Warm-up stopped after %lu frames", (unsigned long)g_driver.refresh_count);
            return false;
        }
        if(!g_driver.frame_in_flight && g_driver.refresh_count <= FRONT_DISPLAY_DRIVER_WARMUP_FRAMES) arm_frame();
    }
    return true;
}

void front_display_driver_send_frame(const uint8_t* frame_buf) {
    tizo_check(frame_buf);
    tizo_check(g_driver.initialised && !g_driver.frame_in_flight);
    front_display_driver_encode_frame(g_driver.spi_buf, frame_buf, g_driver.gamma_lut, g_driver.index_lut);
    arm_frame();
}

void front_display_driver_set_brightness(uint8_t brightness) {
    front_display_driver_build_gamma_lut(g_driver.gamma_lut, brightness);
}

bool front_display_driver_is_busy(void) {
    return g_driver.frame_in_flight;
}

void front_display_driver_deinit(void) {
    if(!g_port_up) return;
    g_frame_armed = false;
    tizo_hal_octospi_dma_stop(g_driver.dma_channel);
    tizo_hal_dma_free_gpdma_channel(g_driver.dma_channel);
    tizo_hal_octospi_deinit();
    g_port_up = false;
    g_driver.frame_in_flight = false;
    g_driver.initialised = false;
}

} // extern "C"
