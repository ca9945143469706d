/*
 * Lays a black gradient strip along one side of another widget, fading out away from it.
 * overlap_fader_align_to picks a row of kPlacements by side, fills the gradient kept in the record
 * and positions the strip.
 */
#include "overlap_fader.h"

#include "widget_module_i.h"

using namespace widget_module;

struct OverlapFader {
    Widget base;
    // The background style stores only a pointer to the gradient, so it has to live as long as the
    // object.
    lv_grad_dsc_t gradient_dscriptor;
};

namespace {

struct Placement {
    lv_align_t align;
    lv_grad_dir_t dir;
    lv_opa_t start;
    lv_opa_t end;
};

// Indexed by OverlapFaderSide, so the rows must follow that enum's order. In each row the opaque
// end touches the target: a strip on the left runs from transparent to opaque, one on the right
// the other way.
const Placement kPlacements[] = {
    {LV_ALIGN_OUT_LEFT_MID, LV_GRAD_DIR_HOR, LV_OPA_TRANSP, LV_OPA_COVER},
    {LV_ALIGN_OUT_RIGHT_MID, LV_GRAD_DIR_HOR, LV_OPA_COVER, LV_OPA_TRANSP},
    {LV_ALIGN_OUT_TOP_MID, LV_GRAD_DIR_VER, LV_OPA_TRANSP, LV_OPA_COVER},
    {LV_ALIGN_OUT_BOTTOM_MID, LV_GRAD_DIR_VER, LV_OPA_COVER, LV_OPA_TRANSP},
};

void overlap_fader_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    // A flex parent would otherwise place the strip itself and override the alignment.
    lv_obj_add_flag(obj, LV_OBJ_FLAG_IGNORE_LAYOUT);
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, 0);
}

} // namespace

extern "C" {

const lv_obj_class_t overlap_fader_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, overlap_fader_constructor,
    nullptr, nullptr, "overlap-fader", LV_PCT(100), LV_PCT(100), OverlapFader, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

OverlapFader* overlap_fader_alloc(Widget* parent) {
    return create_as<OverlapFader>(&overlap_fader_lvgl_class, parent);
}

void overlap_fader_free(OverlapFader* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* overlap_fader_get_base(OverlapFader* instance) {
    obj_of(instance);
    return &instance->base;
}

void overlap_fader_align_to(OverlapFader* instance, Widget* target, OverlapFaderSide side) {
    lv_obj_t* obj = obj_of(instance);
    tizo_check(target);
    tizo_check(side <= OverlapFaderSideBottom);
    const Placement& p = kPlacements[side];
    const lv_color_t colors[2] = {lv_color_black(), lv_color_black()};
    const lv_opa_t opas[2] = {p.start, p.end};
    lv_grad_dsc_t* grad = &instance->gradient_dscriptor;
    // Both colours are black and only the opacity changes. Without given positions LVGL spreads
    // the two stops over the full length.
    lv_grad_init_stops(grad, colors, opas, nullptr, 2);
    grad->dir = p.dir;
    lv_obj_set_style_bg_grad(obj, grad, 0);
    // Aligned once, from the current sizes: a strip 20 wide on the left of a target at x 50 starts
    // at 30. Call it again after the target moves or either size changes.
    lv_obj_align_to(obj, &target->obj, p.align, 0, 0);
}

} // extern "C"
