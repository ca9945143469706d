/*
 * Keeps a number within a range and shows it as a bar, a text between two arrows and at most one
 * level image. The struct holds the true value, and the LVGL objects are only its picture: the
 * setters and the key handler change the fields, then slider_view_update redraws everything from
 * them. Keys arrive through the widget's input callback and go to step_by_key, the one place that
 * reports to the owner's callback. LVGL creates and deletes the object through the class
 * constructor and destructor, which also manage the heap memory the struct points to.
 */
#include "slider_view.h"

#include <core/memmgr.h>
#include <widget_module.h>

#include <vector>

using namespace widget_module;

namespace {

struct LevelImage {
    int32_t level;
    lv_obj_t* image;
};

} // namespace

// base must stay the first member: slider_of turns the LVGL object pointer straight into a
// SliderView pointer, which holds only while both share one address.
struct SliderView {
    Widget base;
    lv_obj_t* bar;
    lv_obj_t* left_arrow_label;
    lv_obj_t* value_label;
    lv_obj_t* right_arrow_label;
    lv_obj_t* active_image; /* null: none on show */
    std::vector<LevelImage>* level_images; /* in the order added */
    char* suffix; /* own copy, or null */
    int32_t min_value;
    int32_t max_value;
    int32_t step;
    int32_t value;
    SliderViewCallback callback;
    void* context;
};

namespace {

SliderView* slider_of(lv_obj_t* obj) {
    return reinterpret_cast<SliderView*>(obj);
}

// Redraws every part from the fields, so it is called after any change to them. Both arrows are
// disabled when the range holds a single value.
void slider_view_update(SliderView* slider) {
    lv_bar_set_value(slider->bar, slider->value, LV_ANIM_OFF);
    if(slider->suffix) {
        lv_label_set_text_fmt(slider->value_label, "%ld%s", static_cast<long>(slider->value), slider->suffix);
    } else {
        lv_label_set_text_fmt(slider->value_label, "%ld", static_cast<long>(slider->value));
    }
    lv_obj_set_state(slider->left_arrow_label, LV_STATE_DISABLED, slider->value <= slider->min_value);
    lv_obj_set_state(slider->right_arrow_label, LV_STATE_DISABLED, slider->value >= slider->max_value);
    lv_obj_t* chosen = nullptr;
    // The first match wins, so images must be added from the highest level down. With levels 50
    // then 0, value 60 shows the first and value 20 the second; added as 0 then 50, the image for
    // 0 would be shown for both.
    for(const LevelImage& level : *slider->level_images) {
        if(level.level <= slider->value) {
            chosen = level.image;
            break;
        }
    }
    // Leaves early when the image stays the same, so redrawing of other parts belongs above this
    // line.
    if(chosen == slider->active_image) return;
    if(slider->active_image) lv_obj_add_flag(slider->active_image, LV_OBJ_FLAG_HIDDEN);
    if(chosen) lv_obj_remove_flag(chosen, LV_OBJ_FLAG_HIDDEN);
    slider->active_image = chosen;
}

/* Moves by one step towards the end; false, changing nothing, at that end already. */
bool step_by_key(SliderView* slider, bool up) {
    if(up ? slider->value >= slider->max_value : slider->value <= slider->min_value) return false;
    // Computed in 64 bits, since a value near the int32_t limit plus the step could overflow. The
    // last step may be shorter: in 0 to 100 with step 30, Up from 90 gives 120, clamped to 100,
    // and the callback gets 100.
    int64_t next = static_cast<int64_t>(slider->value) + (up ? slider->step : -slider->step);
    slider->value = static_cast<int32_t>(LV_CLAMP(static_cast<int64_t>(slider->min_value), next,
        static_cast<int64_t>(slider->max_value)));
    slider_view_update(slider);
    if(slider->callback) slider->callback(slider->value, slider->context);
    return true;
}

// False at the end of the range, as for any other key, leaves the event unconsumed for whoever is
// asked next.
bool slider_input(Widget* instance, const InputEvent* event) {
    SliderView* slider = slider_of(&instance->obj);
    if(is_short(event, InputKeyUp)) return step_by_key(slider, true);
    if(is_short(event, InputKeyDown)) return step_by_key(slider, false);
    return false;
}

void slider_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    SliderView* slider = slider_of(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    // LVGL supplies zeroed memory and runs no C++ constructors, so the vector is held by pointer
    // and created here. The zeroing also makes value 0 and leaves suffix, callback and
    // active_image null.
    slider->level_images = new std::vector<LevelImage>();
    // A step of 0 would let the keys be consumed and reported without moving the value.
    slider->step = 1;
    slider->bar = create(&slider_view_bar_lvgl_class, obj);
    // Taken from the new bar so that the fields and the bar agree from the start.
    slider->min_value = lv_bar_get_min_value(slider->bar);
    slider->max_value = lv_bar_get_max_value(slider->bar);
    lv_obj_t* texts = create(&slider_view_text_container_lvgl_class, obj);
    lv_obj_remove_flag(texts, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(texts, LV_FLEX_FLOW_ROW);
    lv_obj_set_style_flex_cross_place(texts, LV_FLEX_ALIGN_CENTER, 0);
    slider->left_arrow_label = create(&slider_view_arrow_label_lvgl_class, texts);
    lv_label_set_text(slider->left_arrow_label, "<");
    slider->value_label = lv_label_create(texts);
    slider->right_arrow_label = create(&slider_view_arrow_label_lvgl_class, texts);
    lv_label_set_text(slider->right_arrow_label, ">");
    widget_set_input_feed_callback(&slider->base, slider_input);
    // Comes last because it uses the bar, all three labels and the vector.
    slider_view_update(slider);
}

// Frees only the plain heap memory. The labels, the bar and the images listed in the vector are
// child objects, which LVGL deletes itself.
void slider_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    SliderView* slider = slider_of(obj);
    delete slider->level_images;
    tizo_free(slider->suffix);
}

void bar_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    /* The filled part is white until a gradient is set. */
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_set_style_bg_color(obj, lv_color_white(), LV_PART_INDICATOR);
}

} // namespace

