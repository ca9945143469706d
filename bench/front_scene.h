/* A front scene for benches: a counter and a bar that a library timer changes at every refresh
 * period, so every refresh has something new to send to the LED chain. */
#pragma once

#include <gui.h>
#include <lvgl.h>

struct FrontScene {
    lv_obj_t* label;
    lv_obj_t* bar;
    lv_timer_t* timer;
    uint32_t changes;
};

inline void front_scene_change(lv_timer_t* timer) {
    FrontScene* scene = static_cast<FrontScene*>(lv_timer_get_user_data(timer));
    scene->changes++;
    lv_label_set_text_fmt(scene->label, "%05u", (unsigned)(scene->changes % 100000));
    lv_bar_set_value(scene->bar, (int32_t)(scene->changes % 101), LV_ANIM_OFF);
}

/* Under the library lock (gui_lock). */
inline void front_scene_build(Gui* gui, FrontScene* scene) {
    lv_obj_t* root = reinterpret_cast<lv_obj_t*>(
        gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdFront));
    /* The front theme styles only the firmware's own widget classes, so the plain label and bar
     * bring their colours, or they would draw black on black. */
    scene->label = lv_label_create(root);
    lv_obj_set_style_text_color(scene->label, lv_color_white(), 0);
    lv_obj_align(scene->label, LV_ALIGN_TOP_LEFT, 1, 0);
    scene->bar = lv_bar_create(root);
    lv_obj_set_size(scene->bar, 70, 4);
    lv_obj_align(scene->bar, LV_ALIGN_BOTTOM_MID, 0, -1);
    lv_obj_set_style_bg_opa(scene->bar, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(scene->bar, lv_color_hex(0x333333), 0);
    lv_obj_set_style_bg_opa(scene->bar, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_set_style_bg_color(scene->bar, lv_color_hex(0x16A34A), LV_PART_INDICATOR);
    lv_bar_set_range(scene->bar, 0, 100);
    scene->changes = 0;
    scene->timer = lv_timer_create(front_scene_change, LV_DEF_REFR_PERIOD, scene);
}

/* front_scene_build from any task but the Gui thread, under the library lock. */
inline void front_scene_start(Gui* gui, FrontScene* scene) {
    gui_lock(gui);
    front_scene_build(gui, scene);
    gui_unlock(gui);
}

/* Stops the changes and takes the scene off the display; any task but the Gui thread. */
inline void front_scene_remove(Gui* gui, FrontScene* scene) {
    gui_lock(gui);
    lv_timer_delete(scene->timer);
    lv_obj_delete(scene->label);
    lv_obj_delete(scene->bar);
    gui_unlock(gui);
}

inline uint32_t front_scene_changes(Gui* gui, const FrontScene& scene) {
    gui_lock(gui);
    uint32_t changes = scene.changes;
    gui_unlock(gui);
    return changes;
}
