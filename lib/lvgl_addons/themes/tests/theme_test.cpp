// The two display themes: styles by exact class (a derived class gets its base class's rules only
// when it is theme-inheritable), focus looks, list snapping and the fonts from the registry.
// The classes of the widget modules are stood in for here by classes of the same names.
#include <gtest/gtest.h>

#include <font_registry.h>
#include <lvgl_testing.h>
#include <lvgl_themes.h>
#include <tizo.h>
#include <tizo_test.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

lv_obj_class_t make_class(const lv_obj_class_t* base, const char* name, bool inheritable = false) {
    lv_obj_class_t c = {};
    c.base_class = base;
    c.name = name;
    c.theme_inheritable = inheritable ? LV_OBJ_CLASS_THEME_INHERITABLE_TRUE : LV_OBJ_CLASS_THEME_INHERITABLE_FALSE;
    return c;
}

} // namespace

extern "C" {
// A const at namespace scope has internal linkage by default. Declaring it extern first makes the
// symbol visible to the themes; without that their weak reference would stay null and the rule
// would match nothing.
extern const lv_obj_class_t widget_lvgl_class;
const lv_obj_class_t widget_lvgl_class = make_class(&lv_obj_class, "widget");
extern const lv_obj_class_t label_lvgl_class;
const lv_obj_class_t label_lvgl_class = make_class(&widget_lvgl_class, "widget-label");
extern const lv_obj_class_t countdown_lvgl_class;
const lv_obj_class_t countdown_lvgl_class = make_class(&widget_lvgl_class, "widget-countdown", true);
extern const lv_obj_class_t menu_lvgl_class;
const lv_obj_class_t menu_lvgl_class = make_class(&widget_lvgl_class, "widget-menu");
extern const lv_obj_class_t menu_item_lvgl_class;
const lv_obj_class_t menu_item_lvgl_class = make_class(&lv_obj_class, "menu-item");
extern const lv_obj_class_t menu_icon_lvgl_class;
const lv_obj_class_t menu_icon_lvgl_class = make_class(&lv_image_class, "menu-icon");
}

