/*
 * Draws queued tasks pixel by pixel into a layer's buffer. sw_target_of turns a layer into a
 * target, and the sw_ functions other than sw_mask_rect intersect their work with the task's clip
 * and the target's buf_area, then pass colour, opacity and blend mode to blend_px. Coordinates are
 * absolute throughout, so a position means the same pixel in a parent and a child layer. Rounded
 * shapes share rr_coverage, whose 0..255 result is multiplied into opacity or alpha, and images of
 * different formats are reduced to one pixel type by sw_image_px. Tasks act on whatever the buffer
 * already holds, so their order matters.
 */
#include "draw_i.h"

#include <cmath>

/* The software renderer. Colours blend with integer arithmetic rounded to the nearest value,
 * so a scene renders to the same bytes on every run. Layers keep straight (not premultiplied)
 * alpha. */

namespace {

inline uint8_t div255(uint32_t v)
{
    // Adding 127, half the divisor, before dividing makes the result round to nearest: 16256 (128
    // * 127) gives 64, and 65025 (255 * 255) gives exactly 255.
    return (uint8_t)((v + 127) / 255);
}

inline uint8_t mul8(uint32_t a, uint32_t b)
{
    return div255(a * b);
}

inline uint8_t mode_channel(lv_blend_mode_t mode, uint8_t s, uint8_t d)
{
    // The sums are done in signed 32 bits and clamped before narrowing. Additive 200 on 100 gives
    // 255 rather than wrapping to 44, and subtractive 200 on 100 gives 0.
    switch(mode) {
        case LV_BLEND_MODE_ADDITIVE: return (uint8_t)LV_MIN(255, (int32_t)s + d);
        case LV_BLEND_MODE_SUBTRACTIVE: return (uint8_t)LV_MAX(0, (int32_t)d - s);
        case LV_BLEND_MODE_MULTIPLY: return mul8(s, d);
        case LV_BLEND_MODE_DIFFERENCE: return (uint8_t)LV_ABS((int32_t)d - s);
        default: return s;
    }
}

// For targets without alpha: the mode's result is computed at full strength first, then faded
// towards the old value by opa, so a half-opaque multiply is halfway between the old and the
// multiplied colour.
inline uint8_t blend_opaque(lv_blend_mode_t mode, uint8_t s, uint8_t d, uint8_t opa)
{
    uint8_t r = mode_channel(mode, s, d);
    if(opa == 255) return r;
    return div255((uint32_t)r * opa + (uint32_t)d * (255 - opa));
}

uint32_t px_bytes(lv_color_format_t cf)
{
    return lv_color_format_get_bpp(cf) / 8;
}

// There is no bounds check here, so callers must already have limited x and y to buf_area. A
// target format without a case is left unchanged.
void blend_px(SwTarget& t, int32_t x, int32_t y, lv_color_t c, uint8_t opa, lv_blend_mode_t mode)
{
    if(opa == 0) return;
    uint8_t* p = t.data + (size_t)(y - t.buf_area.y1) * t.stride + (size_t)(x - t.buf_area.x1) * px_bytes(t.cf);
    switch(t.cf) {
        case LV_COLOR_FORMAT_RGB888:
        case LV_COLOR_FORMAT_XRGB8888:
            p[0] = blend_opaque(mode, c.blue, p[0], opa);
            p[1] = blend_opaque(mode, c.green, p[1], opa);
            p[2] = blend_opaque(mode, c.red, p[2], opa);
            if(t.cf == LV_COLOR_FORMAT_XRGB8888) p[3] = 0xFF;
            break;
        case LV_COLOR_FORMAT_L8: p[0] = blend_opaque(mode, lv_color_luminance(c), p[0], opa); break;
        case LV_COLOR_FORMAT_ARGB8888: {
            uint32_t da = p[3];
            // With nothing below, the source colour is stored unmixed and the blend mode is
            // ignored. This also keeps the meaningless colour bytes of a fully transparent pixel
            // out of the mix.
            if(da == 0 || (opa == 255 && mode == LV_BLEND_MODE_NORMAL)) {
                p[0] = c.blue;
                p[1] = c.green;
                p[2] = c.red;
                p[3] = opa;
                break;
            }
            // Source-over alpha: 128 over 128 gives 128 + 64 = 192. It cannot exceed 255, and it
            // cannot be 0 because opa 0 has already returned, so the division by out_a below is
            // sound.
            uint32_t out_a = opa + div255(da * (255 - opa));
            uint8_t s[3] = {c.blue, c.green, c.red};
            for(int k = 0; k < 3; k++) {
                /* The blend mode acts as far as there is something below to act on. */
                uint32_t b = mode_channel(mode, s[k], p[k]);
                uint32_t cs = div255((uint32_t)s[k] * (255 - da) + b * da);
                uint32_t below = (uint32_t)p[k] * da * (255 - opa) / 255;
                // Both colours are weighted by their share of the final alpha, then divided by it
                // to get back to straight alpha. In normal mode, 200 at opa 128 over 100 at alpha
                // 128 gives (25600 + 6374 + 96) / 192 = 167.
                uint32_t num = cs * opa + below;
                p[k] = (uint8_t)LV_MIN(255u, (num + out_a / 2) / out_a);
            }
            p[3] = (uint8_t)out_a;
            break;
        }
        default: break;
    }
}

/* Coverage (0..255) of pixel (px, py) by the rounded rectangle a with radius r. */
uint8_t rr_coverage(const lv_area_t& a, int32_t r, int32_t px, int32_t py)
{
    if(px < a.x1 || px > a.x2 || py < a.y1 || py > a.y2) return 0;
    if(r <= 0) return 255;
    // Distances are measured from pixel centres, while right and bottom are the outer edges of the
    // inclusive x2 and y2, hence the + 1.0.
    double fx = px + 0.5;
    double fy = py + 0.5;
    double left = a.x1;
    double right = a.x2 + 1.0;
    double top = a.y1;
    double bottom = a.y2 + 1.0;
    double dx = 0;
    double dy = 0;
    if(fx < left + r) dx = left + r - fx;
    else if(fx > right - r) dx = fx - (right - r);
    if(fy < top + r) dy = top + r - fy;
    else if(fy > bottom - r) dy = fy - (bottom - r);
    // Both distances are positive only inside a corner square. Elsewhere the straight edges fall
    // on pixel boundaries and need no smoothing.
    if(dx <= 0 || dy <= 0) return 255;
    // Coverage falls from 1 to 0 across a one-pixel band centred on the arc. With r = 4 and the
    // area at (0, 0), pixel (1, 0) has dx 2.5 and dy 3.5, a distance of 4.30, so coverage is
    // 0.199, or 51.
    double cov = r - std::sqrt(dx * dx + dy * dy) + 0.5;
    if(cov <= 0) return 0;
    if(cov >= 1) return 255;
    return (uint8_t)std::lround(cov * 255.0);
}

int32_t clamp_radius(const lv_area_t& a, int32_t r)
{
    int32_t w = lv_area_get_width(&a);
    int32_t h = lv_area_get_height(&a);
    // Half the shorter side is the limit at which opposite corners meet. rr_coverage tests one
    // corner per axis, so its corners must not overlap: a 21 x 9 area allows at most 4.
    int32_t max = LV_MIN(w, h) / 2;
    return LV_CLAMP(0, r, max);
}

void grad_at(const lv_grad_dsc_t& g, int32_t pos, int32_t size, lv_color_t* c, uint8_t* opa)
{
    int n = g.stops_count;
    if(n == 0) {
        *c = lv_color_black();
        *opa = 0;
        return;
    }
    /* Positions on the 0..255*256 scale, so stops close together still interpolate smoothly. */
    int64_t t = size > 1 ? (int64_t)pos * 255 * 256 / (size - 1) : 0;
    if(t <= (int64_t)g.stops[0].frac * 256 || n == 1) {
        *c = g.stops[0].color;
        *opa = g.stops[0].opa;
        return;
    }
    for(int i = 0; i + 1 < n; i++) {
        int64_t f0 = (int64_t)g.stops[i].frac * 256;
        int64_t f1 = (int64_t)g.stops[i + 1].frac * 256;
        // The stops must be in ascending order. Two stops at the same position have no span to
        // divide by, so that pair is skipped and the colour changes abruptly there.
        if(t < f1 && f1 > f0) {
            // With stops at 0 and 255, pixel 25 of 101 has t = 16320 and mix = 16320 * 255 / 65280
            // = 63, so about a quarter of the second stop's colour and opacity is taken.
            uint8_t mix = (uint8_t)((t - f0) * 255 / (f1 - f0));
            *c = lv_color_mix(g.stops[i + 1].color, g.stops[i].color, mix);
            *opa = (uint8_t)(g.stops[i].opa + ((int32_t)g.stops[i + 1].opa - g.stops[i].opa) * mix / 255);
            return;
        }
    }
    *c = g.stops[n - 1].color;
    *opa = g.stops[n - 1].opa;
}

// Leaves in out the part of the task that is both visible and backed by the buffer, which is what
// keeps blend_px within memory. On false there is nothing to draw and out must not be used.
bool clip_of(const SwTarget& t, const lv_draw_task_t& task, lv_area_t* out)
{
    lv_area_t c;
    if(!lv_area_intersect(&c, &task.area, &task.clip)) return false;
    return lv_area_intersect(out, &c, &t.buf_area);
}

const uint8_t* row_ptr(const lv_image_header_t& h, const uint8_t* data, int32_t y, uint32_t* stride_out)
{
    lv_color_format_t cf = (lv_color_format_t)h.cf;
    // A stride of 0 in the header means it was not given, so it is worked out from width and
    // format.
    uint32_t stride = h.stride ? h.stride : lv_draw_buf_width_to_stride(h.w, cf);
    *stride_out = stride;
    // Indexed images carry their palette, 4 bytes per entry, ahead of the pixels. For I4 that is
    // 16 entries, so row 0 begins at byte 64.
    return data + lv_color_format_get_palette_size(cf) * 4 + (size_t)stride * y;
}

uint32_t bits_at(const uint8_t* row, int32_t x, uint32_t bpp)
{
    uint32_t bit = (uint32_t)x * bpp;
    uint8_t byte = row[bit / 8];
    // The leftmost pixel is in the highest bits. For x = 5 at 2 bpp the bit offset is 10, so byte
    // 1 is shifted right by 4. Pixels must not straddle bytes, which holds for widths of 1, 2, 4
    // and 8.
    uint32_t shift = 8 - bpp - (bit % 8);
    return (byte >> shift) & ((1u << bpp) - 1);
}

lv_color32_t from565(uint16_t v, uint8_t a)
{
    uint8_t r = (uint8_t)((v >> 11) & 0x1F);
    uint8_t g = (uint8_t)((v >> 5) & 0x3F);
    uint8_t b = (uint8_t)(v & 0x1F);
    // The top bits are repeated in the low ones so that the full range is reached: 31 becomes 248
    // | 7 = 255, where a plain shift would stop at 248.
    lv_color32_t c = {(uint8_t)((b << 3) | (b >> 2)), (uint8_t)((g << 2) | (g >> 4)), (uint8_t)((r << 3) | (r >> 2)), a};
    return c;
}

} // namespace

