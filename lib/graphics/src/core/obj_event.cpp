/*
 * Delivers events to objects and manages the callbacks attached to them. lv_obj_send_event links
 * an event into a global chain, and send_core runs the preprocess callbacks, the class handler and
 * the ordinary callbacks before it may move on to the parent. The chain lets
 * lv_obj_mark_deleted_events reach the events still running when an object goes away. Their
 * senders then get LV_RESULT_INVALID and must not touch the object again.
 */
#include "../lv_global_i.h"

namespace {

// Drawing, lifecycle and layout events concern one object and stay with it. A parent answering a
// child's LV_EVENT_GET_SELF_SIZE, for instance, could overwrite the child's result. Codes not
// listed here bubble.
bool is_bubbled(lv_event_code_t code)
{
    switch(code) {
        case LV_EVENT_DRAW_MAIN_BEGIN:
        case LV_EVENT_DRAW_MAIN:
        case LV_EVENT_DRAW_MAIN_END:
        case LV_EVENT_DRAW_POST_BEGIN:
        case LV_EVENT_DRAW_POST:
        case LV_EVENT_DRAW_POST_END:
        case LV_EVENT_CREATE:
        case LV_EVENT_DELETE:
        case LV_EVENT_CHILD_CHANGED:
        case LV_EVENT_CHILD_CREATED:
        case LV_EVENT_CHILD_DELETED:
        case LV_EVENT_SIZE_CHANGED:
        case LV_EVENT_STYLE_CHANGED:
        case LV_EVENT_LAYOUT_CHANGED:
        case LV_EVENT_GET_SELF_SIZE: return false;
        default: return true;
    }
}

// Compares addresses without reading through dsc, so it can be asked about a descriptor that has
// been freed.
bool dsc_still_there(const lv_obj_t* obj, const lv_event_dsc_t* dsc)
{
    for(uint32_t i = 0; i < obj->event_cnt; i++)
        if(obj->events[i] == dsc) return true;
    return false;
}

// The preprocess bit chooses the round and the rest of the filter chooses the code. A filter of
// LV_EVENT_ALL with the bit set thus matches any code, but only in the round before the class
// handler.
bool dsc_wants(const lv_event_dsc_t* dsc, const lv_event_t* e, bool preprocess)
{
    bool pre = (dsc->filter & LV_EVENT_PREPROCESS) != 0;
    uint32_t filter = dsc->filter & ~(uint32_t)LV_EVENT_PREPROCESS;
    return pre == preprocess && (filter == LV_EVENT_ALL || filter == (uint32_t)e->code);
}

// Returns LV_RESULT_INVALID only after a deletion. A stopped event also returns LV_RESULT_OK, so a
// caller that cares has to look at stop_processing itself.
lv_result_t call_user_cbs(lv_obj_t* obj, lv_event_t* e, bool preprocess)
{
    /* Most events (the draw events of every frame, say) have no callback: no copy for them. */
    bool any = false;
    for(uint32_t i = 0; i < obj->event_cnt && !any; i++) any = dsc_wants(obj->events[i], e, preprocess);
    if(!any) return LV_RESULT_OK;
    /* A callback may add or remove descriptors, so walk a copy and skip removed ones. */
    LvVector<lv_event_dsc_t*> list(obj->events, obj->events + obj->event_cnt);
    for(lv_event_dsc_t* dsc : list) {
        // The lookup must come first, because dsc_wants reads the descriptor and an earlier
        // callback may have freed it.
        if(!dsc_still_there(obj, dsc) || !dsc_wants(dsc, e, preprocess)) continue;
        e->user_data = dsc->user_data;
        dsc->cb(e);
        // Tested before the next turn of the loop, which would read the object's event array
        // again.
        if(e->deleted) return LV_RESULT_INVALID;
        if(e->stop_processing) return LV_RESULT_OK;
    }
    return LV_RESULT_OK;
}

lv_result_t send_core(lv_event_t* e)
{
    lv_obj_t* obj = static_cast<lv_obj_t*>(e->current_target);
    lv_result_t res = call_user_cbs(obj, e, true);
    if(res != LV_RESULT_OK) return res;
    // Stopping in the preprocess round keeps the event from the class handler, the ordinary
    // callbacks and the parents.
    if(e->stop_processing) return LV_RESULT_OK;
    res = lv_obj_event_base(nullptr, e);
    if(res != LV_RESULT_OK) return res;
    res = call_user_cbs(obj, e, false);
    if(res != LV_RESULT_OK) return res;
    if(!e->stop_bubbling && lv_obj_has_flag(obj, LV_OBJ_FLAG_EVENT_BUBBLE) && obj->parent && is_bubbled(e->code)) {
        // Only current_target moves up; original_target keeps naming the object the event was sent
        // to. A stop in the ordinary round ends that object's callbacks but not the bubbling, so
        // the flag is cleared for the parent.
        e->current_target = obj->parent;
        e->stop_processing = 0;
        return send_core(e);
    }
    return LV_RESULT_OK;
}

} // namespace

