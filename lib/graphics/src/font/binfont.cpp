#include "../draw/draw_i.h"

#include <cstring>

/* The binary font format: a series of tables, each a u32 size (header included), a 4-letter
 * tag and the table's data. "head" has the metrics and bit widths, "cmap" maps code points to
 * glyph ids, "loca" gives each glyph's offset in "glyf", and the optional "kern" holds
 * kerning as sorted pairs (format 0) or a class table (format 3). Glyph data is a bit stream
 * (most significant bit first): advance, box x, y, width, height, then the bitmap, raw or run
 * length coded (with rows XOR-ed onto the previous one when the prefilter is on). */

namespace {

struct Cmap {
    uint32_t data_offset;
    uint32_t range_start;
    uint16_t range_length;
    uint16_t glyph_id_offset;
    uint16_t entries;
    uint8_t format;
};

/* The largest glyph box taken; beyond it a glyph is refused (no display here is that big). */
constexpr uint32_t kMaxGlyphSide = 1024;
/* Run-length coding turns 2 values, 10 single bits and a 6-bit count (at least 19 bits) into
 * at most 75 pixels: fewer than 4 pixels per bit of data. */
constexpr uint64_t kMaxRlePixelsPerBit = 4;

/* Bytes a cmap subtable's data needs after its offset. */
uint64_t cmap_data_size(uint8_t format, uint16_t range_length, uint16_t entries)
{
    switch(format) {
        case 0: return range_length;
        case 1: return (uint64_t)entries * 4;
        case 3: return (uint64_t)entries * 2;
        default: return 0;
    }
}

struct GlyphMeta {
    bool parsed;
    bool refused;
    int32_t adv_fp; /* 1/16 px */
    int16_t x;
    int16_t y;
    uint16_t w;
    uint16_t h;
    uint64_t bitmap_bit; /* bit position of the bitmap in the file */
};

struct BinFont {
    LvVector<uint8_t> file;
    uint16_t ascent = 0;
    int16_t descent = 0;
    uint16_t default_adv = 0;
    uint16_t kern_scale = 16;
    uint8_t loc_fmt = 0;
    uint8_t gid_fmt = 0;
    uint8_t adv_fmt = 0;
    uint8_t bpp = 1;
    uint8_t xy_bits = 0;
    uint8_t wh_bits = 0;
    uint8_t adv_bits = 0;
    uint8_t compression = 0;
    int16_t underline_position = 0;
    uint16_t underline_thickness = 0;
    uint32_t cmap_start = 0;
    LvVector<Cmap> cmaps;
    LvVector<uint32_t> loca;
    uint32_t glyf_start = 0;
    uint32_t glyf_size = 0;
    LvVector<GlyphMeta> glyphs;
    uint8_t kern_format = 0xFF;
    uint32_t kern_start = 0;
    uint32_t kern_size = 0;
};

uint16_t rd16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t rd32(const uint8_t* p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24); }

/* Bit positions are 64-bit: a file of more than 512 MiB must not wrap them back into range. */
struct BitReader {
    const uint8_t* data;
    uint64_t size_bits;
    uint64_t pos;
    bool fail = false;
    /* At most 32 bits at a time (the head's widths are checked for it). */
    uint32_t read(uint32_t n)
    {
        uint32_t v = 0;
        if(n > 32) {
            fail = true;
            return 0;
        }
        for(uint32_t k = 0; k < n; k++) {
            if(pos >= size_bits) {
                fail = true;
                return 0;
            }
            v = (v << 1) | ((data[pos >> 3] >> (7 - (pos & 7))) & 1);
            pos++;
        }
        return v;
    }
    int32_t read_signed(uint32_t n)
    {
        uint32_t v = read(n);
        if(n && (v & (1u << (n - 1)))) return (int32_t)((int64_t)v - ((int64_t)1 << n));
        return (int32_t)v;
    }
};

