/*
 * Plugs into the graphics library as an image decoder for one binary format, from files and from
 * descriptors in memory. The info callback validates the header and hands back a corrected copy,
 * which the open, get-area and close callbacks then rely on as dsc->header. Open either produces
 * the whole picture or, for a large file, leaves it open so that get-area can convert it strip by
 * strip. Both routes read through Source and share convert_rows, and what they allocate hangs on a
 * BinImage in dsc->user_data until close frees it. The heap estimate repeats the header checks and
 * size rules of these routes, so a change to one must be made in the other.
 */
#include "lv_bin_decoder.h"

#include <tizo.h>

#include <cinttypes>
#include <cstring>

namespace {

// Must equal sizeof(lv_image_header_t): bin_info reads this many bytes and copies a whole header
// struct out of them, and Source::read adds it to each file offset.
constexpr uint32_t kHeaderSize = 12;
/* Method, compressed size and decompressed size, before the compressed bytes. */
constexpr uint32_t kCompressedHeaderSize = 12;
constexpr uint32_t kCompressRle = 1;
constexpr uint32_t kCompressLz4 = 2;
/* Rows handed out per get-area call are about this many bytes. */
constexpr uint32_t kAreaBytes = 4096;

/* Per-image data of the decoder (dsc->user_data). */
struct BinImage {
    lv_draw_buf_t* decoded; /* decoded whole, owned */
    lv_draw_buf_t* rows; /* the rows of the last get-area call */
    lv_draw_buf_t* wrapped; /* describes a descriptor's own memory: the struct is ours, not the pixels */
    lv_color32_t* palette; /* for get-area of indexed formats */
    bool file_open;
};

// These three tests compare ranges, so they depend on the order of the library's colour format
// enumerators. A format lying between two bounds is accepted along with them.
bool is_indexed(uint8_t cf) {
    return cf >= LV_COLOR_FORMAT_I1 && cf <= LV_COLOR_FORMAT_I8;
}
bool is_alpha_only(uint8_t cf) {
    return cf >= LV_COLOR_FORMAT_A1 && cf <= LV_COLOR_FORMAT_A8;
}
bool is_true_colour(uint8_t cf) {
    return cf >= LV_COLOR_FORMAT_RGB888 && cf <= LV_COLOR_FORMAT_RGB565A8;
}
bool is_supported(uint8_t cf) {
    return is_indexed(cf) || is_alpha_only(cf) || is_true_colour(cf);
}

/* Bytes after the header: palette, rows and (RGB565A8) the alpha plane with half the stride. */
uint64_t stored_bytes(const lv_image_header_t& h) {
    lv_color_format_t cf = (lv_color_format_t)h.cf;
    // The products are 64-bit on purpose. 65535 * 65535 just fits 32 bits, but the alpha plane
    // adds half as much again and would wrap. For example, RGB565A8 with stride 20 and 4 rows
    // takes 80 + 40 = 120 bytes.
    uint64_t size = (uint64_t)h.stride * h.h;
    if(cf == LV_COLOR_FORMAT_RGB565A8) size += (uint64_t)(h.stride / 2) * h.h;
    return size + (uint64_t)lv_color_format_get_palette_size(cf) * 4;
}

/* The refusal of an image whose size does not fit its data, before anything is allocated. */
bool header_fits(lv_image_header_t* h, uint64_t available, const char* name) {
    // h is changed as well as checked: a zero stride is replaced by the smallest one. Callers
    // therefore pass a copy and use it afterwards. Rows and pixel counts of zero stop here, so
    // later code may subtract 1 from the width and height.
    if(h->w == 0 || h->h == 0) {
        LV_LOG_WARN("Image %s has no pixels: %ux%u", name, h->w, h->h);
        return false;
    }
    uint32_t min_stride = lv_draw_buf_width_to_stride(h->w, (lv_color_format_t)h->cf);
    // The header's stride has 16 bits. A larger minimum is not stored; the stride then stays 0 and
    // the next check refuses the image.
    if(h->stride == 0 && min_stride <= 0xFFFF) h->stride = (uint16_t)min_stride;
    // This lower bound is what keeps the per-pixel reads of convert_rows inside the one row it has
    // loaded.
    if(h->stride < min_stride) {
        LV_LOG_WARN("Image %s: stride %u is below %" PRIu32 " for width %u", name, h->stride, min_stride, h->w);
        return false;
    }
    // Sizes of a compressed image describe its unpacked data and can't be compared with what is
    // stored; bin_open turns such images away later.
    if(!(h->flags & LV_IMAGE_FLAGS_COMPRESSED) && stored_bytes(*h) > available) {
        LV_LOG_WARN("Image %s: %ux%u with stride %u needs %" PRIu64 " bytes, has %" PRIu64, name, h->w, h->h,
                    h->stride, stored_bytes(*h), available);
        return false;
    }
    return true;
}

/* Where the bytes after the header come from: the open file or a descriptor's memory. */
struct Source {
    // Offsets passed to read count from the first byte after the header, so the callers need not
    // know which kind of source they have.
    lv_image_decoder_dsc_t* dsc;

