/*
 * Plays a wave animation, makes another widget bounce in time with it and calls its owner back
 * once per 3 s cycle. Construction plays the wave and starts an endless LVGL animation that serves
 * as a clock; its steps replay the wave and then run the callback. The player's frames drive the
 * target's vertical offset. Pressing Start stops the clock and holds the target down, and
 * releasing it begins the cycle afresh.
 */
#include "prompt_overlay.h"

#include <anim_player_record.h>
#include <widget_module.h>

#include "mivo_widgets_i.h"

using namespace widget_module;
using namespace mivo_widgets;

#define TAG "PromptOverlay"

// player must stay first: the LVGL object and the Widget are cast straight to PromptOverlay, so
// they need to share its address.
struct PromptOverlay {
    AnimPlayer player;
    // Not owned and may be null. Frames write to it, so it has to outlive the overlay or be
    // replaced before it is freed.
    Widget* target;
    PromptOverlayCallback callback;
    void* callback_context;
    bool is_pressed;
    int32_t step; /* of the running cycle */
};

namespace {

/* Pixels the target moves down at each frame of the wave. */
const uint8_t overlay_offset_animation[] = {
    0, 0, 1, 1, 1, 1, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1};

constexpr uint32_t kCycleMs = 3000;
constexpr uint32_t kCycleDelayMs = 1000;
constexpr int32_t kPressedOffset = 2;

PromptOverlay* overlay_of(void* obj) {
    return static_cast<PromptOverlay*>(obj);
}

void move_target(PromptOverlay* overlay, int32_t offset) {
    if(overlay->target) lv_obj_set_style_translate_y(&overlay->target->obj, offset, 0);
}

// Selects the section on every play, because a press may have left the player on "idle".
void play_wave(PromptOverlay* overlay) {
    /* A wave file without its section cannot be shown at all. */
    if(overlay->player.file) tizo_check(anim_player_set_section(&overlay->player, AnimFilePlayFlagNone, "default"));
    anim_player_start(&overlay->player);
}

void wave_frame_cb(AnimPlayer* player, const AnimFileFrameInfo* info, void* context) {
    PromptOverlay* overlay = overlay_of(context);
    if(info->flags & AnimFileFrameFlagError) return;
    // A held target keeps its pressed offset whatever frame comes in. Frames past the table's 30
    // entries rest at 0; sizeof counts entries because each is one byte.
    if(!overlay->is_pressed) {
        move_target(overlay, info->index < sizeof(overlay_offset_animation) ? overlay_offset_animation[info->index] : 0);
    }
    if(info->flags & AnimFileFrameFlagFinished) anim_player_pause(player);
}

/* var is the overlay; value is the time into the cycle, a step every second. */
void cycle_exec(void* var, int32_t ms) {
    PromptOverlay* overlay = overlay_of(var);
    // Each step acts once: 1000 to 1999 ms all give step 1, and only the first of them plays the
    // wave.
    int32_t step = ms / 1000;
    if(step == overlay->step) return;
    overlay->step = step;
    if(step == 1) {
        play_wave(overlay);
    } else if(step == 2 && overlay->callback) {
        overlay->callback(overlay->callback_context);
    }
}

void start_cycle(PromptOverlay* overlay) {
    // Step 0 has no action. With the 1 s delay the wave plays 2 s after the start and the callback
    // comes at 3 s; both then repeat every 3 s.
    overlay->step = 0;
    Anim(overlay, cycle_exec, 0, (int32_t)kCycleMs, kCycleMs).delay(kCycleDelayMs).forever().start();
}

bool prompt_input(Widget* widget, const InputEvent* event) {
    PromptOverlay* overlay = overlay_of(widget);
    if(event->key != InputKeyStart) return false;
    if(event->type == InputTypePress) {
        overlay->is_pressed = true;
        lv_anim_delete(overlay, cycle_exec);
        if(overlay->player.file && !anim_player_set_section(&overlay->player, AnimFilePlayFlagNone, "idle")) {
            TIZO_LOG_W(TAG, "no idle section");
        }
        move_target(overlay, kPressedOffset);
        return true;
    }
    if(event->type == InputTypeRelease) {
        overlay->is_pressed = false;
        move_target(overlay, 0);
        start_cycle(overlay);
        return true;
    }
    return false;
}

void prompt_overlay_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    PromptOverlay* overlay = overlay_of(obj);
    lv_obj_set_style_blend_mode(obj, LV_BLEND_MODE_ADDITIVE, 0);
    anim_player_set_frame_callback(&overlay->player, wave_frame_cb, overlay);
    widget_set_input_feed_callback(&overlay->player.base, prompt_input);
    if(!anim_player_set_source(&overlay->player, PROMPT_OVERLAY_WAVE)) TIZO_LOG_E(TAG, "no wave animation");
    play_wave(overlay);
    start_cycle(overlay);
}

} // namespace

extern "C" {

const lv_obj_class_t prompt_overlay_lvgl_class = WIDGET_MODULE_CLASS(&anim_player_lvgl_class,
    prompt_overlay_constructor, nullptr, nullptr, "widget-prompt-overlay", LV_SIZE_CONTENT, LV_SIZE_CONTENT,
    PromptOverlay, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

PromptOverlay* prompt_overlay_alloc(Widget* parent) {
    return create_as<PromptOverlay>(&prompt_overlay_lvgl_class, parent);
}

void prompt_overlay_free(PromptOverlay* instance) {
    // LVGL deletes an object's animations along with it, and the cycle runs on the overlay's own
    // address, so the clock ends here too.
    lv_obj_delete(obj_of(instance));
}

Widget* prompt_overlay_get_base(PromptOverlay* instance) {
    obj_of(instance);
    return &instance->player.base;
}

void prompt_overlay_set_animation_target(PromptOverlay* instance, Widget* target) {
    obj_of(instance);
    // Puts the old target back at rest first; a bounce cut short would otherwise leave it
    // displaced.
    move_target(instance, 0);
    instance->target = target;
}

void prompt_overlay_set_callback(PromptOverlay* instance, PromptOverlayCallback callback, void* context) {
    obj_of(instance);
    tizo_check(callback || !context);
    instance->callback = callback;
    instance->callback_context = context;
}

} // extern "C"
