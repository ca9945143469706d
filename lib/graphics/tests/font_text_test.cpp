// The binary font loader, the built-in font and text measuring.
#include "test_env.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

/* The fixture fonts were made from Debian's DejaVu fonts with lv_font_conv 1.5.3:
 *   sans12_4bpp.font           DejaVuSans.ttf -r 0x20-0x7E --size 12 --bpp 4
 *   mono10_1bpp.font           DejaVuSansMono.ttf -r 0x20-0x7E --size 10 --bpp 1
 *   sans10_2bpp_plain_rle.font DejaVuSans.ttf -r 0x20-0x7E,0xB0,0x221E,0x2026 --size 10 --bpp 2 --no-prefilter
 *   sans12_3bpp_gaps.font      DejaVuSans.ttf --symbols ABCEFGHJKLMNPQ --size 12 --bpp 3
 *   bold48_b.font              DejaVuSans-Bold.ttf -r 0x42 --size 48 --bpp 4
 * (all with --format bin). The expected glyphs below are the converter's own dump of the same
 * glyphs (--format dump), reduced to the stored bits per pixel. */

namespace {

// Checks the font loader, the built-in font and text measuring against known glyph boxes, pixels,
// widths, line breaks and code points. Fonts come from fixture files, or from temporary files made
// by altering a fixture's bytes, and are destroyed by the test that loaded them. Expected pixels
// are written at the font's own depth; to8 widens them to the 8-bit coverage that bitmap_of
// returns. Where a load has to fail, log_ tells one refusal from another.
struct GlyphCase {
    const char* font;
    uint32_t letter;
    int bpp;
    uint16_t adv;
    int16_t x, y;
    uint16_t w, h;
    std::vector<std::string> rows; /* one hex digit per pixel */
};

// Rows run from top to bottom, h strings of w digits. y is where the bottom of the box lies
// relative to the baseline: the 12 px 'g' with y = -3 and h = 10 reaches from 3 px below the
// baseline to 7 px above it.
const GlyphCase glyph_cases[] = {
    {"sans12_4bpp.font", 'A', 4, 8, 0, 0, 9, 9,
     {"000ce0000", "002fe5000", "007c8b000", "00d63f100", "03f10d700", "09b007d00", "0ffeeef20", "5e1111c80",
      "b800005e0"}},
    {"sans12_4bpp.font", 'g', 4, 8, 0, -3, 7, 10,
     {"02cfb98", "0d704f8", "3e000b8", "5c00098", "3e000b8", "0d704f8", "02cfba8", "00000b6", "03104f1", "06eed40"}},
    {"mono10_1bpp.font", 'g', 1, 6, 1, -2, 5, 8, {"01111", "10001", "10001", "10001", "10001", "01111", "00001", "01110"}},
    {"sans10_2bpp_plain_rle.font", 0x221E, 2, 8, 1, 1, 7, 4, {"1220220", "2013001", "2013001", "1220220"}},
    {"sans12_3bpp_gaps.font", 'E', 3, 8, 1, 0, 6, 9,
     {"677775", "630000", "620000", "620000", "677773", "630000", "620000", "630000", "677776"}},
};

// Widens a stored value so that the highest one of each depth becomes 255: 3 * 85, 7 * 255 / 7, 15
// * 17. The 3-bit step is not a whole number, so the division comes last and cuts off: 1 gives 36,
// 6 gives 218.
uint8_t to8(int v, int bpp)
{
    switch(bpp) {
        case 1: return v ? 255 : 0;
        case 2: return (uint8_t)(v * 85);
        case 3: return (uint8_t)(v * 255 / 7);
        default: return (uint8_t)(v * 17);
    }
}

// Returns one byte per pixel, box_w bytes per row without padding. The memory is lent to the font
// code through a draw buffer with only data and data_size set, and the result is copied from
// whatever pointer comes back. An empty vector stands for a glyph without a bitmap.
std::vector<uint8_t> bitmap_of(lv_font_glyph_dsc_t* g)
{
    std::vector<uint8_t> mem((size_t)g->box_w * g->box_h);
    lv_draw_buf_t buf = {};
    buf.data = mem.data();
    buf.data_size = (uint32_t)mem.size();
    const uint8_t* p = static_cast<const uint8_t*>(lv_font_get_glyph_bitmap(g, &buf));
    if(p == nullptr) return {};
    return std::vector<uint8_t>(p, p + mem.size());
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The stream closes when the function returns, so the bytes are in the file before a caller hands
// the path to the loader.
std::string write_temp(const std::string& name, const std::vector<uint8_t>& bytes)
{
    std::string path = ::testing::TempDir() + name;
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
    return path;
}

void put32(std::vector<uint8_t>& v, uint32_t x)
{
    // Lowest byte first: 19 becomes 13 00 00 00 in hex.
    for(int i = 0; i < 4; i++) v.push_back((uint8_t)(x >> (8 * i)));
}

/* Appends a kern table (format 0 pairs or format 3 classes) to a font file. */
std::vector<uint8_t> with_kern(std::vector<uint8_t> font, const std::vector<uint8_t>& body, uint8_t format)
{
    // The length counts the table's own 12-byte head: length, tag, and format with padding, 4
    // bytes each. The 7-byte pair body gives 19, the 197-byte class body 209.
    put32(font, (uint32_t)(12 + body.size()));
    const char tag[] = "kern";
    // The array also holds a closing zero, which must stay out of the file.
    font.insert(font.end(), tag, tag + 4);
    font.push_back(format);
    font.push_back(0);
    font.push_back(0);
    font.push_back(0);
    font.insert(font.end(), body.begin(), body.end());
    return font;
}

} // namespace

using FontTest = GfxTest;

TEST_F(FontTest, GlyphsMatchTheConvertersDump)
{
    for(const GlyphCase& c : glyph_cases) {
        lv_font_t* font = lv_binfont_create(fixture_path(std::string("fonts/") + c.font).c_str());
        ASSERT_NE(font, nullptr) << c.font;
        lv_font_glyph_dsc_t g;
        ASSERT_TRUE(lv_font_get_glyph_dsc(font, &g, c.letter, 0)) << c.font << " " << c.letter;
        EXPECT_EQ(g.adv_w, c.adv) << c.font << " " << c.letter;
        EXPECT_EQ(g.ofs_x, c.x);
        EXPECT_EQ(g.ofs_y, c.y);
        ASSERT_EQ(g.box_w, c.w);
        ASSERT_EQ(g.box_h, c.h);
        EXPECT_EQ(g.format, (lv_font_glyph_format_t)c.bpp);
        // Each digit is one pixel: at 4 bits 'c' is 12 and becomes 204.
        std::vector<uint8_t> want;
        for(const std::string& row : c.rows)
            for(char ch : row) want.push_back(to8(std::stoi(std::string(1, ch), nullptr, 16), c.bpp));
        EXPECT_EQ(bitmap_of(&g), want) << c.font << " " << c.letter;
        lv_binfont_destroy(font);
    }
}

TEST_F(FontTest, LongRunsOfTheRunLengthCodeDecode)
{
    /* A 48-pixel glyph has runs longer than the 6-bit counter, so the counter restarts. */
    lv_font_t* font = lv_binfont_create(fixture_path("fonts/bold48_b.font").c_str());
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->line_height, 35);
    // The font holds only 'B', which has no part below the baseline, so the line is just as high
    // as the glyph's box.
    EXPECT_EQ(font->base_line, 0);
    lv_font_glyph_dsc_t g;
    ASSERT_TRUE(lv_font_get_glyph_dsc(font, &g, 'B', 0));
    EXPECT_EQ(g.adv_w, 37);
    ASSERT_EQ(g.box_w, 30);
    ASSERT_EQ(g.box_h, 35);
    std::vector<uint8_t> px = bitmap_of(&g);
    // A count and a hash stand in for a written-out picture of 1050 pixels. Values go back to
    // 0..15 first (255 / 17 = 15), and mixing by xor and then a multiplication that wraps at 32
    // bits makes the order of the pixels count too.
    uint32_t h = 0x811c9dc5;
    int nonzero = 0;
    for(uint8_t v : px) {
        h = (h ^ (uint32_t)(v / 17)) * 0x01000193u;
        nonzero += v != 0;
    }
    EXPECT_EQ(nonzero, 840);
    EXPECT_EQ(h, 0x1381686fu);
    lv_binfont_destroy(font);
}

