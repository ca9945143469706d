/*
 * Turns key events into moves between the numbered options of one animation file, played by the
 * player record it extends. Setting a source returns the menu to option 0; a Short Up or Down that
 * changes the index then plays a transition section with the new option's loop behind it, while Ok
 * and Start hand the index to the callback. Until a source is set the option count is 0, so keys
 * cannot move the index.
 */
#include "anim_menu.h"

#include <cstdio>

#include "anim_player_record.h"
#include "widget_module_i.h"

using namespace widget_module;

/* Room for "transition-%zu-to-%zu" with any two indices and the terminator. */
#define ANIM_MENU_SECTION_NAME_SIZE 64

struct AnimMenu {
    AnimPlayer player;
    AnimMenuCallback callback;
    void* context;
    size_t option_count;
    size_t current_idx;
};

namespace {

AnimMenu* menu_of(lv_obj_t* obj) {
    return reinterpret_cast<AnimMenu*>(obj);
}

/* Plays the transition at once and, only when it exists, the new option's loop after it. */
void show_move(AnimMenu* menu, size_t from, size_t to) {
    char name[ANIM_MENU_SECTION_NAME_SIZE];
    snprintf(name, sizeof(name), "transition-%zu-to-%zu", from, to);
    if(!anim_player_set_section(&menu->player, AnimFilePlayFlagNone, name)) return;
    // FinishCurrent makes this loop wait for the transition instead of cutting it off: a move from
    // 1 to 2 plays "transition-1-to-2", then loops "item-2".
    snprintf(name, sizeof(name), "item-%zu", to);
    anim_player_set_section(&menu->player, (AnimFilePlayFlag)(AnimFilePlayFlagFinishCurrent | AnimFilePlayFlagLoop), name);
}

bool anim_menu_input(Widget* instance, const InputEvent* event) {
    AnimMenu* menu = menu_of(&instance->obj);
    if(event->type != InputTypeShort) return false;
    size_t previous = menu->current_idx;
    switch(event->key) {
    case InputKeyUp:
        // No wrap-around: with 3 options, Up at index 2 leaves it at 2. The key is still consumed,
        // but no section is set, so the running loop is not disturbed.
        if(menu->current_idx + 1 < menu->option_count) menu->current_idx++;
        break;
    case InputKeyDown:
        if(menu->current_idx > 0) menu->current_idx--;
        break;
    case InputKeyOk:
    case InputKeyStart:
        if(menu->callback) menu->callback(menu->current_idx, menu->context);
        return true;
    default:
        return false;
    }
    if(menu->current_idx != previous) show_move(menu, previous, menu->current_idx);
    return true;
}

void anim_menu_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    widget_set_input_feed_callback(&menu_of(obj)->player.base, anim_menu_input);
}

} // namespace

extern "C" {

const lv_obj_class_t anim_menu_lvgl_class = WIDGET_MODULE_CLASS(&anim_player_lvgl_class, anim_menu_constructor,
    nullptr, nullptr, "widget-anim-menu", LV_SIZE_CONTENT, LV_SIZE_CONTENT, AnimMenu, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

AnimMenu* anim_menu_alloc(Widget* parent) {
    return create_as<AnimMenu>(&anim_menu_lvgl_class, parent);
}

void anim_menu_free(AnimMenu* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* anim_menu_get_base(AnimMenu* instance) {
    obj_of(instance);
    return &instance->player.base;
}

bool anim_menu_set_source(AnimMenu* instance, const char* path, size_t option_count) {
    obj_of(instance);
    tizo_check(option_count != 0);
    // On failure the old count and index stay. Giving the loaded path again succeeds without a
    // reload and still returns the menu to option 0.
    if(!anim_player_set_source(&instance->player, path)) return false;
    instance->option_count = option_count;
    instance->current_idx = 0;
    return anim_player_set_section(&instance->player, AnimFilePlayFlagLoop, "item-0");
}

void anim_menu_set_callback(AnimMenu* instance, AnimMenuCallback callback, void* context) {
    obj_of(instance);
    instance->callback = callback;
    instance->context = context;
}

} // extern "C"