extern "C" {

// The slider and its parts have classes of their own so that a theme can style each by class; the
// flag keeps LVGL from applying the base class's theme styles to them.
const lv_obj_class_t slider_view_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, slider_constructor,
    slider_destructor, nullptr, "widget-slider-view", LV_PCT(100), LV_PCT(100), SliderView,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

const lv_obj_class_t slider_view_bar_lvgl_class = WIDGET_MODULE_CLASS(&lv_bar_class, bar_constructor, nullptr,
    nullptr, "slider-view-bar", LV_PCT(100), LV_PCT(100), lv_bar_t, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

const lv_obj_class_t slider_view_text_container_lvgl_class = WIDGET_MODULE_CLASS(&lv_obj_class, nullptr, nullptr,
    nullptr, "slider-view-text-container", LV_SIZE_CONTENT, LV_SIZE_CONTENT, lv_obj_t,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

const lv_obj_class_t slider_view_arrow_label_lvgl_class = WIDGET_MODULE_CLASS(&lv_label_class, nullptr, nullptr,
    nullptr, "slider-view-arrow-label", LV_SIZE_CONTENT, LV_SIZE_CONTENT, lv_label_t,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

const lv_obj_class_t slider_view_image_lvgl_class = WIDGET_MODULE_CLASS(&lv_image_class, nullptr, nullptr, nullptr,
    "slider-view-image", LV_SIZE_CONTENT, LV_SIZE_CONTENT, lv_image_t, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

SliderView* slider_view_alloc(Widget* parent) {
    SliderView* slider = create_as<SliderView>(&slider_view_lvgl_class, parent);
    /* A bar with margins (the back display's) spans what is left of the width. */
    int32_t margins = lv_obj_get_style_margin_left(slider->bar, LV_PART_MAIN) +
                      lv_obj_get_style_margin_right(slider->bar, LV_PART_MAIN);
    if(margins > 0) {
        // A new object has no computed size until the layout runs, so the width is read after it.
        // With a content width of 160 and margins of 10 on each side, the bar gets 140.
        lv_obj_update_layout(&slider->base.obj);
        lv_obj_set_width(slider->bar, lv_obj_get_content_width(&slider->base.obj) - margins);
    }
    return slider;
}

void slider_view_free(SliderView* instance) {
    // Deleting the object runs slider_destructor and frees the struct too, so instance must not be
    // used afterwards.
    lv_obj_delete(obj_of(instance));
}

Widget* slider_view_get_base(SliderView* instance) {
    // Called for its check of the instance alone; the result is dropped, here and in the functions
    // below.
    obj_of(instance);
    return &instance->base;
}

void slider_view_set_range(SliderView* instance, int32_t min, int32_t max) {
    obj_of(instance);
    tizo_check(max >= min);
    instance->min_value = min;
    instance->max_value = max;
    instance->value = LV_CLAMP(min, instance->value, max);
    // The bar clamps what it is given to its own range, so it must have the new range before the
    // update passes it the value.
    lv_bar_set_range(instance->bar, min, max);
    slider_view_update(instance);
}

void slider_view_set_step(SliderView* instance, int32_t step) {
    obj_of(instance);
    tizo_check(step > 0);
    // The value is not aligned to the step: at 7 with step 5, Up gives 12.
    instance->step = step;
    slider_view_update(instance);
}

void slider_view_set_value(SliderView* instance, int32_t value) {
    obj_of(instance);
    instance->value = LV_CLAMP(instance->min_value, value, instance->max_value);
    slider_view_update(instance);
}

int32_t slider_view_get_value(SliderView* instance) {
    obj_of(instance);
    return instance->value;
}

void slider_view_set_suffix(SliderView* instance, const char* suffix) {
    obj_of(instance);
    tizo_free(instance->suffix);
    instance->suffix = suffix ? tizo_strdup(suffix) : nullptr;
    slider_view_update(instance);
}

void slider_view_set_bar_gradient(SliderView* instance, Color start, Color end) {
    obj_of(instance);
    lv_obj_t* bar = instance->bar;
    lv_obj_set_style_bg_color(bar, lv_color_make(start.r, start.g, start.b), LV_PART_INDICATOR);
    lv_obj_set_style_bg_grad_color(bar, lv_color_make(end.r, end.g, end.b), LV_PART_INDICATOR);
    lv_obj_set_style_bg_grad_dir(bar, LV_GRAD_DIR_HOR, LV_PART_INDICATOR);
    slider_view_update(instance);
}

void slider_view_add_level_image(SliderView* instance, int32_t level, const char* path) {
    obj_of(instance);
    tizo_check(path);
    lv_obj_t* image = create(&slider_view_image_lvgl_class, &instance->base.obj);
    // Hidden until slider_view_update picks it, so two level images never show together.
    lv_obj_add_flag(image, LV_OBJ_FLAG_HIDDEN);
    lv_image_set_src(image, path);
    // If the image holds no source after the path was set, the error icon takes its place, so the
    // level still shows something.
    if(!lv_image_get_src(image)) lv_image_set_src(image, error_icon());
    instance->level_images->push_back({level, image});
    slider_view_update(instance);
}

// Replaces the earlier callback; null turns reporting off. The context is passed on untouched and
// must stay valid as long as keys can reach the slider.
void slider_view_set_callback(SliderView* instance, SliderViewCallback callback, void* context) {
    obj_of(instance);
    instance->callback = callback;
    instance->context = context;
}

} // extern "C"
