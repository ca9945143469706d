/* Shared by the documents and the settings files: the timer configuration's JSON object. */
#pragma once

#include <cJSON.h>

#include "mivo_timer.h"

/* {"type": ...} with the keys of its mode. The mode must be Infinite, Simple or Interval. */
cJSON* mivo_timer_timer_config_to_json(const MivoTimerConfig* config);
/* True for an object with a known "type" and every key of its mode with the right JSON type. */
bool mivo_timer_timer_config_from_json(const cJSON* object, MivoTimerConfig* config);