    bool read(uint64_t offset, void* out, uint32_t length) const {
        if(dsc->src_type == LV_IMAGE_SRC_VARIABLE) {
            const lv_image_dsc_t* image = static_cast<const lv_image_dsc_t*>(dsc->src);
            // offset is 64-bit, so the sum can't wrap around and slip under data_size.
            if(offset + length > image->data_size) return false;
            memcpy(out, image->data + offset, length);
            return true;
        }
        uint32_t read_bytes = 0;
        // It seeks before each read, so rows may be asked for in any order; RGB565A8 jumps between
        // the colour and the alpha plane for every row. A short read counts as a failure.
        return lv_fs_seek(&dsc->file, (uint32_t)(kHeaderSize + offset), LV_FS_SEEK_SET) == LV_FS_RES_OK &&
               lv_fs_read(&dsc->file, out, length, &read_bytes) == LV_FS_RES_OK && read_bytes == length;
    }
};

// Works for 1, 2, 4 and 8 bits, where a pixel never crosses a byte. With bpp 2 and x 5, bit is 10,
// so byte 1 is shifted right by 8 - 2 - 2 = 4 and masked with 3.
uint32_t bits_at(const uint8_t* row, uint32_t x, uint32_t bpp) {
    uint32_t bit = x * bpp;
    uint32_t shift = 8 - bpp - (bit % 8);
    return (row[bit / 8] >> shift) & ((1u << bpp) - 1);
}

/* A value of bpp bits widened to 8 by repeating its bits. */
uint8_t widen(uint32_t v, uint32_t bpp) {
    // Each factor is 255 divided by the largest value of that width, so full stays full: 4-bit 15
    // gives 255 and 9 gives 153 (0x99).
    switch(bpp) {
        case 1: return (uint8_t)(v * 255);
        case 2: return (uint8_t)(v * 85);
        case 4: return (uint8_t)(v * 17);
        default: return (uint8_t)v;
    }
}

/* A decoded buffer is made only when the heap can spare it with its reserve kept: a large
 * picture is refused instead of exhausting the heap (the allocator halts the system on
 * exhaustion). */
lv_draw_buf_t* create_buffer(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride, const char* name) {
    // A stride of 0 leaves the choice to the library, so callers that pass 0 must read the result
    // from the buffer's header. The buffer belongs to the caller.
    lv_draw_buf_t* buf = lv_draw_buf_create_guarded(w, h, cf, stride);
    if(buf == nullptr) {
        LV_LOG_WARN("Image %s: no memory for %" PRIu32 " bytes", name, lv_image_buf_get_size(w, h, cf, stride));
    }
    return buf;
}

/* One stored row and (RGB565A8) its alpha row, or NULL as create_buffer. */
uint8_t* row_buffer(const lv_image_header_t& h, const char* name) {
    // The extra half stride is for the alpha row, which convert_rows places right behind the
    // colour row. It is allocated for every format, and the caller frees the buffer with lv_free.
    uint8_t* row = static_cast<uint8_t*>(lv_malloc_guarded(h.stride + h.stride / 2u));
    if(row == nullptr) LV_LOG_WARN("Image %s: no memory for a row", name);
    return row;
}

const char* source_name(const lv_image_decoder_dsc_t* dsc) {
    // Only a file's src is a string; a descriptor's src points to a struct and must not be printed
    // as text.
    return dsc->src_type == LV_IMAGE_SRC_FILE ? static_cast<const char*>(dsc->src) : "in memory";
}

bool load_palette(const Source& source, uint8_t cf, lv_color32_t* palette) {
    // The palette comes first in the data, hence offset 0. The destination needs room for 256
    // entries, the 1024 bytes an I8 image fills.
    return source.read(0, palette, lv_color_format_get_palette_size((lv_color_format_t)cf) * 4);
}

/* Rows first_row.. of the stored image, columns x1..x2, converted into out (rows of out_stride):
 * indexed to ARGB8888, RGB565A8 to ARGB8888, others as stored. row holds one stored row and
 * (RGB565A8) its alpha row. */
bool convert_rows(const Source& source, const lv_image_header_t& h, const lv_color32_t* palette, uint32_t first_row,
                  uint32_t rows, uint32_t x1, uint32_t x2, uint8_t* out, uint32_t out_stride, uint8_t* row) {
    // The caller guarantees x1 <= x2 < h.w, first_row + rows <= h.h and room in out for every row.
    // On a failed read the rows already converted stay in out, so the caller must discard it.
    lv_color_format_t cf = (lv_color_format_t)h.cf;
    uint32_t bpp = lv_color_format_get_bpp(cf);
    uint64_t pixels_at = (uint64_t)lv_color_format_get_palette_size(cf) * 4;
    for(uint32_t r = 0; r < rows; r++) {
        uint32_t y = first_row + r;
        // The full stored row is loaded even when few columns are wanted, because x indexes it
        // from the image's left edge.
        if(!source.read(pixels_at + (uint64_t)h.stride * y, row, h.stride)) return false;
        uint8_t* o = out + (size_t)out_stride * r;
        if(is_indexed(cf)) {
            for(uint32_t x = x1; x <= x2; x++, o += 4)
                memcpy(o, &palette[bits_at(row, x, bpp)], 4);
        } else if(is_alpha_only(cf)) {
            for(uint32_t x = x1; x <= x2; x++)
                *o++ = widen(bits_at(row, x, bpp), bpp);
        } else if(cf == LV_COLOR_FORMAT_RGB565A8) {
            const uint8_t* alpha = row + h.stride;
            // The alpha plane follows all colour rows. With stride 20 and 4 rows it starts at 80,
            // and the alpha of row 2 is at 80 + 10 * 2 = 100.
            uint64_t alpha_at = pixels_at + (uint64_t)h.stride * h.h + (uint64_t)(h.stride / 2) * y;
            if(!source.read(alpha_at, const_cast<uint8_t*>(alpha), h.stride / 2u)) return false;
            for(uint32_t x = x1; x <= x2; x++, o += 4) {
                uint16_t v = (uint16_t)(row[x * 2] | (row[x * 2 + 1] << 8));
                uint8_t red = (uint8_t)((v >> 11) & 0x1F), green = (uint8_t)((v >> 5) & 0x3F), blue = (uint8_t)(v & 0x1F);
                // ARGB8888 lies in memory as blue, green, red, alpha. The top bits are repeated
                // below, so the range is filled: a 5-bit 31 becomes 248 | 7 = 255, and 16 becomes
                // 128 | 4 = 132.
                o[0] = (uint8_t)((blue << 3) | (blue >> 2));
                o[1] = (uint8_t)((green << 2) | (green >> 4));
                o[2] = (uint8_t)((red << 3) | (red >> 2));
                o[3] = alpha[x];
            }
        } else {
            // What remains are formats of whole bytes per pixel, so the wanted columns are one
            // contiguous piece.
            uint32_t px = bpp / 8;
            memcpy(o, row + (size_t)x1 * px, (size_t)(x2 - x1 + 1) * px);
        }
    }
    return true;
}

/* Compressed images are checked and refused: this build has no decompressor. */
void refuse_compressed(const Source& source, uint64_t available) {
    // Only picks the log message; bin_open refuses the image whatever is found here. For a file it
    // must still be open, since the fields are read from it.
    uint32_t fields[3];
    if(available < kCompressedHeaderSize || !source.read(0, fields, sizeof(fields))) {
        LV_LOG_WARN("Decompress failed");
        return;
    }
    // The check above guarantees at least 12 bytes, so this can't go below zero.
    uint64_t compressed = available - kCompressedHeaderSize;
    if(fields[1] != compressed) {
        LV_LOG_WARN("Compressed size mismatch: %lu != %lu", (unsigned long)fields[1], (unsigned long)compressed);
    } else {
        // The method sits in the low four bits; the other bits of the field are ignored.
        uint32_t method = fields[0] & 0x0F;
        if(method == kCompressRle) LV_LOG_WARN("RLE decompress is not enabled");
        else if(method == kCompressLz4) LV_LOG_WARN("LZ4 decompress is not enabled");
        else LV_LOG_WARN("Unknown compression method: %d", (int)method);
    }
    LV_LOG_WARN("Decompress failed");
}

uint64_t file_data_bytes(lv_fs_file_t* file) {
    uint32_t size = 0;
    // Leaves the file position at the end; Source::read seeks anyway. A failure or a file shorter
    // than its header gives 0 bytes, which header_fits then refuses for any uncompressed image.
    if(lv_fs_seek(file, 0, LV_FS_SEEK_END) != LV_FS_RES_OK || lv_fs_tell(file, &size) != LV_FS_RES_OK) return 0;
    return size < kHeaderSize ? 0 : size - kHeaderSize;
}

uint64_t available_bytes(lv_image_decoder_dsc_t* dsc) {
    // data_size does not include the header, just as file_data_bytes subtracts it, so both results
    // can be compared with stored_bytes.
    if(dsc->src_type == LV_IMAGE_SRC_VARIABLE) return static_cast<const lv_image_dsc_t*>(dsc->src)->data_size;
    return file_data_bytes(&dsc->file);
}

lv_result_t bin_info(lv_image_decoder_t*, lv_image_decoder_dsc_t* dsc, lv_image_header_t* header) {
    if(dsc->src_type == LV_IMAGE_SRC_VARIABLE) {
        const lv_image_dsc_t* image = static_cast<const lv_image_dsc_t*>(dsc->src);
        // A copy, because header_fits may fill in the stride and the descriptor itself is const.
        // The output header is written only on success.
        lv_image_header_t h = image->header;
        if(h.cf == LV_COLOR_FORMAT_UNKNOWN) {
            LV_LOG_WARN("Image color format is unknown");
            return LV_RESULT_INVALID;
        }
        /* Other formats (a canvas in L8, say) are the library's to draw as they are. */
        if(!is_supported(h.cf)) return LV_RESULT_INVALID;
        if(!header_fits(&h, image->data_size, "in memory")) return LV_RESULT_INVALID;
        *header = h;
        return LV_RESULT_OK;
    }
    if(dsc->src_type != LV_IMAGE_SRC_FILE) {
        LV_LOG_WARN("Image source type is not supported: %d", (int)dsc->src_type);
        return LV_RESULT_INVALID;
    }
    const char* path = static_cast<const char*>(dsc->src);
    // The comparison is case-sensitive, so "IMAGE" is not claimed. It refuses without a log line,
    // as a path with another extension is no error here.
    if(strcmp(lv_fs_get_ext(path), "image") != 0) return LV_RESULT_INVALID;

    lv_fs_file_t file;
    lv_fs_res_t res = lv_fs_open(&file, path, LV_FS_MODE_RD);
    if(res != LV_FS_RES_OK) {
        LV_LOG_WARN("Open file failed: %d", (int)res);
        return LV_RESULT_INVALID;
    }
    uint8_t raw[kHeaderSize];
    uint32_t read_bytes = 0;
    res = lv_fs_read(&file, raw, kHeaderSize, &read_bytes);
    if(res != LV_FS_RES_OK || read_bytes != kHeaderSize) {
        LV_LOG_WARN("Read file header failed: %d with len: %lu, expected: %zu", (int)res, (unsigned long)read_bytes,
                    (size_t)kHeaderSize);
        lv_fs_close(&file);
        return LV_RESULT_INVALID;
    }
    lv_image_header_t h;
    memcpy(&h, raw, sizeof(h));
    // Without the magic in front, the first byte is taken as the colour format and the header is
    // rewritten in the current form. Arbitrary files come this way too, and the format and size
    // checks below decide about them.
    if(h.magic != LV_IMAGE_HEADER_MAGIC) {
        LV_LOG_WARN("Legacy bin image detected: %s", path);
        h.cf = raw[0];
        h.magic = LV_IMAGE_HEADER_MAGIC;
        h.flags &= (uint16_t)~LV_IMAGE_FLAGS_PREMULTIPLIED;
    }
    // Measured after the header has been read, because it moves the file position. The file is
    // closed right after, so the returns below have nothing to release.
    uint64_t available = file_data_bytes(&file);
    lv_fs_close(&file);
    if(h.cf == LV_COLOR_FORMAT_UNKNOWN) {
        LV_LOG_WARN("Image color format is unknown");
        return LV_RESULT_INVALID;
    }
    if(!is_supported(h.cf)) {
        LV_LOG_WARN("Image color format is not supported: %d", (int)h.cf);
        return LV_RESULT_INVALID;
    }
    if(!header_fits(&h, available, path)) return LV_RESULT_INVALID;
    // A file's pixels end up in buffers allocated by this decoder, so they may be modified. A
    // descriptor's flags are passed on as they are.
    h.flags |= LV_IMAGE_FLAGS_MODIFIABLE;
    *header = h;
    return LV_RESULT_OK;
}

/* The size of the image decoded whole, as open would make it. */
uint64_t decoded_size(const lv_image_decoder_dsc_t* dsc) {
    const lv_image_header_t& h = dsc->header;
    // Four bytes per pixel once converted: a 100x100 I8 image counts as 40000 and exceeds the
    // whole-image limit, while kept indexed with stride 100 it is 10000 + 1024 = 11024 and does
    // not.
    if(is_indexed(h.cf) && !dsc->args.use_indexed) return (uint64_t)h.w * h.h * 4;
    if(is_alpha_only(h.cf)) return (uint64_t)h.w * h.h;
    return stored_bytes(h);
}

// Returns either image->wrapped, which close frees through the BinImage, or a new buffer that
// bin_open has to store. On nullptr nothing new is left allocated.
lv_draw_buf_t* decode_whole(lv_image_decoder_dsc_t* dsc, BinImage* image) {
    const lv_image_header_t& h = dsc->header;
    const char* name = source_name(dsc);
    Source source{dsc};
    lv_color_format_t cf = (lv_color_format_t)h.cf;
    // Formats that need no conversion. A8 belongs here because it already has one byte per pixel;
    // the narrower alpha formats have to be widened.
    bool as_stored = is_true_colour(cf) || cf == LV_COLOR_FORMAT_A8 || (is_indexed(cf) && dsc->args.use_indexed);

    if(as_stored && dsc->src_type == LV_IMAGE_SRC_VARIABLE) {
        const lv_image_dsc_t* d = static_cast<const lv_image_dsc_t*>(dsc->src);
        image->wrapped = static_cast<lv_draw_buf_t*>(lv_malloc_zeroed(sizeof(lv_draw_buf_t)));
        // No pixels are copied, so the descriptor's memory must stay valid until the image is
        // closed.
        lv_draw_buf_init(image->wrapped, h.w, h.h, cf, h.stride, const_cast<uint8_t*>(d->data), d->data_size);
        // Without the allocated flag the library does not treat the pixels as its own to free.
        image->wrapped->header.flags = h.flags & ~LV_IMAGE_FLAGS_ALLOCATED;
        return image->wrapped;
    }
    if(as_stored) {
        lv_draw_buf_t* buf = create_buffer(h.w, h.h, cf, h.stride, name);
        if(buf == nullptr) return nullptr;
        // The cast loses nothing: descriptors took the branch above, and bin_open keeps files
        // beyond LV_BIN_DECODER_WHOLE_MAX away from here.
        if(!source.read(0, buf->data, (uint32_t)stored_bytes(h))) {
            LV_LOG_WARN("Image %s: read failed", name);
            lv_draw_buf_destroy(buf);
            return nullptr;
        }
        return buf;
    }
    lv_color_format_t out_cf = is_indexed(cf) ? LV_COLOR_FORMAT_ARGB8888 : LV_COLOR_FORMAT_A8;
    lv_draw_buf_t* buf = create_buffer(h.w, h.h, out_cf, 0, name);
    if(buf == nullptr) return nullptr;
    lv_color32_t palette[256];
    uint8_t* row = row_buffer(h, name);
    if(row == nullptr) {
        lv_draw_buf_destroy(buf);
        return nullptr;
    }
    // An alpha-only image leaves the palette unset, which is fine because convert_rows reads it
    // for indexed formats alone. The last column is inclusive, hence the width minus 1.
    bool ok = (!is_indexed(cf) || load_palette(source, h.cf, palette)) &&
              convert_rows(source, h, palette, 0, h.h, 0, h.w - 1u, buf->data, buf->header.stride, row);
    lv_free(row);
    if(!ok) {
        LV_LOG_WARN("Image %s: read failed", name);
        lv_draw_buf_destroy(buf);
        return nullptr;
    }
    return buf;
}

void bin_close(lv_image_decoder_t*, lv_image_decoder_dsc_t* dsc);

lv_result_t bin_open(lv_image_decoder_t* decoder, lv_image_decoder_dsc_t* dsc) {
    // Zeroed, so bin_close can be called from any failure below and finds null for whatever was
    // not created yet.
    BinImage* image = static_cast<BinImage*>(lv_malloc_zeroed(sizeof(BinImage)));
    tizo_check(image);
    dsc->user_data = image;
    if(dsc->src_type == LV_IMAGE_SRC_FILE) {
        lv_fs_res_t res = lv_fs_open(&dsc->file, static_cast<const char*>(dsc->src), LV_FS_MODE_RD);
        if(res != LV_FS_RES_OK) {
            LV_LOG_WARN("Open file failed: %d", (int)res);
            bin_close(decoder, dsc);
            return LV_RESULT_INVALID;
        }
        image->file_open = true;
    }
    if(dsc->header.flags & LV_IMAGE_FLAGS_COMPRESSED) {
        // Has to come before bin_close, which closes the file the log fields are read from.
        refuse_compressed(Source{dsc}, available_bytes(dsc));
        bin_close(decoder, dsc);
        return LV_RESULT_INVALID;
    }
    /* Large files are drawn through get-area, the rows the draw needs at a time; the file stays
     * open. */
    if(dsc->src_type == LV_IMAGE_SRC_FILE && decoded_size(dsc) > LV_BIN_DECODER_WHOLE_MAX) return LV_RESULT_OK;

    lv_draw_buf_t* buf = decode_whole(dsc, image);
    // The whole picture is in memory now. Clearing the flag keeps bin_close from closing the file
    // a second time.
    if(image->file_open) {
        lv_fs_close(&dsc->file);
        image->file_open = false;
    }
    if(buf == nullptr) {
        bin_close(decoder, dsc);
        return LV_RESULT_INVALID;
    }
    // A buffer created here starts with a header of its own, so the premultiplied mark has to be
    // carried over or the colours would be blended as plain ones.
    if(dsc->header.flags & LV_IMAGE_FLAGS_PREMULTIPLIED) buf->header.flags |= LV_IMAGE_FLAGS_PREMULTIPLIED;
    if(is_indexed(buf->header.cf)) {
        dsc->palette = reinterpret_cast<const lv_color32_t*>(buf->data);
        dsc->palette_size = lv_color_format_get_palette_size((lv_color_format_t)buf->header.cf);
    }
    // The buffer post-processing returns is the one to keep and free, so its result is stored, not
    // buf. Wrapped memory is left out, since its pixels are not ours to change.
    if(buf != image->wrapped) image->decoded = lv_image_decoder_post_process(dsc, buf);
    dsc->decoded = buf == image->wrapped ? buf : image->decoded;
    return LV_RESULT_OK;
}

lv_result_t bin_get_area(lv_image_decoder_t*, lv_image_decoder_dsc_t* dsc, const lv_area_t* full_area,
                         lv_area_t* decoded_area) {
    const lv_image_header_t& h = dsc->header;
    if(!is_supported(h.cf)) {
        LV_LOG_WARN("CF: %d is not supported", (int)h.cf);
        return LV_RESULT_INVALID;
    }
    BinImage* image = static_cast<BinImage*>(dsc->user_data);
    // A file that was decoded whole has already been closed, so there is nothing to read rows
    // from.
    if(image == nullptr || (dsc->src_type == LV_IMAGE_SRC_FILE && !image->file_open)) return LV_RESULT_INVALID;
    int32_t x1 = LV_MAX(full_area->x1, 0), x2 = LV_MIN(full_area->x2, (int32_t)h.w - 1);
    int32_t last = LV_MIN(full_area->y2, (int32_t)h.h - 1);
    // LV_COORD_MIN in decoded_area marks the first call; afterwards the work goes on below the
    // strip handed out last. The caller must therefore pass the same decoded_area back each time.
    int32_t y = decoded_area->y1 == LV_COORD_MIN ? LV_MAX(full_area->y1, 0) : decoded_area->y2 + 1;
    // Also the normal end: once y has passed the last wanted row, the invalid result tells the
    // caller to stop.
    if(x1 > x2 || y > last) return LV_RESULT_INVALID;

    Source source{dsc};
    lv_color_format_t out_cf = (is_indexed(h.cf) || h.cf == LV_COLOR_FORMAT_RGB565A8) ? LV_COLOR_FORMAT_ARGB8888 :
                               is_alpha_only(h.cf)                                    ? LV_COLOR_FORMAT_A8 :
                                                                                        (lv_color_format_t)h.cf;
    uint32_t width = (uint32_t)(x2 - x1 + 1);
    uint32_t out_stride = lv_draw_buf_width_to_stride(width, out_cf);
    // With an output stride of 400 this gives 4096 / 400 = 10 rows. A stride above 4096 would give
    // 0, so at least one row is forced.
    uint32_t max_rows = LV_MAX(1u, kAreaBytes / out_stride);
    // The strip buffer is reused between calls. Its height needs no comparison, because max_rows
    // follows from the width and the format.
    if(image->rows && (image->rows->header.w != width || image->rows->header.cf != out_cf)) {
        lv_draw_buf_destroy(image->rows);
        image->rows = nullptr;
    }
    if(image->rows == nullptr) {
        image->rows = create_buffer(width, max_rows, out_cf, 0, source_name(dsc));
        if(image->rows == nullptr) return LV_RESULT_INVALID;
        /* The rows hold the colours as stored: premultiplied ones stay so. */
        if(h.flags & LV_IMAGE_FLAGS_PREMULTIPLIED) image->rows->header.flags |= LV_IMAGE_FLAGS_PREMULTIPLIED;
    }
    // Loaded with the first strip and kept until close, so later strips read only their rows.
    if(is_indexed(h.cf) && image->palette == nullptr) {
        image->palette = static_cast<lv_color32_t*>(lv_malloc(256 * sizeof(lv_color32_t)));
        if(!load_palette(source, h.cf, image->palette)) return LV_RESULT_INVALID;
    }
    // The last strip may be shorter: 25 rows in steps of 10 come as 10, 10 and 5.
    uint32_t rows = LV_MIN(max_rows, (uint32_t)(last - y + 1));
    uint8_t* row = row_buffer(h, source_name(dsc));
    if(row == nullptr) return LV_RESULT_INVALID;
    bool ok = convert_rows(source, h, image->palette, (uint32_t)y, rows, (uint32_t)x1, (uint32_t)x2, image->rows->data,
                           image->rows->header.stride, row);
    lv_free(row);
    if(!ok) {
        LV_LOG_WARN("Image %s: read failed", source_name(dsc));
        return LV_RESULT_INVALID;
    }
    *decoded_area = {x1, y, x2, y + (int32_t)rows - 1};
    // Points to the shared strip buffer, which the next call overwrites or replaces, so the caller
    // must be done with these rows by then.
    dsc->decoded = image->rows;
    return LV_RESULT_OK;
}

void bin_close(lv_image_decoder_t*, lv_image_decoder_dsc_t* dsc) {
    BinImage* image = static_cast<BinImage*>(dsc->user_data);
    if(image == nullptr) return;
    if(image->file_open) lv_fs_close(&dsc->file);
    lv_draw_buf_destroy(image->decoded);
    lv_draw_buf_destroy(image->rows);
    // Frees the describing struct alone; the pixels belong to whoever supplied the descriptor.
    if(image->wrapped) lv_free(image->wrapped);
    if(image->palette) lv_free(image->palette);
    lv_free(image);
    // Both pointers would otherwise refer to freed memory. A null user_data also makes a repeated
    // close return at once.
    dsc->user_data = nullptr;
    dsc->decoded = nullptr;
}

} // namespace

