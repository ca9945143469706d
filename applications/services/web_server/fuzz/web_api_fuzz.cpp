/* Requests from the network through the API's own parsing: the method, the version header or
 * query, and paths from the query made canonical and checked. A canonical path never escapes
 * "/ext", never holds an empty, "." or ".." component, and is its own canonical form. The Host and
 * Origin headers through the rules against other sites' pages. */
#include <cstdint>
#include <cstring>
#include <string>

#include <http_api_i.h>
#include <http_api_paths.h>
#include <tizo_fuzz.h>

namespace {

void check_path(const char* raw) {
    char out[64];
    if(!http_api_path_canonical(raw, out, sizeof(out))) return;
    std::string p = out;
    if(p.compare(0, 4, "/ext") != 0 || (p.size() > 4 && p[4] != '/')) __builtin_trap();
    if(p.find("//") != std::string::npos || p.find("/./") != std::string::npos || p.find("/../") != std::string::npos) {
        __builtin_trap();
    }
    if(p.size() > 4 && (p.back() == '/' || p.back() == '.')) __builtin_trap();
    char again[64];
    if(!http_api_path_canonical(out, again, sizeof(again)) || strcmp(out, again) != 0) __builtin_trap();
    for(HttpPathUse use : {HttpPathList, HttpPathRead, HttpPathWrite, HttpPathRemove}) {
        bool allowed = http_api_path_allowed(out, use);
        if(use != HttpPathList && allowed && (strcmp(out, "/ext") == 0 || http_api_path_within(out, "/ext/apps_data"))) {
            __builtin_trap();
        }
    }
}

void run_one(const std::string& text) {
    check_path(text.c_str());
    struct mg_http_message hm;
    if(mg_http_parse(text.data(), text.size(), &hm) <= 0) return;
    HttpMethod method = http_method_from_str(&hm);
    http_api_is_version_allowed(method, &hm, 17);
    http_api_is_version_allowed(HttpMethodWebSocket, &hm, 17);
    /* The Host and Origin rules, for a peer on the local host and one arrived elsewhere. */
    for(uint8_t last : {1, 2}) {
        struct mg_connection c = {};
        const uint8_t ip[4] = {127, 0, 0, last};
        memcpy(c.loc.ip, ip, 4);
        memcpy(c.rem.ip, ip, 4);
        bool host_ok = http_api_host_allowed(&c, &hm);
        bool foreign = http_api_origin_is_foreign(&c, &hm);
        if(mg_http_get_header(&hm, "Host") == nullptr && !host_ok) __builtin_trap();
        if(mg_http_get_header(&hm, "Origin") == nullptr && foreign) __builtin_trap();
    }
    char value[64];
    for(const char* name : {"path", "new_path", "application_name", "file"}) {
        if(mg_http_get_var(&hm.query, name, value, sizeof(value)) >= 0) check_path(value);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    tizo_fuzz_run([&] { run_one(text); });
    return 0;
}
