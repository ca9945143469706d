/*
 * Turns size, alignment and flex styles into the absolute coords of objects.
 * lv_obj_mark_layout_as_dirty flags a screen, and lv_obj_layout_screen later runs arrange from
 * that screen down. For each parent, arrange measures the children with calc_width and calc_height
 * into Box records, has flex_arrange or align_position set their positions, then commits the
 * result and recurses. The public setters write styles, while the getters read the coords left by
 * the last layout, so lv_obj_update_layout has to run in between when fresh values are needed.
 */
#include "../lv_global_i.h"

/* The layout works top-down over a whole screen: a parent's size is known before its
 * children are placed. A child sized by its content is measured first (bottom-up), with
 * percentage sizes inside a content-sized parent counting as 0. Widths are settled before
 * heights, because wrapped text is as tall as its width makes it. */

namespace {

// Planned geometry of one child. The position is absolute, with the parent's scroll taken in but
// the translate styles not yet added.
struct Box {
    int32_t w;
    int32_t h;
    int32_t x;
    int32_t y;
};

// Flex styles expressed by axis: main runs along the items, cross runs across the tracks.
struct FlexCfg {
    bool row;
    bool wrap;
    bool rev;
    int32_t main_gap;
    int32_t cross_gap;
    lv_flex_align_t main_place;
    lv_flex_align_t cross_place;
    lv_flex_align_t track_place;
};

// A child measured in main and cross terms, so that rows and columns share the same code. idx is
// the child's place in its parent's children and in the Box list, not its place in the flex order.
struct FlexItem {
    uint32_t idx;
    int32_t main;
    int32_t cross;
    int32_t m_start;
    int32_t m_end;
    int32_t c_start;
    int32_t c_end;
    // While this is nonzero, build_tracks counts the item's main size as 0. It is cleared once
    // main holds the final size.
    uint8_t grow;
    bool new_track;
};

// A run of consecutive entries in the item list, from first up to but not including first + count.
struct Track {
    size_t first;
    size_t count;
    int32_t main_size; /* items and gaps */
    int32_t cross_size;
};

int32_t sty(const lv_obj_t* obj, lv_style_prop_t prop)
{
    return lv_obj_get_style_prop(obj, LV_PART_MAIN, prop).num;
}

bool is_flex(const lv_obj_t* obj)
{
    return sty(obj, LV_STYLE_LAYOUT) == LV_LAYOUT_FLEX;
}

// Children that fail this test are placed by their alignment, even in a flex parent.
bool in_layout(const lv_obj_t* c)
{
    return !lv_obj_has_flag_any(c, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING);
}

// Unlike in_layout, this keeps children with LV_OBJ_FLAG_IGNORE_LAYOUT: flex does not place them,
// yet they still enlarge a content-sized parent.
bool counts_for_content(const lv_obj_t* c)
{
    return !lv_obj_has_flag_any(c, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING);
}

// Multiplies in 64 bits so that large sizes do not overflow, then drops the fraction: 15% of 50 is
// 7.
int32_t pct_of(int32_t v, int32_t ref)
{
    return (int32_t)((int64_t)ref * LV_COORD_GET_PCT(v) / 100);
}

FlexCfg flex_cfg(const lv_obj_t* obj)
{
    FlexCfg f;
    int32_t flow = sty(obj, LV_STYLE_FLEX_FLOW);
    f.row = (flow & LV_FLEX_COLUMN) == 0;
    f.wrap = (flow & LV_FLEX_WRAP) != 0;
    f.rev = (flow & LV_FLEX_REVERSE) != 0;
    // Items in a row are separated by the column gap and its tracks by the row gap; in a column it
    // is the other way round.
    f.main_gap = sty(obj, f.row ? LV_STYLE_PAD_COLUMN : LV_STYLE_PAD_ROW);
    f.cross_gap = sty(obj, f.row ? LV_STYLE_PAD_ROW : LV_STYLE_PAD_COLUMN);
    f.main_place = (lv_flex_align_t)sty(obj, LV_STYLE_FLEX_MAIN_PLACE);
    f.cross_place = (lv_flex_align_t)sty(obj, LV_STYLE_FLEX_CROSS_PLACE);
    f.track_place = (lv_flex_align_t)sty(obj, LV_STYLE_FLEX_TRACK_PLACE);
    return f;
}

LvVector<uint32_t> flex_children(const lv_obj_t* obj, const FlexCfg& f)
{
    LvVector<uint32_t> idx;
    for(uint32_t i = 0; i < obj->child_cnt; i++)
        if(in_layout(obj->children[i])) idx.push_back(i);
    if(f.rev) {
        // Swaps from both ends towards the middle, so children 0, 1, 2 are handled as 2, 1, 0.
        for(size_t a = 0, b = idx.size(); a + 1 < b; a++, b--) {
            uint32_t t = idx[a];
            idx[a] = idx[b - 1];
            idx[b - 1] = t;
        }
    }
    return idx;
}

// Asks the object for the size of its own content by event. The answer stays 0 x 0 if no handler
// fills it in.
lv_point_t self_size(lv_obj_t* obj)
{
    lv_point_t p = {0, 0};
    lv_obj_send_event(obj, LV_EVENT_GET_SELF_SIZE, &p);
    return p;
}

// The minimum is applied last and therefore wins: 50 with a maximum of 40 and a minimum of 60
// gives 60. While the reference size is unknown, a percentage maximum does not limit and a
// percentage minimum counts as 0.
int32_t limit(const lv_obj_t* obj, int32_t v, lv_style_prop_t min_prop, lv_style_prop_t max_prop, int32_t ref, bool known)
{
    int32_t max = sty(obj, max_prop);
    if(LV_COORD_IS_PCT(max)) max = known ? pct_of(max, ref) : LV_COORD_MAX;
    int32_t min = sty(obj, min_prop);
    if(LV_COORD_IS_PCT(min)) min = known ? pct_of(min, ref) : 0;
    if(v > max) v = max;
    if(v < min) v = min;
    return v;
}

// Declared ahead because measuring is mutually recursive: a content size needs the sizes of the
// children, which may be content sizes themselves.
int32_t calc_width(lv_obj_t* obj, int32_t pcw, bool known);
int32_t calc_height(lv_obj_t* obj, int32_t pch, bool known, int32_t width);
int32_t flex_content_height(lv_obj_t* obj, int32_t cw);

int32_t hor_space(const lv_obj_t* obj)
{
    return lv_obj_get_style_space_left(obj, LV_PART_MAIN) + lv_obj_get_style_space_right(obj, LV_PART_MAIN);
}

int32_t ver_space(const lv_obj_t* obj)
{
    return lv_obj_get_style_space_top(obj, LV_PART_MAIN) + lv_obj_get_style_space_bottom(obj, LV_PART_MAIN);
}

/* Room an unlaid child needs in its parent along one axis, given its alignment offset. */
int32_t aligned_extent(lv_align_t align, bool hor, int32_t size, int32_t ofs)
{
    switch(lv_align_pos(align, hor)) {
        // An offset pushes a centred child to one side, so the room must grow on both: size 40
        // with offset 10 needs 60.
        case LvAlignPos::Middle: return size + 2 * LV_ABS(ofs);
        // At the far end a negative offset moves the child inwards: size 40 with offset -10 needs
        // 50, while with +10 it still needs 40.
        case LvAlignPos::End: return LV_MAX(size, size - ofs);
        default: return LV_MAX(0, ofs + size);
    }
}

// Width wanted by the object's own content or its children, whichever is larger, without the
// object's own spacing. A flex row adds up its items as if they stood on one line, wrapping or
// not; a column takes the widest.
int32_t content_width(lv_obj_t* obj)
{
    int32_t own = self_size(obj).x;
    int32_t kids = 0;
    bool flex = is_flex(obj);
    if(flex) {
        FlexCfg f = flex_cfg(obj);
        LvVector<uint32_t> items = flex_children(obj, f);
        int32_t sum = 0;
        for(size_t k = 0; k < items.size(); k++) {
            lv_obj_t* c = obj->children[items[k]];
            int32_t fp = sty(c, LV_STYLE_MARGIN_LEFT) + calc_width(c, 0, false) + sty(c, LV_STYLE_MARGIN_RIGHT);
            if(f.row) sum += fp + (k ? f.main_gap : 0);
            else kids = LV_MAX(kids, fp);
        }
        if(f.row) kids = sum;
    }
    for(uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        if(!counts_for_content(c) || (flex && in_layout(c))) continue;
        // Such a child takes its width from the one being worked out here, so it cannot contribute
        // to it.
        if(LV_COORD_IS_PCT(sty(c, LV_STYLE_WIDTH))) continue;
        int32_t w = calc_width(c, 0, false);
        int32_t x = sty(c, LV_STYLE_X);
        if(LV_COORD_IS_PCT(x)) x = 0;
        kids = LV_MAX(kids, aligned_extent((lv_align_t)sty(c, LV_STYLE_ALIGN), true, w, x));
    }
    return LV_MAX(own, kids);
}

int32_t content_height(lv_obj_t* obj, int32_t width)
{
    /* The object's own content (text) is measured at the width it is about to get. */
    lv_area_t saved = obj->coords;
    // coords.x2 is inclusive: x1 = 10 and a width of 100 give 109. The change lasts for the
    // self-size query alone.
    obj->coords.x2 = obj->coords.x1 + width - 1;
    int32_t own = self_size(obj).y;
    obj->coords = saved;

    int32_t cw = width - hor_space(obj);
    int32_t kids = 0;
    bool flex = is_flex(obj);
    if(flex) kids = flex_content_height(obj, cw);
    for(uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        if(!counts_for_content(c) || (flex && in_layout(c))) continue;
        if(LV_COORD_IS_PCT(sty(c, LV_STYLE_HEIGHT))) continue;
        // The width is settled by now, so percentage widths can be resolved, while percentage
        // heights still cannot.
        int32_t iw = calc_width(c, cw, true);
        int32_t h = calc_height(c, 0, false, iw);
        int32_t y = sty(c, LV_STYLE_Y);
        if(LV_COORD_IS_PCT(y)) y = 0;
        kids = LV_MAX(kids, aligned_extent((lv_align_t)sty(c, LV_STYLE_ALIGN), false, h, y));
    }
    return LV_MAX(own, kids);
}

// Gives the outer width; hor_space is added only to a content size, as other values already stand
// for the whole box. pcw is the parent's content width and matters only when known is true.
// Content size is tested ahead of the other special values, which come out as 0.
int32_t calc_width(lv_obj_t* obj, int32_t pcw, bool known)
{
    int32_t v = sty(obj, LV_STYLE_WIDTH);
    int32_t w;
    if(v == LV_SIZE_CONTENT) w = content_width(obj) + hor_space(obj);
    else if(LV_COORD_IS_PCT(v)) w = known ? pct_of(v, pcw) : 0;
    else if(LV_COORD_IS_SPEC(v)) w = 0;
    else w = v;
    return LV_MAX(0, limit(obj, w, LV_STYLE_MIN_WIDTH, LV_STYLE_MAX_WIDTH, pcw, known));
}

// The counterpart of calc_width. width must be the object's final outer width, because a content
// height depends on how its text and flex tracks wrap.
int32_t calc_height(lv_obj_t* obj, int32_t pch, bool known, int32_t width)
{
    int32_t v = sty(obj, LV_STYLE_HEIGHT);
    int32_t h;
    if(v == LV_SIZE_CONTENT) h = content_height(obj, width) + ver_space(obj);
    else if(LV_COORD_IS_PCT(v)) h = known ? pct_of(v, pch) : 0;
    else if(LV_COORD_IS_SPEC(v)) h = 0;
    else h = v;
    return LV_MAX(0, limit(obj, h, LV_STYLE_MIN_HEIGHT, LV_STYLE_MAX_HEIGHT, pch, known));
}

// Maps a box and its margins to the flow's axes: 80 wide and 30 high becomes main 80 and cross 30
// in a row, and the reverse in a column.
FlexItem make_item(lv_obj_t* c, uint32_t idx, const FlexCfg& f, const Box& b)
{
    FlexItem it;
    it.idx = idx;
    it.main = f.row ? b.w : b.h;
    it.cross = f.row ? b.h : b.w;
    it.m_start = sty(c, f.row ? LV_STYLE_MARGIN_LEFT : LV_STYLE_MARGIN_TOP);
    it.m_end = sty(c, f.row ? LV_STYLE_MARGIN_RIGHT : LV_STYLE_MARGIN_BOTTOM);
    it.c_start = sty(c, f.row ? LV_STYLE_MARGIN_TOP : LV_STYLE_MARGIN_LEFT);
    it.c_end = sty(c, f.row ? LV_STYLE_MARGIN_BOTTOM : LV_STYLE_MARGIN_RIGHT);
    it.grow = (uint8_t)sty(c, LV_STYLE_FLEX_GROW);
    it.new_track = lv_obj_has_flag(c, LV_OBJ_FLAG_FLEX_IN_NEW_TRACK);
    return it;
}

/* Groups the items into tracks; grow items count with no size of their own, since they take
 * what the others leave. */
LvVector<Track> build_tracks(const LvVector<FlexItem>& items, const FlexCfg& f, int32_t main_max)
{
    LvVector<Track> tracks;
    Track t = {0, 0, 0, 0};
    for(size_t k = 0; k < items.size(); k++) {
        const FlexItem& it = items[k];
        int32_t base = it.grow ? 0 : it.main;
        int32_t fp = it.m_start + base + it.m_end;
        // The first item of a track never wraps, so an oversized item gets a track to itself and
        // no track is empty. With main_max 100 and gap 10, items of 40, 40 and 40 fill 90, then 90
        // + 10 + 40 = 140 is too much and the third starts a new track. The new_track flag works
        // without wrapping too.
        bool wrap_here = t.count > 0 && ((f.wrap && t.main_size + f.main_gap + fp > main_max) || it.new_track);
        if(wrap_here) {
            tracks.push_back(t);
            t = {k, 0, 0, 0};
        }
        t.main_size += (t.count ? f.main_gap : 0) + fp;
        t.count++;
    }
    if(t.count) tracks.push_back(t);
    return tracks;
}

/* Shares out the room the track leaves by grow; percentage limits refer to main_max. */
void apply_grow(LvVector<FlexItem>& items, const Track& t, int32_t main_max, lv_obj_t* par, const FlexCfg& f)
{
    uint32_t total = 0;
    for(size_t k = t.first; k < t.first + t.count; k++) total += items[k].grow;
    if(total == 0) return;
    // main_size already holds the margins of the grow items and all gaps, so only real spare room
    // is shared out.
    int32_t free_space = LV_MAX(0, main_max - t.main_size);
    uint32_t acc = 0;
    int32_t given = 0;
    for(size_t k = t.first; k < t.first + t.count; k++) {
        FlexItem& it = items[k];
        if(!it.grow) continue;
        acc += it.grow;
        // Shares are differences of running totals, so rounding loses no pixel: 100 among three
        // equal items gives totals of 33, 66 and 100, hence shares of 33, 33 and 34.
        int32_t upto = (int32_t)((int64_t)free_space * acc / total);
        int32_t share = upto - given;
        given = upto;
        lv_obj_t* c = par->children[it.idx];
        // The limits are applied after sharing. Room that a maximum keeps an item from using stays
        // free and is not handed to the others.
        it.main = f.row ? limit(c, share, LV_STYLE_MIN_WIDTH, LV_STYLE_MAX_WIDTH, main_max, true)
                        : limit(c, share, LV_STYLE_MIN_HEIGHT, LV_STYLE_MAX_HEIGHT, main_max, true);
    }
}

/* The cross size of the track's largest item, margins included. */
int32_t track_cross(const LvVector<FlexItem>& items, const Track& t)
{
    int32_t cross = 0;
    for(size_t k = t.first; k < t.first + t.count; k++)
        cross = LV_MAX(cross, items[k].c_start + items[k].cross + items[k].c_end);
    return cross;
}

// free_space may be negative when the content is too large; end and centre then start before the
// content area, for example at -10 when centring with -20.
int32_t place_start(lv_flex_align_t place, int32_t free_space)
{
    switch(place) {
        case LV_FLEX_ALIGN_END: return free_space;
        case LV_FLEX_ALIGN_CENTER: return free_space / 2;
        default: return 0;
    }
}

/* Offset added before item k of n by the space-distributing alignments. */
int32_t space_before(lv_flex_align_t place, int32_t free_space, size_t k, size_t n)
{
    /* Without room the items run from the start, except a lone item, which stays centred. */
    if(free_space < 0 && !(n == 1 && place != LV_FLEX_ALIGN_SPACE_BETWEEN)) return 0;
    // The results are total offsets from the start, not gaps between neighbours. With 60 free and
    // three items, evenly gives 15, 30, 45, around gives 10, 30, 50 and between gives 0, 30, 60.
    switch(place) {
        case LV_FLEX_ALIGN_SPACE_EVENLY: return (int32_t)((int64_t)free_space * (int64_t)(k + 1) / (int64_t)(n + 1));
        case LV_FLEX_ALIGN_SPACE_AROUND: return (int32_t)((int64_t)free_space * (int64_t)(2 * k + 1) / (int64_t)(2 * n));
        case LV_FLEX_ALIGN_SPACE_BETWEEN: return n > 1 ? (int32_t)((int64_t)free_space * (int64_t)k / (int64_t)(n - 1)) : 0;
        default: return 0;
    }
}

/* Height of a flex container's items at content width cw, grown and wrapped as the
 * arrangement will do it. */
int32_t flex_content_height(lv_obj_t* obj, int32_t cw)
{
    FlexCfg f = flex_cfg(obj);
    LvVector<uint32_t> idx = flex_children(obj, f);
    LvVector<FlexItem> items;
    for(uint32_t i : idx) {
        lv_obj_t* c = obj->children[i];
        // cw is settled, so widths resolve in full. Heights are what is being measured, so a
        // percentage height counts as 0.
        Box b = {calc_width(c, cw, true), 0, 0, 0};
        if(!f.row) b.h = calc_height(c, 0, false, b.w);
        items.push_back(make_item(c, i, f, b));
    }
    // A column is measured as one track, with grow items at their own height, since there is no
    // spare height to share yet.
    if(!f.row) {
        int32_t sum = 0;
        for(size_t k = 0; k < items.size(); k++) sum += items[k].m_start + items[k].main + items[k].m_end + (k ? f.main_gap : 0);
        return sum;
    }
    // In a row the grown widths must be known before the heights, so the first tracks serve only
    // to share out the width.
    LvVector<Track> tracks = build_tracks(items, f, cw);
    for(const Track& t : tracks) apply_grow(items, t, cw, obj, f);
    for(FlexItem& it : items) {
        lv_obj_t* c = obj->children[it.idx];
        uint16_t saved = c->w_layout;
        // Marks the width as set by the layout during the measurement, as flex_arrange does; the
        // old mark is put back because this pass only measures.
        if(it.grow) c->w_layout = 1;
        it.cross = calc_height(c, 0, false, it.main);
        c->w_layout = saved;
        // The item now has its real width, and the next build_tracks must count it instead of 0.
        it.grow = 0;
    }
    tracks = build_tracks(items, f, cw);
    int32_t total = 0;
    for(size_t ti = 0; ti < tracks.size(); ti++) total += track_cross(items, tracks[ti]) + (ti ? f.cross_gap : 0);
    return total;
}

/* Sizes along the main axis and places the in-layout children of par in its content area of
 * cw x ch. */
void flex_arrange(lv_obj_t* par, LvVector<Box>& box, int32_t cw, int32_t ch)
{
    FlexCfg f = flex_cfg(par);
    LvVector<uint32_t> idx = flex_children(par, f);
    if(idx.empty()) return;
    int32_t main_max = f.row ? cw : ch;

    LvVector<FlexItem> items;
    for(uint32_t i : idx) items.push_back(make_item(par->children[i], i, f, box[i]));

    // These tracks serve only to share out the spare room; the ones used for placing are built
    // again below from the final sizes.
    for(const Track& t : build_tracks(items, f, main_max)) apply_grow(items, t, main_max, par, f);
    if(f.row) {
        /* Grown widths change wrapped text heights. */
        for(FlexItem& it : items) {
            lv_obj_t* c = par->children[it.idx];
            if(it.grow) c->w_layout = 1;
            box[it.idx].w = it.main;
            // The child carries its grown width while its height is measured. arrange puts the
            // previous coords back before it compares and commits.
            c->coords.x2 = c->coords.x1 + it.main - 1;
            box[it.idx].h = calc_height(c, ch, true, it.main);
            it.cross = box[it.idx].h;
        }
    } else {
        for(FlexItem& it : items) {
            // Growing in a column changes the height alone, so the widths on the cross axis stay
            // valid and nothing is measured again.
            if(it.grow) par->children[it.idx]->h_layout = 1;
            box[it.idx].h = it.main;
        }
    }

    /* Final tracks with final main sizes. */
    for(FlexItem& it : items) it.grow = 0;
    LvVector<Track> tracks = build_tracks(items, f, main_max);
    int32_t total_cross = 0;
    for(size_t ti = 0; ti < tracks.size(); ti++) {
        tracks[ti].cross_size = track_cross(items, tracks[ti]);
        total_cross += tracks[ti].cross_size + (ti ? f.cross_gap : 0);
    }
    int32_t cross_max = f.row ? ch : cw;
    // The tracks move as one block. The space-distributing values fall into the default of
    // place_start and begin at 0.
    int32_t cross_pos = place_start(f.track_place, cross_max - total_cross);

    // Screen position of the content area's origin. Scrolling by 30 moves it, and with it each
    // item, 30 to the left.
    int32_t cx = par->coords.x1 + lv_obj_get_style_space_left(par, LV_PART_MAIN) - par->scroll.x;
    int32_t cy = par->coords.y1 + lv_obj_get_style_space_top(par, LV_PART_MAIN) - par->scroll.y;

    // Relies on the space-distributing alignments coming last in the enum, from
    // LV_FLEX_ALIGN_SPACE_EVENLY on.
    bool space_mode = f.main_place >= LV_FLEX_ALIGN_SPACE_EVENLY;
    for(const Track& t : tracks) {
        // main_size includes the gaps, so distributed space comes on top of them.
        int32_t free_space = main_max - t.main_size;
        int32_t pos = space_mode ? 0 : place_start(f.main_place, free_space);
        for(size_t k = t.first; k < t.first + t.count; k++) {
            FlexItem& it = items[k];
            int32_t extra = space_mode ? space_before(f.main_place, free_space, k - t.first, t.count) : 0;
            int32_t m = pos + extra + it.m_start;
            int32_t fp = it.c_start + it.cross + it.c_end;
            int32_t c;
            // Places the item within its own track. In a track of 50, an item taking 30 without
            // margins starts at 0, at 10 when centred or at 20 at the end.
            switch(f.cross_place) {
                case LV_FLEX_ALIGN_END: c = t.cross_size - fp + it.c_start; break;
                case LV_FLEX_ALIGN_CENTER: c = (t.cross_size - fp) / 2 + it.c_start; break;
                default: c = it.c_start; break;
            }
            Box& b = box[it.idx];
            if(f.row) {
                b.x = cx + m;
                b.y = cy + cross_pos + c;
            } else {
                b.x = cx + cross_pos + c;
                b.y = cy + m;
            }
            // extra is left out because space_before already returns the total offset; adding it
            // here would count it twice.
            pos += it.m_start + it.main + it.m_end + f.main_gap;
        }
        cross_pos += t.cross_size + f.cross_gap;
    }
}

// Places a child that flex does not handle. The alignment works on the room left in the content
// area, then x and y are added as offsets; percentages of them refer to the content size.
void align_position(lv_obj_t* par, lv_obj_t* c, Box& b, int32_t cw, int32_t ch)
{
    int32_t cx = par->coords.x1 + lv_obj_get_style_space_left(par, LV_PART_MAIN) - par->scroll.x;
    int32_t cy = par->coords.y1 + lv_obj_get_style_space_top(par, LV_PART_MAIN) - par->scroll.y;
    int32_t x = sty(c, LV_STYLE_X);
    int32_t y = sty(c, LV_STYLE_Y);
    if(LV_COORD_IS_PCT(x)) x = pct_of(x, cw);
    if(LV_COORD_IS_PCT(y)) y = pct_of(y, ch);
    lv_align_t align = (lv_align_t)sty(c, LV_STYLE_ALIGN);
    b.x = cx + lv_align_ofs(align, true, cw - b.w) + x;
    b.y = cy + lv_align_ofs(align, false, ch - b.h) + y;
}

bool area_eq(const lv_area_t& a, const lv_area_t& b)
{
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

// Compares addresses only, so it may be asked about a child that an event handler has deleted in
// the meantime.
bool is_child_of(const lv_obj_t* par, const lv_obj_t* c)
{
    for(uint32_t i = 0; i < par->child_cnt; i++)
        if(par->children[i] == c) return true;
    return false;
}

// Lays out the children of par, whose own coords must be final. Sizes and positions are planned
// for all children first, then committed, and each remaining child is arranged in turn.
void arrange(lv_obj_t* par)
{
    // Cleared at the start, so that a mark set by a handler during this run is kept.
    par->layout_inv = 0;
    uint32_t n = par->child_cnt;
    if(n == 0) return;
    int32_t cw = lv_obj_get_content_width(par);
    int32_t ch = lv_obj_get_content_height(par);
    LvVector<Box> box(n);
    LvVector<lv_area_t> old(n);
    // Event handlers may change the child list while it is walked, so the loops use a copy that
    // matches box and old by index.
    LvVector<lv_obj_t*> kids(par->children, par->children + n);
    for(uint32_t i = 0; i < n; i++) {
        old[i] = kids[i]->coords;
        // Marks from the previous layout are dropped; flex_arrange sets them again for the items
        // that grow.
        kids[i]->w_layout = 0;
        kids[i]->h_layout = 0;
    }

    for(uint32_t i = 0; i < n; i++) {
        box[i].w = calc_width(kids[i], cw, true);
        // The new width is visible in coords while the heights are measured below; this is
        // provisional and undone at commit.
        kids[i]->coords.x2 = kids[i]->coords.x1 + box[i].w - 1;
    }
    bool flex = is_flex(par);
    for(uint32_t i = 0; i < n; i++) box[i].h = calc_height(kids[i], ch, true, box[i].w);

    if(flex) {
        /* Sizes count as known here: a content-sized parent was measured from its children,
         * so its size fits them. */
        flex_arrange(par, box, cw, ch);
    }
    for(uint32_t i = 0; i < n; i++) {
        if(!flex || !in_layout(kids[i])) align_position(par, kids[i], box[i], cw, ch);
    }

    for(uint32_t i = 0; i < n; i++) {
        lv_obj_t* c = kids[i];
        // The handler of an earlier sibling's size change may have removed this child.
        if(!is_child_of(par, c)) continue;
        int32_t tx = sty(c, LV_STYLE_TRANSLATE_X);
        int32_t ty = sty(c, LV_STYLE_TRANSLATE_Y);
        // Translation is added after the layout, so it shifts the child without moving its
        // siblings. Percentages refer to the child's own size.
        if(LV_COORD_IS_PCT(tx)) tx = pct_of(tx, box[i].w);
        if(LV_COORD_IS_PCT(ty)) ty = pct_of(ty, box[i].h);
        lv_area_t now = {box[i].x + tx, box[i].y + ty, box[i].x + tx + box[i].w - 1, box[i].y + ty + box[i].h - 1};
        // Undoes the provisional widths, so that the comparison and the first invalidation use the
        // place the child really had.
        c->coords = old[i];
        if(area_eq(now, old[i])) continue;
        // Invalidated before and after the move: the old area has to be repainted without the
        // child and the new one with it.
        lv_obj_invalidate(c);
        c->coords = now;
        lv_obj_invalidate(c);
        // A mere move sends no event. The old area is passed as the parameter and is valid during
        // the call.
        if(lv_area_get_width(&now) != lv_area_get_width(&old[i]) || lv_area_get_height(&now) != lv_area_get_height(&old[i]))
            lv_obj_send_event(c, LV_EVENT_SIZE_CHANGED, &old[i]);
    }
    if(flex) lv_obj_send_event(par, LV_EVENT_LAYOUT_CHANGED, nullptr);
    // Runs after all siblings are committed, and also for children that did not move, since
    // something deeper down may have changed.
    for(uint32_t i = 0; i < n; i++)
        if(is_child_of(par, kids[i])) arrange(kids[i]);
}

} // namespace

// Does nothing on a screen that is not marked, or while a layout is running. A size handler that
// asks for an update therefore returns at once with the coords as they stand.
void lv_obj_layout_screen(lv_obj_t* scr)
{
    LvGlobal& g = lv_global();
    if(g.layout_running || !scr->scr_layout_inv) return;
    g.layout_running = true;
    /* Handlers of size changes may change styles again; a few passes settle them. */
    for(int pass = 0; pass < 8 && scr->scr_layout_inv; pass++) {
        // Cleared before arranging, so that a change made by a handler requests another pass. If
        // the mark is still set after eight passes, it stays for the next call.
        scr->scr_layout_inv = 0;
        arrange(scr);
    }
    g.layout_running = false;
}

// Lowest screen row the content reaches, bottom spacing included; hidden and floating children are
// ignored. With y1 = 0, top space 10 and own content of 50 the start is 59; a child ending at 80
// with margin 5 raises it to 85, and a bottom space of 10 gives 95.
int32_t lv_obj_calc_content_extent_bottom(lv_obj_t* obj)
{
    int32_t bottom = obj->coords.y1 + lv_obj_get_style_space_top(obj, LV_PART_MAIN) - obj->scroll.y + self_size(obj).y - 1;
    for(uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        if(!counts_for_content(c)) continue;
        bottom = LV_MAX(bottom, c->coords.y2 + sty(c, LV_STYLE_MARGIN_BOTTOM));
    }
    return bottom + lv_obj_get_style_space_bottom(obj, LV_PART_MAIN);
}

// The same for the rightmost column. scroll.x is subtracted from the own content alone, because
// the children's coords already include it.
int32_t lv_obj_calc_content_extent_right(lv_obj_t* obj)
{
    int32_t right = obj->coords.x1 + lv_obj_get_style_space_left(obj, LV_PART_MAIN) - obj->scroll.x + self_size(obj).x - 1;
    for(uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        if(!counts_for_content(c)) continue;
        right = LV_MAX(right, c->coords.x2 + sty(c, LV_STYLE_MARGIN_RIGHT));
    }
    return right + lv_obj_get_style_space_right(obj, LV_PART_MAIN);
}

extern "C" {

// Position and size are stored as style values (selector 0 is the main part in its default state),
// and coords follow at the next layout.
void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y)
{
    lv_obj_set_x(obj, x);
    lv_obj_set_y(obj, y);
}

void lv_obj_set_x(lv_obj_t* obj, int32_t x)
{
    lv_obj_set_style_x(obj, x, 0);
}

void lv_obj_set_y(lv_obj_t* obj, int32_t y)
{
    lv_obj_set_style_y(obj, y, 0);
}

void lv_obj_set_size(lv_obj_t* obj, int32_t w, int32_t h)
{
    lv_obj_set_width(obj, w);
    lv_obj_set_height(obj, h);
}

void lv_obj_set_width(lv_obj_t* obj, int32_t w)
{
    lv_obj_set_style_width(obj, w, 0);
}

void lv_obj_set_height(lv_obj_t* obj, int32_t h)
{
    lv_obj_set_style_height(obj, h, 0);
}

void lv_obj_set_align(lv_obj_t* obj, lv_align_t align)
{
    lv_obj_set_style_align(obj, align, 0);
}

// The alignment is kept as a style, so it is applied again on every layout and follows changes of
// the parent's size.
void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs)
{
    lv_obj_set_style_align(obj, align, 0);
    lv_obj_set_pos(obj, x_ofs, y_ofs);
}