// A position outside the image, or one whose bytes lie beyond data_size, comes back fully
// transparent, so callers that skip alpha 0 simply draw nothing there.
lv_color32_t sw_image_px(const lv_image_header_t& h, const uint8_t* data, uint32_t data_size, int32_t x, int32_t y)
{
    lv_color32_t out = {0, 0, 0, 0};
    if(x < 0 || y < 0 || x >= h.w || y >= h.h) return out;
    lv_color_format_t cf = (lv_color_format_t)h.cf;
    uint32_t stride;
    const uint8_t* row = row_ptr(h, data, y, &stride);
    uint32_t bpp = lv_color_format_get_bpp(cf);
    // The byte count up to the end of pixel x, rounded up: x = 5 at 4 bpp needs (20 + 4 + 7) / 8 =
    // 3 bytes of the row. A data_size of 0 means the size is unknown and turns the test off.
    size_t need = (size_t)(row - data) + ((size_t)x * bpp + bpp + 7) / 8;
    if(data_size && need > data_size) return out;
    switch(cf) {
        case LV_COLOR_FORMAT_L8: out = {row[x], row[x], row[x], 255}; break;
        case LV_COLOR_FORMAT_I1:
        case LV_COLOR_FORMAT_I2:
        case LV_COLOR_FORMAT_I4:
        case LV_COLOR_FORMAT_I8: {
            // The palette sits at the start of the data, not of the row. The size test above
            // covers it too, because rows begin after it.
            const lv_color32_t* pal = reinterpret_cast<const lv_color32_t*>(data);
            out = pal[bits_at(row, x, bpp)];
            break;
        }
        case LV_COLOR_FORMAT_A1:
        case LV_COLOR_FORMAT_A2:
        case LV_COLOR_FORMAT_A4:
        // Alpha-only pixels keep black as their colour; sw_image puts the recolour in its place.
        case LV_COLOR_FORMAT_A8: out.alpha = sw_scale_bits(bits_at(row, x, bpp), bpp); break;
        case LV_COLOR_FORMAT_RGB888: out = {row[x * 3], row[x * 3 + 1], row[x * 3 + 2], 255}; break;
        case LV_COLOR_FORMAT_XRGB8888: out = {row[x * 4], row[x * 4 + 1], row[x * 4 + 2], 255}; break;
        case LV_COLOR_FORMAT_ARGB8888: {
            const uint8_t* p = row + x * 4;
            out = {p[0], p[1], p[2], p[3]};
            // Divides the alpha back out, since blending here expects straight alpha: 64 at alpha
            // 128 becomes (16320 + 64) / 128 = 128. Alpha 0 would divide by zero and 255 changes
            // nothing. The minimum catches channels stored larger than their alpha.
            if((h.flags & LV_IMAGE_FLAGS_PREMULTIPLIED) && out.alpha != 0 && out.alpha != 255) {
                out.blue = (uint8_t)LV_MIN(255, (out.blue * 255 + out.alpha / 2) / out.alpha);
                out.green = (uint8_t)LV_MIN(255, (out.green * 255 + out.alpha / 2) / out.alpha);
                out.red = (uint8_t)LV_MIN(255, (out.red * 255 + out.alpha / 2) / out.alpha);
            }
            break;
        }
        case LV_COLOR_FORMAT_RGB565: out = from565((uint16_t)(row[x * 2] | (row[x * 2 + 1] << 8)), 255); break;
        case LV_COLOR_FORMAT_ARGB8565: {
            const uint8_t* p = row + x * 3;
            out = from565((uint16_t)(p[0] | (p[1] << 8)), p[2]);
            break;
        }
        case LV_COLOR_FORMAT_RGB565A8: {
            // The alpha bytes form a second plane after all the colour rows, with half their
            // stride because a pixel takes one byte there instead of two. The earlier size test
            // saw the colour plane alone, so this plane gets its own.
            const uint8_t* alpha_plane = data + (size_t)stride * h.h + (size_t)(stride / 2) * y;
            if(data_size && (size_t)(alpha_plane - data) + x >= data_size) return out;
            out = from565((uint16_t)(row[x * 2] | (row[x * 2 + 1] << 8)), alpha_plane[x]);
            break;
        }
        default: break;
    }
    return out;
}

