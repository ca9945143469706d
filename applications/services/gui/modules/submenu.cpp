#include "submenu.h"

#include "widget_module_i.h"

using namespace widget_module;

struct Submenu {
    Widget base;
    lv_group_t* group;
};

struct SubmenuItem {
    lv_obj_t obj;
    lv_obj_t* cursor;
    lv_obj_t* label;
    uint32_t index;
    SubmenuItemCallback callback;
    void* context;
};

namespace {

Submenu* submenu_of(lv_obj_t* obj) {
    return reinterpret_cast<Submenu*>(obj);
}

void activate(lv_obj_t* focused, void* context) {
    UNUSED(context);
    SubmenuItem* item = reinterpret_cast<SubmenuItem*>(focused);
    if(item->callback) item->callback(item->index, item->context);
}

bool submenu_input(Widget* instance, const InputEvent* event) {
    return group_input(submenu_of(&instance->obj)->group, event, activate, nullptr);
}

void submenu_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    Submenu* submenu = submenu_of(obj);
    submenu->group = list_setup(&submenu->base, submenu_input);
}

void submenu_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    lv_group_delete(submenu_of(obj)->group);
}

void item_focus_cb(lv_event_t* e) {
    SubmenuItem* item = static_cast<SubmenuItem*>(lv_event_get_user_data(e));
    lv_obj_set_state(item->cursor, LV_STATE_FOCUSED, lv_event_get_code(e) == LV_EVENT_FOCUSED);
}

void item_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    list_row_setup(obj);
    lv_obj_add_event_cb(obj, item_focus_cb, LV_EVENT_FOCUSED, obj);
    lv_obj_add_event_cb(obj, item_focus_cb, LV_EVENT_DEFOCUSED, obj);
}

} // namespace

extern "C" {

const lv_obj_class_t submenu_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, submenu_constructor,
    submenu_destructor, nullptr, "widget-submenu", LV_PCT(100), LV_PCT(100), Submenu,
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
    return &instance->base;
}

void submenu_add_item(Submenu* instance, const char* label, uint32_t index, SubmenuItemCallback callback,
    void* context) {
    lv_obj_t* obj = obj_of(instance);
    tizo_check(label);
    SubmenuItem* item = reinterpret_cast<SubmenuItem*>(create(&submenu_item_lvgl_class, obj));
    item->index = index;
    item->callback = callback;
    item->context = context;
    item->cursor = create(&submenu_cursor_lvgl_class, &item->obj);
    lv_label_set_text(item->cursor, ">");
    item->label = lv_label_create(&item->obj);
    lv_label_set_long_mode(item->label, LV_LABEL_LONG_CLIP);
    lv_label_set_text(item->label, label);
    lv_obj_set_flex_grow(item->label, 1);
    lv_group_add_obj(instance->group, &item->obj);
}

void submenu_set_selected_item_index(Submenu* instance, uint32_t index) {
    obj_of(instance);
    uint32_t count = lv_group_get_obj_count(instance->group);
    for(uint32_t i = 0; i < count; i++) {
        lv_obj_t* row = lv_group_get_obj_by_index(instance->group, i);
        if(reinterpret_cast<SubmenuItem*>(row)->index != index) continue;
        lv_group_focus_obj(row);
        lv_obj_update_layout(row);
        lv_obj_scroll_to_view(row, LV_ANIM_OFF);
        return;
    }
}

} // extern "C"
