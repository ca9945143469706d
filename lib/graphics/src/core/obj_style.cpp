/*
 * Keeps each object's array of style entries and resolves property values from it. Order in the
 * array matters: local styles, which the object owns, come first, then added ones from newest to
 * oldest, and among entries of equal state the first wins. A lookup tries the object itself, then
 * its ancestors if the property is inherited, and last a class size or the general default. The
 * public functions that alter an object's styles then call lv_obj_refresh_style, which requests
 * layout and redraw and sends the change events.
 */
#include "../lv_global_i.h"

namespace {

lv_part_t part_of(lv_style_selector_t sel)
{
    // A selector holds the part in bits 16 to 23 and the state in the low 16 bits.
    return sel & 0xFF0000u;
}

lv_state_t state_of(lv_style_selector_t sel)
{
    return (lv_state_t)(sel & 0xFFFFu);
}

/* The value of prop for part from the object's own styles; false when none sets it. */
bool find_in_obj(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop, lv_style_value_t* out)
{
    bool found = false;
    int32_t best_state = -1;
    for(uint32_t i = 0; i < obj->style_cnt; i++) {
        const lv_obj_style_t& s = obj->styles[i];
        if(part_of(s.selector) != part) continue;
        lv_state_t st = state_of(s.selector);
        // An entry fits only if the object has all of its state bits, so state 0 fits at any time.
        // With obj->state 3, entries for 0, 1 and 2 fit and the one for 2 wins as the largest
        // number; one for 4 is skipped.
        if((st & ~obj->state) != 0) continue;
        // Equality is rejected too, which is what lets the earlier entry win. Starting from -1
        // leaves room for state 0.
        if((int32_t)st <= best_state) continue;
        lv_style_value_t v;
        // A style lacking the property must not raise best_state, or it would hide a weaker state
        // that has it.
        if(lv_style_get_prop(s.style, prop, &v) != LV_STYLE_RES_FOUND) continue;
        *out = v;
        found = true;
        best_state = st;
        // Fitting states are subsets of obj->state and can't exceed it, so nothing later could
        // win.
        if(st == obj->state) break;
    }
    return found;
}

lv_style_value_t class_default_size(const lv_obj_t* obj, lv_style_prop_t prop)
{
    lv_style_value_t v;
    v.num = 0;
    // A size of 0 counts as unset and passes the question to the base class; if no class has one,
    // the result is 0.
    for(const lv_obj_class_t* c = obj->class_p; c; c = c->base_class) {
        int32_t d = prop == LV_STYLE_WIDTH ? c->width_def : c->height_def;
        if(d != 0) {
            v.num = d;
            break;
        }
    }
    return v;
}

void refresh_children_style(lv_obj_t* obj)
{
    for(uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        lv_obj_invalidate(c);
        lv_obj_send_event(c, LV_EVENT_STYLE_CHANGED, nullptr);
        refresh_children_style(c);
    }
}

bool uses_style(const lv_obj_t* obj, const lv_style_t* style)
{
    for(uint32_t i = 0; i < obj->style_cnt; i++)
        if(obj->styles[i].style == style) return true;
    return false;
}

void report_change_recursive(lv_obj_t* obj, const lv_style_t* style)
{
    // A null style stands for all of them and refreshes each object in the tree.
    if(style == nullptr || uses_style(obj, style)) lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_ANY);
    for(uint32_t i = 0; i < obj->child_cnt; i++) report_change_recursive(obj->children[i], style);
}

void insert_style_at(lv_obj_t* obj, uint32_t pos, const lv_style_t* style, lv_style_selector_t selector, bool is_local)
{
    // The array may move, so pointers to its entries don't survive an insertion.
    obj->styles = static_cast<lv_obj_style_t*>(lv_realloc(obj->styles, sizeof(lv_obj_style_t) * (obj->style_cnt + 1)));
    for(uint32_t i = obj->style_cnt; i > pos; i--) obj->styles[i] = obj->styles[i - 1];
    // Only the pointer is stored, so an added style has to outlive its use by the object.
    obj->styles[pos].style = style;
    obj->styles[pos].selector = selector;
    obj->styles[pos].is_local = is_local ? 1 : 0;
    obj->style_cnt++;
}

