/* The network library bound to the system: its clock is the kernel tick, its random bytes come
 * from the hardware generator, its log lines go to the system log, its heap is the firmware's,
 * and its files are the storage service's (mg_fs_tavrik). On the host it also waits for socket
 * readiness the way an interrupt-driven stack would: the polling task blocks on a kernel
 * semaphore that a host thread gives when a socket is ready, so other tasks run meanwhile. */
#pragma once

#include <mongoose.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the library's log level to info. Before the first manager exists (network start-up). */
void mg_init_early(void);

/* Stat, list, open, close, read, write, seek, rename, remove, mkdir on the storage service; each
 * call opens the record "storage" for its duration and blocks on the service. */
extern struct mg_fs mg_fs_tavrik;
struct mg_fs* http_fs_get(void);
/* The table's close with its outcome, which the table's own close cannot return: false when the
 * last write-out (the tail of the data, the size) failed. The handle is freed either way. */
bool http_fs_close(void* fd);
/* A whole file through that table as a new heap block with a NUL after it (*size bytes before
 * it), or NULL when it is missing, empty, larger than max_size or cannot be read whole. */
char* http_fs_read_whole(const char* path, size_t max_size, size_t* size);

#ifdef __cplusplus
}
#endif
