/* The check that every text on show can be read whole. It walks a display's layers in the order
 * they are drawn and lays each visible label's text out as the label draws it, down to the
 * pixels its glyphs cover, so a box that is a line too low but holds all the ink is no fault and
 * one row of a descender under the edge is. */
#include "gui_test_support.h"

#include <lv_label.h>
#include <lv_text.h>
#include <overlap_fader.h>
#include <snap_image.h>
#include <widget.h>

#include <climits>
#include <cstdio>

namespace gui_test {

namespace {

const lv_area_t kNothing = {0, 0, -1, -1};

bool is_empty(const lv_area_t& a) {
    return a.x2 < a.x1 || a.y2 < a.y1;
}

void add(lv_area_t* a, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    if(is_empty(*a)) {
        *a = {x1, y1, x2, y2};
        return;
    }
    *a = {LV_MIN(a->x1, x1), LV_MIN(a->y1, y1), LV_MAX(a->x2, x2), LV_MAX(a->y2, y2)};
}

bool is_label(const lv_obj_t* obj) {
    return lv_obj_has_class(obj, &lv_label_class);
}

bool derives_from(const lv_obj_t* obj, const lv_obj_class_t* base) {
    for(const lv_obj_class_t* c = lv_obj_get_class(obj); c; c = c->base_class) {
        if(c == base) return true;
    }
    return false;
}

/* The opacity the object is drawn with, its ancestors' included. */
uint32_t drawn_opa(const lv_obj_t* obj) {
    uint32_t opa = 255;
    for(const lv_obj_t* o = obj; o; o = lv_obj_get_parent(o)) {
        opa = opa * lv_obj_get_style_opa(o, LV_PART_MAIN) / 255;
        opa = opa * lv_obj_get_style_opa_layered(o, LV_PART_MAIN) / 255;
    }
    return opa;
}

/* Added to what lies under it (a light sweep), so it hides nothing; a parent's blend mode applies
 * to the layer its children are drawn in. */
bool lights_over(const lv_obj_t* obj) {
    for(const lv_obj_t* o = obj; o; o = lv_obj_get_parent(o)) {
        if(lv_obj_get_style_blend_mode(o, LV_PART_MAIN) == LV_BLEND_MODE_ADDITIVE) return true;
    }
    return false;
}

/* The picture of a snapshot of the display: it stands for the screen as it was, so what it
 * covers is not on show. */
bool is_snapshot(const lv_obj_t* obj) {
    const lv_obj_t* parent = lv_obj_get_parent(obj);
    return parent && lv_obj_has_class(parent, &snap_image_lvgl_class);
}

bool clips_children(const lv_obj_t* obj) {
    return !lv_obj_has_flag(obj, LV_OBJ_FLAG_OVERFLOW_VISIBLE);
}

bool scroll_mode(const lv_obj_t* label) {
    lv_label_long_mode_t mode = lv_label_get_long_mode(label);
    return mode == LV_LABEL_LONG_SCROLL || mode == LV_LABEL_LONG_SCROLL_CIRCULAR;
}

/* The text the label draws: in dot mode the shortened one. */
const char* shown_text(const lv_obj_t* label) {
    const lv_label_t* l = reinterpret_cast<const lv_label_t*>(label);
    return l->text_shown ? l->text_shown : (l->text ? l->text : "");
}

/* How the label draws its text: the flags and the width it breaks lines at. */
lv_text_flag_t draw_flags(const lv_obj_t* label) {
    uint32_t flag = LV_TEXT_FLAG_NONE;
    if(lv_label_get_recolor(label)) flag |= LV_TEXT_FLAG_RECOLOR;
    if(scroll_mode(label)) flag |= LV_TEXT_FLAG_EXPAND;
    return (lv_text_flag_t)flag;
}

std::vector<lv_text_line_t> lines_of(const lv_obj_t* label) {
    const lv_font_t* font = lv_obj_get_style_text_font(label, LV_PART_MAIN);
    int32_t letter_space = lv_obj_get_style_text_letter_space(label, LV_PART_MAIN);
    int32_t width = lv_obj_get_content_width(label);
    const char* text = shown_text(label);
    std::vector<lv_text_line_t> lines(lv_text_get_lines(text, font, letter_space, width, draw_flags(label), nullptr, 0));
    lv_text_get_lines(text, font, letter_space, width, draw_flags(label), lines.data(), (uint32_t)lines.size());
    return lines;
}

/* Length of the colour command at text[i] ("#rrggbb " opens, any other single '#' closes). */
uint32_t command_length(const char* text, uint32_t i, uint32_t end) {
    if(text[i] != '#' || (i + 1 < end && text[i + 1] == '#')) return 0;
    if(i + 7 >= end || text[i + 7] != ' ') return 1;
    for(uint32_t k = 1; k <= 6; k++) {
        char c = text[i + k];
        if(!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return 1;
    }
    return 8;
}

/* The pixels of a glyph that hold ink, relative to its box; empty for a blank glyph. The faint
 * fringe an antialiased glyph has past its strokes does not count: cut off, it leaves the letter
 * whole (the back font's "r" reaches a column past its advance with a third of a pixel). */
lv_area_t glyph_ink(lv_font_glyph_dsc_t* g) {
    lv_area_t ink = kNothing;
    std::vector<uint8_t> mem((size_t)g->box_w * g->box_h);
    lv_draw_buf_t buf = {};
    buf.data = mem.data();
    buf.data_size = (uint32_t)mem.size();
    buf.header.w = g->box_w;
    buf.header.h = g->box_h;
    buf.header.stride = g->box_w;
    buf.header.cf = LV_COLOR_FORMAT_A8;
    const uint8_t* bmp = static_cast<const uint8_t*>(lv_font_get_glyph_bitmap(g, &buf));
    for(int32_t y = 0; bmp && y < g->box_h; y++) {
        for(int32_t x = 0; x < g->box_w; x++) {
            if(bmp[y * g->box_w + x] >= LV_OPA_50) add(&ink, x, y, x, y);
        }
    }
    lv_font_glyph_release_draw_data(g);
    return ink;
}

/* Where the label's text puts ink on the display: its lines placed in the content box by the
 * alignment, as the label draws them, before any clipping. A scrolling text that overflows its
 * box passes through all of it. */
lv_area_t ink_area(const lv_obj_t* label) {
    lv_area_t content;
    lv_obj_get_content_coords(label, &content);
    const lv_font_t* font = lv_obj_get_style_text_font(label, LV_PART_MAIN);
    int32_t letter_space = lv_obj_get_style_text_letter_space(label, LV_PART_MAIN);
    int32_t line_space = lv_obj_get_style_text_line_space(label, LV_PART_MAIN);
    lv_text_align_t align = lv_obj_get_style_text_align(label, LV_PART_MAIN);
    bool recolor = lv_label_get_recolor(label);
    int32_t cw = lv_area_get_width(&content);
    const char* text = shown_text(label);
    lv_area_t ink = kNothing;
    int32_t y = content.y1;
    for(const lv_text_line_t& line : lines_of(label)) {
        int32_t x = content.x1;
        if(align == LV_TEXT_ALIGN_CENTER) x += (cw - line.width) / 2;
        if(align == LV_TEXT_ALIGN_RIGHT) x += cw - line.width;
        uint32_t i = line.start;
        while(i < line.end) {
            uint32_t skip = recolor ? command_length(text, i, line.end) : 0;
            if(skip > 0) {
                i += skip;
                continue;
            }
            uint32_t cp = lv_text_utf8_next(text, &i);
            if(recolor && cp == '#' && i < line.end && text[i] == '#') i++;
            uint32_t ni = i;
            uint32_t next = ni < line.end ? lv_text_utf8_next(text, &ni) : 0;
            lv_font_glyph_dsc_t g;
            if(!lv_font_get_glyph_dsc(font, &g, cp, next)) continue;
            if(g.box_w > 0 && g.box_h > 0) {
                const lv_font_t* gf = g.resolved_font ? g.resolved_font : font;
                int32_t gx = x + g.ofs_x;
                int32_t gy = y + (gf->line_height - gf->base_line) - g.ofs_y - g.box_h +
                             (font->line_height - gf->line_height) / 2;
                lv_area_t in = glyph_ink(&g);
                if(!is_empty(in)) add(&ink, gx + in.x1, gy + in.y1, gx + in.x2, gy + in.y2);
            }
            x += g.adv_w + letter_space;
        }
        y += font->line_height + line_space;
    }
    if(!is_empty(ink) && scroll_mode(label)) {
        if(ink.x1 < content.x1 || ink.x2 > content.x2) ink.x1 = content.x1, ink.x2 = content.x2;
        if(ink.y1 < content.y1 || ink.y2 > content.y2) ink.y1 = content.y1, ink.y2 = content.y2;
    }
    return ink;
}

bool text_shows(const lv_obj_t* label) {
    return shown_text(label)[0] != '\0' && lv_obj_get_style_text_opa(label, LV_PART_MAIN) > LV_OPA_MIN;
}

/* What the object paints over whatever was drawn before it, before its ancestors clip it. */
lv_area_t painted_area(const lv_obj_t* obj) {
    if(lights_over(obj)) return kNothing;
    if(is_label(obj)) {
        if(!text_shows(obj)) return kNothing;
        lv_area_t content, drawn;
        lv_obj_get_content_coords(obj, &content);
        lv_area_t ink = ink_area(obj);
        return !is_empty(ink) && lv_area_intersect(&drawn, &ink, &content) ? drawn : kNothing;
    }
    bool picture = lv_obj_has_class(obj, &lv_image_class) || derives_from(obj, &lv_qrcode_class) ||
                   derives_from(obj, &lv_canvas_class) || derives_from(obj, &lv_bar_class);
    bool filled = lv_obj_get_style_bg_opa(obj, LV_PART_MAIN) > LV_OPA_MIN ||
                  lv_obj_get_style_border_width(obj, LV_PART_MAIN) > 0;
    if(filled || (picture && lv_obj_get_style_image_opa(obj, LV_PART_MAIN) > LV_OPA_MIN)) return obj->coords;
    return kNothing;
}

/* The area through which the ancestors and the display let the object show. */
lv_area_t window_of(const lv_obj_t* obj, const lv_area_t& screen) {
    lv_area_t w = screen;
    for(const lv_obj_t* p = lv_obj_get_parent(obj); p; p = lv_obj_get_parent(p)) {
        if(clips_children(p) && !lv_area_intersect(&w, &w, &p->coords)) return kNothing;
    }
    return w;
}

struct Painted {
    const lv_obj_t* obj;
    lv_area_t area; /* on the display, clipped */
};

/* One layer in drawing order: what paints where, and the labels whose texts are on show. */
struct Walk {
    std::vector<Painted> painted;
    std::vector<std::pair<const lv_obj_t*, size_t>> labels; /* with their place in painted */
};

void walk(const lv_obj_t* obj, const lv_area_t& screen, Walk* w) {
    if(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN) || drawn_opa(obj) <= LV_OPA_MIN) return;
    if(is_label(obj) && text_shows(obj)) w->labels.push_back({obj, w->painted.size()});
    lv_area_t area = painted_area(obj);
    lv_area_t window = window_of(obj, screen);
    if(!is_empty(area) && !is_empty(window) && lv_area_intersect(&area, &area, &window))
        w->painted.push_back({obj, area});
    for(uint32_t i = 0; i < lv_obj_get_child_count(obj); i++) walk(lv_obj_get_child(obj, (int32_t)i), screen, w);
}

/* A container brings the label into its view: one the keys scroll (a widget given a scroll bar
 * mode), or a list that scrolls to the focused row holding the label. */
bool scrolls_to(const lv_obj_t* container, const lv_obj_t* label, bool vertical) {
    if(!lv_obj_has_flag(container, LV_OBJ_FLAG_SCROLLABLE)) return false;
    if(!(lv_obj_get_scroll_dir(container) & (vertical ? LV_DIR_VER : LV_DIR_HOR))) return false;
    if(derives_from(container, &widget_lvgl_class) && lv_obj_get_scrollbar_mode(container) != LV_SCROLLBAR_MODE_OFF)
        return true;
    for(const lv_obj_t* o = label; o && o != container; o = lv_obj_get_parent(o)) {
        if(lv_obj_has_flag(o, LV_OBJ_FLAG_SCROLL_ON_FOCUS) && lv_obj_get_group(o)) return true;
    }
    return false;
}

std::string describe(const lv_obj_t* obj) {
    std::string name = lv_obj_get_class(obj)->name ? lv_obj_get_class(obj)->name : "object";
    if(is_label(obj)) name += " \"" + std::string(lv_label_get_text(obj)) + "\"";
    return name;
}

std::string area_text(const lv_area_t& a) {
    char buf[64];
    snprintf(buf, sizeof(buf), "(%d,%d)-(%d,%d)", (int)a.x1, (int)a.y1, (int)a.x2, (int)a.y2);
    return buf;
}

void check_label(const lv_obj_t* label, size_t place, const lv_area_t& screen, const Walk& w,
    std::vector<std::string>* faults) {
    std::string name = "\"" + std::string(lv_label_get_text(label)) + "\"";
    lv_area_t content;
    lv_obj_get_content_coords(label, &content);
    if(lv_area_get_width(&content) <= 0 || lv_area_get_height(&content) <= 0) {
        /* A style of no width or height is how a theme hides a text (the back's list cursors);
         * a text left without a size by its layout is lost from the screen. */
        const bool hidden = lv_obj_get_style_width(label, LV_PART_MAIN) == 0 || lv_obj_get_style_height(label, LV_PART_MAIN) == 0;
        if(!hidden && shown_text(label)[0] != '\0') {
            faults->push_back(name + " has no room: its box is " + area_text(content));
        }
        return;
    }
    lv_area_t ink = ink_area(label);
    if(is_empty(ink)) return;
    /* Wholly out of the window its containers and the display give it, the text is not on show:
     * scrolled out of view, it comes back into a view that the rest has been checked for; parked
     * outside it (a rolling counter's other number), it is not shown at all. */
    lv_area_t window = window_of(label, screen), shown;
    if(!lv_area_intersect(&shown, &ink, &window)) return;
    if(!lv_area_is_in(&ink, &content, 0)) {
        faults->push_back(name + " is cut by its box: its ink takes " + area_text(ink) + ", the box " + area_text(content));
        return;
    }
    const lv_obj_t* parent = lv_obj_get_parent(label);
    if(parent && lv_obj_get_style_layout(parent, LV_PART_MAIN) == LV_LAYOUT_FLEX &&
        lv_obj_get_style_flex_flow(parent, LV_PART_MAIN) == LV_FLEX_FLOW_ROW) {
        size_t paragraphs = 1;
        for(const char* c = shown_text(label); *c; c++) paragraphs += *c == '\n';
        size_t lines = lines_of(label).size();
        if(lines > paragraphs) {
            faults->push_back(name + " wraps out of its row: " + std::to_string(lines) + " lines for " +
                              std::to_string(paragraphs));
            return;
        }
    }
    lv_area_t seen = ink;
    for(const lv_obj_t* p = parent; p; p = lv_obj_get_parent(p)) {
        if(!clips_children(p)) continue;
        lv_area_t inside;
        lv_area_intersect(&inside, &seen, &p->coords);
        bool cut_ver = inside.y1 != seen.y1 || inside.y2 != seen.y2;
        bool cut_hor = inside.x1 != seen.x1 || inside.x2 != seen.x2;
        if((cut_ver && !scrolls_to(p, label, true)) || (cut_hor && !scrolls_to(p, label, false))) {
            faults->push_back(name + " at " + area_text(seen) + " is cut by " + describe(p) + " at " + area_text(p->coords));
            return;
        }
        seen = inside;
    }
    if(!lv_area_is_in(&seen, &screen, 0)) {
        faults->push_back(name + " at " + area_text(seen) + " is cut by the edge of the display");
        return;
    }
    /* A text that runs on under a widget with an overlap fader at its side fades out there on
     * purpose (the clock's time beside the start menu): its start is read. */
    for(size_t i = place; i < w.painted.size(); i++) {
        lv_area_t over;
        if(lv_obj_has_class(w.painted[i].obj, &overlap_fader_lvgl_class) &&
            lv_area_intersect(&over, &w.painted[i].area, &seen) && w.painted[i].area.x1 > seen.x1) {
            return;
        }
    }
    for(size_t i = place; i < w.painted.size(); i++) {
        lv_area_t over;
        if(w.painted[i].obj == label || !lv_area_intersect(&over, &w.painted[i].area, &seen)) continue;
        if(is_snapshot(w.painted[i].obj)) return;
        faults->push_back(name + " at " + area_text(seen) + " lies under " + describe(w.painted[i].obj) + " at " +
                          area_text(w.painted[i].area));
        return;
    }
}

} // namespace

std::vector<std::string> text_faults_locked(Gui* gui, GuiDisplayId display) {
    std::vector<std::string> faults;
    lv_display_t* disp = gui->displays[display].lv_display;
    const lv_area_t screen = {0, 0, lv_display_get_horizontal_resolution(disp) - 1,
        lv_display_get_vertical_resolution(disp) - 1};
    lv_obj_t* roots[] = {lv_display_get_layer_bottom(disp), lv_display_get_screen_active(disp),
        lv_display_get_layer_top(disp), lv_display_get_layer_sys(disp)};
    for(lv_obj_t* root : roots) {
        if(!root) continue;
        lv_obj_update_layout(root);
        /* Each layer is a picture of its own: one drawn over another covers it on purpose. */
        Walk w;
        walk(root, screen, &w);
        for(const auto& [label, place] : w.labels) check_label(label, place, screen, w, &faults);
    }
    return faults;
}

std::vector<std::string> text_faults(Gui* gui, GuiDisplayId display) {
    gui_lock(gui);
    std::vector<std::string> faults = text_faults_locked(gui, display);
    gui_unlock(gui);
    return faults;
}

void expect_texts_fit(Gui* gui, GuiDisplayId display) {
    std::string all;
    for(const std::string& f : text_faults(gui, display)) all += "\n  " + f;
    if(!all.empty())
        ADD_FAILURE() << "texts on the " << (display == GuiDisplayIdFront ? "front" : "back") << " that cannot be read:" << all;
}

void expect_texts_fit(Gui* gui) {
    expect_texts_fit(gui, GuiDisplayIdFront);
    expect_texts_fit(gui, GuiDisplayIdBack);
}

} // namespace gui_test
