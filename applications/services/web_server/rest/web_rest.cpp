/* Routing through handler lists, the request's method, and the reply conventions. */
#include <cstdio>
#include <cstring>
#include <new>

#include <mongoose_glue.h>
#include <tizo.h>

#include "web_rest.h"

struct HttpHandlerInstance {
    const HttpHandler* handler;
    void* context;
    HttpHandlerInstance* next;
};

namespace {

struct MethodName {
    const char* name;
    HttpMethod method;
};

const MethodName http_methods[] = {
    {"GET", HttpMethodGet},
    {"POST", HttpMethodPost},
    {"DELETE", HttpMethodDelete},
    {"PUT", HttpMethodPut},
    {"OPTIONS", HttpMethodOptions},
    {"HEAD", HttpMethodHead},
    {"CONNECT", HttpMethodConnect},
    {"PATCH", HttpMethodPatch},
    {"TRACE", HttpMethodTrace},
};

const char* remaining_path(const char* path, const HttpHandler* row) {
    return http_route_remaining_path(path, row->uri);
}

} // namespace

extern "C" {

const char* http_route_remaining_path(const char* path, const char* uri) {
    size_t n = strlen(uri);
    if(strncmp(path, uri, n) != 0) return nullptr;
    path += n;
    if(*path == '/') path++;
    return path;
}

HttpMethod http_method_from_str(struct mg_http_message* hm) {
    for(const MethodName& m : http_methods) {
        if(mg_strcasecmp(hm->method, mg_str(m.name)) == 0) {
            if(m.method == HttpMethodGet && mg_http_get_header(hm, "Sec-WebSocket-Key") != nullptr) {
                return HttpMethodWebSocket;
            }
            return m.method;
        }
    }
    return HttpMethodUnknown;
}

void http_handler_add(HttpHandlersList* list, const HttpHandler* handler) {
    if(handler->type != HttpHandlerCustom && handler->type != HttpHandlerFile && handler->type != HttpHandlerDir) {
        tizo_crash("Unknown HTTP handler type");
    }
    if(handler->type == HttpHandlerCustom && handler->on_request == nullptr) tizo_crash("HTTP handler without request");
    HttpHandlerInstance* instance = new(tizo_malloc(sizeof(HttpHandlerInstance))) HttpHandlerInstance();
    instance->handler = handler;
    instance->context = handler->type == HttpHandlerCustom && handler->ctx_alloc ? handler->ctx_alloc() : nullptr;
    if(list->tail != nullptr) list->tail->next = instance;
    else list->head = instance;
    list->tail = instance;
}

void http_handlers_add_table(HttpHandlersList* list, const HttpHandler* handlers, size_t count) {
    for(size_t i = 0; i < count; i++) http_handler_add(list, &handlers[i]);
}

void http_handlers_free(HttpHandlersList* list) {
    HttpHandlerInstance* it = list->head;
    while(it != nullptr) {
        HttpHandlerInstance* next = it->next;
        if(it->handler->ctx_free != nullptr) it->handler->ctx_free(it->context);
        it->~HttpHandlerInstance();
        tizo_free(it);
        it = next;
    }
    list->head = list->tail = nullptr;
}

bool http_handle_request(
    const char* path, HttpMethod method, HttpHandlersList* list, struct mg_connection* c, struct mg_http_message* hm) {
    for(HttpHandlerInstance* it = list->head; it != nullptr; it = it->next) {
        const HttpHandler* row = it->handler;
        const char* rest = remaining_path(path, row);
        if(rest == nullptr) continue;
        if(method == HttpMethodUnknown || (row->method & method) == 0) {
            http_reply_error(c, 405, "Method Not Allowed");
            return true;
        }
        struct mg_http_serve_opts opts = {};
        opts.root_dir = row->path;
        opts.extra_headers = row->extra_headers;
        opts.mime_types = row->mime_types_custom;
        opts.fs = http_fs_get();
        switch(row->type) {
        case HttpHandlerFile: mg_http_serve_file(c, hm, row->path, &opts); return true;
        case HttpHandlerDir: mg_http_serve_dir(c, hm, &opts); return true;
        case HttpHandlerCustom:
            if(row->on_request == nullptr) tizo_crash("HTTP handler without request");
            if(row->on_request(rest, method, c, hm, it->context)) return true;
            break;
        default: tizo_crash("Unknown HTTP handler type");
        }
    }
    return false;
}

bool http_handle_headers(
    const char* path, HttpMethod method, HttpHandlersList* list, struct mg_connection* c, struct mg_http_message* hm) {
    for(HttpHandlerInstance* it = list->head; it != nullptr; it = it->next) {
        const HttpHandler* row = it->handler;
        if(row->type != HttpHandlerCustom || row->on_headers == nullptr) continue;
        const char* rest = remaining_path(path, row);
        if(rest == nullptr) continue;
        if(method == HttpMethodUnknown || (row->method & method) == 0) {
            http_refuse(c, hm, 405, "Method Not Allowed");
            return true;
        }
        if(row->on_headers(rest, method, c, hm, it->context)) return true;
    }
    return false;
}

bool http_peer_caps_admit(const HttpPeerCaps* caps, unsigned open, unsigned peer_open, bool trusted) {
    if(open >= caps->total) return false;
    if(trusted) return true;
    return open + caps->kept < caps->total && peer_open < caps->per_peer;
}

void http_reply_ok(struct mg_connection* c) {
    mg_http_reply(c, 200, HTTP_JSON_HEADERS, "%s", HTTP_RESULT_OK);
}

void http_reply_error(struct mg_connection* c, int status, const char* text) {
    mg_http_reply(c, status, HTTP_JSON_HEADERS, "{\"error\":%m}\n", MG_ESC(text));
}

void http_reply_error_detail(struct mg_connection* c, int status, const char* text, const char* detail) {
    mg_http_reply(c, status, HTTP_JSON_HEADERS, "{\"error\":%m,\"detail\":%m}\n", MG_ESC(text), MG_ESC(detail));
}

void http_reply_starting(struct mg_connection* c, const char* what) {
    char detail[160];
    snprintf(detail, sizeof(detail), "%s is not up yet: starting, try again", what);
    mg_http_reply(c, 503, HTTP_JSON_HEADERS "Retry-After: 1\r\n", "{\"error\":%m,\"detail\":%m}\n",
        MG_ESC("Service Unavailable"), MG_ESC(detail));
}

void http_take_over(struct mg_connection* c, struct mg_http_message* hm) {
    mg_iobuf_del(&c->recv, 0, hm->head.len);
    c->pfn = nullptr;
}

namespace {

void drop_after_refusal(struct mg_connection* c, struct mg_http_message* hm) {
    http_take_over(c, hm);
    /* Whatever else arrives on this connection is not parsed any more. */
    c->recv.len = 0;
    c->is_draining = 1;
}

} // namespace

void http_refuse(struct mg_connection* c, struct mg_http_message* hm, int status, const char* text) {
    http_reply_error(c, status, text);
    drop_after_refusal(c, hm);
}

void http_refuse_detail(struct mg_connection* c, struct mg_http_message* hm, int status, const char* text, const char* detail) {
    http_reply_error_detail(c, status, text, detail);
    drop_after_refusal(c, hm);
}

} // extern "C"
