#include "mivo_timer_app.h"

#include <desktop.h>
#include <mivo_app.h>

#include "mivo_timer_i.h"

#define TAG "MivoTimer"

/* What the application is to do once it is up. */
enum class AppRequest { None, ShowTimer, Exit };

struct MivoTimerAppFollow {
    TizoEventLoopTimer* wait; /* periodic while a request waits for the application */
    AppRequest request;
    MivoAppConfig config;
    uint32_t waited_ms;
};

namespace {

MivoTimer* timer_of(void* context) {
    return static_cast<MivoTimer*>(context);
}

void show_timer(MivoApp* app, const MivoAppConfig* config) {
    mivo_set_config(app, config);
    mivo_show_timer(app);
}

void stop_waiting(MivoTimerAppFollow* follow) {
    follow->request = AppRequest::None;
    tizo_event_loop_timer_stop(follow->wait);
}

/* The application came up after the run began: its timer scene missed the run's first events,
 * which are published again once it shows. */
void on_wait(void* context) {
    MivoTimer* timer = timer_of(context);
    MivoTimerAppFollow* follow = timer->app_follow;
    MivoApp* app = static_cast<MivoApp*>(tizo_record_try_open(MIVO_APP_RECORD));
    if(!app) {
        follow->waited_ms += MIVO_TIMER_APP_POLL_MS;
        if(follow->waited_ms >= MIVO_TIMER_APP_WAIT_MS) {
            TIZO_LOG_W(TAG, "The Mivo application did not come up within %u ms", (unsigned)MIVO_TIMER_APP_WAIT_MS);
            stop_waiting(follow);
        }
        return;
    }
    const AppRequest request = follow->request;
    stop_waiting(follow);
    if(request == AppRequest::ShowTimer) {
        show_timer(app, &follow->config);
        mivo_timer_engine_notify_state(&timer->engine);
    } else {
        mivo_request_exit(app);
    }
    tizo_record_close(MIVO_APP_RECORD);
}

} // namespace

extern "C" {

void mivo_timer_start_app(void* context, const MivoAppConfig* app_config) {
    MivoTimer* timer = timer_of(context);
    tizo_check(timer && timer->app_follow && app_config);
    MivoTimerAppFollow* follow = timer->app_follow;
    if(MivoApp* app = static_cast<MivoApp*>(tizo_record_try_open(MIVO_APP_RECORD))) {
        stop_waiting(follow);
        show_timer(app, app_config);
        tizo_record_close(MIVO_APP_RECORD);
        return;
    }
    follow->config = *app_config;
    if(follow->request == AppRequest::None) {
        Desktop* desktop = static_cast<Desktop*>(tizo_record_open(RECORD_DESKTOP));
        /* A full request queue drains as the desktop works through it. */
        while(!desktop_replace_current_app(desktop, "mivo", "timer")) tizo_delay_ms(1);
        tizo_record_close(RECORD_DESKTOP);
        follow->waited_ms = 0;
        tizo_event_loop_timer_start(follow->wait, MIVO_TIMER_APP_POLL_MS);
    }
    follow->request = AppRequest::ShowTimer;
}

void mivo_timer_exit_app(void* context) {
    MivoTimer* timer = timer_of(context);
    tizo_check(timer && timer->app_follow);
    MivoTimerAppFollow* follow = timer->app_follow;
    /* The application already asked for would come up for a run that is over. */
    if(follow->request != AppRequest::None) {
        follow->request = AppRequest::Exit;
        return;
    }
    MivoApp* app = static_cast<MivoApp*>(tizo_record_try_open(MIVO_APP_RECORD));
    if(!app) return;
    mivo_request_exit(app);
    tizo_record_close(MIVO_APP_RECORD);
}

void mivo_timer_app_attach(MivoTimer* timer) {
    tizo_check(timer);
    MivoTimerAppFollow* follow = static_cast<MivoTimerAppFollow*>(tizo_malloc(sizeof(MivoTimerAppFollow)));
    follow->wait = tizo_event_loop_timer_alloc(timer->event_loop, on_wait, TizoEventLoopTimerTypePeriodic, timer);
    follow->request = AppRequest::None;
    follow->config = {};
    follow->waited_ms = 0;
    timer->app_follow = follow;
    timer->engine.hooks.start_app = mivo_timer_start_app;
    timer->engine.hooks.exit_app = mivo_timer_exit_app;
}

} // extern "C"
