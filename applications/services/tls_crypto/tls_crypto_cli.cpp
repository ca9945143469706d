/* The command "tls_crypto_test". */
#include <cstdio>

#include <cli.h>
#include <tizo_hal_cortex.h>

#include "tls_crypto_i.h"

namespace {

// Stress-tests signing with the device key: full-size pseudo-random messages are signed back to
// back until the pipe breaks, the user interrupts or the failed rounds run out. A round is 64
// failures in a row, since one success clears the count, while finished rounds add up over the
// whole run.
constexpr uint32_t kMaxRetries = 9;
constexpr uint32_t kMaxErrors = 63;

/* Fills with pseudo-random bytes seeded from the cycle counter; the test needs variety, not
 * secrecy. */
void fill_random(uint8_t* buffer, size_t size, uint32_t* state) {
    for(size_t i = 0; i < size; i++) {
        uint32_t x = *state;
        // These xorshift steps never turn a nonzero state into zero, whereas a zero state would
        // give zeros forever.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        *state = x;
        buffer[i] = (uint8_t)x;
    }
}

} // namespace

extern "C" void cli_command_tls_crypto_test(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(args);
    UNUSED(context);
    TlsCrypto* crypto = static_cast<TlsCrypto*>(tizo_record_open("tls_crypto"));
    uint8_t* message = static_cast<uint8_t*>(tizo_malloc(TLS_CRYPTO_MESSAGE_SIZE));
    TlsCryptoSignature* signature = static_cast<TlsCryptoSignature*>(tizo_malloc(sizeof(TlsCryptoSignature)));
    // Setting the lowest bit keeps the seed nonzero, as the generator needs.
    uint32_t seed = tizo_hal_cortex_get_cycles() | 1u;
    uint32_t start = tizo_get_tick();
    unsigned long retries = 0;
    unsigned long errors = 0;
    while(retries <= kMaxRetries && !cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        fill_random(message, TLS_CRYPTO_MESSAGE_SIZE, &seed);
        if(tls_crypto_sign(crypto, TlsCryptoKeyIdDevice, message, TLS_CRYPTO_MESSAGE_SIZE, signature) != TlsCryptoStatusOk) {
            printf("\033[31mFailed to sign data\r\n\033[0m");
            errors++;
        } else if(errors > 0) {
            printf("\033[32mRecovered after %lu errors\r\n\033[0m", errors);
            errors = 0;
        }
        // True at the 64th failure in a row; the tenth such round raises retries to 10, which ends
        // the loop.
        if(errors > kMaxErrors) {
            printf("\033[33mMax error count reached in %lu s, retrying ...\r\n\033[0m", (unsigned long)((tizo_get_tick() - start) / 1000));
            tizo_delay_ms(1000);
            retries++;
            start = tizo_get_tick();
            errors = 0;
        }
    }
    tizo_free(signature);
    tizo_free(message);
    tizo_record_close("tls_crypto");
}
