#include <string.h>

#include <core/mutex_guard.h>
#include <front_display_driver.h>
#include <tizo_hal_display.h>

#include "front_display_i.h"
#include "front_display_power_i.h"

#define TAG "FrontDisplaySrv"

namespace {

FrontDisplaySrv* srv_of(void* context) {
    return static_cast<FrontDisplaySrv*>(context);
}

/* Interrupt context: after each completed frame transfer. */
void on_driver_done(void* context) {
    FrontDisplaySrv* srv = srv_of(context);
    FrontDisplayMessage message = {};
    message.type = FrontDisplayMessageTypeDrawEnd;
    if(tizo_message_queue_put(srv->message_queue, &message, 0) != TizoStatusOk) {
        tizo_event_loop_set_custom_event(srv->event_loop, FrontDisplayEventDrawEnd);
    }
}

/* Interrupt context: an edge of the supply line. */
void on_power_pin(void* context) {
    FrontDisplaySrv* srv = srv_of(context);
    FrontDisplayMessage message = {};
    message.type = tizo_hal_display_power_pin_read() ? FrontDisplayMessageTypeOn : FrontDisplayMessageTypeOff;
    if(tizo_message_queue_put(srv->message_queue, &message, 0) != TizoStatusOk) {
        srv->power_resync = true;
        tizo_event_loop_set_custom_event(srv->event_loop, FrontDisplayEventPowerResync);
    }
}

bool driver_start(FrontDisplaySrv* srv) {
    front_display_scan_init();
    bool started = front_display_driver_init(front_display_get_brightness(srv));
    if(started) {
        front_display_driver_set_update_callback(on_driver_done, srv);
        front_display_scan_start();
        started = front_display_driver_start();
    }
    if(!started) {
        front_display_scan_deinit();
        front_display_driver_deinit();
        return false;
    }
    tizo_delay_ms(FRONT_DISPLAY_DRIVER_SETTLE_MS);
    return true;
}

void driver_stop(void) {
    front_display_scan_deinit();
    front_display_driver_deinit();
}

/* Cuts the matrix supply for a moment, so that the chips start from their reset state. The
 * pin's own edges are not reported: they are dropped before its interrupt comes back (else each
 * cycle would post an On that cycles the supply again). A line still low afterwards is held
 * down by the supply itself; its rising edge will come as an On. Returns the line's level. */
bool power_reset(void) {
    tizo_hal_display_power_pin_interrupt_disable();
    tizo_hal_display_power_disable();
    tizo_delay_ms(FRONT_DISPLAY_POWER_SETTLE_MS);
    tizo_hal_display_power_enable();
    tizo_delay_ms(FRONT_DISPLAY_POWER_SETTLE_MS);
    tizo_hal_display_power_pin_interrupt_enable();
    return tizo_hal_display_power_pin_read();
}

/* A few power cycles and starts at most: a matrix that does not come up stays dark (and the
 * frames are kept) until its supply rises again. */
bool start_matrix(FrontDisplaySrv* srv, bool cycle_first) {
    for(int attempt = 1; attempt <= FRONT_DISPLAY_START_ATTEMPTS; attempt++) {
        if((cycle_first || attempt > 1) && !power_reset()) {
            TIZO_LOG_W(TAG, "Matrix supply is held low");
            return false;
        }
        if(driver_start(srv)) return true;
        TIZO_LOG_W(TAG, "LED driver start %d of %d failed", attempt, FRONT_DISPLAY_START_ATTEMPTS);
    }
    TIZO_LOG_E(TAG, "LED driver did not start");
    return false;
}

void send_if_needed(FrontDisplaySrv* srv) {
    if(!srv->enabled || srv->send_in_progress || !srv->need_update) return;
    srv->need_update = false;
    srv->send_in_progress = true;
    front_display_driver_send_frame(srv->last_frame);
}

/* The newest frame from front_display_draw, dropped while blanked (the common tail still runs,
 * so a running fade shows its level). */
void take_pending_frame(FrontDisplaySrv* srv) {
    TizoMutexGuard guard(srv->pending_mutex);
    if(srv->pending_new && !srv->is_blanked) {
        memcpy(srv->last_frame, srv->pending_frame, FRONT_DISPLAY_FRAME_SIZE);
        srv->need_update = true;
    }
    srv->pending_new = false;
    srv->draw_queued = false;
}

void handle_draw(FrontDisplaySrv* srv, FrontDisplayMessage* message) {
    UNUSED(message);
    take_pending_frame(srv);
}

void handle_draw_end(FrontDisplaySrv* srv, FrontDisplayMessage* message) {
    UNUSED(message);
    /* A report can be older than the transfer now running (a driver restart came in between);
     * that transfer reports its own end. */
    if(!front_display_driver_is_busy()) srv->send_in_progress = false;
}

void handle_brightness(FrontDisplaySrv* srv, FrontDisplayMessage* message) {
    uint8_t value = message->data.brightness;
    srv->brightness_override = value > 100 ? 100 : value;
    front_display_driver_set_brightness(front_display_get_brightness(srv));
    srv->need_update = true;
}

void handle_blanking(FrontDisplaySrv* srv, FrontDisplayMessage* message) {
    bool blank = message->data.blank;
    if(blank == srv->is_blanked) return;
    srv->is_blanked = blank;
    /* A running fade turns round from where it is. */
    if(tizo_event_loop_timer_is_running(srv->transition_timer)) return;
    srv->brightness_current = blank ? srv->brightness_override : 0;
    tizo_event_loop_timer_start(srv->transition_timer, FRONT_DISPLAY_FADE_PERIOD_MS);
}

void handle_on(FrontDisplaySrv* srv, FrontDisplayMessage* message) {
    UNUSED(message);
    if(srv->enabled) return;
    if(!start_matrix(srv, true)) return;
    srv->enabled = true;
    srv->need_update = true;
}

void handle_off(FrontDisplaySrv* srv, FrontDisplayMessage* message) {
    UNUSED(message);
    driver_stop();
    srv->enabled = false;
    srv->send_in_progress = false;
}

const FrontDisplayMessageHandler handlers[FrontDisplayMessageTypeMax] = {
    handle_draw,
    handle_draw_end,
    handle_brightness,
    handle_blanking,
    handle_on,
    handle_off,
};

/* After a lost edge the driver must match the pin; with the pin high a drop may have come and
 * gone unseen, and the chips would have lost their configuration, so the matrix restarts. */
void power_resync(FrontDisplaySrv* srv) {
    srv->power_resync = false;
    FrontDisplayMessage message = {};
    bool high = tizo_hal_display_power_pin_read();
    TIZO_LOG_W(TAG, "Supply edge lost, line is %s", high ? "high" : "low");
    if(!high || srv->enabled) handle_off(srv, &message);
    if(high) handle_on(srv, &message);
    send_if_needed(srv);
}

/* Queued edges came before the lost one: they are handled first. */
void power_resync_once_drained(FrontDisplaySrv* srv) {
    if(srv->power_resync && tizo_message_queue_get_count(srv->message_queue) == 0) power_resync(srv);
}

void on_message(void* object, void* context) {
    FrontDisplaySrv* srv = srv_of(context);
    tizo_check(object == srv->message_queue);
    FrontDisplayMessage message;
    if(tizo_message_queue_get(srv->message_queue, &message, 0) != TizoStatusOk) return;
    if(message.type < FrontDisplayMessageTypeMax) handlers[message.type](srv, &message);
    if(message.api_lock) api_lock_unlock(message.api_lock);
    send_if_needed(srv);
    power_resync_once_drained(srv);
}

void on_custom_event(uint32_t events, void* context) {
    FrontDisplaySrv* srv = srv_of(context);
    if(events & FrontDisplayEventDraw) {
        take_pending_frame(srv);
        send_if_needed(srv);
    }
    if(events & FrontDisplayEventDrawEnd) {
        FrontDisplayMessage message = {};
        handle_draw_end(srv, &message);
        send_if_needed(srv);
    }
    power_resync_once_drained(srv);
}

void on_fade_tick(void* context) {
    FrontDisplaySrv* srv = srv_of(context);
    int target = srv->is_blanked ? 0 : srv->brightness_override;
    int level = srv->brightness_current;
    if((srv->is_blanked && level == 0) || (!srv->is_blanked && level >= target)) {
        tizo_event_loop_timer_stop(srv->transition_timer);
        return;
    }
    int step = srv->brightness_override / FRONT_DISPLAY_FADE_STEPS;
    if(step < 1) step = 1;
    level += srv->is_blanked ? -step : step;
    /* A fade-in ends on the set brightness, never a step above it. */
    if(!srv->is_blanked && level > target) level = target;
    if(level < 0) level = 0;
    front_display_driver_set_brightness((uint8_t)level);
    srv->brightness_current = (uint8_t)level;
    srv->need_update = true;
    /* The new level goes out now, not only when the next message happens to come. */
    send_if_needed(srv);
}

} // namespace

