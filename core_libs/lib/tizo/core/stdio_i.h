/* The runtime's standard streams, given to the port once (tizo_init, "Init" or the harness). */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void tizo_stdio_init(void);

#ifdef __cplusplus
}
#endif
