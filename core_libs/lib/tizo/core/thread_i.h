/* Runtime-internal thread functions. */
#pragma once

/* Creates the reaper queue (from tizo_init). */
void tizo_thread_init(void);
