/* "TlsCryptoSrv": one request at a time, in a plain receive loop. */
#include <cstring>

#include "tls_crypto_i.h"

// Serves certificate and signing requests one after another on a single thread. tls_crypto_run
// takes a caller's message, sends it over the intercom and reads response_queue until an answer
// matches; take_response then writes through the caller's pointers. tls_crypto_receive fills that
// queue from the intercom side. Both queues are built before the record and the channel, since
// either can bring in traffic at once. When sending or waiting fails, the result keeps the timeout
// preset by the caller.
#define TAG "TlsCrypto"

namespace {

const char* type_name(TlsCryptoRequestType type) {
    return type == TlsCryptoRequestTypeGetCertificate ? "GetCertificate" : "SignMessage";
}

/* Copies the answer into the caller's record. The co-processor's length is never trusted beyond
 * the field it describes; a larger one makes the answer unusable. */
TlsCryptoStatus take_response(const TlsCryptoApiMessage* message, const TlsCryptoResponse* response) {
    // Codes above TlsCryptoStatusErrorInternal are turned into it, so the caller gets no status
    // beyond that value.
    TlsCryptoStatus status = response->status <= TlsCryptoStatusErrorInternal ? (TlsCryptoStatus)response->status
                                                                                 : TlsCryptoStatusErrorInternal;
    uint32_t length = 0;
    uint32_t limit = 0;
    if(message->type == TlsCryptoRequestTypeGetCertificate) {
        // The whole array is copied whatever the status or length; only the length tells the
        // caller how many bytes count.
        memcpy(message->certificate->bytes, response->certificate.bytes, TLS_CRYPTO_CERTIFICATE_SIZE);
        length = response->certificate.length;
        limit = TLS_CRYPTO_CERTIFICATE_SIZE;
    } else {
        memcpy(message->signature->bytes, response->signature.bytes, TLS_CRYPTO_SIGNATURE_SIZE);
        length = response->signature.length;
        limit = TLS_CRYPTO_SIGNATURE_SIZE;
    }
    // A length equal to the limit passes; one byte more gives length 0 and an internal error, even
    // if the co-processor reported success.
    if(length > limit) {
        TIZO_LOG_E(TAG, "%s (%hu): length %lu exceeds %lu bytes", type_name(message->type), response->id,
            (unsigned long)length, (unsigned long)limit);
        length = 0;
        status = TlsCryptoStatusErrorInternal;
    }
    if(message->type == TlsCryptoRequestTypeGetCertificate) {
        message->certificate->length = length;
    } else {
        message->signature->length = length;
    }
    return status;
}

} // namespace

extern "C" {

void tls_crypto_run(TlsCrypto* crypto) {
    TlsCryptoApiMessage message;
    tizo_check(tizo_message_queue_get(crypto->api_queue, &message, TizoWaitForever) == TizoStatusOk);
    if(message.type != TlsCryptoRequestTypeGetCertificate && message.type != TlsCryptoRequestTypeSignMessage) {
        tizo_crash("Invalid TlsCryptoApiMessageType value");
    }
    TlsCryptoRequest* request = static_cast<TlsCryptoRequest*>(tizo_malloc(sizeof(TlsCryptoRequest)));
    TlsCryptoResponse* response = static_cast<TlsCryptoResponse*>(tizo_malloc(sizeof(TlsCryptoResponse)));
    request->type = (uint8_t)message.type;
    request->key_id = (uint8_t)message.key_id;
    if(message.type == TlsCryptoRequestTypeSignMessage) {
        memcpy(request->message, message.message, message.message_length);
        request->message_length = (uint32_t)message.message_length;
    }
    request->id = crypto->current_request_id++;

    if(intercom_tx(crypto->intercom_ch, request, sizeof(TlsCryptoRequest), TLS_CRYPTO_TX_TIMEOUT_MS) == sizeof(TlsCryptoRequest)) {
        // Suppose request 5 timed out and its answer then reached the queue: request 6 reads that
        // answer first, skips it because the id differs, and waits a fresh 1000 ms for its own.
        while(tizo_message_queue_get(crypto->response_queue, response, TLS_CRYPTO_RESPONSE_TIMEOUT_MS) == TizoStatusOk) {
            /* A late answer to an earlier request (or a copy) no longer matches and is passed over. */
            if(response->type != request->type || response->id != request->id) {
                TIZO_LOG_W(TAG, "Late answer (type %u, id %hu) to a request no longer waiting dropped", (unsigned)response->type,
                    response->id);
                continue;
            }
            TlsCryptoStatus status = take_response(&message, response);
            *message.result = status;
            // The co-processor's status can be OK while the checked one is not, when the length
            // was too large, so both are tested.
            if(response->status == TlsCryptoStatusOk && status == TlsCryptoStatusOk) {
                TIZO_LOG_D(TAG, "%s OK", type_name(message.type));
            } else {
                TIZO_LOG_E(TAG, "%s (%hu) failed with error: %d", type_name(message.type), request->id, (int)response->status);
            }
            break;
        }
    }
    tizo_free(request);
    tizo_free(response);
    // Must come last and be reached on every path: the caller sleeps until this unlock, and
    // afterwards its frame, which holds the result, may be gone.
    api_lock_unlock(message.api_lock);
}

void tls_crypto_receive(const uint8_t* data, size_t size, void* context) {
    TlsCrypto* crypto = static_cast<TlsCrypto*>(context);
    // The queue's items have exactly this size, so a shorter buffer would be read past its end.
    if(size != TLS_CRYPTO_RESPONSE_SIZE) {
        TIZO_LOG_W(TAG, "Dropping a response of %u bytes", (unsigned)size);
        return;
    }

    // The queue holds one answer, so this waits up to 100 ms for the service to take an earlier
    // one.
    if(tizo_message_queue_put(crypto->response_queue, data, TLS_CRYPTO_RESPONSE_QUEUE_TIMEOUT_MS) != TizoStatusOk) {
        TIZO_LOG_W(TAG, "Dropping response");
    }
}

int32_t tls_crypto_srv(void* context) {
    UNUSED(context);
    TlsCrypto* crypto = static_cast<TlsCrypto*>(tizo_malloc(sizeof(TlsCrypto)));
    // One request can wait here while another is being served; a further caller waits for room
    // until its own timeout.
    crypto->api_queue = tizo_message_queue_alloc(1, sizeof(TlsCryptoApiMessage));
    crypto->response_queue = tizo_message_queue_alloc(1, TLS_CRYPTO_RESPONSE_SIZE);
    Intercom* intercom = static_cast<Intercom*>(tizo_record_open("intercom"));
    /* The record first: callers only queue a request, which is served once the channel is open. */
    tizo_record_create("tls_crypto", crypto);
    crypto->intercom_ch = intercom_channel_open(intercom, IntercomChannelIdTlsCrypto, tls_crypto_receive, crypto);
    for(;;) tls_crypto_run(crypto);
}

} // extern "C"
