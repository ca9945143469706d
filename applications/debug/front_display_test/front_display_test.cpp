/*
 * Shows test patterns in a choice of colours on the front display, with key help and the current
 * pattern and colour on the back one. Keys are turned into queued events on the GUI thread; the
 * loop's handler applies them to the selection and redraws, and a periodic timer redraws too,
 * which keeps the animated and noise patterns moving. Pattern and colour are indices into two
 * tables, looked up for both the drawing and the labels. A long press of Start cuts the display's
 * power, which is restored on the way out.
 */
#include "front_display_test.h"

#include <cstdlib>

#include <debug_app.h>
#include <flex_layout.h>
#include <gui.h>
#include <label.h>
#include <tizo_hal_display.h>

#define TAG "FrontDisplayTest"

namespace {

// Serves both as the canvas size and as the limits in the drawing functions, which do not ask the
// widget, so the two must stay equal.
constexpr int32_t kWidth = 72;
constexpr int32_t kHeight = 16;
constexpr uint32_t kRedrawMs = 16;
constexpr const char* kBackFont = "/ext/shared/fonts/mivo_regular_7.font";

typedef enum : uint8_t {
    FrontDisplayTestAppEventNextPattern = 0,
    FrontDisplayTestAppEventPrevPattern = 1,
    FrontDisplayTestAppEventNextColor = 2,
    FrontDisplayTestAppEventPrevColor = 3,
    FrontDisplayTestAppEventDisplayPower = 4,
    FrontDisplayTestAppEventTick = 5,
    FrontDisplayTestAppEventExit = 6,
} FrontDisplayTestAppEvent;

struct FrontDisplayTestColorData {
    const char* name;
    uint32_t color;
};

// Indexed by FrontDisplayTestColor, so the order must follow that enum. Each channel is either 0
// or 0xFF, which draw_gradient_low relies on.
const FrontDisplayTestColorData kColors[FrontDisplayTestColorNum] = {
    {"Red", 0xFF0000},
    {"Green", 0x00FF00},
    {"Blue", 0x0000FF},
    {"Yellow", 0xFFFF00},
    {"Cyan", 0x00FFFF},
    {"Purple", 0xFF00FF},
    {"White", 0xFFFFFF},
};

/* The animated bars' frame, kept across pattern changes and runs. */
uint32_t g_frame = 0;

// Sets fill, line colour and width together, so that a pattern does not depend on what the
// previous one left behind.
void use(Canvas* canvas, Color k, int32_t line_width) {
    canvas_set_fill_color(canvas, k);
    canvas_set_line_color(canvas, k);
    canvas_set_line_width(canvas, line_width);
}

void draw_chess(Canvas* canvas, Color k) {
    use(canvas, k, 0);
    for(int32_t y = 0; y < kHeight; y += 4) {
        for(int32_t x = 0; x < kWidth; x += 4) {
            // A 4 px cell is filled when its column and row are both even or both odd: (0,0) and
            // (4,4) are, (4,0) is not. That makes 18 by 4 cells.
            if((x / 4) % 2 == (y / 4) % 2) canvas_draw_rect(canvas, x, y, 4, 4, true);
        }
    }
}

void draw_lines_horizontal(Canvas* canvas, Color k) {
    use(canvas, k, 1);
    // Every second row is left dark: lines at 0, 2 and so on to 14, eight in all.
    for(int32_t y = 0; y < kHeight; y += 2) canvas_draw_line(canvas, 0, y, kWidth, y);
}

void draw_lines_vertical(Canvas* canvas, Color k) {
    use(canvas, k, 1);
    for(int32_t x = 0; x < kWidth; x += 2) canvas_draw_line(canvas, x, 0, x, kHeight);
}

void draw_full_fill(Canvas* canvas, Color k) {
    use(canvas, k, 1);
    canvas_fill(canvas);
}

void draw_rectangulars(Canvas* canvas, Color k) {
    use(canvas, k, 0);
    // 72 / 6 is 12, and the step is twice that, so bars start at 0, 24 and 48 with gaps as wide as
    // the bars.
    const int32_t bar = kWidth / 6;
    for(int32_t x = 0; x < kWidth; x += 2 * bar) canvas_draw_rect(canvas, x, 0, bar, kHeight, true);
}

void draw_cross(Canvas* canvas, Color k) {
    use(canvas, k, 1);
    canvas_draw_line(canvas, 0, 0, kWidth - 1, kHeight - 1);
    canvas_draw_line(canvas, 0, kHeight - 1, kWidth - 1, 0);
}

void draw_frame(Canvas* canvas, Color k) {
    use(canvas, k, 1);
    canvas_draw_rect(canvas, 0, 0, kWidth, kHeight, false);
}

// Changes the line colour but relies on the caller to have set the width to 1.
void column(Canvas* canvas, int32_t x, Color c) {
    canvas_set_line_color(canvas, c);
    canvas_draw_line(canvas, x, 0, x, kHeight - 1);
}

/* Each channel of the colour scaled by the column's factor: full at the left, dark at the right. */
void draw_gradient_full(Canvas* canvas, Color k) {
    use(canvas, k, 1);
    for(int32_t x = 0; x < kWidth; x++) {
        // Column 0 gives 255, column 36 gives 255 - 127 = 128 and column 71 gives 255 - 251 = 4,
        // so the last column is very dim rather than off.
        const uint32_t a = (uint8_t)(255 - (x * 255 / kWidth));
        // Color takes its channels in the order blue, green, red, alpha. Yellow at column 36
        // becomes blue 0, green 128, red 128.
        const Color c = {(uint8_t)(k.b * a / 255), (uint8_t)(k.g * a / 255), (uint8_t)(k.r * a / 255), 0xFF};
        column(canvas, x, c);
    }
}

void draw_gradient_low(Canvas* canvas, Color k) {
    use(canvas, k, 1);
    for(int32_t x = 0; x < kWidth; x++) {
        // The column number is itself the level, so brightness rises by one per column from 0 to
        // 71 out of 255, showing the darkest steps one at a time. Channels the colour lacks stay
        // at 0.
        const uint8_t v = (uint8_t)x;
        const Color c = {k.b ? v : (uint8_t)0, k.g ? v : (uint8_t)0, k.r ? v : (uint8_t)0, 0xFF};
        column(canvas, x, c);
    }
}

void draw_bars(Canvas* canvas, Color k, uint32_t width) {
    use(canvas, k, 0);
    // The animations start each cycle at width 0, which means no bar at all, so nothing is handed
    // to the canvas.
    if(width == 0) return;
    for(int32_t x = 0; x < kWidth; x += kWidth / 3) canvas_draw_rect(canvas, x, 0, (int32_t)width, kHeight, true);
}

// Bars start 24 px apart and their width runs from 0 to 23, one pixel per draw, then starts again:
// 24 draws, or about 384 ms at the timer's pace. Redraws caused by keys advance it as well.
void draw_anim_fill(Canvas* canvas, Color k) {
    draw_bars(canvas, k, g_frame++ % (kWidth / 3));
}

// Doubling the frame gives the even widths 0, 2 and so on to 22, so a cycle takes 12 draws. The
// counter is shared with draw_anim_fill, so switching between them does not restart it.
void draw_anim_half_fill(Canvas* canvas, Color k) {
    draw_bars(canvas, k, (2 * g_frame++) % (kWidth / 3));
}

// Calls keep with a fresh random number for each of the 1152 pixels at each draw, so the noise
// flickers and its density is a matter of chance, not a fixed count.
template <typename Keep> void draw_noise(Canvas* canvas, Color k, Keep keep) {
    use(canvas, k, 1);
    for(int32_t y = 0; y < kHeight; y++) {
        for(int32_t x = 0; x < kWidth; x++) {
            if(keep(rand())) canvas_draw_pixel(canvas, x, y, k);
        }
    }
}

void draw_noise_10(Canvas* canvas, Color k) {
    // One remainder in ten passes, about 115 pixels a frame.
    draw_noise(canvas, k, [](int r) { return r % 10 == 0; });
}

void draw_noise_25(Canvas* canvas, Color k) {
    // Passes when the two lowest bits are zero, one case in four: about 288 pixels a frame.
    draw_noise(canvas, k, [](int r) { return (r & 3) == 0; });
}

void draw_noise_50(Canvas* canvas, Color k) {
    draw_noise(canvas, k, [](int r) { return (r & 1) == 0; });
}

struct FrontDisplayTestPatternData {
    void (*set)(Canvas* canvas, Color color);
    const char* name;
};

// Indexed by FrontDisplayTestPattern: an entry out of place would draw and name the wrong pattern,
// and a missing one would leave a null function at the end.
const FrontDisplayTestPatternData kPatterns[FrontDisplayTestPatternNum] = {
    {draw_chess, "Chess"},
    {draw_lines_horizontal, "Horizontal Lines"},
    {draw_lines_vertical, "Vertical Lines"},
    {draw_full_fill, "Full Fill"},
    {draw_rectangulars, "Rectangulars"},
    {draw_cross, "Cross"},
    {draw_frame, "Frame"},
    {draw_gradient_full, "Gradient"},
    {draw_gradient_low, "Gradient Low Brightness"},
    {draw_anim_fill, "Animated Rectangulars Fill"},
    {draw_anim_half_fill, "Animated Rectangulars Half Fill"},
    {draw_noise_10, "Animated Fill 10% Noise"},
    {draw_noise_25, "Animated Fill 25% Noise"},
    {draw_noise_50, "Animated Fill 50% Noise"},
};

struct FrontDisplayTestApp {
    DebugAppFrame frame;
    TizoEventLoopTimer* timer;
    FlexLayout* flex;
    Label* static_label;
    Label* pattern_label;
    Label* color_label;
    Canvas* canvas;
    FrontDisplayTestPattern pattern;
    FrontDisplayTestColor color;
    // Set at the first power cut and not cleared while running; it tells the exit path that there
    // is something to restore.
    bool power_cut;
};

// The lock spans both the canvas and the labels, so the names on the back change together with the
// picture on the front.
void redraw(FrontDisplayTestApp* app) {
    gui_lock(app->frame.gui);
    canvas_draw_begin(app->canvas);
    canvas_clear(app->canvas);
    front_display_test_set(app->canvas, app->pattern, app->color);
    canvas_draw_end(app->canvas);
    label_set_text_fmt(app->pattern_label, "Pattern: %s", front_display_get_pattern_str(app->pattern));
    label_set_text_fmt(app->color_label, "Color: %s", front_display_get_color_str(app->color));
    gui_unlock(app->frame.gui);
}

void on_tick(void* context) {
    tizo_check(context);
    redraw(static_cast<FrontDisplayTestApp*>(context));
}

bool on_key(const InputEvent* event, void* context) {
    tizo_check(event && context);
    FrontDisplayTestApp* app = static_cast<FrontDisplayTestApp*>(context);
    // Each path below either sets this or returns false, so nothing unset is ever posted.
    FrontDisplayTestAppEvent posted;
    if(event->type == InputTypeShort) {
        switch(event->key) {
        case InputKeyUp: posted = FrontDisplayTestAppEventPrevColor; break;
        case InputKeyDown: posted = FrontDisplayTestAppEventNextColor; break;
        case InputKeyOk:
        case InputKeyStart: posted = FrontDisplayTestAppEventNextPattern; break;
        case InputKeyBack: posted = FrontDisplayTestAppEventExit; break;
        default: return false;
        }
    } else if(event->type == InputTypeLong && event->key == InputKeyStart) {
        posted = FrontDisplayTestAppEventDisplayPower;
    } else {
        return false;
    }
    debug_app_post(app->frame.queue, &posted, TAG);
    return true;
}

void on_queue(void* object, void* context) {
    tizo_check(object && context);
    FrontDisplayTestApp* app = static_cast<FrontDisplayTestApp*>(context);
    FrontDisplayTestAppEvent event;
    debug_app_read(app->frame.queue, &event);
    switch(event) {
    case FrontDisplayTestAppEventNextPattern:
        app->pattern = (FrontDisplayTestPattern)((app->pattern + 1) % FrontDisplayTestPatternNum);
        break;
    case FrontDisplayTestAppEventPrevPattern:
        // The count is added first so that the value does not go below zero: with 14 patterns, 0
        // becomes 13.
        app->pattern = (FrontDisplayTestPattern)((app->pattern + FrontDisplayTestPatternNum - 1) % FrontDisplayTestPatternNum);
        break;
    case FrontDisplayTestAppEventNextColor:
        // Wraps from the last colour to the first: White is 6, and (6 + 1) % 7 is 0, Red.
        app->color = (FrontDisplayTestColor)((app->color + 1) % FrontDisplayTestColorNum);
        break;
    case FrontDisplayTestAppEventPrevColor:
        app->color = (FrontDisplayTestColor)((app->color + FrontDisplayTestColorNum - 1) % FrontDisplayTestColorNum);
        break;
    case FrontDisplayTestAppEventDisplayPower:
        // Drawing goes on while the power is off, and no key turns it back on; that happens after
        // the loop ends.
        tizo_hal_display_power_disable();
        app->power_cut = true;
        break;
    case FrontDisplayTestAppEventExit: tizo_event_loop_stop(app->frame.loop); break;
    case FrontDisplayTestAppEventTick: break;
    }
    redraw(app);
}

} // namespace