SwTarget sw_target_of(lv_layer_t* layer)
{
    SwTarget t = {};
    // The result then has null data, and its zeroed buf_area still counts as one pixel because x2
    // and y2 are inclusive. Check for the buffer before drawing, as sw_layer does.
    if(layer->draw_buf == nullptr) return t;
    t.data = layer->draw_buf->data;
    t.stride = layer->draw_buf->header.stride;
    t.cf = (lv_color_format_t)layer->draw_buf->header.cf;
    t.buf_area = layer->buf_area;
    /* A layer's buffer may be smaller than its area (a canvas, say): never write past it. */
    lv_area_set_width(&t.buf_area, LV_MIN(lv_area_get_width(&t.buf_area), (int32_t)layer->draw_buf->header.w));
    lv_area_set_height(&t.buf_area, LV_MIN(lv_area_get_height(&t.buf_area), (int32_t)layer->draw_buf->header.h));
    return t;
}

void sw_fill(SwTarget& t, const lv_draw_task_t& task)
{
    lv_area_t clip;
    if(!clip_of(t, task, &clip)) return;
    const lv_draw_rect_dsc_t& d = task.rect;
    const lv_area_t& a = task.area;
    int32_t r = clamp_radius(a, d.radius);
    bool grad = d.bg_grad.dir != LV_GRAD_DIR_NONE && d.bg_grad.stops_count > 0;
    bool hor = d.bg_grad.dir == LV_GRAD_DIR_HOR;
    for(int32_t y = clip.y1; y <= clip.y2; y++) {
        /* A vertical gradient has one colour per row. */
        lv_color_t row_c = d.bg_color;
        uint8_t row_opa = d.bg_opa;
        if(grad && !hor) {
            uint8_t stop_opa;
            // Gradient positions count from the task's area, not from the clip, so redrawing a
            // small part gives the same colours as drawing the whole.
            grad_at(d.bg_grad, y - a.y1, lv_area_get_height(&a), &row_c, &stop_opa);
            row_opa = mul8(row_opa, stop_opa);
        }
        for(int32_t x = clip.x1; x <= clip.x2; x++) {
            uint8_t cov = rr_coverage(a, r, x, y);
            if(cov == 0) continue;
            lv_color_t c = row_c;
            uint8_t opa = row_opa;
            if(grad && hor) {
                uint8_t stop_opa;
                grad_at(d.bg_grad, x - a.x1, lv_area_get_width(&a), &c, &stop_opa);
                opa = mul8(opa, stop_opa);
            }
            // Edge coverage acts as extra opacity, which smooths the rounded corners against what
            // is already in the buffer.
            blend_px(t, x, y, c, mul8(cov, opa), LV_BLEND_MODE_NORMAL);
        }
    }
}

