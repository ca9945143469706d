// The text-fit check on small scenes of the back display: each kind of fault it names, and the
// texts it must let pass (one that fits, and ones a user reads whole by design).
#include "gui_test_support.h"

#include <lv_label.h>
#include <overlap_fader.h>
#include <snap_image.h>

#include <functional>

using namespace gui_test;

namespace {

// Sets no size, so unless a case changes it the label keeps LVGL's content size and its box
// follows the text. In a flex row the layout places the label, so the x and y given here have no
// effect there.
lv_obj_t* label(lv_obj_t* parent, const char* text, int32_t x, int32_t y) {
    lv_obj_t* l = lv_label_create(parent);
    lv_label_set_text(l, text);
    lv_obj_set_pos(l, x, y);
    return l;
}

/* A bare container that clips what it holds. */
lv_obj_t* box(lv_obj_t* parent, int32_t x, int32_t y, int32_t w, int32_t h) {
    // The cast goes back from an lv_obj_t to the Widget whose obj member it is. It holds only for
    // objects made by the widget code, such as the scene and other boxes, so never pass a plain
    // LVGL label as the parent.
    lv_obj_t* b = &widget_alloc(reinterpret_cast<Widget*>(parent))->obj;
    lv_obj_set_pos(b, x, y);
    lv_obj_set_size(b, w, h);
    // With the flag gone scrolls_to refuses this container, so a text cut here counts as a fault
    // and not as one that scrolling can bring into view.
    lv_obj_remove_flag(b, LV_OBJ_FLAG_SCROLLABLE);
    return b;
}

lv_obj_t* filled(lv_obj_t* parent, int32_t x, int32_t y, int32_t w, int32_t h) {
    lv_obj_t* b = box(parent, x, y, w, h);
    // The opaque background is what makes painted_area return the whole box, so the object counts
    // as covering what was drawn before it. The colour plays no part in the check.
    lv_obj_set_style_bg_opa(b, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(b, lv_color_hex(0x808080), 0);
    return b;
}

struct Case {
    const char* name;
    std::function<void(lv_obj_t* scene)> build;
    // Matched as a part of the message, so the areas and text in the message are free to change
    // with the font.
    const char* fault; /* what the one fault says, or null for none */
};

} // namespace

TEST(TextFit, NamesEachFaultAndPassesTextsReadWhole) {
    const Case cases[] = {
        {"a text that fits", [](lv_obj_t* s) { label(s, "Fits", 10, 10); }, nullptr},
        /* The "r" puts a faint column past its advance, which a box sized to the text cuts. */
        {"the faint fringe past the last letter", [](lv_obj_t* s) { label(s, "Pair", 10, 10); }, nullptr},
        {"cut by its own box",
            [](lv_obj_t* s) {
                lv_obj_t* l = label(s, "Cut short", 10, 10);
                // ink_area measures the text before any clipping, so the ink past the 20 by 8 box
                // is found although clip mode never draws it.
                lv_label_set_long_mode(l, LV_LABEL_LONG_CLIP);
                lv_obj_set_width(l, 20);
                lv_obj_set_height(l, 8);
            },
            "is cut by its box"},
        {"a descender under the bottom of its box",
            [](lv_obj_t* s) {
                lv_obj_t* l = label(s, "gap", 10, 10);
                // Takes only the last three rows off the line, where the tails of "g" and "p" lie.
                // A word without descenders could pass at this height, since ink is compared and
                // not the line box.
                lv_obj_set_height(l, lv_font_get_line_height(lv_obj_get_style_text_font(l, LV_PART_MAIN)) - 3);
            },
            "is cut by its box"},
        {"wraps out of its row",
            [](lv_obj_t* s) {
                // The content height lets the row grow with the wrapped label, so the row does not
                // cut it as well and hide the fault meant here.
                lv_obj_t* row = box(s, 0, 10, 100, LV_SIZE_CONTENT);
                lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
                label(row, "Left", 0, 0);
                // Growing limits the label to what "Left" leaves of the 100 pixels. The text holds
                // no newline and so counts as one paragraph, and a second line is already the
                // fault.
                lv_obj_set_flex_grow(label(row, "A long text beside it", 0, 0), 1);
            },
            "wraps out of its row"},
        {"under an object drawn after it",
            [](lv_obj_t* s) {
                // Children are drawn in the order they are created. The label starts at x 10 and
                // the filled box spans 20 to 49, so the box lands after the label in the walk and
                // covers its later letters.
                label(s, "Covered", 10, 10);
                filled(s, 20, 5, 30, 30);
            },
            "lies under"},
        {"cut by a container that does not scroll",
            [](lv_obj_t* s) { label(box(s, 10, 10, 30, 20), "Wider than the box", 0, 0); }, "is cut by widget"},
        {"an object drawn before it is under it",
            [](lv_obj_t* s) {
                filled(s, 20, 5, 30, 30);
                label(s, "Over", 10, 10);
            },
            nullptr},
        {"a scrolling text passes through its box",
            [](lv_obj_t* s) {
                lv_obj_t* l = label(s, "A long text that scrolls round", 10, 10);
                lv_label_set_long_mode(l, LV_LABEL_LONG_SCROLL_CIRCULAR);
                lv_obj_set_width(l, 40);
            },
            nullptr},
        {"a shortened text ends with dots",
            [](lv_obj_t* s) {
                lv_obj_t* l = label(s, "A long user-given name", 10, 10);
                lv_label_set_long_mode(l, LV_LABEL_LONG_DOT);
                lv_obj_set_width(l, 50);
            },
            nullptr},
        {"a text its layout gives no room",
            [](lv_obj_t* s) {
                lv_obj_t* row = box(s, 0, 10, 100, LV_SIZE_CONTENT);
                lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
                // The row takes its height from its content while the label asks for a share of
                // the row, so neither gives the other a height. The style height is a percentage
                // and not 0, so check_label takes the text as lost and not as hidden.
                lv_obj_set_height(label(row, "Connected", 0, 0), LV_PCT(100));
            },
            "has no room"},
        {"a text that runs on under a widget with an overlap fader at its side",
            [](lv_obj_t* s) {
                label(s, "Runs on and on", 10, 10);
                Widget* menu = reinterpret_cast<Widget*>(filled(s, 50, 0, 40, 30));
                // check_label looks for a fader drawn after the label and starting to the right of
                // its ink before it looks for covering objects. Without the fader the filled menu
                // at x 50 would be reported as lying over the text.
                OverlapFader* fader = overlap_fader_alloc(reinterpret_cast<Widget*>(s));
                widget_set_width(overlap_fader_get_base(fader), 10);
                // LVGL turns set positions and sizes into coordinates only in a layout pass, so
                // this gives the menu its real box before the fader is aligned to it.
                lv_obj_update_layout(s);
                overlap_fader_align_to(fader, menu, OverlapFaderSideLeft);
            },
            nullptr},
        {"a text a style hides by a width of 0",
            [](lv_obj_t* s) { lv_obj_set_style_width(label(s, ">", 10, 10), 0, 0); }, nullptr},
        {"parked wholly outside its window", [](lv_obj_t* s) { label(box(s, 10, 10, 40, 12), "Next", 0, 20); },
            nullptr},
        {"under a light sweep added to it",
            [](lv_obj_t* s) {
                label(s, "Lit", 10, 10);
                lv_obj_set_style_blend_mode(filled(s, 0, 0, 60, 30), LV_BLEND_MODE_ADDITIVE, 0);
            },
            nullptr},
        {"under a snapshot of the display",
            [](lv_obj_t* s) {
                label(s, "Frozen over", 10, 10);
                snap_image_capture_display(snap_image_alloc(reinterpret_cast<Widget*>(s)));
            },
            nullptr},
    };
    TizoTestResult r = run_gui([&](Gui* gui) {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Held from building the scene until it is deleted, so the GUI cannot work on it
            // halfway. That is why the check is called in its _locked form, as text_faults takes
            // the lock itself.
            gui_lock(gui);
            lv_obj_t* scene = box(&main_root(gui, GuiDisplayIdBack)->obj, 0, 0, LV_PCT(100), LV_PCT(100));
            c.build(scene);
            std::vector<std::string> faults = text_faults_locked(gui, GuiDisplayIdBack);
            // Each case starts from an empty root, or its texts would add faults to the next one.
            // The messages are strings of their own and outlive the labels they name.
            lv_obj_delete(scene);
            gui_unlock(gui);
            std::string all;
            for(const std::string& f : faults) all += "\n  " + f;
            if(!c.fault) {
                EXPECT_TRUE(faults.empty()) << all;
                continue;
            }
            // Exactly one fault is wanted: a second one would mean that the scene breaks another
            // rule besides the one it is built for.
            EXPECT_TRUE(faults.size() == 1 && faults[0].find(c.fault) != std::string::npos) << all;
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
}
