/*
 * Draws one of a table of test patterns in a chosen grey on the back display and writes its name
 * and brightness on the front one. A key press becomes a queued event; its handler on the loop
 * changes the current pattern or colour and redraws, while a periodic timer redraws in between so
 * that the random and moving patterns stay alive. Both paths meet in redraw, which holds the GUI
 * lock for the whole frame and picks the drawing function by index. The tearing bars keep their
 * position in globals, so each draw of such a pattern also moves it on.
 */
#include "back_display_test.h"

#include <cstdlib>

#include <debug_app.h>
#include <gui.h>
#include <label.h>

#define TAG "BackDisplayTest"

namespace {

// 1000 / 16 gives about 62 redraws a second.
constexpr uint32_t kRedrawMs = 16;
constexpr uint32_t kLabelScrollMs = 3000;
// Sixteen: the length of kColors, the number of gradient bands and the modulus for stepping
// through colours, all tied to the enum.
constexpr int kLevels = BackDisplayTestColorMax;

typedef enum : uint8_t {
    BackDisplayTestAppEventNextPattern = 0,
    BackDisplayTestAppEventPrevPattern = 1,
    BackDisplayTestAppEventNextColor = 2,
    BackDisplayTestAppEventPrevColor = 3,
    BackDisplayTestAppEventTick = 4,
    BackDisplayTestAppEventExit = 5,
} BackDisplayTestAppEvent;

struct BackDisplayTestColorInfo {
    uint32_t color;
    const char* name;
};

// Indexed by BackDisplayTestColor, so the order must follow that enum. Neighbours differ by 0x11
// per channel, and 15 steps of 17 span the full 255.
const BackDisplayTestColorInfo kColors[kLevels] = {
    {0xFFFFFF, "15"}, {0xEEEEEE, "14"}, {0xDDDDDD, "13"}, {0xCCCCCC, "12"}, {0xBBBBBB, "11"}, {0xAAAAAA, "10"},
    {0x999999, "9"}, {0x888888, "8"}, {0x777777, "7"}, {0x666666, "6"}, {0x555555, "5"}, {0x444444, "4"},
    {0x333333, "3"}, {0x222222, "2"}, {0x111111, "1"}, {0x000000, "0"},
};

/* The tearing bars' places, kept across pattern changes and runs. */
int32_t g_tearing_x = 0;
int32_t g_tearing_y = 0;

// No range check here: value must be 0 to 15, which back_display_test_canvas_update ensures for
// the colour it passes down.
Color grey(int value) {
    return color_hex_to_rgb(kColors[value].color);
}

struct Area {
    int32_t w, h;
};

// Read from the widget at each draw, so the patterns fit whatever size the canvas was given.
Area area_of(Canvas* canvas) {
    Widget* base = canvas_get_base(canvas);
    return {widget_get_width(base), widget_get_height(base)};
}

void draw_fill(Canvas* canvas, int c) {
    canvas_set_fill_color(canvas, grey(c));
    canvas_fill(canvas);
}

// Mirrors the index around the middle of the table: 0 (white) becomes 15 (black), and 5 becomes
// 10.
void draw_fill_inverted(Canvas* canvas, int c) {
    canvas_set_fill_color(canvas, grey(kLevels - 1 - c));
    canvas_fill(canvas);
}

void draw_checkerboard(Canvas* canvas, int c) {
    const Area a = area_of(canvas);
    // redraw sets the line width to 1 before each pattern, so those made of filled rectangles set
    // it back to 0 themselves.
    canvas_set_line_width(canvas, 0);
    canvas_set_fill_color(canvas, grey(c));
    for(int32_t y = 0; y < a.h; y += 16) {
        for(int32_t x = 0; x < a.w; x += 16) {
            // Cells whose column and row numbers add up to an even value are filled: (0,0) and
            // (16,16) are, (16,0) is not. The others keep the cleared background.
            if((x / 16 + y / 16) % 2 == 0) canvas_draw_rect(canvas, x, y, 16, 16, true);
        }
    }
}

/* One band per grey value i for which take(i) holds: columns when horizontal, rows otherwise. */
template <typename Take> void draw_bands(Canvas* canvas, bool horizontal, Take take) {
    const Area a = area_of(canvas);
    canvas_set_line_width(canvas, 0);
    for(int i = 0; i < kLevels; i++) {
        if(!take(i)) continue;
        canvas_set_fill_color(canvas, grey(i));
        if(horizontal) {
            // Multiplying before dividing spreads the band starts over the whole width: at 100 px
            // band 15 starts at 93, where 15 times the rounded band width of 6 would give 90.
            canvas_draw_rect(canvas, i * a.w / kLevels, 0, a.w / kLevels, a.h, true);
        } else {
            canvas_draw_rect(canvas, 0, i * a.h / kLevels, a.w, a.h / kLevels, true);
        }
    }
}

// The chosen colour is where the bands begin: 0 shows all sixteen from white to black, 12 leaves
// the four darkest at the right.
void draw_gradient_h(Canvas* canvas, int c) {
    draw_bands(canvas, true, [c](int i) { return i >= c; });
}

void draw_gradient_v(Canvas* canvas, int c) {
    draw_bands(canvas, false, [c](int i) { return i >= c; });
}

// Cuts from the other end but leaves the bands in their places: i must be below 15 - c, so 12
// keeps bands 0, 1 and 2, and 15 draws none.
void draw_gradient_hr(Canvas* canvas, int c) {
    draw_bands(canvas, true, [c](int i) { return kLevels - 1 - i > c; });
}

void draw_gradient_vr(Canvas* canvas, int c) {
    draw_bands(canvas, false, [c](int i) { return kLevels - 1 - i > c; });
}

void draw_rand(Canvas* canvas, int c) {
    const Area a = area_of(canvas);
    const Color k = grey(c);
    // A tenth as many dots as the canvas has pixels, for example 1280 on 160 by 80. Places may
    // repeat, so somewhat fewer pixels can end up lit.
    for(int32_t n = 0; n < a.w * a.h / 10; n++) {
        const int32_t x = rand() % a.w;
        const int32_t y = rand() % a.h;
        canvas_draw_pixel(canvas, x, y, k);
    }
}

void draw_rand_grayscale(Canvas* canvas, int c) {
    const Area a = area_of(canvas);
    // The greys have equal channels, so red alone gives the level. It is an exclusive upper limit:
    // 0xCCCCCC yields values from 0 to 203.
    const int range = grey(c).r;
    for(int32_t n = 0; n < a.w * a.h / 10; n++) {
        const int32_t x = rand() % a.w;
        const int32_t y = rand() % a.h;
        // Black gives a range of 0, and a modulo by zero must not happen, so that case takes the
        // low byte of rand() and covers all greys.
        const uint8_t v = (uint8_t)(range ? rand() % range : rand());
        canvas_draw_pixel(canvas, x, y, Color{v, v, v, 0xFF});
    }
}

// New end points are picked at each draw, so the lines jump from frame to frame. Their width is
// the 1 that redraw sets.
void draw_rand_lines(Canvas* canvas, int c) {
    const Area a = area_of(canvas);
    canvas_set_line_color(canvas, grey(c));
    for(int n = 0; n < 30; n++) {
        const int32_t x1 = rand() % a.w, y1 = rand() % a.h;
        const int32_t x2 = rand() % a.w, y2 = rand() % a.h;
        canvas_draw_line(canvas, x1, y1, x2, y2);
    }
}

void draw_rand_squares(Canvas* canvas, int c) {
    const Area a = area_of(canvas);
    canvas_set_fill_color(canvas, grey(c));
    for(int n = 0; n < 10; n++) {
        const int32_t x = rand() % a.w, y = rand() % a.h;
        // Sides run from 0 to 19 and a zero is skipped, so a frame may have fewer than ten
        // squares. Those near the right or bottom edge can reach past it.
        const int32_t side = rand() % 20;
        if(side > 0) canvas_draw_rect(canvas, x, y, side, side, true);
    }
}

void draw_tearing_v(Canvas* canvas, int c) {
    const Area a = area_of(canvas);
    canvas_set_line_color(canvas, grey(c));
    canvas_draw_rect(canvas, g_tearing_x, 0, 10, a.h, true);
    // A step is half the bar's width, so successive bars overlap by 5 px. At a width of 160 the
    // bar starts at 0, 5 and so on to 155, then returns to 0: 32 draws per pass.
    g_tearing_x += 5;
    if(g_tearing_x >= a.w) g_tearing_x = 0;
}

void draw_tearing_h(Canvas* canvas, int c) {
    const Area a = area_of(canvas);
    canvas_set_line_color(canvas, grey(c));
    canvas_draw_rect(canvas, 0, g_tearing_y, a.w, 10, true);
    g_tearing_y += 5;
    if(g_tearing_y >= a.h) g_tearing_y = 0;
}

struct BackDisplayTestPatternInfo {
    void (*draw)(Canvas* canvas, int color);
    const char* name;
};

// Indexed by BackDisplayTestPattern, so a new pattern needs its entry at the same position as its
// enum value. A missing one would leave null pointers at the end that the range checks do not
// notice.
const BackDisplayTestPatternInfo kPatterns[BackDisplayTestPatternMax] = {
    {draw_fill, "Fill"},
    {draw_fill_inverted, "Fill inverted"},
    {draw_checkerboard, "Checker"},
    {draw_gradient_h, "Gradient H"},
    {draw_gradient_v, "Gradient V"},
    {draw_gradient_hr, "Gradient HR"},
    {draw_gradient_vr, "Gradient VR"},
    {draw_rand, "Rand"},
    {draw_rand_grayscale, "Rand Gr"},
    {draw_rand_lines, "Rand Lines"},
    {draw_rand_squares, "Rand Squares"},
    {draw_tearing_v, "Tearing V"},
    {draw_tearing_h, "Tearing H"},
};

// The pattern and colour are changed in on_queue and read in redraw, both on the loop's thread, so
// they need no lock. on_key runs on the GUI thread and touches nothing here but the queue.
struct BackDisplayTestApp {
    DebugAppFrame frame;
    TizoEventLoopTimer* timer;
    Widget* app_window;
    Label* pattern_label;
    Canvas* canvas;
    BackDisplayTestPattern current_pattern;
    BackDisplayTestColor current_color;
};

void redraw(BackDisplayTestApp* app) {
    gui_lock(app->frame.gui);
    canvas_draw_begin(app->canvas);
    // Each frame starts empty; otherwise the random dots and the moving bars would pile up over
    // earlier ones.
    canvas_clear(app->canvas);
    // Canvas settings outlive a frame, and several patterns leave the width at 0, so it is
    // restored for those that draw lines.
    canvas_set_line_width(app->canvas, 1);
    back_display_test_canvas_update(app->canvas, app->current_pattern, app->current_color);
    canvas_draw_end(app->canvas);
    // Turns the index into brightness: 0 gives 15 * 6.67 = 100%, 5 gives 67% and 15 gives 0%.
    label_set_text_fmt(app->pattern_label, "Color: %.0f%%\nPattern: %s",
        (double)((float)(kLevels - 1 - app->current_color) * 6.6666665f),
        back_display_test_pattern_to_string(app->current_pattern));
    gui_unlock(app->frame.gui);
}

// Draws directly instead of posting an event, so ticks take no room in the key queue.
void on_tick(void* context) {
    tizo_check(context);
    redraw(static_cast<BackDisplayTestApp*>(context));
}

bool on_key(const InputEvent* event, void* context) {
    tizo_check(event && context);
    BackDisplayTestApp* app = static_cast<BackDisplayTestApp*>(context);
    if(event->type != InputTypeShort) return false;
    BackDisplayTestAppEvent posted;
    switch(event->key) {
    // A lower index is a lighter grey, so Up brightens and Down darkens, each wrapping round at
    // the end.
    case InputKeyUp: posted = BackDisplayTestAppEventPrevColor; break;
    case InputKeyDown: posted = BackDisplayTestAppEventNextColor; break;
    case InputKeyOk:
    case InputKeyStart: posted = BackDisplayTestAppEventNextPattern; break;
    case InputKeyBack: posted = BackDisplayTestAppEventExit; break;
    default: return false;
    }
    // The result is not used: a press that finds the queue full is lost, yet the key still counts
    // as handled.
    debug_app_post(app->frame.queue, &posted, TAG);
    return true;
}

void on_queue(void* object, void* context) {
    tizo_check(object && context);
    BackDisplayTestApp* app = static_cast<BackDisplayTestApp*>(context);
    BackDisplayTestAppEvent event;
    debug_app_read(app->frame.queue, &event);
    switch(event) {
    case BackDisplayTestAppEventNextPattern:
        app->current_pattern = (BackDisplayTestPattern)((app->current_pattern + 1) % BackDisplayTestPatternMax);
        break;
    case BackDisplayTestAppEventPrevPattern:
        // Adding the count before subtracting 1 keeps the value from going negative: with 13
        // patterns, 0 becomes 12 % 13 = 12, the last one.
        app->current_pattern =
            (BackDisplayTestPattern)((app->current_pattern + BackDisplayTestPatternMax - 1) % BackDisplayTestPatternMax);
        break;
    case BackDisplayTestAppEventNextColor:
        app->current_color = (BackDisplayTestColor)((app->current_color + 1) % kLevels);
        break;
    case BackDisplayTestAppEventPrevColor:
        app->current_color = (BackDisplayTestColor)((app->current_color + kLevels - 1) % kLevels);
        break;
    case BackDisplayTestAppEventExit: tizo_event_loop_stop(app->frame.loop); break;
    case BackDisplayTestAppEventTick: break;
    }
    // Runs after each event, Exit included. That is still valid, as the widgets are freed only
    // after tizo_event_loop_run has returned.
    redraw(app);
}

} // namespace

