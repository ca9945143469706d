/* One GET on the thread "FetchClient", which owns the network library's manager. */
#include <cinttypes>
#include <cstring>

#include <mongoose_glue.h>
#include <network.h>

#include "fetch_i.h"

#define TAG FETCH_CLIENT_TAG

namespace {

FetchClient* client_of(struct mg_connection* c) {
    return static_cast<FetchClient*>(c->fn_data);
}

/* Bytes per second over ms milliseconds, in 64 bits so that neither a short span nor a large
 * count can fail: the span counts one millisecond more, so it is never zero. */
uint32_t speed_of(size_t bytes, uint32_t ms) {
    // For example, 4096 bytes in 99 ms give 4096000 / 100 = 40960 bytes per second.
    const uint64_t speed = (uint64_t)bytes * 1000u / ((uint64_t)ms + 1u);
    return speed > UINT32_MAX ? UINT32_MAX : (uint32_t)speed;
}

// Only the first error of a run reaches the callback. A failure closes the connection, and the
// close event would otherwise add a second, less exact message.
void report_error(FetchClient* client, const char* text) {
    if(client->error_reported) return;
    client->error_reported = true;
    TIZO_LOG_D(TAG, "Error: %s", text);
    if(client->callback_error) client->callback_error(text, client->context);
}

void report_status(FetchClient* client) {
    if(client->callback_status) client->callback_status(&client->status, client->context);
}

// Reports the error and marks the connection for closing. The library then raises MG_EV_CLOSE,
// where on_close wakes the worker, so callers only have to return.
void fail(FetchClient* client, struct mg_connection* c, const char* text) {
    report_error(client, text);
    c->is_closing = 1;
}

/* A URL goes into the request line as it is: a blank or a control byte could end the line and
 * add headers of its own, so such a URL is not sent at all. */
bool url_is_sendable(const char* url) {
    for(const unsigned char* p = reinterpret_cast<const unsigned char*>(url); *p; p++) {
        // Compared as unsigned, so bytes from 0x80 up pass and are sent unchanged.
        if(*p <= 0x20 || *p == 0x7f) return false;
    }
    return true;
}

bool url_has_explicit_port(const char* url) {
    const char* authority = strstr(url, "://");
    authority = authority ? authority + 3 : url;
    const char* end = authority + strcspn(authority, "/?#");
    const char* close = static_cast<const char*>(memchr(authority, ']', (size_t)(end - authority)));
    const char* from = close ? close : authority;
    return memchr(from, ':', (size_t)(end - from)) != nullptr;
}

/* The Host header names the port as well when the URL gives one, so that a server behind a
 * non-standard port sees the authority the request was made for. */
void send_request(FetchClient* client, struct mg_connection* c) {
    const char* url = tizo_string_get_cstr(client->url);
    struct mg_str host = mg_url_host(url);
    const bool ipv6 = memchr(host.buf, ':', host.len) != nullptr;
    char authority[300];
    if(url_has_explicit_port(url)) {
        snprintf(authority, sizeof(authority), ipv6 ? "[%.*s]:%u" : "%.*s:%u", (int)host.len, host.buf,
            (unsigned)mg_url_port(url));
    } else {
        snprintf(authority, sizeof(authority), ipv6 ? "[%.*s]" : "%.*s", (int)host.len, host.buf);
    }
    const char* uri = mg_url_uri(url);
    // A fragment is meant for the client alone, so "/a#b" requests "/a".
    const size_t uri_length = strcspn(uri, "#");
    // HTTP/1.0 lets the end of the connection mark the end of the body and does not use chunked
    // transfer, which on_head refuses.
    mg_printf(c, "GET %.*s HTTP/1.0\r\nHost: %s\r\nUser-Agent: %s\r\nAccept: */*\r\n\r\n", (int)uri_length, uri,
        authority, FETCH_USER_AGENT);
}

// Returns false when the bundle cannot be read or TLS cannot be set up; the request is then not
// sent.
bool start_tls(FetchClient* client, struct mg_connection* c) {
    size_t size = 0;
    char* bundle = http_fs_read_whole(FETCH_CA_BUNDLE_PATH, FETCH_CA_BUNDLE_MAX_SIZE, &size);
    if(!bundle) {
        fail(client, c, "Failed to read CA certificate bundle");
        return false;
    }
    struct mg_tls_opts opts = {};
    opts.ca = mg_str_n(bundle, size);
    // The host name the server's certificate is checked against.
    opts.name = mg_url_host(tizo_string_get_cstr(client->url));
    /* The bundle is taken in by the call; a refusal has already come as an error event. */
    const bool started = mg_tls_init(c, &opts);
    tizo_free(bundle);
    return started;
}

// Passes on the body bytes waiting in the receive buffer, also those that arrived together with
// the head.
void on_data(FetchClient* client, struct mg_connection* c) {
    size_t size = c->recv.len;
    if(client->has_length) {
        // Cuts the data at the announced length: with 900 of 1000 bytes received and 150 waiting,
        // only 100 are passed on. The subtraction relies on received never exceeding the total.
        const size_t left = client->status.total_download_size - client->status.received_download_size;
        if(size > left) size = left;
    }
    if(size > 0) {
        // Only body bytes renew the inactivity timer; a head that trickles in does not.
        client->activity_timer = tizo_hal_cortex_timer_get(FETCH_INACTIVITY_TIMEOUT_US);
        client->status.received_download_size += size;
        client->delta_received_bytes += size;
        client->count_receive_packets++;
        /* The bytes are handed on before any status counts them: a status never says more was
         * received than its listener has been given. */
        if(client->callback_raw_data) client->callback_raw_data(c->recv.buf, size, client->context);
        // Every FETCH_SPEED_PACKETS batches, the speed is worked out over the bytes and time since
        // the last such report. The byte count is cleared and the clock restarted together, or the
        // next figure would mix two spans.
        if(client->count_receive_packets % FETCH_SPEED_PACKETS == 0) {
            const uint32_t now = tizo_get_tick();
            client->status.speed_bytes_per_sec = speed_of(client->delta_received_bytes, now - client->started_raw_ticks);
            client->started_raw_ticks = now;
            report_status(client);
            client->delta_received_bytes = 0;
        }
    }
    /* What follows the announced length is no part of the body. */
    mg_iobuf_del(&c->recv, 0, c->recv.len);
    // Also reached with no data at all, so a Content-Length of 0 ends the request right after the
    // head.
    if(client->has_length && client->status.received_download_size == client->status.total_download_size) {
        c->is_draining = 1;
    }
}

/* Takes the response head once it has all arrived; false when the request has ended. */
bool on_head(FetchClient* client, struct mg_connection* c) {
    struct mg_http_message hm;
    const int n = mg_http_parse(reinterpret_cast<const char*>(c->recv.buf), c->recv.len, &hm);
    // The parser returns the head's length, 0 while it is incomplete, or a negative number for bad
    // input. The size limit keeps a head that never ends from growing the buffer without bound.
    if(n < 0 || (n == 0 && c->recv.len > MG_MAX_HTTP_HEAD)) {
        fail(client, c, "Malformed HTTP response");
        return false;
    }
    // Not a failure: the bytes stay in the receive buffer and are parsed again from the start on
    // the next read event.
    if(n == 0) return false;
    // Called before the status is judged, so the listener also sees the head of a response that is
    // then refused.
    if(client->callback_header) client->callback_header(hm.head.buf, hm.head.len, client->context);
    const int status = mg_http_status(&hm);
    // Redirects are not followed; a 301 fails here like a 404.
    if(status < 200 || status > 299) {
        char text[64];
        snprintf(text, sizeof(text), "HTTP status %d", status);
        fail(client, c, text);
        return false;
    }
    if(mg_http_get_header(&hm, "Transfer-Encoding") != nullptr) {
        fail(client, c, "Chunked transfer is not supported");
        return false;
    }
    struct mg_str* length = mg_http_get_header(&hm, "Content-Length");
    if(length) {
        uint64_t value = 0;
        struct mg_str text = *length;
        while(text.len > 0 && (text.buf[0] == ' ' || text.buf[0] == '\t')) text = mg_str_n(text.buf + 1, text.len - 1);
        while(text.len > 0 && (text.buf[text.len - 1] == ' ' || text.buf[text.len - 1] == '\t')) text.len--;
        // The upper limit ensures that the cast to size_t below loses nothing.
        if(!mg_str_to_num(text, 10, &value, sizeof(value)) || value > SIZE_MAX / 2) {
            fail(client, c, "Invalid Content-Length");
            return false;
        }
        client->has_length = true;
        client->status.total_download_size = (size_t)value;
    }
    // Two clocks start with the body: one is restarted at each speed report, the other stays for
    // the average in on_close.
    client->started_raw_ticks = client->started_download_ticks = tizo_get_tick();
    client->head_done = true;
    // Removes the head alone; body bytes behind it remain for on_data.
    mg_iobuf_del(&c->recv, 0, (size_t)n);
    return true;
}

// Sends the last status, with the average speed of the whole body, then wakes the worker. Without
// a Content-Length a close is the normal end of the body; with one, fewer bytes than announced are
// an error. A stop asked for through exit is not reported as an error.
void on_close(FetchClient* client) {
    if(client->head_done) {
        const uint32_t now = tizo_get_tick();
        client->status.speed_bytes_per_sec =
            speed_of(client->status.received_download_size, now - client->started_download_ticks);
        report_status(client);
        if(client->has_length && client->status.received_download_size < client->status.total_download_size &&
           !client->exit) {
            char text[96];
            snprintf(text, sizeof(text), "Connection closed after %lu of %lu bytes",
                (unsigned long)client->status.received_download_size, (unsigned long)client->status.total_download_size);
            report_error(client, text);
        }
    } else if(!client->exit) {
        report_error(client, "Connection closed before a response");
    }
    // Cleared before the release, so the worker never finds the semaphore released with a stale
    // pointer.
    client->connection = nullptr;
    tizo_semaphore_release(client->done_poll_semaphore);
}

} // namespace

