/*
 * Implements the object tree: creation through a class chain, deletion, parent and child links,
 * flags and states. Creation takes two calls, lv_obj_class_create_obj for memory and linking, then
 * lv_obj_class_init_obj for theme, constructors, styles and events. Deletion runs through
 * delete_core, which takes down the children first and frees an object only after unhooking it
 * from its group, animations and parent. An object without a parent is a root, and a display
 * refers to it through its screen list or a layer pointer.
 */
#include "../lv_global_i.h"

namespace {

// A size of 0 means that the class takes the size of its nearest base that states one.
uint32_t instance_size(const lv_obj_class_t* c)
{
    while(c && c->instance_size == 0) c = c->base_class;
    return c ? c->instance_size : (uint32_t)sizeof(lv_obj_t);
}

// Base constructors run first. Meanwhile class_p names the class being built, so the object passes
// as that class; the final class is handed over separately.
void construct(lv_obj_t* obj, const lv_obj_class_t* final_class, const lv_obj_class_t* c)
{
    if(c->base_class) construct(obj, final_class, c->base_class);
    obj->class_p = c;
    if(c->constructor_cb) c->constructor_cb(final_class, obj);
}

// Runs from the derived class to the base, the reverse of construct, so a destructor can still
// rely on its base data.
void destruct(lv_obj_t* obj)
{
    const lv_obj_class_t* final_class = obj->class_p;
    for(const lv_obj_class_t* c = final_class; c; c = c->base_class) {
        obj->class_p = c;
        if(c->destructor_cb) c->destructor_cb(final_class, obj);
    }
    obj->class_p = final_class;
}

// Shifts the later children down to keep their order. obj->parent stays as it is;
// lv_obj_set_parent overwrites it. When no child is left the array goes too, so append_to_parent
// starts again from null.
void remove_from_parent(lv_obj_t* obj)
{
    lv_obj_t* par = obj->parent;
    if(par == nullptr) return;
    for(uint32_t i = 0; i < par->child_cnt; i++) {
        if(par->children[i] == obj) {
            for(uint32_t j = i; j + 1 < par->child_cnt; j++) par->children[j] = par->children[j + 1];
            par->child_cnt--;
            if(par->child_cnt == 0) {
                lv_free(par->children);
                par->children = nullptr;
            }
            return;
        }
    }
}

void append_to_parent(lv_obj_t* obj, lv_obj_t* par)
{
    par->children = static_cast<lv_obj_t**>(lv_realloc(par->children, sizeof(lv_obj_t*) * (par->child_cnt + 1)));
    par->children[par->child_cnt++] = obj;
}

void delete_core(lv_obj_t* obj)
{
    // Stops a second deletion from within a DELETE handler.
    if(obj->is_deleting) return;
    obj->is_deleting = 1;
    // Handlers run while the children, the group and the object's data are still there.
    lv_obj_send_event(obj, LV_EVENT_DELETE, nullptr);
    while(obj->child_cnt > 0) delete_core(obj->children[obj->child_cnt - 1]);
    // Group and animations let go before the destructors run, so a focus change or a deleted_cb
    // does not meet a half-destroyed object. Each child has removed itself from the array by then,
    // which is what ends the loop above.
    lv_group_obj_deleted(obj);
    lv_anim_delete(obj, nullptr);
    destruct(obj);
    lv_obj_mark_deleted_events(obj);
    remove_from_parent(obj);
    lv_obj_style_free_all(obj);
    lv_obj_event_free_all(obj);
    lv_free(obj->children);
    lv_free(obj);
}

bool obj_valid_in(const lv_obj_t* root, const lv_obj_t* obj)
{
    if(root == obj) return true;
    for(uint32_t i = 0; i < root->child_cnt; i++)
        if(obj_valid_in(root->children[i], obj)) return true;
    return false;
}

// The state is stored before the style refresh and the event, so both work with the new one. The
// event parameter points at a local variable and must not be kept after the handler returns.
void set_state_core(lv_obj_t* obj, lv_state_t new_state)
{
    if(obj->state == new_state) return;
    lv_state_t prev = obj->state;
    obj->state = new_state;
    lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_ANY);
    lv_obj_send_event(obj, LV_EVENT_STATE_CHANGED, &prev);
}

} // namespace


