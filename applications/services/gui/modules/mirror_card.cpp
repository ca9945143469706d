/*
 * Draws a white card with a header between two indicator images, a display mirror in the middle
 * and a two-part footer. The constructor loads two fonts from the registry and builds all the
 * children, so the setters only change text and opacity. Header and footer share the helpers row
 * and black_label. The fonts must live as long as the labels that use them, which is why the
 * destructor is the place that gives them back.
 */
#include "mirror_card.h"

#include <font_registry.h>

#include "display_mirror.h"
#include "widget_module_i.h"

using namespace widget_module;

#define MIRROR_CARD_FONT_5 "/ext/shared/fonts/mivo_regular_5.font"
#define MIRROR_CARD_FONT_7 "/ext/shared/fonts/mivo_regular_7.font"
#define MIRROR_CARD_INDICATOR_LEFT "/ext/shared/images/active_indicator_left_28x7.image"
#define MIRROR_CARD_INDICATOR_RIGHT "/ext/shared/images/active_indicator_right_28x7.image"

struct MirrorCard {
    Widget base;
    lv_obj_t* header_left_image;
    lv_obj_t* header_right_image;
    lv_obj_t* header_label;
    DisplayMirror* display_mirror;
    lv_obj_t* footer_primary_label;
    lv_obj_t* footer_secondary_label;
    FontRegistry* font_registry;
    // LVGL labels keep only a pointer to their font, so both fonts are held here until the
    // destructor.
    const lv_font_t* font_mivo_regular_5;
    const lv_font_t* font_mivo_regular_7;
};

