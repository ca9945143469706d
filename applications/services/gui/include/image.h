/* Image: a picture from a file, decoded by the library's image decoders (".image" files and
 * PNG). A file that no decoder takes shows the built-in 9 x 9 error icon. Sized to its content.
 * All calls under gui_lock; a null instance or path is a crash. */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Image Image;

/* Class "widget-image". */
extern const lv_obj_class_t image_lvgl_class;

Image* image_alloc(Widget* parent);
void image_free(Image* instance);
Widget* image_get_base(Image* instance);

/* Shows the file; false (and the error icon) when no decoder took it. */
bool image_set_source(Image* instance, const char* path);
/* The same after dropping the path's decoded copy from the image cache, so a file that changed
 * is read again; the copy is dropped again when the widget is freed, so what an uploaded file
 * decoded to goes with the widget that showed it. */
bool image_set_source_no_cache(Image* instance, const char* path);

#ifdef __cplusplus
}
#endif
