// tavrik-animconv: makes a ".anim" file from PNG frames.
//
//   tavrik-animconv [--gray4] [--fps N] [--rle auto|never|always]
//                   [--section NAME:FIRST:LAST]... -o OUT.anim FRAME.png[:DURATION]...
//
// Frames are shown in the order given, each for DURATION display frames (default 1); every
// frame has the size of the first. Transparent pixels are laid over black. Sections name ranges
// of display frames (inclusive); "default" over the whole animation is always written first.
#include "anim_writer.h"

#include <png_read.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Returns 2 for a bad command line, while problems with the frames or the output file exit with 1.
int usage() {
    fprintf(stderr,
            "usage: tavrik-animconv [--gray4] [--fps N] [--rle auto|never|always] "
            "[--section NAME:FIRST:LAST]... -o OUT.anim FRAME.png[:DURATION]...\n");
    return 2;
}

bool load_png(const std::string& path, int* w, int* h, std::vector<uint8_t>* rgb) {
    std::vector<uint8_t> rgba;
    std::string error;
    if(!png_read_rgba(path, w, h, &rgba, &error)) {
        fprintf(stderr, "tavrik-animconv: %s\n", error.c_str());
        return false;
    }
    size_t pixels = (size_t)*w * (size_t)*h;
    rgb->resize(pixels * 3);
    for(size_t i = 0; i < pixels; i++) {
        unsigned a = rgba[i * 4 + 3];
        // Scales each colour by alpha, which equals blending over black, and adds 127 to round to
        // the nearest value. A colour of 200 at alpha 128 becomes 100, and at alpha 255 colours
        // stay unchanged.
        for(int c = 0; c < 3; c++)
            (*rgb)[i * 3 + c] = (uint8_t)((rgba[i * 4 + c] * a + 127) / 255);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    anim_writer::Options options;
    std::vector<anim_writer::Section> sections;
    std::vector<std::string> inputs;
    const char* out_path = nullptr;
    for(int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // An option that needs a value but stands last matches none of the branches below and ends
        // in the usage text, so argv is not read past its end.
        bool has_value = i + 1 < argc;
        if(a == "--gray4") {
            options.gray4 = true;
        } else if(a == "--fps" && has_value) {
            int fps = atoi(argv[++i]);
            // Text that is not a number reads as 0 and is refused here as well.
            if(fps < 1 || fps > 255) return usage();
            options.fps = (uint8_t)fps;
        } else if(a == "--rle" && has_value) {
            std::string v = argv[++i];
            if(v == "auto") options.rle = anim_writer::Rle::Auto;
            else if(v == "never") options.rle = anim_writer::Rle::Never;
            else if(v == "always") options.rle = anim_writer::Rle::Always;
            else return usage();
        } else if(a == "--section" && has_value) {
            std::string v = argv[++i];
            size_t c1 = v.find(':');
            // Both colons are required and the name can't be empty. In walk:0:11 they stand at 4
            // and 6; the first number ends at the second colon because strtoul stops there.
            // Whether the range fits the animation is checked later by encode, when the total
            // length is known.
            size_t c2 = c1 == std::string::npos ? c1 : v.find(':', c1 + 1);
            if(c2 == std::string::npos || c1 == 0) return usage();
            sections.push_back({v.substr(0, c1), (uint32_t)strtoul(v.c_str() + c1 + 1, nullptr, 10),
                                (uint32_t)strtoul(v.c_str() + c2 + 1, nullptr, 10)});
        } else if(a == "-o" && has_value) {
            out_path = argv[++i];
        } else if(!a.empty() && a[0] != '-') {
            inputs.push_back(a);
        } else {
            return usage();
        }
    }
    if(!out_path || inputs.empty()) return usage();

    std::vector<anim_writer::Frame> frames;
    for(const std::string& input : inputs) {
        std::string path = input;
        anim_writer::Frame frame;
        size_t colon = input.rfind(':');
        // The last colon starts a duration only if no .png follows it. In walk.png:5 the frame
        // lasts 5 display frames, while in a:b/walk.png the colon is part of the path.
        if(colon != std::string::npos && input.find(".png", colon) == std::string::npos) {
            int duration = atoi(input.c_str() + colon + 1);
            if(duration < 1 || duration > 255) {
                fprintf(stderr, "tavrik-animconv: %s: duration must be 1 to 255\n", input.c_str());
                return 1;
            }
            frame.duration = (uint8_t)duration;
            path = input.substr(0, colon);
        }
        int w = 0, h = 0;
        if(!load_png(path, &w, &h, &frame.rgb)) return 1;
        if(frames.empty()) {
            // Checked before the casts below, because a width of 256 would become 0 in the
            // one-byte field. Later frames are compared with the stored size, so they need no
            // range check of their own.
            if(w < 1 || w > 255 || h < 1 || h > 255) {
                fprintf(stderr, "tavrik-animconv: %s: frames are 1 to 255 pixels on each side\n", path.c_str());
                return 1;
            }
            options.width = (uint8_t)w;
            options.height = (uint8_t)h;
        } else if(w != options.width || h != options.height) {
            fprintf(stderr, "tavrik-animconv: %s: not the size of the first frame\n", path.c_str());
            return 1;
        }
        frames.push_back(std::move(frame));
    }

    std::string error;
    std::vector<uint8_t> file = anim_writer::encode(options, frames, sections, &error);
    // An empty result can only mean failure, since a valid file has at least its header.
    if(file.empty()) {
        fprintf(stderr, "tavrik-animconv: %s\n", error.c_str());
        return 1;
    }
    FILE* out = fopen(out_path, "wb");
    // The result of fclose counts too, because buffered data may reach the disk only then and a
    // full disk would otherwise go unnoticed. The tests run left to right, so nothing is written
    // to a file that did not open.
    if(!out || fwrite(file.data(), 1, file.size(), out) != file.size() || fclose(out) != 0) {
        fprintf(stderr, "tavrik-animconv: cannot write %s\n", out_path);
        return 1;
    }
    return 0;
}
