/*
 * Decodes a heatshrink bit stream as a state machine that can stop between any two fields. Sink
 * copies compressed bytes into a small buffer; poll takes fields from it bit by bit and sends each
 * decoded byte to both the output and the window that later back-references read. Callers
 * alternate the two: sink until it takes no more, poll until it reports empty. After the last
 * input, finish tells whether another poll is due. Reset must come before a new stream.
 */
#include <cstring>

#include <tizo.h>

#include "heatshrink_i.h"

namespace {

/* Sunk input not yet turned into bits. */
constexpr size_t kInputBuffer = 256;

// The field to be taken next. It outlives a poll, so an item may be split over several sinks.
enum class State : uint8_t {
    Tag,
    Literal,
    Index,
    Count,
    Copy,
};

} // namespace

struct HeatshrinkDecoder {
    uint8_t window_sz2;
    uint8_t lookahead_sz2;
    uint8_t* window;
    size_t head; /* bytes output since the reset; the window position is head & mask */
    uint8_t input[kInputBuffer];
    size_t input_size;
    size_t input_index;
    uint8_t current_byte;
    uint8_t bits_left; /* unread bits of current_byte */
    State state;
    // Up to 2^15 = 32768, which still fits 16 bits.
    uint16_t distance;
    uint16_t count;
};

namespace {

// With 3 bits left of the current byte and 2 bytes unread, 3 + 16 = 19.
size_t bits_available(const HeatshrinkDecoder* d) {
    return d->bits_left + 8 * (d->input_size - d->input_index);
}

/* n bits, or -1 without taking any when fewer are there. */
int32_t take_bits(HeatshrinkDecoder* d, uint8_t n) {
    // Because nothing is taken, poll can stay in its state and ask for the same field again after
    // the next sink.
    if(bits_available(d) < n) return -1;
    int32_t value = 0;
    for(uint8_t i = 0; i < n; i++) {
        if(d->bits_left == 0) {
            d->current_byte = d->input[d->input_index++];
            d->bits_left = 8;
        }
        d->bits_left--;
        value = (value << 1) | ((d->current_byte >> d->bits_left) & 1);
    }
    // An emptied buffer starts over at the front, giving the next sink its full room without a
    // move. Bits still unread are kept in current_byte.
    if(d->input_index == d->input_size) {
        d->input_index = 0;
        d->input_size = 0;
    }
    return value;
}

// Does not check for room: the caller makes sure that *produced is below the output size.
void emit(HeatshrinkDecoder* d, uint8_t byte, uint8_t* output, size_t* produced) {
    output[(*produced)++] = byte;
    d->window[d->head & ((1u << d->window_sz2) - 1)] = byte;
    d->head++;
}

} // namespace

bool heatshrink_decoder_params_valid(uint8_t window_sz2, uint8_t lookahead_sz2) {
    return window_sz2 >= HEATSHRINK_MIN_WINDOW_BITS && window_sz2 <= HEATSHRINK_MAX_WINDOW_BITS &&
           lookahead_sz2 >= HEATSHRINK_MIN_LOOKAHEAD_BITS && lookahead_sz2 < window_sz2;
}

HeatshrinkDecoder* heatshrink_decoder_alloc(uint8_t window_sz2, uint8_t lookahead_sz2) {
    tizo_check(heatshrink_decoder_params_valid(window_sz2, lookahead_sz2));
    HeatshrinkDecoder* d = static_cast<HeatshrinkDecoder*>(tizo_malloc(sizeof(HeatshrinkDecoder)));
    d->window_sz2 = window_sz2;
    d->lookahead_sz2 = lookahead_sz2;
    d->window = static_cast<uint8_t*>(tizo_malloc((size_t)1 << window_sz2));
    heatshrink_decoder_reset(d);
    return d;
}

void heatshrink_decoder_free(HeatshrinkDecoder* decoder) {
    tizo_check(decoder);
    tizo_free(decoder->window);
    tizo_free(decoder);
}

