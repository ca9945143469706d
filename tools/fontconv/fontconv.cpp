/* tavrik-fontconv: renders the glyphs of a scalable font file with FreeType at one pixel size
 * and writes them in the graphics library's binary font format: tables "head", "cmap", "loca"
 * and "glyf", each a little-endian u32 size (header included) and a 4-letter tag. Glyph ids
 * follow the code points in ascending order from 1 (0 means "no glyph"); each glyph is a bit
 * stream (most significant bit first, padded to a byte) of advance, box x, box y, box width,
 * box height and the raw bitmap of bpp-bit coverage values. */
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// After parse exactly one of size and cap_height is nonzero; main then fills in size from
// cap_height if that was the one given.
struct Options {
    std::string font;
    std::string output;
    int size = 0;
    int cap_height = 0;
    int bpp = 4;
    // First and last code point, both included. Ranges may overlap or come in any order, as main
    // sorts the code points and drops duplicates.
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
};

// One rendered glyph in whole pixels. x and y place the lower left corner of the box relative to
// the pen position on the baseline, with y growing upward, so the top edge is y + h.
struct Glyph {
    uint32_t code;
    int adv;
    int x;
    int y;
    int w;
    int h;
    std::vector<uint8_t> values; /* w * h coverage values of bpp bits */
};

[[noreturn]] void usage(int status) {
    fprintf(status ? stderr : stdout,
        "usage: tavrik-fontconv --font FILE (--size PX | --cap-height PX) [--bpp 1|2|4]\n"
        "                       --range FIRST-LAST[,FIRST-LAST...] -o OUT\n"
        "  --size is the em size; --cap-height picks the largest em size whose \"H\" is at most that tall\n"
        "  code points are decimal or 0x hexadecimal; a range may be a single code point\n");
    exit(status);
}

// The whole text must be a number up to 0x10FFFF. Empty text has its own test because strtoul
// gives 0 for it and leaves end at the terminator, just as for a good number; "0x20-" is refused
// this way.
uint32_t parse_code(const std::string& text) {
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success.
    errno = 0;
    unsigned long v = strtoul(text.c_str(), &end, 0);
    if(text.empty() || errno || *end || v > 0x10FFFF) {
        fprintf(stderr, "tavrik-fontconv: bad code point '%s'\n", text.c_str());
        exit(2);
    }
    return (uint32_t)v;
}

// Adds to the list, so several --range options combine. "0x20-0x7E,176" gives the pairs 32-126 and
// 176-176.
void parse_ranges(const std::string& text, Options* o) {
    size_t start = 0;
    // The comparison includes the end of the text, so "65," leads to one more, empty part, which
    // parse_code refuses instead of it being ignored.
    while(start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t dash = part.find('-');
        uint32_t first = parse_code(part.substr(0, dash));
        uint32_t last = dash == std::string::npos ? first : parse_code(part.substr(dash + 1));
        if(last < first) {
            fprintf(stderr, "tavrik-fontconv: empty range '%s'\n", part.c_str());
            exit(2);
        }
        o->ranges.emplace_back(first, last);
        if(comma == std::string::npos) break;
        start = comma + 1;
    }
}

Options parse(int argc, char** argv) {
    Options o;
    for(int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the next argument as the option's value and moves the loop's own i past it, so
        // that it is not read as an option.
        auto value = [&]() -> std::string {
            if(i + 1 >= argc) usage(2);
            return argv[++i];
        };
        if(a == "--font") {
            o.font = value();
        } else if(a == "--size") {
            o.size = atoi(value().c_str());
        } else if(a == "--cap-height") {
            o.cap_height = atoi(value().c_str());
        } else if(a == "--bpp") {
            o.bpp = atoi(value().c_str());
        } else if(a == "--range") {
            parse_ranges(value(), &o);
        } else if(a == "-o") {
            o.output = value();
        } else if(a == "-h" || a == "--help") {
            usage(0);
        } else {
            fprintf(stderr, "tavrik-fontconv: unknown option '%s'\n", a.c_str());
            usage(2);
        }
    }
    if(o.font.empty() || o.output.empty() || o.ranges.empty()) usage(2);
    // Equal sides mean that both sizes were given or neither. atoi gives 0 for text that is no
    // number, which counts as not given.
    if((o.size == 0) == (o.cap_height == 0) || o.size < 0 || o.size > 255 || o.cap_height < 0 || o.cap_height > 200) {
        fprintf(stderr, "tavrik-fontconv: give one of --size 1..255 or --cap-height 1..200\n");
        exit(2);
    }
    if(o.bpp != 1 && o.bpp != 2 && o.bpp != 4) {
        fprintf(stderr, "tavrik-fontconv: --bpp must be 1, 2 or 4\n");
        exit(2);
    }
    return o;
}

