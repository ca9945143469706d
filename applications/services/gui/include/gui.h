/* The GUI service "Gui" (record RECORD_GUI): owns the graphics library and both displays. It
 * makes one library display per physical display with four layers each, routes key events from
 * "input_events" to the widgets and callbacks of the layers, runs the library's timers from its
 * event loop (every 8 ms; the displays redraw at most every 16 ms) and hands every finished frame
 * to the display services.
 *
 * Locking: gui_lock is the library's global lock, a plain non-recursive mutex. Every thread
 * other than Gui takes it around any creation, change or deletion of library objects or widgets
 * and around reading a frame buffer. Code that already runs under it (layer input callbacks,
 * widget input handlers, library timer and event callbacks, flushes) must not take it again.
 *
 * Misuse is a crash: a null Gui or layer, an identifier outside its enumeration, a null or
 * duplicate callback. */
#pragma once

#include <input.h>
#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_GUI "gui"

typedef enum {
    GuiDisplayIdFront = 0, /* 72 x 16, RGB888 (blue, green, red bytes) */
    GuiDisplayIdBack = 1, /* 160 x 80, L8 */
    GuiDisplayIdMax = 2,
} GuiDisplayId;

/* In input order. */
typedef enum {
    GuiLayerIdSystem = 0,
    GuiLayerIdTop = 1,
    GuiLayerIdMain = 2,
    GuiLayerIdBottom = 3,
    GuiLayerIdMax = 4,
} GuiLayerId;

/* True when the event was consumed. Runs on the Gui thread with gui_lock held. */
typedef bool (*GuiInputCallback)(const InputEvent* event, void* context);

typedef struct Gui Gui;
typedef struct GuiLayer GuiLayer;

/* Service entry (the service table's row): starts the service and runs it for ever. Waits for
 * the records "power", "storage", "front_display", "back_display", "font_registry" (made by a
 * start-up hook after all services) and "input_events" before it creates "gui". */
int32_t gui_srv(void* context);

/* Takes and releases the library's global lock; blocks until it is free. */
void gui_lock(Gui* gui);
void gui_unlock(Gui* gui);

GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer);
/* The layer's root on that display: the parent for the layer's top-level widgets. It is a plain
 * library object, not a widget: use it only as a parent. The back display's Main root is 148 px
 * wide; the 12 px column on its right belongs to the status bar. */
Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display);
/* Adds the callback at the head of the layer's list (callbacks are called newest first, after
 * the layer's widgets have all declined the event). The same function twice on one layer is a
 * crash, whatever the context. Take gui_lock when not on the Gui thread. */
void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context);
/* Removes the first item with that callback; an unknown callback is ignored. A callback may
 * remove itself while it runs. Take gui_lock when not on the Gui thread. */
void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback);

/* The display's live frame buffer (front: RGB888, 3456 bytes; back: L8, 12800 bytes). Read it
 * under gui_lock. */
uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display);

#ifdef __cplusplus
}
#endif
