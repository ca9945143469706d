/*
 * Plays the part of the DMA controller: it holds the channel registers and copies bytes between a
 * peripheral's buffer and the memory a channel points to. A driver sets the pointers and registers
 * and then enables the channel through CCR; the peripheral model then calls host_dma_transfer with
 * its request number, which is matched against the enabled channels. The count left in CBR1 falls
 * as bytes move, the half and end flags rise, and a linked block is loaded when one runs out. One
 * mutex guards this state, while listeners and interrupts are called after it is released.
 */
#include "host_board_dma.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "host_board_i.h"
#include "host_board_regs.h"

namespace {

// The default values are the reset state, idle and with no pointers; power-on and the CCR reset
// bit both assign a fresh Channel.
struct Channel {
    uint32_t ccr = 0;
    uint32_t csr = HOST_DMA_CSR_IDLEF;
    uint32_t ctr1 = 0;
    uint32_t ctr2 = 0;
    uint32_t cbr1 = 0;
    const uint8_t* source = nullptr;
    uint8_t* destination = nullptr;
    const HostDmaLink* link = nullptr;
    uint32_t block_bytes = 0; /* the block length when it started, for the half-transfer mark */
};

// A null callback means that nobody is listening.
struct Listener {
    void (*callback)(void*) = nullptr;
    void* context = nullptr;
};

struct Dma {
    // Recursive, so a thread that already holds it can enter these functions again.
    std::recursive_mutex mutex;
    Channel channels[HOST_DMA_CHANNELS];
    // Called when a channel with this request number goes from disabled to enabled.
    Listener listeners[128];
    // Called on every CCR write to a channel with this request number, including suspend, disable
    // and reset.
    Listener control_listeners[128];
};

// Created at first use and never destroyed, so threads still running at exit can go on using it.
Dma& dma() {
    static Dma* d = new Dma();
    return *d;
}

// Only flags whose interrupt is enabled count; comparing this before and after a step shows which
// interrupts have newly risen.
uint32_t interrupt_flags(const Channel& c) {
    uint32_t flags = 0;
    if((c.csr & HOST_DMA_CSR_TCF) && (c.ccr & HOST_DMA_CCR_TCIE)) flags |= HOST_DMA_CSR_TCF;
    if((c.csr & HOST_DMA_CSR_HTF) && (c.ccr & HOST_DMA_CCR_HTIE)) flags |= HOST_DMA_CSR_HTF;
    if((c.csr & HOST_DMA_CSR_SUSPF) && (c.ccr & HOST_DMA_CCR_SUSPIE)) flags |= HOST_DMA_CSR_SUSPF;
    return flags;
}

// The lowest-numbered channel that is enabled, not suspended and set to this request and
// direction, or -1. The caller holds the mutex for as long as it uses the index.
int find_channel(uint8_t request, bool to_peripheral) {
    for(int i = 0; i < HOST_DMA_CHANNELS; i++) {
        const Channel& c = dma().channels[i];
        if(!(c.ccr & HOST_DMA_CCR_EN) || (c.ccr & HOST_DMA_CCR_SUSP)) continue;
        if((c.ctr2 & HOST_DMA_CTR2_REQSEL_MASK) != request) continue;
        if(((c.ctr2 & HOST_DMA_CTR2_DREQ) != 0) != to_peripheral) continue;
        return i;
    }
    return -1;
}

} // namespace

namespace host_board {

// Also forgets the listeners, so peripherals have to register theirs after this has run.
void dma_power_on() {
    std::lock_guard<std::recursive_mutex> lock(dma().mutex);
    for(Channel& c : dma().channels) c = Channel();
    for(Listener& l : dma().listeners) l = Listener();
    for(Listener& l : dma().control_listeners) l = Listener();
}

} // namespace host_board

