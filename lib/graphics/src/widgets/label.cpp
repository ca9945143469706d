/*
 * Stores a label's text, measures it, and draws it wrapped, cut with dots or scrolled by an
 * animated offset. A change of text, mode or recolouring asks for a new self size and then runs
 * refr_text, which style and size events also reach. refr_text caches the measured size, rebuilds
 * the dotted copy and starts or stops the animation; draw_text later reads those results without
 * measuring again. The text is either a heap block the label owns or a caller's static buffer, and
 * static_txt decides whether it is freed.
 */
#include "../draw/draw_i.h"

#include <cstdio>
#include <cstring>

#define MY_CLASS (&lv_label_class)

namespace {

lv_label_t* L(lv_obj_t* obj)
{
    return reinterpret_cast<lv_label_t*>(obj);
}

bool is_scroll_mode(uint8_t mode)
{
    return mode == LV_LABEL_LONG_SCROLL || mode == LV_LABEL_LONG_SCROLL_CIRCULAR;
}

// Scroll modes add LV_TEXT_FLAG_EXPAND so that lines are not broken at the label's width. Without
// it the measured width would stay within the content width, and refr_text would find no reason to
// scroll sideways.
lv_text_flag_t text_flags(lv_obj_t* obj)
{
    lv_label_t* l = L(obj);
    uint32_t f = LV_TEXT_FLAG_NONE;
    if(l->recolor) f |= LV_TEXT_FLAG_RECOLOR;
    if(is_scroll_mode(l->long_mode)) f |= LV_TEXT_FLAG_EXPAND;
    return (lv_text_flag_t)f;
}

/* The width the text is broken at: none when the label's width follows the text. */
int32_t wrap_width(lv_obj_t* obj)
{
    if(lv_obj_get_style_width(obj, LV_PART_MAIN) == LV_SIZE_CONTENT && !obj->w_layout) return LV_COORD_MAX;
    return lv_obj_get_content_width(obj);
}

lv_point_t text_size(lv_obj_t* obj, const char* text)
{
    lv_point_t size;
    lv_text_get_size(&size, text, lv_obj_get_style_text_font(obj, LV_PART_MAIN),
                     lv_obj_get_style_text_letter_space(obj, LV_PART_MAIN),
                     lv_obj_get_style_text_line_space(obj, LV_PART_MAIN), wrap_width(obj), text_flags(obj));
    return size;
}

// Blank space between the end of the text and its repeated start. refr_text and draw_text must use
// the same value, or the text jumps when the animation wraps.
int32_t circular_gap(lv_obj_t* obj)
{
    const lv_font_t* font = lv_obj_get_style_text_font(obj, LV_PART_MAIN);
    return lv_font_get_glyph_width(font, ' ', ' ') * LV_LABEL_WAIT_CHAR_COUNT;
}

void set_ofs_x(void* var, int32_t v)
{
    lv_obj_t* obj = static_cast<lv_obj_t*>(var);
    L(obj)->offset.x = v;
    lv_obj_invalidate(obj);
}

void set_ofs_y(void* var, int32_t v)
{
    lv_obj_t* obj = static_cast<lv_obj_t*>(var);
    L(obj)->offset.y = v;
    lv_obj_invalidate(obj);
}

/* Starts the scroll animation unless one with the same course already runs. */
void start_scroll(lv_obj_t* obj, bool hor, int32_t end, bool circular)
{
    lv_anim_exec_xcb_t cb = hor ? set_ofs_x : set_ofs_y;
    lv_anim_exec_xcb_t other = hor ? set_ofs_y : set_ofs_x;
    // One axis moves at a time: an animation left on the other axis is removed and its offset
    // zeroed, or the text would drift diagonally.
    lv_anim_delete(obj, other);
    if(hor) L(obj)->offset.y = 0;
    else L(obj)->offset.x = 0;
    uint32_t duration = lv_obj_get_style_anim_duration(obj, LV_PART_MAIN);
    if(duration == 0) duration = lv_anim_speed(LV_LABEL_DEF_SCROLL_SPEED);
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, obj);
    lv_anim_set_exec_cb(&a, cb);
    lv_anim_set_values(&a, 0, end);
    lv_anim_set_duration(&a, duration);
    lv_anim_set_repeat_count(&a, LV_ANIM_REPEAT_INFINITE);
    // Back-and-forth scrolling pauses at both ends. The circular course has no way back and no
    // pause, because its end looks the same as its start.
    if(!circular) {
        lv_anim_set_playback_duration(&a, duration);
        lv_anim_set_playback_delay(&a, LV_LABEL_SCROLL_DELAY);
        lv_anim_set_repeat_delay(&a, LV_LABEL_SCROLL_DELAY);
    }
    // refr_text runs on each style or size change, so restarting an unchanged course would throw
    // the text back to its start. On the way back the running animation has its values swapped: a
    // course from 0 to -30 then shows start -30 and end 0.
    lv_anim_t* cur = lv_anim_get(obj, cb);
    if(cur && cur->start_value == (cur->playback_now ? end : 0) && cur->end_value == (cur->playback_now ? 0 : end) &&
       cur->repeat_cnt == LV_ANIM_REPEAT_INFINITE)
        return;
    lv_anim_start(&a);
}