void sw_border(SwTarget& t, const lv_draw_task_t& task)
{
    lv_area_t clip;
    if(!clip_of(t, task, &clip)) return;
    const lv_draw_rect_dsc_t& d = task.rect;
    const lv_area_t& a = task.area;
    int32_t r = clamp_radius(a, d.radius);
    int32_t bw = d.border_width;
    /* The inner edge: shrunk on the sides with a border, pushed out on the others. */
    lv_area_t in = a;
    // One more than the radius, so that the inner shape's rounded corners fall wholly outside the
    // area on a side without a border. With x 0..99, r = 10, a width of 2 and a left border alone,
    // the inner edge runs from x = 2 to x = 110.
    int32_t out_ext = r + 1;
    in.x1 += (d.border_side & LV_BORDER_SIDE_LEFT) ? bw : -out_ext;
    in.x2 -= (d.border_side & LV_BORDER_SIDE_RIGHT) ? bw : -out_ext;
    in.y1 += (d.border_side & LV_BORDER_SIDE_TOP) ? bw : -out_ext;
    in.y2 -= (d.border_side & LV_BORDER_SIDE_BOTTOM) ? bw : -out_ext;
    // Borders thick enough to meet leave no inner area, and the whole outer shape is then painted.
    bool has_inner = in.x1 <= in.x2 && in.y1 <= in.y2;
    int32_t ri = has_inner ? clamp_radius(in, LV_MAX(0, r - bw)) : 0;
    for(int32_t y = clip.y1; y <= clip.y2; y++) {
        for(int32_t x = clip.x1; x <= clip.x2; x++) {
            int32_t cov = rr_coverage(a, r, x, y);
            if(cov == 0) continue;
            // The border is what the outer shape covers and the inner one does not: 255 outside
            // minus 51 inside leaves 204. The difference can drop below zero, hence the signed
            // type and the test that follows.
            if(has_inner) cov -= rr_coverage(in, ri, x, y);
            if(cov <= 0) continue;
            blend_px(t, x, y, d.border_color, mul8((uint32_t)cov, d.border_opa), LV_BLEND_MODE_NORMAL);
        }
    }
}

