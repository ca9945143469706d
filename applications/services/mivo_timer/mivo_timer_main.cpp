/* The service's thread in the firmware: the timer wired to its peers (the cloud, Matter, the status
 * lights and the Mivo application). Apart from the rest of the service, so that its tests, which
 * run the timer on a clock and peers of their own, do without the application and the desktop. */
#include <tizo_hal_rtc.h>

#include "mivo_timer_app.h"
#include "mivo_timer_cloud.h"
#include "mivo_timer_documents.h"
#include "mivo_timer_i.h"
#include "mivo_timer_lights.h"
#include "mivo_timer_matter.h"

namespace {

/* UTC milliseconds of the real-time clock. */
int64_t rtc_now_ms(void* context) {
    UNUSED(context);
    return (int64_t)tizo_hal_rtc_get_timestamp_ms();
}

bool settings_load(MivoTimerProfileId profile_id, MivoTimerSettings* settings) {
    return mivo_timer_settings_load(settings, profile_id);
}

bool settings_load_over(MivoTimerProfileId profile_id, MivoTimerSettings* settings, const MivoTimerSettings* base) {
    return mivo_timer_settings_load_over(settings, base, profile_id);
}

} // namespace

extern "C" int32_t mivo_timer_srv(void* context) {
    UNUSED(context);
    const MivoTimerClock clock = {rtc_now_ms, nullptr};
    /* Both profiles come from their settings files, so they outlive a restart. */
    const MivoTimerSettingsStore store = {settings_load, settings_load_over, mivo_timer_save_settings};
    MivoTimer* timer = mivo_timer_alloc(&clock, &store);
    mivo_timer_cloud_attach(timer, static_cast<Mqtt*>(tizo_record_open(RECORD_MQTT)));
    mivo_timer_matter_attach(timer, static_cast<Matter*>(tizo_record_open(RECORD_MATTER)));
    mivo_timer_lights_attach(timer, static_cast<StatusLights*>(tizo_record_open("status_lights")));
    mivo_timer_app_attach(timer);
    tizo_event_loop_run(timer->event_loop);
    tizo_crash("MivoTimer event loop stopped");
}
