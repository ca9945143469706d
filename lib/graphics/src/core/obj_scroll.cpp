/*
 * Scrolls an object by shifting the absolute coordinates of its whole subtree, at once or through
 * an animation, and works out where its scrollbars lie. Requests to scroll end in scroll_axis_to,
 * which handles one axis and either calls that axis's callback directly or hands it to an
 * animation; both ways reach set_scroll, which keeps position, children, redraw and event in step.
 * The callbacks also serve as keys, since object and callback together find a running animation.
 * Relative requests start from the animation's target, not the present position, so calls in quick
 * succession add up.
 */
#include "../lv_global_i.h"

namespace {

int32_t scroll_time(const lv_obj_t* obj, int32_t dist)
{
    /* About half a screen per 100 ms, never quicker than 200 ms nor slower than 400 ms. */
    lv_display_t* disp = lv_obj_get_display(obj);
    int32_t res = disp ? LV_MAX(lv_display_get_vertical_resolution(disp), lv_display_get_horizontal_resolution(disp)) : 100;
    // With res 480, a distance of 720 gives 720 * 200 / 480 = 300 ms, while 240 gives 100 and is
    // raised to 200. The 64-bit product keeps long distances from overflowing.
    int32_t t = (int32_t)((int64_t)LV_ABS(dist) * 200 / LV_MAX(1, res));
    return LV_CLAMP(200, t, 400);
}

/* Sets the scroll position and moves the children with it. */
void set_scroll(lv_obj_t* obj, int32_t sx, int32_t sy)
{
    // Old minus new, because content moves against the scroll value: going from 0 to 30 gives dx =
    // -30 and shifts the children left.
    int32_t dx = obj->scroll.x - sx;
    int32_t dy = obj->scroll.y - sy;
    if(dx == 0 && dy == 0) return;
    obj->scroll.x = sx;
    obj->scroll.y = sy;
    lv_obj_move_children_by(obj, dx, dy);
    lv_obj_invalidate(obj);
    // Sent last, so handlers see the new position and children already moved.
    lv_obj_send_event(obj, LV_EVENT_SCROLL, nullptr);
}

void scroll_x_anim(void* var, int32_t v)
{
    lv_obj_t* obj = static_cast<lv_obj_t*>(var);
    set_scroll(obj, v, obj->scroll.y);
}

void scroll_y_anim(void* var, int32_t v)
{
    lv_obj_t* obj = static_cast<lv_obj_t*>(var);
    set_scroll(obj, obj->scroll.x, v);
}

void scroll_end_cb(lv_anim_t* a)
{
    lv_obj_t* obj = static_cast<lv_obj_t*>(a->var);
    // Deleting the object can also delete its animation and lead here; such an object must get
    // neither a redraw nor an event.
    if(obj->is_deleting) return;
    lv_obj_invalidate(obj);
    lv_obj_send_event(obj, LV_EVENT_SCROLL_END, nullptr);
}

void scroll_axis_to(lv_obj_t* obj, bool hor, int32_t target, lv_anim_enable_t anim_en)
{
    lv_anim_exec_xcb_t cb = hor ? scroll_x_anim : scroll_y_anim;
    int32_t cur = hor ? obj->scroll.x : obj->scroll.y;
    // Two animations on one axis would overwrite each other's values. This comes before the
    // comparison below, so asking for the present position halts a running scroll; the other axis
    // goes on.
    lv_anim_delete(obj, cb);
    if(target == cur) return;
    // The direct path sends LV_EVENT_SCROLL through set_scroll, but no begin or end event of its
    // own.
    if(anim_en == LV_ANIM_OFF) {
        cb(obj, target);
        return;
    }
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, obj);
    lv_anim_set_exec_cb(&a, cb);
    lv_anim_set_values(&a, cur, target);
    lv_anim_set_duration(&a, (uint32_t)scroll_time(obj, target - cur));
    lv_anim_set_path_cb(&a, lv_anim_path_ease_out);
    lv_anim_set_deleted_cb(&a, scroll_end_cb);
    // Handlers receive the animation before it starts and can still adjust it. On any result but
    // LV_RESULT_OK, as when a handler deleted the object, it is not started, so it can't keep a
    // stale pointer.
    if(lv_obj_send_event(obj, LV_EVENT_SCROLL_BEGIN, &a) != LV_RESULT_OK) return;
    lv_anim_start(&a);
}

