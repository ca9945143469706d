/*
 * Plays a Lottie file by copying finished frames from a service thread into a buffer that an LVGL
 * canvas shows. Setting a source stops the copying, asks the service for the frame size, fits
 * buffer and canvas to it and then starts the task. canvas_buf_size links the two sides: while it
 * is 0, update_cb copies nothing. The copy runs under the library lock, which
 * lottie_animation_set_source does not take itself.
 */
#include "lottie_animation_i.h"

#include <cstring>

#include "widget_module_i.h"

using namespace widget_module;

/* The service thread waits no longer for the library: a widget call into the service may be
 * holding the library lock while it waits for the service. */
#define LOTTIE_ANIMATION_LOCK_TIMEOUT_MS 16

namespace {

/* On the Lottie service thread, with a finished frame. */
void update_cb(const void* canvas_buf, void* context) {
    LottieAnimation* animation = static_cast<LottieAnimation*>(context);
    // A frame that cannot get the lock in time is skipped, and the canvas keeps the one before it.
    if(lv_lock_timeout(LOTTIE_ANIMATION_LOCK_TIMEOUT_MS) != LV_RESULT_OK) return;
    if(animation->canvas_buf_size) {
        memcpy(animation->canvas_buf, canvas_buf, animation->canvas_buf_size);
        lv_obj_invalidate(&animation->base.obj);
    }
    lv_unlock();
}

void lottie_animation_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    LottieAnimation* animation = reinterpret_cast<LottieAnimation*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    animation->canvas = lv_canvas_create(obj);
    LottieService* service = static_cast<LottieService*>(tizo_record_open(RECORD_LOTTIE));
    animation->lottie_task = lottie_service_task_alloc(service, update_cb, animation);
}

void lottie_animation_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    LottieAnimation* animation = reinterpret_cast<LottieAnimation*>(obj);
    // The task goes before the buffer, as its callback writes there, and the service record is
    // closed last.
    lottie_service_task_free(animation->lottie_task);
    tizo_free(animation->canvas_buf);
    tizo_record_close(RECORD_LOTTIE);
}

} // namespace

extern "C" {

const lv_obj_class_t lottie_animation_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class,
    lottie_animation_constructor, lottie_animation_destructor, nullptr, "widget-lottie-animation", LV_SIZE_CONTENT,
    LV_SIZE_CONTENT, LottieAnimation, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

LottieAnimation* lottie_animation_alloc(Widget* parent) {
    return create_as<LottieAnimation>(&lottie_animation_lvgl_class, parent);
}

void lottie_animation_free(LottieAnimation* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* lottie_animation_get_base(LottieAnimation* instance) {
    obj_of(instance);
    return &instance->base;
}

bool lottie_animation_set_source(LottieAnimation* instance, const char* path) {
    obj_of(instance);
    tizo_check(path);
    /* No frame is copied until the buffer fits the new source. */
    instance->canvas_buf_size = 0;
    // On failure the size stays 0, so the canvas keeps its old buffer and no new frame is copied
    // into it.
    if(!lottie_service_task_set_source(instance->lottie_task, path)) return false;
    LottieServiceTaskInfo info;
    if(!lottie_service_task_get_info(instance->lottie_task, &info)) return false;
    instance->canvas_buf = static_cast<uint8_t*>(tizo_realloc(instance->canvas_buf, info.canvas_buf_size));
    // Zeroed ARGB8888 is fully transparent, so nothing stale shows before the first frame.
    memset(instance->canvas_buf, 0, info.canvas_buf_size);
    instance->canvas_buf_size = info.canvas_buf_size;
    // The realloc may have moved the buffer, so the canvas has to be pointed at it again.
    lv_canvas_set_buffer(instance->canvas, instance->canvas_buf, info.canvas_width, info.canvas_height,
        LV_COLOR_FORMAT_ARGB8888);
    // Set after the buffer, because lv_canvas_set_buffer fills in the draw buffer's header anew
    // and would lose the flag.
    lv_draw_buf_set_flag(lv_canvas_get_draw_buf(instance->canvas), LV_IMAGE_FLAGS_PREMULTIPLIED);
    return lottie_service_task_start(instance->lottie_task);
}

bool lottie_animation_override_slot(LottieAnimation* instance, const char* slot_json) {
    obj_of(instance);
    tizo_check(slot_json);
    return lottie_service_task_override_slot(instance->lottie_task, slot_json);
}

} // extern "C"
