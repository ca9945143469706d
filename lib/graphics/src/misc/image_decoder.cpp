/*
 * Finds a decoder for an image source, opens the image through it, and shares decoded file images
 * through a reference-counted cache. An open looks the path up in the cache first, then asks the
 * registered decoders, newest first, and last accepts an in-memory image as it stands. A
 * successful open is paired with a close, which gives back the reference or lets the decoder free
 * its result. The decoder list, the cache and the use counter are shared state in the LvGlobal,
 * and the first decoder created also hooks the cache up to the allocator.
 */
#include "../lv_global_i.h"

#include <cstring>

/* Decoded file images are kept in a small cache keyed by path, so an icon drawn on every
 * frame is decoded once. Images in memory are never cached: a canvas changes under the same
 * pointer. The cache is bounded in bytes as well as in entries, since a file anyone may upload
 * decodes to as much as a megabyte: what nobody draws goes first, oldest first, and all of it
 * when the heap needs room. */

namespace {

// Images in use are never trimmed, so the cache can grow past this while more of them are open at
// once.
constexpr size_t kCacheEntries = 16;

} // namespace

// Owns its path copy and, through dsc, the decoded image. Descriptors handed to callers only
// borrow that image.
struct LvImageCacheEntry {
    char* path;
    // The descriptor passed to close_cb on eviction. Its src points at path, not at the string of
    // whoever opened the image.
    lv_image_decoder_dsc_t dsc;
    size_t bytes; /* of the decoded image */
    // Opens not yet closed; above zero, trim leaves the entry alone.
    uint32_t refs;
    // Value of the global use counter at the last open, so the smallest one is the oldest.
    uint32_t last_use;
    // Set when the image is dropped while in use: the path no longer finds it, and the last close
    // frees it.
    bool drop_pending;
};

namespace {

// Does not look at refs, so that decision is the caller's. The path is freed after close_cb has
// run, because the descriptor passed to it still points there.
void evict(LvImageCacheEntry* e)
{
    LvGlobal& g = lv_global();
    lv_vector_remove(g.image_cache, e);
    if(e->dsc.decoder && e->dsc.decoder->close_cb) e->dsc.decoder->close_cb(e->dsc.decoder, &e->dsc);
    lv_free(e->path);
    lv_free(e);
}

// Entries waiting to be dropped are skipped, so the same path is decoded afresh and may for a
// while have an old and a new entry.
LvImageCacheEntry* find_entry(const char* path)
{
    for(LvImageCacheEntry* e : lv_global().image_cache)
        if(strcmp(e->path, path) == 0 && !e->drop_pending) return e;
    return nullptr;
}

// Matches on the decoded buffer, not the path: callers hold a copy of the descriptor, and one path
// can have two entries.
LvImageCacheEntry* find_entry_of(const lv_image_decoder_dsc_t* dsc)
{
    if(dsc->decoded == nullptr) return nullptr;
    for(LvImageCacheEntry* e : lv_global().image_cache)
        if(e->dsc.decoded == dsc->decoded) return e;
    return nullptr;
}

// Counts images in use and those waiting to be dropped too, since they still hold memory.
size_t cached_bytes()
{
    size_t bytes = 0;
    for(const LvImageCacheEntry* e : lv_global().image_cache) bytes += e->bytes;
    return bytes;
}

/* Evicts the oldest entries nobody draws until at most entries are left holding at most bytes;
 * the bytes given back. */
size_t trim(size_t entries, size_t bytes)
{
    LvGlobal& g = lv_global();
    size_t held = cached_bytes(), given = 0;
    while(g.image_cache.size() > entries || held > bytes) {
        LvImageCacheEntry* oldest = nullptr;
        for(LvImageCacheEntry* e : g.image_cache)
            if(e->refs == 0 && (oldest == nullptr || e->last_use < oldest->last_use)) oldest = e;
        // Everything left is in use, so the limits stay exceeded until a later trim.
        if(oldest == nullptr) break;
        held -= oldest->bytes;
        given += oldest->bytes;
        evict(oldest);
    }
    return given;
}

// Leaves at most 15 entries, so the one about to be added makes 16. SIZE_MAX switches the byte
// limit off here; closing an image applies it.
void make_room()
{
    trim(kCacheEntries - 1, SIZE_MAX);
}

// Copies the header only when the magic fits and the color format is known; otherwise header stays
// as it was.
bool variable_header(const void* src, lv_image_header_t* header)
{
    const lv_image_dsc_t* d = static_cast<const lv_image_dsc_t*>(src);
    if(d->header.magic != LV_IMAGE_HEADER_MAGIC || d->header.cf == LV_COLOR_FORMAT_UNKNOWN) return false;
    *header = d->header;
    return true;
}

} // namespace

