/* The back theme: grey text on black, the focused row of a list drawn inverted. */
#include "lvgl_themes_i.h"

#include <tizo.h>

#include <iterator>

using namespace lvgl_themes;

namespace {

// Builds the theme of the back display: a record that starts with LVGL's theme struct and goes on
// with nothing but styles. lv_theme_back_alloc allocates it, loads the fonts and has init_styles
// fill the styles once. From then on apply_theme looks up each new object's class in kRules and
// adds the styles the rule names by member pointer. LVGL keeps pointers to the styles, so the
// record must outlive the objects. At equal selectors a style added later wins, so the order
// within a rule matters. Any member that is not an lv_style_t would break styles_init.
struct my_theme_styles_t {
    // apply_rules reads this member and scrollbar by name for screens, so both must keep their
    // names whatever the rules use.
    lv_style_t screen;
    lv_style_t normal;
    lv_style_t focused;
    lv_style_t disabled;
    // The look of the focused row and of its parts, and of a value editor in the edited state. In
    // the rules it hangs on a state selector, so it beats the plain styles whatever their order.
    lv_style_t inverted;
    // Hides the sub-label and the arrow of a menu row until focus brings in inverted, which sets
    // both opacities back to full.
    lv_style_t transparent;
    lv_style_t scrollbar;
    lv_style_t menu;
    lv_style_t menu_item;
    lv_style_t menu_icon;
    lv_style_t menu_arrow;
    lv_style_t list_item; /* submenu and variable-item rows, dialog options */
    lv_style_t submenu_cursor;
    lv_style_t var_item_editor;
    lv_style_t dialog;
    lv_style_t dialog_text_main;
    lv_style_t dialog_text_sub;
    lv_style_t dialog_option;
    // Used only on focus, to undo the zero width that submenu_cursor gives the same object.
    lv_style_t dialog_cursor;
    lv_style_t title_card_label;
    lv_style_t title_card_container;
    lv_style_t qr_code_card;
    lv_style_t slider_view;
    lv_style_t slider_view_bar;
    lv_style_t slider_view_image;
    lv_style_t slider_view_text_container;
    lv_style_t progress_bar;
    lv_style_t progress_bar_fill;
    lv_style_t status_view;
    lv_style_t status_view_icon;
    lv_style_t status_view_header;
    lv_style_t status_view_additional_text;
};

using my_theme_t = ThemeRecord<my_theme_styles_t>;

// Shared by the normal text, the menu icons and the additional status text, so a change here moves
// them together. The tests expect this very value.
const lv_color_t kGrey = lv_color_hex(0xAAAAAA);
const lv_color_t kDark = lv_color_hex(0x444444);

// The row shape shared by menu_item and list_item. var_item_editor takes these four paddings back
// with negative margins, so a change here has to be made there too.
void init_list_row(lv_style_t* s) {
    lv_style_set_pad_left(s, 3);
    lv_style_set_pad_right(s, 3);
    lv_style_set_pad_top(s, 2);
    lv_style_set_pad_bottom(s, 1);
    lv_style_set_radius(s, 4);
}

void init_styles(my_theme_styles_t* s, const LvThemeFonts* fonts, const lv_font_t* normal_font) {
    // Must come first: initialising a style clears it, so a property set earlier would be lost.
    styles_init(s);

    init_text_styles(&s->screen, &s->normal, &s->focused, kGrey, normal_font);

    // Disabled text is dark but fully opaque, where the front theme halves the opacity instead.
    lv_style_set_text_opa(&s->disabled, LV_OPA_COVER);
    lv_style_set_text_color(&s->disabled, kDark);

    lv_style_set_bg_opa(&s->inverted, LV_OPA_COVER);
    lv_style_set_bg_color(&s->inverted, lv_color_white());
    lv_style_set_text_opa(&s->inverted, LV_OPA_COVER);
    lv_style_set_text_color(&s->inverted, lv_color_black());
    // Only the colour is set. How strongly it covers comes from menu_icon's recolour opacity,
    // since LVGL looks up each property on its own; the focused icon thus turns fully black on the
    // white row.
    lv_style_set_image_recolor(&s->inverted, lv_color_black());

    lv_style_set_bg_opa(&s->transparent, LV_OPA_TRANSP);
    lv_style_set_text_opa(&s->transparent, LV_OPA_TRANSP);

    init_scrollbar(&s->scrollbar, 3);

    lv_style_set_pad_left(&s->menu, 2);
    lv_style_set_pad_top(&s->menu, 2);
    // Leaves 5 pixels between the rows and the 3-pixel scrollbar: 8 - 3.
    lv_style_set_pad_right(&s->menu, 8);
    lv_style_set_pad_row(&s->menu, 2);

    init_list_row(&s->menu_item);
    lv_style_set_flex_cross_place(&s->menu_item, LV_FLEX_ALIGN_CENTER);

    lv_style_set_margin_right(&s->menu_icon, 6);
    lv_style_set_image_recolor(&s->menu_icon, kGrey);
    lv_style_set_image_recolor_opa(&s->menu_icon, LV_OPA_COVER);

    // Sets no text colour, so an arrow of the variable-item editor inherits its parent's colour
    // and turns black along with an edited editor. Disabled, it takes the grey of normal instead.
    lv_style_set_pad_left(&s->menu_arrow, 1);
    lv_style_set_text_font(&s->menu_arrow, normal_font);

    init_list_row(&s->list_item);
    lv_style_set_pad_column(&s->list_item, 3);

    // Makes an unfocused cursor take no room in a row of list_item: its width is 0 and the margin
    // of -3 cancels the column gap of 3 after it.
    lv_style_set_width(&s->submenu_cursor, 0);
    lv_style_set_margin_right(&s->submenu_cursor, -3);

    // The editor's rule adds list_item first and this style after it, so the gap of 4 replaces the
    // 3.
    lv_style_set_pad_column(&s->var_item_editor, 4);
    // The margins are the paddings of init_list_row negated: 3, 3, 2 and 1. An editor inside such
    // a row therefore reaches over the padding, and its inverted background fills the row's height
    // up to the edge.
    lv_style_set_margin_left(&s->var_item_editor, -3);
    lv_style_set_margin_right(&s->var_item_editor, -3);
    lv_style_set_margin_top(&s->var_item_editor, -2);
    lv_style_set_margin_bottom(&s->var_item_editor, -1);

    init_flex(&s->dialog, LV_FLEX_FLOW_COLUMN, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
    lv_style_set_pad_left(&s->dialog, 2);
    lv_style_set_pad_top(&s->dialog, 2);
    lv_style_set_pad_right(&s->dialog, 2);
    lv_style_set_pad_row(&s->dialog, 2);

    // Loaded once here and used for both dialog texts and, further down, for the additional status
    // text.
    const lv_font_t* regular_7 = load_font(fonts, THEME_FONT_REGULAR_7);
    lv_style_set_max_width(&s->dialog_text_main, LV_PCT(100));
    // The rule adds normal and focused before this style, so this font replaces the normal one
    // while the white of focused stays.
    lv_style_set_text_font(&s->dialog_text_main, regular_7);

    lv_style_set_flex_grow(&s->dialog_text_sub, 0);
    lv_style_set_max_width(&s->dialog_text_sub, LV_PCT(60));
    lv_style_set_text_font(&s->dialog_text_sub, regular_7);

    lv_style_set_width(&s->dialog_option, LV_PCT(100));

    // Gives the focused cursor its width and the gap of 3 back, so the option's text moves aside
    // for it.
    lv_style_set_width(&s->dialog_cursor, LV_SIZE_CONTENT);
    lv_style_set_margin_right(&s->dialog_cursor, 0);

    lv_style_set_text_color(&s->title_card_label, lv_color_white());
    lv_style_set_text_font(&s->title_card_label, load_font(fonts, THEME_FONT_REGULAR_14));

    lv_style_set_layout(&s->title_card_container, LV_LAYOUT_FLEX);
    lv_style_set_flex_flow(&s->title_card_container, LV_FLEX_FLOW_ROW);
    lv_style_set_flex_cross_place(&s->title_card_container, LV_FLEX_ALIGN_CENTER);
    lv_style_set_pad_column(&s->title_card_container, 6);

    lv_style_set_radius(&s->qr_code_card, 4);
    // Keeps a white border around the code, which scanners need to tell it from the black screen.
    lv_style_set_pad_all(&s->qr_code_card, 4);
    lv_style_set_bg_opa(&s->qr_code_card, LV_OPA_COVER);
    lv_style_set_bg_color(&s->qr_code_card, lv_color_white());

    lv_style_set_margin_right(&s->slider_view, 4);
    lv_style_set_pad_row(&s->slider_view, 6);
    lv_style_set_layout(&s->slider_view, LV_LAYOUT_FLEX);
    // The reversed flow puts the last child at the top and the first at the bottom, so the order
    // in which the children are created matters.
    lv_style_set_flex_flow(&s->slider_view, LV_FLEX_FLOW_COLUMN_REVERSE);
    lv_style_set_flex_main_place(&s->slider_view, LV_FLEX_ALIGN_START);
    lv_style_set_flex_cross_place(&s->slider_view, LV_FLEX_ALIGN_CENTER);

    lv_style_set_margin_left(&s->slider_view_bar, 4);
    lv_style_set_margin_right(&s->slider_view_bar, 4);
    // Narrows the gap above the bar from the row padding of 6 to 4.
    lv_style_set_margin_top(&s->slider_view_bar, -2);
    lv_style_set_radius(&s->slider_view_bar, 4);
    lv_style_set_height(&s->slider_view_bar, 12);
    lv_style_set_bg_opa(&s->slider_view_bar, LV_OPA_COVER);
    lv_style_set_bg_color(&s->slider_view_bar, kDark);

    lv_style_set_image_recolor(&s->slider_view_image, lv_color_white());
    lv_style_set_image_recolor_opa(&s->slider_view_image, LV_OPA_COVER);

    lv_style_set_pad_column(&s->slider_view_text_container, 3);
    lv_style_set_text_font(&s->slider_view_text_container, normal_font);

    // 51 of 255 is 20 %. No colour is set, so LVGL's default white is mixed with the black screen
    // to about 0x333333, the colour the front theme gives its track.
    lv_style_set_bg_opa(&s->progress_bar, 51);
    lv_style_set_radius(&s->progress_bar, 3);

    lv_style_set_bg_opa(&s->progress_bar_fill, LV_OPA_COVER);
    lv_style_set_bg_color(&s->progress_bar_fill, lv_color_white());
    lv_style_set_radius(&s->progress_bar_fill, 3);

    /* The icon, the header and the additional text stacked in the middle, so that a header of
     * two lines pushes the text under it down rather than over it. */
    init_flex(&s->status_view, LV_FLEX_FLOW_COLUMN, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_style_set_pad_row(&s->status_view, 2);
    // Adds to the row padding: 2 + 4 = 6 pixels under the icon, against 2 between the texts.
    lv_style_set_margin_bottom(&s->status_view_icon, 4);

    lv_style_set_text_color(&s->status_view_header, lv_color_white());
    // The flex layout centres only the label as a box; this centres the shorter line of a two-line
    // header within it.
    lv_style_set_text_align(&s->status_view_header, LV_TEXT_ALIGN_CENTER);

    /* In the small font, so that a whole sentence fits the width. */
    lv_style_set_text_font(&s->status_view_additional_text, regular_7);
    lv_style_set_text_color(&s->status_view_additional_text, kGrey);
}

using S = my_theme_styles_t;

/* The first rule that names an object's class exactly styles it. */
const ClassRule<my_theme_styles_t> kRules[] = {
    {{&lv_obj_class, &widget_lvgl_class}, {{&S::normal}, {&S::scrollbar, LV_PART_SCROLLBAR}}},
    {{&menu_lvgl_class, &submenu_lvgl_class, &var_item_list_lvgl_class},
        {{&S::menu}, {&S::scrollbar, LV_PART_SCROLLBAR}}},
    {{&lv_bar_class}, {{&S::normal}, {&S::focused, LV_PART_INDICATOR}}},
    {{&label_lvgl_class, &countdown_lvgl_class}, {{&S::focused}, {&S::scrollbar, LV_PART_SCROLLBAR}}},
    {{&menu_item_lvgl_class}, {{&S::normal}, {&S::inverted, LV_STATE_FOCUSED}, {&S::menu_item}}},
    {{&menu_icon_lvgl_class}, {{&S::menu_icon}, {&S::inverted, LV_STATE_FOCUSED}}},
    {{&menu_sublabel_lvgl_class}, {{&S::transparent}, {&S::inverted, LV_STATE_FOCUSED}}},
    {{&menu_arrow_lvgl_class}, {{&S::menu_arrow}, {&S::transparent}, {&S::inverted, LV_STATE_FOCUSED}}},
    {{&submenu_item_lvgl_class, &var_item_lvgl_class},
        {{&S::normal}, {&S::inverted, LV_STATE_FOCUSED}, {&S::list_item}}},
    {{&submenu_cursor_lvgl_class, &var_item_cursor_lvgl_class, &wifi_info_view_arrow_lvgl_class},
        {{&S::submenu_cursor}}},
    {{&var_item_editor_lvgl_class}, {{&S::list_item}, {&S::var_item_editor}, {&S::inverted, LV_STATE_EDITED}}},
    {{&var_item_arrow_lvgl_class},
        {{&S::normal, LV_STATE_DISABLED}, {&S::menu_arrow}, {&S::menu_arrow, LV_STATE_DISABLED}}},
    {{&dialog_lvgl_class}, {{&S::dialog}}},
    {{&dialog_text_lvgl_class}, {{&S::normal}, {&S::focused}, {&S::dialog_text_main}}},
    {{&dialog_text_sub_lvgl_class}, {{&S::normal}, {&S::dialog_text_sub}}},
    {{&dialog_option_lvgl_class},
        {{&S::normal}, {&S::inverted, LV_STATE_FOCUSED}, {&S::list_item}, {&S::dialog_option}}},
    {{&dialog_cursor_lvgl_class},
        {{&S::submenu_cursor}, {&S::inverted, LV_STATE_FOCUSED}, {&S::dialog_cursor, LV_STATE_FOCUSED}}},
    {{&progress_bar_lvgl_class}, {{&S::progress_bar}}},
    {{&progress_bar_fill_lvgl_class}, {{&S::progress_bar_fill}}},
    {{&title_card_label_lvgl_class}, {{&S::title_card_label}}},
    {{&title_card_container_lvgl_class}, {{&S::title_card_container}}},
    {{&qr_code_card_lvgl_class}, {{&S::qr_code_card}}},
    {{&slider_view_lvgl_class}, {{&S::slider_view}}},
    {{&slider_view_bar_lvgl_class}, {{&S::slider_view_bar}}},
    {{&slider_view_image_lvgl_class}, {{&S::slider_view_image}}},
    {{&slider_view_text_container_lvgl_class}, {{&S::slider_view_text_container}}},
    {{&status_view_icon_lvgl_class}, {{&S::status_view_icon}}},
    {{&status_view_header_lvgl_class}, {{&S::status_view_header}}},
    {{&status_view_additional_text_lvgl_class}, {{&S::status_view_additional_text}}},
    {{&slider_view_arrow_label_lvgl_class}, {{&S::disabled, LV_STATE_DISABLED}}},
    {{&status_view_lvgl_class}, {{&S::normal}, {&S::status_view}}},
};

} // namespace

extern "C" lv_theme_t* lv_theme_back_alloc(lv_display_t* display, const LvThemeFonts* fonts) {
    // Both are needed before anything is allocated, as each font below is loaded through this
    // callback.
    tizo_check(fonts && fonts->load);
    // The rule table is a template argument, so the callback needs no pointer to it in the record.
    // The cast holds because the lv_theme_t is the first member, and apply_theme casts back the
    // same way.
    my_theme_t* theme = reinterpret_cast<my_theme_t*>(theme_record_alloc(sizeof(my_theme_t), display, apply_theme<S, std::size(kRules), kRules>));
    theme->base.font_small = load_font(fonts, THEME_FONT_REGULAR_5);
    theme->base.font_normal = load_font(fonts, THEME_FONT_REGULAR_9);
    theme->base.font_large = load_font(fonts, THEME_FONT_BOLD_10);
    // Runs after the fonts are in place, because the normal font goes into several styles. It must
    // also be done before the display is given the theme, which is when objects start to get these
    // styles.
    init_styles(&theme->styles, fonts, theme->base.font_normal);
    return &theme->base;
}