// Works on what has been drawn so far, so it must run after the content it is meant to cut; later
// tasks are not masked. Colour bytes stay as they are, and just the alpha is scaled.
void sw_mask_rect(SwTarget& t, const lv_draw_task_t& task)
{
    if(t.cf != LV_COLOR_FORMAT_ARGB8888) return;
    int32_t r = clamp_radius(task.area, task.radius);
    // Runs over the whole buffer and not over the task's area, because the pixels outside that
    // area are the ones to be cleared; rr_coverage returns 0 for them.
    for(int32_t y = t.buf_area.y1; y <= t.buf_area.y2; y++) {
        uint8_t* row = t.data + (size_t)(y - t.buf_area.y1) * t.stride;
        for(int32_t x = t.buf_area.x1; x <= t.buf_area.x2; x++) {
            uint8_t* p = row + (size_t)(x - t.buf_area.x1) * 4;
            if(p[3] == 0) continue;
            p[3] = mul8(p[3], rr_coverage(task.area, r, x, y));
        }
    }
}

void sw_layer(SwTarget& t, const lv_draw_task_t& task)
{
    lv_layer_t* child = task.child;
    if(child->draw_buf == nullptr) return;
    SwTarget src = sw_target_of(child);
    lv_area_t clip;
    // The child's real buffer extent is used instead of the task's area, so pixels the child does
    // not have are never read.
    if(!lv_area_intersect(&clip, &src.buf_area, &task.clip)) return;
    if(!lv_area_intersect(&clip, &clip, &t.buf_area)) return;
    const lv_draw_image_dsc_t& d = task.image;
    for(int32_t y = clip.y1; y <= clip.y2; y++) {
        const uint8_t* row = src.data + (size_t)(y - src.buf_area.y1) * src.stride;
        for(int32_t x = clip.x1; x <= clip.x2; x++) {
            const uint8_t* p = row + (size_t)(x - src.buf_area.x1) * 4;
            if(p[3] == 0) continue;
            lv_color_t c = {p[0], p[1], p[2]};
            // The layer's opacity is applied once to the finished child pixel, so shapes that
            // overlap inside the child do not show through one another.
            blend_px(t, x, y, c, mul8(p[3], d.opa), d.blend_mode);
        }
    }
}

