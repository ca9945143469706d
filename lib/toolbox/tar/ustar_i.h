/* Our tar core: reads and writes the POSIX ustar format over four I/O callbacks. Reading also
 * takes GNU long names ('L' entries) and pax extended headers ("path" and "size"), so that what
 * GNU tar writes in any of its formats can be read; writing gives plain ustar, with a pax header
 * for a name that does not fit the ustar name and prefix fields. The reader moves forward only,
 * apart from a rewind to the start. */
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef enum {
    UstarOk = 0,
    UstarErrorRead = -1,
    UstarErrorWrite = -2,
    UstarErrorSeek = -3,
    UstarErrorBadChecksum = -4,
    UstarErrorEnd = -5, /* the end-of-archive block */
    UstarErrorTooLong = -6, /* a name or an extended header beyond the limits below */
    UstarErrorBadRequest = -7, /* a call that does not fit the state (data beyond the entry) */
    UstarErrorBadHeader = -8, /* an extended header that does not parse */
} UstarResult;

typedef enum : char {
    UstarTypeFile = '0',
    UstarTypeHardLink = '1',
    UstarTypeSymLink = '2',
    UstarTypeCharDevice = '3',
    UstarTypeBlockDevice = '4',
    UstarTypeDirectory = '5',
    UstarTypeFifo = '6',
} UstarType;

/* Longest entry name, and largest extended header data, that is read. */
#define USTAR_NAME_MAX 1023
#define USTAR_EXTENDED_MAX 65536
#define USTAR_BLOCK 512

typedef struct {
    /* Each answers UstarOk or its error; read and write move exactly size bytes. */
    int (*read)(void* context, void* data, size_t size);
    int (*write)(void* context, const void* data, size_t size);
    int (*seek)(void* context, uint64_t position);
    int (*close)(void* context);
    void* context;
} UstarIo;

typedef struct {
    char name[USTAR_NAME_MAX + 1];
    uint64_t size;
    uint32_t mode;
    uint64_t mtime;
    char type; /* UstarType; '\0' (old archives) is a file too */
} UstarHeader;

typedef struct {
    UstarIo io;
    uint64_t io_position; /* where the I/O stands */
    uint64_t header_position; /* the entry being read, or where the next header is written */
    uint64_t data_position; /* its data */
    uint64_t data_size;
    uint64_t data_done; /* bytes of the entry's data read or written */
    bool in_entry; /* writing: a file header was written and not yet finished */
} Ustar;

void ustar_init(Ustar* tar, const UstarIo* io);
/* Calls the I/O close. */
int ustar_close(Ustar* tar);

/* The entry at the current position, extended headers applied; UstarErrorEnd at the end. */
int ustar_read_header(Ustar* tar, UstarHeader* header);
/* Reads exactly size bytes of the current entry's data (UstarErrorBadRequest beyond it). */
int ustar_read_data(Ustar* tar, void* data, size_t size);
/* Moves to the entry after the current one. */
int ustar_next(Ustar* tar);
int ustar_rewind(Ustar* tar);

int ustar_write_file_header(Ustar* tar, const char* name, uint64_t size, uint64_t mtime);
int ustar_write_dir_header(Ustar* tar, const char* name, uint64_t mtime);
/* At most the bytes still missing from the entry. */
int ustar_write_data(Ustar* tar, const void* data, size_t size);
/* Pads the entry to a whole block; UstarErrorBadRequest when data was missing (filled with
 * zeros). */
int ustar_finish_entry(Ustar* tar);
/* The end-of-archive blocks. */
int ustar_finalize(Ustar* tar);
