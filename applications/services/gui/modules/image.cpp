/*
 * Shows a picture in a content-sized widget and puts an error icon in its place when the source
 * cannot be loaded. The record holds the inner LVGL image, which is made in the constructor and
 * deleted with the widget. The no-cache variant drops the cached picture before loading and again
 * in image_free.
 */
#include "image.h"

#include "widget_module_i.h"

using namespace widget_module;

struct Image {
    Widget base;
    lv_obj_t* image;
    /* Its picture is not kept for others once the widget goes (a canvas's, from an upload). */
    bool no_cache;
};

namespace {

void image_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    reinterpret_cast<Image*>(obj)->image = lv_image_create(obj);
}

} // namespace

extern "C" {

const lv_obj_class_t image_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, image_constructor, nullptr,
    nullptr, "widget-image", LV_SIZE_CONTENT, LV_SIZE_CONTENT, Image, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

Image* image_alloc(Widget* parent) {
    return create_as<Image>(&image_lvgl_class, parent);
}

void image_free(Image* instance) {
    lv_obj_t* obj = obj_of(instance);
    const void* src = lv_image_get_src(instance->image);
    // The image owns its path string, so a copy is taken before the delete frees it.
    char* path = instance->no_cache && lv_image_src_get_type(src) == LV_IMAGE_SRC_FILE ?
                     tizo_strdup(static_cast<const char*>(src)) :
                     nullptr;
    lv_obj_delete(obj);
    if(path) {
        lv_image_cache_drop(path);
        tizo_free(path);
    }
}

Widget* image_get_base(Image* instance) {
    obj_of(instance);
    return &instance->base;
}

bool image_set_source(Image* instance, const char* path) {
    obj_of(instance);
    tizo_check(path);
    // LVGL keeps the old source when the new one cannot be read, so it is cleared first; a null
    // source afterwards then means failure.
    lv_image_set_src(instance->image, nullptr);
    lv_image_set_src(instance->image, path);
    if(lv_image_get_src(instance->image)) return true;
    lv_image_set_src(instance->image, error_icon());
    return false;
}

bool image_set_source_no_cache(Image* instance, const char* path) {
    obj_of(instance);
    tizo_check(path);
    lv_image_cache_drop(path);
    // The mark stays on the widget, so a picture set later through image_set_source is dropped at
    // free as well.
    instance->no_cache = true;
    return image_set_source(instance, path);
}

} // extern "C"
