/* "MqttHttpProxySrv": the requests' checks, one local connection per request, and the replies. */
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include <mongoose.h>
#include <mqtt.h>
#include <network.h>
#include <tizo.h>
#include <web_rest.h>
#include <web_server.h>

#include "mqtt_http_proxy.h"

#define TAG "MqttHttpProxy"

namespace {

constexpr char kErrorReply[] = "HTTP/1.1 422 Unprocessable Entity\r\n\r\n";
/* Refusals are answered at once on the thread that takes the cloud's messages; those the link has
 * no room for yet wait on the proxy thread, their acknowledgements kept back, within this much heap
 * (a broker that keeps to the Receive Maximum sends no more than MQTT_RECEIVE_MAXIMUM of them). An
 * answer that finds no room to wait either goes past the link's limit: never none at all. */
constexpr size_t kAnswerBytesMax = 64u * 1024u;
/* The heap the requests taken may hold, running or waiting for a local connection: as much as the
 * local connections' worth of the largest. A request's acknowledgement is kept back until it has
 * been answered, so a broker that keeps to the Receive Maximum sends no more than
 * MQTT_RECEIVE_MAXIMUM at once; one that sends more has the rest wait here while they fit, and
 * refused (503) beyond. */
constexpr size_t kRequestOverhead = 256;
constexpr size_t kTakenBytesMax = MQTT_HTTP_PROXY_MAX_REQUESTS * (MQTT_HTTP_PROXY_MAX_REQUEST_SIZE + kRequestOverhead);

/* Routes refused whatever the cloud's account may do: the bundle upload would replace the
 * firmware from afar. */
struct BlockedRoute {
    const char* path;
    HttpMethod method;
};
const BlockedRoute mqtt_http_proxy_blocklist[] = {{"update", HttpMethodPost}};

enum Refusal : uint8_t {
    RefusalNone = 0,
    RefusalEmpty, /* no request at all: 422 */
    RefusalRequestTooLarge,
    RefusalCorrelationTooLong,
    RefusalBusy, /* beyond what is taken at once */
};

struct MqttHttpProxyRequest;

struct MqttHttpProxySrv {
    Mqtt* mqtt = nullptr;
    struct mg_mgr mgr{};
    std::atomic<unsigned long> mailbox_id{0};
    /* What "MqttSrv" hands over, newest first. */
    std::atomic<MqttHttpProxyRequest*> inbox{nullptr};
    /* A wake-up is on its way to the mailbox and the proxy has not yet looked: at most one is,
     * so "MqttSrv" never waits on a full mailbox while the proxy waits on it for a publish. */
    std::atomic<bool> rung{false};
    /* The heap of the requests taken to be carried out, on a local connection or waiting for one,
     * and of the refusals waiting for the link. */
    std::atomic<size_t> taken_bytes{0};
    std::atomic<size_t> answer_bytes{0};
    /* On the proxy thread: the local connections in use, and the requests waiting for one. */
    unsigned running = 0;
    MqttHttpProxyRequest* waiting = nullptr;
    MqttHttpProxyRequest* waiting_tail = nullptr;
    /* Answered requests whose reply waits for room on the link, oldest first. */
    MqttHttpProxyRequest* parked = nullptr;
    MqttHttpProxyRequest* parked_tail = nullptr;
};

struct MqttHttpProxyRequest {
    MqttHttpProxySrv* proxy;
    char* response_topic; /* bare topic, empty when none */
    uint8_t* correlation_data; /* bytes, as they came */
    size_t correlation_size; /* 0: none */
    /* The correlation data is the message's (a refusal answered at once), not a copy. */
    bool correlation_borrowed;
    char* data;
    size_t data_size;
    /* What it counts in taken_bytes (a refusal: in answer_bytes, once it waits). */
    size_t cost;
    uint32_t start_tick;
    /* Set for a request refused on arrival: what its reply says, and no data. */
    Refusal refusal;
    bool timed_out;
    /* What the cloud has been sent: one reply per request, whatever ends it. */
    bool replied;
    /* The local connection ended in a failure (out of memory among them) rather than a reply. */
    bool failed;
    /* It holds one of the local connections. */
    bool running;
    /* The reply the link's send buffer had no room for, offered again until it does. */
    uint8_t* pending;
    size_t pending_size;
    /* The acknowledgement kept back until the request has been answered. */
    MqttHold hold;
    MqttHttpProxyRequest* next;
};

char* copy_text(const TizoString* text) {
    size_t n = tizo_string_size(text);
    char* copy = static_cast<char*>(tizo_malloc(n + 1));
    memcpy(copy, tizo_string_get_cstr(text), n + 1);
    return copy;
}

void start_waiting(MqttHttpProxySrv* proxy);

void request_delete(MqttHttpProxyRequest* request) {
    tizo_free(request->response_topic);
    if(!request->correlation_borrowed) tizo_free(request->correlation_data);
    tizo_free(request->data);
    tizo_free(request->pending);
    tizo_free(request);
}

/* The broker may send the next request once this one's acknowledgement goes. */
void request_free(MqttHttpProxyRequest* request) {
    MqttHttpProxySrv* proxy = request->proxy;
    if(request->refusal != RefusalNone) proxy->answer_bytes -= request->cost;
    else proxy->taken_bytes -= request->cost;
    mqtt_release(proxy->mqtt, request->hold);
    const bool was_running = request->running;
    request_delete(request);
    if(was_running) {
        proxy->running--;
        start_waiting(proxy);
    }
}

/* Done with on the proxy thread: freed, or parked while its reply waits for the link. A parked
 * request keeps its local connection's place and its acknowledgement, so what waits is bounded by
 * the requests taken at once. */
void finish(MqttHttpProxyRequest* request) {
    if(request->pending == nullptr) return request_free(request);
    MqttHttpProxySrv* proxy = request->proxy;
    request->next = nullptr;
    if(proxy->parked_tail != nullptr) proxy->parked_tail->next = request;
    else proxy->parked = request;
    proxy->parked_tail = request;
}

bool can_reply(const MqttHttpProxyRequest* request) {
    return request->response_topic[0] != '\0' && request->correlation_size > 0;
}

MqttPublishStatus publish(MqttHttpProxyRequest* request, const void* data, size_t size, bool past_limit = false) {
    MqttProperty correlation = {};
    correlation.type = MqttPropertyTypeCorrelationData;
    correlation.data = request->correlation_data;
    correlation.size = request->correlation_size;
    auto publish_fn = past_limit ? mqtt_publish_past_limit : mqtt_publish_with_status;
    return publish_fn(request->proxy->mqtt, MqttQosAtLeastOnce, request->response_topic, data, size, &correlation, 1);
}

/* Keeps a reply the link has no room for yet, to be offered again (finish). A request taken to be
 * carried out has its place already; a refusal waits within the heap set aside for answers, its
 * correlation data copied from the message. */
bool keep_pending(MqttHttpProxyRequest* request, const void* data, size_t size) {
    if(request->refusal != RefusalNone) {
        MqttHttpProxySrv* proxy = request->proxy;
        const size_t cost =
            sizeof(MqttHttpProxyRequest) + strlen(request->response_topic) + 1 + request->correlation_size + size;
        if(proxy->answer_bytes.fetch_add(cost) + cost > kAnswerBytesMax) {
            proxy->answer_bytes -= cost;
            return false;
        }
        request->cost = cost;
        if(request->correlation_borrowed) {
            uint8_t* copy = static_cast<uint8_t*>(tizo_malloc(request->correlation_size));
            memcpy(copy, request->correlation_data, request->correlation_size);
            request->correlation_data = copy;
            request->correlation_borrowed = false;
        }
    }
    request->pending = static_cast<uint8_t*>(tizo_malloc(size));
    memcpy(request->pending, data, size);
    request->pending_size = size;
    return true;
}

/* A short reply of the given status with the server's JSON error body. */
int error_reply_text(char* text, size_t size, int status, const char* reason, const char* error) {
    char body[96];
    const int body_len = snprintf(body, sizeof(body), "{\"error\":\"%s\"}\n", error);
    return snprintf(text, size, "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s",
        status, reason, body_len, body);
}

/* Publishes the request's one reply. One larger than the broker takes gives way to a short 413
 * that says so; one the link has no room for yet is kept to be offered again (finish), or, with
 * no heap left to keep it in, queued past the link's limit. */
void reply(MqttHttpProxyRequest* request, const void* data, size_t size) {
    if(!can_reply(request) || size == 0 || request->replied) return;
    request->replied = true;
    MqttPublishStatus status = publish(request, data, size);
    char text[256];
    if(status == MqttPublishStatusTooLarge) {
        TIZO_LOG_W(TAG, "Reply of %u bytes over the broker's packet limit: a short one in its place", (unsigned)size);
        const int len = error_reply_text(text, sizeof(text), 413, "Payload Too Large", "Reply too large for the cloud link");
        data = text;
        size = (size_t)len;
        status = publish(request, data, size);
        if(status == MqttPublishStatusTooLarge) {
            TIZO_LOG_E(TAG, "Not even a short reply fits the broker's packet limit with this response topic and "
                            "correlation data: none sent");
            return;
        }
    }
    if(status == MqttPublishStatusBusy && keep_pending(request, data, size)) return;
    if(status == MqttPublishStatusBusy) {
        TIZO_LOG_D(TAG, "No heap left to keep a reply for the link: queued past its limit");
        status = publish(request, data, size, true);
    }
    if(status == MqttPublishStatusBusy) TIZO_LOG_E(TAG, "Reply not published: out of memory");
    else if(status != MqttPublishStatusOk) TIZO_LOG_W(TAG, "Reply not published: no link");
}

void reply_error(MqttHttpProxyRequest* request, int status, const char* reason, const char* error) {
    char text[256];
    const int len = error_reply_text(text, sizeof(text), status, reason, error);
    reply(request, text, (size_t)len);
}

void refuse(MqttHttpProxyRequest* request, const char* why) {
    TIZO_LOG_E(TAG, "%s", why);
    reply(request, kErrorReply, sizeof(kErrorReply) - 1);
    finish(request);
}

/* The reply for a request refused on arrival. */
void reply_refusal(MqttHttpProxyRequest* request) {
    switch(request->refusal) {
    case RefusalEmpty: reply(request, kErrorReply, sizeof(kErrorReply) - 1); break;
    case RefusalRequestTooLarge: reply_error(request, 413, "Payload Too Large", "Request too large"); break;
    case RefusalCorrelationTooLong: reply_error(request, 413, "Payload Too Large", "Correlation data too long"); break;
    default: reply_error(request, 503, "Service Unavailable", "Too many requests in flight"); break;
    }
}

/* The cloud's request as it came; one that names no host gets the server's own, which the web
 * server asks of every request it admits by the local host's address. */
void send_request(struct mg_connection* c, const MqttHttpProxyRequest* request) {
    struct mg_http_message hm;
    const char* line_end = static_cast<const char*>(memchr(request->data, '\n', request->data_size));
    if(mg_http_parse(request->data, request->data_size, &hm) <= 0 || mg_http_get_header(&hm, "Host") != nullptr ||
        line_end == nullptr) {
        mg_send(c, request->data, request->data_size);
        return;
    }
    const size_t line = (size_t)(line_end - request->data) + 1;
    mg_send(c, request->data, line);
    mg_printf(c, "Host: 127.0.0.1:%u\r\n", (unsigned)web_srv_get_port());
    mg_send(c, request->data + line, request->data_size - line);
}

/* Its time runs from its arrival. */
bool is_past_its_time(const MqttHttpProxyRequest* request) {
    return tizo_get_tick() - request->start_tick > tizo_ms_to_ticks(MQTT_HTTP_PROXY_TIMEOUT_MS) - 1;
}

void local_handler(struct mg_connection* c, int ev, void* ev_data) {
    MqttHttpProxyRequest* request = static_cast<MqttHttpProxyRequest*>(c->fn_data);
    switch(ev) {
    /* The payload was checked to be one request and nothing more; the connection ends with its
     * reply. */
    case MG_EV_CONNECT: send_request(c, request); break;
    case MG_EV_READ:
        /* The reply is held whole until it is published: one larger than a publish may carry is
         * given up before it takes the heap. */
        if(c->recv.len > MQTT_HTTP_PROXY_MAX_REPLY_SIZE && !c->is_closing) {
            TIZO_LOG_W(TAG, "Reply over %u bytes given up", (unsigned)MQTT_HTTP_PROXY_MAX_REPLY_SIZE);
            reply_error(request, 503, "Service Unavailable", "Reply too large");
            c->is_closing = 1;
        }
        break;
    case MG_EV_POLL:
        if(!request->timed_out && is_past_its_time(request)) {
            TIZO_LOG_W(TAG, "HTTP timeout");
            request->timed_out = true;
            reply_error(request, 504, "Gateway Timeout", "Timeout");
            c->is_closing = 1;
        }
        break;
    case MG_EV_HTTP_MSG: {
        struct mg_http_message* hm = static_cast<struct mg_http_message*>(ev_data);
        /* The body is the device's answer to the cloud and may hold what only the account may see. */
        TIZO_LOG_T(TAG, "HTTP resp: %u bytes", (unsigned)hm->message.len);
        reply(request, hm->message.buf, hm->message.len);
        c->is_draining = 1;
        break;
    }
    case MG_EV_ERROR:
        TIZO_LOG_D(TAG, "Local connection: %s", static_cast<const char*>(ev_data));
        request->failed = true;
        break;
    case MG_EV_CLOSE:
        TIZO_LOG_T(TAG, "HTTP connection closed");
        /* Whatever ended the exchange without a reply (out of memory, a local connection that
         * failed or closed early), the cloud gets one. */
        if(request->failed) reply_error(request, 500, "Internal Server Error", "Local request failed");
        else reply_error(request, 502, "Bad Gateway", "No reply");
        finish(request);
        break;
    default: break;
    }
}

/* On a local connection of its own; one that cannot be had is refused. */
void start(MqttHttpProxySrv* proxy, MqttHttpProxyRequest* request) {
    /* One that waited past its time is not started at all. */
    if(is_past_its_time(request)) {
        TIZO_LOG_W(TAG, "HTTP timeout while waiting");
        reply_error(request, 504, "Gateway Timeout", "Timeout");
        return finish(request);
    }
    uint16_t port = web_srv_get_port();
    char url[40];
    snprintf(url, sizeof(url), "http://127.0.0.1:%u", (unsigned)port);
    struct mg_connection* c = port != 0 ? mg_http_connect(&proxy->mgr, url, local_handler, request) : nullptr;
    if(c == nullptr) return refuse(request, "Failed to process request");
    request->running = true;
    proxy->running++;
}

void start_waiting(MqttHttpProxySrv* proxy) {
    while(proxy->waiting != nullptr && proxy->running < MQTT_HTTP_PROXY_MAX_REQUESTS) {
        MqttHttpProxyRequest* request = proxy->waiting;
        proxy->waiting = request->next;
        if(proxy->waiting == nullptr) proxy->waiting_tail = nullptr;
        request->next = nullptr;
        start(proxy, request);
    }
}

void process(MqttHttpProxySrv* proxy, MqttHttpProxyRequest* request) {
    /* A refusal comes here only once answered, its reply waiting for the link. */
    if(request->refusal != RefusalNone) return finish(request);
    if(!mqtt_http_proxy_is_valid_request(request->data, request->data_size)) return refuse(request, "Bad request");
    if(proxy->running < MQTT_HTTP_PROXY_MAX_REQUESTS) return start(proxy, request);
    /* Its time runs from its arrival: one that waits past it is answered 504 once it starts. */
    if(proxy->waiting_tail != nullptr) proxy->waiting_tail->next = request;
    else proxy->waiting = request;
    proxy->waiting_tail = request;
}

/* The parked replies in order, while the link takes them. */
void retry_parked(MqttHttpProxySrv* proxy) {
    while(proxy->parked != nullptr) {
        MqttHttpProxyRequest* request = proxy->parked;
        const MqttPublishStatus status = publish(request, request->pending, request->pending_size);
        if(status == MqttPublishStatusBusy) return;
        if(status != MqttPublishStatusOk) TIZO_LOG_W(TAG, "Parked reply not published (%u)", (unsigned)status);
        proxy->parked = request->next;
        if(proxy->parked == nullptr) proxy->parked_tail = nullptr;
        request_free(request);
    }
}

/* On "MqttSrv", after what the proxy is to look at (the inbox, room on the link) has been put in
 * place: the proxy looks once more after this, whenever it last looked. It clears `rung` before it
 * looks, so either this call finds it clear and rings, or the wake-up it finds on its way has not
 * been taken yet and the look it brings sees what was put in place. Never waits for the proxy. */
void ring(MqttHttpProxySrv* proxy) {
    /* Sequentially consistent, as the inbox's operations and the proxy's clearing: a ring left
     * out is one whose request the proxy's next look is sure to see. */
    if(proxy->rung.exchange(true)) return;
    if(!mg_wakeup(&proxy->mgr, proxy->mailbox_id.load(), nullptr, 0)) {
        /* Only a channel that is gone refuses: the next ring tries again. */
        proxy->rung.store(false);
        TIZO_LOG_E(TAG, "Proxy not woken");
    }
}

/* On "MqttSrv": never waits for the proxy. */
void hand_over(MqttHttpProxySrv* proxy, MqttHttpProxyRequest* request) {
    MqttHttpProxyRequest* head = proxy->inbox.load(std::memory_order_relaxed);
    do {
        request->next = head;
    } while(!proxy->inbox.compare_exchange_weak(head, request));
    ring(proxy);
}

/* What was handed over, oldest first. */
void take_inbox(MqttHttpProxySrv* proxy) {
    MqttHttpProxyRequest* newest = proxy->inbox.exchange(nullptr);
    MqttHttpProxyRequest* oldest = nullptr;
    while(newest != nullptr) {
        MqttHttpProxyRequest* next = newest->next;
        newest->next = oldest;
        oldest = newest;
        newest = next;
    }
    while(oldest != nullptr) {
        MqttHttpProxyRequest* next = oldest->next;
        oldest->next = nullptr;
        process(proxy, oldest);
        oldest = next;
    }
}

void mailbox_handler(struct mg_connection* c, int ev, void* ev_data) {
    UNUSED(ev_data);
    if(ev != MG_EV_WAKEUP) return;
    MqttHttpProxySrv* proxy = static_cast<MqttHttpProxySrv*>(c->fn_data);
    proxy->rung.store(false);
    /* The replies that waited first: those parked by what the inbox brings have just been refused. */
    retry_parked(proxy);
    take_inbox(proxy);
}

/* On "MqttSrv": the link has room again, or has changed (a parked reply then finds where it stands). */
void on_mqtt_event(const void* item, void* context) {
    const MqttEvent* event = static_cast<const MqttEvent*>(item);
    if(event->type == MqttEventTypeRoomToSend || event->type == MqttEventTypeStatusChanged) {
        ring(static_cast<MqttHttpProxySrv*>(context));
    }
}

/* How long the proxy may sleep: until the first local exchange runs out of time, or until
 * something is handed over or the link has room (for ever, as far as the proxy is concerned). */
int poll_wait_ms(MqttHttpProxySrv* proxy) {
    int wait = -1;
    for(struct mg_connection* c = proxy->mgr.conns; c != nullptr; c = c->next) {
        if(c->fn != local_handler) continue;
        const MqttHttpProxyRequest* request = static_cast<const MqttHttpProxyRequest*>(c->fn_data);
        if(request->timed_out) continue;
        const uint32_t elapsed = tizo_get_tick() - request->start_tick;
        const uint32_t limit = tizo_ms_to_ticks(MQTT_HTTP_PROXY_TIMEOUT_MS);
        const int left = elapsed >= limit ? 0 : (int)(limit - elapsed);
        if(wait < 0 || left < wait) wait = left;
    }
    return wait;
}

/* On "MqttSrv": refuses at once what it cannot carry out; for the rest copies what the request
 * needs, keeps its acknowledgement back until it is answered, and hands it over. Never waits. */
void on_http_request(const MqttMessage* message, void* context) {
    MqttHttpProxySrv* proxy = static_cast<MqttHttpProxySrv*>(context);
    size_t size = 0;
    const void* data = mqtt_message_get_data(message, &size);
    TizoString* topic = tizo_string_alloc();
    mqtt_message_get_string_property(message, MqttPropertyTypeResponseTopic, topic);
    size_t correlation_size = 0;
    const void* correlation = mqtt_message_get_binary_property(message, MqttPropertyTypeCorrelationData, &correlation_size);
    MqttHttpProxyRequest* request = static_cast<MqttHttpProxyRequest*>(tizo_calloc(1, sizeof(MqttHttpProxyRequest)));
    request->proxy = proxy;
    request->response_topic = copy_text(topic);
    tizo_string_free(topic);
    /* Borrowed from the message until the request is taken or its refusal has to wait. */
    request->correlation_data = static_cast<uint8_t*>(const_cast<void*>(correlation));
    request->correlation_size = correlation_size;
    request->correlation_borrowed = true;
    const size_t cost = sizeof(MqttHttpProxyRequest) + kRequestOverhead + size + correlation_size;
    Refusal refusal = RefusalNone;
    if(size == 0) refusal = RefusalEmpty;
    else if(size > MQTT_HTTP_PROXY_MAX_REQUEST_SIZE) refusal = RefusalRequestTooLarge;
    else if(correlation_size > MQTT_HTTP_PROXY_MAX_CORRELATION_SIZE) refusal = RefusalCorrelationTooLong;
    else if(proxy->taken_bytes.fetch_add(cost) + cost > kTakenBytesMax) {
        proxy->taken_bytes -= cost;
        refusal = RefusalBusy;
    }
    request->start_tick = tizo_get_tick();
    if(refusal != RefusalNone) {
        TIZO_LOG_W(TAG, "Request of %u bytes refused (%u)", (unsigned)size, (unsigned)refusal);
        request->refusal = refusal;
        reply_refusal(request);
        if(request->pending == nullptr) return request_delete(request);
        /* The link had no room for the refusal: it waits on the proxy thread, its acknowledgement
         * kept back like a request's, so that the broker holds what comes after it. */
    } else {
        request->cost = cost;
        if(correlation_size > 0) {
            request->correlation_data = static_cast<uint8_t*>(tizo_malloc(correlation_size));
            memcpy(request->correlation_data, correlation, correlation_size);
        }
        request->correlation_borrowed = false;
        request->data = static_cast<char*>(tizo_malloc(size));
        memcpy(request->data, data, size);
        request->data_size = size;
    }
    request->hold = mqtt_message_hold(message);
    hand_over(proxy, request);
}

/* Whether the payload is the head and exactly the body its Content-Length announces (none
 * without one), read as the server reads them. A body in chunks has no length to check it by. */
bool is_one_whole_request(struct mg_http_message* hm, size_t head, size_t size) {
    if(mg_http_get_header(hm, "Transfer-Encoding") != nullptr) return false;
    const struct mg_str* length = nullptr;
    for(const struct mg_http_header& h : hm->headers) {
        if(h.name.len == 0) break;
        if(mg_strcasecmp(h.name, mg_str("Content-Length")) != 0) continue;
        /* Two lengths leave it to the reader which one counts. */
        if(length != nullptr) return false;
        length = &h.value;
    }
    uint64_t body = 0;
    if(length != nullptr && !mg_str_to_num(*length, 10, &body, sizeof(body))) return false;
    return body == size - head;
}

} // namespace

