/*
 * Supplies random numbers from the hardware generator. A session takes the mutex and switches the
 * generator on for one request, words are read while the status is clean, and the session then
 * switches it off and unlocks. Init must run before other calls because it creates the mutex.
 */
#include "tizo_hal_random.h"

#include <cstdlib>
#include <cstring>

#include <core/check.h>
#include <core/kernel_objects.h>
#include <core/mutex_guard.h>
#include <host_board_regs.h>
#include <host_board_rng.h>

#include "tizo_hal_bus.h"
#include "tizo_hal_i.h"

namespace {

constexpr uint32_t kRngSelMask = 3u << 12;

TizoMutex* g_mutex = nullptr;

// Waits without a time limit until data is ready and neither error is present.
uint32_t read_word() {
    for(;;) {
        uint32_t sr = host_rng_read(HostRngRegSR);
        if(sr & HOST_RNG_SR_CECS) host_rng_write(HostRngRegSR, sr & ~HOST_RNG_SR_CEIS);
        if(sr & HOST_RNG_SR_SECS) {
            host_rng_write(HostRngRegSR, host_rng_read(HostRngRegSR) & ~HOST_RNG_SR_SEIS);
            // Words produced around a seed error are thrown away, and the status is read again
            // before one is accepted.
            for(int i = 0; i < 12; i++) (void)host_rng_read(HostRngRegDR);
        }
        sr = host_rng_read(HostRngRegSR);
        if(!(sr & (HOST_RNG_SR_CECS | HOST_RNG_SR_SECS)) && (sr & HOST_RNG_SR_DRDY)) return host_rng_read(HostRngRegDR);
    }
}

/* The generator runs only while a caller holds it; the lock is given back after it stops. */
struct Session {
    // As a member, the guard locks before the constructor body and unlocks after the destructor
    // body, so CR is changed only under the lock.
    TizoMutexGuard guard{g_mutex};
    Session() { host_rng_write(HostRngRegCR, host_rng_read(HostRngRegCR) | HOST_RNG_CR_RNGEN); }
    ~Session() { host_rng_write(HostRngRegCR, host_rng_read(HostRngRegCR) & ~HOST_RNG_CR_RNGEN); }
};

} // namespace

extern "C" {

void tizo_hal_random_init(void) {
    tizo_hal_bus_enable(TizoHalBusRNG);
    host_reg_modify(HostRegRccCCIPR2, kRngSelMask, 0);
    g_mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    // Seeds the C library's rand too; this first draw already needs the mutex.
    srand(tizo_hal_random_get());
}

uint32_t tizo_hal_random_get(void) {
    Session session;
    return read_word();
}

void tizo_hal_random_fill_buf(uint8_t* buf, uint32_t len) {
    tizo_check(buf);
    tizo_check(len > 0);
    Session session;
    while(len > 0) {
        uint32_t word = read_word();
        // The last word may be used in part: a length of 6 copies 4 bytes, then 2.
        uint32_t n = len < 4 ? len : 4;
        memcpy(buf, &word, n);
        buf += n;
        len -= n;
    }
}

// Init has to run again before the next draw.
void tizo_hal_random_host_reset_state(void) {
    g_mutex = nullptr;
}

} // extern "C"
