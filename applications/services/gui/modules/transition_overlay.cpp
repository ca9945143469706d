/*
 * Covers a screen change with a snapshot and a colour fade or mask animation. show() copies the
 * current frame and unhides the overlay; the screen below can then change before start() covers
 * the snapshot over in_ms. At full cover the snapshot is hidden, so the way back over out_ms
 * uncovers the new screen, and completion hides the overlay. An optional press effect runs as a
 * second animation that moves the snapshot and a chosen widget down and back.
 */
#include "transition_overlay.h"

#include "anim_player.h"
#include "snap_image.h"
#include "widget_module_i.h"

using namespace widget_module;

#define TRANSITION_OVERLAY_PRESS_PX 3

struct TransitionOverlay {
    Widget base;
    SnapImage* snap;
    AnimPlayer* mask;
    lv_obj_t* color;
    // Not owned. reset() and the press animation dereference it, so it must stay valid or be set
    // to null.
    Widget* press_widget;
    TransitionOverlayPreset preset;
};

namespace {

/* Indexed by TransitionOverlayBlendMode. */
const lv_blend_mode_t kBlendModes[] = {LV_BLEND_MODE_NORMAL, LV_BLEND_MODE_MULTIPLY, LV_BLEND_MODE_ADDITIVE};

TransitionOverlay* overlay_of(lv_obj_t* obj) {
    return reinterpret_cast<TransitionOverlay*>(obj);
}

lv_obj_t* snap_obj(TransitionOverlay* overlay) {
    return &snap_image_get_base(overlay->snap)->obj;
}

lv_obj_t* mask_obj(TransitionOverlay* overlay) {
    return &anim_player_get_base(overlay->mask)->obj;
}

/* Once the old picture is fully covered it goes, so the way back shows the new screen. */
void hide_snapshot_when_covered(lv_anim_t* a, int32_t value) {
    // For a colour fade this means opacity 255 on the way in; steps of the way back do not count.
    if(value == a->end_value && !a->playback_now) {
        lv_obj_add_flag(snap_obj(static_cast<TransitionOverlay*>(a->var)), LV_OBJ_FLAG_HIDDEN);
    }
}

void color_exec(lv_anim_t* a, int32_t value) {
    lv_obj_set_style_bg_opa(static_cast<TransitionOverlay*>(a->var)->color, (lv_opa_t)value, 0);
    hide_snapshot_when_covered(a, value);
}

void transition_completed(lv_anim_t* a) {
    TransitionOverlay* overlay = static_cast<TransitionOverlay*>(a->var);
    // The snapshot was hidden at full cover, so its flag is cleared for the next run. Hiding the
    // overlay also makes start() do nothing until show() is called again.
    lv_obj_remove_flag(snap_obj(overlay), LV_OBJ_FLAG_HIDDEN);
    lv_obj_add_flag(&overlay->base.obj, LV_OBJ_FLAG_HIDDEN);
}

void press_exec(void* var, int32_t value) {
    TransitionOverlay* overlay = static_cast<TransitionOverlay*>(var);
    lv_obj_set_y(snap_obj(overlay), value);
    if(overlay->press_widget) lv_obj_set_y(&overlay->press_widget->obj, value);
}

void reset(TransitionOverlay* overlay) {
    // A null callback matches any animation on that pointer. Two calls are needed because the
    // cover runs on the overlay and the press on its snapshot.
    lv_anim_delete(overlay, nullptr);
    lv_anim_delete(overlay->snap, nullptr);
    anim_player_pause(overlay->mask);
    anim_player_set_section(overlay->mask, AnimFilePlayFlagNone, "default");
    // A press that was cut short would otherwise leave the objects shifted by up to 3 px.
    lv_obj_set_pos(snap_obj(overlay), 0, 0);
    if(overlay->press_widget) lv_obj_set_pos(&overlay->press_widget->obj, 0, 0);
}

void transition_overlay_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    TransitionOverlay* overlay = overlay_of(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    // Later children are drawn over earlier ones, so creation order puts the snapshot at the
    // bottom, the colour above it and the mask on top.
    overlay->snap = snap_image_alloc(&overlay->base);
    overlay->color = lv_obj_create(obj);
    lv_obj_remove_flag(overlay->color, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_size(overlay->color, LV_PCT(100), LV_PCT(100));
    overlay->mask = anim_player_alloc(&overlay->base);
    lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
}

void transition_overlay_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    TransitionOverlay* overlay = overlay_of(obj);
    // Running animations hold bare pointers to these objects and would otherwise call back into
    // freed memory.
    lv_anim_delete(overlay, nullptr);
    lv_anim_delete(overlay->snap, nullptr);
}

} // namespace

