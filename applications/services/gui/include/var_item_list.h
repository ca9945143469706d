/* Variable item list: the settings editor. A column of rows, each a cursor, a name (one line,
 * scrolling round when the value leaves it too little room) and a value editor (a number, a
 * duration in minutes, a choice from a list or an on/off switch) drawn as "< value >". Up and
 * Down move between rows; Ok or Start enter the focused row's editor, where Up and Down change
 * the value by its step and Ok, Start or Back leave it (Back also calls the row's callback).
 * Back outside an editor is not consumed. Short events only. 100 % x 100 % by default. All calls
 * under gui_lock; a null instance or label is a crash. */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VarItemList VarItemList;
typedef struct VarItem VarItem;

/* Runs on the Gui thread with gui_lock held. */
typedef void (*VarItemChangeCallback)(VarItem* item, void* context);

typedef struct {
    const char* key; /* the choice text */
    int32_t value;
} VarItemKeyValue;

/* Flags of var_item_set_flags: "∞" in place of the value at the minimum or the maximum. */
#define VAR_ITEM_FLAG_INFINITE_AT_MIN (1u << 0)
#define VAR_ITEM_FLAG_INFINITE_AT_MAX (1u << 1)

/* Class "widget-var-item-list"; rows "var-item", their cursors "var-item-cursor" (labels),
 * editors "var-item-editor" and the editors' arrows "var-item-arrow" (labels). */
extern const lv_obj_class_t var_item_list_lvgl_class;
extern const lv_obj_class_t var_item_lvgl_class;
extern const lv_obj_class_t var_item_cursor_lvgl_class;
extern const lv_obj_class_t var_item_editor_lvgl_class;
extern const lv_obj_class_t var_item_arrow_lvgl_class;

VarItemList* var_item_list_alloc(Widget* parent);
void var_item_list_free(VarItemList* instance);
Widget* var_item_list_get_base(VarItemList* instance);

/* Up and Down move a value to the next multiple of the step above or below it (a multiple moves
 * by one step) and never beyond the row's minimum or maximum.
 *
 * The adders return the new row, which starts at its minimum. A range that is not a whole
 * number of steps (a step of 0 needs min = max) is a crash, and so is max below min. */
/* A number shown as "value" or "value suffix" (suffix may be null). */
VarItem* var_item_list_add_spinbox(VarItemList* instance, const char* label, const char* suffix, int32_t min,
    int32_t max, int32_t step, VarItemChangeCallback callback, void* context);
/* Minutes shown as "45 m", "2 h" or "1:30". */
VarItem* var_item_list_add_timebox(VarItemList* instance, const char* label, int32_t min_mn, int32_t max_mn,
    int32_t step_mn, VarItemChangeCallback callback, void* context);
/* A choice of count (not 0) texts, copied; the value is the choice's index. */
VarItem* var_item_list_add_selector(VarItemList* instance, const char* label, const char* suffix,
    const char* const* choices, size_t count, VarItemChangeCallback callback, void* context);
/* The same with the keys of a table as the choice texts. */
VarItem* var_item_list_add_selector_key_value(VarItemList* instance, const char* label, const char* suffix,
    const VarItemKeyValue* table, size_t count, VarItemChangeCallback callback, void* context);
/* "Off" (0) or "On" (1). */
VarItem* var_item_list_add_switch(VarItemList* instance, const char* label, VarItemChangeCallback callback,
    void* context);

/* Clamped to the row's range; the callback is not called. */
void var_item_set_value(VarItem* item, int32_t value);
/* Selects the first choice in range whose table value equals value, or the last choice. */
void var_item_set_value_key_value(VarItem* item, const VarItemKeyValue* table, int32_t value);
int32_t var_item_get_value(VarItem* item);
void var_item_set_flags(VarItem* item, uint32_t flags);

#ifdef __cplusplus
}
#endif