// Climbs to the root and compares it by pointer with the layers and screens of the displays; null
// if no display refers to it. The layers need their own test, as they are not in screens.
lv_display_t* lv_obj_find_display(const lv_obj_t* obj)
{
    if(!lv_global_exists()) return nullptr;
    while(obj->parent) obj = obj->parent;
    for(lv_display_t* d : lv_global().displays) {
        if(d->bottom_layer == obj || d->top_layer == obj || d->sys_layer == obj) return d;
        for(lv_obj_t* s : d->screens)
            if(s == obj) return d;
    }
    return nullptr;
}

extern "C" {

lv_obj_t* lv_obj_class_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent)
{
    LV_ASSERT_NULL(class_p);
    lv_obj_t* obj = static_cast<lv_obj_t*>(lv_malloc_zeroed(instance_size(class_p)));
    obj->class_p = class_p;
    obj->parent = parent;
    obj->flags = LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SNAPPABLE | LV_OBJ_FLAG_SCROLLABLE | LV_OBJ_FLAG_SCROLL_ELASTIC |
                 LV_OBJ_FLAG_SCROLL_MOMENTUM | LV_OBJ_FLAG_SCROLL_ON_FOCUS;
    obj->scrollbar_mode = 3; /* LV_SCROLLBAR_MODE_AUTO */
    obj->scroll_dir = LV_DIR_ALL;
    if(parent == nullptr) {
        lv_display_t* disp = lv_display_get_default();
        LV_ASSERT(disp != nullptr);
        // Coordinates are inclusive: a width of 320 gives x2 = 319.
        lv_area_set(&obj->coords, 0, 0, lv_display_get_horizontal_resolution(disp) - 1,
                    lv_display_get_vertical_resolution(disp) - 1);
        lv_display_add_screen(disp, obj);
    } else {
        append_to_parent(obj, parent);
        obj->coords.x1 = parent->coords.x1;
        obj->coords.y1 = parent->coords.y1;
        // An end one below the start is an empty area: with x1 = 10 and x2 = 9 the width is 0. A
        // child starts this way at its parent's corner.
        obj->coords.x2 = parent->coords.x1 - 1;
        obj->coords.y2 = parent->coords.y1 - 1;
    }
    return obj;
}

void lv_obj_class_init_obj(lv_obj_t* obj)
{
    LV_ASSERT_NULL(obj);
    LvGlobal& g = lv_global();
    lv_obj_mark_layout_as_dirty(obj);
    // A counter rather than a flag, because a constructor may create children that pass through
    // here too. The refresh below comes once the whole class chain is built.
    g.style_refresh_disabled++;
    lv_theme_apply(obj);
    const lv_obj_class_t* final_class = obj->class_p;
    construct(obj, final_class, final_class);
    obj->class_p = final_class;
    g.style_refresh_disabled--;
    lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_ANY);
    if(lv_obj_is_group_def(obj) && lv_group_get_default()) lv_group_add_obj(lv_group_get_default(), obj);
    lv_obj_send_event(obj, LV_EVENT_CREATE, nullptr);
    if(obj->parent) {
        lv_obj_send_event(obj->parent, LV_EVENT_CHILD_CHANGED, obj);
        lv_obj_send_event(obj->parent, LV_EVENT_CHILD_CREATED, obj);
    }
}

