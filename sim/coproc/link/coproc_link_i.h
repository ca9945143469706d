/* Private parts of the co-processor link. The firmware end's state is guarded by the interrupt
 * lock: tasks take it with a critical section, interrupt context holds it already. */
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <host_kernel.h>
#include <intercom_port.h>

#include <core/check.h>

#include "coproc_link.h"

/* The interrupt line the link's events run on (the co-processor port's on the board). */
#define COPROC_LINK_IRQ 61
/* Depth of the receive FIFO: above it, with no DMA armed, RTS tells the co-processor to hold. */
#define COPROC_LINK_RX_FIFO_DEPTH 16
#define COPROC_LINK_TX_FIFO_DEPTH 8

struct CoprocLinkProgram;

struct CoprocLink {
    bool acquired = false;
    uint32_t baud_rate = 115200;
    bool rts_cts = false;

    IntercomPortCallback rx_callback = nullptr;
    void* rx_context = nullptr;
    IntercomPortCallback tx_callback = nullptr;
    void* tx_context = nullptr;

    std::deque<uint8_t> tx_fifo;
    const uint8_t* dma_tx_data = nullptr;
    size_t dma_tx_size = 0;
    bool dma_tx_pending = false;
    bool tx_busy = false;
    bool tx_wire_is_dma = false;
    std::vector<uint8_t> tx_wire;
    uint32_t tx_event = 0;

    std::deque<uint8_t> rx_fifo;
    uint8_t* dma_rx_buffer = nullptr;
    size_t dma_rx_size = 0;
    size_t dma_rx_fill = 0;
    bool dma_rx_armed = false;
    uint32_t service_event = 0;

    std::atomic<bool> coproc_rts_high{true};
    bool rts_high = false;

    const CoprocLinkPeerOps* peer_ops = nullptr;
    void* peer = nullptr;

    CoprocSim* sim = nullptr;
    CoprocLinkLogCallback sim_log = nullptr;
    void* sim_log_context = nullptr;
    CoprocLinkProgram* program = nullptr;

    CoprocLinkStats stats{};
};

/* Runs fn with the link's state guarded, from a task, an interrupt or a foreign thread. */
template <typename F>
void coproc_link_guarded(F fn) {
    if(host_kernel_in_isr()) {
        fn();
    } else if(host_kernel_current_is_task()) {
        TizoCriticalSection guard;
        fn();
    } else {
        host_isr_enter(COPROC_LINK_IRQ);
        fn();
        host_isr_exit();
    }
}

void coproc_link_program_free(CoprocLinkProgram* program);
