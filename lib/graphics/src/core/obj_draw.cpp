/*
 * Draws an object and its descendants into a layer. lv_obj_draw_tree decides whether an object is
 * drawn directly or through a layer of its own, then draw_obj_core sends the main draw events,
 * recurses into the children and sends the post draw events. Those events come back to obj_event,
 * which turns them into rectangles built from the styles by lv_obj_init_draw_rect_dsc. The layer's
 * _clip_area is shared by all these steps: it is narrowed for each one and must be put back before
 * the caller goes on with a sibling.
 */
#include "../draw/draw_i.h"

namespace {

// Visible overflow switches corner clipping off, because the children may then draw outside the
// rounded box anyway.
bool clips_corner(lv_obj_t* obj)
{
    return lv_obj_get_style_clip_corner(obj, LV_PART_MAIN) && lv_obj_get_style_radius(obj, LV_PART_MAIN) > 0 &&
           !lv_obj_has_flag(obj, LV_OBJ_FLAG_OVERFLOW_VISIBLE);
}

// Draws the background, and the border too unless it has to wait. The condition for waiting must
// stay the same as in draw_post, or a border would be drawn twice or not at all.
void draw_main(lv_obj_t* obj, lv_layer_t* layer)
{
    lv_draw_rect_dsc_t d;
    lv_obj_init_draw_rect_dsc(obj, LV_PART_MAIN, &d);
    /* A border over clipped corners or marked "post" is drawn after the children. */
    if(d.border_post || (clips_corner(obj) && obj->child_cnt > 0)) d.border_width = 0;
    lv_draw_rect(layer, &d, &obj->coords);
}

void draw_post(lv_obj_t* obj, lv_layer_t* layer)
{
    lv_draw_rect_dsc_t d;
    lv_obj_init_draw_rect_dsc(obj, LV_PART_MAIN, &d);
    if(d.border_width > 0 && (d.border_post || (clips_corner(obj) && obj->child_cnt > 0))) {
        // The background was painted by draw_main; painting it again here would cover the
        // children, so the border alone is left.
        d.bg_opa = LV_OPA_TRANSP;
        d.bg_grad.dir = LV_GRAD_DIR_NONE;
        lv_draw_rect(layer, &d, &obj->coords);
    }
    lv_area_t hor, ver;
    lv_obj_get_scrollbar_area(obj, &hor, &ver);
    // Coordinates are inclusive, so x2 < x1 means an empty area and thus no scrollbar in that
    // direction.
    if(hor.x2 >= hor.x1 || ver.x2 >= ver.x1) {
        lv_draw_rect_dsc_t sb;
        lv_obj_init_draw_rect_dsc(obj, LV_PART_SCROLLBAR, &sb);
        if(ver.x2 >= ver.x1) lv_draw_rect(layer, &sb, &ver);
        if(hor.x2 >= hor.x1) lv_draw_rect(layer, &sb, &hor);
    }
}

void obj_event(const lv_obj_class_t*, lv_event_t* e)
{
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    switch(lv_event_get_code(e)) {
        case LV_EVENT_DRAW_MAIN: draw_main(obj, lv_event_get_layer(e)); break;
        case LV_EVENT_DRAW_POST: draw_post(obj, lv_event_get_layer(e)); break;
        default: break;
    }
}

// Sends three consecutive codes starting at begin. This relies on the enum listing the begin,
// plain and end code of each drawing phase directly after one another.
void send_draw(lv_obj_t* obj, lv_layer_t* layer, lv_event_code_t begin)
{
    lv_obj_send_event(obj, begin, layer);
    lv_obj_send_event(obj, (lv_event_code_t)(begin + 1), layer);
    lv_obj_send_event(obj, (lv_event_code_t)(begin + 2), layer);
}

void draw_obj_core(lv_layer_t* layer, lv_obj_t* obj)
{
    lv_area_t saved = layer->_clip_area;
    lv_area_t obj_clip;
    bool visible = lv_area_intersect(&obj_clip, &obj->coords, &saved);
    if(visible) {
        layer->_clip_area = obj_clip;
        send_draw(obj, layer, LV_EVENT_DRAW_MAIN_BEGIN);
    }
    bool overflow = lv_obj_has_flag(obj, LV_OBJ_FLAG_OVERFLOW_VISIBLE);
    // With visible overflow the children may reach into the clip area even when the object itself
    // lies outside it.
    if(obj->child_cnt > 0 && (visible || overflow)) {
        // Overflowing children keep the clip the object was given; others are confined to the part
        // of the object that shows.
        lv_area_t child_clip = overflow ? saved : obj_clip;
        LvVector<lv_obj_t*> kids(obj->children, obj->children + obj->child_cnt);
        if(clips_corner(obj)) {
            // The children go into a transparent layer of their own, so that the rounded mask cuts
            // them without touching what is already drawn below.
            lv_layer_t* cl = lv_draw_layer_create(layer, LV_COLOR_FORMAT_ARGB8888, &child_clip);
            for(lv_obj_t* c : kids) lv_obj_draw_tree(cl, c);
            lv_draw_mask_rect(cl, &obj->coords, lv_obj_get_style_radius(obj, LV_PART_MAIN));
            lv_draw_image_dsc_t d;
            lv_draw_image_dsc_init(&d);
            d.src = cl;
            layer->_clip_area = child_clip;
            lv_draw_layer(layer, &d, &child_clip);
        } else {
            layer->_clip_area = child_clip;
            for(lv_obj_t* c : kids) lv_obj_draw_tree(layer, c);
        }
    }
    if(visible) {
        // The children may have been drawn with a wider clip, so the post events get the object's
        // own clip again.
        layer->_clip_area = obj_clip;
        send_draw(obj, layer, LV_EVENT_DRAW_POST_BEGIN);
    }
    layer->_clip_area = saved;
}

} // namespace

