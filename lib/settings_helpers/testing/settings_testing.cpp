/*
 * Runs settings applications under test and reads back what they did. with_settings_world resets
 * the recorded state and publishes the desktop record; a test then starts an application, presses
 * keys, looks at the label texts and ends the thread. The desktop_replace_current_app defined here
 * either uses up one refusal or records the request, in globals that the whole test program
 * shares.
 */
#include "settings_testing.h"

#include <desktop.h>

namespace settings_test {

namespace {

std::vector<DesktopRequest> g_requests;
int g_refusals;
// Its address alone matters, as a non-null desktop record; the value is not read here.
int g_desktop_record;

bool visible_in_tree(const lv_obj_t* obj) {
    for(const lv_obj_t* o = obj; o; o = lv_obj_get_parent(o)) {
        if(lv_obj_has_flag(o, LV_OBJ_FLAG_HIDDEN)) return false;
    }
    return true;
}

void collect(const lv_obj_t* obj, std::vector<std::string>* found) {
    if(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) return;
    // The recursion has already passed over hidden parents below its starting object;
    // visible_in_tree adds the ones above it. Classes derived from the LVGL label count as labels
    // too.
    if(lv_obj_has_class(obj, &lv_label_class) && visible_in_tree(obj)) found->push_back(lv_label_get_text(obj));
    for(uint32_t i = 0; i < lv_obj_get_child_count(obj); i++) collect(lv_obj_get_child(obj, (int32_t)i), found);
}

} // namespace

std::vector<DesktopRequest>& desktop_requests() {
    return g_requests;
}

int& desktop_refusals() {
    return g_refusals;
}

void with_settings_world(const std::function<void(Gui*)>& body, TizoTestOptions options) {
    // Cleared before the run and not after it, so a test can still inspect the requests once this
    // returns.
    g_requests.clear();
    g_refusals = 0;
    TizoTestResult r = gui_test::run_gui_with_storage(
        [&](Gui* gui) {
            tizo_record_create(RECORD_DESKTOP, &g_desktop_record);
            body(gui);
        },
        options);
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(r.crashed) << r.crash_message << "\n" << r.log;
}

TizoThread* start_app(const char* name, const char* appid, TizoThreadCallback entry, void* arg, size_t stack) {
    TizoThread* thread = tizo_thread_alloc_ex(name, stack, entry, arg);
    tizo_thread_set_appid(thread, appid);
    tizo_thread_start(thread);
    gui_test::settle(300);
    return thread;
}

bool ended_by_itself(TizoThread* thread, uint32_t ms) {
    gui_test::settle(ms);
    // The whole of ms has passed by now. On false the thread is neither joined nor freed, so the
    // caller still owns it and may ask again.
    if(tizo_thread_get_state(thread) != TizoThreadStateStopped) return false;
    tizo_thread_join(thread);
    tizo_thread_free(thread);
    return true;
}

bool stop_app(TizoThread* thread) {
    tizo_thread_signal(thread, 0, nullptr);
    return ended_by_itself(thread, 300);
}

void press(InputKey key, uint32_t settle_ms) {
    gui_test::publish(key, InputTypeShort);
    gui_test::settle(settle_ms);
}

std::vector<std::string> texts(Gui* gui, GuiDisplayId display, GuiLayerId layer) {
    std::vector<std::string> found;
    gui_lock(gui);
    // The texts are copied into strings under the lock, because LVGL owns the label buffers and
    // may replace them once it is released.
    collect(reinterpret_cast<lv_obj_t*>(gui_layer_get_root_widget(gui_get_layer(gui, layer), display)), &found);
    gui_unlock(gui);
    return found;
}

bool shows(Gui* gui, GuiDisplayId display, const std::string& text, GuiLayerId layer) {
    for(const std::string& t : texts(gui, display, layer)) {
        if(t != text) continue;
        gui_test::expect_texts_fit(gui, display);
        return true;
    }
    return false;
}

std::string joined(Gui* gui, GuiDisplayId display, GuiLayerId layer) {
    std::string all;
    // Texts "A" and "B" give "A | B"; an empty first text adds no separator.
    for(const std::string& t : texts(gui, display, layer)) all += (all.empty() ? "" : " | ") + t;
    return all;
}

Described describe(TizoThreadCallback entry) {
    SettingsAppDescriptor* descriptor = settings_app_descriptor_alloc();
    // The entry runs on the calling thread with the descriptor as its argument, and the strings
    // are copied before the descriptor is freed.
    EXPECT_EQ(entry(descriptor), 0);
    Described d = {tizo_string_get_cstr(descriptor->front_title), tizo_string_get_cstr(descriptor->back_title),
        tizo_string_get_cstr(descriptor->menu_extra), tizo_string_get_cstr(descriptor->front_icon),
        tizo_string_get_cstr(descriptor->back_icon), descriptor->display_in_menu};
    settings_app_descriptor_free(descriptor);
    return d;
}

} // namespace settings_test

extern "C" bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args) {
    tizo_check(desktop && name);
    // With two refusals set, the next two calls return false and leave no entry; the third is
    // recorded.
    if(settings_test::g_refusals > 0) {
        settings_test::g_refusals--;
        return false;
    }
    settings_test::g_requests.push_back({name, args ? args : ""});
    return true;
}
