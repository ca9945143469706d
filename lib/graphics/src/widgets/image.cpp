/*
 * An image widget that remembers a source and its size and draws it scaled and aligned inside its
 * content area. Setting a source asks the decoders only for the header; the pixels are left to the
 * draw call. A file path is copied and owned by the widget, while an in-memory image is only
 * pointed to and must outlive its use here. Changes to source or scale also refresh the widget's
 * own size, since that follows from both.
 */
#include "../draw/draw_i.h"

#define MY_CLASS (&lv_image_class)

namespace {

lv_image_t* I(lv_obj_t* obj)
{
    return reinterpret_cast<lv_image_t*>(obj);
}

// Only a file path is the widget's own copy; an in-memory image belongs to the caller. src_type
// decides which it is, so it must always change together with src.
void free_src(lv_image_t* img)
{
    if(img->src_type == LV_IMAGE_SRC_FILE) lv_free(const_cast<void*>(img->src));
    img->src = nullptr;
    img->src_type = LV_IMAGE_SRC_UNKNOWN;
    img->w = 0;
    img->h = 0;
}

/* Where the picture goes inside the content area, at its scale. */
void picture_area(lv_obj_t* obj, lv_area_t* out, int32_t* sx, int32_t* sy)
{
    lv_image_t* img = I(obj);
    lv_area_t c;
    lv_obj_get_content_coords(obj, &c);
    int32_t cw = lv_area_get_width(&c);
    int32_t ch = lv_area_get_height(&c);
    *sx = img->scale_x;
    *sy = img->scale_y;
    // Stretching ignores the set scale and works one out for each axis: a picture 50 wide in 200
    // pixels of content gets 4 * LV_SCALE_NONE. The size tests prevent a division by zero when no
    // source is set.
    if(img->align == LV_IMAGE_ALIGN_STRETCH && img->w > 0 && img->h > 0) {
        *sx = cw * LV_SCALE_NONE / img->w;
        *sy = ch * LV_SCALE_NONE / img->h;
    }
    int32_t iw = img->w * *sx / LV_SCALE_NONE;
    int32_t ih = img->h * *sy / LV_SCALE_NONE;
    /* Inner image alignments share the object alignments' values; a stretched picture starts
     * at the top left. */
    static_assert((int)LV_IMAGE_ALIGN_CENTER == (int)LV_ALIGN_CENTER, "image and object alignments differ");
    lv_align_t align = img->align == LV_IMAGE_ALIGN_STRETCH ? LV_ALIGN_TOP_LEFT : (lv_align_t)img->align;
    // cw - iw is the free space, which is negative when the picture is wider than the content; the
    // picture then reaches outside it and is clipped when drawn.
    out->x1 = c.x1 + lv_align_ofs(align, true, cw - iw);
    out->y1 = c.y1 + lv_align_ofs(align, false, ch - ih);
    out->x2 = out->x1 + iw - 1;
    out->y2 = out->y1 + ih - 1;
}

void image_constructor(const lv_obj_class_t*, lv_obj_t* obj)
{
    lv_image_t* img = I(obj);
    // LV_SCALE_NONE is the neutral scale: the size formulas divide by it, so the picture keeps its
    // own size.
    img->scale_x = LV_SCALE_NONE;
    img->scale_y = LV_SCALE_NONE;
    img->align = LV_IMAGE_ALIGN_CENTER;
    img->antialias = 1;
    img->src_type = LV_IMAGE_SRC_UNKNOWN;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE);
}

void image_destructor(const lv_obj_class_t*, lv_obj_t* obj)
{
    free_src(I(obj));
}

void image_event(const lv_obj_class_t*, lv_event_t* e)
{
    if(lv_obj_event_base(MY_CLASS, e) != LV_RESULT_OK) return;
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    if(obj != lv_event_get_target_obj(e)) return;
    lv_image_t* img = I(obj);
    switch(lv_event_get_code(e)) {
        case LV_EVENT_GET_SELF_SIZE: {
            lv_point_t* p = lv_event_get_self_size_info(e);
            // Keeps whatever larger size the base class has already reported. The set scale counts
            // here even for a stretched picture.
            p->x = LV_MAX(p->x, img->w * img->scale_x / LV_SCALE_NONE);
            p->y = LV_MAX(p->y, img->h * img->scale_y / LV_SCALE_NONE);
            break;
        }
        case LV_EVENT_DRAW_MAIN: {
            if(img->src == nullptr) break;
            lv_layer_t* layer = lv_event_get_layer(e);
            lv_draw_image_dsc_t d;
            lv_obj_init_draw_image_dsc(obj, LV_PART_MAIN, &d);
            d.src = img->src;
            d.antialias = img->antialias;
            d.blend_mode = (lv_blend_mode_t)img->blend_mode;
            lv_area_t area;
            picture_area(obj, &area, &d.scale_x, &d.scale_y);
            lv_area_t content;
            lv_obj_get_content_coords(obj, &content);
            lv_area_t clip;
            // Clips to the content area, so an oversized or shifted picture does not paint over
            // the padding; with no overlap there is nothing to draw.
            if(!lv_area_intersect(&clip, &content, &layer->_clip_area)) break;
            lv_area_t saved = layer->_clip_area;
            layer->_clip_area = clip;
            lv_draw_image(layer, &d, &area);
            // Whatever is drawn on this layer afterwards needs the old clip area back.
            layer->_clip_area = saved;
            break;
        }
        default: break;
    }
}

} // namespace