void sw_image(SwTarget& t, const lv_draw_task_t& task)
{
    lv_area_t clip;
    if(!clip_of(t, task, &clip)) return;
    const lv_draw_image_dsc_t& d = task.image;
    // Both scales are divisors below. Leaving before the decoder is opened also means there is
    // nothing to close.
    if(d.scale_x <= 0 || d.scale_y <= 0) return;
    lv_image_decoder_dsc_t dec;
    if(lv_image_decoder_open(&dec, d.src, nullptr) != LV_RESULT_OK) return;
    /* The pixels of buf, which holds the image's columns and rows from (ox, oy), that fall on the
     * clip's rows from y_first on while their image rows stay below iy_end. */
    auto blend_from = [&](const lv_draw_buf_t* buf, int32_t ox, int32_t oy, int32_t iy_end) {
        lv_color_format_t cf = (lv_color_format_t)buf->header.cf;
        bool alpha_only = cf >= LV_COLOR_FORMAT_A1 && cf <= LV_COLOR_FORMAT_A8;
        for(int32_t y = clip.y1; y <= clip.y2; y++) {
            // Maps a screen row back to an image row, taking the nearest one at or before it. At
            // twice the size (512, with LV_SCALE_NONE as 256), offset 5 gives row 2. The 64-bit
            // product avoids overflow on large offsets.
            int32_t iy = (int32_t)((int64_t)(y - task.area.y1) * LV_SCALE_NONE / d.scale_y);
            // Image rows never decrease as y grows, so no later row can match either.
            if(iy >= iy_end || iy >= dec.header.h) break;
            // These rows belong to a strip drawn earlier. Blending them again would make
            // translucent pixels too strong.
            if(iy < oy) continue;
            for(int32_t x = clip.x1; x <= clip.x2; x++) {
                int32_t ix = (int32_t)((int64_t)(x - task.area.x1) * LV_SCALE_NONE / d.scale_x);
                if(ix >= dec.header.w || ix - ox >= buf->header.w) break;
                if(ix < ox) continue;
                lv_color32_t px = sw_image_px(buf->header, buf->data, buf->data_size, ix - ox, iy - oy);
                if(px.alpha == 0) continue;
                lv_color_t c = {px.blue, px.green, px.red};
                // An alpha-only image has no colour of its own, so recolor is used in full
                // whatever recolor_opa says.
                if(alpha_only) c = d.recolor;
                else if(d.recolor_opa > LV_OPA_MIN) c = lv_color_mix(d.recolor, c, d.recolor_opa);
                blend_px(t, x, y, c, mul8(px.alpha, d.opa), d.blend_mode);
            }
        }
    };
    if(dec.decoded != nullptr) {
        blend_from(dec.decoded, 0, 0, dec.header.h);
    } else if(dec.decoder && dec.decoder->get_area_cb) {
        /* The decoder hands out a few rows at a time: only the part of the image the clip shows
         * is asked for, and each part is drawn as it comes, so a large image never needs its
         * whole decoded size. */
        int32_t iy1 = (int32_t)((int64_t)(clip.y1 - task.area.y1) * LV_SCALE_NONE / d.scale_y);
        int32_t iy2 = (int32_t)((int64_t)(clip.y2 - task.area.y1) * LV_SCALE_NONE / d.scale_y);
        int32_t ix1 = (int32_t)((int64_t)(clip.x1 - task.area.x1) * LV_SCALE_NONE / d.scale_x);
        int32_t ix2 = (int32_t)((int64_t)(clip.x2 - task.area.x1) * LV_SCALE_NONE / d.scale_x);
        lv_area_t full = {LV_MAX(ix1, 0), LV_MAX(iy1, 0), LV_MIN(ix2, (int32_t)dec.header.w - 1),
                          LV_MIN(iy2, (int32_t)dec.header.h - 1)};
        // LV_COORD_MIN marks that no strip has been delivered yet. The decoder updates part on
        // each call, so it must live outside the loop.
        lv_area_t part = {LV_COORD_MIN, LV_COORD_MIN, LV_COORD_MIN, LV_COORD_MIN};
        while(full.x1 <= full.x2 && full.y1 <= full.y2 &&
              lv_image_decoder_get_area(&dec, &full, &part) == LV_RESULT_OK && dec.decoded) {
            // Strips are drawn before the next one is requested. If a later request fails, the
            // loop ends and the strips already drawn remain.
            blend_from(dec.decoded, part.x1, part.y1, part.y2 + 1);
            if(part.y2 >= full.y2) break;
        }
    }
    // No path returns between a successful open and this call, and a new early exit must keep to
    // that.
    lv_image_decoder_close(&dec);
}

