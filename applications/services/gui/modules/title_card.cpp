/*
 * Shows an icon and a title side by side in the middle of a widget that fills its parent. The
 * constructor builds the tree: the card holds a container that shrinks to its content, and the
 * container holds the image and the label. The setters then change those two children, and
 * deleting the card deletes the tree with it.
 */
#include "title_card.h"

#include "widget_module_i.h"

using namespace widget_module;

struct TitleCard {
    // Must stay first, since the constructor casts the LVGL object pointer to TitleCard.
    Widget base;
    lv_obj_t* icon_image;
    lv_obj_t* title_label;
};

namespace {

void title_card_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    TitleCard* card = reinterpret_cast<TitleCard*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_t* container = create(&title_card_container_lvgl_class, obj);
    // A row follows creation order, so the image, created first, comes before the title.
    lv_obj_set_flex_flow(container, LV_FLEX_FLOW_ROW);
    lv_obj_set_style_flex_cross_place(container, LV_FLEX_ALIGN_CENTER, 0);
    // The alignment stays in force, so the container is centred again when a new icon or title
    // changes its size.
    lv_obj_center(container);
    card->icon_image = lv_image_create(container);
    card->title_label = create(&title_card_label_lvgl_class, container);
    lv_label_set_text(card->title_label, "");
}

} // namespace

extern "C" {

const lv_obj_class_t title_card_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, title_card_constructor,
    nullptr, nullptr, "widget-title-card", LV_PCT(100), LV_PCT(100), TitleCard, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

const lv_obj_class_t title_card_container_lvgl_class = WIDGET_MODULE_CLASS(&lv_obj_class, nullptr, nullptr,
    nullptr, "title-card-container", LV_SIZE_CONTENT, LV_SIZE_CONTENT, lv_obj_t, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

const lv_obj_class_t title_card_label_lvgl_class = WIDGET_MODULE_CLASS(&lv_label_class, nullptr, nullptr, nullptr,
    "title-card-label", 0, 0, lv_label_t, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

TitleCard* title_card_alloc(Widget* parent) {
    return create_as<TitleCard>(&title_card_lvgl_class, parent);
}

void title_card_free(TitleCard* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* title_card_get_base(TitleCard* instance) {
    obj_of(instance);
    return &instance->base;
}

void title_card_set_icon(TitleCard* instance, const char* path) {
    obj_of(instance);
    tizo_check(path);
    lv_image_set_src(instance->icon_image, path);
}

void title_card_set_title(TitleCard* instance, const char* text) {
    obj_of(instance);
    tizo_check(text);
    lv_label_set_text(instance->title_label, text);
}

} // extern "C"