namespace {

// cross lines the items up with each other, while track places the whole line within the
// container. Items are packed from the start, gap pixels apart.
lv_obj_t* row(lv_obj_t* parent, lv_flex_align_t cross, lv_flex_align_t track, int32_t gap) {
    lv_obj_t* r = lv_obj_create(parent);
    lv_obj_remove_flag(r, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_size(r, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_flex_flow(r, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(r, LV_FLEX_ALIGN_START, cross, track);
    lv_obj_set_style_pad_column(r, gap, 0);
    return r;
}

lv_obj_t* black_label(lv_obj_t* parent, const lv_font_t* font) {
    lv_obj_t* label = lv_label_create(parent);
    // A new LVGL label shows a placeholder text, so it is emptied until a setter fills it.
    lv_label_set_text(label, "");
    lv_obj_set_style_text_font(label, font, 0);
    lv_obj_set_style_text_color(label, lv_color_black(), 0);
    lv_obj_set_style_text_opa(label, LV_OPA_COVER, 0);
    return label;
}

void mirror_card_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    MirrorCard* card = reinterpret_cast<MirrorCard*>(obj);
    card->font_registry = static_cast<FontRegistry*>(tizo_record_open(RECORD_FONT_REGISTRY));
    // Loaded before the children are built, as the labels below take these pointers.
    card->font_mivo_regular_5 = font_registry_load_font(card->font_registry, MIRROR_CARD_FONT_5);
    card->font_mivo_regular_7 = font_registry_load_font(card->font_registry, MIRROR_CARD_FONT_7);

    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    // The children stack in the order they are created, so header, mirror and footer must stay in
    // that order, 8 pixels apart.
    lv_obj_set_style_pad_row(obj, 8, 0);
    lv_obj_set_style_radius(obj, 4, 0);
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(obj, lv_color_white(), 0);

    lv_obj_t* header = row(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START, 4);
    lv_obj_set_style_pad_top(header, 3, 0);
    lv_obj_set_style_pad_bottom(header, 1, 0);
    card->header_left_image = lv_image_create(header);
    lv_image_set_src(card->header_left_image, MIRROR_CARD_INDICATOR_LEFT);
    card->header_label = black_label(header, card->font_mivo_regular_5);
    lv_obj_set_style_pad_left(card->header_label, 1, 0);
    card->header_right_image = lv_image_create(header);
    lv_image_set_src(card->header_right_image, MIRROR_CARD_INDICATOR_RIGHT);

    // Parented to the card, so it goes with the card's children and the destructor has no call for
    // it.
    card->display_mirror = display_mirror_alloc(&card->base);
    lv_obj_t* mirror = &display_mirror_get_base(card->display_mirror)->obj;
    lv_obj_set_size(mirror, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    // One pixel of padding lets the black background show as a frame around the content, and
    // clip_corner cuts the content to the rounded corners.
    lv_obj_set_style_pad_all(mirror, 1, 0);
    lv_obj_set_style_radius(mirror, 3, 0);
    lv_obj_set_style_clip_corner(mirror, true, 0);
    lv_obj_set_style_bg_opa(mirror, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(mirror, lv_color_black(), 0);

    // Both labels rest on the bottom edge of the row, so the large and the small font end at the
    // same height.
    lv_obj_t* footer = row(obj, LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_END, 2);
    // A translation shifts the footer without changing the layout of the others: the 8 pixel gap
    // above it becomes 6.
    lv_obj_set_style_translate_y(footer, -2, 0);
    card->footer_primary_label = black_label(footer, card->font_mivo_regular_7);
    card->footer_secondary_label = black_label(footer, card->font_mivo_regular_5);
}

void mirror_card_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    MirrorCard* card = reinterpret_cast<MirrorCard*>(obj);
    // LVGL deletes the children before it runs this destructor, so the card's labels no longer use
    // the fonts.
    font_registry_unload_font(card->font_registry, card->font_mivo_regular_5);
    font_registry_unload_font(card->font_registry, card->font_mivo_regular_7);
    tizo_record_close(RECORD_FONT_REGISTRY);
}

void set_label(lv_obj_t* label, const char* text) {
    // LVGL takes a null text as a request to refresh the current one, so null is checked here
    // instead of being passed on.
    tizo_check(text);
    lv_label_set_text(label, text);
}

} // namespace

extern "C" {

const lv_obj_class_t mirror_card_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, mirror_card_constructor,
    mirror_card_destructor, nullptr, "widget-mirror-card", LV_PCT(100), LV_PCT(100), MirrorCard,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

MirrorCard* mirror_card_alloc(Widget* parent) {
    return create_as<MirrorCard>(&mirror_card_lvgl_class, parent);
}

void mirror_card_free(MirrorCard* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* mirror_card_get_base(MirrorCard* instance) {
    obj_of(instance);
    return &instance->base;
}

void mirror_card_set_show_header(MirrorCard* instance, bool show) {
    obj_of(instance);
    // Opacity is used and not the hidden flag, so an invisible header keeps its room and the
    // mirror does not move.
    lv_opa_t opa = show ? LV_OPA_COVER : LV_OPA_TRANSP;
    lv_obj_set_style_text_opa(instance->header_label, opa, 0);
    lv_obj_set_style_image_opa(instance->header_left_image, opa, 0);
    lv_obj_set_style_image_opa(instance->header_right_image, opa, 0);
}

void mirror_card_set_show_footer(MirrorCard* instance, bool show) {
    obj_of(instance);
    lv_opa_t opa = show ? LV_OPA_COVER : LV_OPA_TRANSP;
    // Only the opacity changes, so text set while the footer is invisible is there when it is
    // shown again.
    lv_obj_set_style_text_opa(instance->footer_primary_label, opa, 0);
    lv_obj_set_style_text_opa(instance->footer_secondary_label, opa, 0);
}

void mirror_card_set_header_text(MirrorCard* instance, const char* text) {
    obj_of(instance);
    set_label(instance->header_label, text);
}

// The text is copied by LVGL, so the caller's string is not needed after the call.
void mirror_card_set_footer_primary_text(MirrorCard* instance, const char* text) {
    obj_of(instance);
    set_label(instance->footer_primary_label, text);
}

void mirror_card_set_footer_secondary_text(MirrorCard* instance, const char* text) {
    obj_of(instance);
    set_label(instance->footer_secondary_label, text);
}

} // extern "C"
