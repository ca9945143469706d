/* The account area: its sub-table, the link request that waits for the cloud's PIN, and the
 * replies. */
#include <cstring>

#include <tizo.h>

#include "api_account.h"

namespace {

// Serves the account requests: unlinking, linking by PIN, session info, connection status and the
// broker profile. api_account_callback refuses requests while the MQTT record is missing and
// otherwise passes them to the handler table. Most handlers open the record, ask the service,
// close it and reply at once. The link request instead leaves a context on its connection: the PIN
// arrives on the MQTT service's thread, travels to the web server's thread by mg_wakeup, and is
// answered there unless the timer fires first. The close hook releases the context in either case.
constexpr const char* TAG = "HttpAccount";

/* What "MqttSrv" hands the waiting connection: the PIN and its expiry, copied, so that nothing
 * is shared between the two threads but the connection's id. */
struct PinMessage {
    char pin[API_ACCOUNT_PIN_MAX_LENGTH + 1];
    uint32_t expires_at;
};

/* One waiting link request, owned by its connection (freed in its close hook). */
struct MqttLinkContext {
    struct mg_mgr* mgr;
    // The id is used, not the pointer, because the service's thread must not touch a connection
    // that may be closing.
    unsigned long connection_id;
    Mqtt* mqtt;
    TizoPubSubSubscription* subscription;
    // Null once the timer has fired or been freed, so that it is not freed a second time.
    struct mg_timer* timer;
    // Set by finish; on_wakeup and on_timeout both check it, so the client gets one reply even if
    // a PIN and the timeout come close together.
    bool answered;
};

// Each call needs its close_mqtt. The link handler keeps its record open until on_close.
Mqtt* open_mqtt() {
    return static_cast<Mqtt*>(tizo_record_open(RECORD_MQTT));
}

void close_mqtt() {
    tizo_record_close(RECORD_MQTT);
}

/* On "MqttSrv": only copies and wakes the connection. */
void on_mqtt_event(const void* message, void* context) {
    const MqttEvent* event = static_cast<const MqttEvent*>(message);
    MqttLinkContext* link = static_cast<MqttLinkContext*>(context);
    if(event->type != MqttEventTypeLinkPinReceived || event->link_pin.pin == nullptr) return;
    PinMessage pin = {};
    // The limit is one more than the longest PIN, which tells a PIN that fits from one that is too
    // long: 32 characters give 32 and pass, 33 or more give 33 and are ignored.
    size_t length = strnlen(event->link_pin.pin, API_ACCOUNT_PIN_MAX_LENGTH + 1);
    if(length > API_ACCOUNT_PIN_MAX_LENGTH) {
        TIZO_LOG_W(TAG, "Link PIN of more than %u characters ignored", API_ACCOUNT_PIN_MAX_LENGTH);
        return;
    }
    // The terminator is already there: the struct was zeroed and the array has one byte more than
    // the longest PIN.
    memcpy(pin.pin, event->link_pin.pin, length);
    pin.expires_at = (uint32_t)event->link_pin.expires_at;
    // The link can be read here because on_close unsubscribes before it frees it. The message is
    // copied on its way, so the local struct may go out of scope.
    mg_wakeup(link->mgr, link->connection_id, &pin, sizeof(pin));
}

MqttLinkContext* link_of(struct mg_connection* c) {
    return static_cast<MqttLinkContext*>(http_connection_context(c)->context);
}

// Ends a link request after its reply has been written. Draining lets Mongoose send the pending
// output and then close the connection, which runs on_close and frees the context.
void finish(struct mg_connection* c) {
    MqttLinkContext* link = link_of(c);
    link->answered = true;
    if(link->timer) mg_timer_free(&link->mgr->timers, link->timer);
    link->timer = nullptr;
    c->is_draining = 1;
}

// Runs on the web server's thread. A wakeup that comes after the answer, or whose size is not that
// of a PinMessage, is dropped.
void on_wakeup(struct mg_connection* c, const void* data, size_t size) {
    MqttLinkContext* link = link_of(c);
    if(link == nullptr || link->answered || size != sizeof(PinMessage)) return;
    PinMessage pin;
    memcpy(&pin, data, sizeof(pin));
    pin.pin[API_ACCOUNT_PIN_MAX_LENGTH] = '\0';
    // MG_ESC writes the PIN as a quoted and escaped JSON string, so the format has no quotes of
    // its own around it.
    char* body = mg_mprintf("{\"code\":%m,\"expires_at\":%lu}\n", MG_ESC(pin.pin), (unsigned long)pin.expires_at);
    mg_http_reply(c, 200, HTTP_JSON_HEADERS, "%s", body);
    mg_free(body);
    memset(&pin, 0, sizeof(pin));
    finish(c);
}

void on_timeout(void* arg) {
    struct mg_connection* c = static_cast<struct mg_connection*>(arg);
    MqttLinkContext* link = link_of(c);
    // Cleared first, so that neither finish below nor on_close passes the fired timer to
    // mg_timer_free.
    link->timer = nullptr;
    if(link->answered) return;
    http_reply_error(c, 500, "PIN request timeout");
    finish(c);
}

// Undoes what link set up. The record is closed after the unsubscribing, which still needs the
// service's pubsub, and the hooks are cleared before the context they point to is freed.
void on_close(struct mg_connection* c) {
    ConnectionContext* hooks = http_connection_context(c);
    MqttLinkContext* link = static_cast<MqttLinkContext*>(hooks->context);
    if(link == nullptr) return;
    if(link->timer) mg_timer_free(&link->mgr->timers, link->timer);
    /* Once unsubscribed no event callback runs for it any more; only then does it go. */
    tizo_pubsub_unsubscribe(mqtt_get_pubsub(link->mqtt), link->subscription);
    close_mqtt();
    hooks->on_close = nullptr;
    hooks->on_wakeup = nullptr;
    hooks->context = nullptr;
    tizo_free(link);
}

bool account(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(hm), UNUSED(context);
    if(path[0] != '\0') return false;
    if(method != HttpMethodDelete) {
        http_reply_error(c, 405, "Method Not Allowed");
        return true;
    }
    // False means that the unlinking did not reach storage, which the client sees as a 500.
    const bool saved = mqtt_unlink(open_mqtt());
    close_mqtt();
    if(saved) {
        http_reply_ok(c);
    } else {
        http_reply_error(c, 500, "Failed to save the cloud account");
    }
    return true;
}

bool link(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(method), UNUSED(hm), UNUSED(context);
    if(path[0] != '\0') return false;
    Mqtt* mqtt = open_mqtt();
    MqttStatus status = mqtt_get_status(mqtt);
    // A PIN makes sense in one state alone, connected but not yet linked; the others are refused
    // at once and the record is closed again.
    if(status != MqttStatusConnectedNotLinked) {
        close_mqtt();
        http_reply_error(c, 400, status == MqttStatusConnectedLinked ? "Already linked" : "Not connected");
        return true;
    }
    /* The record stays open with the context until the connection closes. */
    MqttLinkContext* link = static_cast<MqttLinkContext*>(tizo_calloc(1, sizeof(MqttLinkContext)));
    link->mgr = c->mgr;
    link->connection_id = c->id;
    link->mqtt = mqtt;
    ConnectionContext* hooks = http_connection_context(c);
    hooks->context = link;
    hooks->on_close = on_close;
    hooks->on_wakeup = on_wakeup;
    // The subscription has to exist before the PIN is requested, or a quick answer would find no
    // listener.
    link->subscription = tizo_pubsub_subscribe(mqtt_get_pubsub(mqtt), on_mqtt_event, link);
    link->timer = mg_timer_add(c->mgr, API_ACCOUNT_PIN_TIMEOUT_MS, MG_TIMER_ONCE, on_timeout, c);
    // A request that could not be sent is not answered here: the timer is already running and
    // replies with 500 after 3 s.
    if(!mqtt_request_link_pin(mqtt)) TIZO_LOG_W(TAG, "Link PIN request not sent");
    // True means the request is handled, although no reply has been written yet.
    return true;
}

bool info(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(method), UNUSED(hm), UNUSED(context);
    if(path[0] != '\0') return false;
    // The three strings belong to this handler: the service fills them and they are freed below,
    // valid session or not.
    MqttSessionInfo session = {tizo_string_alloc(), tizo_string_alloc(), tizo_string_alloc(), false};
    mqtt_get_session_info(open_mqtt(), &session);
    close_mqtt();
    char* body = session.is_valid ?
                     mg_mprintf("{\"linked\":true,\"id\":%m,\"email\":%m,\"user_id\":%m}\n",
                         MG_ESC(tizo_string_get_cstr(session.session_id)), MG_ESC(tizo_string_get_cstr(session.email)),
                         MG_ESC(tizo_string_get_cstr(session.user_id))) :
                     mg_mprintf("{\"linked\":false}\n");
    mg_http_reply(c, 200, HTTP_JSON_HEADERS, "%s", body);
    mg_free(body);
    tizo_string_free(session.session_id);
    tizo_string_free(session.email);
    tizo_string_free(session.user_id);
    return true;
}

bool status(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(method), UNUSED(hm), UNUSED(context);
    if(path[0] != '\0') return false;
    MqttStatus s = mqtt_get_status(open_mqtt());
    close_mqtt();
    // Linked and not linked both read as "connected"; the info request tells them apart.
    const char* text = s == MqttStatusError ? "error" : s == MqttStatusNotConnected ? "disconnected" : "connected";
    mg_http_reply(c, 200, HTTP_JSON_HEADERS, "{\"status\":\"%s\"}\n", text);
    return true;
}

void profile_get(struct mg_connection* c) {
    TizoString* url = tizo_string_alloc();
    MqttProfileId profile = mqtt_get_profile(open_mqtt(), url);
    close_mqtt();
    // The URL is reported for the custom profile alone; for the others just the name is sent.
    char* body = profile == MqttProfileIdCustom ?
                     mg_mprintf("{\"profile\":\"custom\",\"custom_url\":%m}\n", MG_ESC(tizo_string_get_cstr(url))) :
                     mg_mprintf("{\"profile\":\"%s\"}\n", api_account_profile_name(profile));
    mg_http_reply(c, 200, HTTP_JSON_HEADERS, "%s", body);
    mg_free(body);
    tizo_string_free(url);
}

void profile_post(struct mg_connection* c, struct mg_http_message* hm) {
    char name[64];
    MqttProfileId profile;
    // A missing or overlong value gives a negative length; an empty one gets through to
    // api_account_profile_from_name, which refuses it.
    if(mg_http_get_var(&hm->query, "profile", name, sizeof(name)) < 0 || !api_account_profile_from_name(name, &profile)) {
        return http_reply_error(c, 400, "Bad Request");
    }
    char* url = nullptr;
    if(profile == MqttProfileIdCustom) {
        url = static_cast<char*>(tizo_malloc(MQTT_CUSTOM_URL_MAX_LENGTH + 1));
        // A URL longer than the buffer gives a negative length and is refused, not cut.
        int n = mg_http_get_var(&hm->query, "custom_url", url, MQTT_CUSTOM_URL_MAX_LENGTH + 1);
        bool scheme = n > 0 && (strncmp(url, "mqtt://", 7) == 0 || strncmp(url, "mqtts://", 8) == 0);
        if(!scheme) {
            tizo_free(url);
            return http_reply_error(c, 400, "Bad Request");
        }
    }
    // For the built-in profiles url is still null here.
    const bool saved = mqtt_set_profile(open_mqtt(), profile, url);
    close_mqtt();
    tizo_free(url);
    if(saved) {
        http_reply_ok(c);
    } else {
        http_reply_error(c, 500, "Failed to save the cloud profile");
    }
}

bool profile(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(context);
    if(path[0] != '\0') return false;
    if(method == HttpMethodGet) profile_get(c);
    else profile_post(c, hm);
    return true;
}

/* The empty row declines every non-empty path, so the rows after it are reached. */
const HttpHandler kHandlers[] = {
    {"", HttpMethodAny, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, account, nullptr},
    {"link", HttpMethodPost, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, link, nullptr},
    {"info", HttpMethodGet, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, info, nullptr},
    {"status", HttpMethodGet, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, status, nullptr},
    {"profile", HttpMethodGet | HttpMethodPost, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, profile,
        nullptr},
};

// Indexed by MqttProfileId, so the order must follow that enum.
const char* const kProfileNames[] = {"dev", "prod", "local", "custom"};

} // namespace

