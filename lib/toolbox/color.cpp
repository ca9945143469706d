#include "toolbox.h"

#include <cstring>

Color color_hex_to_rgb(uint32_t hex) {
    tizo_check(hex < 0x1000000u);
    return color_hexa_to_rgb((hex << 8) | 0xFFu);
}

Color color_hexa_to_rgb(uint32_t hexa) {
    Color color;
    color.r = (uint8_t)(hexa >> 24);
    color.g = (uint8_t)(hexa >> 16);
    color.b = (uint8_t)(hexa >> 8);
    color.a = (uint8_t)hexa;
    return color;
}

bool color_parse_hexa_string(const char* text, Color* out) {
    tizo_check(text);
    tizo_check(out);
    if(strlen(text) != 9) return false;
    /* Every one of the eight must be a digit: the integer parser would also take a "0x" prefix,
     * leading blanks and a sign, and read a shorter number. */
    for(size_t i = 1; i < 9; i++) {
        char c = text[i];
        bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if(!digit) return false;
    }
    uint32_t value = 0;
    char* end = nullptr;
    if(strint_to_uint32(text + 1, &end, &value, 16) != StrintParseNoError || end != text + 9) return false;
    *out = color_hexa_to_rgb(value);
    return true;
}

void color_buf_l8_to_l4(uint8_t* destination, const uint8_t* source, size_t size) {
    tizo_check(destination);
    tizo_check(source);
    for(size_t i = 0; i + 1 < size; i += 2) {
        destination[i / 2] = (uint8_t)((source[i + 1] & 0xF0u) | (source[i] >> 4));
    }
}
