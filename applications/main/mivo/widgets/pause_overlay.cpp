/*
 * Covers its parent with a blurred, dimmed still of the display, a pulsing pause icon beside
 * "PAUSED", and an animation blended over both. The constructor builds these layers once and
 * leaves them hidden with the animation paused. pause_overlay_show takes a new still on each
 * showing and restarts all motion; hiding fades the whole widget out and only then sets the hidden
 * flag. Both directions first stop the running animations, so a quick change never leaves two at
 * work.
 */
#include "pause_overlay.h"

#include <anim_player.h>
#include <snap_image.h>
#include <widget_module.h>

#include "mivo_widgets_i.h"

using namespace widget_module;
using namespace mivo_widgets;

struct PauseOverlay {
    Widget base;
    SnapImage* snap;
    AnimPlayer* mask;
    lv_obj_t* layout;
    lv_obj_t* pause_img;
    bool shown;
};

namespace {

lv_obj_t* mask_obj(PauseOverlay* overlay) {
    return &anim_player_get_base(overlay->mask)->obj;
}

// Pausing on the finished flag keeps the mask from running on after one pass; a frame error stops
// it the same way.
void mask_frame_cb(AnimPlayer* player, const AnimFileFrameInfo* info, void* context) {
    UNUSED(context);
    if(info->flags & (AnimFileFrameFlagFinished | AnimFileFrameFlagError)) anim_player_pause(player);
}

void layout_start_cb(lv_anim_t* a) {
    lv_obj_remove_flag(static_cast<lv_obj_t*>(a->var), LV_OBJ_FLAG_HIDDEN);
}

void hidden_cb(lv_anim_t* a) {
    lv_obj_add_flag(static_cast<lv_obj_t*>(a->var), LV_OBJ_FLAG_HIDDEN);
}

// The fade was started on the library object, yet is found by the overlay pointer: base is the
// first member, so both are one address. Deleting an animation doesn't run its completed callback,
// so a fade cut short by a new show can't hide the overlay afterwards.
void stop_animations(PauseOverlay* overlay) {
    lv_anim_delete(overlay, exec_opa);
    lv_anim_delete(overlay->layout, exec_y);
    lv_anim_delete(overlay->pause_img, exec_image_opa);
}

void pause_overlay_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    PauseOverlay* overlay = reinterpret_cast<PauseOverlay*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);

    // Children are drawn in creation order: the still at the back, then the icon and text, the
    // mask on top.
    overlay->snap = snap_image_alloc(&overlay->base);
    snap_image_set_effect(overlay->snap, SnapImageEffectBlur, 255);
    snap_image_set_effect(overlay->snap, SnapImageEffectDim, 160);

    overlay->layout = flex(obj, LV_FLEX_FLOW_ROW, 4);
    lv_obj_align(overlay->layout, LV_ALIGN_CENTER, 0, -1);
    overlay->pause_img = lv_image_create(overlay->layout);
    lv_image_set_src(overlay->pause_img, PAUSE_OVERLAY_ICON);
    white_label(overlay->layout, "PAUSED");

    overlay->mask = anim_player_alloc(&overlay->base);
    // Additive blending only brightens what lies below; black parts of the mask leave it
    // unchanged.
    lv_obj_set_style_blend_mode(mask_obj(overlay), LV_BLEND_MODE_ADDITIVE, 0);
    anim_player_set_source(overlay->mask, PAUSE_OVERLAY_MASK);
    anim_player_pause(overlay->mask);
    anim_player_set_frame_callback(overlay->mask, mask_frame_cb, overlay);

    lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
}

} // namespace

extern "C" {

const lv_obj_class_t pause_overlay_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, pause_overlay_constructor,
    nullptr, nullptr, "widget-pause-overlay", LV_PCT(100), LV_PCT(100), PauseOverlay,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

PauseOverlay* pause_overlay_alloc(Widget* parent) {
    return create_as<PauseOverlay>(&pause_overlay_lvgl_class, parent);
}

void pause_overlay_free(PauseOverlay* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* pause_overlay_get_base(PauseOverlay* instance) {
    obj_of(instance);
    return &instance->base;
}

void pause_overlay_show(PauseOverlay* instance, bool show) {
    lv_obj_t* obj = obj_of(instance);
    if(!show) {
        // A repeated hide returns here and lets a running fade finish. A repeated show isn't
        // skipped: it takes a new still and starts over.
        if(!instance->shown) return;
        instance->shown = false;
        stop_animations(instance);
        // The pulse may have been stopped at any opacity; this makes the icon whole for the fade.
        lv_obj_set_style_image_opa(instance->pause_img, LV_OPA_COVER, 0);
        Anim(obj, exec_opa, 255, 0, 200).path(lv_anim_path_ease_in_out).on_completed(hidden_cb).start();
        return;
    }
    instance->shown = true;
    stop_animations(instance);
    /* The still is taken of what the display shows without the overlay. */
    lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
    snap_image_capture_display(instance->snap);

    Anim(instance->pause_img, exec_image_opa, 255, 0, 666).delay(416).path(lv_anim_path_ease_in_out).playback(666)
        .forever().start();
    lv_obj_add_flag(instance->layout, LV_OBJ_FLAG_HIDDEN);
    // The layout stays hidden for the first 83 ms and is uncovered by the start callback. It then
    // moves from -4 to -1, the offset given in the constructor; the control value 3.0 carries it
    // past -1 before it settles.
    Anim(instance->layout, exec_y, -4, -1, 333).delay(83).bezier(0.6f, 0.0f, 0.3f, 3.0f).late_apply()
        .on_start(layout_start_cb).start();
    // An earlier hide leaves the opacity at or near 0, so clearing the hidden flag alone would
    // show nothing.
    lv_obj_set_style_opa(obj, LV_OPA_COVER, 0);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_HIDDEN);
    if(anim_player_set_section(instance->mask, AnimFilePlayFlagNone, "default")) anim_player_start(instance->mask);
}

} // extern "C"
