/* A heatshrink encoder for the tests of the decoder, written from the bit format: there is no
 * encoder packaged to test against. */
#pragma once

#include <cstdint>
#include <vector>

/* Greedy longest match in the window, a back-reference whenever it is shorter in bits than the
 * literals it replaces. */
std::vector<uint8_t> heatshrink_encode(const std::vector<uint8_t>& in, unsigned window_bits, unsigned lookahead_bits);