// Works out a position next to or inside base once and stores it as a plain offset. If base moves
// or resizes later, obj does not follow.
void lv_obj_align_to(lv_obj_t* obj, const lv_obj_t* base, lv_align_t align, int32_t x_ofs, int32_t y_ofs)
{
    LV_ASSERT_NULL(obj);
    lv_obj_t* par = obj->parent;
    LV_ASSERT_NULL(par);
    // Sizes and positions are read from coords below, so both layouts must be current; base may be
    // on another screen than obj.
    lv_obj_update_layout(obj);
    if(base == nullptr) base = par;
    lv_obj_update_layout(base);
    lv_area_t b;
    // Relative to its parent an object is aligned within the content area, relative to any other
    // base against the whole box.
    if(base == par) lv_obj_get_content_coords(par, &b);
    else b = base->coords;
    int32_t bw = lv_area_get_width(&b);
    int32_t bh = lv_area_get_height(&b);
    int32_t w = lv_obj_get_width(obj);
    int32_t h = lv_obj_get_height(obj);
    int32_t x = b.x1 + lv_align_ofs(align, true, bw - w);
    int32_t y = b.y1 + lv_align_ofs(align, false, bh - h);
    // The outside alignments start from the base's top left corner. With a base 80 wide and an
    // object 40 wide, LV_ALIGN_OUT_BOTTOM_MID moves x by 20 and y by the base's height.
    switch(align) {
        case LV_ALIGN_OUT_TOP_LEFT: y -= h; break;
        case LV_ALIGN_OUT_TOP_MID: x += (bw - w) / 2; y -= h; break;
        case LV_ALIGN_OUT_TOP_RIGHT: x += bw - w; y -= h; break;
        case LV_ALIGN_OUT_BOTTOM_LEFT: y += bh; break;
        case LV_ALIGN_OUT_BOTTOM_MID: x += (bw - w) / 2; y += bh; break;
        case LV_ALIGN_OUT_BOTTOM_RIGHT: x += bw - w; y += bh; break;
        case LV_ALIGN_OUT_LEFT_TOP: x -= w; break;
        case LV_ALIGN_OUT_LEFT_MID: x -= w; y += (bh - h) / 2; break;
        case LV_ALIGN_OUT_LEFT_BOTTOM: x -= w; y += bh - h; break;
        case LV_ALIGN_OUT_RIGHT_TOP: x += bw; break;
        case LV_ALIGN_OUT_RIGHT_MID: x += bw; y += (bh - h) / 2; break;
        case LV_ALIGN_OUT_RIGHT_BOTTOM: x += bw; y += bh - h; break;
        default: break;
    }
    x += x_ofs;
    y += y_ofs;
    // Converts the screen position into an offset from the parent's content origin, the reverse of
    // what align_position does for a top left alignment.
    int32_t rx = x - par->coords.x1 - lv_obj_get_style_space_left(par, LV_PART_MAIN) + par->scroll.x;
    int32_t ry = y - par->coords.y1 - lv_obj_get_style_space_top(par, LV_PART_MAIN) + par->scroll.y;
    lv_obj_set_style_align(obj, LV_ALIGN_TOP_LEFT, 0);
    lv_obj_set_pos(obj, rx, ry);
}

