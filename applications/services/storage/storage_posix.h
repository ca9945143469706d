/* The POSIX file layer: small integer descriptors over storage File handles, for library code
 * written against the C library's file calls. On the host the C library's own calls cannot be
 * replaced, so a library reaches storage through these calls, or through a stdio stream made by
 * storage_posix_fopen. Paths are storage paths ("/ext/...", "/data/..."). Descriptors are the
 * lowest free number from 0; at most 65535 are open at once. Any thread; each call blocks on
 * storage like the client calls. A descriptor that is not open gives -1 (errno EBADF). */
#pragma once

#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* flags: O_RDONLY, O_WRONLY or O_RDWR with O_CREAT, O_TRUNC, O_APPEND. Waits like
 * storage_file_open while another client holds the path. The descriptor, or -1. */
int storage_posix_open(const char* path, int flags);
/* 0, or -1 for a descriptor that is not open. */
int storage_posix_close(int fd);
/* Bytes moved, short on an error; -1 for a descriptor that is not open. */
ssize_t storage_posix_read(int fd, void* buffer, size_t count);
ssize_t storage_posix_write(int fd, const void* buffer, size_t count);
/* SEEK_SET, SEEK_CUR or SEEK_END; the new position, or -1 (nothing changed) for another whence,
 * a position outside 0..4 GiB - 1 or a failed seek. */
off_t storage_posix_lseek(int fd, off_t offset, int whence);
/* A regular file with its size; 0, or -1 for a descriptor that is not open. */
int storage_posix_fstat(int fd, struct stat* st);
int storage_posix_isatty(int fd);

/* A stdio stream on a storage file, mode as fopen's ("r", "r+", "w", "w+", "a", "a+", with an
 * optional "b"); NULL when the file cannot be opened. fclose closes the descriptor. */
FILE* storage_posix_fopen(const char* path, const char* mode);

#ifdef __cplusplus
}
#endif