// Runs on the worker thread, from within the library's poll and its shutdown, and so do the
// client's callbacks. A slow callback holds up the whole transfer.
void fetch_client_event_handler(struct mg_connection* c, int ev, void* ev_data) {
    FetchClient* client = client_of(c);
    switch(ev) {
    case MG_EV_CONNECT:
        // TLS is set up once the TCP connection stands; the request queued after it goes out when
        // the handshake is done.
        if(mg_url_is_ssl(tizo_string_get_cstr(client->url)) && !start_tls(client, c)) return;
        send_request(client, c);
        break;
    case MG_EV_READ:
        // After a failure, data may still arrive before the close; it must not be taken as a
        // response.
        if(c->is_closing) return;
        if(!client->head_done && !on_head(client, c)) return;
        on_data(client, c);
        break;
    case MG_EV_ERROR:
        fail(client, c, static_cast<const char*>(ev_data));
        break;
    case MG_EV_CLOSE:
        on_close(client);
        break;
    default:
        break;
    }
}

namespace {

bool connect(FetchClient* client) {
    const char* url = tizo_string_get_cstr(client->url);
    if(!url_is_sendable(url) || mg_url_host(url).len == 0) {
        report_error(client, "Invalid URL");
        return false;
    }
    client->connection = mg_connect(&client->mgr, url, fetch_client_event_handler, client);
    if(!client->connection) {
        report_error(client, "Failed to connect");
        return false;
    }
    return true;
}

// One run from start to end. The network set-up and tear-down are tied to the calling thread, so
// both happen here and in mirrored order.
int32_t worker(void* context) {
    FetchClient* client = static_cast<FetchClient*>(context);
    // Empties the semaphore, which is full after allocation and can be left full when a timed-out
    // connection closes during shutdown. Otherwise the loop below would end on its first pass.
    tizo_semaphore_acquire(client->done_poll_semaphore, 0);
    client->network = tizo_record_open(RECORD_NETWORK);
    network_init_current_thread(client->network);
    mg_mgr_init(&client->mgr);
    client->head_done = client->has_length = client->error_reported = false;
    if(connect(client)) {
        // Armed before the first poll, so name lookup, connecting and waiting for the head share
        // one timeout period.
        client->activity_timer = tizo_hal_cortex_timer_get(FETCH_INACTIVITY_TIMEOUT_US);
        for(;;) {
            // Past this test connection is not null, because on_close clears it and releases the
            // semaphore in the same step.
            if(tizo_semaphore_acquire(client->done_poll_semaphore, 0) == TizoStatusOk) break;
            if(tizo_hal_cortex_timer_is_expired(client->activity_timer)) {
                report_error(client, "Inactivity timeout");
                client->connection->is_draining = 1;
                // Leaves without waiting for the peer; mg_mgr_free closes the connection and still
                // raises its close event.
                break;
            }
            if(client->exit) client->connection->is_draining = 1;
            mg_mgr_poll(&client->mgr, FETCH_POLL_PERIOD_MS);
            tizo_thread_yield();
        }
    }
    mg_mgr_free(&client->mgr);
    network_deinit_current_thread(client->network);
    tizo_record_close(RECORD_NETWORK);
    client->network = nullptr;
    return 0;
}

// The thread object is freed here, once it has stopped, since a thread cannot free itself while
// running. The release comes last: from then on the owner may start another run or free the
// client.
void on_worker_state(TizoThread* thread, TizoThreadState state, void* context) {
    if(state != TizoThreadStateStopped) return;
    FetchClient* client = static_cast<FetchClient*>(context);
    tizo_check(client->thread == thread);
    client->thread = nullptr;
    tizo_thread_free(thread);
    tizo_semaphore_release(client->is_processing_semaphore);
}

} // namespace

