/*
 * Shows a list of labelled settings whose values are changed in place with the keys. The add
 * functions build a row with add_row(), which checks the range and creates the cursor, label and
 * editor; they then attach a suffix or choices and draw the text. Key events reach list_input(),
 * which moves the focus or, while a row is being edited, passes Up and Down to change(). There the
 * value moves, the row's callback runs and the text is redrawn. Setting a value from code clamps
 * it and does not run the callback.
 */
#include "var_item_list.h"

#include "widget_module_i.h"

using namespace widget_module;

typedef enum {
    VarItemTypeSpinbox = 0,
    VarItemTypeTimebox = 1,
    VarItemTypeSelector = 2,
    VarItemTypeSwitch = 3,
} VarItemType;

struct VarItemEditor {
    lv_obj_t obj;
    lv_obj_t* left_arrow;
    lv_obj_t* text;
    lv_obj_t* right_arrow;
    int32_t min;
    int32_t max;
    int32_t step;
    // Stays within min and max. It holds minutes for a timebox, an index into choices for a
    // selector, and 0 or 1 for a switch.
    int32_t value;
    uint32_t flags;
    char* suffix; /* own copy, or null */
    char** choices; /* own copies, or null */
    size_t choice_count;
    VarItemChangeCallback callback;
    void* context;
    VarItemType type;
};

struct VarItem {
    // Must stay first: the group holds lv_obj_t pointers, and list_input() casts the focused one
    // to VarItem.
    lv_obj_t obj;
    lv_obj_t* cursor;
    lv_obj_t* label;
    VarItemEditor* editor;
};

struct VarItemList {
    Widget base;
    lv_group_t* group;
    VarItem* edited; /* the row whose editor is being edited, or null */
};

