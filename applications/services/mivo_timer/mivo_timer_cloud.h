/* The Mivo timer's cloud copy: its snapshot and its two profiles kept in step over the MQTT
 * link ("mivo/snapshot", "mivo/profiles/mivo", "mivo/profiles/custom", all at QoS 1, under the
 * linked session). */
#pragma once

#include <mqtt.h>

#include "mivo_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Indexed by MivoTimerProfileId. */
extern const char* const mivo_timer_mqtt_topics[MivoTimerProfileIdMax];
#define MIVO_TIMER_MQTT_SNAPSHOT_TOPIC "mivo/snapshot"

/* On the timer's own thread, before its loop runs: the engine's snapshot and profiles go to the
 * cloud from now on, and the cloud's come in. The MQTT callbacks only parse and queue (never
 * waiting for room: the timer's thread may be waiting for "MqttSrv" in a publish meanwhile). */
void mivo_timer_cloud_attach(MivoTimer* timer, Mqtt* mqtt);

#ifdef __cplusplus
}
#endif
