/* .anim files (remote canvas assets among them) from memory through the open checks and, when
 * they pass, through playing every section: a file that opens never gives a frame error. */
#include <cstdint>
#include <cstring>

#include <anim_file_i.h>
#include <tizo.h>
#include <tizo_fuzz.h>

namespace {

// Borrows the input bytes without copying them. position never exceeds size, so size - position in
// read cannot wrap.
struct Memory {
    const uint8_t* data;
    size_t size;
    size_t position;
};

bool seek(void* c, uint32_t offset) {
    Memory* m = static_cast<Memory*>(c);
    // An offset equal to size is accepted; the next read then returns 0.
    if(offset > m->size) return false;
    m->position = offset;
    return true;
}

size_t read(void* c, void* buffer, size_t length) {
    Memory* m = static_cast<Memory*>(c);
    // Cut to what is left: with size 10, position 8 and length 4, n is 2.
    size_t n = length < m->size - m->position ? length : m->size - m->position;
    if(n) memcpy(buffer, m->data + m->position, n);
    m->position += n;
    return n;
}

uint64_t size(void* c) {
    return static_cast<Memory*>(c)->size;
}

// Nothing to free: the Memory lives on the stack of play.
void release(void*) {
}

const AnimFileSource kSource = {seek, read, size, release};

void play(const uint8_t* data, size_t length) {
    Memory memory = {data, length, 0};
    AnimFile* anim = anim_file_alloc_source(&kSource, &memory, "input");
    if(!anim) return;
    uint8_t* out = static_cast<uint8_t*>(tizo_malloc(anim_file_info(anim).out_buffer_size));
    anim_file_set_out_buf(anim, out);
    const char* names[] = {"default", "middle", "tail", "one"};
    for(int step = 0; step < 64; step++) {
        // Steps 15, 31, 47 and 63 request the four names with flags 0 to 3, so each combination of
        // FinishCurrent and Loop occurs once.
        if(step % 16 == 15) anim_file_set_section(anim, (uint8_t)(step / 16), names[step / 16]);
        if(anim_file_frame(anim).flags & AnimFileFrameFlagError) TIZO_FUZZ_FAULT();
    }
    // The reader goes before the buffer bound to it.
    anim_file_free(anim);
    tizo_free(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tizo_fuzz_run([&] { play(data, size); });
    return 0;
}
