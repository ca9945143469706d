/*
 * Models the random number generator as a ChaCha20 key stream whose key is kept in a file between
 * boots. Power-on loads or creates the key, replaces the file with a derived key and restarts the
 * stream; data register reads then take one word at a time from the current block. Status reads
 * pick up injected seed and clock errors, which stay latched and hold back the ready bit until
 * firmware clears them. One mutex guards the whole state.
 */
#include "host_board_rng.h"

#include <sys/random.h>

#include <cstring>
#include <mutex>

#include "host_board.h"
#include "host_board_i.h"

namespace {

const char* const kFile = "random.bin";

struct Rng {
    std::mutex mutex;
    uint32_t key[8] = {};
    uint32_t counter = 0;
    uint32_t block[16] = {};
    // Index of the next word to hand out; 16 means the block is used up and the next read computes
    // a new one.
    int used = 16;
    uint32_t cr = 0;
    uint32_t sr_errors = 0; /* CECS SECS CEIS SEIS */
    uint32_t words_read = 0;
};

Rng& rng() {
    static Rng* r = new Rng();
    return *r;
}

// n must lie between 1 and 31, since a shift by 32 is undefined. rotl(0x80000001, 8) gives
// 0x00000180.
uint32_t rotl(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

void quarter(uint32_t* x, int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 7);
}

/* One ChaCha20 block (RFC 8439) of key, counter and nonce. */
void chacha20_block(const uint32_t key[8], uint32_t counter, const uint32_t nonce[3], uint32_t out[16]) {
    uint32_t state[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    memcpy(state + 4, key, 32);
    state[12] = counter;
    memcpy(state + 13, nonce, 12);
    uint32_t x[16];
    memcpy(x, state, sizeof(x));
    // Each pass does four column rounds and then four diagonal ones, so ten passes make the 20
    // rounds.
    for(int i = 0; i < 10; i++) {
        quarter(x, 0, 4, 8, 12);
        quarter(x, 1, 5, 9, 13);
        quarter(x, 2, 6, 10, 14);
        quarter(x, 3, 7, 11, 15);
        quarter(x, 0, 5, 10, 15);
        quarter(x, 1, 6, 11, 12);
        quarter(x, 2, 7, 8, 13);
        quarter(x, 3, 4, 9, 14);
    }
    // Adding the input state back keeps the rounds from simply being run in reverse to recover the
    // key.
    for(int i = 0; i < 16; i++) out[i] = x[i] + state[i];
}

// The caller holds the mutex. One block serves 16 reads, and the counter moves on with each block
// so that the next one differs.
uint32_t next_word(Rng& r) {
    if(r.used == 16) {
        const uint32_t nonce[3] = {0, 0, 0};
        chacha20_block(r.key, r.counter++, nonce, r.block);
        r.used = 0;
    }
    return r.block[r.used++];
}

} // namespace

namespace host_board {

void rng_power_on() {
    Rng& r = rng();
    std::lock_guard<std::mutex> lock(r.mutex);
    uint32_t stored[8];
    // Only a full 32-byte key is accepted; a missing or short file leads to a fresh key.
    if(read_file(kFile, stored, sizeof(stored)) == sizeof(stored)) {
        memcpy(r.key, stored, sizeof(stored));
    } else if(getrandom(r.key, sizeof(r.key), 0) != (ssize_t)sizeof(r.key)) {
        for(int i = 0; i < 8; i++) r.key[i] = (uint32_t)(now_ns() >> (i % 2 ? 32 : 0)) * 2654435761u + (uint32_t)i;
    }
    /* This boot uses the stream of the stored key; the next boot gets a key derived from it
     * that this stream never reaches. */
    uint32_t next[16];
    // next_word uses an all-zero nonce, so this block differs from the stream's own block 0
    // although key and counter are equal.
    const uint32_t nonce[3] = {0x6e657874, 0x626f6f74, 0};
    chacha20_block(r.key, 0, nonce, next);
    // Stores the first 8 of the 16 words, the size read back above. This happens before any word
    // of the new stream is handed out.
    write_file(kFile, next, 32);
    r.counter = 0;
    // Drops words left over from the previous key's block.
    r.used = 16;
    r.cr = 0;
    r.sr_errors = 0;
    r.words_read = 0;
}

void rng_lose() {
    // The running stream goes on unchanged; the next power-on finds no file and makes a new key.
    remove_file(kFile);
}

} // namespace host_board

extern "C" {

uint32_t host_rng_read(HostRngReg reg) {
    bool seed = false, clock = false;
    bool enabled;
    {
        std::lock_guard<std::mutex> lock(rng().mutex);
        enabled = rng().cr & HOST_RNG_CR_RNGEN;
    }
    // Faults are asked for only on a status read with the generator enabled, and outside the lock.
    // The enable bit is tested again below because it may change in between.
    if(reg == HostRngRegSR && enabled) {
        seed = host_board::take_fault("rng_seed_error");
        clock = host_board::take_fault("rng_clock_error");
    }
    Rng& r = rng();
    std::lock_guard<std::mutex> lock(r.mutex);
    switch(reg) {
    case HostRngRegCR: return r.cr;
    case HostRngRegSR: {
        if(seed) r.sr_errors |= HOST_RNG_SR_SECS | HOST_RNG_SR_SEIS;
        if(clock) r.sr_errors |= HOST_RNG_SR_CECS | HOST_RNG_SR_CEIS;
        uint32_t v = r.sr_errors;
        bool ok = (r.cr & HOST_RNG_CR_RNGEN) && !(r.sr_errors & (HOST_RNG_SR_SECS | HOST_RNG_SR_CECS));
        if(ok) v |= HOST_RNG_SR_DRDY;
        return v;
    }
    case HostRngRegDR:
        // A read while disabled returns 0 and neither advances the stream nor counts.
        if(!(r.cr & HOST_RNG_CR_RNGEN)) return 0;
        r.words_read++;
        return next_word(r);
    }
    return 0;
}

void host_rng_write(HostRngReg reg, uint32_t value) {
    Rng& r = rng();
    std::lock_guard<std::mutex> lock(r.mutex);
    switch(reg) {
    case HostRngRegCR: r.cr = value; break;
    case HostRngRegSR:
        /* Clearing an error's interrupt flag clears the error: the generator recovers. */
        if(!(value & HOST_RNG_SR_SEIS) && (r.sr_errors & HOST_RNG_SR_SEIS)) {
            r.sr_errors &= ~(HOST_RNG_SR_SEIS | HOST_RNG_SR_SECS);
        }
        if(!(value & HOST_RNG_SR_CEIS) && (r.sr_errors & HOST_RNG_SR_CEIS)) {
            r.sr_errors &= ~(HOST_RNG_SR_CEIS | HOST_RNG_SR_CECS);
        }
        break;
    case HostRngRegDR: break;
    }
}

uint32_t host_rng_words_read(void) {
    std::lock_guard<std::mutex> lock(rng().mutex);
    return rng().words_read;
}

} // extern "C"