extern "C" {

uint32_t host_dma_read(uint32_t channel, HostDmaReg reg) {
    if(channel >= HOST_DMA_CHANNELS) return 0;
    std::lock_guard<std::recursive_mutex> lock(dma().mutex);
    const Channel& c = dma().channels[channel];
    switch(reg) {
    case HostDmaRegCCR: return c.ccr;
    case HostDmaRegCSR: return c.csr;
    case HostDmaRegCTR1: return c.ctr1;
    case HostDmaRegCTR2: return c.ctr2;
    case HostDmaRegCBR1: return c.cbr1;
    default: return 0;
    }
}

void host_dma_write(uint32_t channel, HostDmaReg reg, uint32_t value) {
    if(channel >= HOST_DMA_CHANNELS) return;
    Listener listener;
    Listener control;
    {
        std::lock_guard<std::recursive_mutex> lock(dma().mutex);
        Channel& c = dma().channels[channel];
        // Looked up before the write is carried out, because a reset clears CTR2 and with it the
        // request number.
        if(reg == HostDmaRegCCR) control = dma().control_listeners[c.ctr2 & HOST_DMA_CTR2_REQSEL_MASK];
        switch(reg) {
        case HostDmaRegCCR: {
            if(value & HOST_DMA_CCR_RESET) {
                // The pointers and the link go too, so they must be set again before the channel
                // is next enabled.
                c = Channel();
                break;
            }
            bool was_enabled = c.ccr & HOST_DMA_CCR_EN;
            c.ccr = value;
            // There is never a transfer in flight between calls, so a suspend takes effect at
            // once.
            if(value & HOST_DMA_CCR_SUSP) {
                c.csr |= HOST_DMA_CSR_SUSPF | HOST_DMA_CSR_IDLEF;
            }
            // Only the step from disabled to enabled starts a block. Writing CCR again while
            // enabled must not take the partly used count as a new block length, since that would
            // move the half mark.
            if((value & HOST_DMA_CCR_EN) && !was_enabled) {
                c.csr &= ~HOST_DMA_CSR_IDLEF;
                c.block_bytes = c.cbr1 & HOST_DMA_CBR1_BNDT_MASK;
                listener = dma().listeners[c.ctr2 & HOST_DMA_CTR2_REQSEL_MASK];
            }
            if(!(value & HOST_DMA_CCR_EN)) c.csr |= HOST_DMA_CSR_IDLEF;
            break;
        }
        // Writing a one clears that flag. Idle is a state rather than an event and cannot be
        // cleared this way.
        case HostDmaRegCFCR: c.csr &= ~(value & ~HOST_DMA_CSR_IDLEF); break;
        case HostDmaRegCTR1: c.ctr1 = value; break;
        case HostDmaRegCTR2: c.ctr2 = value; break;
        case HostDmaRegCBR1: c.cbr1 = value; break;
        default: break;
        }
    }
    // Called from copies once the lock is released, so a listener can run transfers and raise
    // interrupts without holding up other threads.
    if(listener.callback) listener.callback(listener.context);
    if(control.callback) control.callback(control.context);
}

void host_dma_set_source(uint32_t channel, const void* source) {
    if(channel >= HOST_DMA_CHANNELS) return;
    std::lock_guard<std::recursive_mutex> lock(dma().mutex);
    dma().channels[channel].source = static_cast<const uint8_t*>(source);
}

void host_dma_set_destination(uint32_t channel, void* destination) {
    if(channel >= HOST_DMA_CHANNELS) return;
    std::lock_guard<std::recursive_mutex> lock(dma().mutex);
    dma().channels[channel].destination = static_cast<uint8_t*>(destination);
}

// Only the pointer is kept, and its fields are read at each end of block. The link has to outlive
// its use, and a change to it shows at the next reload.
void host_dma_set_link(uint32_t channel, const HostDmaLink* link) {
    if(channel >= HOST_DMA_CHANNELS) return;
    std::lock_guard<std::recursive_mutex> lock(dma().mutex);
    dma().channels[channel].link = link;
}

// Two separate runs of interrupt numbers: channel 7 gives 36, channel 8 gives 80.
int host_dma_channel_irq(uint32_t channel) {
    return channel < 8 ? 29 + (int)channel : 80 + (int)(channel - 8);
}

// Returns the number of bytes moved, which is less than size when no channel is ready or the block
// is used up before the end.
size_t host_dma_transfer(uint8_t request, void* peripheral_data, size_t size, bool to_peripheral) {
    size_t moved = 0;
    uint8_t* data = static_cast<uint8_t*>(peripheral_data);
    /* One stretch up to the next half or end of block at a time, so that each flag's
     * interrupt is taken before the next one rises, as the handlers expect. */
    while(moved < size) {
        int index;
        uint32_t raise = 0;
        size_t n = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(dma().mutex);
            // Searched again in every round, because the interrupt raised in the last one may have
            // stopped, suspended or reprogrammed the channel.
            index = find_channel(request, to_peripheral);
            if(index < 0) break;
            Channel& c = dma().channels[index];
            uint32_t before = interrupt_flags(c);
            uint32_t remaining = c.cbr1 & HOST_DMA_CBR1_BNDT_MASK;
            if(remaining == 0) break;
            uint32_t half = c.block_bytes / 2;
            // Stops at the half mark first. A block of 100 goes as 50 and 50, a block of 5 as 3
            // and then 2.
            uint32_t stretch = remaining > half ? remaining - half : remaining;
            n = size - moved < stretch ? size - moved : stretch;
            if(to_peripheral) {
                memcpy(data + moved, c.source, n);
                if(c.ctr1 & HOST_DMA_CTR1_SINC) c.source += n;
            } else {
                memcpy(c.destination, data + moved, n);
                if(c.ctr1 & HOST_DMA_CTR1_DINC) c.destination += n;
            }
            uint32_t left = remaining - (uint32_t)n;
            c.cbr1 = (c.cbr1 & ~HOST_DMA_CBR1_BNDT_MASK) | left;
            // Rises only on the step that crosses the mark, not on later ones in the second half.
            if(remaining > half && left <= half) c.csr |= HOST_DMA_CSR_HTF;
            if(left == 0) {
                c.csr |= HOST_DMA_CSR_TCF;
                // The link stays set, so a circular transfer loads the same block again each time
                // it runs out.
                if(c.link) {
                    c.source = static_cast<const uint8_t*>(c.link->source);
                    c.block_bytes = c.link->block_bytes;
                    c.cbr1 = (c.cbr1 & ~HOST_DMA_CBR1_BNDT_MASK) | (c.block_bytes & HOST_DMA_CBR1_BNDT_MASK);
                } else {
                    // The next round then finds no enabled channel, and the transfer ends short.
                    c.ccr &= ~HOST_DMA_CCR_EN;
                    c.csr |= HOST_DMA_CSR_IDLEF;
                }
            }
            // A flag that was already pending raises no second interrupt until the handler has
            // cleared it.
            raise = interrupt_flags(c) & ~before;
        }
        moved += n;
        if(raise) host_nvic_raise(host_dma_channel_irq((uint32_t)index));
    }
    return moved;
}

