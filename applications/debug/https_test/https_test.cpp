/* "HTTPS Test": one GET over TLS, checked against the CA bundle on the external volume; the
 * outcome goes to the log. It shows nothing on the displays. The loader's argument, when given,
 * is the URL to fetch instead of the built-in one. It ends on the loader's stop, and gives up
 * after HTTPS_TEST_TIMEOUT_MS. */
#include <atomic>
#include <cstring>

#include <mongoose.h>
#include <mongoose_glue.h>
#include <network.h>
#include <tizo.h>

#define TAG "HttpsTest"

#define HTTPS_TEST_CA_BUNDLE "/ext/apps_assets/ca/cacert.pem"
#define HTTPS_TEST_CA_BUNDLE_MAX_SIZE (1024U * 1024U)
#define HTTPS_TEST_POLL_MS 1000
#define HTTPS_TEST_TIMEOUT_MS 30000

namespace {

struct HttpTestApp {
    void* network;
    struct mg_mgr mgr;
    bool done;
    const char* url;
    std::atomic<bool> stop;
};

/* Called by the loader on its own thread: only raises the flag the poll loop reads. */
bool on_signal(uint32_t signal, void* arg, void* context) {
    if(signal != 0) return false;
    static_cast<HttpTestApp*>(context)->stop = true;
    return true;
}

void on_event(struct mg_connection* c, int ev, void* ev_data) {
    HttpTestApp* app = static_cast<HttpTestApp*>(c->fn_data);
    switch(ev) {
    case MG_EV_CONNECT: {
        struct mg_str host = mg_url_host(app->url);
        if(mg_url_is_ssl(app->url)) {
            size_t size = 0;
            char* bundle = http_fs_read_whole(HTTPS_TEST_CA_BUNDLE, HTTPS_TEST_CA_BUNDLE_MAX_SIZE, &size);
            if(!bundle) {
                TIZO_LOG_E(TAG, "Failed to read CA bundle from %s", HTTPS_TEST_CA_BUNDLE);
                c->is_closing = 1;
                app->done = true;
                return;
            }
            struct mg_tls_opts opts = {};
            opts.ca = mg_str_n(bundle, size);
            opts.name = host;
            mg_tls_init(c, &opts);
            tizo_free(bundle);
        }
        mg_printf(c, "GET %s HTTP/1.0\r\nHost: %.*s\r\n\r\n", mg_url_uri(app->url), (int)host.len, host.buf);
        break;
    }
    case MG_EV_TLS_HS: TIZO_LOG_I(TAG, "TLS handshake successful"); break;
    case MG_EV_HTTP_MSG: {
        const struct mg_http_message* hm = static_cast<const struct mg_http_message*>(ev_data);
        TIZO_LOG_I(TAG, "Data received: %.*s", (int)hm->message.len, hm->message.buf);
        c->is_closing = 1;
        app->done = true;
        break;
    }
    case MG_EV_ERROR:
        TIZO_LOG_E(TAG, "Error occurred: %s", static_cast<const char*>(ev_data));
        app->done = true;
        break;
    case MG_EV_CLOSE:
        /* A server that hangs up without a whole response ends the test as well. */
        if(!app->done) TIZO_LOG_E(TAG, "Connection closed before a response");
        app->done = true;
        break;
    default: break;
    }
}

} // namespace

extern "C" int32_t https_test_app(void* context) {
    HttpTestApp* app = new(tizo_malloc(sizeof(HttpTestApp))) HttpTestApp();
    const char* argument = static_cast<const char*>(context);
    app->url = argument && argument[0] ? argument : HTTPS_TEST_URL;
    TizoThread* thread = tizo_thread_get_current();
    tizo_thread_set_signal_callback(thread, on_signal, app);
    app->network = tizo_record_open(RECORD_NETWORK);
    network_init_current_thread(app->network);
    mg_mgr_init(&app->mgr);
    if(!mg_http_connect(&app->mgr, app->url, on_event, app)) {
        TIZO_LOG_E(TAG, "Failed to connect to %s", app->url);
        app->done = true;
    }
    const uint32_t started = tizo_get_tick();
    while(!app->done) {
        if(app->stop) {
            TIZO_LOG_I(TAG, "Stopped");
            break;
        }
        if(tizo_get_tick() - started >= tizo_ms_to_ticks(HTTPS_TEST_TIMEOUT_MS)) {
            TIZO_LOG_E(TAG, "No answer within %u ms", (unsigned)HTTPS_TEST_TIMEOUT_MS);
            break;
        }
        mg_mgr_poll(&app->mgr, HTTPS_TEST_POLL_MS);
    }
    mg_mgr_free(&app->mgr);
    network_deinit_current_thread(app->network);
    tizo_record_close(RECORD_NETWORK);
    tizo_thread_set_signal_callback(thread, nullptr, nullptr);
    app->~HttpTestApp();
    tizo_free(app);
    return 0;
}
