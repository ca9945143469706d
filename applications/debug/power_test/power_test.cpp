/* "Power": a menu (Off, Reboot, Info); Info shows the charger and battery readings on both
 * displays every 500 ms, and Ok there adds a full white front display at brightness 100. Back
 * steps out one scene at a time. */
#include <brightness_control.h>
#include <canvas.h>
#include <debug_app.h>
#include <gui.h>
#include <label.h>
#include <power.h>
#include <submenu.h>

// Runs a small scene machine on the application's thread. Keys and menu items only post numbers to
// the queue, and on_queue is where they turn into a change of scene or a power request. Menu and
// Info replace each other, each exit freeing what its enter allocated, while Canvas lies on top of
// Info and leaves its labels and periodic tick alive. The scene field records what is allocated,
// so it also decides what has to be freed once the loop ends.
#define TAG "PowerTest"

namespace {

constexpr uint32_t kRefreshMs = 500;
constexpr const char* kBackFont = "/ext/shared/fonts/mivo_regular_7.font";

typedef enum : uint8_t {
    PowerTestSceneMenu = 0,
    PowerTestSceneInfo = 1,
    PowerTestSceneCanvas = 2,
} PowerTestScene;

/* The menu items carry the same numbers as their indexes. */
enum : uint32_t {
    // on_item posts a menu index unchanged, so a new item needs a number that differs from Back
    // and Ok too.
    PowerTestEventBack = 0,
    PowerTestEventOk = 1,
    PowerTestEventInfo = 2,
    PowerTestEventOff = 3,
    PowerTestEventReboot = 4,
};

struct PowerTest {
    TizoEventLoop* event_loop;
    TizoMessageQueue* queue;
    Gui* gui;
    // The widget pointers below are valid only within their scene: the submenus in Menu, the
    // labels in Info and Canvas, canvas_front in Canvas alone.
    Submenu* submenu_front;
    Submenu* submenu_back;
    Canvas* canvas_front;
    Label* label_front;
    Label* label_back;
    PowerTestScene scene;
    Power* power;
    BrightnessControl* brightness;
    GuiLayer* layer;
};

Widget* root(PowerTest* app, GuiDisplayId display) {
    return gui_layer_get_root_widget(app->layer, display);
}

/* On the Gui thread: a menu item. */
void on_item(uint32_t index, void* context) {
    tizo_check(context);
    PowerTest* app = static_cast<PowerTest*>(context);
    debug_app_post(app->queue, &index, TAG);
}

const char* state_text(const PowerInfo& info) {
    // The charging flag outranks the rest: without it the text is "Idle" even when the battery is
    // full. The charger's own stage comes next, so stage 3 reads "Fast chrg" whatever
    // is_full_charged says; that flag matters only for a stage not listed.
    if(!info.is_charging) return "Idle";
    switch(info.debug.charger_status.chg_stat) {
    case 1: return "Tr chrg";
    case 2: return "Prechrg";
    case 3: return "Fast chrg";
    case 4: return "Tap chrg";
    case 6: return "TopOff chrg";
    default: return info.is_full_charged ? "Chrgd" : "Chrg";
    }
}

const char* temperature_mark(const Bq25798ChargerStatus& status) {
    // The first flag set wins, in this order: with both warm and hot set the result is "W". With
    // none set the mark is empty.
    if(status.ts_cold_stat) return "-";
    if(status.ts_cool_stat) return "C";
    if(status.ts_warm_stat) return "W";
    if(status.ts_hot_stat) return "H";
    return "";
}

void refresh(PowerTest* app) {
    PowerInfo info;
    // The readings and texts are prepared before gui_lock is taken, so the lock covers only the
    // two label updates.
    power_get_info(app->power, &info);
    const Bq25798ChargerStatus& status = info.debug.charger_status;
    // These letters are logged again at every refresh for as long as the charger keeps the flag
    // set.
    if(status.treg_stat) TIZO_LOG_I(TAG, "r");
    if(status.prechg_timer_stat) TIZO_LOG_I(TAG, "p");
    if(status.trichg_timer_stat) TIZO_LOG_I(TAG, "t");
    if(status.chg_timer_stat) TIZO_LOG_I(TAG, "c");
    const char* state = state_text(info);
    const char* mark = temperature_mark(status);
    const double celsius = power_get_temperature_battery_celsius(info.temperature_battery);
    gui_lock(app->gui);
    // Dividing by 1000 turns thousandths into whole units: a voltage_battery of 4120 prints as
    // "B4.12V".
    label_set_text_fmt(app->label_front, "%s %u%% %s%s\nB%.2fV U%.2fV %.2fC", state, (unsigned)info.charge, mark, "",
        (double)info.voltage_battery / 1000, (double)info.voltage_usb / 1000, celsius);
    label_set_text_fmt(app->label_back, "%s %u%% %s%s\n\nBAT: %.2fV %.2fA %.2fC\n\nUSB: %.2fV %.2fA", state,
        (unsigned)info.charge, mark, "", (double)info.voltage_battery / 1000, (double)info.current_battery / 1000, celsius,
        (double)info.voltage_usb / 1000, (double)info.current_usb / 1000);
    gui_unlock(app->gui);
}

void on_tick(void* context) {
    tizo_check(context);
    PowerTest* app = static_cast<PowerTest*>(context);
    // Canvas counts as well, because the labels of Info still exist beneath it and are current
    // when Back uncovers them.
    if(app->scene == PowerTestSceneInfo || app->scene == PowerTestSceneCanvas) refresh(app);
}

void menu_enter(PowerTest* app) {
    static const struct {
        const char* label;
        uint32_t index;
    } kItems[] = {{"Off", PowerTestEventOff}, {"Reboot", PowerTestEventReboot}, {"Info", PowerTestEventInfo}};
    gui_lock(app->gui);
    app->submenu_front = submenu_alloc(root(app, GuiDisplayIdFront));
    app->submenu_back = submenu_alloc(root(app, GuiDisplayIdBack));
    for(const auto& item : kItems) {
        // Both displays list the same items, but only the front one carries on_item, so a choice
        // is posted from one list.
        submenu_add_item(app->submenu_front, item.label, item.index, on_item, app);
        submenu_add_item(app->submenu_back, item.label, item.index, nullptr, nullptr);
    }
    gui_unlock(app->gui);
    app->scene = PowerTestSceneMenu;
}

void menu_exit(PowerTest* app) {
    gui_lock(app->gui);
    submenu_free(app->submenu_front);
    submenu_free(app->submenu_back);
    gui_unlock(app->gui);
}

void info_enter(PowerTest* app) {
    gui_lock(app->gui);
    app->label_front = label_alloc(root(app, GuiDisplayIdFront));
    widget_set_align(label_get_base(app->label_front), AlignLeftMid);
    app->label_back = label_alloc(root(app, GuiDisplayIdBack));
    /* Five lines and the battery figures in one: the theme's font cut both. */
    label_set_font(app->label_back, kBackFont);
    gui_unlock(app->gui);
    app->scene = PowerTestSceneInfo;
    // Fills the new labels at once rather than after the first 500 ms. It comes after the unlock
    // because refresh takes gui_lock.
    refresh(app);
    tizo_event_loop_tick_set(app->event_loop, kRefreshMs, on_tick, app);
}

void info_exit(PowerTest* app) {
    // The tick is switched off before the labels are freed, otherwise on_tick could refresh labels
    // that are gone. The scene field is left to the caller, as in the other exits.
    tizo_event_loop_tick_set(app->event_loop, 0, nullptr, nullptr);
    gui_lock(app->gui);
    label_free(app->label_front);
    label_free(app->label_back);
    gui_unlock(app->gui);
}

void canvas_enter(PowerTest* app) {
    gui_lock(app->gui);
    Widget* front = root(app, GuiDisplayIdFront);
    // Sized from the front root widget so that it covers the Info label, which stays allocated
    // underneath.
    app->canvas_front = canvas_alloc(front, widget_get_width(front), widget_get_height(front));
    canvas_set_fill_color(app->canvas_front, color_hex_to_rgb(0xFFFFFF));
    canvas_fill(app->canvas_front);
    gui_unlock(app->gui);
    // The override outlives the canvas unless it is reset, so each canvas_enter needs its
    // canvas_exit.
    brightness_control_set_brightness_override(app->brightness, BrightnessControlModuleFrontDisplay, 100);
    app->scene = PowerTestSceneCanvas;
}

void canvas_exit(PowerTest* app) {
    gui_lock(app->gui);
    canvas_free(app->canvas_front);
    gui_unlock(app->gui);
    brightness_control_reset_brightness_override(app->brightness, BrightnessControlModuleFrontDisplay);
}

bool on_key(const InputEvent* event, void* context) {
    tizo_check(event && context);
    PowerTest* app = static_cast<PowerTest*>(context);
    if(event->type != InputTypeShort) return false;
    uint32_t posted;
    if(event->key == InputKeyBack) {
        posted = PowerTestEventBack;
        debug_app_post(app->queue, &posted, TAG);
        return true;
    }
    // Ok is posted in any scene yet still returned as unhandled; only Back returns true. on_queue
    // acts on Ok just when the scene is Info at the moment the event is read.
    if(event->key == InputKeyOk) {
        posted = PowerTestEventOk;
        debug_app_post(app->queue, &posted, TAG);
    }
    return false;
}

void on_queue(void* object, void* context) {
    tizo_check(object && context);
    PowerTest* app = static_cast<PowerTest*>(context);
    uint32_t event;
    debug_app_read(app->queue, &event);
    switch(event) {
    case PowerTestEventBack:
        if(app->scene == PowerTestSceneMenu) {
            tizo_event_loop_stop(app->event_loop);
        } else if(app->scene == PowerTestSceneInfo) {
            info_exit(app);
            menu_enter(app);
        } else {
            // Only the canvas is removed. Calling info_enter here would allocate a second pair of
            // labels over the live ones, so the scene is simply set back.
            canvas_exit(app);
            app->scene = PowerTestSceneInfo;
        }
        break;
    case PowerTestEventOk:
        // In Canvas a further Ok is ignored, which keeps a second canvas from replacing the
        // pointer to the first.
        if(app->scene == PowerTestSceneInfo) canvas_enter(app);
        break;
    case PowerTestEventInfo:
        // Two choices of Info can be queued before the first is handled; the second then finds
        // another scene and must not free the submenus again.
        if(app->scene != PowerTestSceneMenu) break;
        menu_exit(app);
        info_enter(app);
        break;
    case PowerTestEventOff:
        /* The power service refuses while USB is connected; the menu stays. */
        if(!power_off(app->power)) TIZO_LOG_W(TAG, "Power off refused");
        break;
    case PowerTestEventReboot: power_reboot(app->power, PowerRebootNormal); break;
    default: break;
    }
}

} // namespace

