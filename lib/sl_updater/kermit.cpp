/*
 * A sender driven by the receiver's answers. kermit_start sends the first packet; after that
 * kermit_feed_serial_data passes each byte to feed_byte, which gathers an answer, process checks
 * it, and on_ack sends the next packet for the current transfer state. One packet is outstanding
 * at a time, so a single transmit buffer is enough and the expected answer number follows from
 * seq_counter. A failure while feeding puts the receiver into its error state, which
 * kermit_reset_state clears.
 */
#include "kermit.h"

#include <tizo.h>

#define TAG "Kermit"

namespace {

constexpr uint8_t kSoh = 1;
constexpr uint8_t kCr = 13;
constexpr uint8_t kQuote = '#';
/* The longest packet built: extended header, the data and its check, the end of line. */
constexpr size_t kTxBufferSize = 7 + KERMIT_MAX_EXT_PACKET_LENGTH + 1;

// Makes a number from 0 to 94 printable: 0 becomes a space, 94 becomes '~'.
uint8_t tochar(uint32_t x) {
    return (uint8_t)(x + 32);
}

// Characters below 32 wrap to a huge number, so feed_byte tests the raw length character as well,
// and masks the sequence number.
uint32_t unchar(uint8_t c) {
    return (uint32_t)c - 32;
}

uint8_t check_of_sum(uint32_t s) {
    // Folds bits 6 and 7 of the sum into the low six: 197 gives 197 + 3 = 200, 200 & 63 = 8, sent
    // as '('. Higher bits of the sum have no effect.
    return tochar((s + ((s & 192) / 64)) & 63);
}

} // namespace

typedef struct {
    // Large enough because an accepted length is at most 94 and three of those characters are not
    // data.
    uint8_t contents[KERMIT_MAX_PACKET_LENGTH];
    uint8_t type;
    kermit_packet_state_t state;
    uint8_t seq;
    uint32_t len; /* data bytes still to come, then the packet's data size */
    // Data bytes stored so far; once it reaches len, on_ack reads it as the size of the answer's
    // data.
    uint32_t size;
    uint8_t checksum;
    // Runs from the length character to the last data byte, without the start mark and the check
    // itself.
    uint32_t sum;
    bool pending; /* complete and not yet processed */
} kermit_rx_t;

struct kermit_t {
    uint32_t max_packet_length;
    uint32_t max_ext_packet_length;
    uint8_t seq_counter;
    kermit_io_t io;
    void* io_context;
    kermit_rx_t rx;
    kermit_file_transfer_state_t file_transfer_state;
    uint8_t* tx;
    uint8_t* chunk;
};