namespace {

VarItemList* list_of(lv_obj_t* obj) {
    return reinterpret_cast<VarItemList*>(obj);
}

VarItemEditor* editor_of(VarItem* item) {
    tizo_check(item);
    return item->editor;
}

/* The remainder with the sign of the step (non-negative for the positive steps used here). */
int32_t floor_mod(int32_t value, int32_t step) {
    // C++ division rounds towards zero, so -7 % 5 is -2; adding the step gives 3, the distance
    // from -10, the multiple below.
    int32_t r = value % step;
    return r < 0 ? r + step : r;
}

void update_text(VarItemEditor* e) {
    // Set before the infinity case returns, so the arrows are updated for that text too. With min
    // equal to max, both are disabled.
    lv_obj_set_state(e->left_arrow, LV_STATE_DISABLED, e->value == e->min);
    lv_obj_set_state(e->right_arrow, LV_STATE_DISABLED, e->value == e->max);
    if((e->value == e->min && (e->flags & VAR_ITEM_FLAG_INFINITE_AT_MIN)) ||
       (e->value == e->max && (e->flags & VAR_ITEM_FLAG_INFINITE_AT_MAX))) {
        lv_label_set_text(e->text, "∞");
        return;
    }
    long value = (long)e->value;
    switch(e->type) {
    case VarItemTypeSpinbox:
        if(e->suffix) {
            lv_label_set_text_fmt(e->text, "%ld %s", value, e->suffix);
        } else {
            lv_label_set_text_fmt(e->text, "%ld", value);
        }
        break;
    case VarItemTypeTimebox: {
        // 45 gives "45 m", 90 gives "1:30", 120 gives "2 h" and 0 gives "0 m".
        long h = value / 60, m = value % 60;
        if(h == 0) {
            lv_label_set_text_fmt(e->text, "%ld m", m);
        } else if(m != 0) {
            lv_label_set_text_fmt(e->text, "%ld:%02ld", h, m);
        } else {
            lv_label_set_text_fmt(e->text, "%ld h", h);
        }
        break;
    }
    case VarItemTypeSelector:
        // The value is used as an index, so choices and choice_count must be filled in before a
        // selector is first drawn.
        tizo_check(e->value >= 0 && (size_t)e->value < e->choice_count);
        if(e->suffix) {
            lv_label_set_text_fmt(e->text, "%s %s", e->choices[e->value], e->suffix);
        } else {
            lv_label_set_text(e->text, e->choices[e->value]);
        }
        break;
    case VarItemTypeSwitch:
        lv_label_set_text(e->text, e->value ? "On" : "Off");
        break;
    }
}

/* Up and Down move to the next multiple of the step above or below, and never leave the range:
 * a step that does not divide the bounds would otherwise carry the value past them. */
void change(VarItem* item, bool up) {
    VarItemEditor* e = item->editor;
    // At the bound nothing happens, not even the callback. A zero step, which add_row() accepts
    // only when min equals max, also stops here and never reaches the modulo.
    if(up ? e->value >= e->max : e->value <= e->min) return;
    int32_t rest = floor_mod(e->value, e->step);
    // For range 5 to 25 and step 10, Up from 5 gives 10, then 20, then 30, which is clamped to 25.
    // Down from 25 gives 20, then 10, then 0, clamped to 5. The sums are 64-bit because a step
    // past a bound near the int32_t limits would overflow.
    int64_t next = up ? (int64_t)e->value - rest + e->step : (int64_t)e->value - (rest ? rest : e->step);
    e->value = (int32_t)LV_CLAMP((int64_t)e->min, next, (int64_t)e->max);
    // Runs before the redraw, so a value the callback sets itself shows up in the text. The
    // callback must not delete the row, as e is still used afterwards.
    if(e->callback) e->callback(item, e->context);
    update_text(e);
}

// Moves one row in or out of editing. The row and its cursor swap the focused state for the edited
// one, and list->edited, which list_input() tests, is switched along with them so that the display
// and the key handling agree.
void set_editing(VarItemList* list, VarItem* item, bool editing) {
    lv_obj_set_state(&item->editor->obj, LV_STATE_EDITED, editing);
    set_state({&item->obj, item->cursor}, LV_STATE_FOCUSED, !editing);
    set_state({&item->obj, item->cursor}, LV_STATE_EDITED, editing);
    list->edited = editing ? item : nullptr;
}

bool list_input(Widget* instance, const InputEvent* event) {
    VarItemList* list = list_of(&instance->obj);
    if(event->type != InputTypeShort) return false;
    VarItem* edited = list->edited;
    switch(event->key) {
    case InputKeyUp:
        if(edited) {
            change(edited, true);
        } else {
            lv_group_focus_next(list->group);
        }
        return true;
    case InputKeyDown:
        if(edited) {
            change(edited, false);
        } else {
            lv_group_focus_prev(list->group);
        }
        return true;
    case InputKeyOk:
    case InputKeyStart:
        if(edited) {
            set_editing(list, edited, false);
        } else if(lv_obj_t* focused = lv_group_get_focused(list->group)) {
            set_editing(list, reinterpret_cast<VarItem*>(focused), true);
        }
        return true;
    case InputKeyBack:
        // Outside editing, Back is reported as unhandled, so it stays available to whoever sent
        // the event.
        if(!edited) return false;
        set_editing(list, edited, false);
        if(edited->editor->callback) edited->editor->callback(edited, edited->editor->context);
        return true;
    default:
        return false;
    }
}

void list_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    VarItemList* list = list_of(obj);
    list->group = list_setup(&list->base, list_input);
}

void list_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    lv_group_delete(list_of(obj)->group);
}

void item_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    list_row_setup(obj);
}

void editor_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    VarItemEditor* e = reinterpret_cast<VarItemEditor*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_style_flex_cross_place(obj, LV_FLEX_ALIGN_CENTER, 0);
    e->left_arrow = create(&var_item_arrow_lvgl_class, obj);
    lv_label_set_text(e->left_arrow, "<");
    e->text = lv_label_create(obj);
    lv_label_set_text(e->text, "");
    e->right_arrow = create(&var_item_arrow_lvgl_class, obj);
    lv_label_set_text(e->right_arrow, ">");
}