lv_style_t* local_style(lv_obj_t* obj, lv_style_selector_t selector, bool create)
{
    // The selector must match exactly. As a new style is made only when this search fails, there
    // is one local style per selector.
    for(uint32_t i = 0; i < obj->style_cnt; i++)
        if(obj->styles[i].is_local && obj->styles[i].selector == selector) return const_cast<lv_style_t*>(obj->styles[i].style);
    if(!create) return nullptr;
    lv_style_t* st = static_cast<lv_style_t*>(lv_malloc(sizeof(lv_style_t)));
    lv_style_init(st);
    /* Local styles go first: they win over added styles of the same state. */
    insert_style_at(obj, 0, st, selector, true);
    return st;
}

void remove_style_at(lv_obj_t* obj, uint32_t i)
{
    // Local styles were allocated by local_style and are released here; added ones belong to the
    // caller and are merely unlinked.
    if(obj->styles[i].is_local) {
        lv_style_t* st = const_cast<lv_style_t*>(obj->styles[i].style);
        lv_style_reset(st);
        lv_free(st);
    }
    for(uint32_t j = i; j + 1 < obj->style_cnt; j++) obj->styles[j] = obj->styles[j + 1];
    obj->style_cnt--;
    if(obj->style_cnt == 0) {
        lv_free(obj->styles);
        // Makes the next insertion allocate afresh instead of resizing freed memory.
        obj->styles = nullptr;
    }
}

} // namespace

// Works from the end, so no entries need shifting. It sends no refresh; that is left to the
// caller.
void lv_obj_style_free_all(lv_obj_t* obj)
{
    while(obj->style_cnt > 0) remove_style_at(obj, obj->style_cnt - 1);
}

extern "C" {

lv_style_value_t lv_obj_get_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop)
{
    lv_style_value_t v;
    if(find_in_obj(obj, part, prop, &v)) return v;
    if(lv_style_prop_is_inherited(prop)) {
        // Ancestors are asked for their main part under their own states, and the nearest with a
        // value wins. The object's own main part is not consulted for its other parts.
        for(const lv_obj_t* p = obj->parent; p; p = p->parent)
            if(find_in_obj(p, LV_PART_MAIN, prop, &v)) return v;
    }
    if(prop == LV_STYLE_WIDTH || prop == LV_STYLE_HEIGHT) {
        if(part == LV_PART_MAIN) return class_default_size(obj, prop);
        // Class sizes describe the whole object, so another part without a set size gets 0.
        v.num = 0;
        return v;
    }
    return lv_style_prop_get_default(prop);
}

void lv_obj_add_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector)
{
    LV_ASSERT(obj != nullptr && style != nullptr);
    /* Added styles go after the local ones and before earlier added ones: the latest wins. */
    uint32_t pos = 0;
    while(pos < obj->style_cnt && obj->styles[pos].is_local) pos++;
    // Duplicates aren't checked: adding a style twice makes two entries, and one matching
    // lv_obj_remove_style call removes both.
    insert_style_at(obj, pos, style, selector, false);
    lv_obj_refresh_style(obj, part_of(selector), LV_STYLE_PROP_ANY);
}

void lv_obj_remove_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector)
{
    lv_part_t part = part_of(selector);
    lv_state_t state = state_of(selector);
    bool removed = false;
    for(uint32_t i = 0; i < obj->style_cnt;) {
        const lv_obj_style_t& s = obj->styles[i];
        bool match = (style == nullptr || s.style == style) && (part == LV_PART_ANY || part_of(s.selector) == part) &&
                     (state == LV_STATE_ANY || state_of(s.selector) == state);
        // With a null style, local entries are spared unless both part and state are ANY; naming
        // the style itself still removes them.
        bool keep_local = s.is_local && style == nullptr && !(part == LV_PART_ANY && state == LV_STATE_ANY);
        if(match && !keep_local) {
            // Removal pulls the next entry into slot i, so the index must stay, and s must not be
            // read afterwards.
            remove_style_at(obj, i);
            removed = true;
        } else {
            i++;
        }
    }
    if(removed) lv_obj_refresh_style(obj, part, LV_STYLE_PROP_ANY);
}

void lv_obj_remove_style_all(lv_obj_t* obj)
{
    if(obj->style_cnt == 0) return;
    lv_obj_style_free_all(obj);
    lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_ANY);
}

void lv_obj_report_style_change(lv_style_t* style)
{
    if(!lv_global_exists()) return;
    for(lv_display_t* d : lv_global().displays) {
        lv_obj_t* roots[3] = {d->bottom_layer, d->top_layer, d->sys_layer};
        for(lv_obj_t* r : roots)
            if(r) report_change_recursive(r, style);
        for(lv_obj_t* s : d->screens) report_change_recursive(s, style);
    }
}