namespace {

bool send(kermit_t* k, size_t size) {
    // A partly sent packet counts as a failure; the rest is not sent later.
    return k->io.comms_send(k->io_context, k->tx, size) == size;
}

uint8_t next_seq(kermit_t* k) {
    uint8_t seq = k->seq_counter;
    // The counter is left one ahead of the packet just numbered, which process relies on; 63 is
    // followed by 0.
    k->seq_counter = (uint8_t)((k->seq_counter + 1) % 64);
    return seq;
}

bool send_short(kermit_t* k, uint8_t type, const uint8_t* data, size_t size) {
    tizo_check(size + 3 <= KERMIT_MAX_PACKET_LENGTH);
    uint8_t* p = k->tx;
    size_t n = 0;
    p[n++] = kSoh;
    // The length counts the sequence, type and check characters besides the data, so an empty
    // packet carries 3.
    p[n++] = tochar((uint32_t)size + 3);
    p[n++] = tochar(next_seq(k));
    p[n++] = type;
    for(size_t i = 0; i < size; i++) p[n++] = data[i];
    // The check covers everything after the start mark: for an empty packet, the three bytes p[1]
    // to p[3].
    p[n] = kermit_block_check(p + 1, n - 1);
    n++;
    p[n++] = kCr;
    return send(k, n);
}

/* The chunk encoded straight into the packet; the caller has sized it to fit. */
bool send_data(kermit_t* k, const uint8_t* chunk, size_t size) {
    uint8_t* p = k->tx;
    // The data goes in first, behind room for the seven header bytes, because its encoded length
    // is known only afterwards and belongs in the header.
    size_t data = 7;
    for(size_t i = 0; i < size; i++) data += kermit_encode_byte(chunk[i], p + data);
    uint32_t length = (uint32_t)(data - 7) + 1;
    tizo_check(length <= k->max_ext_packet_length);
    p[0] = kSoh;
    // A length of 0 marks an extended packet. The real length, data plus check, follows as two
    // base-95 digits: 9023 is sent as 94 and 93, since 94 * 95 + 93 = 9023.
    p[1] = tochar(0);
    p[2] = tochar(next_seq(k));
    p[3] = KERMIT_PACKET_TYPE_DATA;
    p[4] = tochar(length / 95);
    p[5] = tochar(length % 95);
    p[6] = kermit_block_check(p + 1, 5);
    // This check also covers the header's check in p[6], so that one must be written first.
    p[data] = kermit_block_check(p + 1, data - 1);
    p[data + 1] = kCr;
    return send(k, data + 2);
}

bool fail(kermit_t* k) {
    // The error state refuses all further bytes until kermit_reset_state.
    k->rx.state = KERMIT_PACKET_STATE_ERROR;
    return false;
}

bool on_ack(kermit_t* k) {
    kermit_rx_t* rx = &k->rx;
    switch(k->file_transfer_state) {
    case KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS: {
        // The exact size also guarantees that entries 11 and 12, read below, came with this
        // answer.
        if(rx->size != KERMIT_SEND_INIT_SIZE) {
            TIZO_LOG_E(TAG, "Invalid ACK packet size: %ld", (long)rx->size);
            return false;
        }
        uint32_t max_length = unchar(rx->contents[0]);
        // Two base-95 digits: '~' and '~' give 94 * 95 + 94 = 9024, the most accepted below.
        uint32_t max_ext_length = unchar(rx->contents[11]) * 95 + unchar(rx->contents[12]);
        TIZO_LOG_I(TAG, "Established max len: %ld, max ext len: %ld", (long)max_length, (long)max_ext_length);
        /* Lengths that are not printable characters, or too short for one data byte with its
         * prefix and check, would send nothing or garbage; refused ones are not kept, so the
         * chunk size stays one our buffers hold. */
        if(max_length < 3 || max_length > KERMIT_MAX_PACKET_LENGTH || max_ext_length < 3 ||
           max_ext_length > KERMIT_MAX_EXT_PACKET_LENGTH) {
            TIZO_LOG_E(TAG, "Invalid packet lengths from the receiver");
            return false;
        }
        k->max_packet_length = max_length;
        k->max_ext_packet_length = max_ext_length;
        // The state is what the next acknowledgement will trigger: the one for the file name reads
        // the first chunk.
        k->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA;
        return send_short(k, KERMIT_PACKET_TYPE_FILE, reinterpret_cast<const uint8_t*>(KERMIT_FILE_NAME),
            sizeof(KERMIT_FILE_NAME) - 1);
    }
    case KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA: {
        // Each acknowledgement reads and sends one chunk. A read of 0 ends the file, so an empty
        // file goes straight from its name to the end-of-file packet.
        size_t got = k->io.src_file_read(k->io_context, k->chunk, kermit_get_chunk_size(k));
        if(got == 0) {
            TIZO_LOG_I(TAG, "EOF packet");
            k->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF;
            return send_short(k, KERMIT_PACKET_TYPE_EOF, nullptr, 0);
        }
        return send_data(k, k->chunk, got);
    }
    case KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF:
        k->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_BREAK;
        return send_short(k, KERMIT_PACKET_TYPE_BREAK, nullptr, 0);
    case KERMIT_FILE_TRANSFER_STATE_SEND_BREAK:
        k->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_DONE;
        TIZO_LOG_I(TAG, "File transfer done");
        return true;
    default: TIZO_LOG_E(TAG, "Invalid state for ACK packet: %d", (int)k->file_transfer_state); return false;
    }
}

bool process(kermit_t* k) {
    kermit_rx_t* rx = &k->rx;
    rx->pending = false;
    /* The answer's own check: a damaged "N" must not pass for a "Y". */
    if(rx->checksum != check_of_sum(rx->sum)) {
        TIZO_LOG_E(TAG, "Invalid packet check");
        return false;
    }
    // An answer repeats the number of the packet it acknowledges, and seq_counter is already one
    // past it: after packet 63 the counter is 0, and (63 + 1) % 64 matches.
    if((uint8_t)((rx->seq + 1) % 64) != k->seq_counter) {
        TIZO_LOG_E(TAG, "Broken sequencing");
        return false;
    }
    if(rx->type == KERMIT_PACKET_TYPE_NAK) {
        TIZO_LOG_E(TAG, "NAK received");
        return false;
    }
    if(rx->type != KERMIT_PACKET_TYPE_ACK) {
        TIZO_LOG_E(TAG, "Unsupported packet type: '%c' (%02xh)", rx->type >= 32 && rx->type < 127 ? rx->type : '?',
            (unsigned)rx->type);
        return false;
    }
    return on_ack(k);
}

bool feed_byte(kermit_t* k, uint8_t c) {
    kermit_rx_t* rx = &k->rx;
    switch(rx->state) {
    case KERMIT_PACKET_STATE_SOH:
        // Bytes between packets are skipped until a start mark.
        if(c == kSoh) rx->state = KERMIT_PACKET_STATE_LEN;
        return true;
    case KERMIT_PACKET_STATE_LEN: {
        uint32_t len = unchar(c);
        if(c < 32 || len > k->max_packet_length) {
            TIZO_LOG_E(TAG, "Invalid packet length: %u > %lu", (unsigned)(c < 32 ? c : len), (unsigned long)k->max_packet_length);
            return fail(k);
        }
        // This also refuses 0, the mark of an extended packet: answers must be short ones.
        if(len < 3) {
            TIZO_LOG_E(TAG, "Invalid packet length: %u < 3", (unsigned)len);
            return fail(k);
        }
        if(rx->pending) {
            TIZO_LOG_E(TAG, "Packet already allocated but not processed");
            return fail(k);
        }
        // An acknowledgement with 13 parameters has length 16, which leaves 13 data bytes.
        rx->len = len - 3;
        rx->size = 0;
        rx->sum = c;
        rx->state = KERMIT_PACKET_STATE_SEQ;
        return true;
    }
    case KERMIT_PACKET_STATE_SEQ:
        rx->seq = (uint8_t)(unchar(c) & 63);
        rx->sum += c;
        rx->state = KERMIT_PACKET_STATE_TYPE;
        return true;
    case KERMIT_PACKET_STATE_TYPE:
        rx->type = c;
        rx->sum += c;
        // Without data the data state must be skipped, as it stores a byte before comparing the
        // size with len.
        rx->state = rx->len ? KERMIT_PACKET_STATE_DATA : KERMIT_PACKET_STATE_CHECK;
        return true;
    case KERMIT_PACKET_STATE_DATA:
        // A carriage return here means the packet ended before its announced length.
        if(c == kCr) {
            TIZO_LOG_E(TAG, "Invalid end of packet");
            return fail(k);
        }
        rx->contents[rx->size++] = c;
        rx->sum += c;
        if(rx->size == rx->len) rx->state = KERMIT_PACKET_STATE_CHECK;
        return true;
    case KERMIT_PACKET_STATE_CHECK:
        rx->checksum = c;
        rx->state = KERMIT_PACKET_STATE_EOL;
        return true;
    case KERMIT_PACKET_STATE_EOL:
        if(c != kCr) {
            TIZO_LOG_E(TAG, "Invalid end of packet");
            return fail(k);
        }
        // Ready for the next answer before this one is processed; a failure then overrides it with
        // the error state.
        rx->state = KERMIT_PACKET_STATE_SOH;
        rx->pending = true;
        if(!process(k)) return fail(k);
        return true;
    case KERMIT_PACKET_STATE_ERROR:
        TIZO_LOG_E(TAG, "Error state");
        return false;
    }
    TIZO_LOG_E(TAG, "Invalid state: %d", (int)rx->state);
    return fail(k);
}

} // namespace