namespace {

// Neither theme names this class and it is not inheritable, so it must get no style even though
// its base class has a rule.
const lv_obj_class_t derived_widget_class = make_class(&widget_lvgl_class, "widget-derived");

// The buffers start as 0x55, neither black nor white, so that a test finding zeros knows the
// pixels were drawn. They hold one full frame each: 72 * 16 * 3 = 3456 bytes of RGB888 and 160 *
// 80 = 12800 bytes of L8. The displays draw straight into them, so they must live until the
// library is stopped.
struct Displays {
    lv_display_t* front;
    lv_display_t* back;
    std::vector<uint8_t> front_buf = std::vector<uint8_t>(72 * 16 * 3, 0x55);
    std::vector<uint8_t> back_buf = std::vector<uint8_t>(160 * 80, 0x55);
};

// The pixels already lie in the test's buffer, so there is nothing to send. The display must still
// be told it is ready, or the next refresh would wait for the flush to end.
void flush_ready(lv_display_t* disp, const lv_area_t*, uint8_t*) {
    lv_display_flush_ready(disp);
}

lv_display_t* make_display(int32_t w, int32_t h, lv_color_format_t cf, std::vector<uint8_t>& buf, bool front) {
    lv_display_t* d = lv_display_create(w, h);
    lv_display_set_flush_cb(d, flush_ready);
    // Set before the buffers, because LVGL works out the row stride and the size it needs from the
    // colour format.
    lv_display_set_color_format(d, cf);
    lv_display_set_buffers(d, buf.data(), nullptr, (uint32_t)buf.size(), LV_DISPLAY_RENDER_MODE_DIRECT);
    const LvThemeFonts fonts = font_registry_theme_fonts(static_cast<FontRegistry*>(tizo_record_open(RECORD_FONT_REGISTRY)));
    // The active screen was created along with the display, before there was a theme. LVGL styles
    // the display's still empty screens when the theme is set, which is how they get their styles.
    // The fonts struct is a local here, as the theme needs it only while it is being allocated.
    lv_display_set_theme(d, front ? lv_theme_front_alloc(d, &fonts) : lv_theme_back_alloc(d, &fonts));
    return d;
}

/* Both displays with their themes, the fonts read from fonts_dir. */
TizoTestResult run_themes(const std::function<void(Displays&)>& body, std::string fonts_dir = lvgl_test_assets_dir()) {
    return tizo_test_run([&] {
        lvgl_test_library_start();
        // The drive has to be there before make_display, since allocating the themes loads their
        // font files.
        lvgl_test_host_drive("/ext", fonts_dir);
        font_registry_startup();
        Displays d;
        d.front = make_display(72, 16, LV_COLOR_FORMAT_RGB888, d.front_buf, true);
        d.back = make_display(160, 80, LV_COLOR_FORMAT_L8, d.back_buf, false);
        tizo_test_heap_mark();
        body(d);
        // Stopped while d is still in scope, because the displays point into its buffers.
        lvgl_test_library_stop();
    });
}

// Makes an object in the two steps a widget's own create function takes. The second step applies
// the theme of the parent's display and runs the constructors, so the choice of parent decides
// which theme styles the object.
lv_obj_t* create(const lv_obj_class_t* c, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(c, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// Drops the alpha byte that LVGL sets to 0xFF: 0xFFAAAAAA becomes 0xAAAAAA.
uint32_t hex(lv_color_t c) {
    return lv_color_to_u32(c) & 0xFFFFFF;
}

} // namespace

TEST(LvglThemes, ScreensAreBlackOnBothDisplays) {
    TizoTestResult r = run_themes([](Displays& d) {
        for(lv_display_t* disp : {d.front, d.back}) {
            lv_obj_t* screen = lv_display_get_screen_active(disp);
            // The screen style and the scrollbar style, which apply_rules gives an object without
            // a parent before it looks at the rules.
            EXPECT_EQ(screen->style_cnt, 2u);
            EXPECT_EQ(lv_obj_get_style_bg_opa(screen, LV_PART_MAIN), LV_OPA_COVER);
            EXPECT_EQ(hex(lv_obj_get_style_bg_color(screen, LV_PART_MAIN)), 0x000000u);
            EXPECT_EQ(hex(lv_obj_get_style_bg_color(screen, LV_PART_SCROLLBAR)), 0xFFFFFFu);
        }
        EXPECT_EQ(lv_obj_get_style_width(lv_display_get_screen_active(d.back), LV_PART_SCROLLBAR), 3);
        EXPECT_EQ(lv_obj_get_style_width(lv_display_get_screen_active(d.front), LV_PART_SCROLLBAR), 0);
        // With a null display LVGL refreshes each display at once. Black is all zero bytes in both
        // RGB888 and L8, so one stray 0x55 fails the comparison.
        lv_refr_now(nullptr);
        EXPECT_EQ(d.front_buf, std::vector<uint8_t>(d.front_buf.size(), 0));
        EXPECT_EQ(d.back_buf, std::vector<uint8_t>(d.back_buf.size(), 0));
    });
    // Checked after the run, since a body that stopped early would otherwise pass on the
    // expectations it never reached.
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(LvglThemes, ClassesAreMatchedExactly) {
    struct Case {
        const char* what;
        const lv_obj_class_t* cls;
        uint32_t front_styles;
        uint32_t back_styles;
    };
    // The counts are the non-empty style entries of the matching rule. Countdown adds up two
    // rules: on the front 1 from widget and 2 of its own make 3, on the back 2 and 2 make 4. A
    // change to a rule table changes these numbers.
    const Case cases[] = {
        {"plain object: normal, scrollbar", &lv_obj_class, 2, 2},
        {"widget: normal (and the scrollbar on the back)", &widget_lvgl_class, 1, 2},
        {"label, derived from widget: its own rules only", &label_lvgl_class, 1, 2},
        {"a widget class the themes do not name gets nothing", &derived_widget_class, 0, 0},
        {"countdown is theme-inheritable: widget's rules, then its own", &countdown_lvgl_class, 3, 4},
        {"a library label is any other class", &lv_label_class, 0, 0},
        {"bar: normal, focused indicator", &lv_bar_class, 2, 2},
    };
    TizoTestResult r = run_themes([&](Displays& d) {
        for(const Case& c : cases) {
            lv_obj_t* front = create(c.cls, lv_display_get_screen_active(d.front));
            lv_obj_t* back = create(c.cls, lv_display_get_screen_active(d.back));
            EXPECT_EQ(front->style_cnt, c.front_styles) << c.what;
            EXPECT_EQ(back->style_cnt, c.back_styles) << c.what;
        }
        // The counts alone would not show which rule matched: on the back label and widget both
        // have two styles, so the text colours tell them apart.
        lv_obj_t* label = create(&label_lvgl_class, lv_display_get_screen_active(d.back));
        EXPECT_EQ(hex(lv_obj_get_style_text_color(label, LV_PART_MAIN)), 0xFFFFFFu);
        lv_obj_t* widget = create(&widget_lvgl_class, lv_display_get_screen_active(d.back));
        EXPECT_EQ(hex(lv_obj_get_style_text_color(widget, LV_PART_MAIN)), 0xAAAAAAu);
        lv_obj_t* front_widget = create(&widget_lvgl_class, lv_display_get_screen_active(d.front));
        EXPECT_EQ(hex(lv_obj_get_style_text_color(front_widget, LV_PART_MAIN)), 0x666666u);
        lv_obj_t* bar = create(&lv_bar_class, lv_display_get_screen_active(d.front));
        EXPECT_EQ(hex(lv_obj_get_style_text_color(bar, LV_PART_INDICATOR)), 0xFFFFFFu);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(LvglThemes, FocusedRowsInvertOnTheBackAndShowTheirPartsOnTheFront) {
    TizoTestResult r = run_themes([](Displays& d) {
        lv_obj_t* item = create(&menu_item_lvgl_class, lv_display_get_screen_active(d.back));
        EXPECT_EQ(lv_obj_get_style_bg_opa(item, LV_PART_MAIN), LV_OPA_TRANSP);
        EXPECT_EQ(hex(lv_obj_get_style_text_color(item, LV_PART_MAIN)), 0xAAAAAAu);
        EXPECT_EQ(lv_obj_get_style_radius(item, LV_PART_MAIN), 4);
        // The styles were all added at creation. The state only changes which selectors match, so
        // the new look can be read without a refresh.
        lv_obj_add_state(item, LV_STATE_FOCUSED);
        EXPECT_EQ(lv_obj_get_style_bg_opa(item, LV_PART_MAIN), LV_OPA_COVER);
        EXPECT_EQ(hex(lv_obj_get_style_bg_color(item, LV_PART_MAIN)), 0xFFFFFFu);
        EXPECT_EQ(hex(lv_obj_get_style_text_color(item, LV_PART_MAIN)), 0x000000u);

        lv_obj_t* icon = create(&menu_icon_lvgl_class, lv_display_get_screen_active(d.front));
        // Hidden by the transparent style, whose image opacity the menu_icon style overrides once
        // the icon is focused. The more specific state wins, although transparent was added after
        // it.
        EXPECT_EQ(lv_obj_get_style_image_opa(icon, LV_PART_MAIN), LV_OPA_TRANSP);
        EXPECT_EQ(lv_obj_get_style_margin_right(icon, LV_PART_MAIN), 2);
        lv_obj_add_state(icon, LV_STATE_FOCUSED);
        EXPECT_EQ(lv_obj_get_style_image_opa(icon, LV_PART_MAIN), LV_OPA_COVER);

        lv_obj_t* front_item = create(&menu_item_lvgl_class, lv_display_get_screen_active(d.front));
        lv_obj_add_state(front_item, LV_STATE_FOCUSED);
        // Unlike on the back, focus adds no background here and only turns the text white.
        EXPECT_EQ(lv_obj_get_style_bg_opa(front_item, LV_PART_MAIN), LV_OPA_TRANSP);
        EXPECT_EQ(hex(lv_obj_get_style_text_color(front_item, LV_PART_MAIN)), 0xFFFFFFu);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(LvglThemes, FrontListsSnapTheFocusedRowToTheCentre) {
    TizoTestResult r = run_themes([](Displays& d) {
        lv_obj_t* front = create(&menu_lvgl_class, lv_display_get_screen_active(d.front));
        lv_obj_t* back = create(&menu_lvgl_class, lv_display_get_screen_active(d.back));
        EXPECT_EQ(lv_obj_get_scroll_snap_y(front), LV_SCROLL_SNAP_CENTER);
        // The front rule for this class has no styles at all and only sets the snapping, so a
        // count of 0 does not mean that no rule matched.
        EXPECT_EQ(front->style_cnt, 0u);
        EXPECT_EQ(lv_obj_get_scroll_snap_y(back), LV_SCROLL_SNAP_NONE);
        EXPECT_EQ(lv_obj_get_style_pad_right(back, LV_PART_MAIN), 8);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(LvglThemes, FontsComeFromTheRegistry) {
    TizoTestResult r = run_themes([](Displays& d) {
        lv_theme_t* back = lv_display_get_theme(d.back);
        lv_theme_t* front = lv_display_get_theme(d.front);
        // The back theme asks for this font by its path and still gets the built-in object. The
        // checks for inequality below show that the larger fonts were really loaded and did not
        // fall back to it.
        EXPECT_EQ(back->font_small, &lv_font_mivo_regular_5);
        EXPECT_NE(back->font_normal, &lv_font_mivo_regular_5);
        EXPECT_NE(back->font_large, &lv_font_mivo_regular_5);
        EXPECT_NE(back->font_normal, back->font_large);
        EXPECT_EQ(front->font_small, &lv_font_mivo_regular_5);
        EXPECT_EQ(front->font_normal, &lv_font_mivo_regular_5);
        EXPECT_NE(front->font_large, &lv_font_mivo_regular_5);
        /* The registry hands out the object the theme holds. */
        FontRegistry* registry = static_cast<FontRegistry*>(tizo_record_open(RECORD_FONT_REGISTRY));
        EXPECT_EQ(font_registry_load_font(registry, "/ext/shared/fonts/mivo_regular_9.font"), back->font_normal);
        EXPECT_EQ(font_registry_load_font(registry, "/ext/shared/fonts/mivo_regular_7.font"), front->font_large);
        lv_obj_t* widget = create(&widget_lvgl_class, lv_display_get_screen_active(d.back));
        EXPECT_EQ(lv_obj_get_style_text_font(widget, LV_PART_MAIN), back->font_normal);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(LvglThemes, AMissingFontFallsBackToTheBuiltInFont) {
    // An array and not a pointer to a literal, because mkdtemp writes the directory's name over
    // the X characters.
    char dir[] = "/tmp/lvgl_themes_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    TizoTestResult r = run_themes(
        [](Displays& d) {
            lv_theme_t* back = lv_display_get_theme(d.back);
            EXPECT_EQ(back->font_normal, &lv_font_mivo_regular_5);
            EXPECT_EQ(back->font_large, &lv_font_mivo_regular_5);
            lv_obj_t* widget = create(&widget_lvgl_class, lv_display_get_screen_active(d.back));
            EXPECT_EQ(lv_obj_get_style_text_font(widget, LV_PART_MAIN), &lv_font_mivo_regular_5);
        },
        dir);
    // Removes only an empty directory, which this one is, as the test puts no font files in it.
    rmdir(dir);
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("Font \"/ext/shared/fonts/mivo_regular_9.font\" failed to load, using default"),
        std::string::npos);
}
