/* What the Mivo application's widgets share: an animation builder, colour and gradient helpers
 * and the usual property setters as animation callbacks. Private to the widgets. */
#pragma once

#include <lvgl.h>
#include <toolbox.h>
#include <widget.h>

namespace mivo_widgets {

inline lv_color_t to_lv(Color color) {
    return lv_color_make(color.r, color.g, color.b);
}

/* An opaque two-colour gradient background (dir LV_GRAD_DIR_VER: top to bottom). */
inline void set_gradient(lv_obj_t* obj, uint32_t first, uint32_t second, lv_grad_dir_t dir) {
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(obj, lv_color_hex(first), 0);
    lv_obj_set_style_bg_grad_color(obj, lv_color_hex(second), 0);
    lv_obj_set_style_bg_grad_dir(obj, dir, 0);
}

/* A plain transparent container that neither scrolls nor takes a theme's background. */
inline lv_obj_t* box(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_create(parent);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_style_bg_opa(obj, LV_OPA_TRANSP, 0);
    lv_obj_set_size(obj, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    return obj;
}

inline lv_obj_t* flex(lv_obj_t* parent, lv_flex_flow_t flow, int32_t gap) {
    lv_obj_t* obj = box(parent);
    lv_obj_set_flex_flow(obj, flow);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_gap(obj, gap, 0);
    return obj;
}

inline lv_obj_t* white_label(lv_obj_t* parent, const char* text) {
    lv_obj_t* label = lv_label_create(parent);
    lv_label_set_text(label, text);
    lv_obj_set_style_text_color(label, lv_color_white(), 0);
    lv_obj_set_style_text_opa(label, LV_OPA_COVER, 0);
    return label;
}

/* Animation callbacks over a library object as var. */
inline void exec_translate_y(void* var, int32_t v) {
    lv_obj_set_style_translate_y(static_cast<lv_obj_t*>(var), v, 0);
}
inline void exec_y(void* var, int32_t v) {
    lv_obj_set_y(static_cast<lv_obj_t*>(var), v);
}
inline void exec_x(void* var, int32_t v) {
    lv_obj_set_x(static_cast<lv_obj_t*>(var), v);
}
inline void exec_opa(void* var, int32_t v) {
    lv_obj_set_style_opa(static_cast<lv_obj_t*>(var), (lv_opa_t)v, 0);
}
inline void exec_image_opa(void* var, int32_t v) {
    lv_obj_set_style_image_opa(static_cast<lv_obj_t*>(var), (lv_opa_t)v, 0);
}
inline void exec_bg_opa(void* var, int32_t v) {
    lv_obj_set_style_bg_opa(static_cast<lv_obj_t*>(var), (lv_opa_t)v, 0);
}
inline void exec_width(void* var, int32_t v) {
    lv_obj_set_width(static_cast<lv_obj_t*>(var), v);
}
inline void exec_width_pct(void* var, int32_t v) {
    lv_obj_set_width(static_cast<lv_obj_t*>(var), LV_PCT(v));
}

/* An animation from from to to in ms milliseconds, linear, played once, started by start(). */
class Anim {
public:
    Anim(void* var, lv_anim_exec_xcb_t exec, int32_t from, int32_t to, uint32_t ms) {
        lv_anim_init(&a_);
        lv_anim_set_var(&a_, var);
        lv_anim_set_exec_cb(&a_, exec);
        lv_anim_set_values(&a_, from, to);
        lv_anim_set_duration(&a_, ms);
    }
    Anim& delay(uint32_t ms) {
        lv_anim_set_delay(&a_, ms);
        return *this;
    }
    Anim& path(lv_anim_path_cb_t cb) {
        lv_anim_set_path_cb(&a_, cb);
        return *this;
    }
    /* Control points on the 0..1 scale. */
    Anim& bezier(float x1, float y1, float x2, float y2) {
        lv_anim_set_path_cb(&a_, lv_anim_path_custom_bezier3);
        lv_anim_set_bezier3_param(&a_, (int16_t)LV_BEZIER_VAL_FLOAT(x1), (int16_t)LV_BEZIER_VAL_FLOAT(y1),
            (int16_t)LV_BEZIER_VAL_FLOAT(x2), (int16_t)LV_BEZIER_VAL_FLOAT(y2));
        return *this;
    }
    Anim& playback(uint32_t ms, uint32_t delay_ms = 0) {
        lv_anim_set_playback_duration(&a_, ms);
        lv_anim_set_playback_delay(&a_, delay_ms);
        return *this;
    }
    Anim& forever() {
        lv_anim_set_repeat_count(&a_, LV_ANIM_REPEAT_INFINITE);
        return *this;
    }
    /* The start value is applied only once the delay has passed. */
    Anim& late_apply() {
        lv_anim_set_early_apply(&a_, false);
        return *this;
    }
    Anim& on_start(lv_anim_start_cb_t cb) {
        lv_anim_set_start_cb(&a_, cb);
        return *this;
    }
    Anim& on_completed(lv_anim_completed_cb_t cb) {
        lv_anim_set_completed_cb(&a_, cb);
        return *this;
    }
    Anim& user_data(void* data) {
        lv_anim_set_user_data(&a_, data);
        return *this;
    }
    lv_anim_t* start() {
        return lv_anim_start(&a_);
    }

private:
    lv_anim_t a_;
};

} // namespace mivo_widgets
