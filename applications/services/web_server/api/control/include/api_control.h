/* Device control areas of the REST API, each forwarding to one service on the web server's
 * thread: "audio" (play a user sound, stop, volume), "ble" (on, off, status, forget the bond),
 * "name" (the device name), "time" (the clock, the zone, the zone list) and "smart_home" (Matter
 * pairing and the on/off switch). Audio, name and time wait for their service, which answers
 * within its own time-out; the radios' requests (ble, smart_home) never hold the thread: they are
 * started on the service and answered once it is done ("Radio not ready", 503, at once while the
 * radio cannot be reached). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter.h>
#include <web_rest.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The "volume" query value: 0..100 read as an unsigned number of at most 4 characters. Pure. */
bool api_control_parse_volume(const char* text, unsigned* volume);
/* The switch body {"state": boolean, "startup": text}, each optional; false when it is not an
 * object or carries neither. Pure. */
bool api_control_parse_switch(const char* body, size_t size, bool* has_state, bool* state, bool* has_startup,
    MatterSwitchStartupMode* startup);

void* api_audio_alloc(void);
bool api_audio_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context);
void* api_ble_alloc(void);
bool api_ble_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context);
void* api_time_alloc(void);
bool api_time_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context);
bool api_name_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context);
void* api_smart_home_alloc(void);
bool api_smart_home_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context);

#ifdef __cplusplus
}
#endif
