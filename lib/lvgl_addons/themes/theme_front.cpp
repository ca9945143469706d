/* The front theme: dim text on black, lists snap the focused row to the centre, and the parts
 * of a row (icon, sub-label, arrow, cursor) stay invisible until the row is focused. */
#include "lvgl_themes_i.h"

#include <tizo.h>

#include <iterator>

using namespace lvgl_themes;

namespace {

// Builds the theme of the front display, 72 by 16 pixels, on the same plan as the back theme: a
// record of styles filled once by init_styles, and a rule table that apply_theme searches for each
// new object's class. Focus is shown by white text and by parts becoming visible, not by a
// background. The hidden parts combine a transparent style without a state and a visible one on
// the focused state, which wins even where it is added first. The record must outlive the objects
// that point to its styles and may hold nothing but styles.
struct my_theme_styles_t {
    lv_style_t screen;
    lv_style_t normal;
    lv_style_t focused;
    lv_style_t disabled;
    // Hides the background, text and image separately, so a focused style has to restore just the
    // one its part draws.
    lv_style_t transparent;
    // Hides the object as a whole, children included, through its overall opacity. Only
    // menu_icon_animated, which sets that same property, can bring it back.
    lv_style_t transparent_all;
    lv_style_t scrollbar;
    lv_style_t menu_item;
    lv_style_t menu_icon;
    lv_style_t menu_icon_animated;
    lv_style_t menu_sublabel;
    lv_style_t menu_arrow;
    lv_style_t submenu;
    lv_style_t submenu_cursor;
    lv_style_t dialog;
    lv_style_t dialog_text;
    lv_style_t var_item_editor;
    // A style of its own because the plain and the animated icon share it, and each already has a
    // separate style for becoming visible.
    lv_style_t margin_right;
    lv_style_t title_card;
    lv_style_t slider_view_image;
    lv_style_t slider_view_text_container;
    lv_style_t progress_bar;
    lv_style_t progress_bar_fill;
    lv_style_t status_view_icon;
    lv_style_t status_view_header;
    lv_style_t status_view_additional_text;
};

using my_theme_t = ThemeRecord<my_theme_styles_t>;

// The normal text and the additional status text share it; the tests expect this value.
const lv_color_t kDim = lv_color_hex(0x666666);

// Takes fonts that are already loaded, so unlike its counterpart in the back theme it loads none
// itself. The large one goes to the title card and the slider's text; the rest stay with the
// normal font.
void init_styles(my_theme_styles_t* s, const lv_font_t* normal_font, const lv_font_t* large_font) {
    // Clears each style, so it has to run before any property is set.
    styles_init(s);

    init_text_styles(&s->screen, &s->normal, &s->focused, kDim, normal_font);

    // About half of 255, for text and image alike. The colour stays as it was, so a disabled arrow
    // label fades and does not change hue.
    lv_style_set_text_opa(&s->disabled, 127);
    lv_style_set_image_opa(&s->disabled, 127);

    lv_style_set_bg_opa(&s->transparent, LV_OPA_TRANSP);
    lv_style_set_text_opa(&s->transparent, LV_OPA_TRANSP);
    lv_style_set_image_opa(&s->transparent, LV_OPA_TRANSP);

    lv_style_set_opa(&s->transparent_all, LV_OPA_TRANSP);

    // A width of 0 leaves nothing to draw, so lists scroll without losing any of the 72 pixels to
    // a bar.
    init_scrollbar(&s->scrollbar, 0);

    lv_style_set_pad_all(&s->menu_item, 0);

    // Only the image opacity is set, which is enough to undo transparent for an icon.
    lv_style_set_image_opa(&s->menu_icon, LV_OPA_COVER);

    lv_style_set_opa(&s->menu_icon_animated, LV_OPA_COVER);

    // Caps the sub-label at 26 of the 72 pixels, so a long one cannot take the whole row.
    lv_style_set_max_width(&s->menu_sublabel, 26);

    lv_style_set_pad_left(&s->menu_arrow, 1);

    lv_style_set_pad_row(&s->submenu, 1);

    // The cursor takes 2 + 1 = 3 pixels more than its symbol.
    lv_style_set_pad_left(&s->submenu_cursor, 2);
    lv_style_set_pad_right(&s->submenu_cursor, 1);

    // A row, where the back theme stacks a column: the free space goes between the children, which
    // pushes the first to the left edge and the last to the right.
    init_flex(&s->dialog, LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_SPACE_BETWEEN, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);

    lv_style_set_pad_ver(&s->dialog_text, 0);
    /* The text part is only what the options leave of 72 pixels: 60 % of it would wrap "Forget
     * device?" into more lines than the 16 rows show. */
    lv_style_set_width(&s->dialog_text, LV_PCT(100));

    lv_style_set_pad_column(&s->var_item_editor, 2);
    lv_style_set_pad_left(&s->var_item_editor, 2);

    lv_style_set_margin_right(&s->margin_right, 2);

    lv_style_set_pad_column(&s->title_card, 2);
    // Replaces the normal font, which is also the small one in this theme.
    lv_style_set_text_font(&s->title_card, large_font);

    lv_style_set_align(&s->slider_view_image, LV_ALIGN_LEFT_MID);
    // Moves the image 1 pixel in from the left edge after it has been aligned; the text container
    // is moved 1 pixel in from the right in the same way.
    lv_style_set_translate_x(&s->slider_view_image, 1);

    lv_style_set_pad_column(&s->slider_view_text_container, 3);
    lv_style_set_align(&s->slider_view_text_container, LV_ALIGN_RIGHT_MID);
    lv_style_set_translate_x(&s->slider_view_text_container, -1);
    lv_style_set_text_font(&s->slider_view_text_container, large_font);

    lv_style_set_bg_opa(&s->progress_bar, LV_OPA_COVER);
    // A solid colour, close to what the back theme reaches with white at 20 % over black.
    lv_style_set_bg_color(&s->progress_bar, lv_color_hex(0x333333));

    lv_style_set_bg_opa(&s->progress_bar_fill, LV_OPA_COVER);
    lv_style_set_bg_color(&s->progress_bar_fill, lv_color_hex(0x104224));
    lv_style_set_bg_grad_color(&s->progress_bar_fill, lv_color_hex(0x16A34A));
    // The gradient runs over the fill's own width and not over the track's, so the lighter green
    // sits at the tip however far the bar has come.
    lv_style_set_bg_grad_dir(&s->progress_bar_fill, LV_GRAD_DIR_HOR);

    lv_style_set_align(&s->status_view_icon, LV_ALIGN_LEFT_MID);

    lv_style_set_align(&s->status_view_header, LV_ALIGN_LEFT_MID);
    // Clears the icon at the left edge. Together with the width below it makes up the display
    // exactly: 10 + 62 = 72, so one cannot change without the other.
    lv_style_set_x(&s->status_view_header, 10);
    /* The width beside the icon, a longer line scrolling round; two lines a row closer together
     * fit the 16 rows with a descender. */
    lv_style_set_width(&s->status_view_header, 62);
    lv_style_set_text_line_space(&s->status_view_header, -2);
    lv_style_set_text_color(&s->status_view_header, lv_color_white());

    lv_style_set_align(&s->status_view_additional_text, LV_ALIGN_LEFT_MID);
    // The same start as the header, so both texts line up beside the icon; kDim against the
    // header's white sets them apart.
    lv_style_set_x(&s->status_view_additional_text, 10);
    lv_style_set_text_color(&s->status_view_additional_text, kDim);
}

using S = my_theme_styles_t;

/* The first rule that names an object's class exactly styles it. */
const ClassRule<my_theme_styles_t> kRules[] = {
    {{&lv_obj_class}, {{&S::normal}, {&S::scrollbar, LV_PART_SCROLLBAR}}},
    {{&lv_bar_class}, {{&S::normal}, {&S::focused, LV_PART_INDICATOR}}},
    {{&widget_lvgl_class, &status_view_lvgl_class}, {{&S::normal}}},
    {{&label_lvgl_class}, {{&S::focused}}},
    {{&countdown_lvgl_class}, {{&S::focused}, {&S::scrollbar, LV_PART_SCROLLBAR}}},
    {{&menu_lvgl_class}, {}, true},
    {{&submenu_lvgl_class}, {{&S::normal}, {&S::submenu}, {&S::scrollbar, LV_PART_SCROLLBAR}}, true},
    {{&var_item_list_lvgl_class}, {{&S::normal}, {&S::scrollbar, LV_PART_SCROLLBAR}}, true},
    {{&menu_item_lvgl_class}, {{&S::normal}, {&S::menu_item}, {&S::focused, LV_STATE_FOCUSED}}},
    {{&menu_icon_lvgl_class},
        {{&S::menu_icon, LV_STATE_FOCUSED}, {&S::transparent}, {&S::margin_right},
            {&S::margin_right, LV_STATE_FOCUSED}}},
    {{&menu_icon_animated_lvgl_class},
        {{&S::menu_icon_animated, LV_STATE_FOCUSED}, {&S::transparent_all}, {&S::margin_right},
            {&S::margin_right, LV_STATE_FOCUSED}}},
    {{&menu_sublabel_lvgl_class}, {{&S::menu_sublabel}, {&S::transparent}, {&S::focused, LV_STATE_FOCUSED}}},
    {{&menu_arrow_lvgl_class}, {{&S::menu_arrow}, {&S::transparent}, {&S::focused, LV_STATE_FOCUSED}}},
    {{&submenu_item_lvgl_class}, {{&S::focused, LV_STATE_FOCUSED}}},
    {{&submenu_cursor_lvgl_class, &dialog_cursor_lvgl_class},
        {{&S::transparent}, {&S::focused, LV_STATE_FOCUSED}, {&S::submenu_cursor}}},
    {{&var_item_cursor_lvgl_class},
        {{&S::transparent}, {&S::normal, LV_STATE_EDITED}, {&S::focused, LV_STATE_FOCUSED}, {&S::submenu_cursor}}},
    {{&wifi_info_view_arrow_lvgl_class}, {{&S::submenu_cursor}}},
    {{&dialog_lvgl_class}, {{&S::normal}, {&S::dialog}}},
    {{&dialog_text_lvgl_class}, {{&S::focused}, {&S::dialog_text}}},
    {{&dialog_text_sub_lvgl_class}, {{&S::normal}, {&S::dialog_text}}},
    {{&dialog_option_lvgl_class, &var_item_lvgl_class}, {{&S::normal}, {&S::focused, LV_STATE_FOCUSED}}},
    {{&var_item_editor_lvgl_class}, {{&S::normal}, {&S::focused, LV_STATE_EDITED}, {&S::var_item_editor}}},
    {{&var_item_arrow_lvgl_class}, {{&S::normal, LV_STATE_DISABLED}}},
    {{&progress_bar_lvgl_class}, {{&S::progress_bar}}},
    {{&progress_bar_fill_lvgl_class}, {{&S::progress_bar_fill}}},
    {{&slider_view_image_lvgl_class}, {{&S::slider_view_image}}},
    {{&slider_view_text_container_lvgl_class}, {{&S::slider_view_text_container}}},
    {{&status_view_icon_lvgl_class}, {{&S::status_view_icon}}},
    {{&status_view_header_lvgl_class}, {{&S::status_view_header}}},
    {{&status_view_additional_text_lvgl_class}, {{&S::status_view_additional_text}}},
    {{&anim_title_card_lvgl_class}, {{&S::title_card}}},
    {{&slider_view_arrow_label_lvgl_class}, {{&S::disabled, LV_STATE_DISABLED}}},
};

} // namespace

extern "C" lv_theme_t* lv_theme_front_alloc(lv_display_t* display, const LvThemeFonts* fonts) {
    tizo_check(fonts && fonts->load);
    // my_theme_t, S and kRules exist under the same names in the back theme. The unnamed namespace
    // keeps the two sets apart, so each theme gets its own apply callback.
    my_theme_t* theme = reinterpret_cast<my_theme_t*>(theme_record_alloc(sizeof(my_theme_t), display, apply_theme<S, std::size(kRules), kRules>));
    /* The built-in font directly: the registry does not count it. */
    theme->base.font_small = &lv_font_mivo_regular_5;
    // The same object as the small font: 5 is the size for ordinary text on 16 rows.
    theme->base.font_normal = &lv_font_mivo_regular_5;
    // The only font this theme asks the registry for. It is loaded before init_styles, which
    // copies the pointer into the styles.
    theme->base.font_large = load_font(fonts, THEME_FONT_REGULAR_7);
    init_styles(&theme->styles, theme->base.font_normal, theme->base.font_large);
    return &theme->base;
}