extern "C" {

kermit_t* kermit_alloc(const kermit_io_t* io, void* io_context) {
    tizo_check(io && io->src_file_read && io->comms_send);
    kermit_t* k = static_cast<kermit_t*>(tizo_malloc(sizeof(kermit_t)));
    // The callbacks are copied, so io may go away after this call; the context is kept as a
    // pointer and must outlive the sender.
    k->io = *io;
    k->io_context = io_context;
    k->tx = static_cast<uint8_t*>(tizo_malloc(kTxBufferSize));
    // 4512 bytes, enough for the largest chunk, (9024 - 1) / 2 = 4511.
    k->chunk = static_cast<uint8_t*>(tizo_malloc(KERMIT_MAX_EXT_PACKET_LENGTH / 2));
    kermit_reset_state(k);
    return k;
}

void kermit_free(kermit_t* kermit) {
    tizo_check(kermit);
    tizo_free(kermit->tx);
    tizo_free(kermit->chunk);
    tizo_free(kermit);
}

// Keeps the callbacks, context and buffers. The file source is not rewound; that is up to the
// caller.
void kermit_reset_state(kermit_t* k) {
    tizo_check(k);
    k->max_packet_length = KERMIT_MAX_PACKET_LENGTH;
    k->max_ext_packet_length = KERMIT_MAX_EXT_PACKET_LENGTH;
    k->seq_counter = 0;
    k->rx = kermit_rx_t{};
    k->rx.state = KERMIT_PACKET_STATE_SOH;
    k->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_IDLE;
}

bool kermit_start(kermit_t* k, uint8_t timeout_seconds) {
    tizo_check(k);
    tizo_check(k->file_transfer_state == KERMIT_FILE_TRANSFER_STATE_IDLE);
    // Set before sending, so even a failed start needs a reset before the next one.
    k->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS;
    // The order is fixed by position: on_ack reads the receiver's limits from the same places, 0,
    // 11 and 12. The time-out stays printable up to 94.
    const uint8_t init[KERMIT_SEND_INIT_SIZE] = {tochar(KERMIT_MAX_PACKET_LENGTH), tochar(timeout_seconds), tochar(0), 64,
        tochar(kCr), kQuote, 'N', '1', ' ', tochar(2), tochar(0), tochar(KERMIT_MAX_EXT_PACKET_LENGTH / 95),
        tochar(KERMIT_MAX_EXT_PACKET_LENGTH % 95)};
    return send_short(k, KERMIT_PACKET_TYPE_INIT, init, sizeof(init));
}

bool kermit_feed_serial_data(kermit_t* k, const uint8_t* bytes, size_t length) {
    tizo_check(k);
    for(size_t i = 0; i < length; i++) {
        // The first failure drops the remaining bytes of the call.
        if(!feed_byte(k, bytes[i])) return false;
    }
    return true;
}

bool kermit_is_active(const kermit_t* k) {
    // An idle or failed sender counts as active too.
    return k->file_transfer_state != KERMIT_FILE_TRANSFER_STATE_DONE;
}

kermit_file_transfer_state_t kermit_get_state(const kermit_t* k) {
    return k->file_transfer_state;
}

// The smallest accepted length, 3, still gives one byte, so a read is not asked for 0 bytes and
// mistaken for the end of the file.
size_t kermit_get_chunk_size(const kermit_t* k) {
    /* The extended length counts the data and the one check character. */
    return (k->max_ext_packet_length - 1) / 2;
}

uint8_t kermit_block_check(const uint8_t* bytes, size_t size) {
    uint32_t s = 0;
    for(size_t i = 0; i < size; i++) s += bytes[i];
    return check_of_sum(s);
}

size_t kermit_encode_byte(uint8_t byte, uint8_t* out) {
    // True for 0 to 31 and 128 to 159. Flipping bit 6 makes 13 into "#M" and keeps the top bit.
    if((byte & 0x60) == 0) {
        out[0] = kQuote;
        out[1] = (uint8_t)(byte ^ 64);
        return 2;
    }
    if(byte == 127) {
        out[0] = kQuote;
        out[1] = '?';
        return 2;
    }
    // The prefix itself is doubled, or the receiver would take it as the start of a control pair.
    if(byte == kQuote) {
        out[0] = kQuote;
        out[1] = kQuote;
        return 2;
    }
    out[0] = byte;
    return 1;
}

} // extern "C"