FetchClient* fetch_client_alloc(void) {
    // Built in place so that the members get their default values; fetch_client_free calls the
    // destructor by hand to match.
    FetchClient* client = new(tizo_malloc(sizeof(FetchClient))) FetchClient();
    client->done_poll_semaphore = tizo_semaphore_alloc(1, 1);
    // A count of 1 means idle; a run holds the semaphore until its thread has stopped.
    client->is_processing_semaphore = tizo_semaphore_alloc(1, 1);
    client->url = tizo_string_alloc();
    return client;
}

void fetch_client_free(FetchClient* client) {
    tizo_check(client);
    tizo_check(fetch_client_is_processing_done(client));
    tizo_semaphore_free(client->done_poll_semaphore);
    tizo_semaphore_free(client->is_processing_semaphore);
    tizo_string_free(client->url);
    client->~FetchClient();
    tizo_free(client);
}

// One context is shared by all four callbacks. Set it and them while no run is active, as the
// worker reads them without a lock.
void fetch_client_set_context(FetchClient* client, void* context) {
    tizo_check(client);
    client->context = context;
}

void fetch_client_set_callback_raw_data(FetchClient* client, FetchClientRawDataCallback callback) {
    tizo_check(client);
    client->callback_raw_data = callback;
}

void fetch_client_set_callback_header(FetchClient* client, FetchClientHeaderCallback callback) {
    tizo_check(client);
    client->callback_header = callback;
}

