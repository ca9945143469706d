/* The input area (/api/input): a POST toggles a key, a WebSocket holds keys; both answer only
 * the exact path. The WebSocket's connections get the message and close hooks with the area's
 * one shared key state as context. */
#include <api_input.h>
#include <tizo.h>

#include <cstring>

#include "http_api_areas.h"

namespace {

void ws_message(struct mg_connection* c, struct mg_ws_message* wm) {
    int op = wm->flags & 0x0F;
    /* Pings, pongs and the closing handshake are the library's. */
    if(op != WEBSOCKET_OP_TEXT && op != WEBSOCKET_OP_BINARY) return;
    InputKeyState* state = static_cast<InputKeyState*>(http_connection_context(c)->context);
    if(api_input_ws_message(state, wm->data)) return;
    /* The client hears why it is let go: data this route does not take, or text that is not keys. */
    const uint16_t code = op == WEBSOCKET_OP_BINARY ? 1003 : 1007;
    const unsigned char payload[2] = {(unsigned char)(code >> 8), (unsigned char)code};
    mg_ws_send(c, payload, sizeof(payload), WEBSOCKET_OP_CLOSE);
    c->is_draining = 1;
}

void ws_close(struct mg_connection* c) {
    ConnectionContext* hooks = http_connection_context(c);
    api_input_ws_close(static_cast<InputKeyState*>(hooks->context));
    memset(hooks, 0, sizeof(*hooks));
}

} // namespace

void* http_api_input_alloc(void) {
    return api_input_alloc(static_cast<Input*>(tizo_record_open("input")));
}

bool http_api_input_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    if(path[0] != '\0') return false;
    InputKeyState* state = static_cast<InputKeyState*>(context);
    /* A refused handshake gets no hooks: its close would release the keys other clients hold. */
    if(method == HttpMethodWebSocket && mg_ws_handshake_status(hm, nullptr) != 0) {
        mg_ws_upgrade(c, hm, nullptr);
    } else if(method == HttpMethodWebSocket) {
        ConnectionContext* hooks = http_connection_context(c);
        hooks->on_message = ws_message;
        hooks->on_close = ws_close;
        hooks->context = state;
        mg_ws_upgrade(c, hm, nullptr);
        if(c->is_websocket) c->ws_max = API_INPUT_MESSAGE_MAX;
    } else if(api_input_post(state, hm->query)) {
        http_reply_ok(c);
    } else {
        http_reply_error(c, 400, "Bad Request");
    }
    return true;
}
