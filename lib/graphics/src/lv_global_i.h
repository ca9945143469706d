/* Private state of the graphics core: containers on the library allocator and the global
 * record created by lv_init. */
#pragma once

#include "lvgl.h"

#include <cstddef>
#include <new>
#include <vector>

template <class T>
struct LvAllocator {
    using value_type = T;
    LvAllocator() = default;
    template <class U>
    LvAllocator(const LvAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(lv_malloc(n * sizeof(T))); }
    void deallocate(T* p, size_t) { lv_free(p); }
    template <class U>
    bool operator==(const LvAllocator<U>&) const { return true; }
};

template <class T>
using LvVector = std::vector<T, LvAllocator<T>>;

template <class T, class... Args>
T* lv_new(Args&&... args)
{
    void* mem = lv_malloc(sizeof(T));
    return new (mem) T(static_cast<Args&&>(args)...);
}

template <class T>
void lv_delete_obj(T* p)
{
    if(p == nullptr) return;
    p->~T();
    lv_free(p);
}

template <class T>
bool lv_vector_contains(const LvVector<T>& v, const T& item)
{
    for(const T& x : v)
        if(x == item) return true;
    return false;
}

template <class T>
bool lv_vector_remove(LvVector<T>& v, const T& item)
{
    for(auto it = v.begin(); it != v.end(); ++it) {
        if(*it == item) {
            v.erase(it);
            return true;
        }
    }
    return false;
}

struct LvImageCacheEntry;
struct LvRenderThread;

struct lv_event_dsc_t {
    lv_event_cb_t cb;
    void* user_data;
    uint32_t filter;
};

struct lv_group_t {
    LvVector<lv_obj_t*> objs;
    lv_obj_t* focused = nullptr;
    lv_group_focus_cb_t focus_cb = nullptr;
    void* user_data = nullptr;
    bool wrap = true;
    bool editing = false;
    bool frozen = false;
};

struct lv_display_t {
    int32_t hor_res = 0;
    int32_t ver_res = 0;
    lv_color_format_t color_format = LV_COLOR_FORMAT_RGB888;
    lv_display_render_mode_t render_mode = LV_DISPLAY_RENDER_MODE_DIRECT;
    lv_draw_buf_t buf = {};
    bool has_buf = false;
    lv_display_flush_cb_t flush_cb = nullptr;
    bool flushing = false;
    lv_timer_t* refr_timer = nullptr;
    LvVector<lv_area_t> inv_areas;
    bool inv_all = false;
    int32_t inv_en_cnt = 1;
    LvVector<lv_obj_t*> screens;
    lv_obj_t* act_scr = nullptr;
    lv_obj_t* bottom_layer = nullptr;
    lv_obj_t* top_layer = nullptr;
    lv_obj_t* sys_layer = nullptr;
    lv_theme_t* theme = nullptr;
    LvVector<lv_event_dsc_t> events;
    void* user_data = nullptr;
    void* driver_data = nullptr;
    bool deleting = false;
};

struct LvGlobal {
    lv_mutex_t lock = {};
    bool lock_ready = false;

    uint32_t sys_time = 0;
    lv_tick_get_cb_t tick_cb = nullptr;
    lv_delay_cb_t delay_cb = nullptr;

    LvVector<lv_timer_t*> timers;
    LvVector<lv_timer_t*> timers_done; /* run in the current lv_timer_handler call */
    bool timer_list_changed = false;
    bool timers_enabled = true;
    bool timer_handler_running = false;
    uint32_t periodic_last_tick = 0;
    uint32_t time_until_next = 0;
    bool handler_called = false;
    uint32_t handler_tick = 0; /* of the last lv_timer_handler call */
    lv_timer_handler_resume_cb_t resume_cb = nullptr;
    void* resume_data = nullptr;

    LvVector<lv_anim_t*> anims;
    lv_timer_t* anim_timer = nullptr;

    LvVector<lv_display_t*> displays;
    lv_display_t* default_disp = nullptr;
    lv_display_t* refreshing_disp = nullptr;

    LvVector<lv_fs_drv_t*> fs_drivers;
    LvVector<lv_image_decoder_t*> decoders; /* newest first */
    LvVector<LvImageCacheEntry*> image_cache;
    lv_image_decoder_t* png_decoder = nullptr;

    LvVector<lv_group_t*> groups;
    lv_group_t* default_group = nullptr;

    lv_event_t* event_head = nullptr;
    int style_refresh_disabled = 0;
    bool layout_running = false;
    bool rendering = false; /* invalidations while a frame is drawn belong to no frame */
    uint32_t image_use_counter = 0;

    LvRenderThread* render = nullptr;
};

LvGlobal& lv_global();
bool lv_global_exists();

/* Cross-module internals. */
void lv_timer_core_deinit();
/* The handler's next deadline may have come earlier: tells whoever sleeps until it. */
void lv_timer_wake_handler();
/* Resumes a paused library timer (display refresh, animations) on its own period. */
void lv_timer_resume_on_period(lv_timer_t* timer);
void lv_anim_core_init();
void lv_anim_core_deinit();
void lv_fs_core_deinit();
/* Appends the whole file to out; false when it cannot be opened or read. */
bool lv_fs_read_all(const char* path, LvVector<uint8_t>& out);
void lv_image_decoder_core_deinit();
/* The cache a guarded request that the heap refused asks to give back what nobody draws before
 * it tries once more (NULL: none). */
extern "C" void lv_mem_set_give_back(size_t (*callback)(void));
void lv_render_init();
void lv_render_deinit();
void lv_group_core_deinit();

/* Areas */
enum class LvAlignPos { Start, Middle, End };
/* Where an inner alignment puts a box along one axis; the outside ones count as the start. */
LvAlignPos lv_align_pos(lv_align_t align, bool hor);
/* Offset of a box in free_space (the room left beside it) along one axis for align. */
int32_t lv_align_ofs(lv_align_t align, bool hor, int32_t free_space);

/* Objects */
void lv_obj_mark_deleted_events(lv_obj_t* obj);
void lv_obj_style_free_all(lv_obj_t* obj);
void lv_obj_event_free_all(lv_obj_t* obj);
lv_display_t* lv_obj_find_display(const lv_obj_t* obj);
void lv_obj_move_children_by(lv_obj_t* obj, int32_t dx, int32_t dy);
void lv_obj_scroll_core_delete_anims(lv_obj_t* obj);
void lv_obj_draw_tree(lv_layer_t* layer, lv_obj_t* obj);
void lv_obj_layout_screen(lv_obj_t* scr);
int32_t lv_obj_calc_content_extent_bottom(lv_obj_t* obj);
int32_t lv_obj_calc_content_extent_right(lv_obj_t* obj);
void lv_group_obj_deleted(lv_obj_t* obj);
bool lv_obj_is_scrolling_anim(const lv_obj_t* obj);

/* Displays */
void lv_display_add_screen(lv_display_t* disp, lv_obj_t* scr);
void lv_display_remove_screen(lv_display_t* disp, lv_obj_t* scr);
void lv_inv_area(lv_display_t* disp, const lv_area_t* area);
/* True when one of the display's shown roots waits to be laid out. */
bool lv_display_layout_pending(const lv_display_t* disp);