extern "C" {

const lv_obj_class_t transition_overlay_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class,
    transition_overlay_constructor, transition_overlay_destructor, nullptr, "widget-transition-overlay", LV_PCT(100),
    LV_PCT(100), TransitionOverlay, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

TransitionOverlay* transition_overlay_alloc(Widget* parent) {
    return create_as<TransitionOverlay>(&transition_overlay_lvgl_class, parent);
}

void transition_overlay_free(TransitionOverlay* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* transition_overlay_get_base(TransitionOverlay* instance) {
    obj_of(instance);
    return &instance->base;
}

void transition_overlay_set_preset(TransitionOverlay* instance, const TransitionOverlayPreset* preset) {
    obj_of(instance);
    tizo_check(preset);
    // Copied because start() reads the timings, blend mode and effect later, so the caller's
    // struct need not live on.
    instance->preset = *preset;
    if(preset->type == TransitionOverlayTypeMask) {
        anim_player_set_source(instance->mask, preset->file_path);
        anim_player_pause(instance->mask);
    } else {
        Color c = preset->color;
        lv_obj_set_style_bg_color(instance->color, lv_color_make(c.r, c.g, c.b), 0);
    }
}

void transition_overlay_set_pressed_widget(TransitionOverlay* instance, Widget* widget) {
    obj_of(instance);
    instance->press_widget = widget;
}

void transition_overlay_show(TransitionOverlay* instance) {
    lv_obj_t* obj = obj_of(instance);
    reset(instance);
    snap_image_capture_display(instance->snap);
    lv_obj_add_flag(instance->color, LV_OBJ_FLAG_HIDDEN);
    lv_obj_add_flag(mask_obj(instance), LV_OBJ_FLAG_HIDDEN);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_HIDDEN);
}

void transition_overlay_start(TransitionOverlay* instance) {
    lv_obj_t* obj = obj_of(instance);
    if(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) return;
    const TransitionOverlayPreset& p = instance->preset;
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, instance);
    lv_anim_set_duration(&a, p.timings.in_ms);
    lv_anim_set_playback_duration(&a, p.timings.out_ms);
    lv_anim_set_completed_cb(&a, transition_completed);
    if(p.type == TransitionOverlayTypeColor) {
        // Guards the index into the three entries of kBlendModes.
        tizo_check(p.blend_mode <= TransitionOverlayBlendModeAdd);
        lv_obj_set_style_blend_mode(instance->color, kBlendModes[p.blend_mode], 0);
        lv_obj_set_style_bg_opa(instance->color, LV_OPA_TRANSP, 0);
        lv_obj_remove_flag(instance->color, LV_OBJ_FLAG_HIDDEN);
        lv_anim_set_values(&a, LV_OPA_TRANSP, LV_OPA_COVER);
        lv_anim_set_path_cb(&a, lv_anim_path_ease_in_out);
        lv_anim_set_custom_exec_cb(&a, color_exec);
    } else {
        /* A mask only darkens or lightens what is under it. */
        tizo_check(p.blend_mode == TransitionOverlayBlendModeMultiply || p.blend_mode == TransitionOverlayBlendModeAdd);
        lv_obj_set_style_blend_mode(mask_obj(instance), kBlendModes[p.blend_mode], 0);
        anim_player_start(instance->mask);
        lv_obj_remove_flag(mask_obj(instance), LV_OBJ_FLAG_HIDDEN);
        // These values are not drawn. On a linear path the integer stays 0 until in_ms has passed
        // and then becomes 1, which tells the callback when to hide the snapshot.
        lv_anim_set_values(&a, 0, 1);
        lv_anim_set_path_cb(&a, lv_anim_path_linear);
        lv_anim_set_custom_exec_cb(&a, hide_snapshot_when_covered);
    }
    // LVGL copies the descriptor, so a local variable is enough.
    lv_anim_start(&a);
    if(p.effect == TransitionOverlayEffectPress) {
        lv_anim_t press;
        lv_anim_init(&press);
        // Bound to the snapshot, not the overlay, so the two animations can be told apart by
        // pointer; the callback finds the overlay again as the snapshot's parent.
        lv_anim_set_var(&press, instance->snap);
        lv_anim_set_values(&press, 0, TRANSITION_OVERLAY_PRESS_PX);
        lv_anim_set_duration(&press, p.timings.in_ms);
        // The return also takes in_ms: with 100, the offset is 3 px at 100 ms and 0 again at 200
        // ms, whatever out_ms is.
        lv_anim_set_playback_duration(&press, p.timings.in_ms);
        lv_anim_set_path_cb(&press, lv_anim_path_ease_in);
        lv_anim_set_exec_cb(&press, [](void* var, int32_t value) {
            press_exec(lv_obj_get_parent(&snap_image_get_base(static_cast<SnapImage*>(var))->obj), value);
        });
        lv_anim_start(&press);
    }
}

} // extern "C"
