/* A server's answer, in pieces as the network delivers them, through the download client's
 * connection handler: whatever arrives, the body handed on never passes the length the server
 * announced, and the figures agree with what was handed on. The first byte sets the piece size. */
#include <cstdint>

#include <tizo_fuzz.h>

#include "../fetch_i.h"

namespace {

struct Seen {
    size_t delivered = 0;
    size_t announced = 0;
};

Seen g_seen;

void on_data(const uint8_t* data, size_t size, void*) {
    if(data == nullptr && size > 0) TIZO_FUZZ_FAULT();
    g_seen.delivered += size;
}

void on_status(const FetchClientStatus* status, void*) {
    if(status->received_download_size != g_seen.delivered) TIZO_FUZZ_FAULT();
    if(status->total_download_size > 0 && status->received_download_size > status->total_download_size) {
        TIZO_FUZZ_FAULT();
    }
    g_seen.announced = status->total_download_size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size == 0) return 0;
    tizo_fuzz_run([&] {
        g_seen = {};
        FetchClient* client = fetch_client_alloc();
        fetch_client_set_callback_raw_data(client, on_data);
        fetch_client_set_callback_status(client, on_status);
        tizo_string_set_str(client->url, "http://127.0.0.1:8080/file");
        tizo_semaphore_acquire(client->done_poll_semaphore, 0);
        struct mg_mgr mgr;
        mg_mgr_init(&mgr);
        struct mg_connection* c = mg_mailbox_add(&mgr, fetch_client_event_handler, client);
        const size_t piece = data[0] % 97 + 1;
        for(size_t at = 1; at < size && !c->is_closing; at += piece) {
            const size_t n = size - at < piece ? size - at : piece;
            mg_iobuf_add(&c->recv, c->recv.len, data + at, n);
            long got = (long)n;
            mg_call(c, MG_EV_READ, &got);
        }
        mg_mgr_free(&mgr);
        if(client->has_length && g_seen.delivered > client->status.total_download_size) TIZO_FUZZ_FAULT();
        fetch_client_free(client);
    });
    return 0;
}
