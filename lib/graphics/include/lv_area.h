/* Coordinates, areas, sizes in pixels, percent or content, alignments and directions. */
#pragma once

#include "lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int32_t x;
    int32_t y;
} lv_point_t;

/* Inclusive corners: an area of one pixel has x1 == x2 and y1 == y2. */
typedef struct {
    int32_t x1;
    int32_t y1;
    int32_t x2;
    int32_t y2;
} lv_area_t;

/* A coordinate is either a plain pixel value or a special value with bit 29 set and bit 30
 * clear (negative pixel values have both set). Special values are percentages and content. */
#define LV_COORD_MAX ((int32_t)((1 << 29) - 1))
#define LV_COORD_MIN (-LV_COORD_MAX)
#define LV_COORD_SPEC_FLAG ((int32_t)(1 << 29))
#define LV_COORD_IS_SPEC(x) ((((int32_t)(x)) & (int32_t)(3 << 29)) == LV_COORD_SPEC_FLAG)
#define LV_COORD_IS_PX(x) (!LV_COORD_IS_SPEC(x))
#define LV_PCT_OFFSET 1000
/* Percent of the parent's content size (or of the object's own size for translations). */
#define LV_PCT(x) ((int32_t)(LV_COORD_SPEC_FLAG | (LV_CLAMP(-LV_PCT_OFFSET, (int32_t)(x), LV_PCT_OFFSET) + LV_PCT_OFFSET)))
#define LV_COORD_IS_PCT(x) (LV_COORD_IS_SPEC(x) && ((x) & ~LV_COORD_SPEC_FLAG) <= 2 * LV_PCT_OFFSET)
#define LV_COORD_GET_PCT(x) ((int32_t)(((x) & ~LV_COORD_SPEC_FLAG) - LV_PCT_OFFSET))
/* The size follows the content (children and the object's own content such as text). */
#define LV_SIZE_CONTENT ((int32_t)(LV_COORD_SPEC_FLAG | (2 * LV_PCT_OFFSET + 1)))

typedef enum {
    LV_ALIGN_DEFAULT = 0,
    LV_ALIGN_TOP_LEFT,
    LV_ALIGN_TOP_MID,
    LV_ALIGN_TOP_RIGHT,
    LV_ALIGN_BOTTOM_LEFT,
    LV_ALIGN_BOTTOM_MID,
    LV_ALIGN_BOTTOM_RIGHT,
    LV_ALIGN_LEFT_MID,
    LV_ALIGN_RIGHT_MID,
    LV_ALIGN_CENTER,
    /* Outside alignments are only meaningful for lv_obj_align_to. */
    LV_ALIGN_OUT_TOP_LEFT,
    LV_ALIGN_OUT_TOP_MID,
    LV_ALIGN_OUT_TOP_RIGHT,
    LV_ALIGN_OUT_BOTTOM_LEFT,
    LV_ALIGN_OUT_BOTTOM_MID,
    LV_ALIGN_OUT_BOTTOM_RIGHT,
    LV_ALIGN_OUT_LEFT_TOP,
    LV_ALIGN_OUT_LEFT_MID,
    LV_ALIGN_OUT_LEFT_BOTTOM,
    LV_ALIGN_OUT_RIGHT_TOP,
    LV_ALIGN_OUT_RIGHT_MID,
    LV_ALIGN_OUT_RIGHT_BOTTOM,
} lv_align_t;

typedef enum {
    LV_DIR_NONE = 0x00,
    LV_DIR_LEFT = 0x01,
    LV_DIR_RIGHT = 0x02,
    LV_DIR_TOP = 0x04,
    LV_DIR_BOTTOM = 0x08,
    LV_DIR_HOR = LV_DIR_LEFT | LV_DIR_RIGHT,
    LV_DIR_VER = LV_DIR_TOP | LV_DIR_BOTTOM,
    LV_DIR_ALL = LV_DIR_HOR | LV_DIR_VER,
} lv_dir_t;

void lv_area_set(lv_area_t* area, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
int32_t lv_area_get_width(const lv_area_t* area);
int32_t lv_area_get_height(const lv_area_t* area);
uint32_t lv_area_get_size(const lv_area_t* area);
void lv_area_set_width(lv_area_t* area, int32_t w);
void lv_area_set_height(lv_area_t* area, int32_t h);
void lv_area_move(lv_area_t* area, int32_t x_ofs, int32_t y_ofs);
/* Writes the common part into res; false when the areas do not overlap (res is then undefined). */
bool lv_area_intersect(lv_area_t* res, const lv_area_t* a1, const lv_area_t* a2);
void lv_area_join(lv_area_t* res, const lv_area_t* a1, const lv_area_t* a2);
/* True when ain_p lies completely inside aholder_p. */
bool lv_area_is_in(const lv_area_t* ain_p, const lv_area_t* aholder_p, int32_t radius);

#ifdef __cplusplus
}
#endif
