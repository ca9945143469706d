/* The host's side of the core port, for the test harness. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* What the halt after a crash report does: by default the process runs the kernel's halt hooks
 * and ends with TIZO_CRASH_EXIT_STATUS; the test harness installs a halt that stops the kernel
 * instead (NULL gives the default back). message is the report's reason. */
typedef void (*HostPortCrashHalt)(const char* message);
void host_port_set_crash_halt(HostPortCrashHalt halt);

#ifdef __cplusplus
}
#endif