void lv_obj_center(lv_obj_t* obj)
{
    lv_obj_align(obj, LV_ALIGN_CENTER, 0, 0);
}

// Lays out the whole screen that holds obj, not just obj, because its place depends on its
// ancestors and siblings.
void lv_obj_update_layout(const lv_obj_t* obj)
{
    LV_ASSERT_NULL(obj);
    lv_obj_layout_screen(lv_obj_get_screen(obj));
}

void lv_obj_mark_layout_as_dirty(lv_obj_t* obj)
{
    obj->layout_inv = 1;
    lv_obj_t* scr = lv_obj_get_screen(obj);
    // A screen that is already marked needs no second wake-up of the timer.
    if(scr->scr_layout_inv) return;
    scr->scr_layout_inv = 1;
    /* The next refresh lays the screen out, so a sleeping refresh timer wakes. */
    lv_display_t* disp = lv_obj_find_display(scr);
    if(disp) lv_timer_resume_on_period(disp->refr_timer);
}

// The parent is marked as well, as its own size or the placing of the siblings may depend on this
// object. The result tells whether a content size is in use in either direction.
bool lv_obj_refresh_self_size(lv_obj_t* obj)
{
    lv_obj_mark_layout_as_dirty(obj);
    if(obj->parent) lv_obj_mark_layout_as_dirty(obj->parent);
    return lv_obj_get_style_width(obj, LV_PART_MAIN) == LV_SIZE_CONTENT ||
           lv_obj_get_style_height(obj, LV_PART_MAIN) == LV_SIZE_CONTENT;
}