const lv_obj_class_t lv_obj_class = {
    /* base_class */ nullptr,
    /* constructor_cb */ nullptr,
    /* destructor_cb */ nullptr,
    /* event_cb */ obj_event,
    /* user_data */ nullptr,
    /* name */ "obj",
    /* width_def */ LV_DPI_DEF,
    /* height_def */ LV_DPI_DEF,
    /* editable */ LV_OBJ_CLASS_EDITABLE_FALSE,
    /* group_def */ LV_OBJ_CLASS_GROUP_DEF_FALSE,
    /* instance_size */ sizeof(lv_obj_t),
    /* theme_inheritable */ LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// Entry point for one object and its subtree. Returning early skips the children as well, which is
// right for hidden and fully clipped objects.
void lv_obj_draw_tree(lv_layer_t* layer, lv_obj_t* obj)
{
    if(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) return;
    bool overflow = lv_obj_has_flag(obj, LV_OBJ_FLAG_OVERFLOW_VISIBLE);
    lv_area_t clip;
    if(!lv_area_intersect(&clip, &obj->coords, &layer->_clip_area) && !overflow) return;
    // The layer has to cover everything the overflowing children can reach, not just the object's
    // box.
    if(overflow) clip = layer->_clip_area;
    lv_opa_t opa_layered = lv_obj_get_style_opa_layered(obj, LV_PART_MAIN);
    if(opa_layered < LV_OPA_MIN) return;
    lv_blend_mode_t blend = lv_obj_get_style_blend_mode(obj, LV_PART_MAIN);
    // At full opacity and normal blending an extra layer would give the same picture, so its
    // buffer is saved.
    if(opa_layered > LV_OPA_MAX && blend == LV_BLEND_MODE_NORMAL) {
        draw_obj_core(layer, obj);
        return;
    }
    /* The object and its children are drawn into a layer first, which is then blended in as
     * one picture with the layered opacity and the blend mode. */
    lv_layer_t* nl = lv_draw_layer_create(layer, LV_COLOR_FORMAT_ARGB8888, &clip);
    draw_obj_core(nl, obj);
    lv_draw_image_dsc_t d;
    lv_draw_image_dsc_init(&d);
    d.src = nl;
    d.opa = opa_layered;
    d.blend_mode = blend;
    // The blend is limited to the area the new layer covers; the caller's clip is restored right
    // after.
    lv_area_t saved = layer->_clip_area;
    layer->_clip_area = clip;
    lv_draw_layer(layer, &d, &clip);
    layer->_clip_area = saved;
}

extern "C" {

// Fills a rectangle descriptor from the styles of one part. Background and border opacity are each
// scaled by the recursive opacity: 128 of 255 under a recursive 128 gives 128 * 128 / 255 = 64.
void lv_obj_init_draw_rect_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_rect_dsc_t* d)
{
    lv_draw_rect_dsc_init(d);
    d->base.obj = obj;
    d->base.part = part;
    lv_opa_t opa = lv_obj_get_style_opa_recursive(obj, part);
    d->radius = lv_obj_get_style_radius(obj, part);
    d->bg_opa = (lv_opa_t)(lv_obj_get_style_bg_opa(obj, part) * opa / 255);
    d->bg_color = lv_obj_get_style_bg_color(obj, part);
    const lv_grad_dsc_t* grad = lv_obj_get_style_bg_grad(obj, part);
    // A complete gradient descriptor takes precedence; otherwise a direction style builds a
    // gradient of two stops, from the background colour to the gradient colour.
    if(grad) {
        d->bg_grad = *grad;
    } else if(lv_obj_get_style_bg_grad_dir(obj, part) != LV_GRAD_DIR_NONE) {
        d->bg_grad.dir = lv_obj_get_style_bg_grad_dir(obj, part);
        d->bg_grad.stops_count = 2;
        d->bg_grad.stops[0].color = d->bg_color;
        d->bg_grad.stops[0].opa = lv_obj_get_style_bg_main_opa(obj, part);
        // The stop is clamped before it is narrowed to 8 bits: 300 becomes 255, where a bare cast
        // would wrap to 44.
        d->bg_grad.stops[0].frac = (uint8_t)LV_CLAMP(0, lv_obj_get_style_bg_main_stop(obj, part), 255);
        d->bg_grad.stops[1].color = lv_obj_get_style_bg_grad_color(obj, part);
        d->bg_grad.stops[1].opa = lv_obj_get_style_bg_grad_opa(obj, part);
        d->bg_grad.stops[1].frac = (uint8_t)LV_CLAMP(0, lv_obj_get_style_bg_grad_stop(obj, part), 255);
    }
    d->border_width = lv_obj_get_style_border_width(obj, part);
    d->border_color = lv_obj_get_style_border_color(obj, part);
    d->border_opa = (lv_opa_t)(lv_obj_get_style_border_opa(obj, part) * opa / 255);
    d->border_side = lv_obj_get_style_border_side(obj, part);
    d->border_post = lv_obj_get_style_border_post(obj, part);
}

void lv_obj_init_draw_label_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_label_dsc_t* d)
{
    lv_draw_label_dsc_init(d);
    d->base.obj = obj;
    d->base.part = part;
    lv_opa_t opa = lv_obj_get_style_opa_recursive(obj, part);
    d->opa = (lv_opa_t)(lv_obj_get_style_text_opa(obj, part) * opa / 255);
    d->color = lv_obj_get_style_text_color(obj, part);
    d->font = lv_obj_get_style_text_font(obj, part);
    d->letter_space = lv_obj_get_style_text_letter_space(obj, part);
    d->line_space = lv_obj_get_style_text_line_space(obj, part);
    d->align = lv_obj_get_style_text_align(obj, part);
}

// Image opacity is scaled by the recursive opacity like the others, while recolor_opa is passed on
// unscaled.
void lv_obj_init_draw_image_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_image_dsc_t* d)
{
    lv_draw_image_dsc_init(d);
    d->base.obj = obj;
    d->base.part = part;
    lv_opa_t opa = lv_obj_get_style_opa_recursive(obj, part);
    d->opa = (lv_opa_t)(lv_obj_get_style_image_opa(obj, part) * opa / 255);
    d->recolor = lv_obj_get_style_image_recolor(obj, part);
    d->recolor_opa = lv_obj_get_style_image_recolor_opa(obj, part);
}

} // extern "C"
