/* The Bluetooth settings' scenes: pairing mode, connected, the forget menu and its question.
 * "Menu" is the way back to the settings menu with this row selected. */
#include "ble_settings_i.h"

namespace {

// Runs the four Bluetooth scenes as enter, event and exit handlers, which the array at the end
// hands to the scene manager. Enter handlers build both displays, event handlers choose the next
// scene, and exit handlers free what enter built. Callbacks from the model and the timer only send
// numbered events, so scene changes happen in the event handlers. Those numbers are local to a
// scene: 1 is a state change in pairing mode, the end of the timer in the connected scene, and the
// first choice in the menu and the question.
constexpr const char* kPairingAnim = "/ext/apps_assets/ble_settings/animations/ble_pairing_8x8.anim";
constexpr const char* kBackImage = "/ext/apps_assets/ble_settings/images/ble_back_white_11x11.image";
constexpr const char* kCheckFront = "/ext/apps_assets/settings/images/checkmark_front_8x6.image";
constexpr const char* kCheckBack = "/ext/apps_assets/settings/images/checkmark_back_12x10.image";
constexpr const char* kCrossFront = "/ext/apps_assets/settings/images/cross_front_7x7.image";
constexpr const char* kCrossBack = "/ext/apps_assets/settings/images/cross_back_10x11.image";
constexpr uint32_t kConnectedMs = 3000;

// The cast holds for a pointer to the frame as well as to the instance, because the frame is the
// first member of BleSettings.
BleSettings* app_of(void* context) {
    return static_cast<BleSettings*>(context);
}

// The cast is unchecked: T must be the type whose size the scene's own entry registers below, or
// the handlers would read past their data.
template <typename T>
T* data_of(BleSettings* app, BleSceneId scene) {
    return static_cast<T*>(scene_manager_get_scene_data(app->frame.scene_manager, scene));
}

// The type is compared as well as the code, so a Back event never passes for a numbered one.
bool is_custom(const SceneManagerEvent* event, uint32_t code) {
    return event->type == SceneManagerEventTypeCustom && event->event == code;
}

// Scene codes start at 1 while the model's start at 0, hence the shift: a state change 0 arrives
// as First (1), a new name 1 as Second (2) and the pairing timeout 2 as Third (3). Reordering
// either enum breaks this mapping.
void on_model(BleModelStateEvent event, void* context) {
    settings_frame_send_event(&app_of(context)->frame, static_cast<uint32_t>(event) + 1);
}

// The row is as high as its content and sits at the left middle of its parent. Items are added by
// the caller, who must hold gui_lock.
FlexLayout* row_of(Widget* parent) {
    FlexLayout* flex = flex_layout_alloc(parent, FlexLayoutTypeRow);
    flex_layout_set_spacing(flex, 2);
    flex_layout_set_align(flex, FlexLayoutAlignStart, FlexLayoutAlignCenter, FlexLayoutAlignCenter);
    Widget* base = flex_layout_get_base(flex);
    widget_set_height_content(base);
    widget_set_align(base, AlignLeftMid);
    return flex;
}

// Unlike the row, the column fills its parent in both directions, so its items are centred on the
// whole display area.
FlexLayout* centred_column_of(Widget* parent) {
    FlexLayout* flex = flex_layout_alloc(parent, FlexLayoutTypeColumn);
    flex_layout_set_align(flex, FlexLayoutAlignCenter, FlexLayoutAlignCenter, FlexLayoutAlignCenter);
    widget_set_width(flex_layout_get_base(flex), LV_PCT(100));
    widget_set_height(flex_layout_get_base(flex), LV_PCT(100));
    return flex;
}

Label* label_in(Widget* parent, const char* text) {
    Label* label = label_alloc(parent);
    label_set_text(label, text);
    return label;
}

// Ends in one of two layouts: the pairing screen, or a status screen when the service cannot pair.
// name_view is set only for the first, and the other two handlers test it to learn which one they
// deal with.
void ble_scene_pairing_mode_on_enter(void* context) {
    BleSettings* app = app_of(context);
    BleSettingsPairingSceneData* data = data_of<BleSettingsPairingSceneData>(app, BleScenePairingMode);
    // Set before the start, so that a state change announced while the service is starting already
    // has a receiver.
    ble_model_set_state_callback(app->model, on_model, app);
    // The start is tried only when the service is available. Either failure leaves before the
    // text, the pairing widgets and the lights are set up, so exit has none of them to undo.
    if(!ble_model_is_available(app->model) || !ble_model_start(app->model)) {
        settings_status_views_alloc(&data->unavailable, &app->frame, kCrossFront, kCrossBack, "Bluetooth\nunavailable",
            "Try again later");
        return;
    }
    // Asked after the start because the answer is about the last start or stop. An unsaved setting
    // is only reported; pairing goes on.
    if(!ble_model_is_setting_saved(app->model)) settings_frame_report_not_saved(&app->frame);
    data->name_label_text = tizo_string_alloc();
    ble_model_get_name(app->model, data->name_label_text);
    // Held while the widgets are built, as the name view's functions require it. The name was
    // fetched before, so the lock does not span the call to the model.
    gui_lock(app->frame.gui);
    data->front_flex = row_of(app->frame.front_scene_window);
    data->front_anim = anim_player_alloc(flex_layout_get_base(data->front_flex));
    anim_player_set_source(data->front_anim, kPairingAnim);
    widget_set_height_content(anim_player_get_base(data->front_anim));
    data->front_label = label_in(flex_layout_get_base(data->front_flex), "Pairing mode...");
    widget_set_height_content(label_get_base(data->front_label));

    data->back_flex = centred_column_of(app->frame.back_scene_window);
    Widget* column = flex_layout_get_base(data->back_flex);
    data->back_image = image_alloc(column);
    image_set_source(data->back_image, kBackImage);
    widget_set_size_content(image_get_base(data->back_image));
    widget_set_margin(image_get_base(data->back_image), 0, 0, 0, 6);
    data->back_label = label_in(column, "Pairing mode...");
    widget_set_width_content(label_get_base(data->back_label));
    widget_set_margin(label_get_base(data->back_label), 0, 0, 0, 2);
    data->name_view = named_label_view_back_alloc(column);
    named_label_set_title(data->name_view, "Device name: ");
    named_label_set_text(data->name_view, tizo_string_get_cstr(data->name_label_text));
    named_label_set_text_color(data->name_view, color_hex_to_rgb(0x444444));
    gui_unlock(app->frame.gui);

    // The override is raised before the blink is started, so the lights begin at level 100.
    brightness_control_set_brightness_override(app->brightness_control, BrightnessControlModuleStatusLights, 100);
    // Color starts with its blue member, so 0xFF, 0, 0 is blue and not red; the last 0xFF is the
    // alpha.
    status_lights_run_preset(app->status_lights, StatusLightsPresetBlink, Color{0xFF, 0, 0, 0xFF});
}

bool ble_scene_pairing_mode_on_event(const SceneManagerEvent* event, void* context) {
    BleSettings* app = app_of(context);
    BleSettingsPairingSceneData* data = data_of<BleSettingsPairingSceneData>(app, BleScenePairingMode);
    // Back and the end of the pairing time leave the same way, whichever layout is showing.
    if(event->type == SceneManagerEventTypeBack || is_custom(event, BleSettingsEventThird)) {
        settings_frame_return_to_menu(&app->frame);
        return true;
    }
    if(is_custom(event, BleSettingsEventFirst)) {
        // A state change is not yet a pairing: starting alone can announce one. The scene stays
        // until the model says that a device is paired, and the unavailable layout ignores the
        // news altogether.
        if(!data->name_view || !ble_model_is_device_paired(app->model)) return false;
        scene_manager_next_scene(app->frame.scene_manager, BleSceneConnected);
        return true;
    }
    if(is_custom(event, BleSettingsEventSecond)) {
        // The unavailable layout has neither the label nor the string, so there is nothing to
        // update, yet the event counts as handled.
        if(!data->name_view) return true;
        // Fills the string allocated on enter again instead of making a new one; exit frees it
        // once.
        ble_model_get_name(app->model, data->name_label_text);
        gui_lock(app->frame.gui);
        named_label_set_text(data->name_view, tizo_string_get_cstr(data->name_label_text));
        gui_unlock(app->frame.gui);
        return true;
    }
    return false;
}

// Undoes enter for the layout that was built, starting with the callback so that the model stops
// sending events to a scene that is being taken down.
void ble_scene_pairing_mode_on_exit(void* context) {
    BleSettings* app = app_of(context);
    BleSettingsPairingSceneData* data = data_of<BleSettingsPairingSceneData>(app, BleScenePairingMode);
    ble_model_set_state_callback(app->model, nullptr, nullptr);
    if(!data->name_view) {
        settings_status_views_free(&data->unavailable, &app->frame);
        return;
    }
    // Leaving without a pairing, by Back, by timeout or because the application stops, ends
    // pairing mode. With a paired device the service keeps running, which is what lets the
    // connected scene follow.
    if(!ble_model_is_device_paired(app->model)) ble_model_stop(app->model);
    gui_lock(app->frame.gui);
    // Only the two containers are freed: the image, labels, animation and name view are their
    // children and go with them.
    flex_layout_free(data->front_flex);
    flex_layout_free(data->back_flex);
    gui_unlock(app->frame.gui);
    tizo_string_free(data->name_label_text);
    *data = {};
    // Enter's order reversed: the lights go off first, then the override is lifted, so the blink
    // does not carry on at another brightness.
    status_lights_run_preset(app->status_lights, StatusLightsPresetOff, Color{0, 0, 0, 0xFF});
    brightness_control_reset_brightness_override(app->brightness_control, BrightnessControlModuleStatusLights);
}

// Touches no widget and changes no scene itself; it sends event 1 and leaves the rest to the event
// handler.
void on_connected_timer(void* context) {
    settings_frame_send_event(&app_of(context)->frame, BleSettingsEventFirst);
}

// Shows the same mark and word on both displays and starts a one-shot timer of 3000 ms, which
// leads back to the menu when no key does so earlier.
void ble_scene_connected_on_enter(void* context) {
    BleSettings* app = app_of(context);
    BleSettingsConnectedSceneData* data = data_of<BleSettingsConnectedSceneData>(app, BleSceneConnected);
    gui_lock(app->frame.gui);
    data->front_flex = row_of(app->frame.front_scene_window);
    data->front_mark = image_alloc(flex_layout_get_base(data->front_flex));
    image_set_source(data->front_mark, kCheckFront);
    /* The row takes its height from its content: each item needs a size of its own. */
    widget_set_size_content(image_get_base(data->front_mark));
    data->front_label = label_in(flex_layout_get_base(data->front_flex), "Connected");
    widget_set_size_content(label_get_base(data->front_label));
    data->back_flex = centred_column_of(app->frame.back_scene_window);
    data->back_mark = image_alloc(flex_layout_get_base(data->back_flex));
    image_set_source(data->back_mark, kCheckBack);
    widget_set_width_content(image_get_base(data->back_mark));
    data->back_label = label_in(flex_layout_get_base(data->back_flex), "Connected");
    widget_set_width_content(label_get_base(data->back_label));
    widget_set_margin(label_get_base(data->back_label), 0, 0, 8, 0);
    gui_unlock(app->frame.gui);
    // Allocated on each enter and freed on each exit, so the event handler can rely on it while
    // the scene is active.
    data->timer = tizo_timer_alloc(on_connected_timer, TizoTimerTypeOnce, app);
    tizo_timer_start(data->timer, kConnectedMs);
}

bool ble_scene_connected_on_event(const SceneManagerEvent* event, void* context) {
    BleSettings* app = app_of(context);
    BleSettingsConnectedSceneData* data = data_of<BleSettingsConnectedSceneData>(app, BleSceneConnected);
    if(event->type == SceneManagerEventTypeBack) {
        // Without this the timer could still run out after Back and ask for the menu a second
        // time.
        tizo_timer_stop(data->timer);
        settings_frame_return_to_menu(&app->frame);
        return true;
    }
    if(is_custom(event, BleSettingsEventFirst)) {
        settings_frame_return_to_menu(&app->frame);
        return true;
    }
    return false;
}

void ble_scene_connected_on_exit(void* context) {
    BleSettings* app = app_of(context);
    BleSettingsConnectedSceneData* data = data_of<BleSettingsConnectedSceneData>(app, BleSceneConnected);
    // Freed before the widgets and before the data is cleared, whether it ran out, was stopped by
    // Back or is still running because the application is closing.
    tizo_timer_free(data->timer);
    gui_lock(app->frame.gui);
    flex_layout_free(data->front_flex);
    flex_layout_free(data->back_flex);
    gui_unlock(app->frame.gui);
    *data = {};
}

// The item's event is the code that the scene's event handler compares with; another item needs a
// code of its own there.
const SettingsSubmenuItem kForgetItems[] = {{"Forget device", BleSettingsEventFirst}};

void ble_scene_forget_device_on_enter(void* context) {
    BleSettings* app = app_of(context);
    settings_submenus_alloc(&data_of<BleSettingsForgetDeviceSceneData>(app, BleSceneForgetDevice)->menus, &app->frame,
        kForgetItems, COUNT_OF(kForgetItems), BleSettingsEventFirst);
}

bool ble_scene_forget_device_on_event(const SceneManagerEvent* event, void* context) {
    BleSettings* app = app_of(context);
    if(is_custom(event, BleSettingsEventFirst)) {
        // The question is entered as a next scene, so that its Cancel can come back here with a
        // step to the previous scene.
        scene_manager_next_scene(app->frame.scene_manager, BleSceneForgetDeviceConfirm);
    } else if(event->type == SceneManagerEventTypeBack) {
        settings_frame_return_to_menu(&app->frame);
    }
    return false;
}

void ble_scene_forget_device_on_exit(void* context) {
    BleSettings* app = app_of(context);
    settings_submenus_free(&data_of<BleSettingsForgetDeviceSceneData>(app, BleSceneForgetDevice)->menus, &app->frame);
}

void ble_scene_forget_device_confirm_on_enter(void* context) {
    BleSettings* app = app_of(context);
    // Labels, colours and events belong together by position: "Forget" has 0xED0018 and sends
    // First, "Cancel" has 0xFFFFFF and sends Second.
    SettingsDialogSpec spec = {"Forget device?", nullptr, {"Forget", "Cancel"}, {0xED0018, 0xFFFFFF},
        {BleSettingsEventFirst, BleSettingsEventSecond}};
    settings_dialogs_alloc(
        &data_of<BleSettingsForgetConfirmSceneData>(app, BleSceneForgetDeviceConfirm)->dialogs, &app->frame, &spec);
}

// Handles only the two buttons; Back is answered with false, as not handled here.
bool ble_scene_forget_device_confirm_on_event(const SceneManagerEvent* event, void* context) {
    BleSettings* app = app_of(context);
    if(is_custom(event, BleSettingsEventFirst)) {
        // The device is forgotten first and the service stopped after it. The menu follows
        // whatever the two calls return.
        ble_model_forget(app->model);
        ble_model_stop(app->model);
        settings_frame_return_to_menu(&app->frame);
        return true;
    }
    if(is_custom(event, BleSettingsEventSecond)) {
        // Cancel goes one step back to the forget menu, not to the settings menu, and leaves the
        // pairing untouched.
        scene_manager_previous_scene(app->frame.scene_manager);
        return true;
    }
    return false;
}

void ble_scene_forget_device_confirm_on_exit(void* context) {
    settings_dialogs_free(&data_of<BleSettingsForgetConfirmSceneData>(app_of(context), BleSceneForgetDeviceConfirm)->dialogs);
}

// The order in a Scene is enter, exit, event, unlike the order in which the handlers are defined
// above. The size must be that of the type the handlers pass to data_of.
const Scene ble_scene_pairing_mode = {ble_scene_pairing_mode_on_enter, ble_scene_pairing_mode_on_exit, ble_scene_pairing_mode_on_event, sizeof(BleSettingsPairingSceneData)};
const Scene ble_scene_connected = {ble_scene_connected_on_enter, ble_scene_connected_on_exit, ble_scene_connected_on_event, sizeof(BleSettingsConnectedSceneData)};
const Scene ble_scene_forget_device = {ble_scene_forget_device_on_enter, ble_scene_forget_device_on_exit, ble_scene_forget_device_on_event, sizeof(BleSettingsForgetDeviceSceneData)};
const Scene ble_scene_forget_device_confirm = {ble_scene_forget_device_confirm_on_enter, ble_scene_forget_device_confirm_on_exit, ble_scene_forget_device_confirm_on_event, sizeof(BleSettingsForgetConfirmSceneData)};

} // namespace

// Indexed by BleSceneId, so the order must follow the enum: pairing mode 0, connected 1, forget
// menu 2, question 3.
const SceneArray ble_settings_scenes[BleSceneCount] = {&ble_scene_pairing_mode, &ble_scene_connected, &ble_scene_forget_device, &ble_scene_forget_device_confirm};
