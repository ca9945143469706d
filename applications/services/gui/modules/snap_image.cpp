/*
 * Keeps a still copy of the display's active draw buffer and shows it in a canvas. The constructor
 * sizes a private buffer from the frame of that moment, and each capture copies the current frame
 * into it and then applies the stored blur and dim strengths. Setting an effect therefore changes
 * nothing visible until the next capture.
 */
#include "snap_image.h"

#include <cstring>
#include <vector>

#include "widget_module_i.h"

using namespace widget_module;

#define SNAP_IMAGE_BLUR_STEP 127

struct SnapImage {
    Widget base;
    lv_obj_t* canvas;
    // Owned here and freed in the destructor; the canvas just points at it.
    uint8_t* canvas_buf;
    uint8_t effect_strength[2]; /* indexed by SnapImageEffect */
};

namespace {

/* Each channel becomes the sum over the 3 x 3 neighbourhood inside the picture divided by 9,
 * so the borders come out darker. */
void box_blur(uint8_t* pixels, int32_t w, int32_t h, uint32_t stride) {
    // Reads come from this copy because pixels is overwritten in place; otherwise values already
    // blurred would feed into their neighbours.
    std::vector<uint8_t> source(pixels, pixels + (size_t)stride * h);
    for(int32_t y = 0; y < h; y++) {
        for(int32_t x = 0; x < w; x++) {
            for(int32_t c = 0; c < 3; c++) {
                uint32_t sum = 0;
                for(int32_t dy = -1; dy <= 1; dy++) {
                    for(int32_t dx = -1; dx <= 1; dx++) {
                        int32_t sx = x + dx, sy = y + dy;
                        // Skipped neighbours still count in the divisor: in a picture filled with
                        // 90, an inner pixel stays 90, while a corner sums 4 neighbours and drops
                        // to 360 / 9 = 40.
                        if(sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
                        sum += source[(size_t)sy * stride + (size_t)sx * 3 + c];
                    }
                }
                pixels[(size_t)y * stride + (size_t)x * 3 + c] = (uint8_t)(sum / 9);
            }
        }
    }
}

void dim(uint8_t* pixels, int32_t w, int32_t h, uint32_t stride, uint8_t strength) {
    for(int32_t y = 0; y < h; y++) {
        for(int32_t x = 0; x < w; x++) {
            uint8_t* p = pixels + (size_t)y * stride + (size_t)x * 3;
            // The bytes lie in blue, green, red order, which is also the field order of
            // lv_color_t.
            lv_color_t c = lv_color_darken(lv_color_t{p[0], p[1], p[2]}, strength);
            p[0] = c.blue;
            p[1] = c.green;
            p[2] = c.red;
        }
    }
}

void snap_image_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    SnapImage* snap = reinterpret_cast<SnapImage*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_display_t* display = lv_obj_get_display(obj);
    lv_draw_buf_t* frame = lv_display_get_buf_active(display);
    // The display must already have a draw buffer, as its size and format define the canvas.
    tizo_check(frame);
    snap->canvas_buf = static_cast<uint8_t*>(tizo_calloc(1, frame->data_size));
    snap->canvas = lv_canvas_create(obj);
    lv_canvas_set_buffer(snap->canvas, snap->canvas_buf, frame->header.w, frame->header.h,
        (lv_color_format_t)frame->header.cf);
}

void snap_image_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    tizo_free(reinterpret_cast<SnapImage*>(obj)->canvas_buf);
}

} // namespace

extern "C" {

const lv_obj_class_t snap_image_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, snap_image_constructor,
    snap_image_destructor, nullptr, "widget-snap-image", LV_SIZE_CONTENT, LV_SIZE_CONTENT, SnapImage,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

SnapImage* snap_image_alloc(Widget* parent) {
    return create_as<SnapImage>(&snap_image_lvgl_class, parent);
}

void snap_image_free(SnapImage* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* snap_image_get_base(SnapImage* instance) {
    obj_of(instance);
    return &instance->base;
}

void snap_image_set_effect(SnapImage* instance, SnapImageEffect effect, uint8_t strength) {
    obj_of(instance);
    tizo_check(effect <= SnapImageEffectDim);
    instance->effect_strength[effect] = strength;
}

void snap_image_capture_display(SnapImage* instance) {
    lv_obj_t* obj = obj_of(instance);
    lv_draw_buf_t* frame = lv_display_get_buf_active(lv_obj_get_display(obj));
    // The buffer keeps the size it got in the constructor, so the frame must not have grown since.
    memcpy(instance->canvas_buf, frame->data, frame->data_size);
    uint8_t blur = instance->effect_strength[SnapImageEffectBlur];
    uint8_t darken = instance->effect_strength[SnapImageEffectDim];
    // The effects step 3 bytes per pixel and so need RGB888; a plain copy has no such limit.
    if(blur || darken) tizo_check(frame->header.cf == LV_COLOR_FORMAT_RGB888);
    int32_t w = frame->header.w, h = frame->header.h;
    uint32_t stride = frame->header.stride ? frame->header.stride
                                           : lv_draw_buf_width_to_stride((uint32_t)w, (lv_color_format_t)frame->header.cf);
    // Integer division gives no pass below 127, one for 127 to 253 and two for 254 and 255.
    for(int pass = 0; pass < blur / SNAP_IMAGE_BLUR_STEP; pass++) box_blur(instance->canvas_buf, w, h, stride);
    if(darken) dim(instance->canvas_buf, w, h, stride, darken);
    // The pixels were written directly, without LVGL noticing, so it must be told to redraw.
    lv_obj_invalidate(obj);
}

} // extern "C"
