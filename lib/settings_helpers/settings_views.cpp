/*
 * Creates and frees the paired front and back widgets of a settings screen: submenus, dialogs or
 * status views. The widgets are made and deleted under the GUI lock, so a caller must not rely on
 * holding it already. For submenus and dialogs just the front widget gets a callback, which turns
 * a choice into an event for the settings frame. The free functions take a null front pointer as
 * nothing to free and clear both pointers, so a repeated free does nothing.
 */
#include "settings_views.h"

namespace {

void on_submenu_item(uint32_t index, void* context) {
    /* GUI thread under gui_lock. */
    settings_frame_send_event(static_cast<SettingsFrame*>(context), index);
}

void on_dialog_option(uint8_t option, void* context) {
    /* GUI thread under gui_lock. */
    SettingsDialogs* dialogs = static_cast<SettingsDialogs*>(context);
    // Option 0 sends events[0]; any other value, 1 or 2 alike, sends events[1], so the index stays
    // within the two entries.
    settings_frame_send_event(dialogs->frame, dialogs->events[option ? 1 : 0]);
}

} // namespace

extern "C" {

void settings_submenus_alloc(SettingsSubmenus* menus, SettingsFrame* frame, const SettingsSubmenuItem* items,
    size_t count, uint32_t selected_id) {
    tizo_check(menus && frame && items);
    gui_lock(frame->gui);
    menus->front = submenu_alloc(frame->front_scene_window);
    menus->back = submenu_alloc(frame->back_scene_window);
    for(size_t i = 0; i < count; i++) {
        // The id is given as the item's index, and the selection below uses the same id, so ids
        // rather than array positions identify the items.
        submenu_add_item(menus->front, items[i].label, items[i].id, on_submenu_item, frame);
        // The back copy has no callback, so a choice is reported once, by the front submenu.
        submenu_add_item(menus->back, items[i].label, items[i].id, nullptr, nullptr);
    }
    submenu_set_selected_item_index(menus->front, selected_id);
    submenu_set_selected_item_index(menus->back, selected_id);
    gui_unlock(frame->gui);
}

void settings_submenus_free(SettingsSubmenus* menus, SettingsFrame* frame) {
    tizo_check(menus && frame);
    if(!menus->front) return;
    gui_lock(frame->gui);
    submenu_free(menus->front);
    submenu_free(menus->back);
    gui_unlock(frame->gui);
    menus->front = nullptr;
    menus->back = nullptr;
}

void settings_dialogs_alloc(SettingsDialogs* dialogs, SettingsFrame* frame, const SettingsDialogSpec* spec) {
    tizo_check(dialogs && frame && spec && spec->front_text && spec->options[0] && spec->options[1]);
    // The callback gets dialogs itself as its context and reads the frame and events from it, so
    // both are filled in before it is registered, and the structure must stay at its address until
    // settings_dialogs_free.
    dialogs->frame = frame;
    dialogs->events[0] = spec->events[0];
    dialogs->events[1] = spec->events[1];
    gui_lock(frame->gui);
    dialogs->front = dialog_alloc(frame->front_scene_window);
    dialog_set_text(dialogs->front, spec->front_text);
    dialog_set_options(dialogs->front, spec->options[0], spec->options[1]);
    dialog_set_option_colors(
        dialogs->front, color_hex_to_rgb(spec->front_colors[0]), color_hex_to_rgb(spec->front_colors[1]));
    dialog_set_callback(dialogs->front, on_dialog_option, dialogs);
    dialogs->back = dialog_alloc(frame->back_scene_window);
    // The back text is optional; without one both displays ask the same question.
    dialog_set_text(dialogs->back, spec->back_text ? spec->back_text : spec->front_text);
    dialog_set_options(dialogs->back, spec->options[0], spec->options[1]);
    gui_unlock(frame->gui);
}

void settings_dialogs_free(SettingsDialogs* dialogs) {
    tizo_check(dialogs);
    if(!dialogs->front) return;
    gui_lock(dialogs->frame->gui);
    dialog_free(dialogs->front);
    dialog_free(dialogs->back);
    gui_unlock(dialogs->frame->gui);
    dialogs->front = nullptr;
    dialogs->back = nullptr;
}

void settings_status_views_alloc(SettingsStatusViews* views, SettingsFrame* frame, const char* front_icon,
    const char* back_icon, const char* header, const char* back_text) {
    tizo_check(views && frame && front_icon && back_icon && header);
    gui_lock(frame->gui);
    views->front = status_view_alloc(frame->front_scene_window);
    status_view_set_icon(views->front, front_icon);
    status_view_set_header(views->front, header);
    views->back = status_view_alloc(frame->back_scene_window);
    status_view_set_icon(views->back, back_icon);
    status_view_set_header(views->back, header);
    // Without a back text the label keeps the empty string that the status view's constructor gave
    // it.
    if(back_text) status_view_set_additional_text(views->back, back_text);
    gui_unlock(frame->gui);
}

void settings_status_views_free(SettingsStatusViews* views, SettingsFrame* frame) {
    tizo_check(views && frame);
    if(!views->front) return;
    gui_lock(frame->gui);
    status_view_free(views->front);
    status_view_free(views->back);
    gui_unlock(frame->gui);
    views->front = nullptr;
    views->back = nullptr;
}

} // extern "C"
