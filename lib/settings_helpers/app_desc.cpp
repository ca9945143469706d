/*
 * Makes, fills, empties and frees the descriptor of one menu row. The descriptor holds its five
 * strings from alloc to free and the calls between change only their contents, so one object can
 * be reset and filled again for another row.
 */
#include "app_desc.h"

#include <core/check.h>
#include <core/memmgr.h>

extern "C" {

SettingsAppDescriptor* settings_app_descriptor_alloc(void) {
    SettingsAppDescriptor* descriptor = static_cast<SettingsAppDescriptor*>(tizo_malloc(sizeof(SettingsAppDescriptor)));
    descriptor->front_title = tizo_string_alloc();
    descriptor->back_title = tizo_string_alloc();
    descriptor->menu_extra = tizo_string_alloc();
    descriptor->front_icon = tizo_string_alloc();
    descriptor->back_icon = tizo_string_alloc();
    descriptor->display_in_menu = true;
    return descriptor;
}

void settings_app_descriptor_reset(SettingsAppDescriptor* descriptor) {
    tizo_check(descriptor);
    tizo_string_reset(descriptor->front_title);
    tizo_string_reset(descriptor->back_title);
    tizo_string_reset(descriptor->menu_extra);
    tizo_string_reset(descriptor->front_icon);
    tizo_string_reset(descriptor->back_icon);
    descriptor->display_in_menu = true;
}

void settings_app_descriptor_free(SettingsAppDescriptor* descriptor) {
    tizo_check(descriptor);
    tizo_string_free(descriptor->front_title);
    tizo_string_free(descriptor->back_title);
    tizo_string_free(descriptor->menu_extra);
    tizo_string_free(descriptor->front_icon);
    tizo_string_free(descriptor->back_icon);
    // The strings go first, as their pointers are read from the descriptor.
    tizo_free(descriptor);
}

// Leaves menu_extra and display_in_menu as they are. A null icon also keeps the previous path, so
// a descriptor filled before needs a reset first if that path must not stay.
void settings_app_descriptor_set(
    SettingsAppDescriptor* descriptor, const char* title, const char* front_icon, const char* back_icon) {
    tizo_check(descriptor && title);
    tizo_string_set_str(descriptor->front_title, title);
    tizo_string_set_str(descriptor->back_title, title);
    if(front_icon) tizo_string_set_str(descriptor->front_icon, front_icon);
    if(back_icon) tizo_string_set_str(descriptor->back_icon, back_icon);
}

} // extern "C"
