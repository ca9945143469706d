/*
 * Shows a live, enlarged picture of the front display inside a widget. The image reads the front
 * display's draw buffer in place, so no frame is copied: an event at the end of a front refresh
 * just invalidates the image. refresh_count decides by its parity which refreshes are shown, and a
 * one-shot timer covers a skipped one that nothing follows. The GUI record stays open from
 * constructor to destructor.
 */
#include "display_mirror.h"

#include "../gui_i.h"
#include "widget_module_i.h"

using namespace widget_module;

#define MIRROR_SCALE 2

struct DisplayMirror {
    Widget base;
    lv_display_t* display;
    lv_obj_t* mirror_image;
    // Kept in the widget because the image holds a pointer to it, not a copy.
    lv_image_dsc_t mirror_image_dsc;
    // Even after a skipped refresh, odd after a shown one. Wrapping at 32 bits keeps the parity.
    uint32_t refresh_count;
    lv_timer_t* catch_up; /* shows a frame whose refresh was skipped, if no other follows */
};

namespace {

/* The front refreshed only once after a skipped count: the mirror catches up one period later,
 * since the front refreshes only when something changed and might not refresh again. */
void catch_up_cb(lv_timer_t* timer) {
    DisplayMirror* mirror = static_cast<DisplayMirror*>(lv_timer_get_user_data(timer));
    // The timer runs once and LVGL then deletes it, so the pointer must not outlast this call.
    mirror->catch_up = nullptr;
    // Refresh 1 is shown and leaves 1; refresh 2 is skipped and leaves 2. If the count is still 2
    // here, the image is redrawn and the count becomes 3; had refresh 3 come first, it would
    // already be 3 with nothing left to show.
    if(mirror->refresh_count % 2 == 0) {
        mirror->refresh_count++;
        lv_obj_invalidate(mirror->mirror_image);
    }
}

/* Half the front display's rate is enough for a picture of it, and halves the back's work. */
void refresh_ready_cb(lv_event_t* e) {
    DisplayMirror* mirror = static_cast<DisplayMirror*>(lv_event_get_user_data(e));
    if(mirror->refresh_count++ % 2 == 0) {
        lv_obj_invalidate(mirror->mirror_image);
    } else if(!mirror->catch_up) {
        mirror->catch_up = lv_timer_create(catch_up_cb, LV_DEF_REFR_PERIOD, mirror);
        lv_timer_set_repeat_count(mirror->catch_up, 1);
    }
}

void display_mirror_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    DisplayMirror* mirror = reinterpret_cast<DisplayMirror*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    Gui* gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    GuiDisplay* front = &gui->displays[GuiDisplayIdFront];
    mirror->display = front->lv_display;

    lv_image_dsc_t* dsc = &mirror->mirror_image_dsc;
    dsc->header.magic = LV_IMAGE_HEADER_MAGIC;
    dsc->header.cf = LV_COLOR_FORMAT_RGB888;
    dsc->header.w = FRONT_DISPLAY_WIDTH;
    dsc->header.h = FRONT_DISPLAY_HEIGHT;
    // Three bytes a pixel, with no padding at the end of a row.
    dsc->header.stride = FRONT_DISPLAY_WIDTH * 3;
    dsc->data_size = FRONT_DISPLAY_FRAME_SIZE;
    dsc->data = front->draw_buffer;

    mirror->mirror_image = lv_image_create(obj);
    lv_image_set_src(mirror->mirror_image, dsc);
    lv_obj_set_size(mirror->mirror_image, FRONT_DISPLAY_WIDTH * MIRROR_SCALE, FRONT_DISPLAY_HEIGHT * MIRROR_SCALE);
    lv_image_set_inner_align(mirror->mirror_image, LV_IMAGE_ALIGN_STRETCH);
    // Without smoothing, each front pixel becomes a sharp block of 2 by 2.
    lv_image_set_antialias(mirror->mirror_image, false);
    lv_obj_center(mirror->mirror_image);

    lv_display_add_event_cb(mirror->display, refresh_ready_cb, LV_EVENT_REFR_READY, mirror);
}

void display_mirror_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    DisplayMirror* mirror = reinterpret_cast<DisplayMirror*>(obj);
    // The display is not part of this widget and goes on refreshing, so the callback must be
    // removed or it would use a deleted mirror.
    lv_display_remove_event_cb_with_user_data(mirror->display, refresh_ready_cb, mirror);
    lv_timer_delete(mirror->catch_up);
    tizo_record_close(RECORD_GUI);
}

} // namespace

extern "C" {

const lv_obj_class_t display_mirror_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class,
    display_mirror_constructor, display_mirror_destructor, nullptr, "widget-display-mirror", LV_PCT(100),
    LV_PCT(100), DisplayMirror, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

DisplayMirror* display_mirror_alloc(Widget* parent) {
    return create_as<DisplayMirror>(&display_mirror_lvgl_class, parent);
}

void display_mirror_free(DisplayMirror* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* display_mirror_get_base(DisplayMirror* instance) {
    obj_of(instance);
    return &instance->base;
}

} // extern "C"