bool parse(BinFont& bf)
{
    const LvVector<uint8_t>& d = bf.file;
    uint32_t size = (uint32_t)d.size();
    bool have_head = false, have_cmap = false, have_loca = false, have_glyf = false;
    uint32_t off = 0;
    while(off + 8 <= size) {
        uint32_t len = rd32(&d[off]);
        if(len < 8 || len > size - off) return false;
        const uint8_t* t = &d[off];
        const uint8_t* body = t + 8;
        uint32_t blen = len - 8;
        if(memcmp(t + 4, "head", 4) == 0) {
            if(blen < 32) return false;
            bf.ascent = rd16(body + 8);
            bf.descent = (int16_t)rd16(body + 10);
            bf.default_adv = rd16(body + 22);
            bf.kern_scale = rd16(body + 24);
            bf.loc_fmt = body[26];
            bf.gid_fmt = body[27];
            bf.adv_fmt = body[28];
            bf.bpp = body[29];
            bf.xy_bits = body[30];
            bf.wh_bits = body[31];
            if(blen < 34) return false;
            bf.adv_bits = body[32];
            bf.compression = body[33];
            /* Widths the glyph records cannot hold (box fields are 16 bits, advances at most
             * 20 so that 1/16 px still fits) mark a file that is not a font. */
            if(bf.xy_bits > 16 || bf.wh_bits > 16 || bf.adv_bits > 20) return false;
            if(blen >= 40) {
                bf.underline_position = (int16_t)rd16(body + 36);
                bf.underline_thickness = rd16(body + 38);
            }
            have_head = true;
        } else if(memcmp(t + 4, "cmap", 4) == 0) {
            if(blen < 4) return false;
            uint32_t n = rd32(body);
            if(4 + (uint64_t)n * 16 > blen) return false;
            bf.cmap_start = off;
            for(uint32_t i = 0; i < n; i++) {
                const uint8_t* h = body + 4 + (size_t)i * 16;
                Cmap c = {rd32(h), rd32(h + 4), rd16(h + 8), rd16(h + 10), rd16(h + 12), h[14]};
                /* Each subtable's data lies inside its own table. */
                if((uint64_t)c.data_offset + cmap_data_size(c.format, c.range_length, c.entries) > len) return false;
                bf.cmaps.push_back(c);
            }
            have_cmap = true;
        } else if(memcmp(t + 4, "loca", 4) == 0) {
            if(blen < 4) return false;
            uint32_t n = rd32(body);
            uint32_t es = bf.loc_fmt ? 4 : 2;
            if(4 + (uint64_t)n * es > blen) return false;
            /* Each glyph also gets its record when the font is opened. */
            if(!lv_mem_can_allocate((uint64_t)n * (sizeof(uint32_t) + sizeof(GlyphMeta)))) {
                LV_LOG_WARN("font: %lu glyphs do not fit in memory", (unsigned long)n);
                return false;
            }
            bf.loca.reserve(n);
            for(uint32_t i = 0; i < n; i++)
                bf.loca.push_back(es == 4 ? rd32(body + 4 + (size_t)i * 4) : rd16(body + 4 + (size_t)i * 2));
            have_loca = true;
        } else if(memcmp(t + 4, "glyf", 4) == 0) {
            bf.glyf_start = off;
            bf.glyf_size = len;
            have_glyf = true;
        } else if(memcmp(t + 4, "kern", 4) == 0) {
            if(blen < 4) return false;
            bf.kern_format = body[0];
            bf.kern_start = off + 12;
            bf.kern_size = blen - 4;
        }
        off += len;
    }
    if(!have_head || !have_cmap || !have_loca || !have_glyf) return false;
    if(bf.bpp < 1 || bf.bpp > 4 || bf.compression > 2) return false;
    bf.glyphs.assign(bf.loca.size(), GlyphMeta{});
    return true;
}

uint32_t lookup_gid(const BinFont& bf, uint32_t cp)
{
    const uint8_t* d = bf.file.data();
    for(const Cmap& c : bf.cmaps) {
        if(cp < c.range_start || (uint64_t)cp >= (uint64_t)c.range_start + c.range_length) continue;
        uint32_t rcp = cp - c.range_start;
        /* The parser checked the subtable's data against its table. */
        const uint8_t* data = d + (size_t)bf.cmap_start + c.data_offset;
        switch(c.format) {
            case 0: {
                uint8_t v = data[rcp];
                /* Ids grow along the range, so a 0 after the first entry marks a missing char. */
                if(v == 0 && rcp != 0) return 0;
                return c.glyph_id_offset + v;
            }
            case 2: return c.glyph_id_offset + rcp;
            case 1:
            case 3: {
                uint32_t lo = 0, hi = c.entries;
                while(lo < hi) {
                    uint32_t mid = (lo + hi) / 2;
                    uint16_t v = rd16(data + mid * 2);
                    if(v == rcp) {
                        if(c.format == 3) return c.glyph_id_offset + mid;
                        return c.glyph_id_offset + rd16(data + c.entries * 2 + mid * 2);
                    }
                    if(v < rcp) lo = mid + 1;
                    else hi = mid;
                }
                return 0;
            }
            default: return 0;
        }
    }
    return 0;
}

