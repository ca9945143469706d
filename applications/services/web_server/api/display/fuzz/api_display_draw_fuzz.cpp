/* Draw bodies from the network through the element parser: any input parses or is refused, and
 * a parsed request's records are whole (every element has its id and the members of its type)
 * and go back to the heap entirely. */
#include <tizo_fuzz.h>

#include <cstring>

#include "../api_display_draw.h"

namespace {

bool element_is_whole(const CanvasElement* e) {
    if(!e->id || e->display >= GuiDisplayIdMax || e->align >= AlignMax) return false;
    if(e->timeout != 0 && e->display_until > 0) return false;
    switch(e->type) {
    case CanvasElementTypeImage: return e->image.file_path != nullptr;
    case CanvasElementTypeAnimPlayer: return e->anim.file_path && e->anim.section;
    case CanvasElementTypeText: return e->text.text_str && e->text.font_path;
    case CanvasElementTypeCountdown: return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tizo_fuzz_run([&] {
        char* body = static_cast<char*>(tizo_malloc(size + 1));
        memcpy(body, data, size);
        size_t free_before = memmgr_get_free_heap();
        ApiDisplayDrawRequest request;
        ApiDisplayDrawStatus status = api_display_draw_parse(mg_str_n(body, size), &request);
        if(status == ApiDisplayDrawOk) {
            if(!request.application_name || request.priority < 1 || request.priority > 100) TIZO_FUZZ_FAULT();
            if(canvas_elements_array_size(&request.elements) == 0) TIZO_FUZZ_FAULT();
            for(size_t i = 0; i < canvas_elements_array_size(&request.elements); i++) {
                const CanvasElement* e = canvas_elements_array_get(&request.elements, i);
                if(!element_is_whole(e)) TIZO_FUZZ_FAULT();
                const TizoString* path = e->type == CanvasElementTypeImage       ? e->image.file_path
                                         : e->type == CanvasElementTypeAnimPlayer ? e->anim.file_path
                                                                                  : nullptr;
                if(path && strstr(tizo_string_get_cstr(path), "/../")) TIZO_FUZZ_FAULT();
            }
        }
        api_display_draw_request_clear(&request);
        if(memmgr_get_free_heap() != free_before) TIZO_FUZZ_FAULT();
        tizo_free(body);
    });
    return 0;
}
