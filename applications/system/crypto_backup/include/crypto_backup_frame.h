/* The 524-byte frames of channel 6, little-endian: cmd, address, data_size, 512 bytes of data.
 * Reading one needs no runtime. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define CRYPTO_BACKUP_CHUNK_SIZE 512
#define CRYPTO_BACKUP_FRAME_SIZE (12 + CRYPTO_BACKUP_CHUNK_SIZE)

typedef enum : uint32_t {
    CryptoBackupCmdRead = 0,
    CryptoBackupCmdWrite = 1,
    CryptoBackupCmdNwpInit = 2,
    CryptoBackupCmdNwpDeinit = 3,
    CryptoBackupCmdUserDataWipe = 4,
    CryptoBackupCmdAsk = 5,
    CryptoBackupCmdNack = 6,
} CryptoBackupCmd;

typedef enum {
    CryptoBackupFrameKindData, /* a chunk of the user-data area */
    CryptoBackupFrameKindAnswer, /* Ask, Nack or Write: the answer to a request */
    CryptoBackupFrameKindWrongSize,
    CryptoBackupFrameKindOversizedChunk, /* a Read whose data_size is over 512 */
    CryptoBackupFrameKindUnknown, /* a command the co-processor never sends */
} CryptoBackupFrameKind;

typedef struct {
    uint32_t cmd;
    uint32_t address;
    uint32_t data_size;
    const uint8_t* data; /* into the frame */
} CryptoBackupEvent;

/* What a frame from the co-processor is; the fields are filled whenever the size is right. */
CryptoBackupFrameKind crypto_backup_frame_parse(const uint8_t* frame, size_t size, CryptoBackupEvent* parsed);
