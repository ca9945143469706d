/* Writes ".anim" files (the layout of lib/anim_file/anim_file.h) from decoded frames: for the
 * converter tool, the build's assets and the tests that need valid or crafted files. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace anim_writer {

enum class Rle {
    Auto, /* each frame run-length encoded when that is shorter */
    Never,
    Always,
};

struct Frame {
    /* width x height pixels of red, green, blue, top row first. */
    std::vector<uint8_t> rgb;
    uint8_t duration = 1; /* display frames */
};

struct Section {
    std::string name;
    uint32_t start = 0; /* first and last display frame */
    uint32_t end = 0;
};

struct Options {
    uint8_t width = 0;
    uint8_t height = 0;
    bool gray4 = false;
    uint8_t fps = 30;
    Rle rle = Rle::Auto;
};

/* The whole file: section "default" over every display frame first, then sections. A section
 * that starts inside a stored frame gets the rest of that frame's duration as its override.
 * Empty on bad input, with the reason in *error. */
std::vector<uint8_t> encode(const Options& options, const std::vector<Frame>& frames,
                            const std::vector<Section>& sections, std::string* error);

/* Run-length encoding of data in blocks of block bytes (the reader's opcode format). */
std::vector<uint8_t> rle_encode(const std::vector<uint8_t>& data, size_t block);

}
