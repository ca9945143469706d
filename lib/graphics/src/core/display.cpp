/*
 * Creates and destroys displays and keeps what belongs to them: root objects, draw buffer, refresh
 * timer, theme and event callbacks. Ordinary screens sit in disp->screens, while the three layers
 * are reached through their own pointers. Deleting a root object leads back to
 * lv_display_remove_screen, and the teardown in lv_display_delete depends on that. Many of the
 * getters accept null and then use the default display.
 */
#include "../lv_global_i.h"

namespace {

// lv_obj_create(nullptr) attaches a screen to the default display and takes its size, so disp
// stands in as default during the call. A layer is then taken off the screen list and loses its
// styles and its clickable flag, so that it brings no look of its own and is no click target
// itself.
lv_obj_t* make_root(lv_display_t* disp, bool layer)
{
    LvGlobal& g = lv_global();
    lv_display_t* old_default = g.default_disp;
    g.default_disp = disp;
    lv_obj_t* obj = lv_obj_create(nullptr);
    g.default_disp = old_default;
    if(layer) {
        lv_vector_remove(disp->screens, obj);
        lv_obj_remove_style_all(obj);
        lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE);
    }
    return obj;
}

} // namespace

void lv_display_add_screen(lv_display_t* disp, lv_obj_t* scr)
{
    disp->screens.push_back(scr);
}

// lv_obj_delete calls this after the object was freed, so scr is only compared, not dereferenced.
// Clearing the matching pointer keeps a freed root from being used later; no other screen becomes
// active in its place.
void lv_display_remove_screen(lv_display_t* disp, lv_obj_t* scr)
{
    lv_vector_remove(disp->screens, scr);
    if(disp->act_scr == scr) disp->act_scr = nullptr;
    if(disp->bottom_layer == scr) disp->bottom_layer = nullptr;
    if(disp->top_layer == scr) disp->top_layer = nullptr;
    if(disp->sys_layer == scr) disp->sys_layer = nullptr;
}