lv_obj_t* lv_obj_create(lv_obj_t* parent)
{
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_obj_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

void lv_obj_delete(lv_obj_t* obj)
{
    LV_ASSERT_NULL(obj);
    if(obj->is_deleting) return;
    // Needs the object's place in the tree, so it comes before the deletion.
    lv_obj_invalidate(obj);
    lv_obj_t* par = obj->parent;
    /* A screen leaves its display's list; looked up before the object is gone. */
    lv_display_t* disp = par ? nullptr : lv_obj_find_display(obj);
    delete_core(obj);
    if(par) {
        lv_obj_mark_layout_as_dirty(par);
        lv_obj_send_event(par, LV_EVENT_CHILD_CHANGED, nullptr);
        lv_obj_send_event(par, LV_EVENT_CHILD_DELETED, nullptr);
    } else if(disp) {
        lv_display_remove_screen(disp, obj);
    }
}

void lv_obj_clean(lv_obj_t* obj)
{
    LV_ASSERT_NULL(obj);
    lv_obj_invalidate(obj);
    // delete_core is called directly, so obj gets a single CHILD_CHANGED event at the end and no
    // CHILD_DELETED.
    while(obj->child_cnt > 0) {
        lv_obj_t* child = obj->children[obj->child_cnt - 1];
        delete_core(child);
    }
    lv_obj_mark_layout_as_dirty(obj);
    lv_obj_send_event(obj, LV_EVENT_CHILD_CHANGED, nullptr);
}

// True only for the exact class; lv_obj_has_class also accepts base classes.
bool lv_obj_check_type(const lv_obj_t* obj, const lv_obj_class_t* class_p)
{
    return obj != nullptr && obj->class_p == class_p;
}

bool lv_obj_has_class(const lv_obj_t* obj, const lv_obj_class_t* class_p)
{
    for(const lv_obj_class_t* c = obj->class_p; c; c = c->base_class)
        if(c == class_p) return true;
    return false;
}

const lv_obj_class_t* lv_obj_get_class(const lv_obj_t* obj)
{
    return obj->class_p;
}

// obj is only compared with the objects in the trees, not dereferenced, so a freed pointer may be
// asked about. A new object at the same address also answers true, and the cost grows with the
// number of objects.
bool lv_obj_is_valid(const lv_obj_t* obj)
{
    if(obj == nullptr || !lv_global_exists()) return false;
    for(lv_display_t* d : lv_global().displays) {
        const lv_obj_t* roots[3] = {d->bottom_layer, d->top_layer, d->sys_layer};
        for(const lv_obj_t* r : roots)
            if(r && obj_valid_in(r, obj)) return true;
        for(lv_obj_t* s : d->screens)
            if(obj_valid_in(s, obj)) return true;
    }
    return false;
}

// The nearest class that does not say inherit decides, whatever its base classes state.
bool lv_obj_is_group_def(lv_obj_t* obj)
{
    for(const lv_obj_class_t* c = obj->class_p; c; c = c->base_class)
        if(c->group_def != LV_OBJ_CLASS_GROUP_DEF_INHERIT) return c->group_def == LV_OBJ_CLASS_GROUP_DEF_TRUE;
    return false;
}

void lv_obj_add_flag(lv_obj_t* obj, lv_obj_flag_t f)
{
    lv_obj_set_flag(obj, f, true);
}

void lv_obj_remove_flag(lv_obj_t* obj, lv_obj_flag_t f)
{
    lv_obj_set_flag(obj, f, false);
}

void lv_obj_set_flag(lv_obj_t* obj, lv_obj_flag_t f, bool v)
{
    LV_ASSERT_NULL(obj);
    lv_obj_flag_t old = obj->flags;
    lv_obj_flag_t now = v ? (old | f) : (old & ~f);
    if(old == now) return;
    /* Children outside the object appear or vanish with this flag. */
    bool overflow_changes = ((old ^ now) & LV_OBJ_FLAG_OVERFLOW_VISIBLE) != 0;
    if(overflow_changes)
        for(uint32_t i = 0; i < obj->child_cnt; i++) lv_obj_invalidate(obj->children[i]);
    /* A hidden object is not invalidated, so invalidate while it is still shown. */
    if((old ^ now) & LV_OBJ_FLAG_HIDDEN) {
        if(v) lv_obj_invalidate(obj);
        obj->flags = now;
        if(!v) lv_obj_invalidate(obj);
    } else {
        obj->flags = now;
        lv_obj_invalidate(obj);
    }
    if(overflow_changes)
        for(uint32_t i = 0; i < obj->child_cnt; i++) lv_obj_invalidate(obj->children[i]);
    // old ^ now holds just the bits that changed. These flags affect how the parent places the
    // object, so the parent's layout is marked as well.
    if((old ^ now) & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING | LV_OBJ_FLAG_FLEX_IN_NEW_TRACK)) {
        if(obj->parent) lv_obj_mark_layout_as_dirty(obj->parent);
        lv_obj_mark_layout_as_dirty(obj);
    }
}

bool lv_obj_has_flag(const lv_obj_t* obj, lv_obj_flag_t f)
{
    return (obj->flags & f) == f;
}