// Removes both axes' animations and brings the text back to its origin. It does not invalidate the
// object; refr_text does that after its switch.
void stop_scroll(lv_obj_t* obj)
{
    lv_anim_delete(obj, set_ofs_x);
    lv_anim_delete(obj, set_ofs_y);
    L(obj)->offset.x = 0;
    L(obj)->offset.y = 0;
}

/* The text cut to the lines that fit, ending with "..." at the last one. */
char* make_dots(lv_obj_t* obj, const char* text)
{
    const lv_font_t* font = lv_obj_get_style_text_font(obj, LV_PART_MAIN);
    int32_t ls = lv_obj_get_style_text_letter_space(obj, LV_PART_MAIN);
    int32_t line_space = lv_obj_get_style_text_line_space(obj, LV_PART_MAIN);
    int32_t cw = lv_obj_get_content_width(obj);
    int32_t ch = lv_obj_get_content_height(obj);
    lv_text_flag_t flag = text_flags(obj);
    LvVector<TextLine> lines;
    lv_text_layout(text, font, ls, wrap_width(obj), flag, lines);
    // The last line needs no spacing below it, hence the added line_space: with line height 16,
    // spacing 4 and content height 36, (36 + 4) / 20 gives 2 lines, where 36 / 20 would give 1. At
    // least one line is kept, even in a label lower than its font.
    int32_t fit = LV_MAX(1, (ch + line_space) / LV_MAX(1, font->line_height + line_space));
    bool too_wide = false;
    for(const TextLine& ln : lines) too_wide = too_wide || ln.width > cw;
    // A null result means the whole text fits, and draw_text then falls back to the original. One
    // long word can be too wide without adding a line, so the widths count as well as the number
    // of lines.
    if((int32_t)lines.size() <= fit && !too_wide) return nullptr;
    size_t keep = (size_t)LV_MIN((int32_t)lines.size(), fit);
    const TextLine& last = lines[keep - 1];
    /* The last line takes as much of the rest of its paragraph as fits beside the dots, not
     * only the words that wrapping left on it. */
    uint32_t cut = last.start;
    while(text[cut] != '\0' && text[cut] != '\n') cut++;
    LvVector<char> buf;
    // Tries the text with the dots added and drops one character at a time until the last line
    // fits. That line is laid out without a width limit, so its real width can be compared with
    // cw. If nothing of the line fits, cut reaches last.start and the dots stand alone, which also
    // ends the loop.
    for(;;) {
        buf.assign(text, text + cut);
        const char dots[] = "...";
        buf.insert(buf.end(), dots, dots + 3);
        buf.push_back('\0');
        LvVector<TextLine> probe;
        lv_text_layout(buf.data() + last.start, font, ls, LV_COORD_MAX, flag, probe);
        if(cut <= last.start || (probe.size() == 1 && probe[0].width <= cw)) break;
        /* Step back one UTF-8 character. */
        do cut--;
        while(cut > last.start && (text[cut] & 0xC0) == 0x80);
    }
    return lv_strdup(buf.data());
}

