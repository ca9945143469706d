#include "state_proto.h"

#include <cstring>

extern "C" {

bool state_proto_encoded_size(const MVX_State_State* state, size_t* size) {
    return pb_get_encoded_size(size, MVX_State_State_fields, state);
}

bool state_proto_encode(const MVX_State_State* state, uint8_t* buffer, size_t capacity, size_t* written) {
    pb_ostream_t stream = pb_ostream_from_buffer(buffer, capacity);
    if(!pb_encode(&stream, MVX_State_State_fields, state)) return false;
    *written = stream.bytes_written;
    return true;
}

bool state_proto_decode(const uint8_t* data, size_t size, MVX_State_State* state) {
    memset(state, 0, sizeof(*state));
    pb_istream_t stream = pb_istream_from_buffer(data, size);
    return pb_decode(&stream, MVX_State_State_fields, state);
}

void state_proto_release(MVX_State_State* state) {
    pb_release(MVX_State_State_fields, state);
}

void state_proto_set_string(char* field, size_t size, const char* text) {
    if(size == 0) return;
    size_t length = text ? strnlen(text, size - 1) : 0;
    memcpy(field, text ? text : "", length);
    field[length] = '\0';
}

} // extern "C"