/* Scroll values an ongoing animation will end at, or the present ones. */
lv_point_t scroll_target(lv_obj_t* obj)
{
    // The axes are looked up separately, so one may give a target while the other keeps its
    // present value.
    lv_point_t p = obj->scroll;
    if(lv_anim_t* a = lv_anim_get(obj, scroll_x_anim)) p.x = a->playback_now ? a->start_value : a->end_value;
    if(lv_anim_t* a = lv_anim_get(obj, scroll_y_anim)) p.y = a->playback_now ? a->start_value : a->end_value;
    return p;
}

/* How far parent must scroll (added to its scroll values) to show area as its snap wants. */
lv_point_t delta_into_view(lv_obj_t* parent, const lv_area_t* area)
{
    lv_point_t d = {0, 0};
    lv_area_t view;
    lv_obj_get_content_coords(parent, &view);
    for(int axis = 0; axis < 2; axis++) {
        bool hor = axis == 0;
        int32_t v1 = hor ? view.x1 : view.y1;
        int32_t v2 = hor ? view.x2 : view.y2;
        int32_t a1 = hor ? area->x1 : area->y1;
        int32_t a2 = hor ? area->x2 : area->y2;
        lv_scroll_snap_t snap = hor ? lv_obj_get_scroll_snap_x(parent) : lv_obj_get_scroll_snap_y(parent);
        int32_t delta = 0;
        switch(snap) {
            // With a view of 0..99 and an area of 120..139, START gives 120, END gives 139 - 99 =
            // 40 and CENTER gives 130 - 50 = 80.
            case LV_SCROLL_SNAP_START: delta = a1 - v1; break;
            case LV_SCROLL_SNAP_END: delta = a2 - v2; break;
            case LV_SCROLL_SNAP_CENTER: delta = (a1 + (a2 - a1 + 1) / 2) - (v1 + (v2 - v1 + 1) / 2); break;
            default:
                // Without snap, a visible area stays put and a hidden one moves the least it can.
                // The LV_MIN keeps the start of an oversized area in sight: for 120..299 in a view
                // of 0..99 it picks 120, not 200.
                if(a1 < v1) delta = a1 - v1;
                else if(a2 > v2) delta = LV_MIN(a2 - v2, a1 - v1);
                break;
        }
        lv_dir_t dir = lv_obj_get_scroll_dir(parent);
        // An axis the parent may not scroll is dropped here, even if its snap asks for a shift.
        if(hor && !(dir & LV_DIR_HOR)) delta = 0;
        if(!hor && !(dir & LV_DIR_VER)) delta = 0;
        if(hor) d.x = delta;
        else d.y = delta;
    }
    return d;
}

/* Scrolls parent to show area, a child's area at parent's present scroll position; area
 * becomes where the child will be once the scroll has ended. */
void scroll_area_into_view(lv_obj_t* parent, lv_area_t* area, lv_anim_enable_t anim_en)
{
    // Measures against the final position: if the parent is at 0 on its way to 50, a child now at
    // y 200 is treated as being at 150.
    lv_point_t t = scroll_target(parent);
    lv_area_move(area, parent->scroll.x - t.x, parent->scroll.y - t.y);
    lv_point_t d = delta_into_view(parent, area);
    // A zero delta must not reach scroll_axis_to, which would stop a running animation that
    // already brings the area into view.
    if(d.x) scroll_axis_to(parent, true, t.x + d.x, anim_en);
    if(d.y) scroll_axis_to(parent, false, t.y + d.y, anim_en);
    lv_area_move(area, -d.x, -d.y);
}

/* Length and offset in its track of the scrollbar of an object size long, with before and
 * after pixels of content scrolled out on either side. */
void scrollbar_span(int32_t size, int32_t track_pad, int32_t before, int32_t after, int32_t* len, int32_t* pos)
{
    const int32_t min_len = 3;
    // Negative amounts, from scrolling past an edge, count as 0. With size 100, no padding, 50
    // before and 150 after, content is 300, the bar 33 long and its offset 67 * 50 / 200 = 16.
    int32_t content = size + LV_MAX(0, before) + LV_MAX(0, after);
    int32_t track = size - track_pad;
    *len = (int32_t)((int64_t)track * size / LV_MAX(1, content));
    *len = LV_CLAMP(min_len, *len, track);
    int32_t range = content - size;
    *pos = range > 0 ? (int32_t)((int64_t)(track - *len) * LV_CLAMP(0, before, range) / range) : 0;
}

} // namespace

// Coordinates are absolute, so every descendant has to shift, while obj itself stays. Nothing is
// redrawn here; set_scroll invalidates obj afterwards.
void lv_obj_move_children_by(lv_obj_t* obj, int32_t dx, int32_t dy)
{
    for(uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        lv_area_move(&c->coords, dx, dy);
        lv_obj_move_children_by(c, dx, dy);
    }
}

