/* The heap's hooks for the host's test harness, beside memmgr.h. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* For a runtime kept for many runs of one body (a fuzzer's): the mark notes the blocks allocated
 * now, and the release frees every block allocated since that is still allocated, returning their
 * bytes. Only while nothing uses those blocks any more. A block that was allocated at the mark,
 * freed and handed out again at the same place counts as one of the mark's and stays. */
void memmgr_host_mark(void);
size_t memmgr_host_release_since_mark(void);

#ifdef __cplusplus
}
#endif
