/*
 * Builds a menu of focusable rows on top of the shared callback list. Adding an item creates a row
 * with its index, callback and context, gives it a cursor and a label, and then joins it to the
 * list's LVGL group. From then on focus events on the row are mirrored to its cursor, and
 * selecting by index moves the group's focus.
 */
#include "submenu.h"

#include "widget_module_i.h"

using namespace widget_module;

struct Submenu {
    CallbackList list;
};

struct SubmenuItem {
    // Must stay first, because the same pointer is cast between CallbackRow and SubmenuItem.
    CallbackRow row;
    lv_obj_t* cursor;
    lv_obj_t* label;
};

namespace {

void item_focus_cb(lv_event_t* e) {
    SubmenuItem* item = static_cast<SubmenuItem*>(lv_event_get_user_data(e));
    // The cursor is a separate object, so the row's focus is copied to it; an event other than
    // FOCUSED clears it.
    lv_obj_set_state(item->cursor, LV_STATE_FOCUSED, lv_event_get_code(e) == LV_EVENT_FOCUSED);
}

void item_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    list_row_setup(obj, item_focus_cb);
}

} // namespace

extern "C" {

const lv_obj_class_t submenu_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, callback_list_constructor,
    callback_list_destructor, nullptr, "widget-submenu", LV_PCT(100), LV_PCT(100), Submenu,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

const lv_obj_class_t submenu_item_lvgl_class = WIDGET_MODULE_CLASS(&lv_obj_class, item_constructor, nullptr,
    nullptr, "submenu-item", LV_PCT(100), LV_SIZE_CONTENT, SubmenuItem, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

const lv_obj_class_t submenu_cursor_lvgl_class = WIDGET_MODULE_CLASS(&lv_label_class, nullptr, nullptr, nullptr,
    "submenu-cursor", 0, 0, lv_label_t, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

Submenu* submenu_alloc(Widget* parent) {
    return create_as<Submenu>(&submenu_lvgl_class, parent);
}

void submenu_free(Submenu* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* submenu_get_base(Submenu* instance) {
    obj_of(instance);
    return &instance->list.base;
}

void submenu_add_item(Submenu* instance, const char* label, uint32_t index, SubmenuItemCallback callback,
    void* context) {
    obj_of(instance);
    tizo_check(label);
    SubmenuItem* item = reinterpret_cast<SubmenuItem*>(
        callback_row_create(&instance->list, &submenu_item_lvgl_class, index, callback, context));
    lv_obj_t* row = &item->row.obj;
    item->cursor = create(&submenu_cursor_lvgl_class, row);
    lv_label_set_text(item->cursor, ">");
    item->label = lv_label_create(row);
    lv_label_set_long_mode(item->label, LV_LABEL_LONG_SCROLL_CIRCULAR);
    lv_label_set_text(item->label, label);
    lv_obj_set_flex_grow(item->label, 1);
    // Comes last because a group focuses its first member at once, and item_focus_cb() then needs
    // the cursor.
    lv_group_add_obj(instance->list.group, row);
}

void submenu_set_selected_item_index(Submenu* instance, uint32_t index) {
    obj_of(instance);
    uint32_t count = lv_group_get_obj_count(instance->list.group);
    for(uint32_t i = 0; i < count; i++) {
        lv_obj_t* row = lv_group_get_obj_by_index(instance->list.group, i);
        // The first row with this index wins; if there is none, focus stays where it was.
        if(reinterpret_cast<CallbackRow*>(row)->index != index) continue;
        lv_group_focus_obj(row);
        // LVGL computes layout lazily, so positions are brought up to date before scrolling to the
        // row.
        lv_obj_update_layout(row);
        lv_obj_scroll_to_view(row, LV_ANIM_OFF);
        return;
    }
}

} // extern "C"
