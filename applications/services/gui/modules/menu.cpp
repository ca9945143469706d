/*
 * Builds a list of focusable rows, each with an icon, a label, an optional sub label and an arrow.
 * menu_add_item creates the row with its callback, fills in its children and then puts it in the
 * list's group, which holds the focus and so the selection. Focus changes come back through
 * item_focus_cb, which passes the state on to the children and starts or pauses an animated icon.
 * Selecting by position goes through the same group.
 */
#include "menu.h"

#include <cstring>

#include "anim_player_record.h"
#include "widget_module_i.h"

using namespace widget_module;

struct Menu {
    CallbackList list;
};

struct MenuItem {
    // Must stay first, as the row pointer from callback_row_create is cast to MenuItem.
    CallbackRow row;
    lv_obj_t* icon;
    lv_obj_t* icon_animated; /* null while the row has a still icon */
    lv_obj_t* label;
    lv_obj_t* sub_label;
    lv_obj_t* arrow;
};

namespace {

void item_focus_cb(lv_event_t* e) {
    MenuItem* item = static_cast<MenuItem*>(lv_event_get_user_data(e));
    bool focused = lv_event_get_code(e) == LV_EVENT_FOCUSED;
    // Focus lands on the row alone, so the state is copied to these children to bring out their
    // own focused styles.
    set_state({item->icon, item->icon_animated, item->sub_label, item->arrow}, LV_STATE_FOCUSED, focused);
    if(item->icon_animated) {
        AnimPlayer* player = reinterpret_cast<AnimPlayer*>(item->icon_animated);
        if(focused) {
            anim_player_start(player);
        } else {
            anim_player_pause(player);
        }
    }
}

void item_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    list_row_setup(obj, item_focus_cb);
}

} // namespace

extern "C" {

const lv_obj_class_t menu_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, callback_list_constructor, callback_list_destructor,
    nullptr, "widget-menu", LV_PCT(100), LV_PCT(100), Menu, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

const lv_obj_class_t menu_item_lvgl_class = WIDGET_MODULE_CLASS(&lv_obj_class, item_constructor, nullptr, nullptr,
    "menu-item", LV_PCT(100), LV_SIZE_CONTENT, MenuItem, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

// A class of its own lets a theme style these icons apart from other images. The zero sizes leave
// the default size to the base class.
const lv_obj_class_t menu_icon_lvgl_class = WIDGET_MODULE_CLASS(&lv_image_class, nullptr, nullptr, nullptr,
    "menu-icon", 0, 0, lv_image_t, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

const lv_obj_class_t menu_icon_animated_lvgl_class = WIDGET_MODULE_CLASS(&anim_player_lvgl_class, nullptr, nullptr,
    nullptr, "menu-icon-animated", 0, 0, AnimPlayer, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

const lv_obj_class_t menu_sublabel_lvgl_class = WIDGET_MODULE_CLASS(&lv_label_class, nullptr, nullptr, nullptr,
    "menu-sublabel", 0, 0, lv_label_t, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

const lv_obj_class_t menu_arrow_lvgl_class = WIDGET_MODULE_CLASS(&lv_label_class, nullptr, nullptr, nullptr,
    "menu-arrow", 0, 0, lv_label_t, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

Menu* menu_alloc(Widget* parent) {
    return create_as<Menu>(&menu_lvgl_class, parent);
}

void menu_free(Menu* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* menu_get_base(Menu* instance) {
    obj_of(instance);
    return &instance->list.base;
}

void menu_add_item(Menu* instance, const char* label, const char* icon_path, const char* sub_label, uint32_t index,
    MenuItemCallback callback, void* context) {
    obj_of(instance);
    tizo_check(label && icon_path);
    MenuItem* item = reinterpret_cast<MenuItem*>(
        callback_row_create(&instance->list, &menu_item_lvgl_class, index, callback, context));
    lv_obj_t* row = &item->row.obj;

    item->icon = create(&menu_icon_lvgl_class, row);
    size_t length = strlen(icon_path);
    // The length test keeps the pointer from going before the start of a short path. "fan.anim"
    // has 8 characters, so the compare starts at offset 3. The match is case-sensitive.
    if(length >= 5 && strcmp(icon_path + length - 5, ".anim") == 0) {
        /* Plays only while its row is focused. */
        lv_obj_add_flag(item->icon, LV_OBJ_FLAG_HIDDEN);
        item->icon_animated = create(&menu_icon_animated_lvgl_class, row);
        AnimPlayer* player = reinterpret_cast<AnimPlayer*>(item->icon_animated);
        anim_player_set_source(player, icon_path);
        anim_player_pause(player);
    } else {
        lv_image_set_src(item->icon, icon_path);
    }

    item->label = lv_label_create(row);
    lv_label_set_text(item->label, label);
    // In a flex row the label takes the free width, which pushes the sub label and the arrow to
    // the far end.
    lv_obj_set_flex_grow(item->label, 1);

    item->sub_label = create(&menu_sublabel_lvgl_class, row);
    lv_label_set_long_mode(item->sub_label, LV_LABEL_LONG_CLIP);
    lv_label_set_text(item->sub_label, sub_label ? sub_label : "");
    // A null sub_label hides both this label and the arrow; an empty string hides only the label
    // and still shows the arrow.
    lv_obj_set_flag(item->sub_label, LV_OBJ_FLAG_HIDDEN, sub_label == nullptr || sub_label[0] == '\0');

    item->arrow = create(&menu_arrow_lvgl_class, row);
    lv_label_set_text(item->arrow, ">");
    lv_obj_set_flag(item->arrow, LV_OBJ_FLAG_HIDDEN, sub_label == nullptr);

    // Added last, because a group focuses its first object at once and item_focus_cb needs the
    // children in place.
    lv_group_add_obj(instance->list.group, row);
}

uint32_t menu_get_selected_item_index(Menu* instance) {
    obj_of(instance);
    return group_focused_index(instance->list.group);
}

void menu_set_selected_item_index(Menu* instance, uint32_t position) {
    lv_obj_t* obj = obj_of(instance);
    // position counts rows in group order and need not equal the index given to menu_add_item. An
    // empty menu accepts no position.
    tizo_check(position < lv_group_get_obj_count(instance->list.group));
    lv_obj_t* row = lv_group_get_obj_by_index(instance->list.group, position);
    lv_group_focus_obj(row);
    if(lv_obj_get_scroll_snap_y(obj) == LV_SCROLL_SNAP_NONE) {
        // LVGL works out row positions in a later layout pass, so the pass is forced before the
        // row's y is read.
        lv_obj_update_layout(obj);
        lv_obj_scroll_to_y(obj, lv_obj_get_y(row), LV_ANIM_OFF);
    }
}

} // extern "C"
