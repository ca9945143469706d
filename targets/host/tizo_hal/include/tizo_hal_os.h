/* The kernel's hooks into the hardware layer. On the board the SysTick interrupt drives the
 * kernel's tick and the idle task sleeps here; on the host the kernel keeps its own tick (real
 * or virtual) and its idle task waits for work itself, so only the start-up remains. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Logs "Init OK". */
void tizo_hal_os_init(void);

#ifdef __cplusplus
}
#endif
