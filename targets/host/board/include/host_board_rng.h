/* The true random number generator of the simulated board.
 *
 * Registers as on the chip: CR (RNGEN), SR (DRDY, CECS, SECS, CEIS, SEIS; the interrupt
 * flags are cleared by writing 0), DR. Words come from a ChaCha20 stream whose key lives in
 * the file "random.bin" in the data folder: a fresh folder takes its key from the host's
 * entropy, and every power-on moves the key forward, so no two boots share a stream and a
 * test can replay one by writing the file. Pulling the battery with no USB deletes the file.
 *
 * Faults: "rng_seed_error" and "rng_clock_error" make the next enabled generator report that
 * error once (the fault clears itself when the error is raised). */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    HostRngRegCR,
    HostRngRegSR,
    HostRngRegDR,
} HostRngReg;

#define HOST_RNG_CR_RNGEN (1u << 2)
#define HOST_RNG_SR_DRDY (1u << 0)
#define HOST_RNG_SR_CECS (1u << 1)
#define HOST_RNG_SR_SECS (1u << 2)
#define HOST_RNG_SR_CEIS (1u << 5)
#define HOST_RNG_SR_SEIS (1u << 6)

uint32_t host_rng_read(HostRngReg reg);
void host_rng_write(HostRngReg reg, uint32_t value);

/* Words read from DR since power-on, for tests. */
uint32_t host_rng_words_read(void);

#ifdef __cplusplus
}
#endif