extern "C" size_t lv_bin_decoder_draw_heap(const lv_image_header_t* header) {
    lv_image_header_t h = *header;
    // Takes the header as stored in the file, so one without the magic gives 0, even though
    // bin_info would try to read it as a legacy image.
    if(h.magic != LV_IMAGE_HEADER_MAGIC || !is_supported(h.cf) || h.w == 0 || h.h == 0) return 0;
    const uint32_t min_stride = lv_draw_buf_width_to_stride(h.w, (lv_color_format_t)h.cf);
    if(h.stride == 0 && min_stride <= 0xFFFF) h.stride = (uint16_t)min_stride;
    if(h.stride < min_stride) return 0;
    // decoded_size needs only the header and the arguments. Zeroed arguments mean use_indexed is
    // false, so indexed images are counted as converted to ARGB8888.
    lv_image_decoder_dsc_t dsc = {};
    dsc.header = h;
    const uint64_t whole = decoded_size(&dsc);
    if(whole <= LV_BIN_DECODER_WHOLE_MAX) return (size_t)whole;
    /* The rows of one call (at least one row), and one stored row with its alpha row. */
    const uint32_t out_stride = lv_draw_buf_width_to_stride(h.w, is_alpha_only(h.cf) ? LV_COLOR_FORMAT_A8 :
                                                                                        LV_COLOR_FORMAT_ARGB8888);
    // For a 200x200 RGB565 image with stride 400, the 80000 bytes exceed the limit. The output
    // stride is taken as 800, below 4096, so the result is 4096 + 400 + 200 = 4696.
    return (size_t)LV_MAX(kAreaBytes, out_stride) + h.stride + h.stride / 2u;
}

extern "C" void lv_bin_decoder_init(void) {
    // Each call creates a further decoder in the library's list, so a second call would register
    // the same callbacks twice.
    lv_image_decoder_t* decoder = lv_image_decoder_create();
    tizo_check(decoder);
    lv_image_decoder_set_info_cb(decoder, bin_info);
    lv_image_decoder_set_open_cb(decoder, bin_open);
    lv_image_decoder_set_get_area_cb(decoder, bin_get_area);
    lv_image_decoder_set_close_cb(decoder, bin_close);
    decoder->name = "BIN";
}
