/* The command's end of channel 6, for the command and for the fuzz target that feeds it frames. */
#pragma once

#include <tizo.h>

#include <intercom.h>

#include "crypto_backup_frame.h"

typedef enum : uint8_t {
    CryptoBackupChunksUnknown = 0,
    CryptoBackupChunksAtOffset = 1,
    CryptoBackupChunksInOrder = 2,
} CryptoBackupChunks;

/* Lives for the life of the system in the record "crypto_backup": the link offers no way to
 * close a channel, so a frame may arrive on "IntercomRxSrv" after a run ended; it finds the run
 * inactive and is dropped. */
typedef struct {
    TizoMutex* mutex; /* guards active and the stream buffer's reset */
    bool active;
    TizoStreamBuffer* data; /* the user-data area as it arrives, CRYPTO_BACKUP_AREA_SIZE bytes */
    /* Released by the answer (Ask, Nack, Write) to the request sent last; data chunks only fill
     * the stream. */
    TizoSemaphore* answer;
    volatile uint32_t last_cmd;
    /* Each request's address names it and its answer echoes it: a Write's is its offset, any
     * other request's a tag of CRYPTO_BACKUP_TAG_FIRST and above, beyond every offset. An answer
     * with another address (late, or a copy) is dropped; one with none is taken as the answer. */
    volatile uint32_t awaited_address;
    uint32_t next_tag;
    /* A read's chunks carry their offset in the area: one not at the end of what came (a copy,
     * or late) is dropped. A co-processor may also send them without one (address 0 each, in
     * order): the second chunk of a read tells which kind it is, and one at address 0 there is
     * held until the third shows whether it was the next chunk or a copy of the first. Under
     * mutex. */
    uint32_t read_offset;
    uint8_t chunk_addressing; /* CryptoBackupChunks */
    /* Taken in order, and then a chunk came with an offset (not the one due): the co-processor
     * gives offsets after all, and copies of its first chunk were taken for the next ones. The
     * run's data is wrong, whatever its length. */
    bool chunks_misread;
    bool chunk_held;
    uint8_t held[CRYPTO_BACKUP_CHUNK_SIZE];
    IntercomChannel* channel;
} CryptoBackupLink;

#define CRYPTO_BACKUP_TAG_FIRST 0x10000u


CryptoBackupLink* crypto_backup_link_alloc(void);
/* Only once nothing can call the receive callback any more. */
void crypto_backup_link_free(CryptoBackupLink* link);
/* The channel's receive callback (context: the link), on "IntercomRxSrv". It never waits: data
 * goes into the stream buffer without blocking, and whatever does not fit is dropped with a
 * warning. */
void crypto_backup_link_receive(const uint8_t* frame, size_t size, void* context);