extern "C" {

bool mqtt_http_proxy_is_valid_request(const char* data, size_t size) {
    struct mg_http_message hm;
    int head = mg_http_parse(data, size, &hm);
    if(head <= 0) return false;
    /* The server reads a keep-alive connection as one request after another: whatever follows the
     * first one would be a second request that no check here has seen. */
    if(!is_one_whole_request(&hm, (size_t)head, size)) return false;
    /* The text the web server routes on: the URI as it stands, never a decoded or tidied copy. */
    char uri[512];
    if(hm.uri.len >= sizeof(uri) || memchr(hm.uri.buf, '\0', hm.uri.len) != nullptr) return false;
    memcpy(uri, hm.uri.buf, hm.uri.len);
    uri[hm.uri.len] = '\0';
    if(!mg_match(hm.uri, mg_str("/api/#"), nullptr) || hm.uri.len <= strlen("/api/")) return false;
    const char* api_path = http_route_remaining_path(uri, "/api");
    HttpMethod method = http_method_from_str(&hm);
    for(const BlockedRoute& route : mqtt_http_proxy_blocklist) {
        /* The route's own row: the area's other calls (a check, an install) stay the cloud's. */
        const char* rest = api_path != nullptr ? http_route_remaining_path(api_path, route.path) : nullptr;
        if((method & route.method) != 0 && rest != nullptr && rest[0] == '\0') return false;
    }
    /* A stream would outlive the one reply a request gets. */
    if(method == HttpMethodWebSocket || mg_http_header_has_token(&hm, "Connection", "upgrade")) return false;
    return true;
}

int32_t mqtt_http_proxy_srv(void* context) {
    UNUSED(context);
    MqttHttpProxySrv* proxy = new(tizo_malloc(sizeof(MqttHttpProxySrv))) MqttHttpProxySrv();
    proxy->mqtt = static_cast<Mqtt*>(tizo_record_open(RECORD_MQTT));
    network_init_current_thread(static_cast<Network*>(tizo_record_open(RECORD_NETWORK)));
    mg_mgr_init(&proxy->mgr);
    tizo_check(mg_wakeup_init(&proxy->mgr));
    struct mg_connection* mailbox = mg_mailbox_add(&proxy->mgr, mailbox_handler, proxy);
    tizo_check(mailbox != nullptr);
    proxy->mailbox_id = mailbox->id;
    tizo_pubsub_subscribe(mqtt_get_pubsub(proxy->mqtt), on_mqtt_event, proxy);
    mqtt_subscribe(proxy->mqtt, MqttQosExactlyOnce, "http-request", on_http_request, proxy);
    for(;;) mg_mgr_poll(&proxy->mgr, poll_wait_ms(proxy));
}

} // extern "C"
