/* The firmware end: a stand-in for the board's co-processor serial port. */
#include <host_kernel.h>

#include <core/base.h>
#include <core/check.h>

#include "coproc_link_i.h"

namespace {

CoprocLink* link_of(void* port) {
    return static_cast<CoprocLink*>(port);
}

// The product is formed in 64 bits before the division, so less than a nanosecond is lost: 4 bytes
// at 11250000 baud are 40 bit times, 3555 ns. baud_rate must not be zero; port_init accepts
// nothing below 10.
uint64_t wire_time_ns(const CoprocLink* link, size_t bytes) {
    /* 8N1: ten bit times per byte. */
    return (uint64_t)bytes * 10u * 1000000000ull / link->baud_rate;
}

void on_service(void* context);

void schedule_service(CoprocLink* link) {
    // A non-zero id means a service is already queued. It will see whatever state has changed by
    // the time it runs, so several requests share one event.
    if(link->service_event) return;
    link->service_event = host_kernel_event_at(host_kernel_time_ns(), COPROC_LINK_IRQ, on_service, link);
}

/* Interrupt context: hands the receive FIFO to an armed DMA transfer, reports a full one, and
 * tells the co-processor whether we can take more. */
void service_rx(CoprocLink* link) {
    while(link->dma_rx_armed && !link->rx_fifo.empty()) {
        link->dma_rx_buffer[link->dma_rx_fill++] = link->rx_fifo.front();
        link->rx_fifo.pop_front();
        if(link->dma_rx_fill == link->dma_rx_size) {
            // Disarmed before the callback, which may start the next transfer with
            // port_dma_rx_start. The loop then goes on into the new buffer; clearing the flag
            // afterwards would cancel that transfer.
            link->dma_rx_armed = false;
            if(link->rx_callback) link->rx_callback(INTERCOM_PORT_RX_EVENT_DATA, link->rx_context);
        }
    }
    // The depth decides only the RTS level. rx_fifo itself has no bound here, so bytes that arrive
    // in spite of a high RTS are still queued.
    bool high = link->rts_cts && !link->dma_rx_armed && link->rx_fifo.size() >= COPROC_LINK_RX_FIFO_DEPTH;
    if(high != link->rts_high) {
        link->rts_high = high;
        if(link->peer_ops) link->peer_ops->set_cts(link->peer, high);
    }
}

void on_service(void* context) {
    CoprocLink* link = static_cast<CoprocLink*>(context);
    // Cleared before the work, so that a port_rx made from the receive callback can queue another
    // service.
    link->service_event = 0;
    service_rx(link);
}

void kick_tx(CoprocLink* link);

void on_tx_done(void* context) {
    CoprocLink* link = static_cast<CoprocLink*>(context);
    link->tx_event = 0;
    link->tx_busy = false;
    std::vector<uint8_t> wire;
    // The finished bytes are moved out and tx_busy is cleared before anyone is called, because the
    // callback may start a new transfer, and kick_tx then refills tx_wire and overwrites
    // tx_wire_is_dma.
    wire.swap(link->tx_wire);
    bool was_dma = link->tx_wire_is_dma;
    link->stats.bytes_sent += wire.size();
    if(link->peer_ops) link->peer_ops->receive(link->peer, wire.data(), wire.size());
    // Only DMA transfers report completion; users of port_tx wait with port_tx_wait_complete.
    if(was_dma && link->tx_callback) link->tx_callback(INTERCOM_PORT_TX_EVENT_COMPLETE, link->tx_context);
    kick_tx(link);
}

/* Starts the next transfer when the wire is free and, with flow control, CTS is low. The bytes
 * reach the co-processor when their last bit would have. */
void kick_tx(CoprocLink* link) {
    if(link->tx_busy) return;
    // CTS is looked at only when a transfer starts. One already on the wire runs to its end even
    // if CTS rises meanwhile.
    if(link->rts_cts && link->coproc_rts_high) return;
    // FIFO bytes go before a waiting DMA transfer, and the whole FIFO leaves as one burst, which
    // gives port_tx its full depth again.
    if(!link->tx_fifo.empty()) {
        link->tx_wire.assign(link->tx_fifo.begin(), link->tx_fifo.end());
        link->tx_fifo.clear();
        link->tx_wire_is_dma = false;
    } else if(link->dma_tx_pending) {
        // The DMA data is copied here, not in port_dma_tx, so the caller's buffer must stay valid
        // while the transfer waits for the wire or for CTS.
        link->tx_wire.assign(link->dma_tx_data, link->dma_tx_data + link->dma_tx_size);
        link->dma_tx_pending = false;
        link->tx_wire_is_dma = true;
    } else {
        return;
    }
    link->tx_busy = true;
    link->tx_event =
        host_kernel_event_at(host_kernel_time_ns() + wire_time_ns(link, link->tx_wire.size()), COPROC_LINK_IRQ, on_tx_done, link);
}

/* Spins on the cycle counter, which lets simulated time pass, until cond holds (checked with
 * the state guarded) or the time-out ends. */
template <typename F>
bool spin_until(F cond, uint32_t timeout_ms) {
    uint32_t start = host_kernel_cycle_counter();
    uint64_t limit = timeout_ms == TizoWaitForever ? UINT64_MAX : (uint64_t)timeout_ms * 1000u * HOST_KERNEL_CYCLES_PER_US;
    uint64_t spent = 0;
    uint32_t last = start;
    for(;;) {
        bool met = false;
        coproc_link_guarded([&] { met = cond(); });
        // The condition is tested before the time, so a time-out of 0 still gets one try.
        if(met) return true;
        uint32_t now = host_kernel_cycle_counter();
        // The unsigned 32-bit difference stays right when the counter wraps: from 0xFFFFFFF0 to
        // 0x10 adds 32 cycles. The sum is kept in 64 bits, so long time-outs do not overflow.
        spent += (uint32_t)(now - last);
        last = now;
        if(spent >= limit) return false;
    }
}

bool port_acquire(void* port) {
    CoprocLink* link = link_of(port);
    bool ok = false;
    coproc_link_guarded([&] {
        // Test and set under one guard, so that of two callers racing for the port just one gets
        // true.
        ok = !link->acquired;
        link->acquired = true;
    });
    return ok;
}

// Also turns flow control off, so port_set_rts_cts has to come after this call.
void port_init(void* port, uint32_t baud_rate) {
    tizo_check(baud_rate >= 10 && baud_rate <= 20000000);
    coproc_link_guarded([&] {
        link_of(port)->baud_rate = baud_rate;
        link_of(port)->rts_cts = false;
    });
}

void port_set_rts_cts(void* port, bool enabled) {
    CoprocLink* link = link_of(port);
    coproc_link_guarded([&] {
        link->rts_cts = enabled;
        // The switch affects both directions: the service works out our RTS level anew, and the
        // kick releases a transfer that a high CTS was holding back.
        schedule_service(link);
        kick_tx(link);
    });
}

void port_reset_coprocessor(void* port, bool boot_loader) {
    CoprocLink* link = link_of(port);
    coproc_link_guarded([&] {
        /* Held in reset, the co-processor does not drive its RTS: the pull-up makes it high. */
        link->coproc_rts_high = true;
        // Called after the level is set, so that a peer lowering its RTS from within reset is not
        // overwritten with high.
        if(link->peer_ops) link->peer_ops->reset(link->peer, boot_loader);
    });
}

bool port_cts_is_high(void* port) {
    return link_of(port)->coproc_rts_high;
}

// Returns how many bytes were queued, fewer than size once a time-out ends. The time-out applies
// to each byte separately, not to the whole call.
size_t port_tx(void* port, const uint8_t* data, size_t size, uint32_t timeout_ms) {
    tizo_check(data && size > 0);
    CoprocLink* link = link_of(port);
    size_t written = 0;
    for(; written < size; written++) {
        bool room = spin_until([&] { return link->tx_fifo.size() < COPROC_LINK_TX_FIFO_DEPTH; }, timeout_ms);
        if(!room) break;
        coproc_link_guarded([&] {
            link->tx_fifo.push_back(data[written]);
            // On an idle wire the first byte leaves alone; those queued while it travels follow
            // together as the next burst.
            kick_tx(link);
        });
    }
    return written;
}

bool port_tx_wait_complete(void* port, uint32_t timeout_ms) {
    CoprocLink* link = link_of(port);
    // A DMA transfer still held back by CTS counts as unfinished too.
    return spin_until([&] { return !link->tx_busy && link->tx_fifo.empty() && !link->dma_tx_pending; }, timeout_ms);
}

bool port_rx_available(void* port) {
    bool available = false;
    coproc_link_guarded([&] { available = !link_of(port)->rx_fifo.empty(); });
    return available;
}

uint8_t port_rx(void* port) {
    CoprocLink* link = link_of(port);
    uint8_t byte = 0;
    coproc_link_guarded([&] {
        // An empty FIFO yields 0, which looks the same as a received zero byte, so ask
        // port_rx_available first.
        if(link->rx_fifo.empty()) return;
        byte = link->rx_fifo.front();
        link->rx_fifo.pop_front();
        schedule_service(link);
    });
    return byte;
}

void port_set_rx_callback(void* port, IntercomPortCallback callback, void* context) {
    coproc_link_guarded([&] {
        link_of(port)->rx_callback = callback;
        link_of(port)->rx_context = context;
    });
}

void port_set_tx_callback(void* port, IntercomPortCallback callback, void* context) {
    coproc_link_guarded([&] {
        link_of(port)->tx_callback = callback;
        link_of(port)->tx_context = context;
    });
}

void port_dma_init(void* port) {
    UNUSED(port);
}

void port_dma_tx(void* port, const uint8_t* data, size_t size) {
    tizo_check(data && size > 0);
    CoprocLink* link = link_of(port);
    coproc_link_guarded([&] {
        // One DMA transfer at a time, waiting or on the wire. The completion callback may start
        // the next, since on_tx_done has cleared tx_busy by then; a FIFO burst on the wire merely
        // delays it.
        tizo_check(!link->dma_tx_pending && !(link->tx_busy && link->tx_wire_is_dma));
        link->dma_tx_data = data;
        link->dma_tx_size = size;
        link->dma_tx_pending = true;
        kick_tx(link);
    });
}

void port_dma_rx_start(void* port, uint8_t* buffer, size_t size) {
    tizo_check(buffer && size > 0);
    CoprocLink* link = link_of(port);
    coproc_link_guarded([&] {
        link->dma_rx_buffer = buffer;
        link->dma_rx_size = size;
        link->dma_rx_fill = 0;
        link->dma_rx_armed = true;
        // Bytes already waiting in rx_fifo are moved by the event, so the receive callback does
        // not run inside this call.
        schedule_service(link);
    });
}

// Filled by position: the order must match the members of IntercomPortOps.
const IntercomPortOps kPortOps = {
    port_acquire,
    port_init,
    port_set_rts_cts,
    port_reset_coprocessor,
    port_cts_is_high,
    port_tx,
    port_tx_wait_complete,
    port_rx_available,
    port_rx,
    port_set_rx_callback,
    port_set_tx_callback,
    port_dma_init,
    port_dma_tx,
    port_dma_rx_start,
};

} // namespace