// Fills g from the font at the size last set on face. It gives false when the font lacks the code
// point or FreeType fails, and the caller then goes on without the glyph.
bool render(FT_Face face, uint32_t code, int bpp, Glyph* g) {
    FT_UInt index = FT_Get_Char_Index(face, code);
    // Index 0 is the font's own picture for a missing character, which must not be stored as if it
    // were the real glyph.
    if(index == 0) return false;
    FT_Int32 load = bpp == 1 ? FT_LOAD_TARGET_MONO : FT_LOAD_TARGET_LIGHT;
    if(FT_Load_Glyph(face, index, FT_LOAD_DEFAULT | load) != 0) return false;
    FT_Render_Mode mode = bpp == 1 ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_LIGHT;
    if(FT_Render_Glyph(face->glyph, mode) != 0) return false;
    // The slot belongs to the face and the next load overwrites it, so the pixels are copied into
    // g.
    FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bm = slot->bitmap;
    g->code = code;
    // Advances are in 1/64 pixel, and adding 32 rounds to the nearest pixel: 550 (about 8.6
    // pixels) becomes 582 >> 6 = 9.
    g->adv = (int)((slot->advance.x + 32) >> 6);
    g->w = (int)bm.width;
    g->h = (int)bm.rows;
    g->x = slot->bitmap_left;
    // bitmap_top is the height of the top edge over the baseline. With a top of 7 and 9 rows the
    // box starts at -2, two pixels below the baseline.
    g->y = slot->bitmap_top - (int)bm.rows;
    g->values.assign((size_t)g->w * g->h, 0);
    int max = (1 << bpp) - 1;
    for(int row = 0; row < g->h; row++) {
        // Rows are pitch bytes apart, which can be more than the pixels need.
        const uint8_t* line = bm.buffer + (ptrdiff_t)row * bm.pitch;
        for(int col = 0; col < g->w; col++) {
            int v;
            if(bm.pixel_mode == FT_PIXEL_MODE_MONO) {
                // One bit per pixel, the leftmost in the highest bit: column 10 is bit 5 of byte
                // 1. A set bit becomes full coverage at the chosen depth.
                v = (line[col >> 3] >> (7 - (col & 7))) & 1 ? max : 0;
            } else {
                // Scales 0-255 to 0-max with rounding: at 4 bits 128 becomes (128 * 15 + 127) /
                // 255 = 8, and 255 becomes 15.
                v = (line[col] * max + 127) / 255;
            }
            g->values[(size_t)row * g->w + col] = (uint8_t)v;
        }
    }
    // A glyph without pixels, such as a space, keeps its advance and still counts as rendered. Its
    // position is cleared so that it cannot widen the fields shared by the other glyphs.
    if(g->w == 0 || g->h == 0) {
        g->w = g->h = 0;
        g->x = g->y = 0;
        g->values.clear();
    }
    return true;
}

/* The largest em size (0 if none) whose "H" is at most cap_height pixels tall as rendered. */
int size_for_cap_height(FT_Face face, int cap_height, int bpp) {
    int best = 0;
    for(int size = 1; size <= 255; size++) {
        Glyph g;
        // Sizes that the font cannot be set to, or at which "H" does not render, are passed over.
        // A font without "H" thus gives 0, which main reports.
        if(FT_Set_Pixel_Sizes(face, 0, (FT_UInt)size) != 0 || !render(face, 'H', bpp, &g)) continue;
        if(g.h > cap_height) break;
        best = size;
    }
    return best;
}

// The fewest bits that hold 0 to max: 15 needs 4 and 16 needs 5. For 0 it is 0, and BitWriter then
// writes nothing for the field.
int unsigned_bits(int max) {
    int bits = 0;
    while((1 << bits) <= max) bits++;
    return bits;
}

// The fewest bits that hold min to max in two's complement, at least 1. For -3 to 4 three bits
// reach only 3, so the result is 4.
int signed_bits(int min, int max) {
    int bits = 1;
    while(min < -(1 << (bits - 1)) || max > (1 << (bits - 1)) - 1) bits++;
    return bits;
}

// Byte buffer for the tables. Numbers go in low byte first and without alignment padding, so the
// order of the calls is the layout of the file.
struct Bytes {
    std::vector<uint8_t> data;
    void u8(uint32_t v) { data.push_back((uint8_t)v); }
    void u16(uint32_t v) {
        u8(v & 0xFF);
        u8((v >> 8) & 0xFF);
    }
    void u32(uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    }
    void tag(const char* t) { data.insert(data.end(), t, t + 4); }
    void table(const char* t, const Bytes& body) {
        // The stored size counts the 8 bytes of size and tag as well.
        u32((uint32_t)body.data.size() + 8);
        tag(t);
        data.insert(data.end(), body.data.begin(), body.data.end());
    }
};

