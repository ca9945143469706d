/* The time settings: a menu of two items (zone and format, each with its value), the zone list
 * and the format selector. Widget callbacks (GUI thread) only store a value and queue an event;
 * every time service call is made on the application thread. */
#include "time_settings.h"

#include <app_desc.h>
#include <core/memmgr.h>
#include <datetime.h>
#include <settings_frame.h>
#include <submenu.h>
#include <time_service.h>
#include <tizo_hal_rtc.h>
#include <var_item_list.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#define TZ_TAG "TZ_SCENE"
#define TAG "TimeSettings"

namespace {

// The values are also the positions in time_settings_scenes, so the two must be kept in the same
// order.
typedef enum : uint32_t {
    TimeSceneMenu = 0,
    TimeSceneTimezone = 1,
    TimeSceneFormat = 2,
    TimeSceneCount = 3,
} TimeSceneId;

// One number serves as the item's index in the submenu, as the event its callback sends and as the
// value kept in the scene data for focusing.
typedef enum : uint32_t {
    IdxTimeZone = 0,
    IdxTimeFormat = 1,
} MenuId;

/* A zone's event is its index in the list from here up, clear of the menu's ids: a second Ok on
 * the menu, still queued as the list opens, is not taken for a zone. */
constexpr uint32_t kZoneEventBase = 0x100;
/* The format scene's one event: its value is in the scene data. */
constexpr uint32_t kEventFormatChanged = 1;

// The order is relied on elsewhere: 1 is the 12-hour format in format_name, in the value the
// selector gives and in the format scene's handler.
const char* const kFormatNames[] = {"24h", "12h"};

typedef struct {
    SettingsFrame frame; /* first: the scenes' context is the instance */
    Time* time;
} TimeSettingsApp;

// Leaving the scene frees the submenus but does not touch the selected item, so it is still known
// when the menu is built again.
typedef struct {
    Submenu* submenus[2]; /* front, back */
    uint32_t selected; /* the item chosen last, focused again on return */
} SettingsSceneMenu;

// The list lives as long as the scene is open, because an event carries only an index into it.
typedef struct {
    Submenu* submenus[2];
    TzutilTzInfoList list;
} SettingsSceneTimezone;

// The atomic passes the value from the GUI thread to the application thread; the event that goes
// with it only says that there is something to read.
typedef struct {
    VarItemList* lists[2];
    std::atomic<uint8_t> format; /* TimeSettingTimeFormat; written on the GUI thread */
} SettingsSceneFormat;

TimeSettingsApp* app_of(void* context) {
    return static_cast<TimeSettingsApp*>(context);
}

// The caller must name the type that belongs to the scene: the cast is unchecked, and only the
// size given in the scene's table entry ties the two together.
template <typename T>
T* data_of(TimeSettingsApp* app, TimeSceneId scene) {
    return static_cast<T*>(scene_manager_get_scene_data(app->frame.scene_manager, scene));
}

DateTime clock_now() {
    DateTimeMs now;
    tizo_hal_rtc_get_datetime(&now);
    return now.dt;
}

// Any value other than the 12-hour one is shown as "24h".
const char* format_name(TimeSettingTimeFormat format) {
    return format == TimeSettingTimeFormat12h ? kFormatNames[1] : kFormatNames[0];
}

// Serves both submenu scenes: the item's index is sent on as the event, and each scene's handler
// tells from its range whether the event is its own.
void on_item(uint32_t index, void* context) {
    /* GUI thread under gui_lock. */
    settings_frame_send_event(&app_of(context)->frame, index);
}

// Takes the array by reference so that its length is part of the type, and clears each pointer so
// that no freed submenu stays in the scene data.
void free_submenus(TimeSettingsApp* app, Submenu* (&submenus)[2]) {
    gui_lock(app->frame.gui);
    for(Submenu*& submenu : submenus) {
        submenu_free(submenu);
        submenu = nullptr;
    }
    gui_unlock(app->frame.gui);
}

// Reads the settings and the clock anew on each entry, so a zone or format chosen in another scene
// shows on return. All texts are finished before gui_lock is taken, so the GUI does not wait for
// the service or the zone lookup.
void time_scene_menu_on_enter(void* context) {
    TimeSettingsApp* app = app_of(context);
    SettingsSceneMenu* data = data_of<SettingsSceneMenu>(app, TimeSceneMenu);
    TimeSettingsV1 settings;
    time_get_settings(app->time, &settings);
    const DateTime now = clock_now();
    utz_offset_t offset;
    // Gives the letters for the offset in force on this date. For a formatter such as "CE%sT", the
    // letter "S" gives "CEST" and no letters give "CET".
    const char* letters = utz_get_current_offset(&settings.timezone, &now, &offset);
    /* The zone's formatter with the letters in force put for its "%s", cut to 7 characters. */
    TizoString* abbr_text = tizo_string_alloc_set_str(settings.timezone.abrev_formatter ? settings.timezone.abrev_formatter : "");
    tizo_string_replace_str(abbr_text, "%s", letters ? letters : "", 0);
    // Seven characters and the terminator, matching the width of the "%7.7s" fields below.
    char abbr[8];
    snprintf(abbr, sizeof(abbr), "%s", tizo_string_get_cstr(abbr_text));
    tizo_string_free(abbr_text);
    const char* format = format_name(settings.time_format);

    char zone_front[18];
    char zone_back[26];
    char format_front[19];
    char format_back[25];
    // The field is at least and at most 7 wide, so the text has a fixed length: 9 for the label, 7
    // for the value and 1 for ">", which with the terminator fills the 18 bytes. "CEST" comes out
    // as "Time zone   CEST>".
    snprintf(zone_front, sizeof(zone_front), "Time zone%7.7s>", abbr);
    /* The blanks pad for a fixed-width font; the back's is proportional and wider, and ten of
     * them wrapped the item onto a second row. */
    snprintf(zone_back, sizeof(zone_back), "Time zone %7.7s>", abbr);
    // Counted the same way: 11 for the label, 6 for the value, 1 for ">" and the terminator make
    // 19.
    snprintf(format_front, sizeof(format_front), "Time format%6.6s>", format);
    snprintf(format_back, sizeof(format_back), "Time format%6.6s>", format);

    Widget* windows[2] = {app->frame.front_scene_window, app->frame.back_scene_window};
    const char* zone_texts[2] = {zone_front, zone_back};
    const char* format_texts[2] = {format_front, format_back};
    gui_lock(app->frame.gui);
    for(int i = 0; i < 2; i++) {
        data->submenus[i] = submenu_alloc(windows[i]);
        /* Only the front copy reports, so one choice is one event. */
        submenu_add_item(data->submenus[i], zone_texts[i], IdxTimeZone, i == 0 ? on_item : nullptr, i == 0 ? app : nullptr);
        submenu_add_item(
            data->submenus[i], format_texts[i], IdxTimeFormat, i == 0 ? on_item : nullptr, i == 0 ? app : nullptr);
        // Done on both copies, so that front and back start on the same item.
        submenu_set_selected_item_index(data->submenus[i], data->selected);
    }
    gui_unlock(app->frame.gui);
}

bool time_scene_menu_on_event(const SceneManagerEvent* event, void* context) {
    TimeSettingsApp* app = app_of(context);
    // This is the first scene, so Back leaves for the settings menu instead of going to a previous
    // scene.
    if(event->type == SceneManagerEventTypeBack) {
        settings_frame_return_to_menu(&app->frame);
        return false;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    // Lets through only the two item numbers, so an event left over from a zone row, which is
    // 0x100 or more, opens nothing.
    if(event->event != IdxTimeZone && event->event != IdxTimeFormat) return false;
    // Kept before the next scene opens, so that coming back focuses the item just used.
    data_of<SettingsSceneMenu>(app, TimeSceneMenu)->selected = event->event;
    scene_manager_next_scene(app->frame.scene_manager, event->event == IdxTimeZone ? TimeSceneTimezone : TimeSceneFormat);
    return true;
}

void time_scene_menu_on_exit(void* context) {
    TimeSettingsApp* app = app_of(context);
    free_submenus(app, data_of<SettingsSceneMenu>(app, TimeSceneMenu)->submenus);
}

// Compiles the list for the present date, because a zone's offset, and with it its place in the
// order, can change with the season. The rows are added in list order, so a row's index is also
// its entry's index until the scene is left.
void time_scene_timezone_on_enter(void* context) {
    TimeSettingsApp* app = app_of(context);
    SettingsSceneTimezone* data = data_of<SettingsSceneTimezone>(app, TimeSceneTimezone);
    TimeSettingsV1 settings;
    time_get_settings(app->time, &settings);
    const DateTime now = clock_now();
    data->list = tzutil_compile_zone_list(&now);
    // If the stored zone has no name or is not in the list, the first row gets the focus.
    uint32_t selected = 0;
    for(size_t i = 0; i < data->list.count; i++) {
        if(settings.timezone.name && strcmp(data->list.entries[i].name, settings.timezone.name) == 0) {
            selected = static_cast<uint32_t>(i);
            break;
        }
    }
    settings_frame_push_location(&app->frame, "TIME ZONE");
    Widget* windows[2] = {app->frame.front_scene_window, app->frame.back_scene_window};
    gui_lock(app->frame.gui);
    // Both displays are filled under one lock, so neither is drawn with only part of the list.
    for(int i = 0; i < 2; i++) data->submenus[i] = submenu_alloc(windows[i]);
    for(size_t index = 0; index < data->list.count; index++) {
        const TzutilTzInfo& entry = data->list.entries[index];
        char offset[DATETIME_OFFSET_TEXT_SIZE];
        datetime_format_offset(entry.offset, offset, sizeof(offset));
        // A longer text would be cut by snprintf; the choice does not suffer, as it goes by the
        // index.
        char text[64];
        snprintf(text, sizeof(text), "UTC%s, %s", offset, entry.name);
        // Both copies get the same ids, so one value focuses the same row on each, though only the
        // front one reports.
        const uint32_t id = kZoneEventBase + static_cast<uint32_t>(index);
        submenu_add_item(data->submenus[0], text, id, on_item, app);
        submenu_add_item(data->submenus[1], text, id, nullptr, nullptr);
    }
    for(Submenu* submenu : data->submenus) submenu_set_selected_item_index(submenu, kZoneEventBase + selected);
    gui_unlock(app->frame.gui);
}

// Reads the current settings first and replaces only the zone, so the time format goes back to the
// service unchanged. A name missing from the database is logged and nothing is sent; a failed save
// is also shown to the user.
void store_zone(TimeSettingsApp* app, const char* name) {
    TIZO_LOG_D(TZ_TAG, "Selected: %s", name);
    TimeSettingsV1 settings;
    time_get_settings(app->time, &settings);
    if(!utz_get_zone_by_name(name, &settings.timezone)) {
        TIZO_LOG_E(TZ_TAG, "Error setting timezone");
    } else if(!time_set_settings(app->time, &settings)) {
        TIZO_LOG_E(TZ_TAG, "Error setting timezone");
        settings_frame_report_not_saved(&app->frame);
    }
}

bool time_scene_timezone_on_event(const SceneManagerEvent* event, void* context) {
    TimeSettingsApp* app = app_of(context);
    SettingsSceneTimezone* data = data_of<SettingsSceneTimezone>(app, TimeSceneTimezone);
    if(event->type == SceneManagerEventTypeBack) {
        scene_manager_previous_scene(app->frame.scene_manager);
        return true;
    }
    // The lower bound is tested first, so the subtraction cannot wrap round. With 100 zones the
    // accepted events are 0x100 to 0x163.
    if(event->type != SceneManagerEventTypeCustom || event->event < kZoneEventBase ||
       event->event - kZoneEventBase >= data->list.count) {
        return false;
    }
    // Must come before the return to the previous scene, whose exit handler frees the list that
    // the entry is in.
    store_zone(app, data->list.entries[event->event - kZoneEventBase].name);
    scene_manager_previous_scene(app->frame.scene_manager);
    return true;
}

// Undoes the entry: the location it pushed, the two submenus and the compiled list. The empty list
// left behind has a count of zero, so no index fits it.
void time_scene_timezone_on_exit(void* context) {
    TimeSettingsApp* app = app_of(context);
    SettingsSceneTimezone* data = data_of<SettingsSceneTimezone>(app, TimeSceneTimezone);
    settings_frame_pop_location(&app->frame);
    free_submenus(app, data->submenus);
    tzutil_info_list_free(&data->list);
    data->list = {};
}

void on_format(VarItem* item, void* context) {
    /* GUI thread under gui_lock: the time service is asked on the application thread, never
     * here, where waiting for it would hold up every display. */
    TimeSettingsApp* app = app_of(context);
    // The value is stored before the event is queued, so the handler finds this value or a newer
    // one.
    data_of<SettingsSceneFormat>(app, TimeSceneFormat)->format.store(static_cast<uint8_t>(var_item_get_value(item)));
    settings_frame_send_event(&app->frame, kEventFormatChanged);
}

// The service's format is put in the atomic before the selector exists, so the scene data holds a
// valid value from the start.
void time_scene_format_on_enter(void* context) {
    TimeSettingsApp* app = app_of(context);
    SettingsSceneFormat* data = data_of<SettingsSceneFormat>(app, TimeSceneFormat);
    TimeSettingsV1 settings;
    time_get_settings(app->time, &settings);
    const uint8_t format = settings.time_format == TimeSettingTimeFormat12h ? 1 : 0;
    data->format.store(format);
    settings_frame_push_location(&app->frame, "TIME FORMAT");
    Widget* windows[2] = {app->frame.front_scene_window, app->frame.back_scene_window};
    gui_lock(app->frame.gui);
    // The list on the back shows the same value but has no callback, so a change is reported once.
    for(int i = 0; i < 2; i++) {
        data->lists[i] = var_item_list_alloc(windows[i]);
        VarItem* selector = var_item_list_add_selector(data->lists[i], "Time format", nullptr, kFormatNames,
            COUNT_OF(kFormatNames), i == 0 ? on_format : nullptr, i == 0 ? app : nullptr);
        var_item_set_value(selector, format);
    }
    gui_unlock(app->frame.gui);
}

bool time_scene_format_on_event(const SceneManagerEvent* event, void* context) {
    TimeSettingsApp* app = app_of(context);
    if(event->type == SceneManagerEventTypeBack) {
        scene_manager_previous_scene(app->frame.scene_manager);
        return true;
    }
    if(event->type != SceneManagerEventTypeCustom || event->event != kEventFormatChanged) return false;
    TimeSettingsV1 settings;
    time_get_settings(app->time, &settings);
    // Takes the latest value, not one per event. If the user goes from 24h to 12h and back before
    // the first event is handled, both events read 24h.
    const TimeSettingTimeFormat format = data_of<SettingsSceneFormat>(app, TimeSceneFormat)->format.load() == 1 ?
                                             TimeSettingTimeFormat12h :
                                             TimeSettingTimeFormat24h;
    // Equal values are not saved, so events left over from quick changes cost no further write.
    if(settings.time_format != format) {
        settings.time_format = format;
        if(!time_set_settings(app->time, &settings)) {
            TIZO_LOG_E(TAG, "Error setting time format");
            settings_frame_report_not_saved(&app->frame);
        }
    }
    return true;
}

// Takes the location off again and frees both lists under gui_lock, as they hang in windows the
// GUI may be drawing.
void time_scene_format_on_exit(void* context) {
    TimeSettingsApp* app = app_of(context);
    SettingsSceneFormat* data = data_of<SettingsSceneFormat>(app, TimeSceneFormat);
    settings_frame_pop_location(&app->frame);
    gui_lock(app->frame.gui);
    for(VarItemList*& list : data->lists) {
        var_item_list_free(list);
        list = nullptr;
    }
    gui_unlock(app->frame.gui);
}

// The handlers are given by position in the order enter, exit, event; the size is that of the
// structure data_of is asked for in this scene.
const Scene time_scene_menu = {time_scene_menu_on_enter, time_scene_menu_on_exit, time_scene_menu_on_event, sizeof(SettingsSceneMenu)};
const Scene time_scene_timezone = {time_scene_timezone_on_enter, time_scene_timezone_on_exit, time_scene_timezone_on_event, sizeof(SettingsSceneTimezone)};
const Scene time_scene_format = {time_scene_format_on_enter, time_scene_format_on_exit, time_scene_format_on_event, sizeof(SettingsSceneFormat)};
// Indexed by TimeSceneId.
const SceneArray time_settings_scenes[TimeSceneCount] = {&time_scene_menu, &time_scene_timezone, &time_scene_format};

// "TIME" is the root of the location line, to which the zone and format scenes add their own part.
const SettingsFrameConfig kConfig = {
    "time_settings", 8, time_settings_scenes, TimeSceneCount, "TIME", nullptr, false, false, nullptr,
};

} // namespace

extern "C" int32_t time_settings_entry(void* arg) {
    // The descriptor branch comes first and opens neither the frame nor the time service, so
    // describing the row is cheap and leaves nothing to release.
    if(arg) {
        settings_app_descriptor_set(static_cast<SettingsAppDescriptor*>(arg), "Time",
            "/ext/apps_assets/time_settings/images/clock_front_8x8.image",
            "/ext/apps_assets/time_settings/images/clock_back_11x11.image");
        return 0;
    }
    TimeSettingsApp* app = static_cast<TimeSettingsApp*>(tizo_malloc(sizeof(TimeSettingsApp)));
    settings_frame_alloc(&app->frame, &kConfig, app);
    // Must come before the first scene is entered, because the menu's enter handler reads the
    // settings through it.
    app->time = static_cast<Time*>(tizo_record_open("time"));
    scene_manager_next_scene(app->frame.scene_manager, TimeSceneMenu);
    settings_frame_run(&app->frame);
    // The frame goes before the record is closed and the memory released, as its scenes use the
    // instance as their context.
    settings_frame_free(&app->frame);
    tizo_record_close("time");
    tizo_free(app);
    return 0;
}