extern "C" {

const char* back_display_test_pattern_to_string(BackDisplayTestPattern pattern) {
    tizo_check(pattern < BackDisplayTestPatternMax);
    return kPatterns[pattern].name;
}

// The pattern and colour are used as table indices further down without another check, so this is
// the place that must reject bad values.
void back_display_test_canvas_update(Canvas* canvas, BackDisplayTestPattern pattern, BackDisplayTestColor color) {
    tizo_check(canvas && pattern < BackDisplayTestPatternMax && color < BackDisplayTestColorMax);
    kPatterns[pattern].draw(canvas, color);
}

int32_t back_display_test(void* context) {
    UNUSED(context);
    BackDisplayTestApp* app = static_cast<BackDisplayTestApp*>(tizo_malloc(sizeof(BackDisplayTestApp)));
    debug_app_frame_open(&app->frame, 16, sizeof(BackDisplayTestAppEvent), on_queue, on_key, app);
    // Allocated now but started after the first redraw, because on_tick needs the canvas and the
    // label.
    app->timer = tizo_event_loop_timer_alloc(app->frame.loop, on_tick, TizoEventLoopTimerTypePeriodic, app);
    GuiLayer* layer = app->frame.layer;

    gui_lock(app->frame.gui);
    app->app_window = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    app->pattern_label = label_alloc(app->app_window);
    /* The longer pattern names run past the 72 px panel: the lines scroll round, a row closer
     * together so that a descender on the second stays on the 16 rows. */
    widget_set_width(label_get_base(app->pattern_label), 72);
    label_set_line_spacing(app->pattern_label, -2);
    label_set_long_content_mode(app->pattern_label, LabelLongContentModeScrollCircular, kLabelScrollMs);
    /* Over the status bar as well: the System layer's root is the whole panel. */
    Widget* system_root = gui_layer_get_root_widget(gui_get_layer(app->frame.gui, GuiLayerIdSystem), GuiDisplayIdBack);
    // The canvas hangs on the System layer's root and not on app_window, so it has to be freed on
    // its own at the end.
    app->canvas = canvas_alloc(system_root, widget_get_width(system_root), widget_get_height(system_root));
    gui_unlock(app->frame.gui);
    // Shows the first frame at once, without waiting for a tick. redraw takes the lock itself, so
    // it is called after the unlock.
    redraw(app);
    tizo_event_loop_timer_start(app->timer, kRedrawMs);

    tizo_event_loop_run(app->frame.loop);

    // Children go before their parent: the label before the window that holds it.
    gui_lock(app->frame.gui);
    canvas_free(app->canvas);
    label_free(app->pattern_label);
    widget_free(app->app_window);
    gui_unlock(app->frame.gui);
    // The timer belongs to the loop, which debug_app_frame_close frees, so it has to go first.
    tizo_event_loop_timer_free(app->timer);
    debug_app_frame_close(&app->frame);
    tizo_free(app);
    return 0;
}

} // extern "C"
