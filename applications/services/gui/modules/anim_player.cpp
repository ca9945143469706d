/*
 * Plays an animation file into a canvas, one step per tick of a library timer whose period comes
 * from the file's frame rate. Each step decodes into the canvas buffer, and a second buffer holds
 * the picture last shown, so that only the changed rectangle is redrawn. A source must be loaded
 * before sections can be set or playback started or paused. The resting flag tells a timer stopped
 * by a finished section from one paused by the caller: only the first is woken by a new section.
 */
#include "anim_player_record.h"

#include <algorithm>
#include <cstring>

#include "widget_module_i.h"

using namespace widget_module;

#define TAG "AnimPlayer"

namespace {

AnimPlayer* player_of(lv_obj_t* obj) {
    return reinterpret_cast<AnimPlayer*>(obj);
}

/* A new picture in the canvas: only the rows and columns where it differs from the one shown
 * are redrawn (an unchanged picture not at all), while the canvas shows it pixel for pixel. */
void invalidate_changes(AnimPlayer* player) {
    AnimFileInfo info = anim_file_info(player->file);
    const int32_t w = (int32_t)info.width, h = (int32_t)info.height;
    constexpr int32_t kPixel = 3; /* RGB888 */
    // The box starts inside out, so y2 stays -1 when no row differs. Changes in row 10, columns 20
    // to 30, and row 12, columns 5 to 8, give columns 5 to 30 and rows 10 to 12.
    int32_t x1 = w, y1 = h, x2 = -1, y2 = -1;
    for(int32_t y = 0; y < h; y++) {
        const uint8_t* now = player->canvas_buf + (size_t)y * w * kPixel;
        const uint8_t* shown = player->shown_buf + (size_t)y * w * kPixel;
        if(memcmp(now, shown, (size_t)w * kPixel) == 0) continue;
        // The row is known to differ, so both scans stop at a differing pixel before they leave
        // it.
        int32_t left = 0, right = w - 1;
        while(memcmp(now + left * kPixel, shown + left * kPixel, kPixel) == 0) left++;
        while(memcmp(now + right * kPixel, shown + right * kPixel, kPixel) == 0) right--;
        x1 = std::min(x1, left);
        x2 = std::max(x2, right);
        y1 = std::min(y1, y);
        y2 = y;
    }
    if(y2 < 0) return;
    memcpy(player->shown_buf, player->canvas_buf, info.out_buffer_size);
    lv_area_t content;
    lv_obj_get_content_coords(player->canvas, &content);
    bool one_to_one = lv_image_get_scale(player->canvas) == LV_SCALE_NONE && lv_area_get_width(&content) == w &&
                      lv_area_get_height(&content) == h;
    // When the canvas is scaled or its content area differs in size from the picture, picture
    // pixels no longer match screen pixels and the box would be wrong, so the whole canvas is
    // redrawn.
    if(!one_to_one) {
        lv_obj_invalidate(player->canvas);
        return;
    }
    lv_area_t changed = {content.x1 + x1, content.y1 + y1, content.x1 + x2, content.y1 + y2};
    lv_obj_invalidate_area(player->canvas, &changed);
}

void timer_cb(lv_timer_t* timer) {
    AnimPlayer* player = static_cast<AnimPlayer*>(lv_timer_get_user_data(timer));
    AnimFileFrameInfo info = anim_file_frame(player->file);
    if(!(info.flags & AnimFileFrameFlagNoChange)) invalidate_changes(player);
    /* A finished section stands on its last picture until another is set: no steps till then. */
    if(anim_file_is_stopped(player->file)) {
        lv_timer_pause(player->timer);
        player->resting = true;
    }
    // Called last, with the pause and the resting flag already settled, so a callback that sets
    // the next section here wakes the timer again. The frame info is a local and is valid only
    // during the call.
    if(player->frame_cb) player->frame_cb(player, &info, player->frame_cb_context);
}

void anim_player_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    AnimPlayer* player = player_of(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    player->canvas = lv_canvas_create(obj);
    player->storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    // Period 0 is a placeholder until a source gives the frame rate; the timer is paused below
    // because its callback needs a file.
    player->timer = lv_timer_create(timer_cb, 0, player);
    lv_timer_set_repeat_count(player->timer, -1);
    lv_timer_pause(player->timer);
}

void anim_player_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    AnimPlayer* player = player_of(obj);
    // The timer goes first, since its callback uses the file and both buffers. The canvas is a
    // child object, which the library has deleted by now, so nothing draws from the buffers freed
    // here.
    lv_timer_delete(player->timer);
    memmgr_guard_free(player->canvas_buf);
    memmgr_guard_free(player->shown_buf);
    tizo_free(player->file_path);
    if(player->file) anim_file_free(player->file);
    tizo_record_close(RECORD_STORAGE);
}

} // namespace