GlyphMeta* glyph_meta(BinFont& bf, uint32_t gid)
{
    if(gid == 0 || gid >= bf.glyphs.size()) return nullptr;
    GlyphMeta& g = bf.glyphs[gid];
    if(g.parsed) return &g;
    if(g.refused) return nullptr;
    if(bf.loca[gid] >= bf.glyf_size) return nullptr;
    uint64_t start = (uint64_t)bf.glyf_start + bf.loca[gid];
    uint64_t end_bits = ((uint64_t)bf.glyf_start + bf.glyf_size) * 8;
    BitReader br = {bf.file.data(), end_bits, start * 8};
    uint32_t adv = bf.adv_bits ? br.read(bf.adv_bits) : bf.default_adv;
    g.adv_fp = bf.adv_fmt ? (int32_t)adv : (int32_t)adv * 16;
    g.x = (int16_t)br.read_signed(bf.xy_bits);
    g.y = (int16_t)br.read_signed(bf.xy_bits);
    g.w = (uint16_t)br.read(bf.wh_bits);
    g.h = (uint16_t)br.read(bf.wh_bits);
    g.bitmap_bit = br.pos;
    if(br.fail) return nullptr;
    /* A box the glyph table cannot fill is refused before anything is sized by it. */
    uint64_t pixels = (uint64_t)g.w * g.h;
    uint64_t bits_left = end_bits - br.pos;
    bool backed = bf.compression == 0 ? pixels * bf.bpp <= bits_left : pixels <= bits_left * kMaxRlePixelsPerBit;
    if(g.w > kMaxGlyphSide || g.h > kMaxGlyphSide || !backed) {
        LV_LOG_WARN("font: glyph %lu has a box of %u x %u its data cannot back", (unsigned long)gid, (unsigned)g.w,
            (unsigned)g.h);
        g.refused = true;
        return nullptr;
    }
    g.parsed = true;
    return &g;
}

int32_t kerning_fp(const BinFont& bf, uint32_t left, uint32_t right)
{
    if(bf.kern_format == 0xFF || left == 0 || right == 0) return 0;
    const uint8_t* k = bf.file.data() + bf.kern_start;
    int32_t value = 0;
    bool found = false;
    if(bf.kern_format == 0) {
        if(bf.kern_size < 4) return 0;
        uint32_t n = rd32(k);
        uint32_t ps = bf.gid_fmt ? 4 : 2;
        if(4 + (uint64_t)n * (ps + 1) > bf.kern_size) return 0;
        const uint8_t* pairs = k + 4;
        const uint8_t* values = pairs + n * ps;
        uint32_t key = bf.gid_fmt ? (left << 16) | right : (left << 8) | right;
        uint32_t lo = 0, hi = n;
        while(lo < hi) {
            uint32_t mid = (lo + hi) / 2;
            const uint8_t* p = pairs + mid * ps;
            uint32_t pk = bf.gid_fmt ? ((uint32_t)rd16(p) << 16) | rd16(p + 2) : ((uint32_t)p[0] << 8) | p[1];
            if(pk == key) {
                value = (int8_t)values[mid];
                found = true;
                break;
            }
            if(pk < key) lo = mid + 1;
            else hi = mid;
        }
    } else if(bf.kern_format == 3) {
        if(bf.kern_size < 4) return 0;
        uint16_t m = rd16(k);
        uint8_t rows = k[2];
        uint8_t cols = k[3];
        if(4 + (uint64_t)m * 2 + (uint64_t)rows * cols > bf.kern_size || left >= m || right >= m) return 0;
        uint8_t lc = k[4 + left];
        uint8_t rc = k[4 + m + right];
        if(lc && rc && lc <= rows && rc <= cols) {
            value = (int8_t)k[4 + 2 * m + (lc - 1) * cols + (rc - 1)];
            found = true;
        }
    }
    if(!found) return 0;
    /* FP4.4 value times the FP12.4 scale, in 1/16 px. */
    return value * (int32_t)bf.kern_scale / 16;
}

