/* SettingsAppDescriptor: what a settings application tells the settings menu about its row.
 * A settings application's entry function fills one in when called with it (describe mode) and
 * returns at once. */
#pragma once

#include <core/tizo_string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    TizoString* front_title; /* row text on the front menu */
    TizoString* back_title; /* row text on the back menu */
    TizoString* menu_extra; /* short value at the right of the row on both displays; empty: none */
    TizoString* front_icon; /* path of the row icon on the front (".image" or ".anim") */
    TizoString* back_icon; /* path of the row icon on the back */
    bool display_in_menu; /* the row is shown */
} SettingsAppDescriptor;

/* The five strings empty, display_in_menu true. */
SettingsAppDescriptor* settings_app_descriptor_alloc(void);
/* Empties the five strings and sets display_in_menu true again. */
void settings_app_descriptor_reset(SettingsAppDescriptor* descriptor);
void settings_app_descriptor_free(SettingsAppDescriptor* descriptor);

/* Describe mode's usual filling: the same title on both displays and the two icons (either may
 * be null: left empty). */
void settings_app_descriptor_set(
    SettingsAppDescriptor* descriptor, const char* title, const char* front_icon, const char* back_icon);

#ifdef __cplusplus
}
#endif
