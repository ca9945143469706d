// Files from outside (fonts, images) never size an allocation the heap cannot give, and a
// crafted font never makes the loader read outside its data.
#include "test_env.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

/* The system heap behind hooks that say how big a block may be and record the biggest asked. */
struct SmallHeap {
    // The largest block that the library is told it can get. The allocating hooks do not enforce
    // it, so the tests watch whether the library respects the answer.
    static size_t limit;
    // Noted before the allocation is tried, so a request that fails counts too. Tests set it to 0
    // just before the step they measure.
    static size_t biggest_request;
    static void* do_malloc(size_t n)
    {
        biggest_request = std::max(biggest_request, n);
        return malloc(n);
    }
    static void* do_realloc(void* p, size_t n)
    {
        biggest_request = std::max(biggest_request, n);
        return realloc(p, n);
    }
    static void do_free(void* p) { free(p); }
    static size_t max_block() { return limit; }
};
size_t SmallHeap::limit = 0;
size_t SmallHeap::biggest_request = 0;

// The hooks go in before the base set-up and come out after the base tear-down, so blocks taken in
// between are also released through them. The state is static and outlives a test, so the limit
// returns to 1 MiB and the record to 0 each time. Tests then lower the limit, load a crafted file
// and check both the log and the biggest request.
class LimitsTest : public GfxTest {
protected:
    void SetUp() override
    {
        SmallHeap::limit = 1024 * 1024;
        SmallHeap::biggest_request = 0;
        lv_mem_hooks_t hooks = {SmallHeap::do_malloc, SmallHeap::do_realloc, SmallHeap::do_free, SmallHeap::max_block, nullptr, nullptr};
        lv_mem_set_hooks(&hooks);
        GfxTest::SetUp();
    }
    void TearDown() override
    {
        GfxTest::TearDown();
        lv_mem_set_hooks(nullptr);
    }
    // Looks for the text in any message since log_ was last cleared, so a loop over cases must
    // clear it first.
    bool logged(const std::string& text) const
    {
        for(const std::string& l : log_) {
            if(l.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

// Low byte first, as the font's numbers are stored: 0x1234 becomes 34 12.
void put16(std::vector<uint8_t>& v, uint16_t x)
{
    v.push_back((uint8_t)x);
    v.push_back((uint8_t)(x >> 8));
}

void put32(std::vector<uint8_t>& v, uint32_t x)
{
    for(int i = 0; i < 4; i++) v.push_back((uint8_t)(x >> (8 * i)));
}

// The length counts its own four bytes and the tag, so the 8-byte loca body is stored with length
// 16. Exactly four characters of the tag are written, without a terminator.
void put_table(std::vector<uint8_t>& file, const char* tag, const std::vector<uint8_t>& body)
{
    put32(file, (uint32_t)(8 + body.size()));
    file.insert(file.end(), tag, tag + 4);
    file.insert(file.end(), body.begin(), body.end());
}

/* Bits most significant first, as the glyph data holds them. */
struct BitWriter {
    std::vector<uint8_t> bytes;
    uint32_t bits = 0;
    // Appends the low n bits of value, highest first, and starts a new byte whenever the last one
    // is full: put(5, 8) adds 00000101. Beyond 64 bits it writes zeros, since shifting by that
    // much is undefined.
    void put(uint64_t value, uint32_t n)
    {
        for(uint32_t k = n; k-- > 0;) {
            if(bits % 8 == 0) bytes.push_back(0);
            if(k < 64 && ((value >> k) & 1u)) bytes.back() |= (uint8_t)(0x80u >> (bits % 8));
            bits++;
        }
    }
};

/* A one-glyph font ('A', 1 bit per pixel, raw bitmap) whose glyph box and head fields the case
 * chooses; data_bits of zero bitmap follow the glyph's header. */
struct FontSpec {
    uint8_t xy_bits = 4;
    // 11 bits hold up to 2047, so the boxes of 300 and 1000 used below fit without changing the
    // field width.
    uint8_t wh_bits = 11;
    uint8_t adv_bits = 8;
    uint16_t w = 4;
    uint16_t h = 4;
    // Independent of w and h, so a case can claim a box that its data does not fill. The default
    // of 16 is exactly 4 * 4 pixels.
    uint32_t data_bits = 16;
    uint32_t cmap_data_offset = 0;
    uint8_t cmap_format = 2;
};

// Builds the tables in the order head, cmap, loca, glyf. Fields that a case does not set keep
// values the loader accepts, so a refusal can be put down to the changed field.
std::vector<uint8_t> make_font(const FontSpec& s)
{
    std::vector<uint8_t> head(40, 0);
    head[8] = 10; /* ascent */
    head[22] = 5; /* default advance */
    head[24] = 16; /* kern scale */
    head[29] = 1; /* bpp */
    head[30] = s.xy_bits;
    head[31] = s.wh_bits;
    head[32] = s.adv_bits;
    std::vector<uint8_t> cmap;
    put32(cmap, 1);
    put32(cmap, s.cmap_data_offset);
    put32(cmap, 'A');
    put16(cmap, 1); /* range length */
    put16(cmap, 1); /* glyph id offset */
    put16(cmap, 1); /* entries */
    cmap.push_back(s.cmap_format);
    cmap.push_back(0);
    cmap.push_back(0); /* format 0's one id */
    std::vector<uint8_t> loca;
    // Two glyph offsets. 'A' maps to glyph 1, whose offset of 8 steps over the length and tag at
    // the start of the glyf table.
    put32(loca, 2);
    put16(loca, 0);
    put16(loca, 8);
    BitWriter g;
    // The glyph header holds advance, x and y offset, width and height, each as wide as the head
    // table says, and the bitmap follows without padding.
    g.put(5, s.adv_bits);
    g.put(0, s.xy_bits);
    g.put(0, s.xy_bits);
    g.put(s.w, s.wh_bits);
    g.put(s.h, s.wh_bits);
    for(uint32_t i = 0; i < s.data_bits; i++) g.put(0, 1);
    std::vector<uint8_t> file;
    put_table(file, "head", head);
    put_table(file, "cmap", cmap);
    put_table(file, "loca", loca);
    put_table(file, "glyf", g.bytes);
    return file;
}

// The stream closes when the function returns, so the bytes are in the file before the caller
// opens it. A second call with the same name replaces the file.
std::string write_temp(const std::string& name, const std::vector<uint8_t>& bytes)
{
    std::string path = ::testing::TempDir() + name;
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
    return path;
}

} // namespace

TEST_F(LimitsTest, FontHeadsAndTablesTheFileCannotBackAreRefused)
{
    FontSpec good;
    const struct {
        const char* name;
        FontSpec spec;
    } bad[] = {
        /* The offset wraps the table's position round to the start of memory. */
        {"cmap offset wrap", [] {
             FontSpec s;
             s.cmap_format = 0;
             s.cmap_data_offset = 0xFFFFFFF0u;
             return s;
         }()},
        {"cmap past its table", [] {
             FontSpec s;
             s.cmap_format = 3;
             // The whole cmap table is 29 bytes, 8 of header and 21 of body, so offset 30 lies
             // just past its end.
             s.cmap_data_offset = 30;
             return s;
         }()},
        {"wide box fields", [] {
             FontSpec s;
             s.wh_bits = 17;
             return s;
         }()},
        {"wide offsets", [] {
             FontSpec s;
             s.xy_bits = 40;
             return s;
         }()},
        {"wide advance", [] {
             FontSpec s;
             s.adv_bits = 33;
             return s;
         }()},
    };
    // The unchanged font must load and give its glyph, or the refusals below would prove nothing.
    lv_font_t* font = lv_binfont_create(write_temp("limits_good.font", make_font(good)).c_str());
    ASSERT_NE(font, nullptr);
    lv_font_glyph_dsc_t g;
    ASSERT_TRUE(lv_font_get_glyph_dsc(font, &g, 'A', 0));
    EXPECT_EQ(g.box_w, 4);
    lv_binfont_destroy(font);
    for(const auto& c : bad) {
        log_.clear();
        std::string path = write_temp(std::string("limits_") + c.name + ".font", make_font(c.spec));
        lv_font_t* f = lv_binfont_create(path.c_str());
        EXPECT_EQ(f, nullptr) << c.name;
        EXPECT_TRUE(logged("not a valid font")) << c.name;
        // A failed EXPECT does not stop the test, so a font accepted by mistake is looked up as
        // well, to bring out a bad read, and then freed.
        if(f) {
            lv_font_get_glyph_dsc(f, &g, 'A', 0);
            lv_binfont_destroy(f);
        }
    }
}

TEST_F(LimitsTest, GlyphBoxesTheirDataCannotFillAreRefused)
{
    FontSpec big;
    big.w = 1000;
    big.h = 1000;
    // The box claims 1,000,000 pixels at one bit each, against 64 bits of data. The font as a
    // whole still loads; only the lookup of this glyph fails.
    big.data_bits = 64;
    lv_font_t* font = lv_binfont_create(write_temp("limits_box.font", make_font(big)).c_str());
    ASSERT_NE(font, nullptr);
    lv_font_glyph_dsc_t g;
    EXPECT_FALSE(lv_font_get_glyph_dsc(font, &g, 'A', 0));
    EXPECT_TRUE(logged("cannot back"));
    /* Refused once, not on every lookup. */
    size_t warnings = log_.size();
    EXPECT_FALSE(lv_font_get_glyph_dsc(font, &g, 'A', 0));
    EXPECT_EQ(log_.size(), warnings);
    lv_binfont_destroy(font);
}

TEST_F(LimitsTest, AGlyphTooBigForTheHeapIsSkippedWithAWarning)
{
    make_display(72, 16, LV_COLOR_FORMAT_RGB888);
    // Lowered only after the display has its buffers.
    SmallHeap::limit = 100 * 1024;
    FontSpec big;
    big.w = 300;
    big.h = 300;
    // As stored, the bitmap is 90000 bits, about 11 KB, so the file loads. At one byte per pixel
    // it would take 90000 bytes, and no request may reach that size.
    big.data_bits = 300 * 300;
    lv_font_t* font = lv_binfont_create(write_temp("limits_heap.font", make_font(big)).c_str());
    ASSERT_NE(font, nullptr);
    lv_obj_t* label = lv_label_create(lv_screen_active());
    lv_obj_set_style_text_font(label, font, 0);
    lv_label_set_text(label, "A");
    // Cleared after loading, so only what drawing asks for is measured.
    SmallHeap::biggest_request = 0;
    refresh();
    EXPECT_TRUE(logged("does not fit in memory"));
    EXPECT_LT(SmallHeap::biggest_request, (size_t)300 * 300);
    // The label's style refers to the font, so the label has to go first.
    lv_obj_delete(label);
    lv_binfont_destroy(font);
}

TEST_F(LimitsTest, FilesAndImagesTooBigForTheHeapAreRefused)
{
    make_display(72, 16, LV_COLOR_FORMAT_RGB888);
    SmallHeap::limit = 200 * 1024;
    /* A font padded past the heap is not read in. */
    std::vector<uint8_t> padded = make_font(FontSpec{});
    // The extra table makes the file larger than the 200 KB limit while the font data in front of
    // it stays valid, so size is the reason for the refusal.
    put_table(padded, "pad ", std::vector<uint8_t>(300 * 1024, 0));
    SmallHeap::biggest_request = 0;
    EXPECT_EQ(lv_binfont_create(write_temp("limits_padded.font", padded).c_str()), nullptr);
    EXPECT_TRUE(logged("does not fit in memory"));
    EXPECT_LT(SmallHeap::biggest_request, (size_t)300 * 1024);

    /* PNGs whose header claims a size the heap cannot hold (the second one's byte count also
     * wraps 32 bits). */
    const uint8_t rgba[4] = {255, 0, 0, 255};
    png_image out;
    memset(&out, 0, sizeof(out));
    out.version = PNG_IMAGE_VERSION;
    out.width = 1;
    out.height = 1;
    out.format = PNG_FORMAT_RGBA;
    std::string tiny = ::testing::TempDir() + "limits_tiny.png";
    ASSERT_TRUE(png_image_write_to_file(&out, tiny.c_str(), 0, rgba, 0, nullptr));
    std::ifstream in(tiny, std::ios::binary);
    std::vector<uint8_t> png((std::istreambuf_iterator<char>(in)), {});
    // The PNG signature takes 8 bytes and the header chunk 25, so the edits below, which end at
    // byte 32, stay inside the data.
    ASSERT_GT(png.size(), 33u);
    lv_libpng_init();
    for(uint32_t side : {20000u, 65535u}) {
        std::vector<uint8_t> big = png;
        for(int i = 0; i < 4; i++) {
            // Width is at byte 16 and height at byte 20, both high byte first: 20000 is 00 00 4E
            // 20.
            big[16 + i] = (uint8_t)(side >> (24 - 8 * i));
            big[20 + i] = (uint8_t)(side >> (24 - 8 * i));
        }
        // The checksum covers the chunk's type and its 13 data bytes, 17 from byte 12. Without a
        // new one the decoder would reject the header as damaged before the size mattered.
        uint32_t crc = (uint32_t)crc32(0, big.data() + 12, 17);
        for(int i = 0; i < 4; i++) big[29 + i] = (uint8_t)(crc >> (24 - 8 * i));
        std::string path = write_temp("limits_" + std::to_string(side) + ".png", big);
        log_.clear();
        SmallHeap::biggest_request = 0;
        lv_obj_t* img = lv_image_create(lv_screen_active());
        lv_image_set_src(img, path.c_str());
        refresh();
        EXPECT_TRUE(logged("does not fit in memory")) << side;
        // Neither the claimed size nor a wrapped, smaller version of it may lead to a request at
        // or above the limit.
        EXPECT_LT(SmallHeap::biggest_request, (size_t)200 * 1024) << side;
        lv_obj_delete(img);
    }
}
