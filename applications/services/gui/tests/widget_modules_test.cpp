// The widget modules' behaviour: focus and keys of the lists and the dialog, the variable item
// list's editors, the navigation bar's breadcrumbs, the canvas, the countdown against the
// real-time clock and the misuse that crashes.
#include "gui_test_support.h"

#include <anim_menu.h>
#include <canvas.h>
#include <countdown.h>
#include <dialog.h>
#include <display_mirror.h>
#include <flex_box.h>
#include <flex_layout.h>
#include <font_registry.h>
#include <image.h>
#include <label.h>
#include <menu.h>
#include <mirror_card.h>
#include <nav_bar.h>
#include <overlap_fader.h>
#include <progress_bar.h>
#include <qr_code.h>
#include <snap_image.h>
#include <submenu.h>
#include <tizo_hal_rtc.h>
#include <var_item_list.h>

#include <hal_testing.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

using namespace gui_test;

namespace {

// Sends one key event straight to the widget and returns what widget_input() answers. The tests
// read true as "used" and false as "passed on", so a key that does nothing at the end of a list
// still has to give true. The type defaults to a short press; the last two fields of the event
// stay zero.
bool feed(Widget* widget, InputKey key, InputType type = InputTypeShort) {
    InputEvent event = {(uint8_t)key, (uint8_t)type, 0, 0};
    return widget_input(widget, &event);
}

const char* text_of(lv_obj_t* label) {
    return lv_label_get_text(label);
}

bool hidden(lv_obj_t* obj) {
    return lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN);
}

bool focused(lv_obj_t* obj) {
    return lv_obj_has_state(obj, LV_STATE_FOCUSED);
}

/* The children of a row, as the modules create them. */
lv_obj_t* child(Widget* widget, int32_t row, int32_t part) {
    // Finds a part by creation order: first the row among the widget's children, then the part
    // within that row. A module that creates its parts in another order shifts these numbers, and
    // the tests then look at the wrong object.
    return lv_obj_get_child(lv_obj_get_child(&widget->obj, row), part);
}

// Shared by the menu and submenu tests, which each clear it before adding rows; without that, the
// calls of one test could show up in the other's expected list.
std::vector<uint32_t> calls;

// Records the index the module hands to the callback, in call order, so one comparison checks both
// which rows were activated and how often. The context is not used.
void record_index(uint32_t index, void*) {
    calls.push_back(index);
}

} // namespace

