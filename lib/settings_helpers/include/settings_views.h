/* The pairs of widgets the settings applications build on both displays: a submenu whose front
 * copy sends each item's id as a custom event, a yes/no dialog whose front copy sends one of two
 * events, and a pair of status views. Every call takes gui_lock itself (application thread). */
#pragma once

#include <dialog.h>
#include <submenu.h>

#include "settings_frame.h"
#include "status_view.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const char* label;
    uint32_t id; /* the custom event the item sends */
} SettingsSubmenuItem;

typedef struct {
    Submenu* front;
    Submenu* back;
} SettingsSubmenus;

/* Both submenus in the scene windows with the items, the item with selected_id focused (an id no
 * item has leaves the first focused). */
void settings_submenus_alloc(SettingsSubmenus* menus, SettingsFrame* frame, const SettingsSubmenuItem* items,
    size_t count, uint32_t selected_id);
/* Nothing for menus never built. */
void settings_submenus_free(SettingsSubmenus* menus, SettingsFrame* frame);

typedef struct {
    const char* front_text;
    const char* back_text; /* null: the front text */
    const char* options[2];
    uint32_t front_colors[2]; /* 0xRRGGBB of each option on the front while focused */
    uint32_t events[2]; /* the custom event each option sends */
} SettingsDialogSpec;

typedef struct {
    Dialog* front;
    Dialog* back;
    SettingsFrame* frame;
    uint32_t events[2];
} SettingsDialogs;

/* The dialogs live in scene data (the front callback's context is the pair). */
void settings_dialogs_alloc(SettingsDialogs* dialogs, SettingsFrame* frame, const SettingsDialogSpec* spec);
void settings_dialogs_free(SettingsDialogs* dialogs);

typedef struct {
    StatusView* front;
    StatusView* back;
} SettingsStatusViews;

/* Both status views with their icons and header; back_text (may be null) is the back view's
 * additional text. */
void settings_status_views_alloc(SettingsStatusViews* views, SettingsFrame* frame, const char* front_icon,
    const char* back_icon, const char* header, const char* back_text);
void settings_status_views_free(SettingsStatusViews* views, SettingsFrame* frame);

#ifdef __cplusplus
}
#endif