bool lv_obj_is_scrolling_anim(const lv_obj_t* obj)
{
    void* var = const_cast<lv_obj_t*>(obj);
    return lv_anim_get(var, scroll_x_anim) != nullptr || lv_anim_get(var, scroll_y_anim) != nullptr;
}

extern "C" {

void lv_obj_set_scrollbar_mode(lv_obj_t* obj, lv_scrollbar_mode_t mode)
{
    if(obj->scrollbar_mode == (uint16_t)mode) return;
    obj->scrollbar_mode = mode;
    lv_obj_invalidate(obj);
}

lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t* obj)
{
    return (lv_scrollbar_mode_t)obj->scrollbar_mode;
}

void lv_obj_set_scroll_dir(lv_obj_t* obj, lv_dir_t dir)
{
    // The functions taking explicit amounts or positions don't check this value; it limits
    // scrolling into view and the scrollbars.
    obj->scroll_dir = dir;
}

lv_dir_t lv_obj_get_scroll_dir(const lv_obj_t* obj)
{
    return (lv_dir_t)obj->scroll_dir;
}

void lv_obj_set_scroll_snap_y(lv_obj_t* obj, lv_scroll_snap_t align)
{
    obj->scroll_snap_y = align;
}

lv_scroll_snap_t lv_obj_get_scroll_snap_x(const lv_obj_t* obj)
{
    return (lv_scroll_snap_t)obj->scroll_snap_x;
}

lv_scroll_snap_t lv_obj_get_scroll_snap_y(const lv_obj_t* obj)
{
    return (lv_scroll_snap_t)obj->scroll_snap_y;
}

int32_t lv_obj_get_scroll_y(const lv_obj_t* obj)
{
    return obj->scroll.y;
}

int32_t lv_obj_get_scroll_top(lv_obj_t* obj)
{
    return obj->scroll.y;
}

int32_t lv_obj_get_scroll_bottom(lv_obj_t* obj)
{
    // Pixels of content still below the object's bottom edge at the present scroll position;
    // negative when the content ends above that edge.
    return lv_obj_calc_content_extent_bottom(obj) - obj->coords.y2;
}

int32_t lv_obj_get_scroll_left(lv_obj_t* obj)
{
    return obj->scroll.x;
}

int32_t lv_obj_get_scroll_right(lv_obj_t* obj)
{
    return lv_obj_calc_content_extent_right(obj) - obj->coords.x2;
}

void lv_obj_get_scroll_end(lv_obj_t* obj, lv_point_t* end)
{
    *end = scroll_target(obj);
}

void lv_obj_scroll_by(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en)
{
    LV_ASSERT_NULL(obj);
    // A positive amount moves the content right or down and so lowers the scroll value: from a
    // target of 100, dy = 30 leads to 70. The result isn't bounded.
    lv_point_t t = scroll_target(obj);
    if(dx) scroll_axis_to(obj, true, t.x - dx, anim_en);
    if(dy) scroll_axis_to(obj, false, t.y - dy, anim_en);
}

void lv_obj_scroll_by_bounded(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en)
{
    LV_ASSERT_NULL(obj);
    // The bounds below are read from coordinates, which must be up to date first.
    lv_obj_update_layout(obj);
    lv_point_t t = scroll_target(obj);
    /* Bounds at the target position: from the start of the content to its end. */
    int32_t max_y = LV_MAX(0, obj->scroll.y + lv_obj_get_scroll_bottom(obj));
    // Present scroll plus what remains gives the furthest position: at 40 with 60 left it is 100,
    // so a request for 120 ends at 100.
    int32_t max_x = LV_MAX(0, obj->scroll.x + lv_obj_get_scroll_right(obj));
    int32_t ny = LV_CLAMP(0, t.y - dy, max_y);
    int32_t nx = LV_CLAMP(0, t.x - dx, max_x);
    if(dx) scroll_axis_to(obj, true, nx, anim_en);
    if(dy) scroll_axis_to(obj, false, ny, anim_en);
}

void lv_obj_scroll_to_x(lv_obj_t* obj, int32_t x, lv_anim_enable_t anim_en)
{
    scroll_axis_to(obj, true, x, anim_en);
}

void lv_obj_scroll_to_y(lv_obj_t* obj, int32_t y, lv_anim_enable_t anim_en)
{
    scroll_axis_to(obj, false, y, anim_en);
}

