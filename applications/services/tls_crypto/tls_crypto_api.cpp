/* The public calls: they run on the callers' threads and wait for the service. */
#include "tls_crypto_i.h"

namespace {

// Turns a blocking call into a queued message: the public functions check their arguments and fill
// a message on their own stack, and call queues it and sleeps until the lock opens. The message
// points into the caller's frame and buffers, which stay valid because nothing returns before that
// unlock. The result starts as a timeout, which stands unless the service writes another.
TlsCryptoStatus call(TlsCrypto* crypto, TlsCryptoApiMessage* message) {
    TlsCryptoStatus result = TlsCryptoStatusErrorTimeout;
    message->result = &result;
    message->api_lock = api_lock_alloc_locked();
    /* The service is still busy with someone else's request: give up without sending. */
    if(tizo_message_queue_put(crypto->api_queue, message, TLS_CRYPTO_API_TIMEOUT_MS) != TizoStatusOk) {
        // The service will not release a message that was never queued, so the lock is opened
        // here; the wait below then returns at once and frees it.
        api_lock_unlock(message->api_lock);
    }
    api_lock_wait_unlock_and_free(message->api_lock);
    return result;
}

} // namespace

extern "C" {

TlsCryptoStatus tls_crypto_get_certificate(TlsCrypto* instance, TlsCryptoKeyId key_id, TlsCryptoCertificate* certificate) {
    tizo_check(instance && certificate);
    tizo_check(key_id == TlsCryptoKeyIdIntermediate || key_id == TlsCryptoKeyIdDevice);
    TlsCryptoApiMessage message = {};
    message.type = TlsCryptoRequestTypeGetCertificate;
    message.key_id = key_id;
    message.certificate = certificate;
    return call(instance, &message);
}

TlsCryptoStatus tls_crypto_sign(
    TlsCrypto* instance, TlsCryptoKeyId key_id, const uint8_t* message_bytes, size_t message_length, TlsCryptoSignature* signature) {
    tizo_check(instance && message_bytes && signature);
    tizo_check(key_id == TlsCryptoKeyIdIntermediate || key_id == TlsCryptoKeyIdDevice);
    // The service copies this many bytes into the fixed array of the request without checking
    // again.
    tizo_check(message_length >= 1 && message_length <= TLS_CRYPTO_MESSAGE_SIZE);
    TlsCryptoApiMessage message = {};
    message.type = TlsCryptoRequestTypeSignMessage;
    message.key_id = key_id;
    message.message = message_bytes;
    message.message_length = message_length;
    message.signature = signature;
    return call(instance, &message);
}

} // extern "C"
