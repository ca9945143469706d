/* Our decoder of the heatshrink LZSS bit format: a stream of bits, most significant first; each
 * item is a 1 bit and 8 bits of a literal byte, or a 0 bit, window_sz2 bits of (distance - 1)
 * and lookahead_sz2 bits of (count - 1) of a back-reference into the last 2^window_sz2 bytes
 * output (bytes before the start read as zero). The final byte is padded with zero bits. Input
 * is sunk in pieces and output polled in pieces, so neither needs to be whole. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define HEATSHRINK_MIN_WINDOW_BITS 4
#define HEATSHRINK_MAX_WINDOW_BITS 15
#define HEATSHRINK_MIN_LOOKAHEAD_BITS 3

typedef enum {
    HeatshrinkPollEmpty = 0, /* all input used up; sink more */
    HeatshrinkPollMore = 1, /* the output is full; poll again */
} HeatshrinkPollResult;

typedef enum {
    HeatshrinkFinishDone = 0, /* everything sunk has been output */
    HeatshrinkFinishMore = 1, /* poll again */
} HeatshrinkFinishResult;

typedef struct HeatshrinkDecoder HeatshrinkDecoder;

/* True for the window and look-ahead sizes the format allows. */
bool heatshrink_decoder_params_valid(uint8_t window_sz2, uint8_t lookahead_sz2);
/* The parameters must be valid (a crash otherwise). */
HeatshrinkDecoder* heatshrink_decoder_alloc(uint8_t window_sz2, uint8_t lookahead_sz2);
void heatshrink_decoder_free(HeatshrinkDecoder* decoder);
void heatshrink_decoder_reset(HeatshrinkDecoder* decoder);
/* Takes as much of the input as fits its buffer; *consumed tells how much. */
void heatshrink_decoder_sink(HeatshrinkDecoder* decoder, const uint8_t* input, size_t size, size_t* consumed);
HeatshrinkPollResult heatshrink_decoder_poll(HeatshrinkDecoder* decoder, uint8_t* output, size_t size, size_t* produced);
HeatshrinkFinishResult heatshrink_decoder_finish(HeatshrinkDecoder* decoder);