extern "C" {

// Compares just the first n characters, so "d" fails on "prod" and matches "dev". No two names
// share a first letter at present, so one letter is enough; kOrder would decide if a new name did.
// On false, the profile is left as it was.
bool api_account_profile_from_name(const char* value, MqttProfileId* profile) {
    static const MqttProfileId kOrder[] = {
        MqttProfileIdProduction, MqttProfileIdDevelopment, MqttProfileIdLocal, MqttProfileIdCustom};
    size_t n = strlen(value);
    if(n == 0) return false;
    for(MqttProfileId id : kOrder) {
        if(strncmp(kProfileNames[id], value, n) == 0 && strlen(kProfileNames[id]) >= n) {
            *profile = id;
            return true;
        }
    }
    return false;
}

const char* api_account_profile_name(MqttProfileId profile) {
    // A value beyond the last profile reads as "dev" and does not index past the table.
    return profile <= MqttProfileIdCustom ? kProfileNames[profile] : "dev";
}

void* api_account_alloc(void) {
    HttpHandlersList* list = static_cast<HttpHandlersList*>(tizo_calloc(1, sizeof(HttpHandlersList)));
    http_handlers_add_table(list, kHandlers, COUNT_OF(kHandlers));
    return list;
}

bool api_account_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    // Checked before any handler runs, because opening a record that does not exist would hold up
    // the server's thread. True is returned since the reply has been sent.
    if(!tizo_record_exists(RECORD_MQTT)) {
        http_reply_error(c, 503, "MQTT service not available");
        return true;
    }
    return http_handle_request(path, method, static_cast<HttpHandlersList*>(context), c, hm);
}

} // extern "C"
