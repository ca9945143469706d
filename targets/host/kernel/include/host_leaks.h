/* The host's leak check (LeakSanitizer, in the sanitized build) and the boards it abandons. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Memory given up whole without being torn down: a stopped board's heap and the live frames of
 * its stopped tasks. Under LeakSanitizer what its pointer-sized words point to on the C++ heap,
 * and all that reaches from there, is abandoned with it and not reported as a leak; a block lost
 * otherwise still is. Called before the memory is wiped or unmapped. Elsewhere a no-op. */
void host_kernel_keep_referents(const void* start, size_t size);

#ifdef __cplusplus
}
#endif
