/*
 * Continues or starts a CRC-32 over a buffer, taking each byte as two table lookups, low nibble
 * first.
 */
#include "toolbox.h"

namespace {

/* Half-byte table of the reflected polynomial 0xEDB88320: 64 bytes instead of 1 KiB. */
constexpr uint32_t kCrcNibbleTable[16] = {
    0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC, 0x76DC4190, 0x6B6B51F4, 0x4DB26158, 0x5005713C,
    0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C, 0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C,
};

} // namespace

uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size) {
    tizo_check(buffer || size == 0);
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    // Undoes the final inversion of an earlier call, so its result can be passed back in to
    // continue; a new sum starts from 0.
    crc = ~crc;
    for(size_t i = 0; i < size; i++) {
        crc = kCrcNibbleTable[(crc ^ bytes[i]) & 0x0F] ^ (crc >> 4);
        crc = kCrcNibbleTable[(crc ^ (bytes[i] >> 4)) & 0x0F] ^ (crc >> 4);
    }
    return ~crc;
}
