/*
 * Gives callers a fixed-size RGB888 picture to draw on, shown through an LVGL canvas. Pixels and
 * lines are written straight into the draw buffer, while rectangles go through LVGL as draw tasks
 * on a layer. That layer exists between canvas_draw_begin and canvas_draw_end, which may be
 * nested; the outermost end finishes the tasks and has the canvas redrawn. Colours and line width
 * are state kept in the widget and read at the moment of drawing.
 */
#include "canvas.h"

#include "widget_module_i.h"

using namespace widget_module;

struct Canvas {
    Widget base;
    lv_obj_t* canvas;
    lv_draw_buf_t* draw_buf;
    Color fill_color;
    Color line_color;
    int32_t line_width;
    uint8_t fill_opacity;
    uint8_t line_opacity;
    lv_layer_t layer;
    // Depth of open canvas_draw_begin calls; layer is usable while this is above 0.
    size_t draw_nested;
};

namespace {

const Color kWhite = {0xFF, 0xFF, 0xFF, 0xFF};

lv_color_t lv_color_of(Color c) {
    return lv_color_make(c.r, c.g, c.b);
}

void canvas_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    Canvas* canvas = reinterpret_cast<Canvas*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    canvas->canvas = lv_canvas_create(obj);
    canvas->fill_color = kWhite;
    canvas->line_color = kWhite;
    canvas->line_width = 1;
    canvas->fill_opacity = LV_OPA_COVER;
    canvas->line_opacity = LV_OPA_COVER;
}

void canvas_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    /* The library canvas went with the children; the buffer is the widget's own. */
    Canvas* canvas = reinterpret_cast<Canvas*>(obj);
    // Null if the widget goes before canvas_alloc has attached a buffer, since the constructor
    // makes none.
    if(canvas->draw_buf) lv_draw_buf_destroy(canvas->draw_buf);
}

} // namespace