extern "C" {

uint8_t front_display_get_brightness(const FrontDisplaySrv* srv) {
    tizo_check(srv);
    return srv->is_blanked ? srv->brightness_current : srv->brightness_override;
}

FrontDisplaySrv* front_display_alloc(void) {
    FrontDisplaySrv* srv = static_cast<FrontDisplaySrv*>(tizo_malloc(sizeof(FrontDisplaySrv)));
    srv->brightness_override = 100;
    srv->brightness_current = 0;
    srv->event_loop = tizo_event_loop_alloc();
    srv->transition_timer =
        tizo_event_loop_timer_alloc(srv->event_loop, on_fade_tick, TizoEventLoopTimerTypePeriodic, srv);
    srv->message_queue = tizo_message_queue_alloc(FRONT_DISPLAY_QUEUE_SIZE, sizeof(FrontDisplayMessage));
    srv->pending_mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    tizo_event_loop_subscribe_message_queue(srv->event_loop, srv->message_queue, TizoEventLoopEventIn, on_message, srv);
    tizo_event_loop_set_custom_event_callback(srv->event_loop, on_custom_event, srv);
    srv->power = front_display_power_open();

    tizo_hal_display_power_pin_init();
    tizo_hal_display_power_enable();
    tizo_hal_display_power_pin_attach_callback(on_power_pin, srv);
    tizo_delay_ms(FRONT_DISPLAY_POWER_SETTLE_MS);
    if(front_display_power_battery_ready(srv->power)) {
        srv->enabled = start_matrix(srv, false);
    }

    tizo_record_create(FRONT_DISPLAY_RECORD, srv);
    return srv;
}

int32_t front_display_srv(void* context) {
    UNUSED(context);
    FrontDisplaySrv* srv = front_display_alloc();
    TIZO_LOG_I(TAG, "Front Display Service started");
    tizo_event_loop_run(srv->event_loop);
    tizo_crash("FrontDisplaySrv event loop stopped");
}

} // extern "C"