TEST_F(FontTest, MetricsAndCharacterMaps)
{
    lv_font_t* sans = lv_binfont_create(fixture_path("fonts/sans12_4bpp.font").c_str());
    lv_font_t* gaps = lv_binfont_create(fixture_path("fonts/sans12_3bpp_gaps.font").c_str());
    lv_font_t* sparse = lv_binfont_create(fixture_path("fonts/sans10_2bpp_plain_rle.font").c_str());
    ASSERT_TRUE(sans && gaps && sparse);
    EXPECT_EQ(sans->line_height, 14);
    EXPECT_EQ(sans->base_line, 3);
    lv_font_glyph_dsc_t g;
    struct Case {
        lv_font_t* font;
        uint32_t letter;
        bool present;
    };
    // The letters sit at the edges of each font's set: the last of a range and the one after it
    // ('~', 0x7F), holes inside a set ('D', 'O'), and far-off single characters beside a missing
    // neighbour (0x221E, 0x221F).
    const Case cases[] = {
        {sans, ' ', true},  {sans, '~', true},  {sans, 0x7F, false}, {sans, 0xE9, false},
        {gaps, 'A', true},  {gaps, 'C', true},  {gaps, 'D', false},  {gaps, 'E', true},
        {gaps, 'O', false}, {gaps, 'Q', true},  {gaps, 'R', false},  {sparse, 0xB0, true},
        {sparse, 0xB1, false}, {sparse, 0x2026, true}, {sparse, 0x221E, true}, {sparse, 0x221F, false},
    };
    for(const Case& c : cases) EXPECT_EQ(lv_font_get_glyph_dsc(c.font, &g, c.letter, 0), c.present) << std::hex << c.letter;
    lv_binfont_destroy(sans);
    lv_binfont_destroy(gaps);
    lv_binfont_destroy(sparse);
}

