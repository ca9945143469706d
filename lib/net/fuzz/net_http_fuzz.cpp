/* HTTP heads from the network through the parser and the getters the server's handlers call: every
 * view it returns lies inside the input. */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mongoose.h"

static void inside(struct mg_str s, const char* b, size_t n) {
    if(s.len == 0) return;
    if(s.buf < b || s.buf + s.len > b + n) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input's size, so a read past it is caught.
    if(size == 0) return 0;
    char* b = static_cast<char*>(malloc(size));
    memcpy(b, data, size);
    struct mg_http_message hm;
    int n = mg_http_parse(b, size, &hm);
    if(n > 0) {
        if((size_t)n > size) abort();
        inside(hm.method, b, size);
        inside(hm.uri, b, size);
        inside(hm.query, b, size);
        inside(hm.proto, b, size);
        inside(hm.body, b, size);
        inside(hm.message, b, size);
        for(const struct mg_http_header& h : hm.headers) {
            inside(h.name, b, size);
            inside(h.value, b, size);
        }
        char v[64];
        mg_http_get_var(&hm.query, "x-api-token", v, sizeof(v));
        mg_http_get_var(&hm.body, "name", v, sizeof(v));
        mg_http_get_header(&hm, "Content-Length");
        mg_http_status(&hm);
        struct mg_str caps[4];
        mg_match(hm.uri, mg_str("/api/#"), caps);
        mg_match(hm.uri, mg_str("*/version"), caps);
    }
    free(b);
    return 0;
}