void heatshrink_decoder_reset(HeatshrinkDecoder* decoder) {
    tizo_check(decoder);
    // Without this, a reference to before the start would read bytes of the previous stream
    // instead of zeros.
    memset(decoder->window, 0, (size_t)1 << decoder->window_sz2);
    decoder->head = 0;
    decoder->input_size = 0;
    decoder->input_index = 0;
    // With no bits left, current_byte is loaded before it is read again, so it needs no clearing.
    decoder->bits_left = 0;
    decoder->state = State::Tag;
    decoder->distance = 0;
    decoder->count = 0;
}

void heatshrink_decoder_sink(HeatshrinkDecoder* decoder, const uint8_t* input, size_t size, size_t* consumed) {
    tizo_check(decoder);
    tizo_check(input || size == 0);
    // Unread bytes move to the front to free the room behind them: with 200 of 256 bytes read, 56
    // move and 200 fit. When nothing has been read from a full buffer, the sink takes 0 bytes.
    if(decoder->input_index > 0) {
        decoder->input_size -= decoder->input_index;
        memmove(decoder->input, decoder->input + decoder->input_index, decoder->input_size);
        decoder->input_index = 0;
    }
    size_t room = kInputBuffer - decoder->input_size;
    size_t take = size < room ? size : room;
    memcpy(decoder->input + decoder->input_size, input, take);
    decoder->input_size += take;
    if(consumed) *consumed = take;
}

HeatshrinkPollResult heatshrink_decoder_poll(HeatshrinkDecoder* decoder, uint8_t* output, size_t size, size_t* produced) {
    tizo_check(decoder);
    tizo_check(output || size == 0);
    HeatshrinkDecoder* d = decoder;
    size_t out = 0;
    const size_t mask = ((size_t)1 << d->window_sz2) - 1;
    while(out < size) {
        int32_t bits;
        switch(d->state) {
        case State::Tag:
            bits = take_bits(d, 1);
            if(bits < 0) goto empty;
            d->state = bits ? State::Literal : State::Index;
            break;
        case State::Literal:
            bits = take_bits(d, 8);
            if(bits < 0) goto empty;
            emit(d, (uint8_t)bits, output, &out);
            d->state = State::Tag;
            break;
        case State::Index:
            bits = take_bits(d, d->window_sz2);
            if(bits < 0) goto empty;
            d->distance = (uint16_t)(bits + 1);
            d->state = State::Count;
            break;
        case State::Count:
            bits = take_bits(d, d->lookahead_sz2);
            if(bits < 0) goto empty;
            d->count = (uint16_t)(bits + 1);
            d->state = State::Copy;
            break;
        case State::Copy:
            // One byte at a time, since a copy may read bytes it has just written: distance 1 and
            // count 5 repeat the last byte five times. When the output fills first, count and
            // distance wait for the next poll.
            while(d->count > 0 && out < size) {
                // The subtraction may wrap below zero, but the mask still finds the slot: head 2,
                // distance 5 and mask 15 give 13.
                emit(d, d->window[(d->head - d->distance) & mask], output, &out);
                d->count--;
            }
            if(d->count == 0) d->state = State::Tag;
            break;
        }
    }
    if(produced) *produced = out;
    return HeatshrinkPollMore;
empty:
    if(produced) *produced = out;
    return HeatshrinkPollEmpty;
}

HeatshrinkFinishResult heatshrink_decoder_finish(HeatshrinkDecoder* decoder) {
    tizo_check(decoder);
    HeatshrinkDecoder* d = decoder;
    // A copy under way still owes at least one byte and needs no input for it.
    if(d->state == State::Copy) return HeatshrinkFinishMore;
    /* More only when a poll can take the next field, so that poll and finish cannot loop; what
     * is left is then the zero padding of the last byte. */
    size_t needed = 1;
    // The shortest back-reference takes 1 + 4 + 3 = 8 bits, so at most 7 bits of padding never
    // make an item. With a window of 8 bits and 3 padding bits, a poll takes one as a tag, and the
    // 2 left are fewer than the 8 needed: done.
    if(d->state == State::Literal) needed = 8;
    if(d->state == State::Index) needed = d->window_sz2;
    if(d->state == State::Count) needed = d->lookahead_sz2;
    return bits_available(d) >= needed ? HeatshrinkFinishMore : HeatshrinkFinishDone;
}
