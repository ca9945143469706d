/*
 * Sorts a raw frame by size and command, and points its data field into the caller's buffer rather
 * than copying it.
 */
#include "crypto_backup_frame.h"

namespace {

// Built byte by byte, so neither alignment nor host byte order matters: 00 02 00 00 gives 512.
uint32_t get_u32(const uint8_t* at) {
    return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

} // namespace

CryptoBackupFrameKind crypto_backup_frame_parse(const uint8_t* frame, size_t size, CryptoBackupEvent* parsed) {
    // Nothing is read or filled in at a wrong size.
    if(size != CRYPTO_BACKUP_FRAME_SIZE) return CryptoBackupFrameKindWrongSize;
    parsed->cmd = get_u32(frame);
    parsed->address = get_u32(frame + 4);
    parsed->data_size = get_u32(frame + 8);
    parsed->data = frame + 12;
    switch(parsed->cmd) {
    case CryptoBackupCmdRead:
        return parsed->data_size > CRYPTO_BACKUP_CHUNK_SIZE ? CryptoBackupFrameKindOversizedChunk : CryptoBackupFrameKindData;
    case CryptoBackupCmdWrite:
    case CryptoBackupCmdAsk:
    case CryptoBackupCmdNack: return CryptoBackupFrameKindAnswer;
    default: return CryptoBackupFrameKindUnknown;
    }
}