const lv_obj_class_t lv_image_class = {
    /* base_class */ &lv_obj_class,
    /* constructor_cb */ image_constructor,
    /* destructor_cb */ image_destructor,
    /* event_cb */ image_event,
    /* user_data */ nullptr,
    /* name */ "image",
    /* width_def */ LV_SIZE_CONTENT,
    /* height_def */ LV_SIZE_CONTENT,
    /* editable */ LV_OBJ_CLASS_EDITABLE_INHERIT,
    /* group_def */ LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    /* instance_size */ sizeof(lv_image_t),
    /* theme_inheritable */ LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

extern "C" {

lv_obj_t* lv_image_create(lv_obj_t* parent)
{
    lv_obj_t* obj = lv_obj_class_create_obj(MY_CLASS, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// Null clears the picture, and so does a source that no decoder accepts: the previous one is not
// kept.
void lv_image_set_src(lv_obj_t* obj, const void* src)
{
    LV_ASSERT_NULL(obj);
    lv_image_t* img = I(obj);
    // Marks the old area before the size changes; the call at the end marks the new one.
    lv_obj_invalidate(obj);
    if(src == nullptr) {
        free_src(img);
        lv_obj_refresh_self_size(obj);
        return;
    }
    lv_image_src_t type = lv_image_src_get_type(src);
    lv_image_header_t header;
    if(type == LV_IMAGE_SRC_UNKNOWN || type == LV_IMAGE_SRC_SYMBOL || lv_image_decoder_get_info(src, &header) != LV_RESULT_OK) {
        if(type == LV_IMAGE_SRC_FILE) LV_LOG_WARN("lv_image_set_src: no decoder accepts %s", static_cast<const char*>(src));
        else LV_LOG_WARN("lv_image_set_src: no decoder accepts the image");
        free_src(img);
        lv_obj_refresh_self_size(obj);
        return;
    }
    // Copied before the old source is freed, because src may be the widget's own path as returned
    // by lv_image_get_src.
    const void* keep = type == LV_IMAGE_SRC_FILE ? lv_strdup(static_cast<const char*>(src)) : src;
    free_src(img);
    img->src = keep;
    img->src_type = (uint8_t)type;
    img->w = header.w;
    img->h = header.h;
    lv_obj_refresh_self_size(obj);
    lv_obj_invalidate(obj);
}

// For a file this is the widget's own copy, valid only until the source is next changed or the
// widget is deleted.
const void* lv_image_get_src(lv_obj_t* obj)
{
    return I(obj)->src;
}

void lv_image_set_scale_x(lv_obj_t* obj, uint32_t zoom)
{
    // Zero is raised to 1, so the stored scale is never zero.
    if(zoom == 0) zoom = 1;
    I(obj)->scale_x = (int32_t)zoom;
    lv_obj_refresh_self_size(obj);
    lv_obj_invalidate(obj);
}

void lv_image_set_scale_y(lv_obj_t* obj, uint32_t zoom)
{
    if(zoom == 0) zoom = 1;
    I(obj)->scale_y = (int32_t)zoom;
    lv_obj_refresh_self_size(obj);
    lv_obj_invalidate(obj);
}

// Reports the horizontal scale only; the vertical one may differ.
uint32_t lv_image_get_scale(lv_obj_t* obj)
{
    return (uint32_t)I(obj)->scale_x;
}

void lv_image_set_antialias(lv_obj_t* obj, bool antialias)
{
    I(obj)->antialias = antialias ? 1 : 0;
    lv_obj_invalidate(obj);
}

// Moves the picture within the content area. The widget's own size does not depend on the
// alignment, so a redraw is enough.
void lv_image_set_inner_align(lv_obj_t* obj, lv_image_align_t align)
{
    I(obj)->align = (uint8_t)align;
    lv_obj_invalidate(obj);
}

} // extern "C"
