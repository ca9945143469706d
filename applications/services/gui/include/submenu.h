/* Submenu: a column of text rows, each a cursor ">" and a one-line label that scrolls round
 * when it is longer than the row, in a focus group without wrap-around. Up focuses the next row, Down the previous one, Ok or Start call the
 * focused row's callback (Short events only); the focused row passes its focused state to its
 * cursor. 100 % x 100 % by default. All calls under gui_lock; a null instance or label is a
 * crash. */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Submenu Submenu;
typedef struct SubmenuItem SubmenuItem;

/* Runs on the Gui thread with gui_lock held, with the index the row was added with. */
typedef void (*SubmenuItemCallback)(uint32_t index, void* context);

/* Class "widget-submenu"; rows of class "submenu-item", cursors "submenu-cursor" (labels). */
extern const lv_obj_class_t submenu_lvgl_class;
extern const lv_obj_class_t submenu_item_lvgl_class;
extern const lv_obj_class_t submenu_cursor_lvgl_class;

Submenu* submenu_alloc(Widget* parent);
void submenu_free(Submenu* instance);
Widget* submenu_get_base(Submenu* instance);

void submenu_add_item(Submenu* instance, const char* label, uint32_t index, SubmenuItemCallback callback,
    void* context);
/* Focuses the row added with that index (not its position) and scrolls it into view at once;
 * an index no row has does nothing. */
void submenu_set_selected_item_index(Submenu* instance, uint32_t index);

#ifdef __cplusplus
}
#endif
