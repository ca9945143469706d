/*
 * Packs data into runs of fixed-size blocks and unpacks it again. A run starts with an opcode
 * byte: its top bit tells literal blocks from one block to repeat, and its low seven bits count
 * the blocks. The compressor first looks for a repeat at the current block and, when that is too
 * short, takes a literal run that stops where a long enough repeat begins. Nothing is kept between
 * calls and the block size is not stored, so both directions must be given the same one.
 */
#include "toolbox.h"

#include <cstring>

namespace {

// The largest count that fits beside kLiteralBit in the opcode byte.
constexpr size_t kMaxRun = 127;
/* Shortest repeat run: below it a repeat saves nothing over literal blocks. */
constexpr size_t kMinRepeat = 3;
constexpr uint8_t kLiteralBit = 0x80;

bool same_block(const uint8_t* a, const uint8_t* b, size_t block_size) {
    return memcmp(a, b, block_size) == 0;
}

/* Equal consecutive blocks from index first, at most kMaxRun. */
size_t count_repeat(const uint8_t* source, size_t blocks, size_t first, size_t block_size) {
    size_t n = 1;
    while(first + n < blocks && n < kMaxRun &&
          same_block(source + first * block_size, source + (first + n) * block_size, block_size)) {
        n++;
    }
    return n;
}

/* Blocks of a literal run from index first: it ends before a group of kMinRepeat equal blocks,
 * which the next run encodes as a repeat. */
size_t count_literal(const uint8_t* source, size_t blocks, size_t first, size_t block_size) {
    size_t run = 0;
    // Equal neighbours wait here until it is known whether they make a repeat. In A B C C C the
    // run ends after 2 blocks; in A B B C the pair is too short, joins the run, and all 4 blocks
    // are literal.
    size_t equal_pending = 0;
    for(size_t i = first; i < blocks && run + equal_pending < kMaxRun; i++) {
        if(i + 1 == blocks) {
            run += equal_pending + 1;
            break;
        }
        if(same_block(source + i * block_size, source + (i + 1) * block_size, block_size)) {
            equal_pending++;
            if(equal_pending + 1 >= kMinRepeat) break;
        } else {
            run += equal_pending + 1;
            equal_pending = 0;
        }
    }
    // The result is at least 1, since rle_compress advances by it and would otherwise loop
    // forever.
    if(run == 0) run = equal_pending > 0 ? equal_pending : 1;
    return run > kMaxRun ? kMaxRun : run;
}

} // namespace

bool rle_compress(const uint8_t* source, size_t source_length, uint8_t* destination,
    size_t destination_capacity, size_t block_size, size_t* out_length) {
    tizo_check(source || source_length == 0);
    tizo_check(destination);
    tizo_check(block_size > 0);
    // Only whole blocks are encoded; leftover bytes shorter than a block are not written.
    size_t blocks = source_length / block_size;
    size_t out = 0;
    size_t index = 0;
    while(index < blocks) {
        // With one-byte blocks, 5 5 5 5 7 8 becomes 04 05 for the repeat and 82 07 08 for the two
        // literals.
        size_t repeat = count_repeat(source, blocks, index, block_size);
        size_t run_blocks;
        size_t data_blocks;
        uint8_t opcode;
        if(repeat >= kMinRepeat) {
            run_blocks = repeat;
            data_blocks = 1;
            opcode = (uint8_t)repeat;
        } else {
            run_blocks = count_literal(source, blocks, index, block_size);
            data_blocks = run_blocks;
            opcode = (uint8_t)(kLiteralBit | run_blocks);
        }
        size_t need = 1 + data_blocks * block_size;
        // out never exceeds the capacity, so the subtraction cannot wrap. On failure the runs
        // already written stay in destination, but the reported length is 0.
        if(need > destination_capacity - out) {
            if(out_length) *out_length = 0;
            return false;
        }
        destination[out++] = opcode;
        memcpy(destination + out, source + index * block_size, data_blocks * block_size);
        out += data_blocks * block_size;
        index += run_blocks;
    }
    if(out_length) *out_length = out;
    return true;
}

bool rle_decompress(const uint8_t* source, size_t source_length, uint8_t* destination,
    size_t destination_capacity, size_t block_size, size_t* out_length) {
    tizo_check(source || source_length == 0);
    tizo_check(destination);
    tizo_check(block_size > 0);
    size_t in = 0;
    size_t out = 0;
    bool ok = true;
    while(in < source_length) {
        uint8_t opcode = source[in++];
        size_t count = opcode & 0x7Fu;
        size_t remaining = source_length - in;
        if(opcode & kLiteralBit) {
            size_t bytes = count * block_size;
            if(bytes > remaining || bytes > destination_capacity - out) {
                ok = false;
                break;
            }
            memcpy(destination + out, source + in, bytes);
            in += bytes;
            out += bytes;
        } else {
            // A repeat reads one block whatever its count, so the input is checked for one block
            // and the output for count of them.
            if(block_size > remaining || count * block_size > destination_capacity - out) {
                ok = false;
                break;
            }
            if(block_size == 1) {
                memset(destination + out, source[in], count);
            } else {
                for(size_t i = 0; i < count; i++) memcpy(destination + out + i * block_size, source + in, block_size);
            }
            in += block_size;
            out += count * block_size;
        }
    }
    // Runs decoded before a failure remain in destination, though the length says 0.
    if(out_length) *out_length = ok ? out : 0;
    return ok;
}