bool host_dma_request_active(uint8_t request) {
    std::lock_guard<std::recursive_mutex> lock(dma().mutex);
    return find_channel(request, true) >= 0 || find_channel(request, false) >= 0;
}

// Zero stands both for no ready channel and for a block with nothing left.
uint32_t host_dma_block_remaining(uint8_t request, bool to_peripheral) {
    std::lock_guard<std::recursive_mutex> lock(dma().mutex);
    int index = find_channel(request, to_peripheral);
    return index < 0 ? 0 : dma().channels[index].cbr1 & HOST_DMA_CBR1_BNDT_MASK;
}

void host_dma_set_request_listener(uint8_t request, void (*listener)(void*), void* context) {
    if(request >= 128) return;
    std::lock_guard<std::recursive_mutex> lock(dma().mutex);
    dma().listeners[request] = Listener{listener, context};
}

// True when sending size more bytes would leave the channel exactly as it is now: the block is
// whole, the link reloads the same source and length, both flags are already up and no interrupt
// is enabled. Moving the data again would then change nothing that software can see.
bool host_dma_transfer_repeats_quietly(uint8_t request, size_t size) {
    std::lock_guard<std::recursive_mutex> lock(dma().mutex);
    int index = find_channel(request, true);
    if(index < 0) return false;
    const Channel& c = dma().channels[index];
    constexpr uint32_t kInterrupts = HOST_DMA_CCR_TCIE | HOST_DMA_CCR_HTIE | HOST_DMA_CCR_SUSPIE;
    return (c.ccr & kInterrupts) == 0 && c.link && c.link->source == c.source && c.link->block_bytes == size &&
           (c.cbr1 & HOST_DMA_CBR1_BNDT_MASK) == size && (c.ctr1 & HOST_DMA_CTR1_SINC) &&
           (c.csr & HOST_DMA_CSR_TCF) && (c.csr & HOST_DMA_CSR_HTF);
}

// Copies what would be sent next without advancing the source, the count or the flags. It stops at
// the end of the current block and does not follow the link.
size_t host_dma_peek(uint8_t request, void* peripheral_data, size_t size) {
    std::lock_guard<std::recursive_mutex> lock(dma().mutex);
    int index = find_channel(request, true);
    if(index < 0) return 0;
    const Channel& c = dma().channels[index];
    size_t n = std::min<size_t>(size, c.cbr1 & HOST_DMA_CBR1_BNDT_MASK);
    memcpy(peripheral_data, c.source, n);
    return n;
}

void host_dma_set_control_listener(uint8_t request, void (*listener)(void*), void* context) {
    if(request >= 128) return;
    std::lock_guard<std::recursive_mutex> lock(dma().mutex);
    dma().control_listeners[request] = Listener{listener, context};
}

} // extern "C"
