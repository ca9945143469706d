// tavrik-imageconv: makes a ".image" file from a PNG.
//
//   tavrik-imageconv --cf FORMAT [--premultiply] [--stride N] -o OUT.image IN.png
//
// FORMAT: I1, I2, I4, I8 (palette of the image's colours), A1, A2, A4, A8 (the alpha channel),
// RGB888, ARGB8888, XRGB8888, RGB565, ARGB8565, RGB565A8.
//
// Bit order of sub-byte formats (I1, I2, I4, A1, A2, A4): the first pixel of each byte is in
// its most significant bits. Byte order of 16-bit colours (RGB565, and the colour part of
// ARGB8565 and RGB565A8): little-endian, red in the top 5 bits, blue in the low 5. 24- and
// 32-bit colours and palette entries are stored blue, green, red (, alpha). The full layout is
// in image_writer.h.
#include "image_writer.h"

#include <png_read.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int usage() {
    fprintf(stderr, "usage: tavrik-imageconv --cf FORMAT [--premultiply] [--stride N] -o OUT.image IN.png\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    image_writer::Options options;
    const char* out_path = nullptr;
    const char* in_path = nullptr;
    for(int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if(a == "--cf" && has_value) {
            options.cf = image_writer::color_format_from_name(argv[++i]);
            if(!options.cf) return usage();
        } else if(a == "--premultiply") {
            options.premultiply = true;
        } else if(a == "--stride" && has_value) {
            options.stride = (uint32_t)strtoul(argv[++i], nullptr, 10);
        } else if(a == "-o" && has_value) {
            out_path = argv[++i];
        } else if(!a.empty() && a[0] != '-' && !in_path) {
            in_path = argv[i];
        } else {
            return usage();
        }
    }
    if(!options.cf || !out_path || !in_path) return usage();

    int w = 0, h = 0;
    std::vector<uint8_t> rgba;
    std::string error;
    if(!png_read_rgba(in_path, &w, &h, &rgba, &error)) {
        fprintf(stderr, "tavrik-imageconv: %s\n", error.c_str());
        return 1;
    }
    std::vector<uint8_t> file = image_writer::encode(options, (uint32_t)w, (uint32_t)h, rgba, &error);
    if(file.empty()) {
        fprintf(stderr, "tavrik-imageconv: %s: %s\n", in_path, error.c_str());
        return 1;
    }
    FILE* out = fopen(out_path, "wb");
    if(!out || fwrite(file.data(), 1, file.size(), out) != file.size() || fclose(out) != 0) {
        fprintf(stderr, "tavrik-imageconv: cannot write %s\n", out_path);
        return 1;
    }
    return 0;
}