void lv_obj_refresh_style(lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop)
{
    LV_UNUSED(part);
    // A positive count skips the events as well as the redraw, while the style change itself stays
    // in place.
    if(lv_global().style_refresh_disabled > 0) return;
    lv_obj_invalidate(obj);
    if(lv_style_prop_affects_layout(prop)) {
        lv_obj_mark_layout_as_dirty(obj);
        // A changed size can shift siblings, so the parent needs a new layout too.
        if(obj->parent) lv_obj_mark_layout_as_dirty(obj->parent);
        /* Text and font changes resize labels deep inside. */
        for(uint32_t i = 0; i < obj->child_cnt; i++) lv_obj_mark_layout_as_dirty(obj->children[i]);
    }
    lv_obj_send_event(obj, LV_EVENT_STYLE_CHANGED, nullptr);
    if(prop == LV_STYLE_PROP_ANY || lv_style_prop_is_inherited(prop)) refresh_children_style(obj);
    // Asked for again because STYLE_CHANGED handlers may have altered the object since the first
    // request.
    lv_obj_invalidate(obj);
}

void lv_obj_set_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_value_t value, lv_style_selector_t selector)
{
    LV_ASSERT_NULL(obj);
    lv_style_t* st = local_style(obj, selector, true);
    lv_style_set_prop(st, prop, value);
    lv_obj_refresh_style(obj, part_of(selector), prop);
}

bool lv_obj_remove_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_selector_t selector)
{
    lv_style_t* st = local_style(obj, selector, false);
    // Without a local style for this selector, or without the property in it, nothing changed and
    // no refresh is due.
    if(st == nullptr || !lv_style_remove_prop(st, prop)) return false;
    // An emptied style is unlinked and freed, so st is invalid after this block.
    if(lv_style_is_empty(st)) {
        for(uint32_t i = 0; i < obj->style_cnt; i++) {
            if(obj->styles[i].style == st) {
                remove_style_at(obj, i);
                break;
            }
        }
    }
    lv_obj_refresh_style(obj, part_of(selector), prop);
    return true;
}

lv_opa_t lv_obj_get_style_opa_recursive(const lv_obj_t* obj, lv_part_t part)
{
    uint32_t opa = (uint32_t)lv_obj_get_style_opa(obj, part);
    // Each ancestor scales the result: 128 under a parent of 128 gives 128 * 128 / 255 = 64.
    // Further factors can't raise it, so the walk stops once LV_OPA_MIN is reached.
    for(const lv_obj_t* p = obj->parent; p && opa > LV_OPA_MIN; p = p->parent)
        opa = opa * lv_obj_get_style_opa(p, LV_PART_MAIN) / 255;
    if(opa < LV_OPA_MIN) return LV_OPA_TRANSP;
    return (lv_opa_t)opa;
}

} // extern "C"

namespace {

// The border takes up room only on sides where it is drawn: with padding 10 and a width of 2 on
// the left side alone, the left space is 12 and the right 10.
int32_t border_on(const lv_obj_t* obj, lv_part_t part, lv_border_side_t side)
{
    int32_t w = lv_obj_get_style_border_width(obj, part);
    if(w <= 0) return 0;
    return (lv_obj_get_style_border_side(obj, part) & side) ? w : 0;
}

} // namespace

extern "C" {

int32_t lv_obj_get_style_space_left(const lv_obj_t* obj, lv_part_t part)
{
    return lv_obj_get_style_pad_left(obj, part) + border_on(obj, part, LV_BORDER_SIDE_LEFT);
}

int32_t lv_obj_get_style_space_right(const lv_obj_t* obj, lv_part_t part)
{
    return lv_obj_get_style_pad_right(obj, part) + border_on(obj, part, LV_BORDER_SIDE_RIGHT);
}

int32_t lv_obj_get_style_space_top(const lv_obj_t* obj, lv_part_t part)
{
    return lv_obj_get_style_pad_top(obj, part) + border_on(obj, part, LV_BORDER_SIDE_TOP);
}

int32_t lv_obj_get_style_space_bottom(const lv_obj_t* obj, lv_part_t part)
{
    return lv_obj_get_style_pad_bottom(obj, part) + border_on(obj, part, LV_BORDER_SIDE_BOTTOM);
}

} // extern "C"
