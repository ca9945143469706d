/* Title card: an icon and a title side by side, centred in a 100 % x 100 % card. All calls
 * under gui_lock; a null instance, path or text is a crash. */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TitleCard TitleCard;

/* Class "widget-title-card"; the row is a plain object of class "title-card-container", the
 * title a library label of class "title-card-label". */
extern const lv_obj_class_t title_card_lvgl_class;
extern const lv_obj_class_t title_card_container_lvgl_class;
extern const lv_obj_class_t title_card_label_lvgl_class;

TitleCard* title_card_alloc(Widget* parent);
void title_card_free(TitleCard* instance);
Widget* title_card_get_base(TitleCard* instance);

void title_card_set_icon(TitleCard* instance, const char* path);
void title_card_set_title(TitleCard* instance, const char* text);

#ifdef __cplusplus
}
#endif
