/* The state stream's schema (generated from the .proto files here) and the few calls around it:
 * encoding a State into a buffer of its exact size, decoding one from outside bytes, and
 * filling the fixed string fields. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <pb_decode.h>
#include <pb_encode.h>

#include "state.pb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The encoded size of state; false when it cannot be encoded (a pointer field left NULL with a
 * count, a string without its terminator). Pure. */
bool state_proto_encoded_size(const MVX_State_State* state, size_t* size);
/* Encodes into buffer of capacity bytes; the length written goes to written. Pure. */
bool state_proto_encode(const MVX_State_State* state, uint8_t* buffer, size_t capacity, size_t* written);
/* Decodes outside bytes; the pointer fields are allocated by nanopb and go with
 * state_proto_release, also after a failed decode. */
bool state_proto_decode(const uint8_t* data, size_t size, MVX_State_State* state);
void state_proto_release(MVX_State_State* state);

/* Copies text into a fixed field of size bytes, cut to size - 1 bytes and terminated. */
void state_proto_set_string(char* field, size_t size, const char* text);

#ifdef __cplusplus
}
#endif