extern "C" {

const lv_obj_class_t anim_player_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, anim_player_constructor,
    anim_player_destructor, nullptr, "widget-anim-play", LV_SIZE_CONTENT, LV_SIZE_CONTENT, AnimPlayer,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

AnimPlayer* anim_player_alloc(Widget* parent) {
    return create_as<AnimPlayer>(&anim_player_lvgl_class, parent);
}

void anim_player_free(AnimPlayer* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* anim_player_get_base(AnimPlayer* instance) {
    obj_of(instance);
    return &instance->base;
}

bool anim_player_set_source(AnimPlayer* instance, const char* path) {
    obj_of(instance);
    // The path already held is not loaded again. After a failed open the path is kept too, so
    // repeating it returns false without another try.
    if(path && instance->file_path && strcmp(path, instance->file_path) == 0) return instance->file != nullptr;
    tizo_free(instance->file_path);
    instance->file_path = nullptr;
    instance->resting = false;
    // The timer must stand still before the file is freed, as its callback reads the file without
    // a null check.
    lv_timer_pause(instance->timer);
    if(instance->file) {
        anim_file_free(instance->file);
        instance->file = nullptr;
    }
    // The buffers stay allocated here because the canvas may still be showing the last picture
    // from them.
    if(!path) return false;
    instance->file_path = tizo_strdup(path);
    instance->file = anim_file_alloc(instance->storage, path);
    if(!instance->file) {
        lv_image_set_src(instance->canvas, error_icon());
        return false;
    }
    AnimFileInfo info = anim_file_info(instance->file);
    /* The pictures are sized by the file: taken within the heap's guard. */
    memmgr_guard_free(instance->canvas_buf);
    // The old pair is released before the new one is taken, so the heap need not hold both. The
    // canvas still points at the old buffer until it gets a new source, which both ways out below
    // must give it before anything is drawn.
    memmgr_guard_free(instance->shown_buf);
    instance->canvas_buf = static_cast<uint8_t*>(memmgr_guard_alloc(info.out_buffer_size));
    instance->shown_buf = instance->canvas_buf ? static_cast<uint8_t*>(memmgr_guard_alloc(info.out_buffer_size)) : nullptr;
    // A null shown_buf covers a failure of either allocation, as the second is not tried without
    // the first.
    if(!instance->shown_buf || !anim_file_set_out_buf(instance->file, instance->canvas_buf)) {
        TIZO_LOG_W(TAG, "%s: no memory now for its %zu-byte pictures", path, info.out_buffer_size);
        anim_file_free(instance->file);
        instance->file = nullptr;
        memmgr_guard_free(instance->canvas_buf);
        memmgr_guard_free(instance->shown_buf);
        instance->canvas_buf = instance->shown_buf = nullptr;
        /* A shortage of the moment: the same path given again is tried again. */
        tizo_free(instance->file_path);
        instance->file_path = nullptr;
        lv_image_set_src(instance->canvas, error_icon());
        return false;
    }
    lv_canvas_set_buffer(instance->canvas, instance->canvas_buf, (int32_t)info.width, (int32_t)info.height,
        LV_COLOR_FORMAT_RGB888);
    // The result is not checked: a file without this section still counts as loaded, and the
    // caller can set another one.
    anim_file_set_section(instance->file, AnimFilePlayFlagLoop, "default");
    /* The file has a frame rate: one of 0 is refused at open. */
    lv_timer_set_period(instance->timer, (uint32_t)(1000 / info.fps));
    anim_player_start(instance);
    return true;
}

bool anim_player_set_section(AnimPlayer* instance, AnimFilePlayFlag flags, const char* name) {
    obj_of(instance);
    tizo_check(name);
    if(!instance->file) return false;
    if(!anim_file_set_section(instance->file, flags, name)) return false;
    // A timer paused by anim_player_pause is not resting, so a new section is set but does not
    // start it.
    if(instance->resting) {
        /* It steps again on the beat it kept before it came to rest, as if it had never rested. */
        instance->resting = false;
        lv_timer_t* timer = instance->timer;
        // Moves last_run forward by whole periods only. With period 40, last_run 1000 and the tick
        // at 1130, it becomes 1120 and the next step is due at 1160; left at 1000, the timer would
        // be overdue and step at once.
        if(timer->period > 0) timer->last_run += lv_tick_elaps(timer->last_run) / timer->period * timer->period;
        lv_timer_resume(timer);
    }
    return true;
}

bool anim_player_start(AnimPlayer* instance) {
    obj_of(instance);
    if(!instance->file) return false;
    instance->resting = false;
    lv_timer_resume(instance->timer);
    // Makes the timer due at once, so the next timer run steps without waiting a period.
    lv_timer_ready(instance->timer);
    return true;
}

bool anim_player_pause(AnimPlayer* instance) {
    obj_of(instance);
    if(!instance->file) return false;
    // Cleared so that a later section does not undo the caller's pause, even when the last one had
    // already finished.
    instance->resting = false;
    lv_timer_pause(instance->timer);
    return true;
}

void anim_player_set_frame_callback(AnimPlayer* instance, AnimPlayerFrameCallback callback, void* context) {
    obj_of(instance);
    // A context without a callback is a crash; null for both removes the callback.
    tizo_check(callback || !context);
    instance->frame_cb = callback;
    instance->frame_cb_context = context;
}

} // extern "C"