void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* coords)
{
    *coords = obj->coords;
}

// Position relative to the parent's content origin, with scrolling taken out: a parent at 100 with
// left space 10 and scroll 30 and a child at 90 give 10. Translation is included, as it is part of
// coords. A screen, having no parent, returns its absolute position.
int32_t lv_obj_get_x(const lv_obj_t* obj)
{
    const lv_obj_t* par = obj->parent;
    if(par == nullptr) return obj->coords.x1;
    return obj->coords.x1 - par->coords.x1 - lv_obj_get_style_space_left(par, LV_PART_MAIN) + par->scroll.x;
}

int32_t lv_obj_get_y(const lv_obj_t* obj)
{
    const lv_obj_t* par = obj->parent;
    if(par == nullptr) return obj->coords.y1;
    return obj->coords.y1 - par->coords.y1 - lv_obj_get_style_space_top(par, LV_PART_MAIN) + par->scroll.y;
}

int32_t lv_obj_get_width(const lv_obj_t* obj)
{
    return lv_area_get_width(&obj->coords);
}

int32_t lv_obj_get_height(const lv_obj_t* obj)
{
    return lv_area_get_height(&obj->coords);
}

// Spacing wider than the object gives 0 instead of a negative width, so percentages of it stay
// harmless.
int32_t lv_obj_get_content_width(const lv_obj_t* obj)
{
    return LV_MAX(0, lv_obj_get_width(obj) - hor_space(obj));
}

