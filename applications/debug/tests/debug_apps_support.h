// What the tests of the diagnostic applications share: an application on a thread of its own,
// keys, and the texts it shows, read from the widget tree.
#pragma once

#include "gui_test_support.h"

#include <lv_label.h>

#include <string>
#include <vector>

namespace debug_apps {

using namespace gui_test;

inline TizoThread* start(const char* name, TizoThreadCallback entry, const char* args) {
    TizoThread* thread = tizo_thread_alloc_ex(name, 4096, entry, (void*)args);
    tizo_thread_start(thread);
    settle(200);
    return thread;
}

/* True once the application returned (within the time). */
inline bool ended(TizoThread* thread, uint32_t ms = 500) {
    settle(ms);
    if(tizo_thread_get_state(thread) != TizoThreadStateStopped) return false;
    tizo_thread_join(thread);
    tizo_thread_free(thread);
    return true;
}

inline void stop(TizoThread* thread) {
    tizo_thread_signal(thread, 0, nullptr);
    EXPECT_TRUE(ended(thread));
}

inline void collect(const lv_obj_t* obj, std::vector<std::string>* texts) {
    if(lv_obj_check_type(obj, &lv_label_class)) texts->push_back(lv_label_get_text(obj));
    for(uint32_t i = 0; i < lv_obj_get_child_count(obj); i++) collect(lv_obj_get_child(obj, (int32_t)i), texts);
}

/* Every label's text on the display's Main layer, in tree order. */
inline std::vector<std::string> texts(Gui* gui, GuiDisplayId display) {
    std::vector<std::string> found;
    gui_lock(gui);
    collect(reinterpret_cast<lv_obj_t*>(main_root(gui, display)), &found);
    gui_unlock(gui);
    return found;
}

/* The screen the text is found on is also checked for texts that cannot be read. */
inline bool shows(Gui* gui, GuiDisplayId display, const std::string& text) {
    for(const std::string& t : texts(gui, display)) {
        if(t != text) continue;
        expect_texts_fit(gui, display);
        return true;
    }
    return false;
}

inline void key(InputKey key, InputType type = InputTypeShort) {
    publish(key, type);
    settle(60);
}

inline bool logged(const std::string& text) {
    return tizo_test_log_so_far().find(text) != std::string::npos;
}

} // namespace debug_apps
