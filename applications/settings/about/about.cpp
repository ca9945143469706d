/* About's entry (describe or run) and its scenes: the menu, the two text pages and the
 * regulatory page. Each page pushes its location on the navigation bar and pops it on Back. */
#include "about_i.h"

#include <app_desc.h>
#include <core/memmgr.h>

namespace {

constexpr const char* kInfoFront = "/ext/apps_assets/settings/images/info_front_7x7.image";
// The order here is the order of the marks in the row. The compliance page's loop and images[5]
// both use the fixed size 5, so a mark added or removed changes all three.
const char* const kMarks[5] = {
    "/ext/apps_assets/about/images/about_fcc_back_24x24.image",
    "/ext/apps_assets/about/images/about_ce_back_24x24.image",
    "/ext/apps_assets/about/images/about_uk_back_24x24.image",
    "/ext/apps_assets/about/images/about_dispose_back_24x24.image",
    "/ext/apps_assets/about/images/about_rohs_back_24x24.image",
};

// Names about_scenes before its definition further down, which works through the extern
// declaration in about_i.h.
const SettingsFrameConfig kConfig = {
    "about", 4, about_scenes, AboutSceneIdCount, "ABOUT DEVICE", nullptr, true, false, nullptr,
};

About* app_of(void* context) {
    return static_cast<About*>(context);
}

// The cast is unchecked: T must be the type whose size the scene's Scene entry gives. General and
// Firmware are both typedefs of AboutSceneText, which is why the text helpers can use that one
// type for either.
template <typename T>
T* data_of(About* app, AboutSceneId scene) {
    return static_cast<T*>(scene_manager_get_scene_data(app->frame.scene_manager, scene));
}

// Both callers hold the GUI lock around this call. With colour formatting on, "#" in the text
// opens or closes a colour run, so text from outside has to double it first. The full width gives
// the wrapping its limit.
Label* colour_label(Widget* parent, const char* text) {
    Label* label = label_alloc(parent);
    widget_set_width(label_get_base(label), LV_PCT(100));
    label_set_long_content_mode(label, LabelLongContentModeWrap, 0);
    label_set_inline_text_color_formatting(label, true);
    label_set_text(label, text);
    return label;
}

/* Back on a page: its location goes and the menu comes back. */
bool page_event(const SceneManagerEvent* event, void* context) {
    About* app = app_of(context);
    if(event->type != SceneManagerEventTypeBack) return false;
    // Balances the push made by the menu's event handler when the page was opened; without it the
    // bar would keep the page's name over the menu.
    settings_frame_pop_location(&app->frame);
    scene_manager_previous_scene(app->frame.scene_manager);
    return true;
}

// The event values double as indexes into kLocations and kScenes below, so a new item needs an
// entry in both and a wider range check.
const SettingsSubmenuItem kItems[] = {
    {"General", AboutEventGeneral},
    {"Firmware", AboutEventFirmware},
    {"Compliance Info", AboutEventCompliance},
};

void about_scene_main_on_enter(void* context) {
    About* app = app_of(context);
    AboutSceneMain* data = data_of<AboutSceneMain>(app, AboutSceneIdMain);
    // menu_index holds the event of the last choice. The exit handler frees the menus but leaves
    // this field alone, so a menu rebuilt after a page starts from that choice.
    settings_submenus_alloc(&data->menus, &app->frame, kItems, COUNT_OF(kItems), data->menu_index);
}

bool about_scene_main_on_event(const SceneManagerEvent* event, void* context) {
    About* app = app_of(context);
    AboutSceneMain* data = data_of<AboutSceneMain>(app, AboutSceneIdMain);
    if(event->type == SceneManagerEventTypeBack) {
        settings_frame_return_to_menu(&app->frame);
        return false;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    data->menu_index = event->event;
    // Slot 0 is a filler because events start at 1: event 2 picks "FIRMWARE" and
    // AboutSceneIdFirmware.
    static const char* const kLocations[] = {nullptr, "GENERAL", "FIRMWARE", "COMPLIANCE INFO"};
    static const AboutSceneId kScenes[] = {AboutSceneIdMain, AboutSceneIdGeneral, AboutSceneIdFirmware,
        AboutSceneIdCompliance};
    // Guards the two table lookups: 0 or 4 returns false here, and 4 would read past their ends.
    if(event->event < AboutEventGeneral || event->event > AboutEventCompliance) return false;
    scene_manager_next_scene(app->frame.scene_manager, kScenes[event->event]);
    settings_frame_push_location(&app->frame, kLocations[event->event]);
    return true;
}

void about_scene_main_on_exit(void* context) {
    About* app = app_of(context);
    settings_submenus_free(&data_of<AboutSceneMain>(app, AboutSceneIdMain)->menus, &app->frame);
}

// Shared by General and Firmware; make supplies the only difference. The text is built before the
// lock is taken, so the GUI isn't held up by the record and version lookups. One string then feeds
// a label on each screen, front first, as info[] expects.
void text_enter(About* app, AboutSceneId scene, void (*make)(TizoString*)) {
    AboutSceneText* data = data_of<AboutSceneText>(app, scene);
    data->text = tizo_string_alloc();
    make(data->text);
    Widget* windows[2] = {app->frame.front_scene_window, app->frame.back_scene_window};
    gui_lock(app->frame.gui);
    for(int i = 0; i < 2; i++) {
        widget_set_scrollbar_mode(windows[i], WidgetScrollBarModeAuto);
        data->info[i] = colour_label(windows[i], tizo_string_get_cstr(data->text));
    }
    gui_unlock(app->frame.gui);
}

void text_exit(About* app, AboutSceneId scene) {
    AboutSceneText* data = data_of<AboutSceneText>(app, scene);
    Widget* windows[2] = {app->frame.front_scene_window, app->frame.back_scene_window};
    gui_lock(app->frame.gui);
    for(int i = 0; i < 2; i++) {
        label_free(data->info[i]);
        // The windows belong to the frame and outlive the page, so the scrollbar mode and scroll
        // position are put back; otherwise the next scene would open scrolled to where this one
        // was left.
        widget_set_scrollbar_mode(windows[i], WidgetScrollBarModeOff);
        lv_obj_scroll_to_y(&windows[i]->obj, 0, LV_ANIM_OFF);
    }
    gui_unlock(app->frame.gui);
    // Freed only once both labels are gone, so no label can outlive the string it was given.
    tizo_string_free(data->text);
    *data = {};
}

void about_scene_general_on_enter(void* context) {
    text_enter(app_of(context), AboutSceneIdGeneral, about_device_text);
}
void about_scene_general_on_exit(void* context) {
    text_exit(app_of(context), AboutSceneIdGeneral);
}
void about_scene_firmware_on_enter(void* context) {
    text_enter(app_of(context), AboutSceneIdFirmware, about_firmware_text);
}
void about_scene_firmware_on_exit(void* context) {
    text_exit(app_of(context), AboutSceneIdFirmware);
}

// The front screen only points the user to the back one, where a column stacks the product
// details, the row of marks and the message. Creation order is display order, which is why the
// details and the message are separate labels with the row made between them.
void about_scene_compliance_on_enter(void* context) {
    About* app = app_of(context);
    AboutSceneCompliance* data = data_of<AboutSceneCompliance>(app, AboutSceneIdCompliance);
    data->compliance_info_str = tizo_string_alloc();
    data->compliance_message_str = tizo_string_alloc();
    about_compliance_texts(data->compliance_info_str, data->compliance_message_str);
    gui_lock(app->frame.gui);
    data->front_status_view = status_view_alloc(app->frame.front_scene_window);
    status_view_set_icon(data->front_status_view, kInfoFront);
    status_view_set_header(data->front_status_view, "Look at back\nscreen");
    data->info_flex = flex_layout_alloc(app->frame.back_scene_window, FlexLayoutTypeColumn);
    flex_layout_set_spacing(data->info_flex, 3);
    Widget* column = flex_layout_get_base(data->info_flex);
    // The column scrolls here, not the window as on the text pages, so this setting goes away with
    // the column and the exit handler has nothing to restore.
    widget_set_scrollbar_mode(column, WidgetScrollBarModeAuto);
    data->compliance_info_label = colour_label(column, tizo_string_get_cstr(data->compliance_info_str));
    data->images_flex = flex_layout_alloc(column, FlexLayoutTypeRow);
    widget_set_height_content(flex_layout_get_base(data->images_flex));
    for(int i = 0; i < 5; i++) {
        data->images[i] = image_alloc(flex_layout_get_base(data->images_flex));
        image_set_source(data->images[i], kMarks[i]);
        widget_set_size_content(image_get_base(data->images[i]));
        // An equal grow factor of 1 gives the five marks the same share of the row's width.
        flex_layout_set_child_widget_grow(data->images_flex, image_get_base(data->images[i]), 1);
    }
    data->compliance_message_label = colour_label(column, tizo_string_get_cstr(data->compliance_message_str));
    gui_unlock(app->frame.gui);
}

void about_scene_compliance_on_exit(void* context) {
    About* app = app_of(context);
    AboutSceneCompliance* data = data_of<AboutSceneCompliance>(app, AboutSceneIdCompliance);
    gui_lock(app->frame.gui);
    status_view_free(data->front_status_view);
    // The labels, the row and the images all sit beneath this column, so this one call is the
    // release for the whole back screen; the strings follow after the lock is dropped.
    flex_layout_free(data->info_flex);
    gui_unlock(app->frame.gui);
    tizo_string_free(data->compliance_info_str);
    tizo_string_free(data->compliance_message_str);
    *data = {};
}

// The last field sizes the scene's data and must match the type its handlers ask data_of for. The
// three pages share page_event, as Back is all they handle.
const Scene about_scene_main = {about_scene_main_on_enter, about_scene_main_on_exit, about_scene_main_on_event, sizeof(AboutSceneMain)};
const Scene about_scene_general = {about_scene_general_on_enter, about_scene_general_on_exit, page_event, sizeof(AboutSceneGeneral)};
const Scene about_scene_firmware = {about_scene_firmware_on_enter, about_scene_firmware_on_exit, page_event, sizeof(AboutSceneFirmware)};
const Scene about_scene_compliance = {about_scene_compliance_on_enter, about_scene_compliance_on_exit, page_event, sizeof(AboutSceneCompliance)};

} // namespace

// Indexed by AboutSceneId, so the order must follow the enum: 0 main, 1 general, 2 firmware, 3
// compliance.
const SceneArray about_scenes[AboutSceneIdCount] = {&about_scene_main, &about_scene_general, &about_scene_firmware, &about_scene_compliance};

// A non-null arg asks only for the name and icons: the descriptor is filled and nothing is
// allocated. With null the application itself runs.
extern "C" int32_t about_entry(void* arg) {
    if(arg) {
        settings_app_descriptor_set(static_cast<SettingsAppDescriptor*>(arg), "About",
            "/ext/apps_assets/about/images/info_front_8x8.image", "/ext/apps_assets/about/images/info_back_11x11.image");
        return 0;
    }
    About* app = static_cast<About*>(tizo_malloc(sizeof(About)));
    settings_frame_alloc(&app->frame, &kConfig, app);
    // The menu is entered before the run call, so the frame has a scene to show from the start.
    scene_manager_next_scene(app->frame.scene_manager, AboutSceneIdMain);
    settings_frame_run(&app->frame);
    // The frame is embedded in the About instance, so it is torn down before that memory is
    // released.
    settings_frame_free(&app->frame);
    tizo_free(app);
    return 0;
}