int32_t lv_obj_get_content_height(const lv_obj_t* obj)
{
    return LV_MAX(0, lv_obj_get_height(obj) - ver_space(obj));
}

// Gives the visible content box without scrolling. Nothing is clamped here, so spacing larger than
// the object yields an area with x2 < x1 or y2 < y1.
void lv_obj_get_content_coords(const lv_obj_t* obj, lv_area_t* area)
{
    area->x1 = obj->coords.x1 + lv_obj_get_style_space_left(obj, LV_PART_MAIN);
    area->y1 = obj->coords.y1 + lv_obj_get_style_space_top(obj, LV_PART_MAIN);
    area->x2 = obj->coords.x2 - lv_obj_get_style_space_right(obj, LV_PART_MAIN);
    area->y2 = obj->coords.y2 - lv_obj_get_style_space_bottom(obj, LV_PART_MAIN);
}

} // extern "C"

extern "C" {

// Also switches the layout to flex, so no separate call is needed to turn it on.
void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow)
{
    lv_obj_set_style_flex_flow(obj, flow, 0);
    lv_obj_set_style_layout(obj, LV_LAYOUT_FLEX, 0);
}

void lv_obj_set_flex_align(lv_obj_t* obj, lv_flex_align_t main_place, lv_flex_align_t cross_place,
                           lv_flex_align_t track_cross_place)
{
    lv_obj_set_style_flex_main_place(obj, main_place, 0);
    lv_obj_set_style_flex_cross_place(obj, cross_place, 0);
    lv_obj_set_style_flex_track_place(obj, track_cross_place, 0);
    lv_obj_set_style_layout(obj, LV_LAYOUT_FLEX, 0);
}

void lv_obj_set_flex_grow(lv_obj_t* obj, uint8_t grow)
{
    lv_obj_set_style_flex_grow(obj, grow, 0);
    // The grow value is used when the parent arranges its children, so the parent is the one to
    // mark.
    if(obj->parent) lv_obj_mark_layout_as_dirty(obj->parent);
}

} // extern "C"
