/*
 * Turns a byte vector into a bit stream in one greedy pass, most significant bit first, where each
 * step emits either a tagged literal or a tagged back-reference.
 */
#include "heatshrink_encoder.h"

#include <cstddef>

using Bytes = std::vector<uint8_t>;

Bytes heatshrink_encode(const Bytes& in, unsigned window_bits, unsigned lookahead_bits) {
    Bytes out;
    uint32_t accumulator = 0;
    unsigned count = 0;
    auto put = [&](uint32_t value, unsigned bits) {
        for(unsigned i = bits; i-- > 0;) {
            accumulator = (accumulator << 1) | ((value >> i) & 1);
            if(++count == 8) {
                out.push_back((uint8_t)accumulator);
                accumulator = 0;
                count = 0;
            }
        }
    };
    size_t window = (size_t)1 << window_bits;
    size_t max_length = (size_t)1 << lookahead_bits;
    for(size_t pos = 0; pos < in.size();) {
        size_t best_length = 0, best_distance = 0;
        for(size_t distance = 1; distance <= window && distance <= pos; distance++) {
            size_t length = 0;
            // The compared source may run on past pos, so a match can be longer than its distance,
            // as in a run of zeros.
            while(length < max_length && pos + length < in.size() && in[pos + length] == in[pos - distance + length]) {
                length++;
            }
            if(length > best_length) {
                best_length = length;
                best_distance = distance;
            }
        }
        // A literal costs 9 bits and a reference 1 + window_bits + lookahead_bits. With 12 and 5
        // that is 18, so two matching bytes (18) stay literals and three (27) become a reference.
        if(best_length * 9 > 1 + window_bits + lookahead_bits) {
            put(0, 1);
            put((uint32_t)(best_distance - 1), window_bits);
            put((uint32_t)(best_length - 1), lookahead_bits);
            pos += best_length;
        } else {
            put(1, 1);
            put(in[pos], 8);
            pos++;
        }
    }
    // Zero bits fill up the last partial byte.
    if(count) put(0, 8 - count);
    return out;
}
