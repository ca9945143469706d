#pragma once
// The network library: every area of its API.
#include "mg_core.h"
#include "mg_str.h"
#include "mg_http.h"
#include "mg_fs.h"
#include "mg_ws.h"
#include "mg_mqtt.h"
#include "mg_tls.h"
#include "mg_audit.h"