// Appends bit fields to out, which it does not own. used == 8 means that the next bit opens a new
// byte; setting it by hand leaves the rest of the last byte as zero padding.
struct BitWriter {
    std::vector<uint8_t>* out;
    int used = 8; /* bits used in the last byte */
    void put(uint32_t v, int bits) {
        // Highest bit first: 5 in 3 bits at the start of a byte gives 0xA0.
        for(int b = bits - 1; b >= 0; b--) {
            if(used == 8) {
                out->push_back(0);
                used = 0;
            }
            if((v >> b) & 1) out->back() |= (uint8_t)(0x80 >> used);
            used++;
        }
    }
};

} // namespace

// Renders the glyphs first and writes afterwards, because the field widths in the header and the
// bit stream depend on the largest values among them.
int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    FT_Library library;
    FT_Face face;
    if(FT_Init_FreeType(&library) != 0) {
        fprintf(stderr, "tavrik-fontconv: FreeType does not start\n");
        return 1;
    }
    if(FT_New_Face(library, o.font.c_str(), 0, &face) != 0) {
        fprintf(stderr, "tavrik-fontconv: cannot read font %s\n", o.font.c_str());
        return 1;
    }
    if(o.cap_height) o.size = size_for_cap_height(face, o.cap_height, o.bpp);
    // Sets the size again even after size_for_cap_height, which leaves the face at the last size
    // it tried.
    if(o.size == 0 || FT_Set_Pixel_Sizes(face, 0, (FT_UInt)o.size) != 0) {
        fprintf(stderr, "tavrik-fontconv: %s has no size %d\n", o.font.c_str(), o.size);
        return 1;
    }

    std::vector<uint32_t> codes;
    for(auto [first, last] : o.ranges)
        for(uint32_t c = first; c <= last; c++) codes.push_back(c);
    // Ids follow this order and the runs below rely on it. Without the removal of duplicates,
    // overlapping ranges would store a glyph twice.
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());

    std::vector<Glyph> glyphs;
    for(uint32_t code : codes) {
        Glyph g;
        // Code points the font lacks are dropped without a message; it is an error only if none is
        // left.
        if(render(face, code, o.bpp, &g)) glyphs.push_back(std::move(g));
    }
    if(glyphs.empty()) {
        fprintf(stderr, "tavrik-fontconv: %s has none of the code points asked for\n", o.font.c_str());
        return 1;
    }

    // Font metrics are in 1/64 pixel and are rounded away from the baseline: an ascender of 700
    // gives 11, a descender of -200 gives -4.
    int ascent = (int)((face->size->metrics.ascender + 63) >> 6);
    int descent = (int)(face->size->metrics.descender >> 6);
    // Starting from 0 makes the ranges cover the empty glyph 0 too. x and y share one field width,
    // and so do w and h.
    int min_xy = 0, max_xy = 0, max_wh = 0, max_adv = 0, min_y = 0, max_y = 0;
    for(const Glyph& g : glyphs) {
        min_xy = std::min({min_xy, g.x, g.y});
        max_xy = std::max({max_xy, g.x, g.y});
        max_wh = std::max({max_wh, g.w, g.h});
        max_adv = std::max(max_adv, g.adv);
        min_y = std::min(min_y, g.y);
        max_y = std::max(max_y, g.y + g.h);
    }
    /* Lines must hold every glyph, also where the font's own metrics are tighter. */
    ascent = std::max(ascent, max_y);
    descent = std::min(descent, min_y);
    int xy_bits = signed_bits(min_xy, max_xy);
    int wh_bits = unsigned_bits(max_wh);
    int adv_bits = unsigned_bits(max_adv);

    Bytes head;
    head.u32(1); /* version */
    head.u16(4); /* tables */
    head.u16((uint32_t)o.size);
    head.u16((uint32_t)ascent);
    // Negative values are stored as 16-bit two's complement: -4 becomes 0xFFFC.
    head.u16((uint32_t)(int16_t)descent);
    head.u16((uint32_t)ascent); /* typographic ascent, descent, line gap */
    head.u16((uint32_t)(int16_t)descent);
    head.u16(0);
    head.u16((uint32_t)(int16_t)min_y);
    head.u16((uint32_t)(int16_t)max_y);
    head.u16(0); /* default advance: every glyph has its own */
    head.u16(16); /* kerning scale (no kerning table) */
    head.u8(1); /* loca entries are u32 */
    // The count includes glyph 0, so 254 rendered glyphs still give 0 and 255 give 1.
    head.u8(glyphs.size() + 1 > 255 ? 1 : 0);
    head.u8(0); /* advances in whole pixels */
    head.u8((uint32_t)o.bpp);
    head.u8((uint32_t)xy_bits);
    head.u8((uint32_t)wh_bits);
    head.u8((uint32_t)adv_bits);
    head.u8(0); /* raw bitmaps */
    head.u8(0); /* no subpixels */
    head.u8(0);
    // Scales from font units to pixels: -100 at size 16 with 1000 units per em is -1.6, stored as
    // -2. Fonts that are not scalable have no such units, so they get fixed values and no
    // division.
    int underline = FT_IS_SCALABLE(face) ? (int)lround(face->underline_position * (double)o.size / face->units_per_EM) : 0;
    int thickness = FT_IS_SCALABLE(face)
                        ? std::max(1, (int)lround(face->underline_thickness * (double)o.size / face->units_per_EM))
                        : 1;
    head.u16((uint32_t)(int16_t)underline);
    head.u16((uint32_t)thickness);

    /* One subtable per run of consecutive code points: the id is the run's first id plus the
     * distance into the run, so no data follows the headers. */
    std::vector<std::pair<size_t, size_t>> runs;
    // Runs are index pairs into glyphs with the end excluded: code points 65, 66, 67 and 97 give
    // (0, 3) and (3, 4). The length is capped because it is stored in 16 bits.
    for(size_t i = 0; i < glyphs.size(); i++) {
        if(!runs.empty() && glyphs[i].code == glyphs[runs.back().second - 1].code + 1 &&
            runs.back().second - runs.back().first < 0xFFFF) {
            runs.back().second = i + 1;
        } else {
            runs.emplace_back(i, i + 1);
        }
    }
    Bytes cmap;
    cmap.u32((uint32_t)runs.size());
    // The table header is 8 bytes, the count 4 and a subtable header 16, so two runs give 44. That
    // is the end of the table, and the same offset serves for all runs as none has data.
    uint32_t data_offset = 8 + 4 + (uint32_t)runs.size() * 16;
    for(auto [first, end] : runs) {
        cmap.u32(data_offset);
        cmap.u32(glyphs[first].code);
        cmap.u16((uint32_t)(end - first));
        // Index 0 in glyphs has id 1, as id 0 is reserved.
        cmap.u16((uint32_t)(first + 1));
        cmap.u16(0);
        cmap.u8(2);
        cmap.u8(0);
    }

    Bytes glyf;
    std::vector<uint32_t> offsets;
    BitWriter bits{&glyf.data};
    auto put_glyph = [&](const Glyph& g) {
        // Offsets count from the start of the table with its 8-byte header, so the first one is 8.
        // They are recorded in id order, which is the order loca needs.
        offsets.push_back(8 + (uint32_t)glyf.data.size());
        // Offsets are in bytes, so a glyph must not begin inside the last byte of the one before.
        bits.used = 8;
        bits.put((uint32_t)g.adv, adv_bits);
        // The mask keeps the low bits of the two's complement value: -1 in 4 bits is written as
        // 15.
        bits.put((uint32_t)g.x & ((1u << xy_bits) - 1), xy_bits);
        bits.put((uint32_t)g.y & ((1u << xy_bits) - 1), xy_bits);
        bits.put((uint32_t)g.w, wh_bits);
        bits.put((uint32_t)g.h, wh_bits);
        for(uint8_t v : g.values) bits.put(v, o.bpp);
    };
    // The empty glyph takes id 0 and must be written first.
    put_glyph(Glyph{0, 0, 0, 0, 0, 0, {}});
    for(const Glyph& g : glyphs) put_glyph(g);
    Bytes loca;
    loca.u32((uint32_t)offsets.size());
    for(uint32_t off : offsets) loca.u32(off);

    Bytes file;
    file.table("head", head);
    file.table("cmap", cmap);
    file.table("loca", loca);
    file.table("glyf", glyf);

    // Written beside the output and renamed once complete, so an earlier output file stays intact
    // when the writing fails.
    std::string tmp = o.output + ".tmp";
    FILE* f = fopen(tmp.c_str(), "wb");
    if(!f || fwrite(file.data.data(), 1, file.data.size(), f) != file.data.size() || fclose(f) != 0) {
        fprintf(stderr, "tavrik-fontconv: cannot write %s\n", o.output.c_str());
        return 1;
    }
    if(rename(tmp.c_str(), o.output.c_str()) != 0) {
        fprintf(stderr, "tavrik-fontconv: cannot write %s\n", o.output.c_str());
        return 1;
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return 0;
}
