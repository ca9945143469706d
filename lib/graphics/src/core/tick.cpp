/*
 * Reads the tick from the registered callback, or from sys_time when none is set.
 */
#include "../lv_global_i.h"

extern "C" {

uint32_t lv_tick_get(void)
{
    LvGlobal& g = lv_global();
    if(g.tick_cb) return g.tick_cb();
    return g.sys_time;
}

uint32_t lv_tick_elaps(uint32_t prev_tick)
{
    // Unsigned subtraction survives a counter wrap: 5 - 0xFFFFFFFB gives 10.
    return lv_tick_get() - prev_tick;
}

void lv_tick_set_cb(lv_tick_get_cb_t cb)
{
    lv_global().tick_cb = cb;
}

void lv_delay_set_cb(lv_delay_cb_t cb)
{
    lv_global().delay_cb = cb;
}

} // extern "C"
