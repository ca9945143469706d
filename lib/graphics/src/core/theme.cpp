/*
 * Finds the theme of an object's display and styles the object with it. Applying a theme removes
 * all existing styles first, then runs the callbacks for each collected class. The font getters
 * fall back to the default font when there is no theme or it lacks that size.
 */
#include "../lv_global_i.h"

namespace {

void apply_chain(lv_theme_t* th, lv_obj_t* obj)
{
    // Parent themes run first, so the derived theme has the last word.
    if(th->parent) apply_chain(th->parent, obj);
    if(th->apply_cb) th->apply_cb(th, obj);
}

} // namespace

extern "C" {

lv_theme_t* lv_theme_get_from_obj(lv_obj_t* obj)
{
    // Without an object the default display decides.
    lv_display_t* d = obj ? lv_obj_get_display(obj) : lv_display_get_default();
    return d ? lv_display_get_theme(d) : nullptr;
}

void lv_theme_apply(lv_obj_t* obj)
{
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    if(th == nullptr) return;
    lv_obj_remove_style_all(obj);
    /* The apply callback matches obj->class_p exactly; a theme-inheritable class also gets the
     * rules of its base classes, base first, by showing the callback each class in turn. */
    const lv_obj_class_t* final_class = obj->class_p;
    const lv_obj_class_t* chain[16];
    int n = 0;
    // Collected from derived to base, hence the backward loop below. The first class that is not
    // inheritable is still included, then the walk stops; 16 classes is the limit.
    for(const lv_obj_class_t* c = final_class; c && n < 16; c = c->base_class) {
        chain[n++] = c;
        if(c->theme_inheritable != LV_OBJ_CLASS_THEME_INHERITABLE_TRUE) break;
    }
    for(int i = n - 1; i >= 0; i--) {
        obj->class_p = chain[i];
        apply_chain(th, obj);
    }
    obj->class_p = final_class;
}

void lv_theme_set_apply_cb(lv_theme_t* theme, lv_theme_apply_cb_t apply_cb)
{
    theme->apply_cb = apply_cb;
}

const lv_font_t* lv_theme_get_font_small(lv_obj_t* obj)
{
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    return th && th->font_small ? th->font_small : LV_FONT_DEFAULT;
}

const lv_font_t* lv_theme_get_font_normal(lv_obj_t* obj)
{
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    return th && th->font_normal ? th->font_normal : LV_FONT_DEFAULT;
}

const lv_font_t* lv_theme_get_font_large(lv_obj_t* obj)
{
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    return th && th->font_large ? th->font_large : LV_FONT_DEFAULT;
}

} // extern "C"
