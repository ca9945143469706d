/*
 * Stacks up to three centred layers, a background animation, a Lottie progress layer and a
 * foreground image, as a preset describes them. Setting a preset stores private copies of its
 * paths and then rebuilds the children, either at once or after a width animation during which
 * only an optional transition clip is present. A child pointer is null while its layer is absent,
 * and progress updates depend on that. Progress becomes a short JSON text held in the instance and
 * handed to the Lottie layer as a slot override.
 */
#include "timer_indicator.h"

#include <anim_player.h>
#include <image.h>
#include <lottie_animation.h>
#include <widget_module.h>

#include <cstdio>

#include "mivo_widgets_i.h"

using namespace widget_module;
using namespace mivo_widgets;

#define TAG "TimerIndicator"

struct TimerIndicator {
    Widget base;
    AnimPlayer* bg_anim;
    LottieAnimation* progress_lottie;
    Image* fg_image;
    char slot_store[TIMER_INDICATOR_SLOT_STORE_SIZE];
    TimerIndicatorPreset current_preset; /* paths are own copies */
    bool has_preset;
};

namespace {

char* copy(const char* path) {
    return path ? tizo_strdup(path) : nullptr;
}

// Resets the struct after freeing, so a later call, such as the destructor's, does not free the
// same paths twice.
void release_preset(TimerIndicator* indicator) {
    tizo_free(const_cast<char*>(indicator->current_preset.background_config.anim_path));
    tizo_free(const_cast<char*>(indicator->current_preset.progress_config.lottie_path));
    tizo_free(const_cast<char*>(indicator->current_preset.foreground_config.image_path));
    indicator->current_preset = TimerIndicatorPreset{};
    indicator->has_preset = false;
}

// lv_obj_clean deletes the layers, so the pointers must be cleared with it;
// timer_indicator_set_progress tests progress_lottie before using it.
void remove_children(TimerIndicator* indicator) {
    lv_obj_clean(&indicator->base.obj);
    indicator->bg_anim = nullptr;
    indicator->progress_lottie = nullptr;
    indicator->fg_image = nullptr;
}

// Creation order sets the stacking: LVGL draws later children over earlier ones, so the foreground
// image ends up on top.
void build_children(TimerIndicator* indicator) {
    remove_children(indicator);
    if(!indicator->has_preset) return;
    const TimerIndicatorPreset& p = indicator->current_preset;
    if(p.background_config.anim_path) {
        indicator->bg_anim = anim_player_alloc(&indicator->base);
        anim_player_set_source(indicator->bg_anim, p.background_config.anim_path);
    }
    if(p.progress_config.lottie_path) {
        indicator->progress_lottie = lottie_animation_alloc(&indicator->base);
        if(!lottie_animation_set_source(indicator->progress_lottie, p.progress_config.lottie_path)) {
            // A failed source is only logged: the layer stays in place and the foreground is still
            // built.
            TIZO_LOG_W(TAG, "cannot play %s", p.progress_config.lottie_path);
        }
    }
    if(p.foreground_config.image_path) {
        indicator->fg_image = image_alloc(&indicator->base);
        image_set_source(indicator->fg_image, p.foreground_config.image_path);
    }
    for(uint32_t i = 0; i < lv_obj_get_child_count(&indicator->base.obj); i++) {
        lv_obj_align(lv_obj_get_child(&indicator->base.obj, (int32_t)i), LV_ALIGN_CENTER, 0, 0);
    }
}

// Runs when the width animation ends. The fixed width it left behind gives way to content size,
// and the rebuild also deletes the transition clip.
void transition_completed(lv_anim_t* a) {
    TimerIndicator* indicator = static_cast<TimerIndicator*>(a->var);
    lv_obj_set_width(&indicator->base.obj, LV_SIZE_CONTENT);
    build_children(indicator);
}

void timer_indicator_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
}

void timer_indicator_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    release_preset(reinterpret_cast<TimerIndicator*>(obj));
}

} // namespace

