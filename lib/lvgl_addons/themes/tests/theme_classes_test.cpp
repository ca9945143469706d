// The classes the themes style by address, named strongly against the widget modules that define
// them: a class renamed or gone is a link error here, where the themes' weak references would
// only style nothing.
#include <gtest/gtest.h>

#include <lvgl.h>

#include "theme_classes.h"

#define THEME_STRONG_CLASS(name) extern const lv_obj_class_t name;
extern "C" {
THEME_STYLED_CLASSES(THEME_STRONG_CLASS)
}

TEST(ThemeClasses, EveryStyledClassIsAWidgetModulesClass) {
    struct Entry {
        const char* name;
        const lv_obj_class_t* c;
    };
#define THEME_CLASS_ENTRY(name) {#name, &name},
    const Entry all[] = {THEME_STYLED_CLASSES(THEME_CLASS_ENTRY)};
    for(const Entry& entry : all) {
        // Every widget class derives from the widget base or the object class.
        EXPECT_NE(entry.c->base_class, nullptr) << entry.name;
    }
}
