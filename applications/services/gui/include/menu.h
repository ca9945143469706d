/* Menu: a column of icon rows in a focus group without wrap-around. Up focuses the next row,
 * Down the previous one, Ok or Start call the focused row's callback (Short events only). A
 * focused row passes its focused state to its icon, sub-label and arrow, which the display
 * themes highlight. 100 % x 100 % by default. All calls under gui_lock; a null instance, label
 * or icon path is a crash. */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Menu Menu;
typedef struct MenuItem MenuItem;

/* Runs on the Gui thread with gui_lock held, with the index the row was added with. */
typedef void (*MenuItemCallback)(uint32_t index, void* context);

/* Class "widget-menu"; rows of class "menu-item", their icons "menu-icon" (library image) or
 * "menu-icon-animated" (animation player), sub-labels "menu-sublabel" and arrows "menu-arrow"
 * (library labels). */
extern const lv_obj_class_t menu_lvgl_class;
extern const lv_obj_class_t menu_item_lvgl_class;
extern const lv_obj_class_t menu_icon_lvgl_class;
extern const lv_obj_class_t menu_icon_animated_lvgl_class;
extern const lv_obj_class_t menu_sublabel_lvgl_class;
extern const lv_obj_class_t menu_arrow_lvgl_class;

Menu* menu_alloc(Widget* parent);
void menu_free(Menu* instance);
Widget* menu_get_base(Menu* instance);

/* Adds a row: icon, label, and with a sub-label (may be null) an arrow ">" after the
 * sub-label's text. An icon path ending in ".anim" is an animation that plays while the row is
 * focused (the menu then opens the record "storage"); any other is a picture, shown as it is
 * even when it fails to decode. */
void menu_add_item(Menu* instance, const char* label, const char* icon_path, const char* sub_label, uint32_t index,
    MenuItemCallback callback, void* context);
/* The focused row's position in adding order, or the row count when none is focused. */
uint32_t menu_get_selected_item_index(Menu* instance);
/* Focuses the row at that position (not below the count is a crash); unless the menu snaps its
 * scrolling (front theme), the row is scrolled to the top at once. */
void menu_set_selected_item_index(Menu* instance, uint32_t position);

#ifdef __cplusplus
}
#endif
