/* Private parts of the TLS signing service: its messages and the channel 7 records. */
#pragma once

#include <intercom.h>
#include <tizo.h>

#include "tls_crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the byte layout exchanged with the co-processor and the in-memory message that brings a
   caller's request to the service thread. A request arrives as a TlsCryptoApiMessage through
   api_queue, goes out as a packed TlsCryptoRequest, and is answered by a TlsCryptoResponse through
   response_queue, matched by type and id. */
#define TLS_CRYPTO_REQUEST_SIZE 812
#define TLS_CRYPTO_RESPONSE_SIZE 808
#define TLS_CRYPTO_API_TIMEOUT_MS 1000
#define TLS_CRYPTO_TX_TIMEOUT_MS 1000
/* Starts afresh for each answer taken from the queue, so passing over late ones lengthens the
   total wait. */
#define TLS_CRYPTO_RESPONSE_TIMEOUT_MS 1000
#define TLS_CRYPTO_RESPONSE_QUEUE_TIMEOUT_MS 100

typedef enum {
    TlsCryptoRequestTypeGetCertificate = 0,
    TlsCryptoRequestTypeSignMessage = 1,
} TlsCryptoRequestType;

#pragma pack(push, 1)
typedef struct {
    uint8_t type;
    uint8_t padding0;
    uint16_t id;
    uint8_t key_id;
    uint8_t padding1[3];
    uint8_t message[TLS_CRYPTO_MESSAGE_SIZE];
    uint32_t message_length;
} TlsCryptoRequest;

typedef struct {
    uint8_t type;
    uint8_t status;
    uint16_t id;
    /* The two members overlap, so the type decides which one may be read. */
    union {
        struct {
            uint8_t bytes[TLS_CRYPTO_CERTIFICATE_SIZE];
            uint32_t length;
        } certificate;
        struct {
            uint8_t bytes[TLS_CRYPTO_SIGNATURE_SIZE];
            uint32_t length;
        } signature;
    };
} TlsCryptoResponse;
#pragma pack(pop)

typedef struct {
    TlsCryptoRequestType type;
    TlsCryptoStatus* result;
    TizoApiLock api_lock;
    TlsCryptoKeyId key_id;
    TlsCryptoCertificate* certificate;
    const uint8_t* message;
    size_t message_length;
    TlsCryptoSignature* signature;
} TlsCryptoApiMessage;

struct TlsCrypto {
    TizoMessageQueue* api_queue;
    TizoMessageQueue* response_queue;
    IntercomChannel* intercom_ch;
    /* Wraps from 65535 to 0; used only on the service thread. */
    uint16_t current_request_id;
};

/* Serves one request: takes it, sends it, waits for its answer, releases the caller. */
void tls_crypto_run(TlsCrypto* crypto);
/* The channel 7 receive callback. */
void tls_crypto_receive(const uint8_t* data, size_t size, void* context);

#ifdef __cplusplus
}

/* The fields before the message take 1 + 1 + 2 + 1 + 3 = 8 bytes and the length after it 4, which
   leaves 800 for the message. */
static_assert(sizeof(TlsCryptoRequest) == TLS_CRYPTO_REQUEST_SIZE, "a request is 812 bytes");
static_assert(sizeof(TlsCryptoResponse) == TLS_CRYPTO_RESPONSE_SIZE, "a response is 808 bytes");
#endif
