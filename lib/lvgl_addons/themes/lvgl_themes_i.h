/* What both themes share: the classes they style, declared weak so the themes link before (and
 * without) the widget modules that define them; a class that is not linked has no objects, and
 * its null address matches no object. The classes are listed in theme_classes.h, where a test
 * that links every widget module names each one strongly: a class renamed or gone fails it. */
#pragma once

#include <lvgl.h>

#include "lvgl_themes.h"
#include "theme_classes.h"

#define THEME_FONT_REGULAR_5 "/ext/shared/fonts/mivo_regular_5.font"
#define THEME_FONT_REGULAR_7 "/ext/shared/fonts/mivo_regular_7.font"
#define THEME_FONT_REGULAR_9 "/ext/shared/fonts/mivo_regular_9.font"
#define THEME_FONT_REGULAR_14 "/ext/shared/fonts/mivo_regular_14.font"
#define THEME_FONT_BOLD_10 "/ext/shared/fonts/mivo_bold_10.font"

#define THEME_WEAK_CLASS(name) extern const lv_obj_class_t name __attribute__((weak));

extern "C" {
THEME_STYLED_CLASSES(THEME_WEAK_CLASS)
}

namespace lvgl_themes {

/* By address: a class that is not linked is a null address, which no reference may name. */
inline bool is(const lv_obj_class_t* c, const lv_obj_class_t* candidate) {
    return candidate != nullptr && c == candidate;
}

/* The styles every theme starts from: the screen black, the text in normal_color and font, the
 * focused text white. */
void init_text_styles(lv_style_t* screen, lv_style_t* normal, lv_style_t* focused, lv_color_t normal_color,
    const lv_font_t* font);
/* A white scrollbar of that width. */
void init_scrollbar(lv_style_t* scrollbar, int32_t width);
/* A flex layout in flow with its main, cross and track places. */
void init_flex(lv_style_t* s, lv_flex_flow_t flow, lv_flex_align_t main, lv_flex_align_t cross, lv_flex_align_t track);

/* Initialises every style of a theme's record, which holds nothing but styles. */
template <typename Styles>
void styles_init(Styles* s) {
    static_assert(sizeof(Styles) % sizeof(lv_style_t) == 0);
    lv_style_t* all = reinterpret_cast<lv_style_t*>(s);
    for(size_t i = 0; i < sizeof(Styles) / sizeof(lv_style_t); i++) lv_style_init(&all[i]);
}

/* One style of a theme's record, added with the selector. */
template <typename Styles>
struct StyleUse {
    lv_style_t Styles::* style;
    lv_style_selector_t selector = 0;
};

/* What a theme gives the objects of some classes (unused entries left empty): its styles in
 * order, and for lists, scrolling that snaps the focused row to the centre. */
template <typename Styles>
struct ClassRule {
    const lv_obj_class_t* classes[4];
    StyleUse<Styles> styles[4];
    bool snap_center = false;
};

/* Styles an object by the first rule that names its class exactly; a screen (an object without
 * a parent) gets the theme's screen and scrollbar styles, an object of no rule's class nothing. */
template <typename Styles, size_t N>
void apply_rules(const ClassRule<Styles> (&rules)[N], Styles* s, lv_obj_t* obj) {
    if(lv_obj_get_parent(obj) == nullptr) {
        lv_obj_add_style(obj, &s->screen, 0);
        lv_obj_add_style(obj, &s->scrollbar, LV_PART_SCROLLBAR);
        return;
    }
    const lv_obj_class_t* c = lv_obj_get_class(obj);
    for(const ClassRule<Styles>& rule : rules) {
        bool named = false;
        for(const lv_obj_class_t* candidate : rule.classes) named = named || is(c, candidate);
        if(!named) continue;
        if(rule.snap_center) lv_obj_set_scroll_snap_y(obj, LV_SCROLL_SNAP_CENTER);
        for(const StyleUse<Styles>& use : rule.styles) {
            if(use.style) lv_obj_add_style(obj, &(s->*use.style), use.selector);
        }
        return;
    }
}

/* A theme's record: the lv_theme_t first, then its styles. */
template <typename Styles>
struct ThemeRecord {
    lv_theme_t base;
    Styles styles;
};

/* A theme's apply callback over its rule table. */
template <typename Styles, size_t N, const ClassRule<Styles> (&Rules)[N]>
void apply_theme(lv_theme_t* theme, lv_obj_t* obj) {
    apply_rules(Rules, &reinterpret_cast<ThemeRecord<Styles>*>(theme)->styles, obj);
}

/* Allocates a zeroed theme record of the given size whose first member is the lv_theme_t. */
lv_theme_t* theme_record_alloc(size_t size, lv_display_t* display, lv_theme_apply_cb_t apply_cb);
const lv_font_t* load_font(const LvThemeFonts* fonts, const char* path);

} // namespace lvgl_themes
