/* The GUI service's instance. */
#pragma once

#include <back_display.h>
#include <front_display.h>
#include <lvgl.h>
#include <tizo.h>

#include "gui.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GUI_INPUT_QUEUE_SIZE 16
#define GUI_TICK_MS 8
/* Custom event of the loop: the library's timers changed, run them and sleep anew. */
#define GUI_EVENT_TIMERS (1U << 0)
/* Columns at the right of the back display that the Main layer leaves to the status bar. */
#define GUI_BACK_STATUS_COLUMN_WIDTH 12

typedef struct GuiInputItem GuiInputItem;
struct GuiInputItem {
    GuiInputCallback callback;
    void* context;
    GuiInputItem* next;
};

struct GuiLayer {
    GuiInputItem* input_list; /* newest first */
    lv_obj_t* root_objs[GuiDisplayIdMax];
};

typedef struct {
    lv_display_t* lv_display;
    uint8_t* draw_buffer;
    void* driver; /* FrontDisplaySrv* or BackDisplaySrv* */
} GuiDisplay;

struct Gui {
    void* power; /* held open, otherwise unused */
    TizoEventLoop* event_loop;
    TizoEventLoopTimer* timers_timer; /* the library's next timer */
    uint32_t tick_origin; /* tick points are GUI_TICK_MS apart from here */
    bool timers_ran;
    uint32_t timers_ran_at; /* the tick point the library's timers last ran at */
    TizoMessageQueue* input_queue; /* InputEvent */
    GuiDisplay displays[GuiDisplayIdMax];
    GuiLayer layers[GuiLayerIdMax];
};

/* Builds the service on the calling thread (the Gui thread); returns once the record "gui"
 * exists. */
Gui* gui_alloc(void);

#ifdef __cplusplus
}
#endif