TEST_F(FontTest, FallbackFontsFillMissingGlyphs)
{
    lv_font_t* gaps = lv_binfont_create(fixture_path("fonts/sans12_3bpp_gaps.font").c_str());
    ASSERT_NE(gaps, nullptr);
    lv_font_glyph_dsc_t g;
    EXPECT_FALSE(lv_font_get_glyph_dsc(gaps, &g, 'D', 0));
    // The same lookup has just failed, so a glyph found from here on can only come from the
    // fallback, and resolved_font has to name that font.
    gaps->fallback = &lv_font_mivo_regular_5;
    ASSERT_TRUE(lv_font_get_glyph_dsc(gaps, &g, 'D', 0));
    EXPECT_EQ(g.resolved_font, &lv_font_mivo_regular_5);
    lv_binfont_destroy(gaps);
}

TEST_F(FontTest, KerningTablesOfBothFormats)
{
    std::vector<uint8_t> mono = read_file(fixture_path("fonts/mono10_1bpp.font"));
    ASSERT_FALSE(mono.empty());
    // Glyph ids follow the character range and start at 1, as id 0 is reserved: 'A' is 34, 'V' is
    // 55.
    const uint8_t gid_a = 'A' - 0x20 + 1;
    const uint8_t gid_v = 'V' - 0x20 + 1;
    /* Format 0: one pair (A, V) of -2 px (FP4.4 -32). */
    std::vector<uint8_t> pairs;
    put32(pairs, 1);
    pairs.push_back(gid_a);
    pairs.push_back(gid_v);
    pairs.push_back((uint8_t)(int8_t)-32);
    /* Format 3: A in left class 1, V in right class 1, value -1 px. */
    std::vector<uint8_t> classes = {96, 0, 1, 1};
    // The lists have 96 entries, for id 0 and the font's 95 characters. Class 0 means no kerning,
    // so A kerns only as the left letter and V only as the right one.
    std::vector<uint8_t> left(96, 0), right(96, 0);
    left[gid_a] = 1;
    right[gid_v] = 1;
    classes.insert(classes.end(), left.begin(), left.end());
    classes.insert(classes.end(), right.begin(), right.end());
    classes.push_back((uint8_t)(int8_t)-16);

    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        int want_av;
    };
    // The plain advance is 6, so the pair gives 6 - 2 = 4 and the classes 6 - 1 = 5.
    const Case cases[] = {{"pairs", with_kern(mono, pairs, 0), 4}, {"classes", with_kern(mono, classes, 3), 5}};
    for(const Case& c : cases) {
        std::string path = write_temp(std::string("kern_") + c.name + ".font", c.file);
        lv_font_t* font = lv_binfont_create(path.c_str());
        ASSERT_NE(font, nullptr) << c.name;
        EXPECT_EQ(lv_font_get_glyph_width(font, 'A', 'V'), c.want_av) << c.name;
        EXPECT_EQ(lv_font_get_glyph_width(font, 'V', 'A'), 6) << c.name << ": kerning is one-way";
        EXPECT_EQ(lv_font_get_glyph_width(font, 'A', 'B'), 6) << c.name;
        lv_font_set_kerning(font, LV_FONT_KERNING_NONE);
        EXPECT_EQ(lv_font_get_glyph_width(font, 'A', 'V'), 6) << c.name;
        lv_binfont_destroy(font);
    }
}

