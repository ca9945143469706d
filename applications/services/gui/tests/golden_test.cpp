// Small scenes on both displays through the GUI service and the display themes, compared with
// the pictures in tests/golden/. GUI_GOLDEN_UPDATE=<scene> (or all) writes a scene's picture
// instead; look at it before checking it in.
#include "gui_test_support.h"

#include <font_registry.h>

#include <cstring>

using namespace gui_test;

namespace {

// Turns a bare name into a path, so "mivo_bold_7" becomes /ext/shared/fonts/mivo_bold_7.font.
// Getting the built-in size 5 font back counts as a failed load. The check only reports it, and
// the scene goes on with that font.
const lv_font_t* font(const char* name) {
    FontRegistry* registry = static_cast<FontRegistry*>(tizo_record_open(RECORD_FONT_REGISTRY));
    std::string path = std::string("/ext/shared/fonts/") + name + ".font";
    const lv_font_t* f = font_registry_load_font(registry, path.c_str());
    EXPECT_NE(f, &lv_font_mivo_regular_5) << path;
    return f;
}

// Passing null for the font sets no local style, so the label keeps the font it gets from the
// theme or its parents.
lv_obj_t* label(lv_obj_t* parent, const char* text, const lv_font_t* f) {
    lv_obj_t* l = lv_label_create(parent);
    if(f) lv_obj_set_style_text_font(l, f, 0);
    lv_label_set_text(l, text);
    return l;
}

/* A flex container widget without a look of its own. */
Widget* flex(Widget* parent, lv_flex_flow_t flow, int32_t gap) {
    Widget* w = widget_alloc(parent);
    lv_obj_set_flex_flow(&w->obj, flow);
    // Both gaps are set because the flow decides which one counts: the column gap separates items
    // in a row, the row gap separates items in a column, and a wrapping flow uses both.
    lv_obj_set_style_pad_row(&w->obj, gap, 0);
    lv_obj_set_style_pad_column(&w->obj, gap, 0);
    return w;
}

// The colour runs from left to right, from the first colour to the second. Width and height go
// straight to LVGL, so LV_PCT() values work as well as pixels.
lv_obj_t* gradient_box(lv_obj_t* parent, int32_t w, int32_t h, uint32_t from, uint32_t to, int32_t radius) {
    lv_obj_t* b = lv_obj_create(parent);
    lv_obj_set_size(b, w, h);
    lv_obj_set_style_bg_opa(b, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(b, lv_color_hex(from), 0);
    lv_obj_set_style_bg_grad_color(b, lv_color_hex(to), 0);
    lv_obj_set_style_bg_grad_dir(b, LV_GRAD_DIR_HOR, 0);
    lv_obj_set_style_radius(b, radius, 0);
    return b;
}

// The main part is the grey track and the indicator part the green fill. The range is left at
// LVGL's default of 0 to 100, so the value is a percentage.
lv_obj_t* progress(lv_obj_t* parent, int32_t w, int32_t h, int32_t value) {
    lv_obj_t* bar = lv_bar_create(parent);
    lv_obj_set_size(bar, w, h);
    lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(bar, lv_color_hex(0x333333), 0);
    lv_obj_set_style_radius(bar, 2, 0);
    lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_set_style_bg_color(bar, lv_color_hex(0x104224), LV_PART_INDICATOR);
    lv_obj_set_style_bg_grad_color(bar, lv_color_hex(0x16A34A), LV_PART_INDICATOR);
    lv_obj_set_style_bg_grad_dir(bar, LV_GRAD_DIR_HOR, LV_PART_INDICATOR);
    lv_obj_set_style_radius(bar, 2, LV_PART_INDICATOR);
    // Without animation the bar is at its final value in the first frame drawn, so the picture
    // does not depend on timing.
    lv_bar_set_value(bar, value, LV_ANIM_OFF);
    return bar;
}

/* Renders, then checks that the display got the live frame buffer and that it matches. */
void expect_frames(Gui* gui, const char* front_name, const char* back_name) {
    // The caller must have given back the lock by now, or the scene could not be drawn while this
    // waits.
    settle();
    gui_lock(gui);
    // Both buffers are copied under one hold of the lock, so the Gui thread cannot draw into them
    // halfway. The copies are then compared with what the displays last received.
    std::vector<uint8_t> front(gui_display_get_frame_buffer(gui, GuiDisplayIdFront),
        gui_display_get_frame_buffer(gui, GuiDisplayIdFront) + FRONT_DISPLAY_FRAME_SIZE);
    std::vector<uint8_t> back(gui_display_get_frame_buffer(gui, GuiDisplayIdBack),
        gui_display_get_frame_buffer(gui, GuiDisplayIdBack) + BACK_DISPLAY_L8_FRAME_SIZE);
    gui_unlock(gui);
    EXPECT_EQ(frames().front, front);
    EXPECT_EQ(frames().back, back);
    EXPECT_TRUE(matches_golden(gui, GuiDisplayIdFront, front_name));
    EXPECT_TRUE(matches_golden(gui, GuiDisplayIdBack, back_name));
}

} // namespace

TEST(GuiGolden, LabelsInEveryFont) {
    TizoTestResult r = run_gui([](Gui* gui) {
        /* The registry keeps every font it has loaded, as on the device. */
        for(const char* name : {"mivo_regular_7", "mivo_bold_7", "mivo_condensed_7", "mivo_superscript_7",
                "mivo_regular_9", "mivo_bold_10", "mivo_regular_14"}) {
            font(name);
        }
        // Placed after the loop because the registry keeps those fonts: their memory is already
        // taken at the mark, and the later font() calls ask for the same names again.
        tizo_test_heap_mark();
        gui_lock(gui);
        Widget* row = flex(main_root(gui, GuiDisplayIdFront), LV_FLEX_FLOW_ROW, 2);
        lv_obj_set_flex_align(&row->obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
        widget_set_padding(row, 1, 1, 0, 0);
        lv_obj_t* time = label(&row->obj, "12:34", font("mivo_regular_7"));
        lv_obj_set_style_text_color(time, lv_color_white(), 0);
        // The one label on the front display that shows the theme's own font.
        label(&row->obj, "WORK", nullptr);
        lv_obj_t* bold = label(&row->obj, "25m", font("mivo_bold_7"));
        lv_obj_set_style_text_color(bold, lv_color_hex(0xFF3040), 0);

        // Labels fill the column from the top and go on in a second column once the height is used
        // up.
        Widget* column = flex(main_root(gui, GuiDisplayIdBack), LV_FLEX_FLOW_COLUMN_WRAP, 1);
        widget_set_padding(column, 2, 2, 1, 1);
        // Has to follow flex(), which set both gaps to 1. Only the space between the wrapped
        // columns grows to 6, and the labels stay 1 apart.
        lv_obj_set_style_pad_column(&column->obj, 6, 0);
        FontRegistry* registry = static_cast<FontRegistry*>(tizo_record_open(RECORD_FONT_REGISTRY));
        // Loaded directly, because font() would add the fonts directory and the suffix and would
        // report the built-in font as a failure.
        const lv_font_t* builtin = font_registry_load_font(registry, FONT_REGISTRY_BUILTIN_PATH);
        EXPECT_EQ(builtin, &lv_font_mivo_regular_5);
        label(&column->obj, "5 built in", builtin);
        label(&column->obj, "7 Settings", font("mivo_regular_7"));
        label(&column->obj, "C7 Wi-Fi", font("mivo_condensed_7"));
        label(&column->obj, "S7 min 59", font("mivo_superscript_7"));
        label(&column->obj, "B7 ACTIVE", font("mivo_bold_7"));
        label(&column->obj, "9 Menu", font("mivo_regular_9"));
        label(&column->obj, "B10 12:34", font("mivo_bold_10"));
        lv_obj_t* big = label(&column->obj, "14 9:41", font("mivo_regular_14"));
        lv_obj_set_style_text_color(big, lv_color_white(), 0);
        // The lock goes back before expect_frames(), which waits for the drawing and then takes
        // the lock itself.
        gui_unlock(gui);
        expect_frames(gui, "front_labels", "back_labels");
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(GuiGolden, BarGradientFlexRowAndQrCode) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        Widget* front = main_root(gui, GuiDisplayIdFront);
        // On the 72 x 16 front display the box takes x 1 to 22. The bar below is 46 wide and one
        // pixel in from the right, so it takes x 25 to 70 and the two do not touch.
        lv_obj_t* box = gradient_box(&front->obj, 22, 14, 0xFF0000, 0x0000FF, 5);
        lv_obj_align(box, LV_ALIGN_LEFT_MID, 1, 0);
        lv_obj_t* bar = progress(&front->obj, 46, 5, 60);
        lv_obj_align(bar, LV_ALIGN_BOTTOM_RIGHT, -1, -1);
        lv_obj_t* text = label(&front->obj, "60%", nullptr);
        lv_obj_set_style_text_color(text, lv_color_white(), 0);
        lv_obj_align(text, LV_ALIGN_TOP_RIGHT, -1, 0);

        Widget* back = main_root(gui, GuiDisplayIdBack);
        Widget* row = flex(back, LV_FLEX_FLOW_ROW, 4);
        lv_obj_set_flex_align(&row->obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
        widget_set_padding(row, 3, 3, 3, 3);
        lv_obj_t* card = lv_obj_create(&row->obj);
        // The card wraps its content: the 50 pixel code plus 4 of padding on either side makes 58,
        // before any border. The padding also gives the code a white margin.
        lv_obj_set_size(card, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
        lv_obj_set_style_bg_opa(card, LV_OPA_COVER, 0);
        lv_obj_set_style_bg_color(card, lv_color_white(), 0);
        lv_obj_set_style_radius(card, 4, 0);
        lv_obj_set_style_pad_all(card, 4, 0);
        lv_obj_t* qr = lv_qrcode_create(card);
        // Must come before the update, since setting the size creates the buffer the code is drawn
        // into.
        lv_qrcode_set_size(qr, 50);
        const char* url = "https://example.com/pair";
        // The length leaves out the closing zero, which is not part of the encoded text. The
        // update fails if the text cannot be encoded at this size.
        EXPECT_EQ(lv_qrcode_update(qr, url, (uint32_t)strlen(url)), LV_RESULT_OK);

        Widget* column = flex(row, LV_FLEX_FLOW_COLUMN, 4);
        // Growing gives the column the width left beside the card. The LV_PCT(100) children below
        // take their width from it.
        lv_obj_set_flex_grow(&column->obj, 1);
        widget_set_height_content(column);
        label(&column->obj, "Pair the app", font("mivo_regular_9"));
        lv_obj_t* grad = gradient_box(&column->obj, LV_PCT(100), 12, 0x000000, 0xFFFFFF, 6);
        lv_obj_set_style_border_width(grad, 1, 0);
        lv_obj_set_style_border_color(grad, lv_color_white(), 0);
        progress(&column->obj, LV_PCT(100), 6, 35);
        Widget* swatches = flex(column, LV_FLEX_FLOW_ROW, 2);
        widget_set_size_content(swatches);
        for(uint8_t level : {0x40, 0x80, 0xC0, 0xFF}) {
            Widget* s = widget_alloc(swatches);
            widget_set_width(s, 8);
            widget_set_height(s, 8);
            // Equal red, green and blue make a grey, so the four squares step from dark to white
            // on the grey display.
            widget_set_background_color(s, Color{level, level, level, 0xFF});
        }
        gui_unlock(gui);
        expect_frames(gui, "front_bar_gradient", "back_widgets");
    });
    EXPECT_TRUE(r.finished) << r.log;
}
