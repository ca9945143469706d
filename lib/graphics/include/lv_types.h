/* Basic types and build settings shared by every area of the graphics core. */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LV_RESULT_INVALID = 0, /* the object was deleted or the call failed */
    LV_RESULT_OK,
} lv_result_t;

#define LV_UNUSED(x) ((void)(x))

#define LV_MIN(a, b) ((a) < (b) ? (a) : (b))
#define LV_MAX(a, b) ((a) > (b) ? (a) : (b))
#define LV_CLAMP(min, val, max) (LV_MAX(min, (LV_MIN(val, max))))
#define LV_ABS(x) ((x) > 0 ? (x) : (-(x)))

/* Default size unit of objects that give no size of their own. */
#define LV_DPI_DEF 130
/* Period of the display refresh timers and of the animation timer, in ms. */
#define LV_DEF_REFR_PERIOD 16
/* Invalid areas kept per display before the whole screen is taken as invalid. */
#define LV_INV_BUF_SIZE 32
/* Drive that receives every path without a drive prefix. */
#define LV_FS_DEFAULT_DRIVE_LETTER 'C'

typedef struct lv_obj_t lv_obj_t;
typedef struct lv_obj_class_t lv_obj_class_t;
typedef struct lv_display_t lv_display_t;
typedef struct lv_group_t lv_group_t;
typedef struct lv_theme_t lv_theme_t;
typedef struct lv_timer_t lv_timer_t;
typedef struct lv_anim_t lv_anim_t;
typedef struct lv_event_t lv_event_t;
typedef struct lv_event_dsc_t lv_event_dsc_t;
typedef struct lv_font_t lv_font_t;
typedef struct lv_layer_t lv_layer_t;
typedef struct lv_draw_buf_t lv_draw_buf_t;
typedef struct lv_draw_task_t lv_draw_task_t;
typedef struct lv_image_decoder_t lv_image_decoder_t;
typedef struct lv_image_decoder_dsc_t lv_image_decoder_dsc_t;
typedef struct lv_fs_drv_t lv_fs_drv_t;

/* Initialises the library: memory hooks must be set before. Creates the global lock and the
 * render thread "swdraw" through the operating-system layer. */
void lv_init(void);
/* Whether lv_init ran and lv_deinit did not since. */
bool lv_is_initialized(void);
/* Deletes every display, timer, animation, group, driver and decoder and frees what the
 * library allocated. Stops the render thread with lv_thread_delete. */
void lv_deinit(void);

#ifdef __cplusplus
}
#endif
