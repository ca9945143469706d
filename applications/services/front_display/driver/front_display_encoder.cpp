/*
 * Turns frames and configuration commands into the byte stream for the LED driver chain, where
 * each clock takes two bits: data on the even one, latch on the odd one. A frame goes through two
 * tables that must be built beforehand, one giving the pixel for each place in the stream and one
 * turning channel bytes into PWM values. Frames and commands share the same word encoder and
 * differ in how long the latch stays high at the end.
 */
#include <math.h>
#include <string.h>

#include "front_display_driver_i.h"

namespace {

/* Spreads a nibble over the even bit positions of a byte (the data line); the odd ones carry
 * the latch line. */
const uint8_t interleave_lut[16] = {
    0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15, 0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55,
};

// About 2.86, so a channel value of 128 comes out at roughly 14 % of full scale.
constexpr float kGamma = 1.0f / 0.35f;

/* Latch for the last n clocks of a word: clock k counted back from the end is bit 2k + 1 of
 * the word's four bytes taken as one big-endian group. */
void set_latch(uint8_t* word, uint8_t latch_clocks) {
    // Five clocks set bits 1, 3, 5 and 7 of the last byte (0xAA) and bit 1 of the one before
    // (0x02). The count must not exceed 16, or the index falls below the word's first byte.
    for(uint8_t k = 0; k < latch_clocks; k++) {
        word[3 - k / 4] |= (uint8_t)(1u << (2 * (k % 4) + 1));
    }
}

} // namespace

extern "C" {

const LedDriverConfigStep front_display_driver_config[FRONT_DISPLAY_DRIVER_CONFIG_STEPS] = {
    {LedDriverCmdWriteCfg1, {0x1730, 0x1730, 0x1730}},
    {LedDriverCmdWriteCfg2, {0x7FFF, 0x73FF, 0x5FFF}},
    {LedDriverCmdWriteCfg3, {0x41F7, 0x41F7, 0x41F7}},
    {LedDriverCmdWriteCfg4, {0x4001, 0x4001, 0x4001}},
    {LedDriverCmdEnOp, {0, 0, 0}},
};

const uint8_t front_display_scan_order[FRONT_DISPLAY_SCAN_LINES] = {
    0x11, 0x09, 0x19, 0x05, 0x15, 0x0D, 0x1D, 0x02, 0x12, 0x0A, 0x1A, 0x06,
    0x16, 0x0E, 0x1E, 0x40, 0x50, 0x48, 0x58, 0x44, 0x54, 0x4C, 0x5C, 0x01,
};

// The three pixels of a transfer share a row and lie 24 columns apart: p = 0, 1, 2 give x = 48,
// 24, 0 in row 15. Sixteen transfers visit rows 15 down to 8, then 0 to 7, before x moves on by
// one.
void front_display_driver_build_index_lut(uint16_t* index_lut) {
    for(uint32_t p = 0; p < FRONT_DISPLAY_DRIVER_PIXELS; p++) {
        uint32_t r = (p / 3) % 16;
        uint32_t c = p % 3;
        uint32_t y = r >= 8 ? r - 8 : 15 - r;
        uint32_t x = p / 48 + 48 - 24 * c;
        index_lut[p] = (uint16_t)(FRONT_DISPLAY_DRIVER_WIDTH * y + x);
    }
}

void front_display_driver_build_gamma_lut(uint16_t* gamma_lut, uint8_t brightness) {
    if(brightness > 100) brightness = 100;
    // Multiplying first keeps the precision and still fits 32 bits; 50 percent gives 32767.
    uint32_t scale = (uint32_t)brightness * 65535u / 100u;
    for(uint32_t i = 0; i < 256; i++) {
        float value = (float)scale * powf((float)i / 255.0f, kGamma);
        gamma_lut[i] = (uint16_t)value;
    }
}

// Highest nibble first: 0x1730 with four latch clocks becomes 0x01, 0x15, 0x05, 0xAA.
void front_display_driver_encode_word(uint8_t* out, uint16_t data, uint8_t latch_clocks) {
    out[0] = interleave_lut[(data >> 12) & 0xF];
    out[1] = interleave_lut[(data >> 8) & 0xF];
    out[2] = interleave_lut[(data >> 4) & 0xF];
    out[3] = interleave_lut[data & 0xF];
    set_latch(out, latch_clocks);
}

void front_display_driver_encode_frame(
    uint8_t* out, const uint8_t* frame, const uint16_t* gamma_lut, const uint16_t* index_lut) {
    const uint16_t* position = index_lut;
    for(uint32_t t = 0; t < FRONT_DISPLAY_DRIVER_TRANSFERS; t++) {
        uint8_t* transfer = out + t * FRONT_DISPLAY_DRIVER_TRANSFER_BYTES;
        uint8_t* word = transfer;
        for(uint32_t k = 0; k < 3; k++, position++) {
            const uint8_t* pixel = frame + (size_t)*position * 3;
            // Shortcut for black: entry 0 of the gamma table is 0 at any brightness, so full
            // encoding would give the same zero bytes.
            if((pixel[0] | pixel[1] | pixel[2]) == 0) {
                memset(word, 0, 3 * FRONT_DISPLAY_DRIVER_WORD_BYTES);
                word += 3 * FRONT_DISPLAY_DRIVER_WORD_BYTES;
                continue;
            }
            for(uint32_t b = 0; b < 3; b++, word += FRONT_DISPLAY_DRIVER_WORD_BYTES) {
                front_display_driver_encode_word(word, gamma_lut[pixel[b]], 0);
            }
        }
        // Set after the pixels are written, because the black shortcut would clear it.
        set_latch(transfer + FRONT_DISPLAY_DRIVER_TRANSFER_BYTES - FRONT_DISPLAY_DRIVER_WORD_BYTES, LedDriverCmdDataLatch);
    }
}

void front_display_driver_encode_command(uint8_t* out, LedDriverCommand command, const uint16_t* values) {
    // This word plus the nine below make up the 40 command bytes.
    front_display_driver_encode_word(out, 0, LedDriverCmdPreactive);
    uint32_t n = command;
    uint8_t* word = out + FRONT_DISPLAY_DRIVER_WORD_BYTES;
    for(uint32_t group = 0; group < 3; group++) {
        bool last_group = group == 2;
        for(uint32_t i = 0; i < 3; i++, word += FRONT_DISPLAY_DRIVER_WORD_BYTES) {
            /* value 2 first, value 0 last: the word sent last stays in the nearest chip. */
            uint32_t latch = 0;
            // Only the end of the last group carries the latch. A count above 16 would spill into
            // the word before: 20 gives 16 clocks in the last word and 4 in the previous one.
            if(last_group) {
                if(i == 2) latch = n < 16 ? n : 16;
                if(i == 1 && n > 16) latch = (n < 32 ? n : 32) - 16;
                if(i == 0 && n > 32) latch = n - 32;
            }
            front_display_driver_encode_word(word, values[2 - i], (uint8_t)latch);
        }
    }
}

} // extern "C"
