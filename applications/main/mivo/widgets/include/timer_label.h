/* Timer label (front display): the time left ("MM:SS", or "H:MM" with superscript seconds from
 * an hour on) above "LEFT", 40 pixels wide and as high as its parent, with an optional shading
 * cover that darkens what lies behind the text; the last seconds change colour and blink. Loads
 * its three fonts from the font registry while it lives. All calls under gui_lock; a null
 * instance is a crash. */
#pragma once

#include <toolbox.h>
#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TIMER_LABEL_FONT_REGULAR "/ext/shared/fonts/mivo_regular_7.font"
#define TIMER_LABEL_FONT_CONDENSED "/ext/shared/fonts/mivo_condensed_7.font"
#define TIMER_LABEL_FONT_SUPERSCRIPT "/ext/shared/fonts/mivo_superscript_7.font"
#define TIMER_LABEL_WIDTH 40

typedef struct {
    struct {
        Color base; /* at 4 s left */
        Color blink; /* blinked to in the last 3 s */
    } countdown_colors;
} TimerLabelPreset;

typedef struct TimerLabel TimerLabel;

/* Class "widget-timer-label". */
extern const lv_obj_class_t timer_label_lvgl_class;

/* Shown, white, without the cover. */
TimerLabel* timer_label_alloc(Widget* parent);
void timer_label_free(TimerLabel* instance);
Widget* timer_label_get_base(TimerLabel* instance);

void timer_label_set_time(TimerLabel* instance, uint32_t seconds);
/* Null: white throughout. */
void timer_label_set_preset(TimerLabel* instance, const TimerLabelPreset* preset);
void timer_label_enable_background(TimerLabel* instance, bool enable);
/* Nothing when already shown (hidden). */
void timer_label_show(TimerLabel* instance, bool animated);
void timer_label_hide(TimerLabel* instance, bool animated);

#ifdef __cplusplus
}
#endif