extern "C" {

const char* front_display_get_pattern_str(FrontDisplayTestPattern pattern) {
    tizo_check(pattern < FrontDisplayTestPatternNum);
    return kPatterns[pattern].name;
}

const char* front_display_get_color_str(FrontDisplayTestColor color) {
    tizo_check(color < FrontDisplayTestColorNum);
    return kColors[color].name;
}

// Both indices are checked here before the tables are used. The hex value is converted once, so
// the drawing functions work with channels.
void front_display_test_set(Canvas* canvas, FrontDisplayTestPattern pattern, FrontDisplayTestColor color) {
    tizo_check(canvas && pattern < FrontDisplayTestPatternNum && color < FrontDisplayTestColorNum);
    kPatterns[pattern].set(canvas, color_hex_to_rgb(kColors[color].color));
}

int32_t front_display_test_app(void* context) {
    UNUSED(context);
    FrontDisplayTestApp* app = static_cast<FrontDisplayTestApp*>(tizo_malloc(sizeof(FrontDisplayTestApp)));
    // From here on keys are queued, but on_queue needs the canvas and labels, so the loop must not
    // run until they are built.
    debug_app_frame_open(&app->frame, 16, sizeof(FrontDisplayTestAppEvent), on_queue, on_key, app);
    app->timer = tizo_event_loop_timer_alloc(app->frame.loop, on_tick, TizoEventLoopTimerTypePeriodic, app);
    GuiLayer* layer = app->frame.layer;

    gui_lock(app->frame.gui);
    // The labels are children of this column, which stacks them on the back display in the order
    // they are allocated.
    app->flex = flex_layout_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack), FlexLayoutTypeColumn);
    app->static_label = label_alloc(flex_layout_get_base(app->flex));
    label_set_text(app->static_label, "Start/Ok - change pattern\nEncoder - change color");
    app->pattern_label = label_alloc(flex_layout_get_base(app->flex));
    app->color_label = label_alloc(flex_layout_get_base(app->flex));
    /* The longest pattern name takes two lines: in the theme's font the colour went below the
     * bottom. */
    Label* labels[] = {app->static_label, app->pattern_label, app->color_label};
    for(Label* label : labels) label_set_font(label, kBackFont);
    app->canvas = canvas_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront), kWidth, kHeight);
    gui_unlock(app->frame.gui);
    // Fills the two labels that have no text yet and draws the first frame before the timer takes
    // over.
    redraw(app);
    tizo_event_loop_timer_start(app->timer, kRedrawMs);

    tizo_event_loop_run(app->frame.loop);

    /* The matrix is not left dark for the applications after this one. */
    if(app->power_cut) tizo_hal_display_power_enable();
    gui_lock(app->frame.gui);
    canvas_free(app->canvas);
    // Labels are freed before the layout that contains them, and all widgets before
    // debug_app_frame_close gives up the GUI record.
    label_free(app->static_label);
    label_free(app->pattern_label);
    label_free(app->color_label);
    flex_layout_free(app->flex);
    gui_unlock(app->frame.gui);
    // Freed while its loop still exists; the next call frees the loop.
    tizo_event_loop_timer_free(app->timer);
    debug_app_frame_close(&app->frame);
    tizo_free(app);
    return 0;
}

} // extern "C"