void editor_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    VarItemEditor* e = reinterpret_cast<VarItemEditor*>(obj);
    tizo_free(e->suffix);
    for(size_t i = 0; i < e->choice_count; i++) tizo_free(e->choices[i]);
    tizo_free(e->choices);
}

void set_suffix(VarItemEditor* e, const char* suffix) {
    if(!suffix) return;
    // Needs the type to be set already. Timebox and switch rows do not print a suffix, and a
    // second suffix would leak the first copy, so both cases are refused.
    tizo_check(e->type == VarItemTypeSpinbox || e->type == VarItemTypeSelector);
    tizo_check(e->suffix == nullptr);
    e->suffix = tizo_strdup(suffix);
}

// Checks its arguments before creating anything, then starts the value at min. The text is not
// drawn here, since a suffix or choices may still be missing; each caller runs update_text() once
// they are in place.
VarItem* add_row(VarItemList* list, const char* label, VarItemType type, int32_t min, int32_t max, int32_t step,
    VarItemChangeCallback callback, void* context) {
    lv_obj_t* obj = obj_of(list);
    tizo_check(label);
    if(max < min) tizo_crash("Range error: min > max");
    tizo_check(step >= 0);
    // The range, not each bound, must be a multiple of the step: 5 to 25 by 10 passes, 0 to 10 by
    // 3 fails. The 64-bit difference avoids overflow, as with -2000000000 to 2000000000.
    if(step == 0 ? max != min : ((int64_t)max - min) % step != 0) tizo_crash("Step error: range must be evenly divisible");

    VarItem* item = reinterpret_cast<VarItem*>(create(&var_item_lvgl_class, obj));
    item->cursor = create(&var_item_cursor_lvgl_class, &item->obj);
    lv_label_set_text(item->cursor, ">");
    item->label = lv_label_create(&item->obj);
    lv_label_set_long_mode(item->label, LV_LABEL_LONG_SCROLL_CIRCULAR);
    lv_label_set_text(item->label, label);
    lv_obj_set_flex_grow(item->label, 1);
    item->editor = reinterpret_cast<VarItemEditor*>(create(&var_item_editor_lvgl_class, &item->obj));

    VarItemEditor* e = item->editor;
    e->type = type;
    e->min = min;
    e->max = max;
    e->step = step;
    e->value = min;
    e->callback = callback;
    e->context = context;
    lv_group_add_obj(list->group, &item->obj);
    return item;
}

template <typename Text>
VarItem* add_selector(VarItemList* list, const char* label, const char* suffix, size_t count, Text text_of,
    VarItemChangeCallback callback, void* context) {
    // A count of zero would put the highest index at -1, and the upper limit lets count - 1 fit in
    // int32_t.
    tizo_check(count != 0 && count <= (size_t)INT32_MAX);
    VarItem* item = add_row(list, label, VarItemTypeSelector, 0, (int32_t)(count - 1), 1, callback, context);
    VarItemEditor* e = item->editor;
    set_suffix(e, suffix);
    e->choices = static_cast<char**>(tizo_calloc(count, sizeof(char*)));
    for(size_t i = 0; i < count; i++) {
        const char* choice = text_of(i);
        tizo_check(choice);
        // Copied, so the caller's array and strings may go away after the call.
        e->choices[i] = tizo_strdup(choice);
    }
    e->choice_count = count;
    update_text(e);
    return item;
}

} // namespace