TEST(WidgetModules, LabelTextFontAndScrollDuration) {
    // The body runs inside run_gui(), and the check of r.finished at the end catches a body that
    // stopped half way, printing the log of the run. The other tests here follow the same pattern.
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        Label* label = label_alloc(main_root(gui, GuiDisplayIdBack));
        Widget* base = label_get_base(label);
        lv_obj_t* inner = lv_obj_get_child(&base->obj, 0);
        EXPECT_STREQ(label_lvgl_class.name, "widget-label");
        EXPECT_FALSE(lv_obj_has_flag(&base->obj, LV_OBJ_FLAG_SCROLLABLE));
        label_set_text_fmt(label, "%d:%02d", 9, 5);
        EXPECT_STREQ(text_of(inner), "9:05");

        /* The inner label follows the widget: content while the widget follows its content. */
        EXPECT_EQ(lv_obj_get_style_width(inner, LV_PART_MAIN), LV_SIZE_CONTENT);
        // A fixed width on the widget turns the inner label from content width to 100 %, so after
        // the layout pass it measures the same 40 pixels. The height goes on following the text.
        widget_set_width(base, 40);
        lv_obj_update_layout(&base->obj);
        EXPECT_EQ(lv_obj_get_style_width(inner, LV_PART_MAIN), LV_PCT(100));
        EXPECT_EQ(lv_obj_get_width(inner), 40);
        EXPECT_EQ(lv_obj_get_style_height(inner, LV_PART_MAIN), LV_SIZE_CONTENT);

        /* (text width + 3 spaces) x 60000 / rate. */
        label_set_text(label, "Focus");
        const lv_font_t* font = lv_obj_get_style_text_font(inner, LV_PART_MAIN);
        // At a rate of 600 the formula gives 60000 / 600 = 100 per pixel, hence the factor 100
        // below. A text and gap of 26 pixels together would give 2600. The rate divides 60000
        // evenly, so rounding plays no part in the comparison.
        int32_t expected = lv_text_get_width("Focus", 5, font, 0) + 3 * lv_font_get_glyph_width(font, ' ', 0);
        EXPECT_EQ(label_calculate_scroll_duration(label, 600), (uint32_t)(expected * 100));

        /* A font used by this label only goes when the label goes. */
        FontRegistry* registry = static_cast<FontRegistry*>(tizo_record_open(RECORD_FONT_REGISTRY));
        const char* bold_path = "/ext/shared/fonts/mivo_bold_7.font";
        const char* condensed_path = "/ext/shared/fonts/mivo_condensed_7.font";
        label_set_font(label, bold_path);
        EXPECT_NE(lv_obj_get_style_text_font(inner, LV_PART_MAIN), &lv_font_mivo_regular_5);
        label_set_font(label, condensed_path);
        /* Each font given back was the last use of it: loading it again reads its file. */
        auto reloads = [&](const char* path) {
            // Counts file opens around one load and its matching unload. A rise means the registry
            // no longer held the font and had to read it; no rise means somebody still uses it.
            // The pair is balanced, so the probe leaves the label's own use of the font in place.
            int opens = lvgl_test_host_drive_opens();
            font_registry_unload_font(registry, font_registry_load_font(registry, path));
            return lvgl_test_host_drive_opens() > opens;
        };
        // The label moved from the bold to the condensed font, so the bold one has been given back
        // while the condensed one is still held. The condensed font must be read again after
        // label_free(), which is why the same probe is repeated there with the opposite result.
        EXPECT_TRUE(reloads(bold_path));
        EXPECT_FALSE(reloads(condensed_path));
        label_free(label);
        EXPECT_TRUE(reloads(condensed_path));
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(WidgetModules, ImageSourcesAndErrorIcon) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        /* The fonts are loaded by now; "/ext" becomes the build's test pictures. */
        lvgl_test_host_drive("/ext", TAVRIK_TEST_ASSETS_DIR);
        Image* image = image_alloc(main_root(gui, GuiDisplayIdBack));
        lv_obj_t* inner = lv_obj_get_child(&image_get_base(image)->obj, 0);
        auto size = [&]() {
            // LVGL works sizes out lazily. Without this pass the getters would return the size
            // from before the last source change.
            lv_obj_update_layout(inner);
            return std::make_pair(lv_obj_get_width(inner), lv_obj_get_height(inner));
        };
        EXPECT_TRUE(image_set_source(image, "/ext/image/test_rgb565_12x8.image"));
        EXPECT_EQ(size(), std::make_pair(12, 8));
        // A source that cannot be used returns false and replaces the earlier 12x8 picture with
        // the 9x9 icon, so the old picture does not linger. The next good source brings the image
        // back from the error state, here at 10x6.
        EXPECT_FALSE(image_set_source(image, "/ext/image/picture.bin"));
        EXPECT_EQ(size(), std::make_pair(9, 9)); /* the error icon */
        EXPECT_TRUE(image_set_source_no_cache(image, "/ext/image/test_i4_10x6.image"));
        EXPECT_EQ(size(), std::make_pair(10, 6));
        EXPECT_FALSE(image_set_source_no_cache(image, "/ext/missing.png"));
        EXPECT_EQ(size(), std::make_pair(9, 9));
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(WidgetModules, MenuFocusKeysAndRows) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        calls.clear();
        Menu* menu = menu_alloc(main_root(gui, GuiDisplayIdBack));
        Widget* base = menu_get_base(menu);
        EXPECT_EQ(menu_get_selected_item_index(menu), 0u); /* empty: the row count */
        EXPECT_TRUE(feed(base, InputKeyOk)); /* nothing to call */
        // The numbers 10 to 40 are what the callback receives; selection goes by row position, 0
        // to 3. They differ on purpose in this test, so a mix-up of the two shows in the recorded
        // calls.
        menu_add_item(menu, "Timer", "/ext/none.png", nullptr, 10, record_index, nullptr);
        menu_add_item(menu, "Wi-Fi", "/ext/none.png", "", 20, record_index, nullptr);
        menu_add_item(menu, "Sound", "/ext/none.png", "On", 30, record_index, nullptr);
        menu_add_item(menu, "About", "/ext/none.png", nullptr, 40, nullptr, nullptr);

        /* Rows: icon, label, sub-label, arrow. A null sub-label shows neither; an empty one
         * the arrow only. */
        EXPECT_TRUE(hidden(child(base, 0, 2)) && hidden(child(base, 0, 3)));
        EXPECT_TRUE(hidden(child(base, 1, 2)));
        EXPECT_FALSE(hidden(child(base, 1, 3)));
        EXPECT_STREQ(text_of(child(base, 1, 3)), ">");
        EXPECT_FALSE(hidden(child(base, 2, 2)));
        EXPECT_STREQ(text_of(child(base, 2, 2)), "On");

        // Up raises the row number: two presses go from row 0 to row 2. Start then calls with 30,
        // Down goes back to row 1 and Ok calls with 20, which gives the recorded 30, 20.
        EXPECT_TRUE(feed(base, InputKeyUp));
        EXPECT_TRUE(feed(base, InputKeyUp));
        EXPECT_EQ(menu_get_selected_item_index(menu), 2u);
        EXPECT_TRUE(focused(child(base, 2, 0)) && focused(child(base, 2, 2)) && focused(child(base, 2, 3)));
        // The focused state is set on the parts of a row, so moving on has to clear it from the
        // parts of the row that was left as well.
        EXPECT_FALSE(focused(child(base, 1, 0)) || focused(child(base, 1, 3)));
        EXPECT_TRUE(feed(base, InputKeyStart));
        EXPECT_TRUE(feed(base, InputKeyDown));
        EXPECT_TRUE(feed(base, InputKeyOk));
        EXPECT_EQ(calls, (std::vector<uint32_t>{30, 20}));

        /* No wrap at either end; other keys and other types pass. */
        EXPECT_TRUE(feed(base, InputKeyDown));
        EXPECT_TRUE(feed(base, InputKeyDown));
        EXPECT_EQ(menu_get_selected_item_index(menu), 0u);
        menu_set_selected_item_index(menu, 3);
        EXPECT_TRUE(feed(base, InputKeyUp));
        EXPECT_EQ(menu_get_selected_item_index(menu), 3u);
        // Ok on the last row is used although its callback is null. The size of the recorded list,
        // still 2 below, shows that nothing was called.
        EXPECT_TRUE(feed(base, InputKeyOk)); /* a row without a callback */
        EXPECT_FALSE(feed(base, InputKeyBack));
        EXPECT_FALSE(feed(base, InputKeyUp, InputTypeLong));
        EXPECT_EQ(calls.size(), 2u);

        /* The back theme does not snap: the row is scrolled to the top. */
        widget_set_height(base, 30);
        for(int i = 0; i < 4; i++) menu_add_item(menu, "More", "/ext/none.png", nullptr, 50, nullptr, nullptr);
        menu_set_selected_item_index(menu, 2);
        lv_obj_t* third = lv_obj_get_child(&base->obj, 2);
        // Checked first so that the comparison below means something: if the third row sat at 0,
        // an unscrolled list would pass as well.
        EXPECT_GT(lv_obj_get_y(third), 0);
        EXPECT_EQ(lv_obj_get_scroll_y(&base->obj), lv_obj_get_y(third));
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(WidgetModules, SubmenuSelectsByStoredIndex) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        calls.clear();
        Submenu* submenu = submenu_alloc(main_root(gui, GuiDisplayIdFront));
        Widget* base = submenu_get_base(submenu);
        // Rows 0, 1 and 2 store the indexes 3, 7 and 1. Unlike the menu, selecting here looks for
        // the stored index, so 7 selects row 1, and no row stores 5.
        for(uint32_t index : {3u, 7u, 1u}) submenu_add_item(submenu, "Row", index, record_index, nullptr);
        EXPECT_STREQ(text_of(child(base, 0, 0)), ">");
        submenu_set_selected_item_index(submenu, 7);
        EXPECT_TRUE(focused(child(base, 1, 0)));
        EXPECT_FALSE(focused(child(base, 1, 1))); /* the cursor only */
        submenu_set_selected_item_index(submenu, 5); /* unknown: nothing */
        EXPECT_TRUE(focused(child(base, 1, 0)));
        // From row 1 the first Up goes to row 2 and the second stays there, so Ok reports 1. Down
        // returns to row 1 and Start reports 7. The repeated Ok is passed on and adds no call.
        EXPECT_TRUE(feed(base, InputKeyUp));
        EXPECT_TRUE(feed(base, InputKeyUp));
        EXPECT_TRUE(feed(base, InputKeyOk));
        EXPECT_TRUE(feed(base, InputKeyDown));
        EXPECT_TRUE(feed(base, InputKeyStart));
        EXPECT_FALSE(feed(base, InputKeyOk, InputTypeRepeat));
        EXPECT_EQ(calls, (std::vector<uint32_t>{1, 7}));
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(WidgetModules, DialogOptionsAndLayoutPerTheme) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        std::vector<uint8_t> chosen;
        // The callback takes no captures and gets the vector through its context, so the choices
        // of both dialogs gather in one list that outlives each dialog.
        auto on_choice = [](uint8_t index, void* context) {
            static_cast<std::vector<uint8_t>*>(context)->push_back(index);
        };
        for(GuiDisplayId display : {GuiDisplayIdFront, GuiDisplayIdBack}) {
            Dialog* dialog = dialog_alloc(main_root(gui, display));
            Widget* base = dialog_get_base(dialog);
            lv_obj_t* text_cont = lv_obj_get_child(&base->obj, 0);
            lv_obj_t* options = lv_obj_get_child(&base->obj, 1);
            lv_obj_t* sub = lv_obj_get_child(text_cont, 1);
            EXPECT_TRUE(hidden(sub));
            dialog_set_text_sub(dialog, "second line");
            EXPECT_FALSE(hidden(sub));
            EXPECT_EQ(lv_label_get_long_mode(sub), LV_LABEL_LONG_DOT);
            dialog_set_text_sub(dialog, nullptr);
            EXPECT_TRUE(hidden(sub));
            // On the back display the texts flow in a row and the options take the full width
            // below them. On the front display the texts stack in a column of full height and the
            // options are as wide as their content.
            bool column = display == GuiDisplayIdBack;
            EXPECT_EQ(lv_obj_get_style_flex_flow(text_cont, LV_PART_MAIN), column ? LV_FLEX_FLOW_ROW : LV_FLEX_FLOW_COLUMN);
            EXPECT_EQ(lv_obj_get_style_width(options, LV_PART_MAIN), column ? LV_PCT(100) : LV_SIZE_CONTENT);
            EXPECT_EQ(lv_obj_get_style_height(text_cont, LV_PART_MAIN), column ? LV_SIZE_CONTENT : LV_PCT(100));

            dialog_set_options(dialog, "Keep", "Delete");
            dialog_set_callback(dialog, on_choice, &chosen);
            lv_obj_t* option_1 = lv_obj_get_child(options, 1);
            // Up selects option 1, a second Up stays there, and Ok reports 1. After option 0 is
            // selected from code, Start reports 0, and Down at the lower end is used without a
            // change. Two displays therefore give 1, 0, 1, 0.
            EXPECT_TRUE(feed(base, InputKeyUp));
            EXPECT_TRUE(focused(lv_obj_get_child(option_1, 0)) && focused(lv_obj_get_child(option_1, 1)));
            EXPECT_STREQ(text_of(lv_obj_get_child(option_1, 1)), "Delete");
            EXPECT_TRUE(feed(base, InputKeyUp)); /* no wrap */
            EXPECT_TRUE(feed(base, InputKeyOk));
            dialog_select_option(dialog, 0);
            EXPECT_TRUE(feed(base, InputKeyStart));
            EXPECT_TRUE(feed(base, InputKeyDown));
            EXPECT_FALSE(feed(base, InputKeyBack));
            dialog_free(dialog);
        }
        EXPECT_EQ(chosen, (std::vector<uint8_t>{1, 0, 1, 0}));
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(WidgetModules, FlexContainersAndProgressBar) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        Widget* root = main_root(gui, GuiDisplayIdBack);
        FlexBox* box = flex_box_alloc(root);
        // The flow has to be set before the spacing: MisuseCrashes shows the spacing call failing
        // its check on a newly allocated box. With a column flow the spacing lands in the row
        // padding, the gap between items stacked vertically.
        flex_box_set_flow(box, FlexBoxFlowColumn);
        flex_box_set_spacing(box, 5);
        flex_box_set_align(box, FlexBoxAlignCenter, FlexBoxAlignEnd);
        lv_obj_t* box_obj = &flex_box_get_base(box)->obj;
        EXPECT_EQ(lv_obj_get_style_pad_row(box_obj, LV_PART_MAIN), 5);
        EXPECT_EQ(lv_obj_get_style_flex_main_place(box_obj, LV_PART_MAIN), LV_FLEX_ALIGN_CENTER);
        EXPECT_EQ(lv_obj_get_style_flex_cross_place(box_obj, LV_PART_MAIN), LV_FLEX_ALIGN_END);

        FlexLayout* row = flex_layout_alloc(root, FlexLayoutTypeRow);
        Widget* row_base = flex_layout_get_base(row);
        Widget* a = widget_alloc(row_base);
        lv_obj_t* plain = lv_obj_create(&row_base->obj);
        // A row layout stretches its children across the row to full height. This holds for a
        // widget and also for a bare LVGL object created directly on the layout's object.
        EXPECT_EQ(lv_obj_get_style_height(&a->obj, LV_PART_MAIN), LV_PCT(100));
        EXPECT_EQ(lv_obj_get_style_height(plain, LV_PART_MAIN), LV_PCT(100));
        flex_layout_set_spacing(row, 3);
        EXPECT_EQ(lv_obj_get_style_pad_column(&row_base->obj, LV_PART_MAIN), 3);
        Widget* nested = widget_alloc(a);
        // The grow factor is set for direct children. The nested widget belongs to a, so the call
        // leaves its factor at 0, while the same call for a itself takes effect.
        flex_layout_set_child_widget_grow(row, nested, 2); /* not its own child */
        flex_layout_set_child_widget_grow(row, a, 2);
        EXPECT_EQ(lv_obj_get_style_flex_grow(&nested->obj, LV_PART_MAIN), 0);
        EXPECT_EQ(lv_obj_get_style_flex_grow(&a->obj, LV_PART_MAIN), 2);
        FlexLayout* column = flex_layout_alloc(root, FlexLayoutTypeColumn);
        EXPECT_EQ(lv_obj_get_style_width(&widget_alloc(flex_layout_get_base(column))->obj, LV_PART_MAIN), LV_PCT(100));

        ProgressBar* bar = progress_bar_alloc(root);
        Widget* bar_base = progress_bar_get_base(bar);
        widget_set_width(bar_base, 100);
        widget_set_height(bar_base, 6);
        // The fill is a share of the bar's width: 150 % of 100 pixels is 150 pixels, wider than
        // the bar itself. A caller that wants the fill to end at the bar's edge has to limit the
        // value first.
        progress_bar_set_value(bar, 150); /* not clamped */
        lv_obj_update_layout(&bar_base->obj);
        lv_obj_t* fill = lv_obj_get_child(&bar_base->obj, 0);
        EXPECT_EQ(lv_obj_get_class(fill), &progress_bar_fill_lvgl_class);
        EXPECT_EQ(lv_obj_get_width(fill), 150);
        EXPECT_EQ(lv_obj_get_height(fill), 6);
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* A module's free deletes its object with what it created under it, and only that: the
 * firmware heap is back where it was and the sibling stays. */
TEST(WidgetModules, FreeTakesOnlyItsOwnObjectOffTheParent) {
    /* The animated menu's player reads its files through storage. */
    TizoTestResult r = run_gui_with_storage([](Gui* gui) {
        gui_lock(gui);
        // Each entry allocates a module under the given parent and frees it at once. Whatever is
        // still there afterwards was left behind by that module, and the name tells which one.
        expect_free_takes_only_its_object(main_root(gui, GuiDisplayIdBack), {
            {"anim_menu", [](Widget* p) { anim_menu_free(anim_menu_alloc(p)); }},
            {"nav_bar", [](Widget* p) { nav_bar_free(nav_bar_alloc(p)); }},
            {"overlap_fader", [](Widget* p) { overlap_fader_free(overlap_fader_alloc(p)); }},
            {"progress_bar", [](Widget* p) { progress_bar_free(progress_bar_alloc(p)); }},
            {"qr_code", [](Widget* p) { qr_code_free(qr_code_alloc(p)); }},
            {"snap_image", [](Widget* p) { snap_image_free(snap_image_alloc(p)); }},
        });
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(WidgetModules, NavBarBreadcrumbs) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        NavBar* bar = nav_bar_alloc(main_root(gui, GuiDisplayIdBack));
        lv_obj_t* obj = &nav_bar_get_base(bar)->obj;
        lv_obj_t* image = lv_obj_get_child(obj, 0);
        lv_obj_t* header = lv_obj_get_child(obj, 1);
        lv_obj_t* crumbs = lv_obj_get_child(obj, 2);
        // The bar shows either the header or the breadcrumbs. With no location pushed the header
        // is visible, and the image stays hidden until it has a source.
        EXPECT_TRUE(hidden(image) && hidden(crumbs) && !hidden(header));
        nav_bar_set_header_text(bar, "Settings");
        EXPECT_STREQ(text_of(header), "Settings");
        nav_bar_set_header_text(bar, nullptr);
        EXPECT_STREQ(text_of(header), "");
        nav_bar_set_header_image(bar, "/ext/none.png");
        EXPECT_FALSE(hidden(image));
        nav_bar_set_header_image(bar, nullptr);
        EXPECT_TRUE(hidden(image));
        EXPECT_EQ(lv_image_get_src(image), nullptr);

        nav_bar_push_location(bar, "Settings");
        // The last location is wrapped in LVGL's recolor markup, "#RRGGBB text#", and those before
        // it are plain. Pushing a second location therefore has to rebuild the text to take the
        // markup off the first.
        EXPECT_STREQ(text_of(crumbs), "> #FFFFFF Settings #");
        nav_bar_push_location(bar, "Wi-Fi");
        EXPECT_STREQ(text_of(crumbs), "> Settings > #FFFFFF Wi-Fi #");
        // Without recolor switched on, the label would show the hash signs and the colour code as
        // text.
        EXPECT_TRUE(lv_label_get_recolor(crumbs));
        EXPECT_TRUE(hidden(header) && !hidden(crumbs));
        nav_bar_pop_location(bar);
        nav_bar_pop_location(bar);
        EXPECT_TRUE(!hidden(header) && hidden(crumbs));

        /* Backing out once more than was pushed is harmless. */
        EXPECT_EQ(tizo_test_log_so_far().find("No location to pop"), std::string::npos);
        nav_bar_pop_location(bar);
        EXPECT_NE(tizo_test_log_so_far().find("No location to pop"), std::string::npos);
        EXPECT_TRUE(!hidden(header) && hidden(crumbs));
        // Reset leaves the bar as if nothing had been pushed, whatever the depth, and so brings
        // the header back without a pop.
        nav_bar_push_location(bar, "Sound");
        nav_bar_reset_location(bar);
        EXPECT_TRUE(!hidden(header) && hidden(crumbs));
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

namespace {

// Keeps the value at each callback. The length of the list counts the calls, so a callback that
// repeats an unchanged value is visible too.
struct Changes {
    std::vector<int32_t> values;
};

// The callback is given the item and not the value, so the value is read back from the item. It
// must already be the new one by the time the callback runs.
void record_change(VarItem* item, void* context) {
    static_cast<Changes*>(context)->values.push_back(var_item_get_value(item));
}

// Treats the item pointer as the LVGL object of its row, so the item has to begin with that
// object. Child 2 of the row is the editor, which holds an arrow, the text and another arrow, in
// that order.
lv_obj_t* editor_text(VarItem* item) {
    return lv_obj_get_child(lv_obj_get_child(reinterpret_cast<lv_obj_t*>(item), 2), 1);
}

// 0 gives the arrow before the text, which is disabled at the minimum; other values give the one
// after it, disabled at the maximum.
lv_obj_t* editor_arrow(VarItem* item, int32_t which) {
    return lv_obj_get_child(lv_obj_get_child(reinterpret_cast<lv_obj_t*>(item), 2), which == 0 ? 0 : 2);
}

} // namespace

TEST(WidgetModules, VarItemTexts) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        VarItemList* list = var_item_list_alloc(main_root(gui, GuiDisplayIdBack));
        VarItem* time = var_item_list_add_timebox(list, "Work", 5, 1440, 5, nullptr, nullptr);
        struct Case {
            int32_t value;
            const char* text;
        };
        // Below 60 the text is in minutes, whole hours show as "h", and the rest as hours and
        // two-digit minutes: 65 = 1 x 60 + 5 gives "1:05". 5000 is above the maximum and is cut to
        // 1440 = 24 x 60, hence "24 h".
        for(const Case& c : {Case{5, "5 m"}, Case{45, "45 m"}, Case{60, "1 h"}, Case{65, "1:05"}, Case{90, "1:30"},
                Case{120, "2 h"}, Case{5000, "24 h"}}) {
            var_item_set_value(time, c.value);
            EXPECT_STREQ(text_of(editor_text(time)), c.text) << c.value;
        }
        // A new item starts at its minimum, here -10. The unit follows after a space; with a null
        // unit, as in the next item, the space goes too.
        VarItem* spin = var_item_list_add_spinbox(list, "Volume", "%", -10, 90, 10, nullptr, nullptr);
        EXPECT_STREQ(text_of(editor_text(spin)), "-10 %");
        VarItem* plain = var_item_list_add_spinbox(list, "Count", nullptr, 0, 10, 1, nullptr, nullptr);
        var_item_set_value(plain, 7);
        EXPECT_STREQ(text_of(editor_text(plain)), "7");
        const char* const choices[] = {"Low", "Mid", "High"};
        VarItem* selector = var_item_list_add_selector(list, "Level", nullptr, choices, 3, nullptr, nullptr);
        EXPECT_STREQ(text_of(editor_text(selector)), "Low");
        var_item_set_value(selector, 2);
        EXPECT_STREQ(text_of(editor_text(selector)), "High");
        // The value 2 is the last of three choices and so the maximum, which this flag shows as
        // infinity. Setting the other flag replaces the first: 2 is not the minimum, and the name
        // of the choice returns.
        var_item_set_flags(selector, VAR_ITEM_FLAG_INFINITE_AT_MAX);
        EXPECT_STREQ(text_of(editor_text(selector)), "∞");
        var_item_set_flags(selector, VAR_ITEM_FLAG_INFINITE_AT_MIN);
        EXPECT_STREQ(text_of(editor_text(selector)), "High");
        const VarItemKeyValue table[] = {{"1 min", 60}, {"5 min", 300}, {"Never", 0}};
        VarItem* kv = var_item_list_add_selector_key_value(list, "Sleep", "later", table, 3, nullptr, nullptr);
        EXPECT_STREQ(text_of(editor_text(kv)), "1 min later");
        // The item's value is the position in the table, not the number stored there: 300 is found
        // at position 1. 42 is in no entry, and the item falls to position 2, the last.
        var_item_set_value_key_value(kv, table, 300);
        EXPECT_EQ(var_item_get_value(kv), 1);
        var_item_set_value_key_value(kv, table, 42); /* unknown: the last choice */
        EXPECT_EQ(var_item_get_value(kv), 2);
        VarItem* sw = var_item_list_add_switch(list, "Sound", nullptr, nullptr);
        EXPECT_STREQ(text_of(editor_text(sw)), "Off");
        var_item_set_value(sw, 1);
        EXPECT_STREQ(text_of(editor_text(sw)), "On");
        var_item_set_value(sw, 9); /* clamped */
        EXPECT_EQ(var_item_get_value(sw), 1);
        /* The arrows are disabled at the ends. */
        EXPECT_FALSE(lv_obj_has_state(editor_arrow(sw, 0), LV_STATE_DISABLED));
        EXPECT_TRUE(lv_obj_has_state(editor_arrow(sw, 1), LV_STATE_DISABLED));
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(WidgetModules, VarItemEditing) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        VarItemList* list = var_item_list_alloc(main_root(gui, GuiDisplayIdFront));
        Widget* base = var_item_list_get_base(list);
        // An empty list still uses Ok and Down, although there is no row to edit or to move to.
        EXPECT_TRUE(feed(base, InputKeyOk)); /* empty list: nothing to edit */
        EXPECT_TRUE(feed(base, InputKeyDown));
        Changes changes;
        VarItem* time = var_item_list_add_timebox(list, "Work", 5, 1440, 5, record_change, &changes);
        VarItem* odd = var_item_list_add_spinbox(list, "Odd", nullptr, 3, 13, 5, record_change, &changes);
        lv_obj_t* row = reinterpret_cast<lv_obj_t*>(time);

        EXPECT_FALSE(feed(base, InputKeyBack)); /* not editing: the application's */
        // Ok starts editing. The edited state takes the place of focus on the row and is also set
        // on its first part and its editor, so the styles can tell a selected row from one being
        // changed.
        EXPECT_TRUE(feed(base, InputKeyOk));
        EXPECT_TRUE(lv_obj_has_state(lv_obj_get_child(row, 2), LV_STATE_EDITED));
        EXPECT_TRUE(lv_obj_has_state(row, LV_STATE_EDITED) && !focused(row));
        EXPECT_TRUE(lv_obj_has_state(lv_obj_get_child(row, 0), LV_STATE_EDITED));
        EXPECT_TRUE(lv_obj_has_state(editor_arrow(time, 0), LV_STATE_DISABLED));
        // The item starts at its minimum of 5, so Down is used but changes nothing and must not
        // call the callback. The following Up goes to 10 and calls it once.
        EXPECT_TRUE(feed(base, InputKeyDown)); /* at min: nothing */
        EXPECT_TRUE(changes.values.empty());
        EXPECT_TRUE(feed(base, InputKeyUp));
        EXPECT_STREQ(text_of(editor_text(time)), "10 m");
        EXPECT_FALSE(lv_obj_has_state(editor_arrow(time, 0), LV_STATE_DISABLED));
        EXPECT_TRUE(feed(base, InputKeyOk)); /* leaves without the callback */
        EXPECT_TRUE(focused(row) && !lv_obj_has_state(row, LV_STATE_EDITED));
        EXPECT_FALSE(lv_obj_has_state(lv_obj_get_child(row, 2), LV_STATE_EDITED));
        EXPECT_EQ(changes.values, (std::vector<int32_t>{10}));

        /* Back while editing calls the callback, changed or not. */
        EXPECT_TRUE(feed(base, InputKeyStart));
        EXPECT_TRUE(feed(base, InputKeyBack));
        EXPECT_EQ(changes.values, (std::vector<int32_t>{10, 10}));

        /* A row whose bounds are not multiples of its step: Up goes to the next multiple and
         * stops at the maximum, Down to the one below and stops at the minimum. */
        EXPECT_TRUE(feed(base, InputKeyUp));
        EXPECT_TRUE(feed(base, InputKeyOk));
        std::vector<int32_t> seen;
        // The bounds 3 and 13 are accepted because their distance, 10, is a multiple of the step
        // 5. Four Ups give 3 to 5, 10, 13 and 13 again; four Downs give 10, 5, 3 and 3 again.
        for(int i = 0; i < 4; i++) {
            feed(base, InputKeyUp);
            seen.push_back(var_item_get_value(odd));
        }
        for(int i = 0; i < 4; i++) {
            feed(base, InputKeyDown);
            seen.push_back(var_item_get_value(odd));
        }
        EXPECT_EQ(seen, (std::vector<int32_t>{5, 10, 13, 13, 10, 5, 3, 3}));
        // The editor is still open here. Left and a long Up are passed on even so.
        EXPECT_FALSE(feed(base, InputKeyLeft));
        EXPECT_FALSE(feed(base, InputKeyUp, InputTypeLong));
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(WidgetModules, CanvasPixelsLinesAndClear) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        Canvas* canvas = canvas_alloc(main_root(gui, GuiDisplayIdFront), 8, 4);
        Widget* base = canvas_get_base(canvas);
        lv_obj_t* inner = lv_obj_get_child(&base->obj, 0);
        // Reads the canvas back row by row, so points come out sorted by y and then x, and the
        // expected lists have to be in that order. It looks at the red channel alone, so what is
        // drawn must contain red to be seen.
        auto lit = [&]() {
            std::vector<std::pair<int, int>> points;
            for(int y = 0; y < 4; y++)
                for(int x = 0; x < 8; x++)
                    if(lv_canvas_get_px(inner, x, y).red) points.push_back({x, y});
            return points;
        };
        canvas_set_line_color(canvas, Color{0, 0, 0xFF, 0xFF});
        // The step in y falls half way: with dx = 3 and dy = -1 the error starts at 2, is 1 at x =
        // 1, and there allows the move in y, which lights 2,1 and 3,1.
        canvas_draw_line(canvas, 0, 0, 3, 1);
        EXPECT_EQ(lit(), (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 1}, {3, 1}}));
        canvas_clear(canvas);
        // Drawn upwards and then from right to left. Both ends of a line are lit, whichever way it
        // runs.
        canvas_draw_line(canvas, 2, 3, 2, 0);
        canvas_draw_line(canvas, 7, 3, 5, 3);
        canvas_draw_pixel(canvas, 8, 0, Color{0, 0, 0xFF, 0xFF}); /* outside: nothing */
        canvas_draw_pixel(canvas, -1, 2, Color{0, 0, 0xFF, 0xFF});
        EXPECT_EQ(lit(), (std::vector<std::pair<int, int>>{{2, 0}, {2, 1}, {2, 2}, {2, 3}, {5, 3}, {6, 3}, {7, 3}}));

        /* Lines with ends off the canvas light what walking them step by step over the canvas
         * would, and far ends cost no more than near ones: a line scaled up a hundred million
         * times lights the pixels of the short one. */
        auto walked = [](int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
            // The reference is a plain integer line walk that visits every point, also those off
            // the canvas, and keeps the ones inside. Its time grows with the length of the line,
            // so it is used with short lines only; 64-bit numbers keep the doubled error far from
            // overflow.
            std::vector<std::pair<int, int>> points;
            int64_t dx = std::llabs(x2 - x1), dy = -std::llabs(y2 - y1);
            int64_t sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1, err = dx + dy;
            for(int64_t x = x1, y = y1;;) {
                if(x >= 0 && x < 8 && y >= 0 && y < 4) points.push_back({(int)x, (int)y});
                if(x == x2 && y == y2) break;
                int64_t e2 = 2 * err;
                if(e2 >= dy) err += dy, x += sx;
                if(e2 <= dx) err += dx, y += sy;
            }
            // The walk goes from the first end to the second, in any direction. Sorting by y and
            // then x puts the points in the order lit() returns them.
            std::sort(points.begin(), points.end(), [](auto a, auto b) { return std::pair(a.second, a.first) < std::pair(b.second, b.first); });
            return points;
        };
        // Among these are one line in both directions, steep and flat lines that cross the canvas,
        // a single point, one that ends just left of the canvas and one wholly below it, for which
        // both sides have to be empty.
        const int32_t lines[][4] = {
            {-5, -2, 12, 6}, {12, 6, -5, -2}, {-20, 3, 30, 0}, {3, -9, 5, 11}, {9, 9, -3, -1}, {-1, 0, 8, 3},
            {7, -3, 0, 7}, {4, 2, 4, 2}, {-7, 1, -1, 1}, {0, 5, 7, 5}, {100, -40, -60, 30},
        };
        for(const auto& l : lines) {
            canvas_clear(canvas);
            canvas_draw_line(canvas, l[0], l[1], l[2], l[3]);
            EXPECT_EQ(lit(), walked(l[0], l[1], l[2], l[3])) << l[0] << "," << l[1] << " to " << l[2] << "," << l[3];
        }
        const int32_t scaled[][4] = {{0, 0, 20, 9}, {0, 3, 21, -4}, {7, 0, -6, 19}, {0, 1, 20, 1}};
        for(const auto& l : scaled) {
            canvas_clear(canvas);
            // The scaled ends still fit 32 bits: the largest difference is 21, and 21 x 100000000
            // = 2100000000 is below 2147483647. A difference of 22 would overflow in the test
            // itself. The reference walks the short line.
            canvas_draw_line(canvas, l[0], l[1], l[0] + (l[2] - l[0]) * 100000000, l[1] + (l[3] - l[1]) * 100000000);
            EXPECT_EQ(lit(), walked(l[0], l[1], l[2], l[3])) << l[2] << "," << l[3] << " scaled";
        }
        canvas_clear(canvas);
        // The ends lie 4294967295 apart, more than a 32-bit difference can hold, so the drawing
        // code needs wider numbers to find the slope. The diagonal crosses the canvas at x = y,
        // and its four rows give four points.
        canvas_draw_line(canvas, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX);
        EXPECT_EQ(lit(), (std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 2}, {3, 3}}));
        canvas_clear(canvas);
        canvas_draw_line(canvas, 0, 2, 2000000000, 2);
        EXPECT_EQ(lit().size(), 8u);

        /* Away from the display's origin, clearing still clears every pixel of the canvas. */
        widget_set_pos(base, 30, 6);
        lv_obj_update_layout(&base->obj);
        // Filling uses its own colour, separate from the line colour set at the start. All 8 x 4 =
        // 32 pixels must be lit first, or the clear after it would prove nothing.
        canvas_set_fill_color(canvas, Color{0, 0, 0xFF, 0xFF});
        canvas_fill(canvas);
        EXPECT_EQ(lit().size(), 32u);
        canvas_clear(canvas);
        EXPECT_TRUE(lit().empty());

        /* Rectangles render at the outermost end. */
        canvas_draw_begin(canvas);
        canvas_draw_begin(canvas);
        canvas_draw_rect(canvas, 1, 1, 3, 2, true);
        canvas_draw_end(canvas);
        EXPECT_TRUE(lit().empty());
        canvas_draw_end(canvas);
        EXPECT_EQ(lit(), (std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {3, 1}, {1, 2}, {2, 2}, {3, 2}}));
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

