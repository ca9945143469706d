/* A Kermit file sender for the co-processor's boot loader: Send-Init with long packets, the file
 * name, the data in extended packets, end of file and break, each acknowledged before the next.
 * There is no retransmission: a NAK, a broken or unexpected answer ends the transfer, and the
 * caller starts again (the flasher at a lower line rate). Runs on the caller's thread; the
 * callbacks are called from kermit_start and kermit_feed_serial_data. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    /* Up to length bytes of the file into buffer; 0 at its end. */
    size_t (*src_file_read)(void* context, uint8_t* buffer, size_t length);
    /* The bytes onto the line; returns how many were sent. */
    size_t (*comms_send)(void* context, const uint8_t* bytes, size_t length);
} kermit_io_t;

typedef enum {
    KERMIT_PACKET_TYPE_INIT = 'S',
    KERMIT_PACKET_TYPE_DATA = 'D',
    KERMIT_PACKET_TYPE_EOF = 'Z',
    KERMIT_PACKET_TYPE_ACK = 'Y',
    KERMIT_PACKET_TYPE_NAK = 'N',
    KERMIT_PACKET_TYPE_BREAK = 'B',
    KERMIT_PACKET_TYPE_FILE = 'F',
} kermit_packet_type_t;

typedef enum {
    KERMIT_FILE_TRANSFER_STATE_IDLE = 0,
    KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS = 1,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_NAME = 2,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA = 3,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF = 4,
    KERMIT_FILE_TRANSFER_STATE_SEND_BREAK = 5,
    KERMIT_FILE_TRANSFER_STATE_DONE = 6,
} kermit_file_transfer_state_t;

typedef enum {
    KERMIT_PACKET_STATE_SOH = 0,
    KERMIT_PACKET_STATE_LEN = 1,
    KERMIT_PACKET_STATE_SEQ = 2,
    KERMIT_PACKET_STATE_TYPE = 3,
    KERMIT_PACKET_STATE_DATA = 4,
    KERMIT_PACKET_STATE_CHECK = 5,
    KERMIT_PACKET_STATE_EOL = 6,
    KERMIT_PACKET_STATE_ERROR = 7,
} kermit_packet_state_t;

#define KERMIT_MAX_PACKET_LENGTH 94u
#define KERMIT_MAX_EXT_PACKET_LENGTH 9024u
#define KERMIT_SEND_INIT_SIZE 13u
#define KERMIT_FILE_NAME "FIRMWA.RPS"

typedef struct kermit_t kermit_t;

kermit_t* kermit_alloc(const kermit_io_t* io, void* io_context);
void kermit_free(kermit_t* kermit);
/* Back to IDLE with the lengths and the sequence of a fresh sender; the receiver forgets any
 * broken packet. */
void kermit_reset_state(kermit_t* kermit);
/* Sends Send-Init; only from IDLE (a crash otherwise). False when it could not be sent whole. */
bool kermit_start(kermit_t* kermit, uint8_t timeout_seconds);
/* Bytes from the receiver; each complete answer moves the transfer on. False on any error, and
 * for every byte after one until the sender is reset. */
bool kermit_feed_serial_data(kermit_t* kermit, const uint8_t* bytes, size_t length);
/* True until the transfer is DONE. */
bool kermit_is_active(const kermit_t* kermit);
kermit_file_transfer_state_t kermit_get_state(const kermit_t* kermit);
/* The raw file bytes each data packet carries: so many that a chunk of bytes that all need the
 * control prefix still fits the receiver's longest packet with its check character. */
size_t kermit_get_chunk_size(const kermit_t* kermit);

/* Kermit's single-character block check of the bytes. */
uint8_t kermit_block_check(const uint8_t* bytes, size_t size);
/* The control-prefix encoding of one file byte into out (1 or 2 bytes); returns the count. */
size_t kermit_encode_byte(uint8_t byte, uint8_t* out);

#ifdef __cplusplus
}
#endif