// Brings the derived state in line with the text, style and size. The full text is measured in
// each mode, even when a shortened copy is shown. The old copy is freed first, so modes without
// dots leave text_shown null.
void refr_text(lv_obj_t* obj)
{
    lv_label_t* l = L(obj);
    lv_free(l->text_shown);
    l->text_shown = nullptr;
    const char* text = l->text ? l->text : "";
    lv_point_t size = text_size(obj, text);
    l->text_size = size;
    int32_t cw = lv_obj_get_content_width(obj);
    int32_t ch = lv_obj_get_content_height(obj);
    // Before the first layout the size can be zero, and any text would seem to overflow. The size
    // event runs this again once there is a real size.
    bool has_size = lv_obj_get_width(obj) > 0 && lv_obj_get_height(obj) > 0;
    switch(l->long_mode) {
        case LV_LABEL_LONG_SCROLL:
            // The end offset lines up the text's far edge with the content's: content 50 and text
            // 80 give -30. Sideways overflow is tried first, so vertical scrolling happens when
            // the width fits.
            if(has_size && size.x > cw) start_scroll(obj, true, cw - size.x, false);
            else if(has_size && size.y > ch) start_scroll(obj, false, ch - size.y, false);
            else stop_scroll(obj);
            break;
        case LV_LABEL_LONG_SCROLL_CIRCULAR:
            // The course covers the text and the gap: text 80 and gap 12 end at -92. There the
            // second copy from draw_text stands at -92 + 92 = 0, exactly where the first one
            // started, so the repeat shows no jump.
            if(has_size && size.x > cw) start_scroll(obj, true, -(size.x + circular_gap(obj)), true);
            else if(has_size && size.y > ch)
                start_scroll(obj, false, -(size.y + lv_obj_get_style_text_font(obj, LV_PART_MAIN)->line_height), true);
            else stop_scroll(obj);
            break;
        case LV_LABEL_LONG_DOT:
            stop_scroll(obj);
            // With a height that follows the content the label grows with its text, so there is no
            // limit to cut at. A height set by a layout is a limit, whatever the style says.
            if(has_size && (lv_obj_get_style_height(obj, LV_PART_MAIN) != LV_SIZE_CONTENT || obj->h_layout))
                l->text_shown = make_dots(obj, text);
            break;
        default: stop_scroll(obj); break;
    }
    lv_obj_invalidate(obj);
}

void draw_text(lv_obj_t* obj, lv_layer_t* layer)
{
    lv_label_t* l = L(obj);
    lv_draw_label_dsc_t d;
    lv_obj_init_draw_label_dsc(obj, LV_PART_MAIN, &d);
    d.text = l->text_shown ? l->text_shown : (l->text ? l->text : "");
    d.flag = text_flags(obj);
    lv_area_t content;
    lv_obj_get_content_coords(obj, &content);
    // The scroll offsets count from the left edge. Centred or right-aligned text wider than the
    // content would start elsewhere and miss the ends worked out in refr_text.
    if(is_scroll_mode(l->long_mode) && l->text_size.x > lv_area_get_width(&content)) d.align = LV_TEXT_ALIGN_LEFT;
    lv_area_t clip;
    if(!lv_area_intersect(&clip, &content, &layer->_clip_area)) return;
    lv_area_t saved = layer->_clip_area;
    // Scrolled text reaches beyond the content area, so drawing is clipped to it. The layer's own
    // clip area must be put back at the end for whatever is drawn next.
    layer->_clip_area = clip;
    d.ofs_x = l->offset.x;
    d.ofs_y = l->offset.y;
    lv_draw_label(layer, &d, &content);
    if(l->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR) {
        /* The start follows the end round again. */
        if(l->offset.x != 0) {
            d.ofs_x = l->offset.x + l->text_size.x + circular_gap(obj);
            lv_draw_label(layer, &d, &content);
        } else if(l->offset.y != 0) {
            d.ofs_y = l->offset.y + l->text_size.y + lv_obj_get_style_text_font(obj, LV_PART_MAIN)->line_height;
            lv_draw_label(layer, &d, &content);
        }
    }
    layer->_clip_area = saved;
}

void label_constructor(const lv_obj_class_t*, lv_obj_t* obj)
{
    lv_label_t* l = L(obj);
    l->text = lv_strdup("Text");
    l->static_txt = 0;
    l->long_mode = LV_LABEL_LONG_WRAP;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE);
}

void label_destructor(const lv_obj_class_t*, lv_obj_t* obj)
{
    lv_label_t* l = L(obj);
    if(!l->static_txt) lv_free(l->text);
    l->text = nullptr;
    lv_free(l->text_shown);
    l->text_shown = nullptr;
    // The animations hold the object's address, so they have to go before its memory does.
    stop_scroll(obj);
}

void label_event(const lv_obj_class_t*, lv_event_t* e)
{
    // The base class handles the event first. If it does not return OK, the object may be gone and
    // must not be touched.
    if(lv_obj_event_base(MY_CLASS, e) != LV_RESULT_OK) return;
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    // Events that bubbled up from a child concern the child's style or size, not this label.
    if(obj != lv_event_get_target_obj(e)) return;
    switch(lv_event_get_code(e)) {
        case LV_EVENT_STYLE_CHANGED:
            lv_obj_refresh_self_size(obj);
            refr_text(obj);
            break;
        case LV_EVENT_SIZE_CHANGED: refr_text(obj); break;
        case LV_EVENT_GET_SELF_SIZE: {
            lv_point_t* p = lv_event_get_self_size_info(e);
            lv_point_t size = text_size(obj, L(obj)->text ? L(obj)->text : "");
            p->x = LV_MAX(p->x, size.x);
            p->y = LV_MAX(p->y, size.y);
            break;
        }
        case LV_EVENT_DRAW_MAIN: draw_text(obj, lv_event_get_layer(e)); break;
        default: break;
    }
}

