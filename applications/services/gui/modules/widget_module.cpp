/*
 * Supplies the focus-list behaviour that several widget modules build on. Constructing a callback
 * list makes it a flex column with its own LVGL group and installs an input callback; from then on
 * a short key press goes through group_input, which moves the focus or hands the focused row to
 * activate_row. Rows are LVGL children of the list, while the group is a separate object that the
 * list's destructor has to delete.
 */
#include "widget_module_i.h"

namespace widget_module {

namespace {

// LVGL passes the animation as the event parameter, and null when the scroll is not animated,
// hence the check.
void scroll_begin_cb(lv_event_t* e) {
    lv_anim_t* a = lv_event_get_scroll_anim(e);
    if(a) lv_anim_set_duration(a, 0);
}

/* A box with a cross, white on black: palette first (blue, green, red, alpha), then 9 rows of
 * two bytes, the leftmost pixel in the top bit. */
const uint8_t kErrorIconData[] = {
    0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0x80, /* ######### */
    0xC1, 0x80, /* ##.....## */
    0xA2, 0x80, /* #.#...#.# */
    0x94, 0x80, /* #..#.#..# */
    0x88, 0x80, /* #...#...# */
    0x94, 0x80, /* #..#.#..# */
    0xA2, 0x80, /* #.#...#.# */
    0xC1, 0x80, /* ##.....## */
    0xFF, 0x80, /* ######### */
};

// Nine one-bit pixels need two bytes, which is the stride of 2 after the 9 by 9 size.
const lv_image_dsc_t kErrorIcon = {
    {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_I1, 0, 9, 9, 2, 0},
    sizeof(kErrorIconData),
    kErrorIconData,
    nullptr,
};

// The cast holds because CallbackRow starts with its lv_obj_t. A null callback is allowed: the key
// is consumed and nothing is called.
void activate_row(lv_obj_t* focused, void* context) {
    UNUSED(context);
    CallbackRow* row = reinterpret_cast<CallbackRow*>(focused);
    if(row->callback) row->callback(row->index, row->context);
}

bool callback_list_input(Widget* instance, const InputEvent* event) {
    return group_input(reinterpret_cast<CallbackList*>(instance)->group, event, activate_row, nullptr);
}

} // namespace

lv_obj_t* create(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    tizo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(class_p, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

void scroll_without_animation(lv_obj_t* obj) {
    lv_obj_add_event_cb(obj, scroll_begin_cb, LV_EVENT_SCROLL_BEGIN, nullptr);
}

lv_group_t* group_create(void) {
    lv_group_t* group = lv_group_create();
    lv_group_set_wrap(group, false);
    return group;
}

lv_group_t* list_setup(Widget* list, WidgetInputFeedCallback input) {
    lv_obj_set_flex_flow(&list->obj, LV_FLEX_FLOW_COLUMN);
    scroll_without_animation(&list->obj);
    widget_set_input_feed_callback(list, input);
    return group_create();
}

void list_row_setup(lv_obj_t* row, lv_event_cb_t on_focus) {
    lv_obj_remove_flag(row, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_add_flag(row, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    if(on_focus) {
        // Both events share one callback, which has to tell them apart by the event code.
        lv_obj_add_event_cb(row, on_focus, LV_EVENT_FOCUSED, row);
        lv_obj_add_event_cb(row, on_focus, LV_EVENT_DEFOCUSED, row);
    }
}

void callback_list_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    CallbackList* list = reinterpret_cast<CallbackList*>(obj);
    list->group = list_setup(&list->base, callback_list_input);
}

// The group is not part of the object tree, so LVGL does not free it along with the list.
void callback_list_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    lv_group_delete(reinterpret_cast<CallbackList*>(obj)->group);
}

CallbackRow* callback_row_create(CallbackList* list, const lv_obj_class_t* row_class, uint32_t index,
    void (*callback)(uint32_t index, void* context), void* context) {
    CallbackRow* row = reinterpret_cast<CallbackRow*>(create(row_class, &list->base.obj));
    row->index = index;
    row->callback = callback;
    row->context = context;
    return row;
}

// An empty group gives 0, which is also its count, so callers must compare the result with the
// count before using it as an index.
uint32_t group_focused_index(lv_group_t* group) {
    uint32_t count = lv_group_get_obj_count(group);
    lv_obj_t* focused = lv_group_get_focused(group);
    for(uint32_t i = 0; i < count; i++) {
        if(lv_group_get_obj_by_index(group, i) == focused) return i;
    }
    return count;
}

bool group_input(lv_group_t* group, const InputEvent* event, void (*activate)(lv_obj_t* focused, void* context),
    void* context) {
    if(event->type != InputTypeShort) return false;
    switch(event->key) {
    case InputKeyUp:
        lv_group_focus_next(group);
        return true;
    case InputKeyDown:
        lv_group_focus_prev(group);
        return true;
    case InputKeyOk:
    case InputKeyStart: {
        lv_obj_t* focused = lv_group_get_focused(group);
        // With nothing focused, Ok and Start are still consumed.
        if(focused) activate(focused, context);
        return true;
    }
    default:
        return false;
    }
}

void set_state(std::initializer_list<lv_obj_t*> objs, lv_state_t state, bool on) {
    for(lv_obj_t* obj : objs) {
        if(obj) lv_obj_set_state(obj, state, on);
    }
}

const lv_image_dsc_t* error_icon(void) {
    return &kErrorIcon;
}

} // namespace widget_module
