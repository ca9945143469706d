/* Edits of tar header blocks in memory, for archives that a peer made and a test then damages. */
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tar_test {

/* Rewrites the checksum of the header block at offset after a change to it. */
inline void fix_checksum(std::vector<uint8_t>& tar, size_t offset) {
    uint8_t* block = tar.data() + offset;
    memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for(size_t i = 0; i < 512; i++) sum += block[i];
    snprintf(reinterpret_cast<char*>(block + 148), 8, "%06o", sum);
    block[155] = ' ';
}

/* Sets the size field of the header at offset in GNU's base-256 form (and its type, unless 0). */
inline void put_base256(std::vector<uint8_t>& tar, size_t offset, uint64_t size, char type = 0) {
    uint8_t* field = tar.data() + offset + 124;
    memset(field, 0, 12);
    field[0] = 0x80;
    for(int i = 0; i < 8; i++) field[11 - i] = (uint8_t)(size >> (8 * i));
    if(type) tar[offset + 156] = (uint8_t)type;
    fix_checksum(tar, offset);
}

}
