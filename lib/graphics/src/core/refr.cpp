/*
 * Keeps track of which parts of a display need redrawing and redraws them. Invalidated areas are
 * clipped to what can be seen and stored on the display, and each request that passes the first
 * checks also wakes the refresh timer. A refresh updates the layouts, takes the stored areas,
 * renders them into the display buffer and passes the buffer to the flush callback. The inv_all
 * flag stands in for the list when the whole screen has to be redrawn. Without a buffer, or while
 * a flush is still running, nothing is rendered and the areas stay stored for a later refresh.
 */
#include "../draw/draw_i.h"

namespace {

lv_area_t screen_area(const lv_display_t* disp)
{
    // Area corners are inclusive, hence the minus one: a 320 x 240 display gives 0, 0, 319, 239.
    lv_area_t a = {0, 0, disp->hor_res - 1, disp->ver_res - 1};
    return a;
}

bool root_is_shown(const lv_display_t* disp, const lv_obj_t* root)
{
    return root == disp->act_scr || root == disp->bottom_layer || root == disp->top_layer || root == disp->sys_layer;
}

/* lv_obj_area_is_visible with obj's display (or NULL) already looked up. */
bool area_is_visible_on(const lv_display_t* disp, const lv_obj_t* obj, lv_area_t* area)
{
    if(disp == nullptr || !root_is_shown(disp, lv_obj_get_screen(obj))) return false;
    // The walk starts at obj itself and goes up to the screen, so one hidden ancestor hides the
    // whole subtree.
    for(const lv_obj_t* o = obj; o; o = o->parent)
        if(lv_obj_has_flag(o, LV_OBJ_FLAG_HIDDEN)) return false;
    lv_area_t scr = screen_area(disp);
    if(!lv_area_intersect(area, area, &scr)) return false;
    // Clipping starts at the parent, so an area larger than obj itself is not cut to obj's own
    // box. The caller's area is narrowed in place and holds the visible part on success.
    for(const lv_obj_t* p = obj->parent; p; p = p->parent) {
        // Such a parent does not clip its children, but the ancestors above it still do.
        if(lv_obj_has_flag(p, LV_OBJ_FLAG_OVERFLOW_VISIBLE)) continue;
        if(!lv_area_intersect(area, area, &p->coords)) return false;
    }
    return true;
}

/* Merges areas whose common box is no larger than the two together. */
void join_areas(LvVector<lv_area_t>& areas)
{
    bool merged = true;
    // A grown box may now absorb an area that was rejected before, so the search starts over after
    // each merge. Each merge removes one entry, so the loop ends.
    while(merged) {
        merged = false;
        for(size_t i = 0; i < areas.size() && !merged; i++) {
            for(size_t j = i + 1; j < areas.size() && !merged; j++) {
                lv_area_t u;
                lv_area_join(&u, &areas[i], &areas[j]);
                // Two 10 x 10 areas side by side join to 200 pixels, equal to their sum, and
                // merge. With a gap of one pixel the box has 210 pixels and they stay apart.
                if(lv_area_get_size(&u) > lv_area_get_size(&areas[i]) + lv_area_get_size(&areas[j])) continue;
                areas[i] = u;
                areas.erase(areas.begin() + (long)j);
                merged = true;
            }
        }
    }
}

void render_area(lv_display_t* disp, const lv_area_t& area)
{
    lv_layer_t layer = {};
    layer.draw_buf = &disp->buf;
    layer.buf_area = screen_area(disp);
    layer.color_format = disp->color_format;
    // Objects are drawn in screen coordinates; this clip alone limits the drawing to the invalid
    // area.
    layer._clip_area = area;
    lv_draw_buf_clear(&disp->buf, &area);
    // Drawing order, bottom to top: later roots cover earlier ones.
    lv_obj_t* roots[4] = {disp->bottom_layer, disp->act_scr, disp->top_layer, disp->sys_layer};
    for(lv_obj_t* r : roots)
        if(r) lv_obj_draw_tree(&layer, r);
    lv_draw_layer_dispatch(&layer);
}

void refresh(lv_display_t* disp)
{
    LvGlobal& g = lv_global();
    // Saved and put back at the end, so a refresh nested in an event handler leaves the outer
    // one's display in place.
    lv_display_t* prev_refreshing = g.refreshing_disp;
    g.refreshing_disp = disp;
    lv_display_send_event(disp, LV_EVENT_REFR_START, nullptr);

    // Layouts come before the areas are taken, so that whatever they invalidate is still drawn in
    // this pass.
    lv_obj_t* roots[4] = {disp->bottom_layer, disp->act_scr, disp->top_layer, disp->sys_layer};
    for(lv_obj_t* r : roots)
        if(r) lv_obj_update_layout(r);

    if(disp->has_buf && !disp->flushing) {
        LvVector<lv_area_t> areas;
        // In full mode a single stored area is enough to redraw the whole screen, but an empty
        // list still draws nothing.
        if(disp->inv_all || disp->render_mode == LV_DISPLAY_RENDER_MODE_FULL) {
            if(disp->inv_all || !disp->inv_areas.empty()) areas.push_back(screen_area(disp));
        } else {
            areas = disp->inv_areas;
            join_areas(areas);
        }
        disp->inv_areas.clear();
        disp->inv_all = false;
        if(!areas.empty()) {
            // While this is set lv_inv_area ignores requests, so draw code cannot queue new areas.
            g.rendering = true;
            lv_area_t bounds = areas[0];
            for(const lv_area_t& a : areas) {
                render_area(disp, a);
                lv_area_join(&bounds, &bounds, &a);
            }
            g.rendering = false;
            if(disp->flush_cb) {
                // Set before the call, because the callback may finish at once and clear the flag;
                // setting it afterwards would block later rendering.
                disp->flushing = true;
                disp->flush_cb(disp, &bounds, disp->buf.data);
            }
        }
    }

    lv_display_send_event(disp, LV_EVENT_REFR_READY, nullptr);
    g.refreshing_disp = prev_refreshing;
}

} // namespace