extern "C" {

const lv_obj_class_t timer_indicator_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class,
    timer_indicator_constructor, timer_indicator_destructor, nullptr, "widget-timer-indicator", LV_SIZE_CONTENT,
    LV_SIZE_CONTENT, TimerIndicator, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

TimerIndicator* timer_indicator_alloc(Widget* parent) {
    return create_as<TimerIndicator>(&timer_indicator_lvgl_class, parent);
}

void timer_indicator_free(TimerIndicator* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* timer_indicator_get_base(TimerIndicator* instance) {
    obj_of(instance);
    return &instance->base;
}

void timer_indicator_set_preset(TimerIndicator* instance, const TimerIndicatorPreset* preset,
    const TimerIndicatorTransition* transition) {
    lv_obj_t* obj = obj_of(instance);
    // Stops a transition still under way, so that it neither changes the width nor calls
    // transition_completed for the new preset.
    lv_anim_delete(instance, exec_width);
    release_preset(instance);
    if(preset) {
        // Takes the plain values together with the caller's pointers; the next three lines replace
        // those with own copies, so release_preset does not free the caller's strings.
        instance->current_preset = *preset;
        instance->current_preset.background_config.anim_path = copy(preset->background_config.anim_path);
        instance->current_preset.progress_config.lottie_path = copy(preset->progress_config.lottie_path);
        instance->current_preset.foreground_config.image_path = copy(preset->foreground_config.image_path);
        instance->has_preset = true;
    }
    if(!transition) {
        // An interrupted transition may have left a fixed width.
        lv_obj_set_width(obj, LV_SIZE_CONTENT);
        build_children(instance);
        return;
    }
    // From here until the transition completes progress_lottie is null, so progress updates are
    // ignored.
    remove_children(instance);
    if(transition->anim_path) {
        instance->bg_anim = anim_player_alloc(&instance->base);
        lv_obj_align(&anim_player_get_base(instance->bg_anim)->obj, LV_ALIGN_CENTER, 0, 0);
        anim_player_set_source(instance->bg_anim, transition->anim_path);
    }
    Anim(instance, exec_width, (int32_t)transition->start_width_px, (int32_t)transition->end_width_px,
        transition->duration_ms).bezier(0.3f, 0.0f, 0.3f, 1.0f).on_completed(transition_completed).start();
}

// Interpolates the offset linearly and puts it on one axis, with 0 on the other. With offsets 10
// to 50 and progress 0.25 it is 10 + 40 * 0.25 = 20, so a horizontal preset yields hor_offset with
// [20.00, 0.00] and any other direction ver_offset with [0.00, 20.00]. The buffer must hold the
// whole text, since snprintf cuts it at size.
void timer_indicator_format_progress_slot(const TimerIndicatorPreset* preset, float progress, char* out, size_t size) {
    tizo_check(preset && out);
    if(!(progress >= 0.0f)) progress = 0.0f; /* NaN too */
    if(progress > 1.0f) progress = 1.0f;
    const auto& config = preset->progress_config;
    // Converting before subtracting lets an end offset below the start give a negative span.
    float offset = (float)config.start_offset_px + ((float)config.end_offset_px - (float)config.start_offset_px) * progress;
    bool horizontal = config.direction == TimerIndicatorProgressDirectionHorizontal;
    snprintf(out, size, "{ \"%s\": {  \"p\": {   \"k\": [     %.2f,     %.2f   ]}}}", horizontal ? "hor_offset" : "ver_offset",
        (double)(horizontal ? offset : 0.0f), (double)(horizontal ? 0.0f : offset));
}

void timer_indicator_set_progress(TimerIndicator* instance, float progress) {
    obj_of(instance);
    if(!instance->progress_lottie) return;
    timer_indicator_format_progress_slot(&instance->current_preset, progress, instance->slot_store,
        sizeof(instance->slot_store));
    lottie_animation_override_slot(instance->progress_lottie, instance->slot_store);
}

void timer_indicator_enable_animations(TimerIndicator* instance, bool enable) {
    obj_of(instance);
    UNUSED(enable);
}

// The result points into the instance: the next effective progress update overwrites it, and it
// ends with the instance.
const char* timer_indicator_get_slot_store(TimerIndicator* instance) {
    obj_of(instance);
    return instance->slot_store;
}

} // extern "C"