TEST_F(FontTest, BrokenAndMissingFilesGiveNoFont)
{
    std::vector<uint8_t> mono = read_file(fixture_path("fonts/mono10_1bpp.font"));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> bad_size = mono;
    bad_size[0] = 0xFF; /* the head table claims more bytes than the file has */
    std::vector<uint8_t> no_glyf(mono.begin(), mono.begin() + 300);
    const Case cases[] = {{"empty", {}}, {"truncated", no_glyf}, {"bad size", bad_size}};
    for(const Case& c : cases) {
        std::string path = write_temp(std::string("broken_") + c.name + ".font", c.bytes);
        // Emptying the log makes back() a message of this load. The check for an empty log comes
        // before back(), which needs an element.
        log_.clear();
        EXPECT_EQ(lv_binfont_create(path.c_str()), nullptr) << c.name;
        ASSERT_FALSE(log_.empty()) << c.name;
        EXPECT_NE(log_.back().find("not a valid font"), std::string::npos) << c.name;
    }
    log_.clear();
    EXPECT_EQ(lv_binfont_create("/no/such/file.font"), nullptr);
    EXPECT_NE(log_.back().find("cannot read /no/such/file.font"), std::string::npos);
}

TEST_F(FontTest, TheBuiltInFont)
{
    const lv_font_t* f = &lv_font_mivo_regular_5;
    EXPECT_EQ(f->line_height, 9);
    EXPECT_EQ(f->base_line, 2);
    lv_font_glyph_dsc_t g;
    ASSERT_TRUE(lv_font_get_glyph_dsc(f, &g, 'A', 'B'));
    EXPECT_EQ(g.adv_w, 4);
    EXPECT_EQ(g.box_w, 3);
    EXPECT_EQ(g.box_h, 7);
    // The box reaches 2 px below the baseline, where 'A' has nothing to show. That is why the last
    // two of its seven rows are blank.
    EXPECT_EQ(g.ofs_y, -2);
    std::vector<uint8_t> px = bitmap_of(&g);
    std::string rows;
    for(size_t i = 0; i < px.size(); i++) rows += px[i] ? '#' : '.';
    EXPECT_EQ(rows, ".#." "#.#" "###" "#.#" "#.#" "..." "...");
    /* Every printable ASCII character and the two symbols the screens use are there. */
    for(uint32_t c = 0x20; c < 0x7F; c++) EXPECT_TRUE(lv_font_get_glyph_dsc(f, &g, c, 0)) << c;
    EXPECT_TRUE(lv_font_get_glyph_dsc(f, &g, 0x221E, 0));
    EXPECT_TRUE(lv_font_get_glyph_dsc(f, &g, 0x2026, 0));
    EXPECT_FALSE(lv_font_get_glyph_dsc(f, &g, 0xE9, 0));
}

