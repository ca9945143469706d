/*
 * Keeps groups of objects, each with at most one focused member, and moves that focus forwards and
 * backwards. Giving an object the focus goes through focus_core, which updates states, sends
 * events and calls focus_cb; focus_step only picks the target. Objects and groups point at each
 * other, so adding, removing and deleting have to update both sides.
 */
#include "../lv_global_i.h"

namespace {

// A hidden ancestor rules an object out just as its own hidden flag does.
bool focusable(const lv_obj_t* obj)
{
    if(lv_obj_has_state(obj, LV_STATE_DISABLED)) return false;
    for(const lv_obj_t* o = obj; o; o = o->parent)
        if(lv_obj_has_flag(o, LV_OBJ_FLAG_HIDDEN)) return false;
    return true;
}

void focus_core(lv_group_t* g, lv_obj_t* obj)
{
    if(g->focused == obj) return;
    lv_obj_t* old = g->focused;
    // Stored before the events go out, so handlers already see the new focus.
    g->focused = obj;
    /* An object on its way out (focus moves on while it is deleted) has lost its children
     * already: its handlers must not run again. */
    if(old && !old->is_deleting) {
        lv_obj_remove_state(old, LV_STATE_FOCUSED | LV_STATE_EDITED);
        lv_obj_send_event(old, LV_EVENT_DEFOCUSED, nullptr);
    }
    if(obj) {
        lv_obj_add_state(obj, g->editing ? (LV_STATE_FOCUSED | LV_STATE_EDITED) : LV_STATE_FOCUSED);
        lv_obj_send_event(obj, LV_EVENT_FOCUSED, nullptr);
        // The handler may have moved the focus or deleted obj, so obj is read only if it still has
        // the focus.
        if(g->focused == obj && lv_obj_has_flag(obj, LV_OBJ_FLAG_SCROLL_ON_FOCUS))
            lv_obj_scroll_to_view_recursive(obj, LV_ANIM_ON);
    }
    if(g->focus_cb) g->focus_cb(g);
}

// Looks for the next usable object, for one lap at most. With nothing focused it begins at the
// first or last object; without wrap it stops at the end. With wrap, three objects and the focus
// on index 2, a step forward tries 0, then 1, then 2 itself, where focus_core has nothing to do.
void focus_step(lv_group_t* g, int dir)
{
    if(g->frozen || g->objs.empty()) return;
    size_t n = g->objs.size();
    size_t cur = n;
    for(size_t i = 0; i < n; i++)
        if(g->objs[i] == g->focused) cur = i;
    size_t pos = cur;
    for(size_t tries = 0; tries < n; tries++) {
        if(pos == n) {
            pos = dir > 0 ? 0 : n - 1;
        } else if(dir > 0) {
            if(pos + 1 == n) {
                if(!g->wrap) return;
                pos = 0;
            } else {
                pos++;
            }
        } else {
            if(pos == 0) {
                if(!g->wrap) return;
                pos = n - 1;
            } else {
                pos--;
            }
        }
        if(focusable(g->objs[pos])) {
            focus_core(g, g->objs[pos]);
            return;
        }
    }
}

} // namespace

void lv_group_obj_deleted(lv_obj_t* obj)
{
    if(obj->group) lv_group_remove_obj(obj);
}

void lv_group_core_deinit()
{
    LvGlobal& g = lv_global();
    while(!g.groups.empty()) lv_group_delete(g.groups.back());
}

extern "C" {

lv_group_t* lv_group_create(void)
{
    lv_group_t* g = lv_new<lv_group_t>();
    lv_global().groups.push_back(g);
    return g;
}

void lv_group_delete(lv_group_t* group)
{
    if(group == nullptr) return;
    LvGlobal& gl = lv_global();
    if(group->focused) lv_obj_send_event(group->focused, LV_EVENT_DEFOCUSED, nullptr);
    // Members outlive the group, so their back pointers are cleared before it is freed.
    for(lv_obj_t* o : group->objs) o->group = nullptr;
    group->objs.clear();
    if(gl.default_group == group) gl.default_group = nullptr;
    lv_vector_remove(gl.groups, group);
    lv_delete_obj(group);
}

lv_group_t* lv_group_get_default(void)
{
    return lv_global().default_group;
}

void lv_group_add_obj(lv_group_t* group, lv_obj_t* obj)
{
    LV_ASSERT(group != nullptr && obj != nullptr);
    if(obj->group == group) return;
    if(obj->group) lv_group_remove_obj(obj);
    obj->group = group;
    group->objs.push_back(obj);
    // The first member gets the focus at once, without the checks that focus_step makes.
    if(group->objs.size() == 1) focus_core(group, obj);
}

void lv_group_remove_obj(lv_obj_t* obj)
{
    lv_group_t* g = obj->group;
    if(g == nullptr) return;
    if(g->focused == obj) {
        if(g->objs.size() > 1 && !g->frozen) {
            bool wrap = g->wrap;
            // Wrap is forced on so that the last object can hand the focus to the first. This
            // happens before obj leaves the list, because focus_step needs its position.
            g->wrap = true;
            focus_step(g, +1);
            g->wrap = wrap;
        }
        // No other object took the focus, or the group is frozen: it is dropped without a
        // DEFOCUSED event.
        if(g->focused == obj) {
            g->focused = nullptr;
            if(!obj->is_deleting) lv_obj_remove_state(obj, LV_STATE_FOCUSED | LV_STATE_EDITED);
        }
    }
    lv_vector_remove(g->objs, obj);
    obj->group = nullptr;
}

void lv_group_focus_obj(lv_obj_t* obj)
{
    if(obj == nullptr || obj->group == nullptr || obj->group->frozen) return;
    focus_core(obj->group, obj);
}

void lv_group_focus_next(lv_group_t* group)
{
    focus_step(group, +1);
}

void lv_group_focus_prev(lv_group_t* group)
{
    focus_step(group, -1);
}

void lv_group_focus_freeze(lv_group_t* group, bool en)
{
    group->frozen = en;
}

lv_obj_t* lv_group_get_focused(const lv_group_t* group)
{
    return group ? group->focused : nullptr;
}

void lv_group_set_wrap(lv_group_t* group, bool en)
{
    group->wrap = en;
}

void lv_group_set_editing(lv_group_t* group, bool edit)
{
    if(group->editing == edit) return;
    group->editing = edit;
    // Only the focused object carries the edited state; focus_core passes it on when the focus
    // moves.
    if(group->focused) lv_obj_set_state(group->focused, LV_STATE_EDITED, edit);
}

void lv_group_set_focus_cb(lv_group_t* group, lv_group_focus_cb_t focus_cb)
{
    group->focus_cb = focus_cb;
}

uint32_t lv_group_get_obj_count(lv_group_t* group)
{
    return (uint32_t)group->objs.size();
}

lv_obj_t* lv_group_get_obj_by_index(lv_group_t* group, uint32_t index)
{
    return index < group->objs.size() ? group->objs[index] : nullptr;
}

} // extern "C"