bool lv_display_layout_pending(const lv_display_t* disp)
{
    const lv_obj_t* roots[4] = {disp->bottom_layer, disp->act_scr, disp->top_layer, disp->sys_layer};
    for(const lv_obj_t* r : roots)
        if(r && r->scr_layout_inv) return true;
    return false;
}

void lv_inv_area(lv_display_t* disp, const lv_area_t* area_in)
{
    if(disp == nullptr || disp->deleting || disp->inv_en_cnt <= 0 || lv_global().rendering) return;
    lv_timer_resume_on_period(disp->refr_timer);
    lv_area_t scr = screen_area(disp);
    lv_area_t area;
    if(!lv_area_intersect(&area, area_in, &scr)) return;
    // The handler gets the address of the local copy, so any change it makes to the area is what
    // gets tested and stored below.
    lv_display_send_event(disp, LV_EVENT_INVALIDATE_AREA, &area);
    if(disp->inv_all) return;
    if(lv_area_is_in(&scr, &area, 0)) {
        disp->inv_all = true;
        disp->inv_areas.clear();
        return;
    }
    for(const lv_area_t& a : disp->inv_areas)
        if(lv_area_is_in(&area, &a, 0)) return;
    // A full list turns into a redraw of the whole screen, so no area is lost.
    if(disp->inv_areas.size() >= LV_INV_BUF_SIZE) {
        disp->inv_all = true;
        disp->inv_areas.clear();
        return;
    }
    disp->inv_areas.push_back(area);
}

extern "C" {

bool lv_obj_area_is_visible(const lv_obj_t* obj, lv_area_t* area)
{
    return area_is_visible_on(lv_obj_find_display(obj), obj, area);
}

void lv_obj_invalidate_area(const lv_obj_t* obj, const lv_area_t* area)
{
    if(!lv_global_exists()) return;
    lv_display_t* disp = lv_obj_find_display(obj);
    lv_area_t a = *area;
    if(!area_is_visible_on(disp, obj, &a)) return;
    lv_inv_area(disp, &a);
}

void lv_obj_invalidate(const lv_obj_t* obj)
{
    LV_ASSERT_NULL(obj);
    lv_area_t a = obj->coords;
    // With inclusive corners an object of width 0 has x2 = x1 - 1 and covers no pixel.
    if(a.x2 < a.x1 || a.y2 < a.y1) return;
    lv_obj_invalidate_area(obj, &a);
}

void lv_display_refr_timer(lv_timer_t* timer)
{
    lv_display_t* disp = static_cast<lv_display_t*>(timer->user_data);
    // If the refresh could not render, the areas are still stored and the timer keeps running to
    // try again.
    refresh(disp);
    /* Nothing left to draw: the timer sleeps until an invalidation or a layout change wakes it. */
    if(!disp->inv_all && disp->inv_areas.empty() && !lv_display_layout_pending(disp)) lv_timer_pause(timer);
}

// Refreshes at once without waiting for the timer; a null display means each display in the list.
void lv_refr_now(lv_display_t* disp)
{
    if(disp) {
        refresh(disp);
        return;
    }
    LvVector<lv_display_t*> list = lv_global().displays;
    for(lv_display_t* d : list) refresh(d);
}

void lv_refr_set_disp_refreshing(lv_display_t* disp)
{
    lv_global().refreshing_disp = disp;
}

} // extern "C"