bool lv_obj_has_flag_any(const lv_obj_t* obj, lv_obj_flag_t f)
{
    return (obj->flags & f) != 0;
}

void lv_obj_add_state(lv_obj_t* obj, lv_state_t state)
{
    LV_ASSERT_NULL(obj);
    set_state_core(obj, (lv_state_t)(obj->state | state));
}

void lv_obj_remove_state(lv_obj_t* obj, lv_state_t state)
{
    LV_ASSERT_NULL(obj);
    set_state_core(obj, (lv_state_t)(obj->state & ~state));
}

void lv_obj_set_state(lv_obj_t* obj, lv_state_t state, bool v)
{
    if(v) lv_obj_add_state(obj, state);
    else lv_obj_remove_state(obj, state);
}

bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state)
{
    return (obj->state & state) == state;
}

lv_state_t lv_obj_get_state(const lv_obj_t* obj)
{
    return obj->state;
}

void lv_obj_set_user_data(lv_obj_t* obj, void* user_data)
{
    obj->user_data = user_data;
}

void* lv_obj_get_user_data(lv_obj_t* obj)
{
    return obj->user_data;
}

lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj)
{
    return obj ? obj->parent : nullptr;
}

lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t idx)
{
    LV_ASSERT_NULL(obj);
    // Negative indexes count from the end: with three children -1 gives 2, the last one, while -4
    // gives -1 and so null.
    int64_t i = idx < 0 ? (int64_t)obj->child_cnt + idx : idx;
    if(i < 0 || i >= (int64_t)obj->child_cnt) return nullptr;
    return obj->children[i];
}

uint32_t lv_obj_get_child_count(const lv_obj_t* obj)
{
    return obj->child_cnt;
}

int32_t lv_obj_get_index(const lv_obj_t* obj)
{
    lv_obj_t* par = obj->parent;
    if(par == nullptr) return -1;
    for(uint32_t i = 0; i < par->child_cnt; i++)
        if(par->children[i] == obj) return (int32_t)i;
    return -1;
}

lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj)
{
    while(obj->parent) obj = obj->parent;
    return const_cast<lv_obj_t*>(obj);
}

lv_display_t* lv_obj_get_display(const lv_obj_t* obj)
{
    return lv_obj_find_display(obj);
}

lv_group_t* lv_obj_get_group(const lv_obj_t* obj)
{
    return obj->group;
}

void lv_obj_set_parent(lv_obj_t* obj, lv_obj_t* parent)
{
    LV_ASSERT(obj != nullptr && parent != nullptr && obj->parent != nullptr);
    if(obj->parent == parent) return;
    // Invalidated here and again after the move, so that both the old and the new place are
    // redrawn.
    lv_obj_invalidate(obj);
    lv_obj_t* old = obj->parent;
    remove_from_parent(obj);
    append_to_parent(obj, parent);
    obj->parent = parent;
    lv_obj_mark_layout_as_dirty(old);
    lv_obj_mark_layout_as_dirty(parent);
    lv_obj_send_event(old, LV_EVENT_CHILD_CHANGED, nullptr);
    lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, obj);
    lv_obj_invalidate(obj);
}

void lv_obj_move_to_index(lv_obj_t* obj, int32_t index)
{
    lv_obj_t* par = obj->parent;
    if(par == nullptr) return;
    int32_t cnt = (int32_t)par->child_cnt;
    // With four children -1 becomes 3, and 9 is clamped to 3. Moving A in A B C D to index 2
    // shifts B and C down and gives B C A D.
    if(index < 0) index += cnt;
    index = LV_CLAMP(0, index, cnt - 1);
    int32_t cur = lv_obj_get_index(obj);
    if(cur == index) return;
    if(cur < index) {
        for(int32_t i = cur; i < index; i++) par->children[i] = par->children[i + 1];
    } else {
        for(int32_t i = cur; i > index; i--) par->children[i] = par->children[i - 1];
    }
    par->children[index] = obj;
    lv_obj_mark_layout_as_dirty(par);
    lv_obj_send_event(par, LV_EVENT_CHILD_CHANGED, obj);
    lv_obj_invalidate(par);
}

void lv_obj_move_foreground(lv_obj_t* obj)
{
    lv_obj_move_to_index(obj, -1);
}

} // extern "C"
