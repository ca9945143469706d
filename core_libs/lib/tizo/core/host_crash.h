/* Host only: what the halt after a crash report does. By default the process ends with
 * TIZO_CRASH_EXIT_STATUS; the test harness installs a halt that stops the kernel instead. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*TizoHostCrashHalt)(const char* message);
void tizo_host_set_crash_halt(TizoHostCrashHalt halt);

#ifdef __cplusplus
}
#endif
