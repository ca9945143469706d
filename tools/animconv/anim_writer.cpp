/*
 * Builds a complete animation file in memory from RGB frames. Each frame is packed into the
 * reader's pixel format and then stored raw or run-length encoded. The sizes of those payloads fix
 * the frame offsets, which the section table needs, so all frames are encoded before any section
 * is written. The header, the section table and the frames are then joined in that order. Input is
 * checked on the way, and the first problem ends the work with an empty result and a reason.
 */
#include "anim_writer.h"

#include <anim_file.h>

#include <cstring>

namespace anim_writer {

namespace {

// Writes low byte first into space that must already exist; the vector is not grown here.
void put_u16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
    out[at] = (uint8_t)v;
    out[at + 1] = (uint8_t)(v >> 8);
}

void put_u32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for(int i = 0; i < 4; i++)
        out[at + i] = (uint8_t)(v >> (8 * i));
}

bool same_block(const std::vector<uint8_t>& d, size_t a, size_t b, size_t block) {
    return memcmp(d.data() + a * block, d.data() + b * block, block) == 0;
}

/* A frame as the reader's packed picture: blue, green, red per pixel (the display buffer's
 * order), or two grey pixels per byte, the first in the high nibble. */
std::vector<uint8_t> pack(const Options& o, const Frame& f) {
    size_t pixels = (size_t)o.width * o.height;
    std::vector<uint8_t> out;
    if(o.gray4) {
        out.assign(pixels / 2, 0);
        for(size_t i = 0; i < pixels; i++) {
            const uint8_t* p = &f.rgb[i * 3];
            unsigned luma = (p[0] * 299u + p[1] * 587u + p[2] * 114u + 500u) / 1000u;
            /* The reader shows level n as n x 16. */
            unsigned level = luma >= 240 ? 15 : (luma + 8) / 16;
            out[i / 2] |= (uint8_t)((i & 1) ? level : level << 4);
        }
    } else {
        out.resize(pixels * 3);
        for(size_t i = 0; i < pixels; i++) {
            out[i * 3] = f.rgb[i * 3 + 2];
            out[i * 3 + 1] = f.rgb[i * 3 + 1];
            out[i * 3 + 2] = f.rgb[i * 3];
        }
    }
    return out;
}

} // namespace

// An opcode of 1 to 127 repeats the next block that many times; 0x80 plus a count introduces that
// many literal blocks. With one-byte blocks, A A A B C becomes 03 A 82 B C. Block must not be 0,
// and bytes after the last whole block are dropped.
std::vector<uint8_t> rle_encode(const std::vector<uint8_t>& data, size_t block) {
    std::vector<uint8_t> out;
    size_t n = data.size() / block;
    size_t i = 0;
    auto run_at = [&](size_t at) {
        size_t r = 1;
        while(at + r < n && r < 127 && same_block(data, at, at + r, block))
            r++;
        return r;
    };
    while(i < n) {
        size_t r = run_at(i);
        if(r >= 2) {
            out.push_back((uint8_t)r);
            out.insert(out.end(), data.begin() + i * block, data.begin() + (i + 1) * block);
            i += r;
            continue;
        }
        size_t start = i;
        size_t count = 0;
        // Literals end where two equal blocks begin, leaving those to the next run, or at 127, the
        // most the opcode's seven bits can hold.
        while(i < n && count < 127 && (count == 0 || run_at(i) < 2)) {
            i++;
            count++;
        }
        out.push_back((uint8_t)(0x80 | count));
        out.insert(out.end(), data.begin() + start * block, data.begin() + i * block);
    }
    return out;
}