bool get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next)
{
    BinFont& bf = *static_cast<BinFont*>(const_cast<void*>(font->dsc));
    uint32_t gid = lookup_gid(bf, letter);
    GlyphMeta* g = glyph_meta(bf, gid);
    if(g == nullptr) return false;
    int32_t adv = g->adv_fp;
    if(letter_next && font->kerning == LV_FONT_KERNING_NORMAL) adv += kerning_fp(bf, gid, lookup_gid(bf, letter_next));
    dsc->adv_w = (uint16_t)LV_MAX(0, (adv + 8) >> 4);
    dsc->box_w = g->w;
    dsc->box_h = g->h;
    dsc->ofs_x = g->x;
    dsc->ofs_y = g->y;
    dsc->format = (lv_font_glyph_format_t)bf.bpp;
    dsc->gid.index = gid;
    dsc->is_placeholder = 0;
    return true;
}

/* Run-length decoder: a value that repeats the previous one switches to counting, where each
 * 1 bit is one more repeat; the 11th 1 is followed by a 6-bit count of further repeats, after
 * which (and after a 0 bit) plain values follow again. */
bool decode_rle(BitReader& br, uint8_t bpp, uint32_t count, uint8_t* out)
{
    uint32_t n = 0;
    bool have_prev = false;
    uint32_t prev = 0;
    while(n < count) {
        uint32_t v = br.read(bpp);
        if(br.fail) return false;
        out[n++] = (uint8_t)v;
        if(!(have_prev && v == prev)) {
            prev = v;
            have_prev = true;
            continue;
        }
        uint32_t ones = 0;
        for(;;) {
            if(n >= count) return true;
            uint32_t bit = br.read(1);
            if(br.fail) return false;
            if(bit == 0) break;
            ones++;
            if(ones <= 10) {
                out[n++] = (uint8_t)prev;
                continue;
            }
            uint32_t more = br.read(6);
            if(br.fail) return false;
            for(uint32_t k = 0; k < more && n < count; k++) out[n++] = (uint8_t)prev;
            break;
        }
        have_prev = false;
    }
    return true;
}

const void* get_glyph_bitmap(lv_font_glyph_dsc_t* dsc, lv_draw_buf_t* draw_buf)
{
    const lv_font_t* font = dsc->resolved_font;
    BinFont& bf = *static_cast<BinFont*>(const_cast<void*>(font->dsc));
    GlyphMeta* g = glyph_meta(bf, dsc->gid.index);
    if(g == nullptr) return nullptr;
    uint32_t count = (uint32_t)g->w * g->h;
    if(draw_buf == nullptr || draw_buf->data_size < count) return nullptr;
    uint8_t* out = draw_buf->data;
    BitReader br = {bf.file.data(), ((uint64_t)bf.glyf_start + bf.glyf_size) * 8, g->bitmap_bit};
    if(bf.compression == 0) {
        for(uint32_t i = 0; i < count; i++) out[i] = (uint8_t)br.read(bf.bpp);
        if(br.fail) return nullptr;
    } else {
        if(!decode_rle(br, bf.bpp, count, out)) return nullptr;
        if(bf.compression == 1)
            for(uint32_t y = 1; y < g->h; y++)
                for(uint32_t x = 0; x < g->w; x++) out[y * g->w + x] ^= out[(y - 1) * g->w + x];
    }
    for(uint32_t i = 0; i < count; i++) out[i] = sw_scale_bits(out[i], bf.bpp);
    return out;
}

} // namespace

extern "C" {

lv_font_t* lv_binfont_create(const char* path)
{
    LV_ASSERT_NULL(path);
    BinFont* bf = lv_new<BinFont>();
    if(!lv_fs_read_all(path, bf->file)) {
        LV_LOG_WARN("lv_binfont_create: cannot read %s", path);
        lv_delete_obj(bf);
        return nullptr;
    }
    if(!parse(*bf)) {
        LV_LOG_WARN("lv_binfont_create: %s is not a valid font", path);
        lv_delete_obj(bf);
        return nullptr;
    }
    lv_font_t* font = static_cast<lv_font_t*>(lv_malloc_zeroed(sizeof(lv_font_t)));
    font->get_glyph_dsc = get_glyph_dsc;
    font->get_glyph_bitmap = get_glyph_bitmap;
    font->line_height = (int32_t)bf->ascent - bf->descent;
    font->base_line = -bf->descent;
    font->underline_position = (int8_t)bf->underline_position;
    font->underline_thickness = (int8_t)bf->underline_thickness;
    font->kerning = LV_FONT_KERNING_NORMAL;
    font->dsc = bf;
    return font;
}

void lv_binfont_destroy(lv_font_t* font)
{
    if(font == nullptr) return;
    lv_delete_obj(static_cast<BinFont*>(const_cast<void*>(font->dsc)));
    lv_free(font);
}

} // extern "C"