void sw_label(SwTarget& t, const lv_draw_task_t& task)
{
    lv_area_t clip;
    if(!clip_of(t, task, &clip)) return;
    const lv_draw_label_dsc_t& d = task.label;
    const lv_font_t* font = d.font;
    const char* text = d.text;
    bool recolor = (d.flag & LV_TEXT_FLAG_RECOLOR) != 0;
    int32_t area_w = lv_area_get_width(&task.area);
    int32_t max_w = (d.flag & LV_TEXT_FLAG_EXPAND) ? LV_COORD_MAX : area_w;
    LvVector<TextLine> lines;
    lv_text_layout(text, font, d.letter_space, max_w, d.flag, lines);
    int32_t line_h = font->line_height;
    int32_t y = task.area.y1 + d.ofs_y;
    // Kept outside the line loop, so a recolour opened on one line carries on into the next until
    // it is closed.
    lv_color_t color = d.color;
    LvVector<uint8_t> glyph_mem;
    lv_draw_buf_t glyph_buf = {};

    for(const TextLine& ln : lines) {
        int32_t x = task.area.x1 + d.ofs_x;
        if(d.align == LV_TEXT_ALIGN_CENTER) x += (area_w - ln.width) / 2;
        else if(d.align == LV_TEXT_ALIGN_RIGHT) x += area_w - ln.width;
        // Hidden lines are still walked character by character, because a recolour command in them
        // can affect visible lines further down.
        bool line_visible = y <= clip.y2 && y + line_h > clip.y1;
        uint32_t i = ln.start;
        while(i < ln.end) {
            if(recolor) {
                lv_color_t cmd_color;
                bool closing = false;
                if(lv_text_parse_cmd(text, &i, ln.end, &cmd_color, &closing)) {
                    color = closing ? d.color : cmd_color;
                    continue;
                }
            }
            uint32_t cp = lv_text_utf8_next(text, &i);
            // A doubled # stands for one literal #: the first is drawn and the second is stepped
            // over.
            if(recolor && cp == '#' && i < ln.end && text[i] == '#') i++;
            if(cp == '\n' || cp == '\r') continue;
            // Looks ahead through a copy, so i stays on the next character to draw. At the end of
            // a line next is 0, meaning no neighbour to kern against.
            uint32_t ni = i;
            uint32_t next = ni < ln.end ? lv_text_utf8_next(text, &ni) : 0;
            lv_font_glyph_dsc_t g;
            if(!lv_font_get_glyph_dsc(font, &g, cp, next)) continue;
            if(line_visible && g.box_w > 0 && g.box_h > 0 && x <= clip.x2) {
                size_t need = (size_t)g.box_w * g.box_h;
                if(glyph_mem.size() < need && !lv_mem_can_allocate(need)) {
                    LV_LOG_WARN("text: glyph %lu of %d x %d does not fit in memory", (unsigned long)cp, (int)g.box_w,
                        (int)g.box_h);
                    // The pen still moves, so the rest of the line stays where the layout put it.
                    x += g.adv_w + d.letter_space;
                    continue;
                }
                // The buffer grows to the largest glyph met and is reused for the whole label,
                // which saves an allocation per character.
                if(glyph_mem.size() < need) glyph_mem.resize(need);
                glyph_buf.data = glyph_mem.data();
                glyph_buf.data_size = (uint32_t)need;
                glyph_buf.header.w = g.box_w;
                glyph_buf.header.h = g.box_h;
                // Rows are packed without padding; the index by * g.box_w + bx below depends on
                // it.
                glyph_buf.header.stride = g.box_w;
                glyph_buf.header.cf = LV_COLOR_FORMAT_A8;
                const uint8_t* bmp = static_cast<const uint8_t*>(lv_font_get_glyph_bitmap(&g, &glyph_buf));
                if(bmp) {
                    const lv_font_t* gf = g.resolved_font ? g.resolved_font : font;
                    int32_t gx = x + g.ofs_x;
                    int32_t gy = y + (gf->line_height - gf->base_line) - g.ofs_y - g.box_h + (line_h - gf->line_height) / 2;
                    for(int32_t by = 0; by < g.box_h; by++) {
                        int32_t py = gy + by;
                        if(py < clip.y1 || py > clip.y2) continue;
                        for(int32_t bx = 0; bx < g.box_w; bx++) {
                            int32_t px = gx + bx;
                            if(px < clip.x1 || px > clip.x2) continue;
                            uint8_t cov = bmp[by * g.box_w + bx];
                            if(cov) blend_px(t, px, py, color, mul8(cov, d.opa), d.blend_mode);
                        }
                    }
                }
                // Pairs with the bitmap request above and runs even when that returned null.
                lv_font_glyph_release_draw_data(&g);
            }
            x += g.adv_w + d.letter_space;
        }
        y += line_h + d.line_space;
    }
}
