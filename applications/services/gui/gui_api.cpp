/* The public calls: they run on the caller's thread and touch the instance directly, under the
 * caller's gui_lock where library objects or the layers' lists are involved. */
#include "gui_i.h"

namespace {

Gui* check(Gui* gui) {
    tizo_check(gui);
    return gui;
}

} // namespace

extern "C" {

// This is the lock input_dispatch holds while it drains the queue, so a list changed under it
// cannot shift beneath a dispatch on the Gui thread.
void gui_lock(Gui* gui) {
    check(gui);
    lv_lock();
}

void gui_unlock(Gui* gui) {
    check(gui);
    lv_unlock();
}

GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer) {
    check(gui);
    tizo_check(layer < GuiLayerIdMax);
    return &gui->layers[layer];
}

Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display) {
    tizo_check(layer);
    tizo_check(display < GuiDisplayIdMax);
    return reinterpret_cast<Widget*>(layer->root_objs[display]);
}

void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context) {
    tizo_check(layer);
    tizo_check(callback);
    // Removal finds an item by callback alone, so one function may be on a layer only once, even
    // with another context.
    for(GuiInputItem* item = layer->input_list; item; item = item->next) {
        if(item->callback == callback) tizo_crash("Gui: Callback already registered");
    }
    GuiInputItem* item = static_cast<GuiInputItem*>(tizo_malloc(sizeof(GuiInputItem)));
    item->callback = callback;
    item->context = context;
    // Dispatch walks from the head: the newest callback is offered a key first, and one added by a
    // running callback misses that walk.
    item->next = layer->input_list;
    layer->input_list = item;
}

void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback) {
    tizo_check(layer);
    tizo_check(callback);
    // Walking the links rather than the items lets the head be unlinked like any other; an unknown
    // callback changes nothing.
    for(GuiInputItem** link = &layer->input_list; *link; link = &(*link)->next) {
        GuiInputItem* item = *link;
        if(item->callback != callback) continue;
        *link = item->next;
        tizo_free(item);
        return;
    }
}

// The library renders straight into this buffer, so hold gui_lock while reading; the front one is
// 72 * 16 * 3 = 3456 bytes, the back one byte per pixel.
uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display) {
    check(gui);
    tizo_check(display < GuiDisplayIdMax);
    return gui->displays[display].draw_buffer;
}

} // extern "C"
