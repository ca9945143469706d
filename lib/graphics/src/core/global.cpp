/*
 * Owns the one LvGlobal instance that holds the library's state, creates it and tears it down, and
 * offers its mutex to callers.
 */
#include "../lv_global_i.h"

namespace {
LvGlobal* global = nullptr;
}

LvGlobal& lv_global()
{
    LV_ASSERT(global != nullptr);
    return *global;
}

bool lv_global_exists()
{
    return global != nullptr;
}

extern "C" {

void lv_init(void)
{
    if(global != nullptr) {
        LV_LOG_WARN("lv_init: already initialised");
        return;
    }
    global = lv_new<LvGlobal>();
    global->lock_ready = lv_mutex_init(&global->lock) == LV_RESULT_OK;
    if(!global->lock_ready) LV_LOG_ERROR("lv_init: the global lock could not be created");
    lv_anim_core_init();
    lv_render_init();
}

bool lv_is_initialized(void)
{
    return global != nullptr;
}

void lv_deinit(void)
{
    // Displays go first, because deleting their objects still touches groups and animations. The
    // pointer is cleared last, since steps such as lv_anim_core_deinit call lv_global.
    if(global == nullptr) return;
    while(!global->displays.empty()) lv_display_delete(global->displays.back());
    lv_group_core_deinit();
    lv_anim_core_deinit();
    lv_image_decoder_core_deinit();
    lv_fs_core_deinit();
    lv_timer_core_deinit();
    lv_render_deinit();
    if(global->lock_ready) lv_mutex_delete(&global->lock);
    lv_delete_obj(global);
    global = nullptr;
}

// Without a working mutex, locking does nothing and lv_lock_timeout reports success at once.
void lv_lock(void)
{
    LvGlobal& g = lv_global();
    if(g.lock_ready) lv_mutex_lock(&g.lock);
}

lv_result_t lv_lock_timeout(uint32_t timeout_ms)
{
    LvGlobal& g = lv_global();
    if(!g.lock_ready) return LV_RESULT_OK;
    return lv_mutex_lock_timeout(&g.lock, timeout_ms);
}

void lv_unlock(void)
{
    LvGlobal& g = lv_global();
    if(g.lock_ready) lv_mutex_unlock(&g.lock);
}

} // extern "C"
