/*
 * Keeps a growable byte buffer whose storage is replaced as a whole: adding bytes may go through
 * the resize, so pointers into buf do not survive an add, while deleting keeps the storage and its
 * size.
 */
#include <cstring>

#include "mg_core.h"

// An align of 0 counts as 1; size 100 with align 64 gives 128.
static size_t round_up(size_t size, size_t align) {
    if(align == 0) align = 1;
    return (size + align - 1) / align * align;
}

int mg_iobuf_resize(struct mg_iobuf* io, size_t size) {
    size = round_up(size, io->align);
    if(size == io->size) return 1;
    if(size == 0) {
        mg_iobuf_free(io);
        return 1;
    }
    unsigned char* p = static_cast<unsigned char*>(mg_calloc(1, size));
    // The old storage is still untouched here, so a failed resize loses nothing.
    if(p == nullptr) return 0;
    // Shrinking below len cuts the contents to the new size.
    size_t keep = io->len < size ? io->len : size;
    if(keep > 0) memcpy(p, io->buf, keep);
    if(io->buf != nullptr) {
        memset(io->buf, 0, io->size);
        mg_free(io->buf);
    }
    io->buf = p;
    io->size = size;
    io->len = keep;
    return 1;
}

void mg_iobuf_free(struct mg_iobuf* io) {
    if(io->buf != nullptr) mg_free(io->buf);
    io->buf = nullptr;
    io->size = io->len = 0;
}

size_t mg_iobuf_add(struct mg_iobuf* io, size_t ofs, const void* buf, size_t len) {
    if(ofs > io->len) ofs = io->len;
    if(len > SIZE_MAX / 2 - io->len) return 0;
    if(io->len + len > io->size) {
        // Geometric growth keeps many small appends linear.
        size_t want = io->len + len, grown = io->size + io->size / 2;
        // With size 1000 full, adding 1 byte asks for 1500, then for just 1001 if the heap refuses
        // that.
        if(!mg_iobuf_resize(io, want > grown ? want : grown) && !mg_iobuf_resize(io, want)) return 0;
    }
    if(len == 0) return 0;
    if(ofs < io->len) memmove(io->buf + ofs + len, io->buf + ofs, io->len - ofs);
    // A null buf only opens the gap, for the caller to fill.
    if(buf != nullptr) memmove(io->buf + ofs, buf, len);
    io->len += len;
    return len;
}

size_t mg_iobuf_del(struct mg_iobuf* io, size_t ofs, size_t len) {
    if(ofs > io->len) return 0;
    if(len > io->len - ofs) len = io->len - ofs;
    if(io->buf != nullptr && len > 0) {
        memmove(io->buf + ofs, io->buf + ofs + len, io->len - ofs - len);
        // Zeroes the vacated tail, so deleted bytes do not linger past len.
        memset(io->buf + io->len - len, 0, len);
    }
    io->len -= len;
    return len;
}
