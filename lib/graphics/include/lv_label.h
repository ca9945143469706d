/* Labels: text in the object's font, broken and shortened by the long mode. */
#pragma once

#include "lv_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LV_LABEL_LONG_WRAP,            /* break lines at the width; a content height grows */
    LV_LABEL_LONG_DOT,             /* what does not fit ends with "..." */
    LV_LABEL_LONG_SCROLL,          /* one line per '\n', scrolled back and forth when too long */
    LV_LABEL_LONG_SCROLL_CIRCULAR, /* one line per '\n', scrolled round and round when too long */
    LV_LABEL_LONG_CLIP,            /* break lines at the width; what does not fit is cut */
} lv_label_long_mode_t;

/* A scroll animation of a label whose anim_duration style is 0 runs at this speed (px/s). */
#define LV_LABEL_DEF_SCROLL_SPEED 25
/* Pause at each end of a back-and-forth scroll, ms. */
#define LV_LABEL_SCROLL_DELAY 300
/* Circular scrolling leaves the width of this many spaces between the end and the start. */
#define LV_LABEL_WAIT_CHAR_COUNT 3

typedef struct {
    lv_obj_t obj;
    char* text;
    char* text_shown; /* the text as drawn in dot mode, or NULL */
    lv_point_t offset; /* scroll position of the text */
    lv_point_t text_size; /* size of the laid-out text at the last refresh */
    uint8_t long_mode;
    uint8_t static_txt : 1;
    uint8_t recolor : 1;
} lv_label_t;

extern const lv_obj_class_t lv_label_class;

/* A label showing "Text", sized to its content. */
lv_obj_t* lv_label_create(lv_obj_t* parent);
/* Copies text; NULL refreshes the current text. */
void lv_label_set_text(lv_obj_t* obj, const char* text);
void lv_label_set_text_fmt(lv_obj_t* obj, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
/* Shows text without copying it: it must outlive the label (or the next set). */
void lv_label_set_text_static(lv_obj_t* obj, const char* text);
void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t long_mode);
/* Turns the "#rrggbb text#" colour commands on or off. */
void lv_label_set_recolor(lv_obj_t* obj, bool en);
char* lv_label_get_text(const lv_obj_t* obj);
lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj);
bool lv_label_get_recolor(const lv_obj_t* obj);

#ifdef __cplusplus
}
#endif
