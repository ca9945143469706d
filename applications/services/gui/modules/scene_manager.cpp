/*
 * Runs a stack of scenes in which the top one is active. A switch calls the old scene's exit
 * callback while it is still on top, then changes the stack, then calls the new top's enter
 * callback. Events go to the top scene's event callback, and a back event it does not handle pops
 * the stack. Scene data is allocated with the manager and kept until the manager is freed, so it
 * outlives a scene's exit.
 */
#include "scene_manager.h"

#include <tizo.h>

struct SceneManager {
    // Borrowed, not copied: the array and its scenes must outlive the manager.
    const SceneArray* scenes;
    // One slot per scene id, not per stack entry, so a scene that is on the stack twice shares its
    // data.
    void** scene_data;
    uint32_t scene_count;
    uint32_t* scene_id_stack; /* top = last */
    uint32_t stack_size;
    uint32_t stack_capacity;
    void* context;
};

namespace {

SceneManager* check(SceneManager* manager) {
    tizo_check(manager);
    return manager;
}

void check_id(SceneManager* manager, uint32_t scene_id) {
    tizo_check(scene_id < manager->scene_count);
}

const Scene* scene_at(SceneManager* manager, uint32_t scene_id) {
    return manager->scenes[scene_id];
}

// Needs a non-empty stack, as stack_size - 1 would wrap at zero.
void enter_top(SceneManager* manager) {
    const Scene* scene = scene_at(manager, manager->scene_id_stack[manager->stack_size - 1]);
    if(scene->enter_callback) scene->enter_callback(manager->context);
}

void exit_top(SceneManager* manager) {
    const Scene* scene = scene_at(manager, manager->scene_id_stack[manager->stack_size - 1]);
    if(scene->exit_callback) scene->exit_callback(manager->context);
}

void push(SceneManager* manager, uint32_t scene_id) {
    // Capacity goes from 0 to 4 and then doubles, so the fifth push reallocates to 8 entries.
    if(manager->stack_size == manager->stack_capacity) {
        manager->stack_capacity = manager->stack_capacity ? manager->stack_capacity * 2 : 4;
        manager->scene_id_stack = static_cast<uint32_t*>(
            tizo_realloc(manager->scene_id_stack, manager->stack_capacity * sizeof(uint32_t)));
    }
    manager->scene_id_stack[manager->stack_size++] = scene_id;
}

} // namespace

extern "C" {

SceneManager* scene_manager_alloc(const SceneArray* scenes, uint32_t scene_count, void* context) {
    tizo_check(scenes);
    tizo_check(scene_count > 0);
    SceneManager* manager = static_cast<SceneManager*>(tizo_malloc(sizeof(SceneManager)));
    manager->scenes = scenes;
    manager->scene_count = scene_count;
    manager->context = context;
    manager->scene_data = static_cast<void**>(tizo_calloc(scene_count, sizeof(void*)));
    for(uint32_t i = 0; i < scene_count; i++) {
        tizo_check(scenes[i]);
        if(scenes[i]->data_size) manager->scene_data[i] = tizo_malloc(scenes[i]->data_size);
    }
    return manager;
}

void scene_manager_free(SceneManager* manager) {
    check(manager);
    // Exit runs before the data blocks are freed, so the callback can still use them. Scenes lower
    // in the stack already had their exit call when they were covered.
    if(manager->stack_size) exit_top(manager);
    manager->stack_size = 0;
    for(uint32_t i = 0; i < manager->scene_count; i++) {
        if(manager->scene_data[i]) tizo_free(manager->scene_data[i]);
    }
    tizo_free(manager->scene_data);
    if(manager->scene_id_stack) tizo_free(manager->scene_id_stack);
    tizo_free(manager);
}

uint32_t scene_manager_get_current_scene_id(SceneManager* manager) {
    check(manager);
    return manager->stack_size ? manager->scene_id_stack[manager->stack_size - 1] : SCENE_MANAGER_NO_SCENE;
}

const Scene* scene_manager_get_current_scene(SceneManager* manager) {
    uint32_t id = scene_manager_get_current_scene_id(manager);
    return id == SCENE_MANAGER_NO_SCENE ? nullptr : scene_at(manager, id);
}

void* scene_manager_get_scene_data(SceneManager* manager, uint32_t scene_id) {
    // Data can be fetched only for the scene on top. This holds inside enter and exit callbacks
    // too, because the scene is on top during both.
    tizo_check(scene_manager_get_current_scene_id(manager) == scene_id);
    return manager->scene_data[scene_id];
}

bool scene_manager_handle_custom_event(SceneManager* manager, uint32_t custom_event) {
    const Scene* scene = scene_manager_get_current_scene(manager);
    if(scene == nullptr || scene->event_callback == nullptr) return false;
    SceneManagerEvent event = {SceneManagerEventTypeCustom, custom_event};
    return scene->event_callback(&event, manager->context);
}

// The zero timeout drains what is waiting without blocking. The current scene is looked up again
// for each event, so if one event switches scenes, the next goes to the new one.
void scene_manager_handle_queued_events(SceneManager* manager, TizoMessageQueue* queue) {
    uint32_t event;
    while(tizo_message_queue_get(queue, &event, 0) == TizoStatusOk) scene_manager_handle_custom_event(manager, event);
}

bool scene_manager_handle_back_event(SceneManager* manager) {
    const Scene* scene = scene_manager_get_current_scene(manager);
    if(scene && scene->event_callback) {
        SceneManagerEvent event = {SceneManagerEventTypeBack, 0};
        if(scene->event_callback(&event, manager->context)) return true;
    }
    return scene_manager_previous_scene(manager);
}

void scene_manager_next_scene(SceneManager* manager, uint32_t scene_id) {
    check_id(check(manager), scene_id);
    if(manager->stack_size) exit_top(manager);
    push(manager, scene_id);
    enter_top(manager);
}

bool scene_manager_previous_scene(SceneManager* manager) {
    check(manager);
    if(manager->stack_size == 0) return false;
    exit_top(manager);
    manager->stack_size--;
    // Popping the last scene also returns false, but by then its exit callback has run and the
    // stack is empty.
    if(manager->stack_size == 0) return false;
    enter_top(manager);
    return true;
}

bool scene_manager_replace_current_scene(SceneManager* manager, uint32_t scene_id) {
    check_id(check(manager), scene_id);
    if(manager->stack_size == 0) return false;
    exit_top(manager);
    manager->scene_id_stack[manager->stack_size - 1] = scene_id;
    enter_top(manager);
    return true;
}

bool scene_manager_has_previous_scene(SceneManager* manager, uint32_t scene_id) {
    check_id(check(manager), scene_id);
    // Stops before the top: with stack 1, 2, 3, ids 1 and 2 are found and 3 is not.
    for(uint32_t i = 0; i + 1 < manager->stack_size; i++) {
        if(manager->scene_id_stack[i] == scene_id) return true;
    }
    return false;
}

bool scene_manager_search_and_switch_to_previous_scene(SceneManager* manager, uint32_t scene_id) {
    check_id(check(manager), scene_id);
    // Searches downward from just below the top. With stack 1, 2, 3, 2 and id 2, index 2 holds 3
    // and index 1 matches, so the size becomes 2. Scenes in between are dropped without a
    // callback, having exited earlier.
    for(uint32_t i = manager->stack_size; i-- > 1;) {
        uint32_t index = i - 1;
        if(manager->scene_id_stack[index] != scene_id) continue;
        exit_top(manager);
        manager->stack_size = index + 1;
        enter_top(manager);
        return true;
    }
    return false;
}

} // extern "C"