// Handlers can send further events, so several running events may refer to the same object. The
// whole chain is walked, not just its head.
void lv_obj_mark_deleted_events(lv_obj_t* obj)
{
    for(lv_event_t* e = lv_global().event_head; e; e = e->prev)
        if(e->current_target == obj || e->original_target == obj) e->deleted = 1;
}

void lv_obj_event_free_all(lv_obj_t* obj)
{
    for(uint32_t i = 0; i < obj->event_cnt; i++) lv_free(obj->events[i]);
    lv_free(obj->events);
    obj->events = nullptr;
    obj->event_cnt = 0;
}

extern "C" {

lv_obj_t* lv_event_get_target_obj(lv_event_t* e) { return static_cast<lv_obj_t*>(e->original_target); }
lv_obj_t* lv_event_get_current_target_obj(lv_event_t* e) { return static_cast<lv_obj_t*>(e->current_target); }
lv_event_code_t lv_event_get_code(lv_event_t* e) { return (lv_event_code_t)(e->code & ~LV_EVENT_PREPROCESS); }
void* lv_event_get_param(lv_event_t* e) { return e->param; }
void* lv_event_get_user_data(lv_event_t* e) { return e->user_data; }
void lv_event_stop_bubbling(lv_event_t* e) { e->stop_bubbling = 1; }

// param has a different type for each kind of event; the code is checked so that it is cast to a
// layer for draw events alone.
lv_layer_t* lv_event_get_layer(lv_event_t* e)
{
    switch(e->code) {
        case LV_EVENT_DRAW_MAIN_BEGIN:
        case LV_EVENT_DRAW_MAIN:
        case LV_EVENT_DRAW_MAIN_END:
        case LV_EVENT_DRAW_POST_BEGIN:
        case LV_EVENT_DRAW_POST:
        case LV_EVENT_DRAW_POST_END: return static_cast<lv_layer_t*>(e->param);
        default: return nullptr;
    }
}

lv_point_t* lv_event_get_self_size_info(lv_event_t* e)
{
    return e->code == LV_EVENT_GET_SELF_SIZE ? static_cast<lv_point_t*>(e->param) : nullptr;
}

// The area belongs to the sender (the layout passes an entry of a local list), so a handler that
// needs it later must copy it.
const lv_area_t* lv_event_get_old_size(lv_event_t* e)
{
    return e->code == LV_EVENT_SIZE_CHANGED ? static_cast<const lv_area_t*>(e->param) : nullptr;
}

lv_anim_t* lv_event_get_scroll_anim(lv_event_t* e)
{
    return e->code == LV_EVENT_SCROLL_BEGIN ? static_cast<lv_anim_t*>(e->param) : nullptr;
}

// Appends a descriptor, so callbacks of one round run in the order they were added. The object
// owns the descriptor; the returned pointer serves as a handle for lv_obj_remove_event_dsc and
// dies with the removal.
lv_event_dsc_t* lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb, lv_event_code_t filter, void* user_data)
{
    LV_ASSERT(obj != nullptr && event_cb != nullptr);
    lv_event_dsc_t* dsc = static_cast<lv_event_dsc_t*>(lv_malloc(sizeof(lv_event_dsc_t)));
    dsc->cb = event_cb;
    dsc->user_data = user_data;
    dsc->filter = filter;
    obj->events = static_cast<lv_event_dsc_t**>(lv_realloc(obj->events, sizeof(lv_event_dsc_t*) * (obj->event_cnt + 1)));
    obj->events[obj->event_cnt++] = dsc;
    return dsc;
}

