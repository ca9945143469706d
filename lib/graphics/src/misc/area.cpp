/*
 * Rectangle arithmetic, and the mapping from an alignment to an offset along one axis. Both
 * corners belong to the area, so a width is x2 - x1 + 1, and an area with x2 below x1 is empty.
 */
#include "../lv_global_i.h"

LvAlignPos lv_align_pos(lv_align_t align, bool hor)
{
    switch(align) {
        case LV_ALIGN_TOP_MID: return hor ? LvAlignPos::Middle : LvAlignPos::Start;
        case LV_ALIGN_TOP_RIGHT: return hor ? LvAlignPos::End : LvAlignPos::Start;
        case LV_ALIGN_BOTTOM_LEFT: return hor ? LvAlignPos::Start : LvAlignPos::End;
        case LV_ALIGN_BOTTOM_MID: return hor ? LvAlignPos::Middle : LvAlignPos::End;
        case LV_ALIGN_BOTTOM_RIGHT: return LvAlignPos::End;
        case LV_ALIGN_LEFT_MID: return hor ? LvAlignPos::Start : LvAlignPos::Middle;
        case LV_ALIGN_RIGHT_MID: return hor ? LvAlignPos::End : LvAlignPos::Middle;
        case LV_ALIGN_CENTER: return LvAlignPos::Middle;
        default: return LvAlignPos::Start;
    }
}

// With 40 free, LV_ALIGN_LEFT_MID gives 0 horizontally and 20 vertically. A box larger than its
// room has negative free_space, so centre and end alignments shift it back over the start edge.
int32_t lv_align_ofs(lv_align_t align, bool hor, int32_t free_space)
{
    switch(lv_align_pos(align, hor)) {
        case LvAlignPos::Middle: return free_space / 2;
        case LvAlignPos::End: return free_space;
        default: return 0;
    }
}

extern "C" {

void lv_area_set(lv_area_t* area, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    area->x1 = x1;
    area->y1 = y1;
    area->x2 = x2;
    area->y2 = y2;
}

int32_t lv_area_get_width(const lv_area_t* area)
{
    return area->x2 - area->x1 + 1;
}

int32_t lv_area_get_height(const lv_area_t* area)
{
    return area->y2 - area->y1 + 1;
}

uint32_t lv_area_get_size(const lv_area_t* area)
{
    int32_t w = lv_area_get_width(area);
    int32_t h = lv_area_get_height(area);
    // Two negative sides would multiply to a positive size, so an inverted area is caught first.
    if(w <= 0 || h <= 0) return 0;
    return (uint32_t)w * (uint32_t)h;
}

void lv_area_set_width(lv_area_t* area, int32_t w)
{
    // A width of 0 puts x2 one before x1, the empty form.
    area->x2 = area->x1 + w - 1;
}

void lv_area_set_height(lv_area_t* area, int32_t h)
{
    area->y2 = area->y1 + h - 1;
}

void lv_area_move(lv_area_t* area, int32_t x_ofs, int32_t y_ofs)
{
    area->x1 += x_ofs;
    area->x2 += x_ofs;
    area->y1 += y_ofs;
    area->y2 += y_ofs;
}

bool lv_area_intersect(lv_area_t* res, const lv_area_t* a1, const lv_area_t* a2)
{
    // The result is built in a local so that res may be the same object as a1 or a2. It is written
    // even without an overlap, and then holds an inverted area.
    lv_area_t r = {LV_MAX(a1->x1, a2->x1), LV_MAX(a1->y1, a2->y1), LV_MIN(a1->x2, a2->x2), LV_MIN(a1->y2, a2->y2)};
    *res = r;
    // Edges are inclusive, so areas that share a single pixel column or row do intersect.
    return r.x1 <= r.x2 && r.y1 <= r.y2;
}

void lv_area_join(lv_area_t* res, const lv_area_t* a1, const lv_area_t* a2)
{
    // This is the bounding box of both, including any gap between them; res may again be one of
    // the inputs.
    lv_area_t r = {LV_MIN(a1->x1, a2->x1), LV_MIN(a1->y1, a2->y1), LV_MAX(a1->x2, a2->x2), LV_MAX(a1->y2, a2->y2)};
    *res = r;
}

bool lv_area_is_in(const lv_area_t* ain_p, const lv_area_t* aholder_p, int32_t radius)
{
    // Rounded corners are not considered: the test is purely rectangular, and equal areas count as
    // inside.
    LV_UNUSED(radius);
    return ain_p->x1 >= aholder_p->x1 && ain_p->y1 >= aholder_p->y1 && ain_p->x2 <= aholder_p->x2 &&
           ain_p->y2 <= aholder_p->y2;
}

} // extern "C"
