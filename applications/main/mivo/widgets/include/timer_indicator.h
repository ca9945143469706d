/* Timer indicator (front display): the running timer's picture, built from a preset of up to
 * three layers (a background animation, a progress Lottie animation moved by the timer's
 * progress, a foreground image), optionally reached through a transition that plays an
 * animation while the widget's width changes. Sized to its content. Opens the records
 * "storage" and, while a progress layer exists, "lottie". All calls under gui_lock; a null
 * instance is a crash. */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TimerIndicatorProgressDirectionHorizontal = 0,
    TimerIndicatorProgressDirectionVertical = 1,
} TimerIndicatorProgressDirection;

/* Any path may be null (that layer is left out). */
typedef struct {
    struct {
        const char* anim_path;
    } background_config;
    struct {
        const char* lottie_path;
        TimerIndicatorProgressDirection direction;
        uint8_t start_offset_px;
        uint8_t end_offset_px;
    } progress_config;
    struct {
        const char* image_path;
    } foreground_config;
} TimerIndicatorPreset;

typedef struct {
    const char* anim_path;
    uint32_t duration_ms;
    uint32_t start_width_px;
    uint32_t end_width_px;
} TimerIndicatorTransition;

#define TIMER_INDICATOR_SLOT_STORE_SIZE 73

typedef struct TimerIndicator TimerIndicator;

/* Class "widget-timer-indicator". */
extern const lv_obj_class_t timer_indicator_lvgl_class;

TimerIndicator* timer_indicator_alloc(Widget* parent);
void timer_indicator_free(TimerIndicator* instance);
Widget* timer_indicator_get_base(TimerIndicator* instance);

/* The indicator copies the preset and its paths. Null preset: no layers. Without a transition
 * the layers are rebuilt at once; with one, the layers go, the transition's animation plays
 * while the width moves from start_width_px to end_width_px, and then the preset's layers are
 * built. */
void timer_indicator_set_preset(TimerIndicator* instance, const TimerIndicatorPreset* preset,
    const TimerIndicatorTransition* transition);
/* Moves the progress layer (if any) to progress (0 to 1; outside values and NaN are clamped). */
void timer_indicator_set_progress(TimerIndicator* instance, float progress);
/* The slot override for progress: the offset between the preset's start and end offsets, as
 * { "hor_offset" or "ver_offset": { "p": { "k": [x, y] } } } with two decimals. */
void timer_indicator_format_progress_slot(const TimerIndicatorPreset* preset, float progress, char* out, size_t size);
/* Kept for callers that switch animations; the indicator's animations always run. */
void timer_indicator_enable_animations(TimerIndicator* instance, bool enable);
/* The slot override last given to the progress layer ("" before any). */
const char* timer_indicator_get_slot_store(TimerIndicator* instance);

#ifdef __cplusplus
}
#endif