TEST_F(FontTest, TextSizes)
{
    struct Case {
        const char* text;
        int32_t letter_space;
        int32_t line_space;
        int32_t max_width;
        lv_text_flag_t flag;
        int32_t want_w;
        int32_t want_h;
    };
    /* The built-in font: letters advance 4, a space 3, '#' 6; a line is 9 high. */
    const Case cases[] = {
        {"AB", 0, 0, LV_COORD_MAX, LV_TEXT_FLAG_NONE, 8, 9},
        {"", 0, 0, LV_COORD_MAX, LV_TEXT_FLAG_NONE, 0, 9},
        {"AB CD", 0, 0, 12, LV_TEXT_FLAG_NONE, 8, 18},
        {"AB CD", 0, 2, 12, LV_TEXT_FLAG_NONE, 8, 20},
        {"AB CD", 0, 0, 12, LV_TEXT_FLAG_EXPAND, 19, 9},
        {"ABCDEFGH", 0, 0, 12, LV_TEXT_FLAG_NONE, 12, 27},
        {"A\nB", 0, 0, LV_COORD_MAX, LV_TEXT_FLAG_NONE, 4, 18},
        {"A\r\nB", 0, 0, LV_COORD_MAX, LV_TEXT_FLAG_NONE, 4, 18},
        {"A\n", 0, 0, LV_COORD_MAX, LV_TEXT_FLAG_NONE, 4, 18},
        {"AB", 1, 0, LV_COORD_MAX, LV_TEXT_FLAG_NONE, 9, 9},
        {"#ff0000 AB#", 0, 0, LV_COORD_MAX, LV_TEXT_FLAG_RECOLOR, 8, 9},
        {"A##B", 0, 0, LV_COORD_MAX, LV_TEXT_FLAG_RECOLOR, 14, 9},
        {"A#B", 0, 0, LV_COORD_MAX, LV_TEXT_FLAG_RECOLOR, 8, 9},
        {"AB   CD", 0, 0, 12, LV_TEXT_FLAG_NONE, 8, 18},
    };
    // At a width of 12, "AB CD" breaks at the blank, since 8 + 3 + 4 is 15; the blank is dropped,
    // which leaves 8. A word that is too long is cut between letters, 3 + 3 + 2. Letter space goes
    // between letters only: 4 + 1 + 4 = 9. With recolouring, a colour command and its closing mark
    // take no room, while ## counts as one '#': 4 + 6 + 4 = 14. A trailing break opens one more
    // line.
    for(const Case& c : cases) {
        lv_point_t size;
        lv_text_get_size(&size, c.text, &lv_font_mivo_regular_5, c.letter_space, c.line_space, c.max_width, c.flag);
        EXPECT_EQ(size.x, c.want_w) << '"' << c.text << "\" max " << c.max_width;
        EXPECT_EQ(size.y, c.want_h) << '"' << c.text << "\" max " << c.max_width;
    }
    // The length of 2 stops the measuring after "AB"; all three letters would give 12.
    EXPECT_EQ(lv_text_get_width("ABC", 2, &lv_font_mivo_regular_5, 0), 8);
    /* The lines are those the size counts: wrapping blanks and breaks are not part of them. */
    lv_text_line_t lines[3];
    // The result is the full number of lines, 3, although only 2 entries are offered, so a caller
    // can tell that the array was too short.
    ASSERT_EQ(lv_text_get_lines("AB   CD\nE", &lv_font_mivo_regular_5, 0, 12, LV_TEXT_FLAG_NONE, lines, 2), 3u);
    EXPECT_EQ(lines[0].start, 0u);
    EXPECT_EQ(lines[0].end, 2u);
    EXPECT_EQ(lines[0].width, 8);
    // The blanks at 2 to 4 belong to neither line, and end is one past the last letter, here the
    // position of the break.
    EXPECT_EQ(lines[1].start, 5u);
    EXPECT_EQ(lines[1].end, 7u);
    EXPECT_EQ(lv_text_get_lines("#ff0000 AB#", &lv_font_mivo_regular_5, 0, LV_COORD_MAX, LV_TEXT_FLAG_RECOLOR, lines, 3), 1u);
    EXPECT_EQ(lines[0].width, 8);
    EXPECT_EQ(lv_text_get_lines("", &lv_font_mivo_regular_5, 0, LV_COORD_MAX, LV_TEXT_FLAG_NONE, nullptr, 0), 1u);
    EXPECT_EQ(lv_text_get_width("A B", 3, &lv_font_mivo_regular_5, 1), 4 + 1 + 3 + 1 + 4);
}

TEST_F(FontTest, Utf8Decoding)
{
    // Characters of one, three, two and four bytes. Each call moves i to the next one, and the
    // closing zero comes back as 0, which can end a loop.
    const char* s = "a\xE2\x88\x9E\xC3\xA9\xF0\x9F\x98\x80";
    uint32_t i = 0;
    EXPECT_EQ(lv_text_utf8_next(s, &i), 'a');
    EXPECT_EQ(lv_text_utf8_next(s, &i), 0x221Eu);
    EXPECT_EQ(lv_text_utf8_next(s, &i), 0xE9u);
    EXPECT_EQ(lv_text_utf8_next(s, &i), 0x1F600u);
    EXPECT_EQ(lv_text_utf8_next(s, &i), 0u);
    // The first byte announces three, but no continuation byte follows. Only the bad byte is
    // replaced, so the letter after it survives. It is written \x41 because a plain A would be
    // read as one more digit of the hex escape.
    const char* broken = "\xE2\x41";
    i = 0;
    EXPECT_EQ(lv_text_utf8_next(broken, &i), 0xFFFDu);
    EXPECT_EQ(lv_text_utf8_next(broken, &i), 'A');
}
