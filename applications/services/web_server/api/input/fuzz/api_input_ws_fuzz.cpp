/* WebSocket messages of the input area, the input cut at newlines into a client's messages (the
 * first line is also tried as a POST query): whatever arrives, a key is pressed only when it is
 * not held and released only when it is, a POST toggles at most one key and says so, a refused
 * message injects nothing, and a close leaves nothing held. */
#include <tizo_fuzz.h>

#include <cstring>

#include <api_input.h>

namespace {

struct Model {
    bool held[InputKeyMAX] = {};
    int toggles = 0;
    int injected = 0;
};

void check(void* context, InputKey key, ApiInputAction action) {
    Model* model = static_cast<Model*>(context);
    if(key >= InputKeyMAX || key == InputKeyLeft || key == InputKeyRight) TIZO_FUZZ_FAULT();
    model->injected++;
    switch(action) {
    case ApiInputPress:
        if(model->held[key]) TIZO_FUZZ_FAULT();
        model->held[key] = true;
        break;
    case ApiInputRelease:
        if(!model->held[key]) TIZO_FUZZ_FAULT();
        model->held[key] = false;
        break;
    case ApiInputToggle: model->toggles++; break;
    default: TIZO_FUZZ_FAULT();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tizo_fuzz_run([&] {
        Model model;
        InputKeyState* state = api_input_alloc(reinterpret_cast<Input*>(&model));
        api_input_set_inject(state, check, &model);
        const char* text = reinterpret_cast<const char*>(data);
        const char* end = text + size;
        const char* line_end = static_cast<const char*>(memchr(text, '\n', size));
        struct mg_str query = mg_str_n(text, line_end ? (size_t)(line_end - text) : size);
        bool toggled = api_input_post(state, query);
        if(model.toggles != (toggled ? 1 : 0)) TIZO_FUZZ_FAULT();
        for(const char* p = text; p <= end;) {
            const char* next = static_cast<const char*>(memchr(p, '\n', (size_t)(end - p)));
            size_t length = next ? (size_t)(next - p) : (size_t)(end - p);
            int before = model.injected;
            bool accepted = api_input_ws_message(state, mg_str_n(p, length));
            if(!accepted && model.injected != before) TIZO_FUZZ_FAULT();
            if(length > API_INPUT_MESSAGE_MAX && accepted) TIZO_FUZZ_FAULT();
            if(!next) break;
            p = next + 1;
        }
        api_input_ws_close(state);
        for(bool held : model.held) {
            if(held) TIZO_FUZZ_FAULT();
        }
        api_input_free(state);
    });
    return 0;
}