extern "C" {

lv_display_t* lv_display_create(int32_t hor_res, int32_t ver_res)
{
    LvGlobal& g = lv_global();
    LV_ASSERT(hor_res > 0 && ver_res > 0);
    lv_display_t* disp = lv_new<lv_display_t>();
    disp->hor_res = hor_res;
    disp->ver_res = ver_res;
    // The display must be listed before its roots exist, because lv_obj_find_display searches this
    // list.
    g.displays.push_back(disp);
    if(g.default_disp == nullptr) g.default_disp = disp;
    disp->refr_timer = lv_timer_create(lv_display_refr_timer, LV_DEF_REFR_PERIOD, disp);
    disp->bottom_layer = make_root(disp, true);
    disp->act_scr = make_root(disp, false);
    disp->top_layer = make_root(disp, true);
    disp->sys_layer = make_root(disp, true);
    lv_obj_invalidate(disp->act_scr);
    return disp;
}

void lv_display_delete(lv_display_t* disp)
{
    LV_ASSERT_NULL(disp);
    LvGlobal& g = lv_global();
    disp->deleting = true;
    lv_timer_delete(disp->refr_timer);
    disp->refr_timer = nullptr;
    // Copied to locals because lv_display_remove_screen sets the fields to null as the layers go.
    lv_obj_t* layers[3] = {disp->sys_layer, disp->top_layer, disp->bottom_layer};
    for(lv_obj_t* l : layers)
        if(l) lv_obj_delete(l);
    while(!disp->screens.empty()) lv_obj_delete(disp->screens.back());
    // Only now may the display leave the list: lv_obj_delete finds it there to take a screen off
    // disp->screens, and without that the loop above would not end.
    lv_vector_remove(g.displays, disp);
    if(g.default_disp == disp) g.default_disp = g.displays.empty() ? nullptr : g.displays.front();
    if(g.refreshing_disp == disp) g.refreshing_disp = nullptr;
    lv_delete_obj(disp);
}

void lv_display_set_default(lv_display_t* disp)
{
    lv_global().default_disp = disp;
}

lv_display_t* lv_display_get_default(void)
{
    return lv_global().default_disp;
}

// A null disp means the default display; 0 comes back when there is none either.
int32_t lv_display_get_horizontal_resolution(const lv_display_t* disp)
{
    if(disp == nullptr) disp = lv_display_get_default();
    return disp ? disp->hor_res : 0;
}

int32_t lv_display_get_vertical_resolution(const lv_display_t* disp)
{
    if(disp == nullptr) disp = lv_display_get_default();
    return disp ? disp->ver_res : 0;
}

// An unsupported format changes nothing. Otherwise the existing memory is set up again for the new
// format; if it is too small, has_buf goes false and there is no active buffer until
// lv_display_set_buffers succeeds.
void lv_display_set_color_format(lv_display_t* disp, lv_color_format_t color_format)
{
    switch(color_format) {
        case LV_COLOR_FORMAT_RGB888:
        case LV_COLOR_FORMAT_L8:
        case LV_COLOR_FORMAT_ARGB8888:
        case LV_COLOR_FORMAT_XRGB8888: break;
        default: LV_LOG_ERROR("lv_display_set_color_format: format %d is not supported", color_format); return;
    }
    disp->color_format = color_format;
    if(disp->has_buf) {
        uint32_t size = disp->buf.data_size;
        uint8_t* data = disp->buf.data;
        disp->has_buf = lv_draw_buf_init(&disp->buf, (uint32_t)disp->hor_res, (uint32_t)disp->ver_res, color_format, 0,
                                         data, size) == LV_RESULT_OK;
        if(!disp->has_buf) LV_LOG_ERROR("lv_display_set_color_format: the buffer is too small for this format");
    }
    // The active screen may have been deleted; the system layer then stands in as the object to
    // invalidate.
    lv_obj_invalidate(disp->act_scr ? disp->act_scr : disp->sys_layer);
}

lv_color_format_t lv_display_get_color_format(lv_display_t* disp)
{
    return disp->color_format;
}

void lv_display_set_buffers(lv_display_t* disp, void* buf1, void* buf2, uint32_t buf_size,
                            lv_display_render_mode_t render_mode)
{
    LV_ASSERT(disp != nullptr && buf1 != nullptr);
    // Rejected before anything is touched, so an earlier buffer stays in use.
    if(render_mode == LV_DISPLAY_RENDER_MODE_PARTIAL) {
        LV_LOG_ERROR("lv_display_set_buffers: partial render mode is not supported");
        return;
    }
    if(buf2 != nullptr) LV_LOG_WARN("lv_display_set_buffers: a second buffer is not used");
    if(lv_draw_buf_init(&disp->buf, (uint32_t)disp->hor_res, (uint32_t)disp->ver_res, disp->color_format, 0, buf1,
                        buf_size) != LV_RESULT_OK) {
        LV_LOG_ERROR("lv_display_set_buffers: %u bytes do not hold the screen", (unsigned)buf_size);
        disp->has_buf = false;
        return;
    }
    disp->has_buf = true;
    disp->render_mode = render_mode;
    // The new buffer holds nothing drawn so far, so everything counts as invalid and the timer is
    // resumed to draw it.
    disp->inv_all = true;
    lv_timer_resume_on_period(disp->refr_timer);
}

void lv_display_set_flush_cb(lv_display_t* disp, lv_display_flush_cb_t flush_cb)
{
    disp->flush_cb = flush_cb;
}

void lv_display_flush_ready(lv_display_t* disp)
{
    disp->flushing = false;
}

lv_draw_buf_t* lv_display_get_buf_active(lv_display_t* disp)
{
    if(disp == nullptr) disp = lv_display_get_default();
    return disp && disp->has_buf ? &disp->buf : nullptr;
}

lv_obj_t* lv_display_get_screen_active(lv_display_t* disp)
{
    if(disp == nullptr) disp = lv_display_get_default();
    return disp ? disp->act_scr : nullptr;
}

lv_obj_t* lv_display_get_layer_top(lv_display_t* disp)
{
    if(disp == nullptr) disp = lv_display_get_default();
    return disp ? disp->top_layer : nullptr;
}

lv_obj_t* lv_display_get_layer_sys(lv_display_t* disp)
{
    if(disp == nullptr) disp = lv_display_get_default();
    return disp ? disp->sys_layer : nullptr;
}

lv_obj_t* lv_display_get_layer_bottom(lv_display_t* disp)
{
    if(disp == nullptr) disp = lv_display_get_default();
    return disp ? disp->bottom_layer : nullptr;
}

lv_obj_t* lv_screen_active(void) { return lv_display_get_screen_active(nullptr); }
lv_obj_t* lv_layer_top(void) { return lv_display_get_layer_top(nullptr); }
lv_obj_t* lv_layer_sys(void) { return lv_display_get_layer_sys(nullptr); }
lv_obj_t* lv_layer_bottom(void) { return lv_display_get_layer_bottom(nullptr); }

void lv_display_set_theme(lv_display_t* disp, lv_theme_t* th)
{
    if(disp == nullptr) disp = lv_display_get_default();
    disp->theme = th;
    // Only a display with a single, still empty screen is restyled here. The layers do not count,
    // as make_root took them off the list.
    if(disp->screens.size() == 1 && disp->act_scr && disp->act_scr->child_cnt == 0) lv_theme_apply(disp->act_scr);
}

lv_theme_t* lv_display_get_theme(lv_display_t* disp)
{
    if(disp == nullptr) disp = lv_display_get_default();
    return disp ? disp->theme : nullptr;
}

void lv_display_add_event_cb(lv_display_t* disp, lv_event_cb_t event_cb, lv_event_code_t filter, void* user_data)
{
    LV_ASSERT(disp != nullptr && event_cb != nullptr);
    disp->events.push_back({event_cb, user_data, (uint32_t)filter});
}

uint32_t lv_display_remove_event_cb_with_user_data(lv_display_t* disp, lv_event_cb_t event_cb, void* user_data)
{
    uint32_t removed = 0;
    // The index moves on only when nothing was erased, since erasing shifts the next entry into
    // place: removing A from A, A, B erases at 0 twice and then passes B.
    for(size_t i = 0; i < disp->events.size();) {
        if(disp->events[i].cb == event_cb && disp->events[i].user_data == user_data) {
            disp->events.erase(disp->events.begin() + (long)i);
            removed++;
        } else {
            i++;
        }
    }
    return removed;
}

lv_result_t lv_display_send_event(lv_display_t* disp, lv_event_code_t code, void* param)
{
    lv_event_t e = {};
    e.current_target = disp;
    e.original_target = disp;
    e.code = code;
    e.param = param;
    // Callbacks run over a copy, so they may add or remove callbacks. One removed midway is still
    // called for this event, one added waits for the next.
    LvVector<lv_event_dsc_t> list = disp->events;
    for(const lv_event_dsc_t& d : list) {
        if(d.filter != LV_EVENT_ALL && d.filter != (uint32_t)code) continue;
        e.user_data = d.user_data;
        d.cb(&e);
        if(e.stop_processing) break;
    }
    return LV_RESULT_OK;
}

void lv_display_set_user_data(lv_display_t* disp, void* user_data) { disp->user_data = user_data; }
void* lv_display_get_user_data(lv_display_t* disp) { return disp->user_data; }
lv_timer_t* lv_display_get_refr_timer(lv_display_t* disp) { return disp->refr_timer; }

// Counts calls instead of storing a flag, so switches nest: two disables need two enables to undo
// them, and a surplus enable cancels the next disable.
void lv_display_enable_invalidation(lv_display_t* disp, bool en)
{
    if(disp == nullptr) disp = lv_display_get_default();
    disp->inv_en_cnt += en ? 1 : -1;
}

bool lv_display_is_invalidation_enabled(lv_display_t* disp)
{
    if(disp == nullptr) disp = lv_display_get_default();
    return disp->inv_en_cnt > 0;
}

} // extern "C"
