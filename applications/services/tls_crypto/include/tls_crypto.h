/* TLS signing: the firmware's way to the device's TLS identity in the co-processor's key store.
 * It fetches a certificate and has the co-processor sign a short message (a handshake hash)
 * with a private key that never leaves it. "TlsCryptoSrv" publishes the record "tls_crypto" and
 * serves one request at a time. */
#pragma once

#include <core/base.h>
#include <pipe.h>
#include <tizo.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TlsCryptoKeyIdIntermediate = 0,
    TlsCryptoKeyIdDevice = 1,
} TlsCryptoKeyId;

typedef enum {
    TlsCryptoStatusOk = 0,
    TlsCryptoStatusErrorTimeout = 1,
    TlsCryptoStatusErrorInternal = 2,
} TlsCryptoStatus;

#define TLS_CRYPTO_CERTIFICATE_SIZE 800
#define TLS_CRYPTO_SIGNATURE_SIZE 80
#define TLS_CRYPTO_MESSAGE_SIZE 800

/* The bytes are the co-processor's (a DER certificate, a DER signature); length never exceeds
 * the field. */
typedef struct {
    uint8_t bytes[TLS_CRYPTO_CERTIFICATE_SIZE];
    uint32_t length;
} TlsCryptoCertificate;

typedef struct {
    uint8_t bytes[TLS_CRYPTO_SIGNATURE_SIZE];
    uint32_t length;
} TlsCryptoSignature;

typedef struct TlsCrypto TlsCrypto;

/* Blocks until the co-processor answered or a wait of 1000 ms ran out (ErrorTimeout). A bad key
 * id or a missing argument crashes. Threads only. */
TlsCryptoStatus tls_crypto_get_certificate(TlsCrypto* instance, TlsCryptoKeyId key_id, TlsCryptoCertificate* certificate);
/* Signs 1..800 bytes (another length crashes); blocks as above. */
TlsCryptoStatus tls_crypto_sign(
    TlsCrypto* instance, TlsCryptoKeyId key_id, const uint8_t* message, size_t message_length, TlsCryptoSignature* signature);

/* Service entry of "TlsCryptoSrv". */
int32_t tls_crypto_srv(void* context);

/* Command "tls_crypto_test": signs random 800-byte messages with the device key until Ctrl+C,
 * counting failures and recoveries. */
void cli_command_tls_crypto_test(PipeSide* pipe, TizoString* args, void* context);

#ifdef __cplusplus
}
#endif