void lv_obj_scroll_to_view(lv_obj_t* obj, lv_anim_enable_t anim_en)
{
    LV_ASSERT_NULL(obj);
    lv_obj_update_layout(obj);
    lv_obj_t* parent = obj->parent;
    if(parent == nullptr || !lv_obj_has_flag(parent, LV_OBJ_FLAG_SCROLLABLE)) return;
    // A copy, because scroll_area_into_view moves the area it is given.
    lv_area_t area = obj->coords;
    scroll_area_into_view(parent, &area, anim_en);
}

void lv_obj_scroll_to_view_recursive(lv_obj_t* obj, lv_anim_enable_t anim_en)
{
    LV_ASSERT_NULL(obj);
    lv_obj_update_layout(obj);
    /* area: where obj will be once every scroll below the current parent has ended. */
    lv_area_t area = obj->coords;
    // Goes from the inside out, since each inner scroll changes where obj lies for the next
    // parent. Parents that can't scroll are passed over without ending the walk.
    for(lv_obj_t* child = obj; child->parent; child = child->parent) {
        lv_obj_t* parent = child->parent;
        if(lv_obj_has_flag(parent, LV_OBJ_FLAG_SCROLLABLE)) scroll_area_into_view(parent, &area, anim_en);
    }
}

bool lv_obj_is_scrolling(const lv_obj_t* obj)
{
    return lv_obj_is_scrolling_anim(obj);
}

void lv_obj_get_scrollbar_area(lv_obj_t* obj, lv_area_t* hor, lv_area_t* ver)
{
    // An end before the start means an empty area. Both are set first, so each early return
    // reports no bars.
    lv_area_set(hor, 0, 0, -1, -1);
    lv_area_set(ver, 0, 0, -1, -1);
    lv_scrollbar_mode_t mode = lv_obj_get_scrollbar_mode(obj);
    if(mode == LV_SCROLLBAR_MODE_OFF || !lv_obj_has_flag(obj, LV_OBJ_FLAG_SCROLLABLE)) return;
    if(mode == LV_SCROLLBAR_MODE_ACTIVE && !lv_obj_is_scrolling(obj)) return;

    int32_t st = lv_obj_get_scroll_top(obj);
    int32_t sb = lv_obj_get_scroll_bottom(obj);
    int32_t sl = lv_obj_get_scroll_left(obj);
    int32_t sr = lv_obj_get_scroll_right(obj);
    lv_dir_t dir = lv_obj_get_scroll_dir(obj);
    bool ver_on = (dir & LV_DIR_VER) && (mode == LV_SCROLLBAR_MODE_ON || st > 0 || sb > 0);
    bool hor_on = (dir & LV_DIR_HOR) && (mode == LV_SCROLLBAR_MODE_ON || sl > 0 || sr > 0);
    if(mode == LV_SCROLLBAR_MODE_ON) {
        /* Always shown means along the axes the object scrolls, or vertically by default. */
        if(!(st > 0 || sb > 0) && (sl > 0 || sr > 0)) ver_on = false;
        // If nothing overflows, only the horizontal bar is cleared; a vertical one, where allowed,
        // then fills its track.
        if(!(sl > 0 || sr > 0)) hor_on = false;
    }

    int32_t thick = lv_obj_get_style_width(obj, LV_PART_SCROLLBAR);
    if(thick <= 0) return;
    int32_t pad_end = lv_obj_get_style_pad_right(obj, LV_PART_SCROLLBAR);
    int32_t pad_top = lv_obj_get_style_pad_top(obj, LV_PART_SCROLLBAR);
    int32_t pad_bottom = lv_obj_get_style_pad_bottom(obj, LV_PART_SCROLLBAR);
    int32_t obj_h = lv_obj_get_height(obj);
    int32_t obj_w = lv_obj_get_width(obj);
    // The horizontal bar reuses these values turned by a quarter: right padding becomes its
    // distance from the bottom edge, top padding its gap at the left end.
    int32_t track_pad = pad_top + pad_bottom;

    if(ver_on) {
        int32_t len, pos;
        scrollbar_span(obj_h, track_pad, st, sb, &len, &pos);
        ver->x2 = obj->coords.x2 - pad_end;
        // Ends are inclusive: with a right edge of 199, padding 2 and thickness 4, the bar covers
        // 194..197.
        ver->x1 = ver->x2 - thick + 1;
        ver->y1 = obj->coords.y1 + pad_top + pos;
        ver->y2 = ver->y1 + len - 1;
    }
    if(hor_on) {
        int32_t len, pos;
        scrollbar_span(obj_w, track_pad, sl, sr, &len, &pos);
        hor->y2 = obj->coords.y2 - pad_end;
        hor->y1 = hor->y2 - thick + 1;
        hor->x1 = obj->coords.x1 + pad_top + pos;
        hor->x2 = hor->x1 + len - 1;
    }
}

} // extern "C"
