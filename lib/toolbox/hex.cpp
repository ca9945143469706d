/*
 * Turns bytes into hexadecimal text: 0x0A 0xFF becomes "0aff", and NULL bytes need length 0.
 */
#include "toolbox.h"

void hex_bytes_to_string(const uint8_t* bytes, size_t length, TizoString* output) {
    tizo_check(output);
    tizo_check(bytes || length == 0);
    tizo_string_reset(output);
    for(size_t i = 0; i < length; i++) tizo_string_cat_printf(output, "%02x", bytes[i]);
}