uint32_t lv_obj_get_event_count(lv_obj_t* obj)
{
    return obj->event_cnt;
}

// Closes the gap by shifting, which keeps the call order. A descriptor that is not attached to
// this object is left alone and gives false.
bool lv_obj_remove_event_dsc(lv_obj_t* obj, lv_event_dsc_t* dsc)
{
    for(uint32_t i = 0; i < obj->event_cnt; i++) {
        if(obj->events[i] == dsc) {
            lv_free(dsc);
            for(uint32_t j = i; j + 1 < obj->event_cnt; j++) obj->events[j] = obj->events[j + 1];
            obj->event_cnt--;
            if(obj->event_cnt == 0) {
                lv_free(obj->events);
                obj->events = nullptr;
            }
            return true;
        }
    }
    return false;
}

// Removes the first match only, even if the callback was added several times.
bool lv_obj_remove_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb)
{
    for(uint32_t i = 0; i < obj->event_cnt; i++)
        if(obj->events[i]->cb == event_cb) return lv_obj_remove_event_dsc(obj, obj->events[i]);
    return false;
}

// A null event_cb matches any callback, but user_data must be equal in every case.
uint32_t lv_obj_remove_event_cb_with_user_data(lv_obj_t* obj, lv_event_cb_t event_cb, void* user_data)
{
    uint32_t removed = 0;
    for(uint32_t i = 0; i < obj->event_cnt;) {
        lv_event_dsc_t* d = obj->events[i];
        if((event_cb == nullptr || d->cb == event_cb) && d->user_data == user_data) {
            // The next descriptor has moved into slot i, so i stays: removing B from A, B, C
            // leaves C at index 1.
            lv_obj_remove_event_dsc(obj, d);
            removed++;
        } else {
            i++;
        }
    }
    return removed;
}

// The event lives on this stack frame, so it has to leave the chain before returning. Nested sends
// finish in reverse order, which is why restoring prev is enough.
lv_result_t lv_obj_send_event(lv_obj_t* obj, lv_event_code_t event_code, void* param)
{
    LV_ASSERT_NULL(obj);
    LvGlobal& g = lv_global();
    lv_event_t e = {};
    e.current_target = obj;
    e.original_target = obj;
    e.code = event_code;
    e.param = param;
    e.prev = g.event_head;
    g.event_head = &e;
    lv_result_t res = send_core(&e);
    g.event_head = e.prev;
    return res;
}

// With a null class the search starts at the object's own class, otherwise at the base of class_p,
// which is how a class handler passes an event upwards. Classes without a handler are skipped.
lv_result_t lv_obj_event_base(const lv_obj_class_t* class_p, lv_event_t* e)
{
    const lv_obj_class_t* base;
    if(class_p == nullptr) base = static_cast<lv_obj_t*>(e->current_target)->class_p;
    else base = class_p->base_class;
    while(base && base->event_cb == nullptr) base = base->base_class;
    if(base == nullptr) return LV_RESULT_OK;
    base->event_cb(base, e);
    // Only the event is read here, since the handler may have deleted the object.
    return e->deleted ? LV_RESULT_INVALID : LV_RESULT_OK;
}

} // extern "C"