std::vector<uint8_t> encode(const Options& o, const std::vector<Frame>& frames, const std::vector<Section>& sections,
                            std::string* error) {
    auto fail = [&](const std::string& why) {
        *error = why;
        return std::vector<uint8_t>();
    };
    if(o.width == 0 || o.height == 0) return fail("width and height must be 1 to 255");
    size_t pixels = (size_t)o.width * o.height;
    if(o.gray4 && pixels % 2) return fail("4-bit grey needs an even pixel count");
    if(frames.empty()) return fail("no frames");

    std::vector<std::vector<uint8_t>> payloads;
    std::vector<uint8_t> encodings;
    std::vector<uint32_t> first_display;
    uint32_t display_frames = 0;
    uint16_t max_encoded = 0;
    for(const Frame& f : frames) {
        if(f.rgb.size() != pixels * 3) return fail("a frame is not width x height pixels");
        if(f.duration == 0) return fail("a frame has duration 0");
        std::vector<uint8_t> packed = pack(o, f);
        std::vector<uint8_t> rle = rle_encode(packed, o.gray4 ? 1 : 3);
        // In Auto a tie goes to raw, which needs no decoding.
        bool use_rle = o.rle == Rle::Always || (o.rle == Rle::Auto && rle.size() < packed.size());
        // The stored size has 16 bits, so an oversized encoding falls back to raw even under
        // Always. If raw is too large as well, as with 160 x 140 RGB at 67200 bytes, the frame is
        // refused.
        if(use_rle && rle.size() > 0xFFFF) use_rle = false;
        if(!use_rle && packed.size() > 0xFFFF) return fail("a frame is too large for the format");
        // Counts only run-length encoded frames, so it stays 0 when every frame is raw.
        if(use_rle && rle.size() > max_encoded) max_encoded = (uint16_t)rle.size();
        payloads.push_back(use_rle ? rle : packed);
        encodings.push_back(use_rle ? AnimFileFrameEncodingRle : AnimFileFrameEncodingRaw);
        first_display.push_back(display_frames);
        display_frames += f.duration;
    }

    std::vector<Section> all = {{"default", 0, display_frames - 1}};
    all.insert(all.end(), sections.begin(), sections.end());
    std::vector<uint8_t> sections_chunk;
    size_t sections_length = 0;
    for(const Section& s : all)
        sections_length += 14 + s.name.size();
    std::vector<uint32_t> frame_offsets;
    // Offsets count from the start of the file: 36 header bytes, the sections, then each frame
    // with 4 bytes of its own header. After the loop, offset equals the file's total size.
    uint32_t offset = 36 + (uint32_t)sections_length;
    for(const auto& p : payloads) {
        frame_offsets.push_back(offset);
        offset += 4 + (uint32_t)p.size();
    }
    for(const Section& s : all) {
        if(s.start > s.end || s.end >= display_frames) return fail("section " + s.name + " is outside the frames");
        size_t frame = 0;
        // Finds the last stored frame that begins at or before the section's start. With durations
        // 3, 5 and 2, frames begin at 0, 3 and 8; a section starting at 5 lands 2 into the second
        // frame and gets 5 - 2 = 3 as its override. A start on a frame boundary gives 0.
        while(frame + 1 < frames.size() && first_display[frame + 1] <= s.start)
            frame++;
        uint32_t into = s.start - first_display[frame];
        uint8_t override_duration = into ? (uint8_t)(frames[frame].duration - into) : 0;
        size_t at = sections_chunk.size();
        sections_chunk.resize(at + 13);
        put_u32(sections_chunk, at, s.start);
        put_u32(sections_chunk, at + 4, s.end);
        put_u32(sections_chunk, at + 8, frame_offsets[frame]);
        sections_chunk[at + 12] = override_duration;
        sections_chunk.insert(sections_chunk.end(), s.name.begin(), s.name.end());
        sections_chunk.push_back(0);
    }

    std::vector<uint8_t> out(36, 0);
    memcpy(out.data(), ANIM_FILE_SIGNATURE, 8);
    out[9] = o.width;
    out[10] = o.height;
    out[11] = o.gray4 ? AnimFileColorFormatGray4 : AnimFileColorFormatRgb888;
    out[12] = o.fps;
    put_u16(out, 13, max_encoded);
    put_u32(out, 16, (uint32_t)sections_chunk.size());
    put_u32(out, 20, offset - 36 - (uint32_t)sections_chunk.size());
    put_u32(out, 24, (uint32_t)all.size());
    put_u32(out, 28, (uint32_t)frames.size());
    put_u32(out, 32, display_frames);
    out.insert(out.end(), sections_chunk.begin(), sections_chunk.end());
    for(size_t i = 0; i < payloads.size(); i++) {
        out.push_back(encodings[i]);
        out.push_back(frames[i].duration);
        out.push_back((uint8_t)payloads[i].size());
        out.push_back((uint8_t)(payloads[i].size() >> 8));
        out.insert(out.end(), payloads[i].begin(), payloads[i].end());
    }
    return out;
}

}
