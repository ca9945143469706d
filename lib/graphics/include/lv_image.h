/* Images: a file or an image in memory, decoded by the registered decoders. */
#pragma once

#include "lv_draw.h"
#include "lv_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where the picture sits in a larger object; STRETCH scales it to the object's size. */
typedef enum {
    LV_IMAGE_ALIGN_DEFAULT = 0,
    LV_IMAGE_ALIGN_TOP_LEFT,
    LV_IMAGE_ALIGN_TOP_MID,
    LV_IMAGE_ALIGN_TOP_RIGHT,
    LV_IMAGE_ALIGN_BOTTOM_LEFT,
    LV_IMAGE_ALIGN_BOTTOM_MID,
    LV_IMAGE_ALIGN_BOTTOM_RIGHT,
    LV_IMAGE_ALIGN_LEFT_MID,
    LV_IMAGE_ALIGN_RIGHT_MID,
    LV_IMAGE_ALIGN_CENTER,
    LV_IMAGE_ALIGN_STRETCH = 11,
} lv_image_align_t;

#define LV_SCALE_NONE 256

typedef struct {
    lv_obj_t obj;
    const void* src; /* own copy of a path, or the caller's descriptor */
    int32_t w;
    int32_t h;
    int32_t scale_x;
    int32_t scale_y;
    uint8_t src_type; /* lv_image_src_t */
    uint8_t align;    /* lv_image_align_t */
    uint8_t antialias : 1;
    uint8_t blend_mode : 4;
} lv_image_t;

extern const lv_obj_class_t lv_image_class;

lv_obj_t* lv_image_create(lv_obj_t* parent);
/* Sets a path (copied) or a descriptor (kept). When no decoder accepts the source the image
 * keeps no source (lv_image_get_src gives NULL) and a warning is logged; NULL clears it. */
void lv_image_set_src(lv_obj_t* obj, const void* src);
const void* lv_image_get_src(lv_obj_t* obj);
void lv_image_set_scale_x(lv_obj_t* obj, uint32_t zoom);
void lv_image_set_scale_y(lv_obj_t* obj, uint32_t zoom);
uint32_t lv_image_get_scale(lv_obj_t* obj);
void lv_image_set_antialias(lv_obj_t* obj, bool antialias);
void lv_image_set_inner_align(lv_obj_t* obj, lv_image_align_t align);

#ifdef __cplusplus
}
#endif
