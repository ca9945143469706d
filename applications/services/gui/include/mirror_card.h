/* Mirror card: a white card on the back display framing the front display's mirror, with a
 * header (a text between two indicator images) above and a primary and a secondary footer
 * text below. Hiding the header or the footer keeps its space, so the mirror never moves. The
 * card's fonts come from the font registry and go back to it when it is deleted. 100 % x 100 %
 * by default. All calls under gui_lock; a null instance or text is a crash. */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MirrorCard MirrorCard;

/* Class "widget-mirror-card". */
extern const lv_obj_class_t mirror_card_lvgl_class;

MirrorCard* mirror_card_alloc(Widget* parent);
void mirror_card_free(MirrorCard* instance);
Widget* mirror_card_get_base(MirrorCard* instance);

void mirror_card_set_show_header(MirrorCard* instance, bool show);
void mirror_card_set_show_footer(MirrorCard* instance, bool show);
void mirror_card_set_header_text(MirrorCard* instance, const char* text);
void mirror_card_set_footer_primary_text(MirrorCard* instance, const char* text);
void mirror_card_set_footer_secondary_text(MirrorCard* instance, const char* text);

#ifdef __cplusplus
}
#endif