extern "C" int32_t power_test_app(void* context) {
    UNUSED(context);
    PowerTest* app = static_cast<PowerTest*>(tizo_malloc(sizeof(PowerTest)));
    app->event_loop = tizo_event_loop_alloc();
    /* Longer than one entry and posted without waiting: the GUI thread holds gui_lock while it
     * posts, and the refresh takes that lock on this thread. */
    app->queue = debug_app_queue_alloc(app->event_loop, 8, sizeof(uint32_t), on_queue, app);
    app->gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    app->power = static_cast<Power*>(tizo_record_open(RECORD_POWER));
    app->brightness = static_cast<BrightnessControl*>(tizo_record_open(RECORD_BRIGHTNESS_CONTROL));
    app->layer = gui_get_layer(app->gui, GuiLayerIdMain);

    gui_lock(app->gui);
    // Registered after the queue is created, as on_key posts to it.
    gui_layer_add_input_callback(app->layer, on_key, app);
    gui_unlock(app->gui);
    menu_enter(app);

    tizo_event_loop_run(app->event_loop);

    // Back stops the loop only from Menu; the other cases cover a loop that ends in a deeper
    // scene. Canvas goes first and Info after it, the reverse of how they were entered.
    switch(app->scene) {
    case PowerTestSceneCanvas:
        canvas_exit(app);
        info_exit(app);
        break;
    case PowerTestSceneInfo: info_exit(app); break;
    case PowerTestSceneMenu: menu_exit(app); break;
    }
    gui_lock(app->gui);
    gui_layer_remove_input_callback(app->layer, on_key);
    gui_unlock(app->gui);
    // Closed only after the scene is torn down, because canvas_exit still resets the brightness
    // through it.
    tizo_record_close(RECORD_BRIGHTNESS_CONTROL);
    tizo_record_close(RECORD_POWER);
    tizo_record_close(RECORD_GUI);
    // By now the submenus and the key callback are gone, so nothing here posts any more; the queue
    // goes before the loop it was allocated on.
    debug_app_queue_free(app->event_loop, app->queue);
    tizo_event_loop_free(app->event_loop);
    tizo_free(app);
    return 0;
}