extern "C" {

const lv_obj_class_t canvas_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, canvas_constructor,
    canvas_destructor, nullptr, "widget-canvas", LV_SIZE_CONTENT, LV_SIZE_CONTENT, Canvas,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

Canvas* canvas_alloc(Widget* parent, int32_t width, int32_t height) {
    // The image header stores width and height in 16 bits, hence the upper limit.
    tizo_check(width > 0 && height > 0 && width <= UINT16_MAX && height <= UINT16_MAX);
    Canvas* canvas = create_as<Canvas>(&canvas_lvgl_class, parent);
    canvas->draw_buf = lv_draw_buf_create((uint32_t)width, (uint32_t)height, LV_COLOR_FORMAT_RGB888, 0);
    tizo_check(canvas->draw_buf);
    lv_canvas_set_draw_buf(canvas->canvas, canvas->draw_buf);
    return canvas;
}

void canvas_free(Canvas* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* canvas_get_base(Canvas* instance) {
    obj_of(instance);
    return &instance->base;
}

void canvas_set_fill_color(Canvas* instance, Color color) {
    obj_of(instance);
    instance->fill_color = color;
}

void canvas_set_line_color(Canvas* instance, Color color) {
    obj_of(instance);
    instance->line_color = color;
}

void canvas_set_line_width(Canvas* instance, int32_t width) {
    obj_of(instance);
    instance->line_width = width;
}

void canvas_draw_begin(Canvas* instance) {
    lv_obj_t* obj = obj_of(instance);
    // Only the outermost begin sets up the layer; doing it again would drop the tasks already
    // queued on it.
    if(instance->draw_nested++ > 0) return;
    // Drawing here can happen outside a display refresh, so LVGL is told which display it belongs
    // to.
    lv_refr_set_disp_refreshing(lv_obj_get_display(obj));
    lv_canvas_init_layer(instance->canvas, &instance->layer);
}

void canvas_draw_end(Canvas* instance) {
    obj_of(instance);
    tizo_check(instance->draw_nested > 0);
    if(--instance->draw_nested > 0) return;
    // Pixels and lines leave no task on the layer. With nothing to finish, the canvas is
    // invalidated directly so that they still reach the display.
    if(instance->layer.draw_task_head) {
        lv_canvas_finish_layer(instance->canvas, &instance->layer);
    } else {
        lv_obj_invalidate(instance->canvas);
    }
}

void canvas_clear(Canvas* instance) {
    obj_of(instance);
    /* The canvas's own pixels: its place on the display says nothing about its buffer. */
    lv_draw_buf_clear(instance->draw_buf, nullptr);
    lv_obj_invalidate(instance->canvas);
}

void canvas_fill(Canvas* instance) {
    obj_of(instance);
    lv_canvas_fill_bg(instance->canvas, lv_color_of(instance->fill_color), instance->fill_opacity);
}

// Writes the buffer without invalidating the canvas, so a change shows once something else does,
// such as the outermost canvas_draw_end. Points off the canvas are ignored.
void canvas_draw_pixel(Canvas* instance, int32_t x, int32_t y, Color color) {
    obj_of(instance);
    const lv_image_header_t& h = instance->draw_buf->header;
    if(x < 0 || y < 0 || x >= h.w || y >= h.h) return;
    uint8_t* px = static_cast<uint8_t*>(lv_draw_buf_goto_xy(instance->draw_buf, (uint32_t)x, (uint32_t)y));
    // LVGL's RGB888 keeps blue in the lowest byte.
    px[0] = color.b;
    px[1] = color.g;
    px[2] = color.r;
}

void canvas_draw_line(Canvas* instance, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    obj_of(instance);
    const lv_image_header_t& h = instance->draw_buf->header;
    /* Bresenham's line, step k of the major axis taken in closed form, so that only the steps
     * over the canvas are walked however far the ends lie: the minor coordinate at step k is
     * floor((2 * minor * k + major) / (2 * major)), the pixels the step-by-step walk visits. */
    uint64_t dx = (uint64_t)LV_ABS((int64_t)x2 - x1), dy = (uint64_t)LV_ABS((int64_t)y2 - y1);
    int64_t sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1;
    // The major axis is the longer one, so each step advances it by one pixel and the minor one by
    // at most one. A single point has major 0 and yields one step, k = 0.
    bool x_major = dx >= dy;
    uint64_t major = x_major ? dx : dy, minor = x_major ? dy : dx;
    int64_t from = x_major ? x1 : y1, step = x_major ? sx : sy;
    int64_t size = x_major ? h.w : h.h;
    /* The steps whose major coordinate is on the canvas: from + step * k in [0, size). */
    int64_t k_first = step > 0 ? -from : from - (size - 1);
    // With size 72, a line going left from x = 100 starts at k = 100 - 71 = 29, which is x = 71,
    // and ends at k = 100, which is x = 0.
    int64_t k_last = step > 0 ? size - 1 - from : from;
    k_first = LV_MAX(k_first, (int64_t)0);
    // A line wholly to one side ends up with k_last below k_first, and the loop does not run.
    k_last = LV_MIN(k_last, (int64_t)major);
    for(int64_t k = k_first; k <= k_last; k++) {
        uint64_t along = 0;
        if(major > 0) {
            /* minor * k fits in 64 bits (both below 2^32); the rest is split off to stay so. */
            uint64_t product = minor * (uint64_t)k;
            // For major 5 and minor 2, k = 0 to 5 gives 0, 0, 1, 1, 2, 2. At k = 4 the product is
            // 8: 8 / 5 = 1, and the remainder 3 adds (6 + 5) / 10 = 1.
            along = product / major + (2 * (product % major) + major) / (2 * major);
        }
        int64_t a = from + step * k;
        int64_t b = (x_major ? y1 : x1) + (x_major ? sy : sx) * (int64_t)along;
        int64_t x = x_major ? a : b, y = x_major ? b : a;
        // The range of k bounds the major coordinate alone; the minor one can still be off the
        // canvas.
        if(x < 0 || y < 0 || x >= h.w || y >= h.h) continue;
        canvas_draw_pixel(instance, (int32_t)x, (int32_t)y, instance->line_color);
    }
}

// Needs an open canvas_draw_begin, as the task is put on its layer. The rectangle may reach the
// buffer as late as canvas_draw_end, whereas pixels and lines are there at once.
void canvas_draw_rect(Canvas* instance, int32_t x, int32_t y, int32_t width, int32_t height, bool fill) {
    obj_of(instance);
    tizo_check(instance->draw_nested > 0);
    lv_draw_rect_dsc_t dsc;
    lv_draw_rect_dsc_init(&dsc);
    dsc.border_color = lv_color_of(instance->line_color);
    dsc.border_width = instance->line_width;
    dsc.border_opa = instance->line_opacity;
    dsc.border_side = LV_BORDER_SIDE_FULL;
    dsc.bg_color = lv_color_of(instance->fill_color);
    dsc.bg_opa = fill ? instance->fill_opacity : LV_OPA_TRANSP;
    // LVGL areas include both corners: x = 2 with width 4 covers columns 2 to 5.
    lv_area_t area = {x, y, x + width - 1, y + height - 1};
    lv_draw_rect(&instance->layer, &dsc, &area);
}

} // extern "C"
