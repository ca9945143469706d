/* The State decoder on outside bytes: whatever it accepts encodes again to a message that
 * decodes to the same encoding. */
#include <cstdlib>
#include <cstring>
#include <vector>

#include <state_proto.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MVX_State_State state;
    if(state_proto_decode(data, size, &state)) {
        size_t length = 0;
        if(!state_proto_encoded_size(&state, &length)) __builtin_trap();
        std::vector<uint8_t> first(length + 1), second(length + 1);
        size_t written = 0;
        if(!state_proto_encode(&state, first.data(), first.size(), &written) || written != length) __builtin_trap();
        MVX_State_State again;
        bool ok = state_proto_decode(first.data(), written, &again);
        size_t written_again = 0;
        if(!ok || !state_proto_encode(&again, second.data(), second.size(), &written_again)) __builtin_trap();
        if(written_again != written || memcmp(first.data(), second.data(), written) != 0) __builtin_trap();
        state_proto_release(&again);
    }
    state_proto_release(&state);
    return 0;
}
