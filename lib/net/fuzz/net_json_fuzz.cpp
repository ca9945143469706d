/* JSON bodies from the network through every getter: no read outside the text, and a string that
 * is found comes back NUL-terminated within the input's size. */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mongoose.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size == 0) return 0;
    char* b = static_cast<char*>(malloc(size));
    memcpy(b, data, size);
    struct mg_str j = mg_str_n(b, size);
    static const char* const paths[] = {"$", "$.display", "$.a.b[1]", "$[0]", "$.code", "$.x[2].y"};
    for(const char* p : paths) {
        int len = 0;
        int ofs = mg_json_get(j, p, &len);
        if(ofs >= 0 && ((size_t)ofs > size || (size_t)len > size - (size_t)ofs)) abort();
        double d;
        bool v;
        mg_json_get_num(j, p, &d);
        mg_json_get_bool(j, p, &v);
        mg_json_get_long(j, p, 0);
        char* s = mg_json_get_str(j, p);
        if(s != nullptr) {
            if(strlen(s) > size) abort();
            mg_free(s);
        }
    }
    struct mg_str k, val;
    int guard = 0;
    for(size_t ofs = mg_json_next(j, 0, &k, &val); ofs > 0 && guard < 100000; ofs = mg_json_next(j, ofs, &k, &val)) guard++;
    free(b);
    return 0;
}
