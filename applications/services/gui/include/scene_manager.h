/* The scene manager: an application's screens as a stack of scenes. Each scene has enter, exit
 * and event handlers and a private data block that lives from scene_manager_alloc to
 * scene_manager_free and keeps its content between visits. Transitions always run the old
 * scene's exit handler before the stack changes and the new top's enter handler after it.
 *
 * No lock: the owning application's thread only (its handlers take gui_lock themselves when they
 * build widgets). Misuse is a crash: a null manager, a scene id not below the scene count, the
 * data block of a scene that is not current. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <core/kernel_objects.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SCENE_MANAGER_NO_SCENE 0xFFFFFFFFU

typedef enum {
    SceneManagerEventTypeCustom = 0,
    SceneManagerEventTypeBack = 1,
    /* Never sent by the manager; for applications that build such events themselves. */
    SceneManagerEventTypeTick = 2,
} SceneManagerEventType;

typedef struct {
    uint8_t type; /* SceneManagerEventType */
    uint32_t event; /* the custom event code; 0 for Back */
} SceneManagerEvent;

typedef void (*SceneEnterCallback)(void* context);
typedef void (*SceneExitCallback)(void* context);
/* True when the scene consumed the event. */
typedef bool (*SceneEventCallback)(const SceneManagerEvent* event, void* context);

typedef struct {
    SceneEnterCallback enter_callback;
    SceneExitCallback exit_callback;
    SceneEventCallback event_callback;
    size_t data_size; /* bytes of the scene's data block; 0 for none */
} Scene;

/* One entry of an application's scene table, indexed by its scene id enumeration. */
typedef const Scene* SceneArray;

typedef struct SceneManager SceneManager;

/* A manager over scene_count scenes (the table must outlive it) with every data block allocated
 * and zeroed once; the stack starts empty. context is passed to every handler. */
SceneManager* scene_manager_alloc(const SceneArray* scenes, uint32_t scene_count, void* context);
/* Runs the current scene's exit handler, empties the stack and frees the data blocks. */
void scene_manager_free(SceneManager* manager);

/* The id on top of the stack, or SCENE_MANAGER_NO_SCENE when it is empty. */
uint32_t scene_manager_get_current_scene_id(SceneManager* manager);
/* The top scene, or null when the stack is empty. */
const Scene* scene_manager_get_current_scene(SceneManager* manager);
/* The data block of the current scene (null when its data_size is 0). */
void* scene_manager_get_scene_data(SceneManager* manager, uint32_t scene_id);

/* Sends {Custom, custom_event} to the current scene; its result, or false with no scene. */
bool scene_manager_handle_custom_event(SceneManager* manager, uint32_t custom_event);
/* Sends every custom event waiting in queue (of uint32_t) to the current scene in turn, without
 * waiting: the body of an application's event-queue callback. */
void scene_manager_handle_queued_events(SceneManager* manager, TizoMessageQueue* queue);
/* Sends {Back, 0} to the current scene; when it does not consume it, goes to the previous scene.
 * False means Back left the last scene: the application takes it as the signal to leave. */
bool scene_manager_handle_back_event(SceneManager* manager);

/* Pushes scene_id (exit of the current scene, push, enter of the new one). */
void scene_manager_next_scene(SceneManager* manager, uint32_t scene_id);
/* Pops the current scene (its exit handler) and enters the one below; false when none remains
 * (also on an empty stack). */
bool scene_manager_previous_scene(SceneManager* manager);
/* Replaces the top with scene_id (exit, replace, enter); false on an empty stack. */
bool scene_manager_replace_current_scene(SceneManager* manager, uint32_t scene_id);
/* True when scene_id is somewhere below the top of the stack. */
bool scene_manager_has_previous_scene(SceneManager* manager, uint32_t scene_id);
/* Goes back to the nearest entry of scene_id below the top, dropping what lies above it (exit
 * of the current scene, cut, enter of the found one); false, changing nothing, when there is
 * none. */
bool scene_manager_search_and_switch_to_previous_scene(SceneManager* manager, uint32_t scene_id);

#ifdef __cplusplus
}
#endif