void fetch_client_set_callback_error(FetchClient* client, FetchClientErrorCallback callback) {
    tizo_check(client);
    client->callback_error = callback;
}

void fetch_client_set_callback_status(FetchClient* client, FetchClientStatusCallback callback) {
    tizo_check(client);
    client->callback_status = callback;
}

// Returns at once; the outcome comes through the callbacks. Starting while a run is active trips
// the check. The URL is stored in the client, as the worker reads it later.
void fetch_client_run(FetchClient* client, const char* url) {
    tizo_check(client);
    tizo_check(url);
    tizo_check(tizo_semaphore_acquire(client->is_processing_semaphore, 0) == TizoStatusOk);
    tizo_string_set_str(client->url, url);
    // Clears an earlier stop request, so fetch_client_forced_done has an effect only when called
    // after this.
    client->exit = false;
    client->thread = tizo_thread_alloc_ex(TAG, FETCH_CLIENT_STACK_SIZE, worker, client);
    tizo_thread_set_state_callback(client->thread, on_worker_state);
    tizo_thread_set_state_context(client->thread, client);
    tizo_thread_start(client->thread);
}

bool fetch_client_is_processing_done(FetchClient* client) {
    tizo_check(client);
    return tizo_semaphore_get_count(client->is_processing_semaphore) == 1;
}

// Only raises a flag that the worker looks at between polls. Wait for
// fetch_client_is_processing_done before freeing the client.
void fetch_client_forced_done(FetchClient* client) {
    tizo_check(client);
    client->exit = true;
}

// A run does not clear these figures itself, so call this between two runs, or the second would
// count on from the first.
void fetch_client_reset_status(FetchClient* client) {
    tizo_check(fetch_client_is_processing_done(client));
    client->status = {};
    client->delta_received_bytes = 0;
    client->count_receive_packets = 0;
}
