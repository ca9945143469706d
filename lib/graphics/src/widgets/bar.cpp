/*
 * A bar widget that fills part of its content area in proportion to a value within a range. It
 * keeps two values: cur_value is the one set and reported, shown_value is the one drawn. Setting a
 * value either moves both at once or lets an animation bring shown_value up to cur_value, with a
 * redraw at each step.
 */
#include "../draw/draw_i.h"

#define MY_CLASS (&lv_bar_class)

namespace {

lv_bar_t* B(lv_obj_t* obj)
{
    return reinterpret_cast<lv_bar_t*>(obj);
}

// Together with the object this function identifies the bar's animation, so lookups and deletions
// must pass the same pair.
void shown_anim(void* var, int32_t v)
{
    lv_obj_t* obj = static_cast<lv_obj_t*>(var);
    B(obj)->shown_value = v;
    lv_obj_invalidate(obj);
}

void draw_indicator(lv_obj_t* obj, lv_layer_t* layer)
{
    lv_bar_t* bar = B(obj);
    int32_t range = bar->max_value - bar->min_value;
    // An empty range draws nothing, which also keeps the divisions below from dividing by zero.
    if(range <= 0) return;
    lv_area_t c;
    lv_obj_get_content_coords(obj, &c);
    int32_t cw = lv_area_get_width(&c);
    int32_t ch = lv_area_get_height(&c);
    int32_t v = LV_CLAMP(bar->min_value, bar->shown_value, bar->max_value) - bar->min_value;
    lv_area_t ind = c;
    // A bar taller than it is wide fills from the bottom up, any other from the left.
    if(ch > cw) {
        int32_t len = (int32_t)((int64_t)ch * v / range);
        if(len <= 0) return;
        ind.y1 = c.y2 - len + 1;
    } else {
        // Worked in 64 bits, as width times value can overflow 32. For a range of 0 to 100, a
        // shown value of 25 and a width of 200, len is 50; with c.x1 at 10 the indicator covers 10
        // to 59, both ends included.
        int32_t len = (int32_t)((int64_t)cw * v / range);
        if(len <= 0) return;
        ind.x2 = c.x1 + len - 1;
    }
    lv_draw_rect_dsc_t d;
    lv_obj_init_draw_rect_dsc(obj, LV_PART_INDICATOR, &d);
    lv_draw_rect(layer, &d, &ind);
}

void bar_constructor(const lv_obj_class_t*, lv_obj_t* obj)
{
    lv_bar_t* bar = B(obj);
    bar->min_value = 0;
    bar->max_value = 100;
    bar->cur_value = 0;
    bar->shown_value = 0;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CHECKABLE | LV_OBJ_FLAG_SCROLLABLE);
}

void bar_event(const lv_obj_class_t*, lv_event_t* e)
{
    // The base class handles the event first, so its own drawing lies beneath the indicator.
    if(lv_obj_event_base(MY_CLASS, e) != LV_RESULT_OK) return;
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    if(obj != lv_event_get_target_obj(e)) return;
    if(lv_event_get_code(e) == LV_EVENT_DRAW_MAIN) draw_indicator(obj, lv_event_get_layer(e));
}

} // namespace

const lv_obj_class_t lv_bar_class = {
    /* base_class */ &lv_obj_class,
    /* constructor_cb */ bar_constructor,
    /* destructor_cb */ nullptr,
    /* event_cb */ bar_event,
    /* user_data */ nullptr,
    /* name */ "bar",
    /* width_def */ LV_DPI_DEF * 2,
    /* height_def */ LV_DPI_DEF / 10,
    /* editable */ LV_OBJ_CLASS_EDITABLE_INHERIT,
    /* group_def */ LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    /* instance_size */ sizeof(lv_bar_t),
    /* theme_inheritable */ LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

extern "C" {

lv_obj_t* lv_bar_create(lv_obj_t* parent)
{
    lv_obj_t* obj = lv_obj_class_create_obj(MY_CLASS, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// Clamps the value into the range. cur_value changes at once, so lv_bar_get_value reports the
// target even while the bar is still moving.
void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t anim)
{
    LV_ASSERT_NULL(obj);
    lv_bar_t* bar = B(obj);
    value = LV_CLAMP(bar->min_value, value, bar->max_value);
    // An equal value is not enough to return: with an animation running, the shown value may still
    // be on its way, and a call without animation must end it.
    if(value == bar->cur_value && !lv_anim_get(obj, shown_anim)) return;
    bar->cur_value = value;
    uint32_t duration = lv_obj_get_style_anim_duration(obj, LV_PART_MAIN);
    if(anim == LV_ANIM_OFF || duration == 0) {
        // A running animation would otherwise overwrite shown_value at its next step.
        lv_anim_delete(obj, shown_anim);
        bar->shown_value = value;
        lv_obj_invalidate(obj);
        return;
    }
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, obj);
    lv_anim_set_exec_cb(&a, shown_anim);
    // Starts from what is on screen, so a new value set halfway continues from there without a
    // jump.
    lv_anim_set_values(&a, bar->shown_value, value);
    lv_anim_set_duration(&a, duration);
    lv_anim_start(&a);
}

// Limits given in the wrong order are swapped: 100 and 0 become 0 and 100. The current value is
// clamped into the new range and shown at once.
void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max)
{
    LV_ASSERT_NULL(obj);
    lv_bar_t* bar = B(obj);
    if(max < min) {
        int32_t t = min;
        min = max;
        max = t;
    }
    bar->min_value = min;
    bar->max_value = max;
    // A running animation is heading for a value from the old range.
    lv_anim_delete(obj, shown_anim);
    bar->cur_value = LV_CLAMP(min, bar->cur_value, max);
    bar->shown_value = bar->cur_value;
    lv_obj_invalidate(obj);
}

int32_t lv_bar_get_value(const lv_obj_t* obj)
{
    return reinterpret_cast<const lv_bar_t*>(obj)->cur_value;
}

int32_t lv_bar_get_min_value(const lv_obj_t* obj)
{
    return reinterpret_cast<const lv_bar_t*>(obj)->min_value;
}

int32_t lv_bar_get_max_value(const lv_obj_t* obj)
{
    return reinterpret_cast<const lv_bar_t*>(obj)->max_value;
}

} // extern "C"
