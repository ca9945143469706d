#include <string.h>

#include <tizo.h>
#include <tizo_hal_dma.h>
#include <tizo_hal_interrupt.h>
#include <tizo_hal_led_scan.h>

#include "front_display_driver_i.h"

namespace {

FrontDisplayScan g_scan;

/* A full pass of the row table has gone out: the next scan line's compare starts the frame,
 * so every frame begins on the first scan line. */
void on_row_pass(void* context) {
    UNUSED(context);
    tizo_hal_led_scan_row_pass_interrupt(g_scan.dma_channel, false);
    tizo_hal_led_scan_compare_interrupt(true);
}

void on_compare(void* context) {
    UNUSED(context);
    front_display_driver_scan_compare();
    tizo_hal_led_scan_compare_interrupt(false);
}

} // namespace

extern "C" {

void front_display_scan_init(void) {
    memset(&g_scan, 0, sizeof(g_scan));
    memset(g_scan.scan_order_table, FRONT_DISPLAY_SCAN_ROW_OFF, sizeof(g_scan.scan_order_table));
    if(!tizo_hal_dma_allocate_gpdma_channel(&g_scan.dma_channel)) tizo_crash("FrontDisplay: no DMA channel");
    tizo_hal_interrupt_set_isr_ex(tizo_hal_dma_get_gpdma_interrupt_id(g_scan.dma_channel),
        TizoHalInterruptPriorityKamiSama, on_row_pass, nullptr);
    tizo_hal_led_scan_init(g_scan.dma_channel, g_scan.dma_link_node, g_scan.scan_order_table,
        sizeof(g_scan.scan_order_table), on_compare, nullptr);
    g_scan.initialised = true;
}

void front_display_scan_start(void) {
    tizo_check(g_scan.initialised);
    tizo_hal_led_scan_start();
}

void front_display_scan_output_enable(bool enable) {
    /* The circular DMA reads the table on every pass, so the change shows on the next one. */
    if(enable) {
        memcpy(g_scan.scan_order_table, front_display_scan_order, sizeof(g_scan.scan_order_table));
    } else {
        memset(g_scan.scan_order_table, FRONT_DISPLAY_SCAN_ROW_OFF, sizeof(g_scan.scan_order_table));
    }
}

void front_display_scan_data_sync_enable(void) {
    tizo_hal_led_scan_row_pass_interrupt(g_scan.dma_channel, true);
}

void front_display_scan_deinit(void) {
    if(!g_scan.initialised) return;
    tizo_hal_led_scan_deinit(g_scan.dma_channel);
    tizo_hal_dma_free_gpdma_channel(g_scan.dma_channel);
    g_scan.initialised = false;
}

} // extern "C"
