/*
 * Hands out GPDMA channels and ties each to its interrupt id. g_channels records the owners, and a
 * channel returns to its reset configuration both when it is allocated and when it is freed. Early
 * init must run first to clock the controllers.
 */
#include "tizo_hal_dma.h"

#include <core/check.h>
#include <host_board_dma.h>

#include "tizo_hal_bus.h"
#include "tizo_hal_i.h"

namespace {

struct Channel {
    bool allocated;
    // Meaningful only while allocated is true.
    TizoHalInterruptId interrupt;
};

Channel g_channels[16];

} // namespace

extern "C" {

void tizo_hal_dma_init_early(void) {
    tizo_hal_bus_enable(TizoHalBusGPDMA1);
    tizo_hal_bus_enable(TizoHalBusLPDMA1);
}

void tizo_hal_dma_deinit_early(void) {
    tizo_hal_bus_disable(TizoHalBusGPDMA1);
    tizo_hal_bus_disable(TizoHalBusLPDMA1);
}

bool tizo_hal_dma_allocate_gpdma_channel(uint32_t* channel) {
    tizo_check(channel);
    int found = -1;
    {
        TizoCriticalSection guard;
        // Searches from channel 11 down to 0, so the first allocation gets 11; channels 12 to 15
        // are never handed out here.
        for(int i = 11; i >= 0; i--) {
            if(!g_channels[i].allocated) {
                found = i;
                g_channels[i].allocated = true;
                g_channels[i].interrupt = (TizoHalInterruptId)(TizoHalInterruptIdGPDMA1Channel0 + i);
                break;
            }
        }
    }
    if(found < 0) return false;
    // The slot is already marked as taken, so this cleanup can run outside the critical section.
    tizo_hal_interrupt_set_isr(g_channels[found].interrupt, nullptr, nullptr);
    host_dma_write((uint32_t)found, HostDmaRegCCR, HOST_DMA_CCR_RESET);
    *channel = (uint32_t)found;
    return true;
}

void tizo_hal_dma_free_gpdma_channel(uint32_t channel) {
    tizo_check(channel < 16);
    TizoHalInterruptId interrupt = (TizoHalInterruptId)(TizoHalInterruptIdGPDMA1Channel0 + channel);
    {
        TizoCriticalSection guard;
        g_channels[channel].allocated = false;
    }
    host_dma_write(channel, HostDmaRegCCR, HOST_DMA_CCR_RESET);
    tizo_hal_interrupt_set_isr(interrupt, nullptr, nullptr);
}

// Crashes for a channel that is out of range or not allocated, so ask between allocating and
// freeing.
TizoHalInterruptId tizo_hal_dma_get_gpdma_interrupt_id(uint32_t channel) {
    if(channel > 15 || !g_channels[channel].allocated) tizo_crash("TizoHalDma: channel not allocated");
    return g_channels[channel].interrupt;
}

void tizo_hal_dma_host_reset_state(void) {
    // Forgets all owners without touching the DMA registers or the installed handlers.
    for(Channel& c : g_channels) c = Channel{false, TizoHalInterruptIdMax};
}

} // extern "C"
