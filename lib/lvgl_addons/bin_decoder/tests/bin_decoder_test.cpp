// The ".image" decoder in the graphics library: every colour format against the library's PNG
// decoder on the same source, the legacy header, the extension rule, refusals of crafted files
// before anything is allocated, compressed images, get-area, the cache and descriptors in memory.
#include <gtest/gtest.h>

#include <lv_bin_decoder.h>
#include <lvgl_testing.h>
#include <tizo.h>
#include <tizo_test.h>
#include <core/memmgr_harness.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

/* The built images in a folder of this program's own, removed when it ends. */
struct HostDir {
    // No trailing slash, so users of the path add "/" themselves. The constructor sets it last,
    // once the folder and its copies exist.
    std::string path;
    HostDir() {
        // The process id in the name keeps test programs that run at the same time out of each
        // other's files.
        fs::path d = fs::temp_directory_path() / ("bin_decoder_test." + std::to_string(getpid()));
        fs::create_directories(d);
        // The built images are copied in rather than read in place, because the tests write files
        // of their own next to them. Overwriting lets a folder left behind by an ended process
        // with the same id be used again.
        for(const auto& e : fs::directory_iterator(std::string(TAVRIK_TEST_ASSETS_DIR) + "/image"))
            fs::copy_file(e.path(), d / e.path().filename(), fs::copy_options::overwrite_existing);
        path = d.string();
    }
    // The error_code form of remove_all reports a failure through ec instead of throwing; an
    // exception leaving a destructor would end the program.
    ~HostDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The folder is made on the first call and lives until the program exits, so the tests share it: a
// file one test writes is still there for the next, and reusing a name replaces the earlier
// content.
const std::string& host_dir() {
    static const HostDir dir;
    return dir.path;
}

// Replaces a file of the same name. The stream is closed on return, so the whole content is on
// disk before a decoder opens it.
void write_host(const std::string& name, const Bytes& bytes) {
    std::ofstream out(host_dir() + "/" + name, std::ios::binary);
    out.write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

// Gives an empty result when the file cannot be opened.
Bytes read_host(const std::string& name) {
    std::ifstream in(host_dir() + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

/* The library with the PNG decoder and this decoder (asked first), files under "/ext/". */
TizoTestResult run(const std::function<void()>& body) {
    // An ASSERT that fails inside body returns from body alone, so the library is still stopped
    // afterwards. For the same reason the bodies return nothing: ASSERT can only be used in a void
    // function.
    return tizo_test_run([&] {
        lvgl_test_library_start();
        lvgl_test_host_drive("/ext/", host_dir() + "/");
        lv_libpng_init();
        // Started after the PNG decoder on purpose: LVGL puts a newly created decoder at the head
        // of its list, and the order of that list is the order of asking.
        lv_bin_decoder_init();
        body();
        lvgl_test_library_stop();
    });
}

/* The PNG's pixels through the library's PNG decoder: blue, green, red, alpha. */
Bytes png_pixels(const char* path, uint32_t* w, uint32_t* h) {
    // Sizes go out through w and h and the pixels come back packed, without row padding, so
    // callers find pixel x,y at (y * w + x) * 4.
    lv_image_decoder_dsc_t dsc;
    // EXPECT and not ASSERT, since this function returns a value. On failure the early return
    // below hands back no pixels and leaves w and h as the caller set them.
    EXPECT_EQ(lv_image_decoder_open(&dsc, path, nullptr), LV_RESULT_OK) << path;
    Bytes out;
    if(!dsc.decoded) return out;
    *w = dsc.decoded->header.w;
    *h = dsc.decoded->header.h;
    for(uint32_t y = 0; y < *h; y++) {
        // Rows are found by the decoder's stride, which may be larger than w * 4; only the first w
        // * 4 bytes of a row are kept.
        const uint8_t* row = dsc.decoded->data + (size_t)dsc.decoded->header.stride * y;
        out.insert(out.end(), row, row + *w * 4);
    }
    lv_image_decoder_close(&dsc);
    return out;
}

// Drops the low bits without rounding: 3 of red and blue, 2 of green. Blue 0, green 128, red 255
// gives (31 << 11) | (32 << 5) | 0 = 0xFC00.
uint16_t rgb565(const uint8_t* bgra) {
    return (uint16_t)(((bgra[2] >> 3) << 11) | ((bgra[1] >> 2) << 5) | (bgra[0] >> 3));
}

/* What a decoded pixel of the format must hold, from the PNG's pixel. */
Bytes expected_pixel(uint8_t cf, bool premultiplied, const uint8_t* p) {
    uint8_t a = p[3];
    // Alpha stored in few bits and widened back to a byte, with rounding on the way down. Alpha
    // 100 in 2 bits: (100 * 3 + 127) / 255 = 1, which widens to 1 * 255 / 3 = 85. In 1 bit, 127
    // becomes 0 and 128 becomes 255.
    auto widen = [&](uint32_t bpp) {
        uint32_t max = (1u << bpp) - 1;
        uint32_t q = (a * max + 127) / 255;
        return Bytes{(uint8_t)(q * 255 / max)};
    };
    // cf is the format stored in the file, not the decoded one: A1, A2 and A4 all decode to A8 but
    // lose different amounts. The length of the result matters too, as the caller uses it as the
    // bytes per decoded pixel.
    switch(cf) {
        case LV_COLOR_FORMAT_ARGB8888:
            // Colour is weighted by alpha with rounding and alpha itself is kept: colour 200 at
            // alpha 128 gives (25600 + 127) / 255 = 100.
            if(premultiplied)
                return {(uint8_t)((p[0] * a + 127) / 255), (uint8_t)((p[1] * a + 127) / 255),
                        (uint8_t)((p[2] * a + 127) / 255), a};
            return {p[0], p[1], p[2], a};
        // The source's alpha is dropped and the fourth byte must be 0xFF, even where the PNG is
        // translucent.
        case LV_COLOR_FORMAT_XRGB8888: return {p[0], p[1], p[2], 0xFF};
        case LV_COLOR_FORMAT_RGB888: return {p[0], p[1], p[2]};
        // Low byte first, as the 16-bit value lies in a little-endian buffer. ARGB8565 below adds
        // the full alpha byte, making 3 bytes per pixel.
        case LV_COLOR_FORMAT_RGB565: return {(uint8_t)rgb565(p), (uint8_t)(rgb565(p) >> 8)};
        case LV_COLOR_FORMAT_ARGB8565: return {(uint8_t)rgb565(p), (uint8_t)(rgb565(p) >> 8), a};
        case LV_COLOR_FORMAT_A1: return widen(1);
        case LV_COLOR_FORMAT_A2: return widen(2);
        case LV_COLOR_FORMAT_A4: return widen(4);
        case LV_COLOR_FORMAT_A8: return {a};
        default: return {p[0], p[1], p[2], a}; /* indexed, decoded to ARGB8888 */
    }
}

std::string log_so_far() {
    return tizo_test_log_so_far();
}

// Builds the 12-byte file header: magic, colour format, then flags, width, height and stride as
// 16-bit values with the low byte first, and two zero bytes. Width 400 (0x0190) is written as
// 0x90, 0x01. Nothing is checked, so the refusal tests can build headers that make no sense.
Bytes header(uint8_t cf, uint16_t w, uint16_t h, uint16_t stride, uint16_t flags = 0, uint8_t magic = 0x19) {
    return {magic, cf, (uint8_t)flags, (uint8_t)(flags >> 8), (uint8_t)w, (uint8_t)(w >> 8), (uint8_t)h,
            (uint8_t)(h >> 8), (uint8_t)stride, (uint8_t)(stride >> 8), 0, 0};
}

// Adds n bytes of value v after what b already holds. n counts the data alone, so a file made from
// a header is 12 + n bytes long.
Bytes with_data(Bytes b, size_t n, uint8_t v = 0x5A) {
    b.insert(b.end(), n, v);
    return b;
}

} // namespace

// Each image is opened with this decoder and its pixels are compared with those of the PNG it was
// built from, after expected_pixel() has applied the loss of the stored format. Two layouts the
// loop cannot walk, a separate alpha plane and indexed rows, follow on their own.
TEST(BinDecoder, DecodesEveryFormatAsThePngDecoderSeesTheSource) {
    struct Case {
        const char* image;
        const char* png;
        // Differs from the format in the file for A1, A2 and A4, which widen to A8, and for
        // indexed images, which become ARGB8888.
        uint8_t decoded_cf;
        bool premultiplied;
        uint32_t stride; /* of the decoded buffer */
    };
    // Most strides are width times bytes per pixel: 12 * 4 = 48, 12 * 2 = 24, 12 * 3 = 36. The
    // last image carries padding: 10 RGB888 pixels take 30 bytes, and its stride of 32 must
    // survive decoding.
    const Case cases[] = {
        {"test_argb8888_12x8", "test_rgba_12x8", LV_COLOR_FORMAT_ARGB8888, false, 48},
        {"test_argb8888_premultiplied_12x8", "test_rgba_12x8", LV_COLOR_FORMAT_ARGB8888, true, 48},
        {"test_xrgb8888_12x8", "test_rgba_12x8", LV_COLOR_FORMAT_XRGB8888, false, 48},
        {"test_rgb565_12x8", "test_rgba_12x8", LV_COLOR_FORMAT_RGB565, false, 24},
        {"test_argb8565_12x8", "test_rgba_12x8", LV_COLOR_FORMAT_ARGB8565, false, 36},
        {"test_a1_12x8", "test_rgba_12x8", LV_COLOR_FORMAT_A8, false, 12},
        {"test_a2_12x8", "test_rgba_12x8", LV_COLOR_FORMAT_A8, false, 12},
        {"test_a4_12x8", "test_rgba_12x8", LV_COLOR_FORMAT_A8, false, 12},
        {"test_a8_12x8", "test_rgba_12x8", LV_COLOR_FORMAT_A8, false, 12},
        {"test_i4_10x6", "test_gray_10x6", LV_COLOR_FORMAT_ARGB8888, false, 40},
        {"test_i8_10x6", "test_gray_10x6", LV_COLOR_FORMAT_ARGB8888, false, 40},
        {"test_rgb888_stride_10x6", "test_gray_10x6", LV_COLOR_FORMAT_RGB888, false, 32},
    };
    TizoTestResult r = run([&] {
        for(const Case& c : cases) {
            std::string png = std::string("/ext/") + c.png + ".png";
            std::string path = std::string("/ext/") + c.image + ".image";
            uint32_t w = 0, h = 0;
            Bytes source = png_pixels(png.c_str(), &w, &h);
            lv_image_header_t info;
            ASSERT_EQ(lv_image_decoder_get_info(path.c_str(), &info), LV_RESULT_OK) << c.image;
            EXPECT_EQ(info.w, w);
            EXPECT_EQ(info.h, h);
            EXPECT_TRUE(info.flags & LV_IMAGE_FLAGS_MODIFIABLE) << c.image;
            lv_image_decoder_dsc_t dsc;
            ASSERT_EQ(lv_image_decoder_open(&dsc, path.c_str(), nullptr), LV_RESULT_OK) << c.image;
            // Images this small are decoded whole by the open itself, so the pixels are there
            // without asking for an area.
            ASSERT_NE(dsc.decoded, nullptr) << c.image;
            const lv_draw_buf_t* d = dsc.decoded;
            EXPECT_EQ(d->header.cf, c.decoded_cf) << c.image;
            EXPECT_EQ(d->header.stride, c.stride) << c.image;
            EXPECT_EQ((d->header.flags & LV_IMAGE_FLAGS_PREMULTIPLIED) != 0, c.premultiplied) << c.image;
            // Limits the output to the first three wrong pixels of an image; one wrong stride
            // would otherwise print nearly all of them.
            int wrong = 0;
            for(uint32_t y = 0; y < h; y++)
                for(uint32_t x = 0; x < w; x++) {
                    // Takes the file's format from info.cf and not from the decoded buffer, where
                    // a 1-bit alpha image can no longer be told from an 8-bit one.
                    Bytes want = expected_pixel(info.cf, c.premultiplied, &source[(y * w + x) * 4]);
                    const uint8_t* got = d->data + (size_t)d->header.stride * y + x * want.size();
                    if(memcmp(got, want.data(), want.size()) != 0 && wrong++ < 3)
                        ADD_FAILURE() << c.image << " pixel " << x << "," << y;
                }
            lv_image_decoder_close(&dsc);
        }

        /* RGB565A8: the colour rows, then the alpha plane. */
        uint32_t w = 0, h = 0;
        Bytes source = png_pixels("/ext/test_rgba_12x8.png", &w, &h);
        lv_image_decoder_dsc_t dsc;
        ASSERT_EQ(lv_image_decoder_open(&dsc, "/ext/test_rgb565a8_12x8.image", nullptr), LV_RESULT_OK);
        const lv_draw_buf_t* d = dsc.decoded;
        ASSERT_EQ(d->header.cf, LV_COLOR_FORMAT_RGB565A8);
        // One running index serves both planes because neither has row padding here. With 12x8 =
        // 96 pixels the colours take 192 bytes, so pixel 13 has its colour at bytes 26 and 27 and
        // its alpha at 192 + 13 = 205.
        for(uint32_t i = 0; i < w * h; i++) {
            EXPECT_EQ(d->data[i * 2] | (d->data[i * 2 + 1] << 8), rgb565(&source[i * 4])) << i;
            EXPECT_EQ(d->data[w * h * 2 + i], source[i * 4 + 3]) << i;
        }
        lv_image_decoder_close(&dsc);

        /* Indexed data stays indexed when asked for, with its palette. */
        lv_image_decoder_args_t args = {};
        args.use_indexed = true;
        // The loop above has already opened this path and had it decoded to ARGB8888; without
        // no_cache that copy could be handed back instead of the indexed one.
        args.no_cache = true;
        ASSERT_EQ(lv_image_decoder_open(&dsc, "/ext/test_i4_10x6.image", &args), LV_RESULT_OK);
        EXPECT_EQ(dsc.decoded->header.cf, LV_COLOR_FORMAT_I4);
        EXPECT_EQ(dsc.palette_size, 16u);
        ASSERT_NE(dsc.palette, nullptr);
        source = png_pixels("/ext/test_gray_10x6.png", &w, &h);
        // The 16 palette entries of 4 bytes come first in the decoded data, so the rows start at
        // byte 64.
        const uint8_t* rows = dsc.decoded->data + 16 * 4;
        for(uint32_t x = 0; x < w; x++) {
            // Two pixels share a byte, the even one in the high half: x = 3 reads the low half of
            // byte 1. Indexes are compared through the palette, as the order of the palette
            // entries is not fixed by the PNG.
            uint8_t index = (rows[x / 2] >> ((x & 1) ? 0 : 4)) & 0x0F;
            EXPECT_EQ(memcmp(&dsc.palette[index], &source[x * 4], 4), 0) << x;
        }
        lv_image_decoder_close(&dsc);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Covers which files the decoder takes as its own: the old header under the right extension, and
// nothing under another one, whatever the content.
TEST(BinDecoder, LegacyHeaderAndTheImageExtensionOnly) {
    TizoTestResult r = run([&] {
        /* First byte 15: an RGB888 image whose size and stride sit at offsets 4, 6 and 8. */
        Bytes legacy = header(0, 2, 2, 8, LV_IMAGE_FLAGS_PREMULTIPLIED, 15);
        // The byte where a current header has its colour format gets a meaningless value; the
        // image must still come out as RGB888. The premultiplied flag in the header is likewise
        // expected to be ignored.
        legacy[1] = 0x77;
        // Two rows of 8 bytes, 6 of them pixels and 2 padding. Every byte holds its own offset, so
        // the check of data[8] below shows that the second row starts where the stride says.
        for(int i = 0; i < 16; i++)
            legacy.push_back((uint8_t)i);
        write_host("legacy.image", legacy);
        write_host("legacy.bin", legacy);
        write_host("legacy.IMAGE", legacy);
        lv_image_decoder_dsc_t dsc;
        ASSERT_EQ(lv_image_decoder_open(&dsc, "/ext/legacy.image", nullptr), LV_RESULT_OK);
        EXPECT_NE(log_so_far().find("Legacy bin image detected: /ext/legacy.image"), std::string::npos);
        EXPECT_EQ(dsc.decoded->header.cf, LV_COLOR_FORMAT_RGB888);
        EXPECT_EQ(dsc.decoded->header.w, 2);
        EXPECT_EQ(dsc.decoded->header.h, 2);
        EXPECT_EQ(dsc.decoded->header.stride, 8);
        EXPECT_FALSE(dsc.decoded->header.flags & LV_IMAGE_FLAGS_PREMULTIPLIED);
        EXPECT_EQ(dsc.decoded->data[8], 8);
        lv_image_decoder_close(&dsc);

        // The log must be the same after the three calls: a file with another extension is passed
        // over in silence, not reported as a damaged image. "IMAGE" in capitals counts as another
        // extension.
        std::string before = log_so_far();
        lv_image_header_t info;
        EXPECT_EQ(lv_image_decoder_get_info("/ext/legacy.bin", &info), LV_RESULT_INVALID);
        EXPECT_EQ(lv_image_decoder_open(&dsc, "/ext/legacy.bin", nullptr), LV_RESULT_INVALID);
        EXPECT_EQ(lv_image_decoder_get_info("/ext/legacy.IMAGE", &info), LV_RESULT_INVALID);
        EXPECT_EQ(log_so_far(), before);
        /* PNG files stay with the PNG decoder. */
        ASSERT_EQ(lv_image_decoder_open(&dsc, "/ext/test_gray_10x6.png", nullptr), LV_RESULT_OK);
        // This decoder is asked before the PNG one, so the name shows that it declined the file
        // and the search went on.
        EXPECT_STREQ(dsc.decoder->name, "PNG");
        lv_image_decoder_close(&dsc);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Each file has one thing wrong with its header or its length. Both get-info and open must refuse
// it, leave the heap as it was and log the reason.
TEST(BinDecoder, RefusesFilesThatDoNotFitBeforeAllocating) {
    struct Case {
        const char* what;
        Bytes file;
        const char* log;
    };
    // Sizes worked out: I4 needs 16 * 4 palette bytes plus 2 rows of 1, so 66. RGB565A8 at 2x2
    // needs 2 rows of 4 colour bytes plus 4 of alpha, so 12. ARGB8888 at width 65535 needs a
    // stride of 262140, more than the 16-bit field can hold, so stride 0 cannot be filled in for
    // it.
    const Case cases[] = {
        {"short header", Bytes(11, 0x19), "Read file header failed: 0 with len: 11, expected: 12"},
        {"unknown colour format", with_data(header(0, 2, 2, 2), 4), "Image color format is unknown"},
        {"unsupported colour format", with_data(header(LV_COLOR_FORMAT_L8, 2, 2, 2), 4),
         "Image color format is not supported: 6"},
        {"width 0", with_data(header(LV_COLOR_FORMAT_A8, 0, 2, 2), 4), "has no pixels: 0x2"},
        {"height 0", with_data(header(LV_COLOR_FORMAT_A8, 2, 0, 2), 4), "has no pixels: 2x0"},
        {"stride below the width", with_data(header(LV_COLOR_FORMAT_RGB888, 4, 2, 11), 24),
         "stride 11 is below 12 for width 4"},
        {"one byte short", with_data(header(LV_COLOR_FORMAT_RGB565, 3, 3, 6), 17),
         "3x3 with stride 6 needs 18 bytes, has 17"},
        {"palette without rows", with_data(header(LV_COLOR_FORMAT_I4, 2, 2, 1), 64),
         "2x2 with stride 1 needs 66 bytes, has 64"},
        {"no alpha plane", with_data(header(LV_COLOR_FORMAT_RGB565A8, 2, 2, 4), 8),
         "2x2 with stride 4 needs 12 bytes, has 8"},
        {"huge header, small file", with_data(header(LV_COLOR_FORMAT_ARGB8888, 16000, 16000, 64000), 64),
         "16000x16000 with stride 64000 needs 1024000000 bytes, has 64"},
        {"too wide for any stride", with_data(header(LV_COLOR_FORMAT_ARGB8888, 65535, 1, 0), 64),
         "stride 0 is below 262140 for width 65535"},
    };
    TizoTestResult r = run([&] {
        for(const Case& c : cases) {
            write_host("bad.image", c.file);
            // Taken after the file is written, so the comparison below covers just the two decoder
            // calls. It is exact: a single block left behind fails it.
            size_t heap = memmgr_get_free_heap();
            lv_image_header_t info;
            EXPECT_EQ(lv_image_decoder_get_info("/ext/bad.image", &info), LV_RESULT_INVALID) << c.what;
            lv_image_decoder_dsc_t dsc;
            EXPECT_EQ(lv_image_decoder_open(&dsc, "/ext/bad.image", nullptr), LV_RESULT_INVALID) << c.what;
            EXPECT_EQ(memmgr_get_free_heap(), heap) << c.what;
            // Searches the log of the whole run, not just this case. That works because each
            // expected text is different; a new case needs a text that no earlier case has logged.
            EXPECT_NE(log_so_far().find(c.log), std::string::npos) << c.what;
        }
        /* The smallest stride the header may give is that of the width (4 x 2 bits = 1 byte). */
        write_host("ok.image", with_data(header(LV_COLOR_FORMAT_A2, 4, 2, 0), 2));
        lv_image_header_t info;
        EXPECT_EQ(lv_image_decoder_get_info("/ext/ok.image", &info), LV_RESULT_OK);
        // The header gives stride 0, which is replaced by the smallest one that fits the width.
        // The two data bytes are then exactly two rows.
        EXPECT_EQ(info.stride, 1);

        /* Compressed images are checked, then refused: nothing here decompresses. */
        struct Compressed {
            // The first two of the three 32-bit values that follow the image header in a
            // compressed file; the third, the unpacked size, is the same for all cases.
            uint32_t method;
            uint32_t size;
            const char* log;
        };
        // The last case claims 9 compressed bytes while 4 follow, and must be refused for the size
        // before its method matters.
        const Compressed compressed[] = {
            {1, 4, "RLE decompress is not enabled"},
            {2, 4, "LZ4 decompress is not enabled"},
            {5, 4, "Unknown compression method: 5"},
            {1, 9, "Compressed size mismatch: 9 != 4"},
        };
        for(const Compressed& c : compressed) {
            Bytes file = header(LV_COLOR_FORMAT_ARGB8888, 8, 8, 32, LV_IMAGE_FLAGS_COMPRESSED);
            // Method, compressed size and unpacked size, low byte first. 256 is the true unpacked
            // size, 8 rows of stride 32, so it gives no reason of its own for a refusal.
            for(uint32_t v : {c.method, c.size, 256u})
                for(int i = 0; i < 4; i++)
                    file.push_back((uint8_t)(v >> (8 * i)));
            file.insert(file.end(), 4, 0);
            write_host("packed.image", file);
            lv_image_decoder_dsc_t dsc;
            // "Decompress failed" is logged for every case here, so only the text added by this
            // open is searched; the whole log would let an earlier case answer for a later one.
            std::string before = log_so_far();
            EXPECT_EQ(lv_image_decoder_open(&dsc, "/ext/packed.image", nullptr), LV_RESULT_INVALID);
            std::string log = log_so_far().substr(before.size());
            EXPECT_NE(log.find(c.log), std::string::npos) << c.log << log;
            EXPECT_NE(log.find("Decompress failed"), std::string::npos);
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Above some size, open succeeds but leaves decoded null, and the caller fetches the picture in
// strips with lv_image_decoder_get_area(). The test walks those strips, then checks that drawing,
// which relies on the same path, gives the right pixels.
TEST(BinDecoder, LargeImagesComeRowsAtATime) {
    TizoTestResult r = run([&] {
        uint32_t w = 0, h = 0;
        Bytes source = png_pixels("/ext/test_large_160x80.png", &w, &h);
        for(const char* path : {"/ext/test_argb8888_160x80.image", "/ext/test_rgb565a8_160x80.image"}) {
            // ARGB8888 keeps all bits and is compared byte for byte. RGB565A8 keeps 5 bits of red
            // and blue, so those may be off by a few steps, while its alpha is stored in full.
            bool exact = strstr(path, "argb8888") != nullptr;
            lv_image_decoder_dsc_t dsc;
            ASSERT_EQ(lv_image_decoder_open(&dsc, path, nullptr), LV_RESULT_OK);
            EXPECT_EQ(dsc.decoded, nullptr) << "decoded whole: " << path;
            lv_area_t full = {0, 0, (int32_t)w - 1, (int32_t)h - 1};
            // LV_COORD_MIN in the area marks the start of the walk. Each call then moves part on
            // to the next strip, so it must be passed back unchanged.
            lv_area_t part = {LV_COORD_MIN, LV_COORD_MIN, LV_COORD_MIN, LV_COORD_MIN};
            int32_t next_row = 0;
            int calls = 0;
            while(lv_image_decoder_get_area(&dsc, &full, &part) == LV_RESULT_OK) {
                calls++;
                // Strips must follow one another without a gap or an overlap, as next_row is the
                // row after the last strip.
                ASSERT_EQ(part.y1, next_row);
                ASSERT_EQ(dsc.decoded->header.cf, LV_COLOR_FORMAT_ARGB8888);
                for(int32_t y = part.y1; y <= part.y2; y++)
                    for(uint32_t x = 0; x < w; x++) {
                        // The buffer holds the current strip alone, so its rows count from
                        // part.y1, while the source is indexed by the row in the whole picture.
                        const uint8_t* got = dsc.decoded->data + (size_t)dsc.decoded->header.stride * (y - part.y1) + x * 4;
                        const uint8_t* want = &source[((size_t)y * w + x) * 4];
                        if(exact) {
                            ASSERT_EQ(memcmp(got, want, 4), 0) << path << " " << x << "," << y;
                        } else {
                            ASSERT_EQ(got[3], want[3]);
                            ASSERT_LE(abs(got[0] - want[0]), 8) << x << "," << y;
                            ASSERT_LE(abs(got[2] - want[2]), 8) << x << "," << y;
                        }
                    }
                next_row = part.y2 + 1;
            }
            // The loop ends on the first result that is not OK, which may be the end or an error.
            // Reaching row h tells them apart, and more than one call shows that the picture did
            // not come in one piece.
            EXPECT_EQ(next_row, (int32_t)h);
            EXPECT_GT(calls, 1);
            lv_image_decoder_close(&dsc);
        }
        /* A small alpha-only image is decoded whole; a large one (as an upload may be) comes rows
         * at a time too, widened to A8, so it never needs its whole decoded size at once. */
        lv_image_decoder_dsc_t dsc;
        ASSERT_EQ(lv_image_decoder_open(&dsc, "/ext/test_a4_12x8.image", nullptr), LV_RESULT_OK);
        EXPECT_NE(dsc.decoded, nullptr);
        lv_image_decoder_close(&dsc);
        for(const uint8_t cf : {(uint8_t)LV_COLOR_FORMAT_A8, (uint8_t)LV_COLOR_FORMAT_A4}) {
            // Both formats decode to 400 * 100 = 40,000 bytes of A8, but the A4 file stores half
            // of that, with a stride of 200. The size that counts for A4 is thus the widened one.
            const uint16_t aw = 400, ah = 100, astride = cf == LV_COLOR_FORMAT_A8 ? aw : aw / 2;
            Bytes alpha = header(cf, aw, ah, astride);
            // The value changes along the row and from row to row, wrapping at 256, so a strip
            // taken from the wrong row or a shifted pixel shows up as a mismatch.
            for(uint32_t y = 0; y < ah; y++)
                for(uint32_t x = 0; x < astride; x++) alpha.push_back((uint8_t)(x * 7 + y * 13));
            write_host("alpha_400x100.image", alpha);
            ASSERT_EQ(lv_image_decoder_open(&dsc, "/ext/alpha_400x100.image", nullptr), LV_RESULT_OK);
            EXPECT_EQ(dsc.decoded, nullptr) << "decoded whole: A" << (int)cf;
            lv_area_t full = {0, 0, aw - 1, ah - 1};
            lv_area_t part = {LV_COORD_MIN, LV_COORD_MIN, LV_COORD_MIN, LV_COORD_MIN};
            int32_t next_row = 0;
            while(lv_image_decoder_get_area(&dsc, &full, &part) == LV_RESULT_OK) {
                ASSERT_EQ(part.y1, next_row);
                ASSERT_EQ(dsc.decoded->header.cf, LV_COLOR_FORMAT_A8);
                for(int32_t y = part.y1; y <= part.y2; y++) {
                    for(uint32_t x = 0; x < aw; x++) {
                        // The 12 skips the header, which is still at the front of alpha. In A4 two
                        // pixels share a stored byte, so x is halved.
                        const uint8_t stored = alpha[12 + (size_t)y * astride + (cf == LV_COLOR_FORMAT_A8 ? x : x / 2)];
                        // Multiplying by 17 spreads 0 to 15 over 0 to 255. For x = 3, y = 0 the
                        // stored byte is 1 * 7 = 7, its low half is 7, and the widened alpha is
                        // 119.
                        const uint8_t want = cf == LV_COLOR_FORMAT_A8 ? stored :
                                                                        (uint8_t)(((x % 2 ? stored : stored >> 4) & 0xF) * 17);
                        ASSERT_EQ(dsc.decoded->data[(size_t)dsc.decoded->header.stride * (y - part.y1) + x], want)
                            << x << "," << y;
                    }
                }
                next_row = part.y2 + 1;
            }
            EXPECT_EQ(next_row, (int32_t)ah);
            lv_image_decoder_close(&dsc);
        }

        /* Drawn on a canvas, the large image comes out as its PNG does. */
        lv_display_create((int32_t)w, (int32_t)h);
        // Draws one image over black at its own size and returns a copy of the canvas bytes, so
        // two sources can be compared after their canvases are gone.
        auto draw = [&](const char* src) {
            lv_obj_t* canvas = lv_canvas_create(lv_screen_active());
            lv_draw_buf_t* buf = lv_draw_buf_create(w, h, LV_COLOR_FORMAT_RGB888, 0);
            lv_canvas_set_draw_buf(canvas, buf);
            lv_canvas_fill_bg(canvas, lv_color_black(), LV_OPA_COVER);
            lv_layer_t layer;
            lv_canvas_init_layer(canvas, &layer);
            lv_draw_image_dsc_t d;
            lv_draw_image_dsc_init(&d);
            d.src = src;
            lv_area_t area = {0, 0, (int32_t)w - 1, (int32_t)h - 1};
            lv_draw_image(&layer, &d, &area);
            // Finishing the layer carries out the queued drawing; the buffer must not be read
            // before this.
            lv_canvas_finish_layer(canvas, &layer);
            Bytes out(buf->data, buf->data + buf->data_size);
            // The canvas goes before the buffer it points to.
            lv_obj_delete(canvas);
            lv_draw_buf_destroy(buf);
            return out;
        };
        EXPECT_EQ(draw("/ext/test_argb8888_160x80.image"), draw("/ext/test_large_160x80.png"));

        /* The same picture premultiplied, too large to decode whole: drawn over black, every
         * channel is the colour weighted by its alpha, c x a / 255 (to rounding), as the straight
         * picture gives; a flag lost on the way would weigh it twice and draw it too dark. */
        Bytes premultiplied = header(LV_COLOR_FORMAT_ARGB8888, (uint16_t)w, (uint16_t)h, (uint16_t)(w * 4),
                                     LV_IMAGE_FLAGS_PREMULTIPLIED);
        // Counts clearly translucent pixels. At alpha 0 or 255, weighting a colour twice gives the
        // same result as weighting it once, so a picture without enough pixels in between could
        // not show a lost flag.
        size_t partial = 0;
        for(size_t i = 0; i < source.size(); i += 4) {
            uint8_t a = source[i + 3];
            if(a > 32 && a < 224) partial++;
            for(size_t c = 0; c < 3; c++) premultiplied.push_back((uint8_t)((source[i + c] * a + 127) / 255));
            premultiplied.push_back(a);
        }
        ASSERT_GT(partial, 100u) << "the picture needs translucent pixels";
        write_host("premultiplied_160x80.image", premultiplied);
        lv_image_decoder_dsc_t big;
        ASSERT_EQ(lv_image_decoder_open(&big, "/ext/premultiplied_160x80.image", nullptr), LV_RESULT_OK);
        EXPECT_EQ(big.decoded, nullptr) << "decoded whole";
        lv_area_t rows_area = {LV_COORD_MIN, LV_COORD_MIN, LV_COORD_MIN, LV_COORD_MIN};
        const lv_area_t whole = {0, 0, (int32_t)w - 1, (int32_t)h - 1};
        ASSERT_EQ(lv_image_decoder_get_area(&big, &whole, &rows_area), LV_RESULT_OK);
        // The strip has a buffer header of its own, and the drawing code goes by that one, so the
        // flag from the file has to be carried over to it.
        EXPECT_TRUE(big.decoded->header.flags & LV_IMAGE_FLAGS_PREMULTIPLIED);
        lv_image_decoder_close(&big);
        Bytes drawn = draw("/ext/premultiplied_160x80.image");
        // Makes sure the copied bytes are exactly h rows of the stride used below to find a pixel.
        ASSERT_EQ(drawn.size(), (size_t)lv_draw_buf_width_to_stride(w, LV_COLOR_FORMAT_RGB888) * h);
        uint32_t stride = lv_draw_buf_width_to_stride(w, LV_COLOR_FORMAT_RGB888);
        for(uint32_t y = 0; y < h; y++)
            for(uint32_t x = 0; x < w; x++)
                for(uint32_t c = 0; c < 3; c++) {
                    // Source and canvas both hold blue, green, red in that order, so c indexes the
                    // two alike. Colour 200 at alpha 128 should give 100; weighted twice it would
                    // be about 50, far outside the tolerance of 2.
                    const uint8_t* p = &source[((size_t)y * w + x) * 4];
                    int want = (p[c] * p[3] + 127) / 255;
                    ASSERT_LE(abs(drawn[(size_t)y * stride + x * 3 + c] - want), 2) << x << "," << y << " channel " << c;
                }
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* An uploaded image as large as the upload rules let it be, drawn on a small display: the draw
 * takes a few rows of it at a time, never its whole decoded size, and once drawn the heap is
 * where it was (no decoded copy stays behind in the cache). */
TEST(BinDecoder, TheLargestImagesDrawnLeaveTheHeapWhereItWas) {
    struct Case {
        uint8_t cf;
        uint16_t w, h, stride;
    };
    // Decoded whole, the square A8 image and the A4 image would take 1,000,000 bytes each, as
    // would the ARGB8888 one (2000 * 500). The A4 file itself is only half of that.
    const Case cases[] = {
        {LV_COLOR_FORMAT_A8, 1000, 1000, 1000},
        {LV_COLOR_FORMAT_A8, 680, 1000, 680},
        {LV_COLOR_FORMAT_A4, 1000, 1000, 500},
        {LV_COLOR_FORMAT_ARGB8888, 500, 500, 2000},
    };
    TizoTestResult r = run([&] {
        lv_display_create(72, 16);
        // One target for all cases, created before the heap is measured, so that its memory does
        // not count as the draw's.
        lv_draw_buf_t* target = lv_draw_buf_create(72, 16, LV_COLOR_FORMAT_RGB888, 0);
        for(const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.cf) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
            // The fill byte 0xC3 leaves no pixel fully transparent: A8 gets alpha 195, and A4 gets
            // 204 and 51 in turn. The check of pixel 10,10 below can therefore tell drawn from
            // black.
            write_host("large.image", with_data(header(c.cf, c.w, c.h, c.stride), (size_t)c.stride * c.h, 0xC3));
            lv_obj_t* canvas = lv_canvas_create(lv_screen_active());
            lv_canvas_set_draw_buf(canvas, target);
            lv_canvas_fill_bg(canvas, lv_color_black(), LV_OPA_COVER);
            // Measured once the canvas exists; what the two passes add is all that the later
            // checks see.
            const size_t before = memmgr_get_free_heap();
            memmgr_harness_low_water_mark();
            // The second pass meets whatever the first left in the cache, so a copy that is kept,
            // or one added per draw, shows in the heap.
            for(int pass = 0; pass < 2; pass++) {
                lv_layer_t layer;
                lv_canvas_init_layer(canvas, &layer);
                lv_draw_image_dsc_t d;
                lv_draw_image_dsc_init(&d);
                d.src = "/ext/large.image";
                // An alpha-only image has no colour of its own and is drawn in the recolor; with a
                // black one it would not be seen on the black canvas.
                d.recolor = lv_color_white();
                lv_area_t area = {0, 0, c.w - 1, c.h - 1};
                lv_draw_image(&layer, &d, &area);
                lv_canvas_finish_layer(canvas, &layer);
            }
            EXPECT_NE(lv_canvas_get_px(canvas, 10, 10).red, 0) << "drawn";
            // At its lowest, free heap may be less than 65,536 bytes under where it started, a
            // small part of the decoded size of any of these images.
            EXPECT_GT(memmgr_harness_low_water() + 64 * 1024, before) << "the draw held far more than it shows";
            EXPECT_LE(lv_image_cache_bytes(), (size_t)LV_IMAGE_CACHE_BYTES);
            // The min() keeps the unsigned subtraction from wrapping when more heap is free than
            // before; the difference is then 0. A small remainder under 1024 bytes is allowed.
            EXPECT_LT(before - std::min(before, memmgr_get_free_heap()), 1024u) << "the heap is back";
            lv_obj_delete(canvas);
        }
        lv_draw_buf_destroy(target);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* The cache keeps what it keeps within its bytes, and gives that back when the heap needs room
 * for outside input asked for on another thread. */
TEST(BinDecoder, TheCacheHoldsItsBytesAndGivesWayToTheGuard) {
    TizoTestResult r = run([&] {
        const uint16_t w = 120, h = 100; /* 12,000 bytes: decoded whole, and kept */
        // Twelve descriptors stay open at the same time, so that none of the pictures can be
        // dropped for lack of room.
        std::vector<lv_image_decoder_dsc_t> open(12);
        for(size_t i = 0; i < open.size(); i++) {
            const std::string name = "small" + std::to_string(i) + ".image";
            // A name of its own per image gives it a cache entry of its own; opening one path
            // twelve times would share a single entry.
            write_host(name, with_data(header(LV_COLOR_FORMAT_A8, w, h, w), (size_t)w * h, (uint8_t)i));
            ASSERT_EQ(lv_image_decoder_open(&open[i], ("/ext/" + name).c_str(), nullptr), LV_RESULT_OK);
            ASSERT_NE(open[i].decoded, nullptr);
        }
        // 12 * 12,000 = 144,000 bytes. The cache limit is not checked here, only after the closes:
        // pictures in use must stay, whatever the limit says.
        EXPECT_GE(lv_image_cache_bytes(), 12u * w * h) << "all drawn at once are held";
        for(lv_image_decoder_dsc_t& dsc : open) lv_image_decoder_close(&dsc);
        const size_t kept = lv_image_cache_bytes();
        EXPECT_LE(kept, (size_t)LV_IMAGE_CACHE_BYTES);
        EXPECT_GT(kept, 0u);

        // Leaves free just the reserve plus 1000 bytes. The 24,000 asked for on the thread below
        // can then be had only if the cache gives up what it kept.
        void* firmware = tizo_malloc(memmgr_get_free_heap() - memmgr_budget_reserve() - 1000);
        void* input = nullptr;
        // The lambda captures nothing, as a thread takes a plain function; the address of input
        // goes in as its argument. input may be read only after the join.
        TizoThread* t = tizo_thread_alloc_ex(
            "Input", 2048, [](void* out) -> int32_t {
                *static_cast<void**>(out) = memmgr_guard_alloc(24000);
                return 0;
            },
            &input);
        tizo_thread_start(t);
        tizo_thread_join(t);
        tizo_thread_free(t);
        EXPECT_NE(input, nullptr) << "the cache made room";
        // kept was above 0 before, so 0 here means that the request emptied the cache.
        EXPECT_EQ(lv_image_cache_bytes(), 0u);
        // Guarded memory goes back through the guard's own free, the plain block through
        // tizo_free().
        memmgr_guard_free(input);
        tizo_free(firmware);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Counts file opens on the host drive to tell a picture served from the cache, which opens no
// file, from one decoded again.
TEST(BinDecoder, CachedUntilDropped) {
    TizoTestResult r = run([&] {
        const char* path = "/ext/test_argb8888_12x8.image";
        lv_image_decoder_dsc_t a, b;
        int opens = lvgl_test_host_drive_opens();
        ASSERT_EQ(lv_image_decoder_open(&a, path, nullptr), LV_RESULT_OK);
        int after_first = lvgl_test_host_drive_opens();
        EXPECT_GT(after_first, opens);
        ASSERT_EQ(lv_image_decoder_open(&b, path, nullptr), LV_RESULT_OK);
        EXPECT_EQ(lvgl_test_host_drive_opens(), after_first);
        // Both descriptors point at the same decoded buffer, so an open picture is shared and not
        // to be written to by one user.
        EXPECT_EQ(a.decoded, b.decoded);
        lv_image_decoder_close(&b);

        /* Dropped while in use: the picture stays valid until it is released, then goes. */
        lv_image_cache_drop(path);
        // Alpha of the first pixel: 12 bytes of header, then byte 3. The file holds ARGB8888 as it
        // is decoded, so the two can be compared directly.
        EXPECT_EQ(a.decoded->data[3], read_host("test_argb8888_12x8.image")[12 + 3]);
        lv_image_decoder_close(&a);
        ASSERT_EQ(lv_image_decoder_open(&a, path, nullptr), LV_RESULT_OK);
        // Files are opened again, so the dropped entry was not found by the new open, though its
        // last user had closed it only just before.
        EXPECT_GT(lvgl_test_host_drive_opens(), after_first);
        lv_image_decoder_close(&a);

        /* no_cache decodes anew each time. */
        lv_image_decoder_args_t args = {};
        args.no_cache = true;
        // The path is back in the cache from the open above, so a rise in the count shows that
        // no_cache passes over an entry that is there.
        int before = lvgl_test_host_drive_opens();
        ASSERT_EQ(lv_image_decoder_open(&a, path, &args), LV_RESULT_OK);
        lv_image_decoder_close(&a);
        EXPECT_GT(lvgl_test_host_drive_opens(), before);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// The source here is an lv_image_dsc_t and not a path: indexed data is decoded into a new buffer,
// true colour is used in place, and data that is too short is declined.
TEST(BinDecoder, DescriptorsInMemory) {
    TizoTestResult r = run([&] {
        /* I1: two palette entries, then a row of 8 pixels in one byte, first pixel in bit 7. */
        static const uint8_t i1[] = {0, 0, 0, 255, 255, 255, 255, 255, 0xA0};
        lv_image_dsc_t d1 = {};
        // In order: magic, format, flags, width, height, stride and a reserved field. The 9 data
        // bytes are 2 palette entries of 4 plus one row of stride 1.
        d1.header = {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_I1, 0, 8, 1, 1, 0};
        d1.data = i1;
        d1.data_size = sizeof(i1);
        lv_image_decoder_dsc_t dsc;
        ASSERT_EQ(lv_image_decoder_open(&dsc, &d1, nullptr), LV_RESULT_OK);
        EXPECT_STREQ(dsc.decoder->name, "BIN");
        ASSERT_EQ(dsc.decoded->header.cf, LV_COLOR_FORMAT_ARGB8888);
        // 0xA0 is 1010 0000, so pixels 0 and 2 are white (entry 1) and pixels 1 and 3 black (entry
        // 0). Pixels are 4 bytes apart, and p[12 + 3] is the alpha of black pixel 3.
        const uint8_t* p = dsc.decoded->data;
        EXPECT_EQ(p[0], 255);
        EXPECT_EQ(p[4], 0);
        EXPECT_EQ(p[8], 255);
        EXPECT_EQ(p[12 + 3], 255);
        lv_image_decoder_close(&dsc);

        /* A true-colour descriptor is used where it lies. */
        static const uint8_t argb[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        lv_image_dsc_t d2 = {};
        d2.header = {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_ARGB8888, LV_IMAGE_FLAGS_PREMULTIPLIED, 2, 1, 8, 0};
        d2.data = argb;
        d2.data_size = sizeof(argb);
        ASSERT_EQ(lv_image_decoder_open(&dsc, &d2, nullptr), LV_RESULT_OK);
        // The same address means no copy was made, so the caller's data must outlive the open
        // descriptor.
        EXPECT_EQ(dsc.decoded->data, argb);
        EXPECT_TRUE(dsc.decoded->header.flags & LV_IMAGE_FLAGS_PREMULTIPLIED);
        lv_image_decoder_close(&dsc);

        /* One whose data is shorter than its header says is refused by this decoder (the
         * library's own fallback, which reads within data_size, may still draw it). */
        d2.header.h = 2;
        // Two rows of stride 8 need 16 bytes and 8 are there. The open still succeeds, so the
        // refusal shows in the decoder being null and in the log line.
        ASSERT_EQ(lv_image_decoder_open(&dsc, &d2, nullptr), LV_RESULT_OK);
        EXPECT_EQ(dsc.decoder, nullptr);
        lv_image_decoder_close(&dsc);
        EXPECT_NE(log_so_far().find("Image in memory: 2x2 with stride 8 needs 16 bytes, has 8"), std::string::npos);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(BinDecoder, MutatedFilesDecodeOrAreRefused) {
    /* Whatever a header says, the decoder reads and writes inside its buffers and never asks
     * for more memory than the data can fill; the sanitizer builds of the fuzz target look
     * closer. */
    const char* sources[] = {"test_i4_10x6.image", "test_rgb565a8_12x8.image", "test_a2_12x8.image",
                             "test_argb8888_160x80.image"};
    TizoTestResult r = run([&] {
        // A fixed seed makes the same mutants on every run, so a failure can be repeated.
        uint32_t seed = 777;
        auto next = [&] {
            // The low bits of such a generator repeat after a few steps, and the test takes
            // remainders like % 2, so the lowest 8 bits are thrown away.
            seed = seed * 1103515245u + 12345u;
            return seed >> 8;
        };
        int decoded = 0;
        // 1200 rounds over four sources give 300 mutants each, starting from a fresh copy of the
        // file.
        for(int i = 0; i < 1200; i++) {
            Bytes b = read_host(sources[i % 4]);
            int changes = 1 + (int)(next() % 3);
            for(int c = 0; c < changes; c++) {
                /* Mostly the header, where the sizes are. */
                size_t at = next() % 2 ? next() % 12 : next() % b.size();
                // Half of the changes put in a random byte and half flip one bit; the flip keeps
                // the value near a valid one, which gets further into the decoder.
                b[at] = next() % 2 ? (uint8_t)next() : (uint8_t)(b[at] ^ (1u << (next() % 8)));
            }
            // About one mutant in six is also cut short, to anything from an empty file to one
            // byte less than the full length.
            if(next() % 6 == 0) b.resize(next() % b.size());
            write_host("mutant.image", b);
            lv_image_decoder_args_t args = {};
            // All mutants use the same path, so a cached picture of an earlier one could stand in
            // for the file just written.
            args.no_cache = true;
            args.use_indexed = next() % 2;
            lv_image_decoder_dsc_t dsc;
            // A refusal is a good outcome here; only mutants that open go on.
            if(lv_image_decoder_open(&dsc, "/ext/mutant.image", &args) != LV_RESULT_OK) continue;
            decoded++;
            // A picture not decoded whole is walked to its end strip by strip, since the open
            // alone would leave that code untried. The pixels are not looked at.
            if(!dsc.decoded) {
                lv_area_t full = {0, 0, dsc.header.w - 1, dsc.header.h - 1};
                lv_area_t part = {LV_COORD_MIN, LV_COORD_MIN, LV_COORD_MIN, LV_COORD_MIN};
                while(lv_image_decoder_get_area(&dsc, &full, &part) == LV_RESULT_OK) {
                }
            }
            lv_image_decoder_close(&dsc);
        }
        // Guards the test itself: if nearly all mutants were refused at the header, the pixel code
        // would hardly run.
        EXPECT_GT(decoded, 100) << decoded;
    });
    EXPECT_TRUE(r.finished) << r.crash_message;
}