// Takes over owned_or_static unless is_static is set. Passing the current pointer again is allowed
// and frees nothing; it measures afresh a text that was edited in place. The old block is released
// before the new pointer is stored, so a new text must already be a separate copy.
void set_text_core(lv_obj_t* obj, char* owned_or_static, bool is_static)
{
    lv_label_t* l = L(obj);
    if(!l->static_txt && l->text != owned_or_static) lv_free(l->text);
    l->text = owned_or_static;
    l->static_txt = is_static ? 1 : 0;
    lv_obj_refresh_self_size(obj);
    refr_text(obj);
}

} // namespace

const lv_obj_class_t lv_label_class = {
    /* base_class */ &lv_obj_class,
    /* constructor_cb */ label_constructor,
    /* destructor_cb */ label_destructor,
    /* event_cb */ label_event,
    /* user_data */ nullptr,
    /* name */ "label",
    /* width_def */ LV_SIZE_CONTENT,
    /* height_def */ LV_SIZE_CONTENT,
    /* editable */ LV_OBJ_CLASS_EDITABLE_INHERIT,
    /* group_def */ LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    /* instance_size */ sizeof(lv_label_t),
    /* theme_inheritable */ LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

extern "C" {

lv_obj_t* lv_label_create(lv_obj_t* parent)
{
    lv_obj_t* obj = lv_obj_class_create_obj(MY_CLASS, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

void lv_label_set_text(lv_obj_t* obj, const char* text)
{
    LV_ASSERT_NULL(obj);
    lv_label_t* l = L(obj);
    // Null keeps the current text and its ownership, and just measures and lays it out again.
    if(text == nullptr) {
        set_text_core(obj, l->text, l->static_txt);
        return;
    }
    if(text == l->text && !l->static_txt) {
        set_text_core(obj, l->text, false);
        return;
    }
    // The copy is made before set_text_core frees the old text, so text may point into the label's
    // own buffer. A static text passed back in is copied too and is owned from then on.
    set_text_core(obj, lv_strdup(text), false);
}

void lv_label_set_text_fmt(lv_obj_t* obj, const char* fmt, ...)
{
    LV_ASSERT(obj != nullptr && fmt != nullptr);
    va_list va;
    va_start(va, fmt);
    va_list copy;
    va_copy(copy, va);
    // The first pass only counts the characters. It works on a copy of va because a va_list cannot
    // be read twice. The old text is still alive during both passes, so it may be one of the
    // arguments.
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    char* buf = static_cast<char*>(lv_malloc((size_t)LV_MAX(n, 0) + 1));
    vsnprintf(buf, (size_t)LV_MAX(n, 0) + 1, fmt, va);
    va_end(va);
    set_text_core(obj, buf, false);
}

// Keeps the pointer without copying, so the buffer must outlive its use by the label. After
// editing it in place, call this again to refresh the cached size.
void lv_label_set_text_static(lv_obj_t* obj, const char* text)
{
    LV_ASSERT_NULL(obj);
    set_text_core(obj, const_cast<char*>(text ? text : ""), true);
}

void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t long_mode)
{
    LV_ASSERT_NULL(obj);
    lv_label_t* l = L(obj);
    if(l->long_mode == long_mode) return;
    l->long_mode = (uint8_t)long_mode;
    // start_scroll compares end values but not playback or delays, so an animation from the old
    // mode is removed before the new one is chosen.
    stop_scroll(obj);
    lv_obj_refresh_self_size(obj);
    refr_text(obj);
}

void lv_label_set_recolor(lv_obj_t* obj, bool en)
{
    LV_ASSERT_NULL(obj);
    lv_label_t* l = L(obj);
    if(l->recolor == (en ? 1 : 0)) return;
    l->recolor = en ? 1 : 0;
    lv_obj_refresh_self_size(obj);
    refr_text(obj);
}

// Gives the full text, not the dotted copy on screen. An owned text is freed by the next change,
// so the pointer should not be kept.
char* lv_label_get_text(const lv_obj_t* obj)
{
    return reinterpret_cast<const lv_label_t*>(obj)->text;
}

lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj)
{
    return (lv_label_long_mode_t) reinterpret_cast<const lv_label_t*>(obj)->long_mode;
}

bool lv_label_get_recolor(const lv_obj_t* obj)
{
    return reinterpret_cast<const lv_label_t*>(obj)->recolor;
}

} // extern "C"
