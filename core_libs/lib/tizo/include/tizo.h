/* The core runtime: include this to use it. */
#pragma once

#include "core/base.h"
#include "core/check.h"
#include "core/event_loop.h"
#include "core/kernel.h"
#include "core/kernel_objects.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "core/state.h"
#include "core/thread.h"
#include "core/tizo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Before the scheduler: the reaper queue, the log and the record registry. */
void tizo_init(void);
/* Starts the scheduler; returns only if it fails. */
void tizo_run(void);

#ifdef __cplusplus
}
#endif