extern "C" {

const lv_obj_class_t var_item_list_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, list_constructor,
    list_destructor, nullptr, "widget-var-item-list", LV_PCT(100), LV_PCT(100), VarItemList,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

const lv_obj_class_t var_item_lvgl_class = WIDGET_MODULE_CLASS(&lv_obj_class, item_constructor, nullptr, nullptr,
    "var-item", LV_PCT(100), LV_SIZE_CONTENT, VarItem, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

const lv_obj_class_t var_item_cursor_lvgl_class = WIDGET_MODULE_CLASS(&lv_label_class, nullptr, nullptr, nullptr,
    "var-item-cursor", 0, 0, lv_label_t, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

const lv_obj_class_t var_item_editor_lvgl_class = WIDGET_MODULE_CLASS(&lv_obj_class, editor_constructor,
    editor_destructor, nullptr, "var-item-editor", LV_SIZE_CONTENT, LV_SIZE_CONTENT, VarItemEditor,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

const lv_obj_class_t var_item_arrow_lvgl_class = WIDGET_MODULE_CLASS(&lv_label_class, nullptr, nullptr, nullptr,
    "var-item-arrow", 0, 0, lv_label_t, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

VarItemList* var_item_list_alloc(Widget* parent) {
    return create_as<VarItemList>(&var_item_list_lvgl_class, parent);
}

void var_item_list_free(VarItemList* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* var_item_list_get_base(VarItemList* instance) {
    obj_of(instance);
    return &instance->base;
}

VarItem* var_item_list_add_spinbox(VarItemList* instance, const char* label, const char* suffix, int32_t min,
    int32_t max, int32_t step, VarItemChangeCallback callback, void* context) {
    VarItem* item = add_row(instance, label, VarItemTypeSpinbox, min, max, step, callback, context);
    set_suffix(item->editor, suffix);
    update_text(item->editor);
    return item;
}

VarItem* var_item_list_add_timebox(VarItemList* instance, const char* label, int32_t min_mn, int32_t max_mn,
    int32_t step_mn, VarItemChangeCallback callback, void* context) {
    VarItem* item = add_row(instance, label, VarItemTypeTimebox, min_mn, max_mn, step_mn, callback, context);
    update_text(item->editor);
    return item;
}

VarItem* var_item_list_add_selector(VarItemList* instance, const char* label, const char* suffix,
    const char* const* choices, size_t count, VarItemChangeCallback callback, void* context) {
    tizo_check(choices);
    return add_selector(instance, label, suffix, count, [choices](size_t i) { return choices[i]; }, callback, context);
}

VarItem* var_item_list_add_selector_key_value(VarItemList* instance, const char* label, const char* suffix,
    const VarItemKeyValue* table, size_t count, VarItemChangeCallback callback, void* context) {
    tizo_check(table);
    return add_selector(instance, label, suffix, count, [table](size_t i) { return table[i].key; }, callback, context);
}

VarItem* var_item_list_add_switch(VarItemList* instance, const char* label, VarItemChangeCallback callback,
    void* context) {
    VarItem* item = add_row(instance, label, VarItemTypeSwitch, 0, 1, 1, callback, context);
    update_text(item->editor);
    return item;
}

void var_item_set_value(VarItem* item, int32_t value) {
    VarItemEditor* e = editor_of(item);
    // Clamped first, so 15 in a range of 0 to 10 sets 10. As the row's callback is not run, a
    // callback may call this without recursion.
    value = LV_CLAMP(e->min, value, e->max);
    if(value == e->value) return;
    e->value = value;
    update_text(e);
}

void var_item_set_value_key_value(VarItem* item, const VarItemKeyValue* table, int32_t value) {
    VarItemEditor* e = editor_of(item);
    tizo_check(table);
    // With no match the last entry is chosen. For table values 5, 10, 15, a search for 10 gives
    // index 1 and one for 7 gives index 2. If a value occurs twice, the first wins.
    int32_t index = e->max;
    for(int32_t i = e->min; i <= e->max; i++) {
        // Indexed from min to max, so the table needs at least as many entries as the selector has
        // choices.
        if(table[i].value == value) {
            index = i;
            break;
        }
    }
    var_item_set_value(item, index);
}

int32_t var_item_get_value(VarItem* item) {
    // For a selector this is the index of the choice, not the value paired with it in a key table.
    return editor_of(item)->value;
}

void var_item_set_flags(VarItem* item, uint32_t flags) {
    VarItemEditor* e = editor_of(item);
    // Replaces the whole set of flags instead of adding to it. The text is redrawn at once, since
    // the infinity sign may now apply to the current value, or no longer apply.
    e->flags = flags;
    update_text(e);
}

} // extern "C"
