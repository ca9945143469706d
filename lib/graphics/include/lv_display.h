/* Displays: resolution, colour format, one frame buffer, the flush callback, the screens and
 * the three display layers (bottom, top, system), and the refresh timer. Only the invalidated
 * areas are redrawn, straight into the buffer. */
#pragma once

#include "lv_draw.h"
#include "lv_event.h"
#include "lv_obj.h"
#include "lv_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    /* Not supported: rendering parts of the screen into a smaller buffer. */
    LV_DISPLAY_RENDER_MODE_PARTIAL,
    /* The buffer is the screen; invalidated areas are redrawn in place. */
    LV_DISPLAY_RENDER_MODE_DIRECT,
    /* The buffer is the screen; every refresh redraws all of it. */
    LV_DISPLAY_RENDER_MODE_FULL,
} lv_display_render_mode_t;

typedef void (*lv_display_flush_cb_t)(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map);

/* Creates a display with an empty active screen and its layers, and a refresh timer of
 * LV_DEF_REFR_PERIOD ms. The first display becomes the default one. */
lv_display_t* lv_display_create(int32_t hor_res, int32_t ver_res);
void lv_display_delete(lv_display_t* disp);
void lv_display_set_default(lv_display_t* disp);
lv_display_t* lv_display_get_default(void);
int32_t lv_display_get_horizontal_resolution(const lv_display_t* disp);
int32_t lv_display_get_vertical_resolution(const lv_display_t* disp);
/* RGB888 (blue, green, red bytes) or L8. Set it before the buffers. */
void lv_display_set_color_format(lv_display_t* disp, lv_color_format_t color_format);
lv_color_format_t lv_display_get_color_format(lv_display_t* disp);
/* buf1 must hold the whole screen (stride times height); buf2 must be NULL. */
void lv_display_set_buffers(lv_display_t* disp, void* buf1, void* buf2, uint32_t buf_size,
                            lv_display_render_mode_t render_mode);
/* Called once per refresh that drew something, with the bounding box of the redrawn areas and
 * the start of the frame buffer; it must end with lv_display_flush_ready. A refresh that comes
 * while a flush is still pending waits for the next period. */
void lv_display_set_flush_cb(lv_display_t* disp, lv_display_flush_cb_t flush_cb);
void lv_display_flush_ready(lv_display_t* disp);
lv_draw_buf_t* lv_display_get_buf_active(lv_display_t* disp);

lv_obj_t* lv_display_get_screen_active(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_top(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_sys(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_bottom(lv_display_t* disp);
/* Shortcuts for the default display. */
lv_obj_t* lv_screen_active(void);
lv_obj_t* lv_layer_top(void);
lv_obj_t* lv_layer_sys(void);
lv_obj_t* lv_layer_bottom(void);

/* Applies th to the active screen when it is the display's only screen and has no children;
 * objects created later get it when they are created. */
void lv_display_set_theme(lv_display_t* disp, lv_theme_t* th);
lv_theme_t* lv_display_get_theme(lv_display_t* disp);

void lv_display_add_event_cb(lv_display_t* disp, lv_event_cb_t event_cb, lv_event_code_t filter, void* user_data);
uint32_t lv_display_remove_event_cb_with_user_data(lv_display_t* disp, lv_event_cb_t event_cb, void* user_data);
lv_result_t lv_display_send_event(lv_display_t* disp, lv_event_code_t code, void* param);
void lv_display_set_user_data(lv_display_t* disp, void* user_data);
void* lv_display_get_user_data(lv_display_t* disp);
lv_timer_t* lv_display_get_refr_timer(lv_display_t* disp);
/* While disabled, invalidations are ignored (calls nest). */
void lv_display_enable_invalidation(lv_display_t* disp, bool en);
bool lv_display_is_invalidation_enabled(lv_display_t* disp);

/* The refresh timer's callback: lays out the screens, redraws the invalid areas and flushes. */
void lv_display_refr_timer(lv_timer_t* timer);
/* Refreshes disp (NULL: every display) now. */
void lv_refr_now(lv_display_t* disp);
void lv_refr_set_disp_refreshing(lv_display_t* disp);

#ifdef __cplusplus
}
#endif