// The cache is emptied before the decoders go, because evicting an entry calls its decoder's
// close_cb. Both loops end because each call takes an element off its list.
void lv_image_decoder_core_deinit()
{
    LvGlobal& g = lv_global();
    while(!g.image_cache.empty()) evict(g.image_cache.back());
    while(!g.decoders.empty()) lv_image_decoder_delete(g.decoders.back());
    g.png_decoder = nullptr;
    // From here on the allocator must not call back into the cache.
    lv_mem_set_give_back(nullptr);
}

extern "C" {

// Decides by the first byte alone: a path starting with 'S' (0x53) is a file, and a byte from 0x80
// up, as in a multi-byte UTF-8 character, is a symbol. The magic is tested last, so it is only
// recognized outside those ranges.
lv_image_src_t lv_image_src_get_type(const void* src)
{
    if(src == nullptr) return LV_IMAGE_SRC_UNKNOWN;
    const uint8_t* u8 = static_cast<const uint8_t*>(src);
    if(u8[0] >= 0x20 && u8[0] <= 0x7F) return LV_IMAGE_SRC_FILE;
    if(u8[0] >= 0x80) return LV_IMAGE_SRC_SYMBOL;
    if(u8[0] == LV_IMAGE_HEADER_MAGIC) return LV_IMAGE_SRC_VARIABLE;
    return LV_IMAGE_SRC_UNKNOWN;
}

lv_image_decoder_t* lv_image_decoder_create(void)
{
    lv_image_decoder_t* d = static_cast<lv_image_decoder_t*>(lv_malloc_zeroed(sizeof(lv_image_decoder_t)));
    LvGlobal& g = lv_global();
    lv_mem_set_give_back(lv_image_cache_give_back);
    // Put in front, so a later decoder is asked before the earlier ones.
    g.decoders.insert(g.decoders.begin(), d);
    return d;
}

void lv_image_decoder_delete(lv_image_decoder_t* decoder)
{
    LvGlobal& g = lv_global();
    // Walks a copy, because evict removes entries from the live list. This has to happen before
    // the decoder is freed, as evict reads its close_cb.
    LvVector<LvImageCacheEntry*> entries = g.image_cache;
    for(LvImageCacheEntry* e : entries)
        if(e->dsc.decoder == decoder) evict(e);
    lv_vector_remove(g.decoders, decoder);
    if(g.png_decoder == decoder) g.png_decoder = nullptr;
    lv_free(decoder);
}

void lv_image_decoder_set_info_cb(lv_image_decoder_t* decoder, lv_image_decoder_info_f_t info_cb) { decoder->info_cb = info_cb; }
void lv_image_decoder_set_open_cb(lv_image_decoder_t* decoder, lv_image_decoder_open_f_t open_cb) { decoder->open_cb = open_cb; }
void lv_image_decoder_set_get_area_cb(lv_image_decoder_t* decoder, lv_image_decoder_get_area_cb_t cb) { decoder->get_area_cb = cb; }
void lv_image_decoder_set_close_cb(lv_image_decoder_t* decoder, lv_image_decoder_close_f_t close_cb) { decoder->close_cb = close_cb; }

// Fills the header without opening the image or touching the cache; the first decoder that accepts
// the source wins.
lv_result_t lv_image_decoder_get_info(const void* src, lv_image_header_t* header)
{
    lv_memzero(header, sizeof(*header));
    lv_image_src_t type = lv_image_src_get_type(src);
    if(type == LV_IMAGE_SRC_UNKNOWN || type == LV_IMAGE_SRC_SYMBOL) return LV_RESULT_INVALID;
    LvVector<lv_image_decoder_t*> list = lv_global().decoders;
    for(lv_image_decoder_t* d : list) {
        if(d->info_cb == nullptr) continue;
        // Carries only the decoder, the source and its type, so an info_cb cannot count on args
        // here.
        lv_image_decoder_dsc_t dsc = {};
        dsc.decoder = d;
        dsc.src = src;
        dsc.src_type = type;
        if(d->info_cb(d, &dsc, header) == LV_RESULT_OK) return LV_RESULT_OK;
    }
    if(type == LV_IMAGE_SRC_VARIABLE && variable_header(src, header)) return LV_RESULT_OK;
    return LV_RESULT_INVALID;
}

// After a failure dsc->decoder is null. After success the caller must call lv_image_decoder_close,
// which also gives back the cache reference.
lv_result_t lv_image_decoder_open(lv_image_decoder_dsc_t* dsc, const void* src, const lv_image_decoder_args_t* args)
{
    lv_memzero(dsc, sizeof(*dsc));
    dsc->src = src;
    dsc->src_type = lv_image_src_get_type(src);
    if(args) dsc->args = *args;
    if(dsc->src_type == LV_IMAGE_SRC_UNKNOWN || dsc->src_type == LV_IMAGE_SRC_SYMBOL) return LV_RESULT_INVALID;
    bool cacheable = dsc->src_type == LV_IMAGE_SRC_FILE && !dsc->args.no_cache;
    const char* path = static_cast<const char*>(src);
    if(cacheable) {
        // Dropped before the lookup, so the lookup misses and the file is decoded again.
        if(dsc->args.flush_cache) lv_image_cache_drop(src);
        if(LvImageCacheEntry* e = find_entry(path)) {
            e->refs++;
            e->last_use = ++lv_global().image_use_counter;
            *dsc = e->dsc;
            // The copy brought in the cache's own path pointer, which dies with the entry, so the
            // caller's pointer is put back.
            dsc->src = src;
            return LV_RESULT_OK;
        }
    }
    LvVector<lv_image_decoder_t*> list = lv_global().decoders;
    for(lv_image_decoder_t* d : list) {
        if(d->info_cb == nullptr || d->open_cb == nullptr) continue;
        dsc->decoder = d;
        if(d->info_cb(d, dsc, &dsc->header) != LV_RESULT_OK) continue;
        /* The first decoder that knows the image decodes it, or nobody does. */
        if(d->open_cb(d, dsc) != LV_RESULT_OK) {
            dsc->decoder = nullptr;
            return LV_RESULT_INVALID;
        }
        // A decoder that leaves decoded null has nothing to share, so such an image is not cached.
        if(cacheable && dsc->decoded) {
            make_room();
            LvImageCacheEntry* e = static_cast<LvImageCacheEntry*>(lv_malloc_zeroed(sizeof(LvImageCacheEntry)));
            e->path = lv_strdup(path);
            e->dsc = *dsc;
            // The caller's string may be gone before the entry is, so the entry refers to its own
            // copy.
            e->dsc.src = e->path;
            e->bytes = dsc->decoded->data_size;
            e->refs = 1;
            e->last_use = ++lv_global().image_use_counter;
            lv_global().image_cache.push_back(e);
        }
        return LV_RESULT_OK;
    }
    // Clears the last decoder asked, so that closing an in-memory image does not call the close_cb
    // of a decoder that refused it.
    dsc->decoder = nullptr;
    if(dsc->src_type == LV_IMAGE_SRC_VARIABLE && variable_header(src, &dsc->header)) {
        // Nothing is copied: the pixels stay the caller's and must outlive the descriptor.
        dsc->decoded = static_cast<const lv_draw_buf_t*>(src);
        return LV_RESULT_OK;
    }
    return LV_RESULT_INVALID;
}

lv_result_t lv_image_decoder_get_area(lv_image_decoder_dsc_t* dsc, const lv_area_t* full_area, lv_area_t* decoded_area)
{
    if(dsc->decoder == nullptr || dsc->decoder->get_area_cb == nullptr) return LV_RESULT_INVALID;
    return dsc->decoder->get_area_cb(dsc->decoder, dsc, full_area, decoded_area);
}

void lv_image_decoder_close(lv_image_decoder_dsc_t* dsc)
{
    if(LvImageCacheEntry* e = find_entry_of(dsc)) {
        if(e->refs) e->refs--;
        // The image was dropped while in use, and this was its last user.
        if(e->refs == 0 && e->drop_pending) evict(e);
        // The byte limit takes effect here, once the reference is gone, so even the image just
        // closed may be evicted.
        trim(kCacheEntries, LV_IMAGE_CACHE_BYTES);
    } else if(dsc->decoder && dsc->decoder->close_cb) {
        dsc->decoder->close_cb(dsc->decoder, dsc);
    }
    // With both pointers cleared, closing the same descriptor again does nothing.
    dsc->decoded = nullptr;
    dsc->decoder = nullptr;
}

// Multiplies the color channels by alpha in place and returns the same buffer. It is left
// untouched if that was not asked for, if it is not ARGB8888, if it is already premultiplied or if
// it may not be modified.
lv_draw_buf_t* lv_image_decoder_post_process(lv_image_decoder_dsc_t* dsc, lv_draw_buf_t* decoded)
{
    if(decoded == nullptr || !dsc->args.premultiply) return decoded;
    if(decoded->header.cf != LV_COLOR_FORMAT_ARGB8888 || (decoded->header.flags & LV_IMAGE_FLAGS_PREMULTIPLIED)) return decoded;
    if(!(decoded->header.flags & LV_IMAGE_FLAGS_MODIFIABLE)) return decoded;
    for(uint32_t y = 0; y < decoded->header.h; y++) {
        uint8_t* p = decoded->data + (size_t)decoded->header.stride * y;
        for(uint32_t x = 0; x < decoded->header.w; x++, p += 4) {
            // Adding 127 rounds to the nearest value: 200 at alpha 128 gives (25600 + 127) / 255 =
            // 100, and alpha 255 leaves 200 as it is.
            p[0] = (uint8_t)((p[0] * p[3] + 127) / 255);
            p[1] = (uint8_t)((p[1] * p[3] + 127) / 255);
            p[2] = (uint8_t)((p[2] * p[3] + 127) / 255);
        }
    }
    decoded->header.flags |= LV_IMAGE_FLAGS_PREMULTIPLIED;
    return decoded;
}

// Limits of zero evict every image not in use. A result of 0 tells the allocator that trying again
// is pointless.
size_t lv_image_cache_give_back(void)
{
    return trim(0, 0);
}

size_t lv_image_cache_bytes(void)
{
    return cached_bytes();
}

// Null drops all entries. A source that is not a file matches none, since only files are cached.
void lv_image_cache_drop(const void* src)
{
    LvGlobal& g = lv_global();
    LvVector<LvImageCacheEntry*> entries = g.image_cache;
    for(LvImageCacheEntry* e : entries) {
        if(src != nullptr && (lv_image_src_get_type(src) != LV_IMAGE_SRC_FILE || strcmp(e->path, static_cast<const char*>(src)) != 0))
            continue;
        if(e->refs == 0) evict(e);
        else e->drop_pending = true;
    }
}

} // extern "C"