extern "C" {

CoprocLink* coproc_link_alloc(void) {
    return new CoprocLink();
}

// Peers go first: the program's reader thread can still queue events until it is joined. The
// events are then cancelled before the delete, as they carry the link as their context.
void coproc_link_free(CoprocLink* link) {
    if(!link) return;
    if(link->program) coproc_link_program_free(link->program);
    coproc_sim_free(link->sim);
    if(link->tx_event) host_kernel_event_cancel(link->tx_event);
    if(link->service_event) host_kernel_event_cancel(link->service_event);
    delete link;
}

void coproc_link_attach_peer(CoprocLink* link, const CoprocLinkPeerOps* ops, void* peer) {
    coproc_link_guarded([&] {
        link->peer_ops = ops;
        link->peer = peer;
    });
}

void coproc_link_peer_transmit(CoprocLink* link, const uint8_t* data, size_t size) {
    coproc_link_guarded([&] {
        link->stats.bytes_received += size;
        link->rx_fifo.insert(link->rx_fifo.end(), data, data + size);
        // Served at once, so a DMA buffer these bytes fill is reported before this returns.
        service_rx(link);
    });
}

void coproc_link_peer_set_rts(CoprocLink* link, bool high) {
    coproc_link_guarded([&] {
        link->coproc_rts_high = high;
        // Only a low level can let a waiting transfer go; a high one just keeps the next from
        // starting.
        if(!high) kick_tx(link);
    });
}

void coproc_link_install_as_intercom_port(CoprocLink* link) {
    intercom_port_install(&kPortOps, link);
}

CoprocLinkStats coproc_link_get_stats(CoprocLink* link) {
    CoprocLinkStats stats{};
    coproc_link_guarded([&] { stats = link->stats; });
    return stats;
}

} // extern "C"
