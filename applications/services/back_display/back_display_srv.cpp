#include <core/mutex_guard.h>
#include <ssd1320.h>
#include <tizo_hal_gpio.h>

#include "back_display_i.h"

#define TAG "BackDisplaySrv"

namespace {

TizoHalSpiBusHandle* const oled = &tizo_hal_spi_bus_handle_back_display;

BackDisplaySrv* srv_of(void* context) {
    return static_cast<BackDisplaySrv*>(context);
}

/* Interrupt context: the panel has begun a refresh. Only a frame waiting to be sent needs the
 * thread; waking it on every refresh of an unchanged screen would cost a task switch a frame.
 * The interrupt is enabled only while a frame waits (see on_events), so an unchanged screen
 * costs no interrupt at all. */
void on_frame_signal(void* context) {
    BackDisplaySrv* srv = srv_of(context);
    if(__atomic_load_n(&srv->dirty, __ATOMIC_ACQUIRE)) {
        tizo_event_loop_set_custom_event(srv->event_loop, BackDisplayEventFrameSignal);
    }
}

void on_events(uint32_t events, void* context) {
    BackDisplaySrv* srv = srv_of(context);
    if(events & BackDisplayEventDrawn) {
        bool was_dirty;
        {
            TizoMutexGuard guard(srv->buffers_mutex);
            uint8_t* drawn = srv->draw_buffer;
            srv->draw_buffer = srv->send_buffer;
            srv->send_buffer = drawn;
            was_dirty = srv->dirty;
            __atomic_store_n(&srv->dirty, true, __ATOMIC_RELEASE);
        }
        /* Disabling drops a refresh that began before this frame was there: only the next one
         * sends it. */
        if(!was_dirty) {
            tizo_hal_gpio_disable_int_callback(&gpio_back_display_fr);
            tizo_hal_gpio_enable_int_callback(&gpio_back_display_fr);
        }
    }
    if((events & BackDisplayEventFrameSignal) && srv->dirty) {
        if(!ssd1320_draw(oled, srv->send_buffer)) TIZO_LOG_W(TAG, "Frame did not reach the panel");
        __atomic_store_n(&srv->dirty, false, __ATOMIC_RELEASE);
        tizo_hal_gpio_disable_int_callback(&gpio_back_display_fr);
    }
    if(events & (BackDisplayEventContrast | BackDisplayEventSleep)) {
        TizoMutexGuard guard(srv->property_mutex);
        if(events & BackDisplayEventContrast) ssd1320_set_contrast(oled, srv->sensor_contrast);
        if(events & BackDisplayEventSleep) ssd1320_sleep_mode(oled, srv->sleep_holders != 0);
    }
}

} // namespace

extern "C" {

uint32_t back_display_get_width(void) {
    return BACK_DISPLAY_WIDTH;
}

uint32_t back_display_get_height(void) {
    return BACK_DISPLAY_HEIGHT;
}

BackDisplaySrv* back_display_alloc(void) {
    BackDisplaySrv* srv = static_cast<BackDisplaySrv*>(tizo_malloc(sizeof(BackDisplaySrv)));
    srv->event_loop = tizo_event_loop_alloc();
    srv->buffers_mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    srv->property_mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    srv->send_buffer = srv->data[0];
    srv->draw_buffer = srv->data[1];
    srv->sensor_contrast = BACK_DISPLAY_INITIAL_CONTRAST;
    tizo_event_loop_set_custom_event_callback(srv->event_loop, on_events, srv);

    if(!ssd1320_init(oled)) TIZO_LOG_E(TAG, "Panel did not answer its set-up");
    ssd1320_set_contrast(oled, srv->sensor_contrast);
    tizo_hal_gpio_init(&gpio_back_display_fr, GpioModeInterruptRise, GpioPullNo, GpioSpeedLow);
    tizo_hal_gpio_add_int_callback(&gpio_back_display_fr, on_frame_signal, srv);
    tizo_hal_gpio_disable_int_callback(&gpio_back_display_fr);
    tizo_thread_set_current_priority(TizoThreadPriorityHigh);

    tizo_record_create(BACK_DISPLAY_RECORD, srv);
    return srv;
}

int32_t back_display_srv(void* context) {
    UNUSED(context);
    BackDisplaySrv* srv = back_display_alloc();
    tizo_event_loop_run(srv->event_loop);
    tizo_crash("BackDisplaySrv event loop stopped");
}

} // extern "C"