namespace {

/* The board's real-time clock at a known second, advancing with virtual time. */
void clock_at(uint32_t hour, uint32_t minute, uint32_t second) {
    hal_test_board_up();
    tizo_hal_rtc_init();
    DateTimeMs now{};
    now.dt.date.year = 2026;
    now.dt.date.month = 3;
    now.dt.date.dayofmonth = 1;
    now.dt.time.hour = (uint8_t)hour;
    now.dt.time.minute = (uint8_t)minute;
    now.dt.time.second = (uint8_t)second;
    tizo_hal_rtc_set_datetime(&now);
}

} // namespace

TEST(WidgetModules, CountdownTexts) {
    HalTestDataDir data_dir;
    TizoTestResult r = run_gui([](Gui* gui) {
        clock_at(10, 0, 0);
        time_t now = (time_t)tizo_hal_rtc_get_timestamp();
        gui_lock(gui);
        Countdown* countdown = countdown_alloc(main_root(gui, GuiDisplayIdBack));
        lv_obj_t* label = lv_obj_get_child(&countdown_get_base(countdown)->obj, 0);
        struct Case {
            int64_t offset;
            CountdownDirection direction;
            CountdownShowHour hours;
            const char* text;
        };
        // Offsets are seconds from now. A moment already past shows 00:00 when counting down, and
        // its age when counting up. Hours are not folded into days: 30 x 3600 + 5 x 60 shows
        // 30:05:00. Kept in a byte, 300 hours would come out as 44.
        const Case cases[] = {
            {90, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero, "01:30"},
            {90, CountdownDirectionTimeLeft, CountdownShowHourAlways, "00:01:30"},
            {-90, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero, "00:00"},
            {-90, CountdownDirectionTimeSince, CountdownShowHourWhenNonZero, "01:30"},
            {30 * 3600 + 5 * 60, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero, "30:05:00"},
            /* Hours are not cut to a byte. */
            {300 * 3600, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero, "300:00:00"},
            {-(1000 * 3600 + 59), CountdownDirectionTimeSince, CountdownShowHourAlways, "1000:00:59"},
        };
        for(const Case& c : cases) {
            // Beginning again replaces the running countdown without a stop in between, and the
            // label is right at once, before a tick has passed.
            countdown_begin(countdown, now + c.offset, c.direction, c.hours);
            EXPECT_STREQ(text_of(label), c.text) << c.offset;
        }
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(WidgetModules, CountdownTicksAndCallsAtZero) {
    HalTestDataDir data_dir;
    TizoTestResult r = run_gui([](Gui* gui) {
        clock_at(10, 0, 0);
        time_t now = (time_t)tizo_hal_rtc_get_timestamp();
        int at_zero = 0;
        gui_lock(gui);
        Countdown* countdown = countdown_alloc(main_root(gui, GuiDisplayIdBack));
        lv_obj_t* label = lv_obj_get_child(&countdown_get_base(countdown)->obj, 0);
        // The counter lives on this body's stack and the countdown keeps its address, so the
        // countdown is freed before the body ends.
        countdown_set_callback(countdown, [](void* context) { ++*static_cast<int*>(context); }, &at_zero);
        countdown_begin(countdown, now + 3, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero);
        EXPECT_STREQ(text_of(label), "00:03");
        // The lock is let go around each wait and taken again before the label or the counter is
        // read. Held through the wait, it would keep the GUI from updating the countdown.
        gui_unlock(gui);
        // After 2.5 s two whole seconds are gone, so the label shows 1. The half second keeps the
        // check away from the moment of a tick.
        settle(2500); /* halfway through a second of the clock */
        gui_lock(gui);
        EXPECT_STREQ(text_of(label), "00:01");
        EXPECT_EQ(at_zero, 0);
        gui_unlock(gui);
        // Now 6.5 s have passed. Zero is reached at 3 s and the callback is called again at 4, 5
        // and 6 s, which makes four calls; three are accepted too.
        settle(4000); /* zero at 3 s, then once a second */
        gui_lock(gui);
        EXPECT_STREQ(text_of(label), "00:00");
        EXPECT_GE(at_zero, 3);
        EXPECT_LE(at_zero, 4);
        countdown_stop(countdown);
        int stopped_at = at_zero;
        gui_unlock(gui);
        settle(3000);
        gui_lock(gui);
        EXPECT_EQ(at_zero, stopped_at);
        /* Counting up from a past moment never calls it. */
        countdown_begin(countdown, now, CountdownDirectionTimeSince, CountdownShowHourWhenNonZero);
        gui_unlock(gui);
        settle(2000);
        gui_lock(gui);
        EXPECT_EQ(at_zero, stopped_at);
        EXPECT_STREQ(text_of(label), "00:11");
        countdown_free(countdown);
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Calls that break a module's rules have to stop the run with the given message; comparing the
// message tells the intended check from some other crash.
TEST(WidgetModules, MisuseCrashes) {
    struct Misuse {
        std::function<void(Widget*)> call;
        const char* message;
    };
    // Among the rules are a scroll rate above zero, values inside their enumeration, a selected
    // row that exists, an icon path for a menu item and a parent for a widget. The spinbox from 0
    // to 10 with step 3 fails because 10 leaves a remainder of 1.
    const std::vector<Misuse> misuses = {
        {[](Widget* root) { label_calculate_scroll_duration(label_alloc(root), 0); }, "tizo_check failed"},
        {[](Widget* root) { label_set_text_align(label_alloc(root), (TextAlign)4); }, "tizo_check failed"},
        {[](Widget* root) { flex_box_set_spacing(flex_box_alloc(root), 2); }, "tizo_check failed"},
        {[](Widget* root) { menu_set_selected_item_index(menu_alloc(root), 0); }, "tizo_check failed"},
        {[](Widget* root) { dialog_select_option(dialog_alloc(root), 2); }, "tizo_check failed"},
        {[](Widget* root) { menu_add_item(menu_alloc(root), "x", nullptr, nullptr, 0, nullptr, nullptr); },
            "tizo_check failed"},
        {[](Widget* root) { var_item_list_add_spinbox(var_item_list_alloc(root), "x", nullptr, 0, 10, 3, nullptr, nullptr); },
            "Step error: range must be evenly divisible"},
        {[](Widget* root) { var_item_list_add_timebox(var_item_list_alloc(root), "x", 5, 5, 0, nullptr, nullptr);
             // From 5 to 6 the range is 1, which a step of 0 cannot divide.
             var_item_list_add_timebox(var_item_list_alloc(root), "x", 5, 6, 0, nullptr, nullptr); },
            "Step error: range must be evenly divisible"},
        {[](Widget* root) { var_item_list_add_spinbox(var_item_list_alloc(root), "x", nullptr, 5, 4, 1, nullptr, nullptr); },
            "Range error: min > max"},
        {[](Widget* root) { var_item_list_add_selector(var_item_list_alloc(root), "x", nullptr, nullptr, 0, nullptr, nullptr); },
            "tizo_check failed"},
        {[](Widget* root) { canvas_draw_rect(canvas_alloc(root, 4, 4), 0, 0, 2, 2, false); }, "tizo_check failed"},
        {[](Widget* root) { canvas_draw_end(canvas_alloc(root, 4, 4)); }, "tizo_check failed"},
        {[](Widget* root) { canvas_alloc(root, 0, 4); }, "tizo_check failed"},
        {[](Widget* root) { countdown_begin(countdown_alloc(root), 0, (CountdownDirection)2, CountdownShowHourAlways); },
            "tizo_check failed"},
        {[](Widget*) { label_alloc(nullptr); }, "tizo_check failed"},
    };
    for(const Misuse& misuse : misuses) {
        // Every misuse gets a run of its own, since the crash ends it. The body takes the lock and
        // does not give it back, because the call is not expected to return.
        EXPECT_LVGL_CRASH(run_gui([&](Gui* gui) {
            gui_lock(gui);
            misuse.call(main_root(gui, GuiDisplayIdBack));
        }),
            misuse.message);
    }
}

TEST(WidgetModules, MirrorCardHidesPartsInPlace) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        MirrorCard* card = mirror_card_alloc(main_root(gui, GuiDisplayIdBack));
        lv_obj_t* obj = &mirror_card_get_base(card)->obj;
        lv_obj_t* header = lv_obj_get_child(obj, 0);
        lv_obj_t* mirror = lv_obj_get_child(obj, 1);
        lv_obj_t* footer = lv_obj_get_child(obj, 2);
        EXPECT_EQ(lv_obj_get_class(mirror), &display_mirror_lvgl_class);
        mirror_card_set_header_text(card, "ACTIVE");
        mirror_card_set_footer_primary_text(card, "25:00");
        mirror_card_set_footer_secondary_text(card, "left");
        EXPECT_STREQ(text_of(lv_obj_get_child(header, 1)), "ACTIVE");
        EXPECT_STREQ(text_of(lv_obj_get_child(footer, 0)), "25:00");
        // Coordinates are valid after a layout pass, so one is needed before each of the two
        // readings. Without the second, the mirror would seem unmoved simply because nothing had
        // been recalculated.
        lv_obj_update_layout(obj);
        lv_area_t before;
        lv_obj_get_coords(mirror, &before);
        /* The doubled front display inside a 1-pixel frame. */
        EXPECT_EQ(lv_area_get_width(&before), 146);
        EXPECT_EQ(lv_area_get_height(&before), 34);
        mirror_card_set_show_header(card, false);
        mirror_card_set_show_footer(card, false);
        // Parts are hidden by making their text and image transparent. LVGL's hidden flag would
        // take them out of the layout and let the mirror move up, which the comparison of y1 below
        // rules out.
        EXPECT_EQ(lv_obj_get_style_text_opa(lv_obj_get_child(header, 1), LV_PART_MAIN), LV_OPA_TRANSP);
        EXPECT_EQ(lv_obj_get_style_image_opa(lv_obj_get_child(header, 0), LV_PART_MAIN), LV_OPA_TRANSP);
        EXPECT_EQ(lv_obj_get_style_text_opa(lv_obj_get_child(footer, 1), LV_PART_MAIN), LV_OPA_TRANSP);
        lv_obj_update_layout(obj);
        lv_area_t after;
        lv_obj_get_coords(mirror, &after);
        EXPECT_EQ(after.y1, before.y1);
        mirror_card_set_show_header(card, true);
        EXPECT_EQ(lv_obj_get_style_text_opa(lv_obj_get_child(header, 1), LV_PART_MAIN), LV_OPA_COVER);
        mirror_card_free(card);
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}
