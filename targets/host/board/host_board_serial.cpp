#include "host_board_serial.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <host_kernel.h>

#include "host_board.h"
#include "host_board_dma.h"
#include "host_board_gpio.h"
#include "host_board_i.h"
#include "host_board_regs.h"

struct HostSerialPort {
    std::recursive_mutex mutex;
    int irq = 0;
    uint8_t tx_request = 0;
    uint8_t rx_request = 0;
    uint32_t cr1 = 0, cr2 = 0, cr3 = 0, brr = 0, presc = 0;
    uint32_t errors = 0; /* PE FE NE ORE as in ISR */
    bool abrf = false;
    bool abre = false;
    bool abr_measured = false; /* since the last detection request */
    uint8_t rdr = 0;
    bool rxne = false;
    uint32_t rx_sequence = 0;
    host_board::ByteQueue queue;
    uint32_t injected = 0;
    bool stalled = false;
    bool tx_flushed = false;
    bool in_rx_loop = false;
    std::vector<uint8_t> rx_batch; /* what the receive loop hands to the DMA */
    bool rx_scheduled = false;
    HostSerialReceiver receiver = nullptr;
    void* receiver_context = nullptr;

    const HostGpioPort* rts_port = nullptr;
    uint16_t rts_pin = 0;
    const HostGpioPort* cts_port = nullptr;
    uint16_t cts_pin = 0;
    /* The DMA block on the line: its bytes leave the channel when their last bit would have. */
    bool tx_busy = false;
    size_t tx_line_bytes = 0;
    std::vector<uint8_t> tx_line; /* the piece on the line, handed on when it arrives (kept for the next) */
    uint32_t tx_line_event = 0;
    bool tx_scheduled = false;
    /* What the port drives on its RTS pin (-1: nothing); drives happen outside the port lock,
     * one at a time, so that a later level never loses to an earlier one. */
    std::recursive_mutex rts_mutex;
    int rts_driven = -1;
};

namespace {

struct Wiring {
    int irq;
    uint8_t tx_request;
    uint8_t rx_request;
    const HostGpioPort* flow_port; /* RTS and CTS pins, when the port has them */
    uint16_t rts_pin;
    uint16_t cts_pin;
};

const Wiring kWiring[HostSerialCount] = {
    {61, 25, 24, &host_gpio_ports[1], 1u << 3, 1u << 4},
    {62, 27, 26, nullptr, 0, 0},
    {63, 29, 28, nullptr, 0, 0},
    {64, 31, 30, nullptr, 0, 0},
    {65, 33, 32, nullptr, 0, 0},
    {126, 122, 121, nullptr, 0, 0},
};

/* A DMA block goes onto the line in pieces of at most this size; CTS is looked at between them. */
constexpr size_t kLineChunk = 1024;
/* The receive FIFO: with more bytes than this waiting and no DMA taking them, RTS asks the far
 * end to hold. */
constexpr size_t kRxFifoDepth = 8;

HostSerialPort* g_ports[HostSerialCount];

void console_receive(const uint8_t* data, size_t size, void*);
void on_cts(bool level, uint64_t time_ns, void* context);

HostSerialPort* ports_init() {
    for(int i = 0; i < HostSerialCount; i++) {
        if(g_ports[i]) continue;
        HostSerialPort* p = new HostSerialPort();
        g_ports[i] = p;
        if(i == HostSerialUsart6) p->receiver = console_receive;
        if(kWiring[i].flow_port) {
            p->rts_port = p->cts_port = kWiring[i].flow_port;
            p->rts_pin = kWiring[i].rts_pin;
            p->cts_pin = kWiring[i].cts_pin;
            host_gpio_watch(p->cts_port, p->cts_pin, on_cts, p);
        }
    }
    return g_ports[0];
}

/* The console: the process's standard output, written a line at a time. The line waiting
 * has room for twice what is flushed at the latest from the start, and is flushed before a
 * piece would not fit, so that a longer line than before allocates nothing on the writing task. */
constexpr size_t kConsoleFlushSize = 4096;

struct Console {
    std::mutex mutex;
    std::string pending;
    bool at_exit = false;
    Console() { pending.reserve(2 * kConsoleFlushSize); }
};

Console& console() {
    static Console* c = new Console();
    return *c;
}

void console_flush_locked(Console& c) {
    size_t done = 0;
    while(done < c.pending.size()) {
        ssize_t n = write(STDOUT_FILENO, c.pending.data() + done, c.pending.size() - done);
        if(n <= 0) break;
        done += (size_t)n;
    }
    c.pending.clear();
}

void console_flush(void* = nullptr) {
    std::lock_guard<std::mutex> lock(console().mutex);
    console_flush_locked(console());
}

void console_receive(const uint8_t* data, size_t size, void*) {
    Console& c = console();
    std::lock_guard<std::mutex> lock(c.mutex);
    if(c.pending.size() + size > c.pending.capacity()) console_flush_locked(c);
    c.pending.append(reinterpret_cast<const char*>(data), size);
    if(c.pending.find('\n') != std::string::npos || c.pending.size() >= kConsoleFlushSize) console_flush_locked(c);
}

uint32_t system_clock() {
    uint32_t sws = (host_reg_read(HostRegRccCFGR1) >> HOST_RCC_CFGR1_SWS_SHIFT) & 3u;
    return sws == 3 ? 160000000u : 4000000u;
}

bool rx_on(const HostSerialPort* p) {
    return (p->cr1 & HOST_USART_CR1_UE) && (p->cr1 & HOST_USART_CR1_RE);
}

bool tx_on(const HostSerialPort* p) {
    return (p->cr1 & HOST_USART_CR1_UE) && (p->cr1 & HOST_USART_CR1_TE);
}

/* Under the port lock: the far end holds our CTS inactive (high) while flow control uses it. */
bool cts_holds(const HostSerialPort* p) {
    return (p->cr3 & HOST_USART_CR3_CTSE) && p->cts_port && host_gpio_level(p->cts_port, p->cts_pin);
}

/* Under the port lock: the transmitter can start a byte now. */
bool tx_free(const HostSerialPort* p) {
    return !p->stalled && !p->tx_busy && !cts_holds(p);
}

uint32_t baud_locked(const HostSerialPort* p) {
    static const uint32_t kDividers[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
    if(!(p->cr1 & HOST_USART_CR1_UE) || p->brr == 0) return 0;
    uint32_t clock = system_clock() / kDividers[p->presc < 12 ? p->presc : 11];
    if(p->cr1 & HOST_USART_CR1_OVER8) {
        uint32_t div = (p->brr & 0xFFF0u) | ((p->brr & 0x7u) << 1);
        return div ? (uint32_t)((2ull * clock + div / 2) / div) : 0;
    }
    return (clock + p->brr / 2) / p->brr;
}

/* Under the port lock: how long bytes take on the line in the programmed frame format. */
uint64_t line_ns(const HostSerialPort* p, size_t bytes) {
    uint32_t baud = baud_locked(p);
    if(baud == 0) return 0;
    uint32_t data_bits = (p->cr1 & HOST_USART_CR1_M1) ? 7 : (p->cr1 & HOST_USART_CR1_M0) ? 9 : 8;
    uint32_t parity_bits = (p->cr1 & HOST_USART_CR1_PCE) ? 1 : 0;
    static const uint32_t kStopHalfBits[4] = {2, 1, 4, 3};
    uint32_t half_bits = 2 * (1 + data_bits + parity_bits) + kStopHalfBits[(p->cr2 >> HOST_USART_CR2_STOP_SHIFT) & 3u];
    return (uint64_t)bytes * half_bits * 1000000000ull / (2ull * baud);
}

/* Under the port lock: the RTS level the port wants: low while it can take bytes, high while
 * they would only pile up; -1 (not driven) unless enabled with RTS flow control. */
int rts_wanted(const HostSerialPort* p) {
    if(!p->rts_port || !(p->cr1 & HOST_USART_CR1_UE) || !(p->cr3 & HOST_USART_CR3_RTSE)) return -1;
    bool dma = (p->cr3 & HOST_USART_CR3_DMAR) && host_dma_request_active(p->rx_request);
    size_t waiting = p->queue.size() + (p->rxne ? 1 : 0);
    return rx_on(p) && (dma || waiting < kRxFifoDepth) ? 0 : 1;
}

/* Outside the port lock. */
void settle_rts(HostSerialPort* p) {
    std::lock_guard<std::recursive_mutex> drives(p->rts_mutex);
    int want;
    {
        std::lock_guard<std::recursive_mutex> lock(p->mutex);
        if(!p->rts_port) return;
        want = rts_wanted(p);
        if(want == p->rts_driven) return;
        p->rts_driven = want;
    }
    host_gpio_drive(p->rts_port, p->rts_pin, want);
}

/* Under the port lock: moves the next queued byte into the receive register. */
void load_next(HostSerialPort* p) {
    if(p->rxne || p->queue.empty() || !rx_on(p)) return;
    p->rdr = p->queue.front();
    p->queue.pop_front();
    p->rxne = true;
    p->rx_sequence++;
    p->errors |= p->injected;
    p->injected = 0;
    if(p->cr2 & HOST_USART_CR2_ABREN) p->abrf = true;
}

void run_rx(HostSerialPort* p);

/* Runs `Service` now in interrupt context, or once from a board event at the current time when
 * called from a thread; `Scheduled` keeps a single event pending. */
template <bool HostSerialPort::*Scheduled, void (*Service)(HostSerialPort*)>
void deferred_event(void* context) {
    HostSerialPort* p = static_cast<HostSerialPort*>(context);
    {
        std::lock_guard<std::recursive_mutex> lock(p->mutex);
        p->*Scheduled = false;
    }
    Service(p);
}

template <bool HostSerialPort::*Scheduled, void (*Service)(HostSerialPort*)>
void run_or_schedule(HostSerialPort* p) {
    if(host_kernel_in_isr()) {
        Service(p);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(p->mutex);
    if(p->*Scheduled) return;
    p->*Scheduled = true;
    host_board::schedule(0, deferred_event<Scheduled, Service>, p);
}

void kick(HostSerialPort* p) {
    run_or_schedule<&HostSerialPort::rx_scheduled, run_rx>(p);
}

/* In interrupt context: hands received bytes to the firmware (DMA or the receive interrupt)
 * until it stops taking them. */
void run_rx(HostSerialPort* p) {
    {
        std::lock_guard<std::recursive_mutex> lock(p->mutex);
        if(p->in_rx_loop) return;
        p->in_rx_loop = true;
    }
    for(;;) {
        /* One receive loop at a time (in_rx_loop): its buffer is the port's, kept for the next. */
        std::vector<uint8_t>& bytes = p->rx_batch;
        bytes.clear();
        uint32_t sequence;
        uint32_t errors;
        bool want;
        {
            std::lock_guard<std::recursive_mutex> lock(p->mutex);
            if(!rx_on(p)) {
                p->queue.clear();
                break;
            }
            if((p->cr3 & HOST_USART_CR3_DMAR) && (p->rxne || !p->queue.empty()) &&
               host_dma_request_active(p->rx_request)) {
                /* A byte already in the receive register is the first the DMA request reads. */
                if(p->rxne) {
                    bytes.push_back(p->rdr);
                    p->rxne = false;
                }
                bytes.insert(bytes.end(), p->queue.begin(), p->queue.end());
                p->queue.clear();
            } else {
                load_next(p);
            }
            sequence = p->rx_sequence;
            errors = p->errors;
            want = (p->rxne && (p->cr1 & HOST_USART_CR1_RXNEIE)) || (p->errors && (p->cr3 & HOST_USART_CR3_EIE));
        }
        if(!bytes.empty()) {
            size_t moved = host_dma_transfer(p->rx_request, bytes.data(), bytes.size(), false);
            std::lock_guard<std::recursive_mutex> lock(p->mutex);
            p->queue.prepend(bytes.data() + moved, bytes.data() + bytes.size());
            if(moved == 0) break;
            continue;
        }
        if(!want) break;
        host_nvic_raise(p->irq);
        std::lock_guard<std::recursive_mutex> lock(p->mutex);
        if(p->rx_sequence == sequence && p->errors == errors) break;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(p->mutex);
        p->in_rx_loop = false;
    }
    settle_rts(p);
}

void tx_service(HostSerialPort* p);

void tx_line_done(void* context) {
    HostSerialPort* p = static_cast<HostSerialPort*>(context);
    size_t size;
    {
        std::lock_guard<std::recursive_mutex> lock(p->mutex);
        if(!p->tx_busy) return;
        size = p->tx_line_bytes;
        p->tx_line_event = 0;
    }
    /* Only this event touches the buffer, and one piece is on the line at a time. */
    std::vector<uint8_t>& bytes = p->tx_line;
    if(bytes.size() < size) bytes.resize(size);
    size_t moved = host_dma_transfer(p->tx_request, bytes.data(), size, true);
    HostSerialReceiver receiver;
    void* receiver_context;
    {
        std::lock_guard<std::recursive_mutex> lock(p->mutex);
        p->tx_busy = false;
        receiver = p->receiver;
        receiver_context = p->receiver_context;
    }
    if(receiver && moved) receiver(bytes.data(), moved, receiver_context);
    tx_service(p);
}

/* In interrupt context: puts the next piece of the transmit DMA block on the line, unless the
 * line is busy, stalled or held by CTS. The piece leaves the channel (and raises its
 * transfer-complete flag) and reaches the far end when its last bit would have, so that DMA
 * transfers take their time on the line, in kernel time. */
void tx_service(HostSerialPort* p) {
    std::lock_guard<std::recursive_mutex> lock(p->mutex);
    if(p->tx_busy || !(p->cr3 & HOST_USART_CR3_DMAT) || !tx_on(p) || !tx_free(p)) return;
    size_t size = std::min<size_t>(host_dma_block_remaining(p->tx_request, true), kLineChunk);
    if(size == 0) return;
    p->tx_busy = true;
    p->tx_flushed = false;
    p->tx_line_bytes = size;
    p->tx_line_event = host_board::schedule(line_ns(p, size), tx_line_done, p);
}

/* Something may let the transmitter go on: a DMA block, the DMA enable, CTS, the end of a stall. */
void tx_kick(HostSerialPort* p) {
    run_or_schedule<&HostSerialPort::tx_scheduled, tx_service>(p);
}

void tx_dma_started(void* context) {
    tx_kick(static_cast<HostSerialPort*>(context));
}

void rx_dma_started(void* context) {
    kick(static_cast<HostSerialPort*>(context));
}

void on_cts(bool level, uint64_t, void* context) {
    if(!level) tx_kick(static_cast<HostSerialPort*>(context));
}

} // namespace

namespace host_board {

void serial_power_on() {
    ports_init();
    for(int i = 0; i < HostSerialCount; i++) {
        HostSerialPort* p = g_ports[i];
        std::lock_guard<std::recursive_mutex> lock(p->mutex);
        p->irq = kWiring[i].irq;
        p->tx_request = kWiring[i].tx_request;
        p->rx_request = kWiring[i].rx_request;
        p->cr1 = p->cr2 = p->cr3 = p->brr = p->presc = 0;
        p->errors = 0;
        p->abrf = p->abre = p->abr_measured = false;
        p->rxne = false;
        p->queue.clear();
        p->injected = 0;
        p->stalled = false;
        p->tx_flushed = false;
        p->in_rx_loop = false;
        p->rx_scheduled = false;
        host_board::cancel(p->tx_line_event);
        p->tx_line_event = 0;
        p->tx_busy = false;
        p->tx_scheduled = false;
        p->rts_driven = -1;
        host_dma_set_request_listener(p->tx_request, tx_dma_started, p);
        host_dma_set_request_listener(p->rx_request, rx_dma_started, p);
    }
    host_board_on_shutdown(console_flush, nullptr);
    Console& c = console();
    std::lock_guard<std::mutex> lock(c.mutex);
    if(!c.at_exit) {
        c.at_exit = true;
        atexit([] { console_flush(); });
    }
}

} // namespace host_board

extern "C" {

HostSerialPort* host_serial_port(HostSerialId id) {
    if((int)id < 0 || id >= HostSerialCount) return nullptr;
    ports_init();
    return g_ports[id];
}

void host_serial_attach(HostSerialPort* port, HostSerialReceiver receiver, void* context) {
    std::lock_guard<std::recursive_mutex> lock(port->mutex);
    port->receiver = receiver;
    port->receiver_context = context;
}

void host_serial_send(HostSerialPort* port, const uint8_t* data, size_t size) {
    {
        std::lock_guard<std::recursive_mutex> lock(port->mutex);
        if(!rx_on(port)) return;
        port->queue.append(data, data + size);
    }
    settle_rts(port);
    kick(port);
}

void host_serial_send_at(HostSerialPort* port, const uint8_t* data, size_t size, uint32_t baud) {
    if(size == 0) return;
    {
        std::lock_guard<std::recursive_mutex> lock(port->mutex);
        if(!rx_on(port)) return;
        /* A detection armed and not yet done measures the first frame: a 0x55 gives the
         * sender's rate (any other frame is a detection error). */
        if((port->cr2 & HOST_USART_CR2_ABREN) && !port->abr_measured) {
            port->abr_measured = true;
            uint32_t mode = (port->cr2 >> HOST_USART_CR2_ABRMODE_SHIFT) & 3u;
            if(mode == 3 && data[0] != 0x55) {
                port->abre = true;
            } else {
                static const uint32_t kDividers[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
                uint32_t clock = system_clock() / kDividers[port->presc < 12 ? port->presc : 11];
                if(port->cr1 & HOST_USART_CR1_OVER8) {
                    uint32_t div = (2 * clock + baud / 2) / baud;
                    port->brr = (div & 0xFFF0u) | ((div & 0xFu) >> 1);
                } else {
                    port->brr = (clock + baud / 2) / baud;
                }
            }
        }
        uint32_t own = baud_locked(port);
        double off = (double)own - (double)baud;
        bool noise = own == 0 || (off < 0 ? -off : off) > 0.03 * (double)baud;
        for(size_t i = 0; i < size; i++) port->queue.push_back(noise ? (uint8_t)(data[i] ^ 0xA5) : data[i]);
    }
    settle_rts(port);
    kick(port);
}

uint32_t host_serial_baud_rate(HostSerialPort* port) {
    std::lock_guard<std::recursive_mutex> lock(port->mutex);
    return baud_locked(port);
}

void host_serial_inject_error(HostSerialPort* port, uint32_t errors) {
    uint32_t bits = 0;
    if(errors & HostSerialErrorParity) bits |= HOST_USART_ISR_PE;
    if(errors & HostSerialErrorFrame) bits |= HOST_USART_ISR_FE;
    if(errors & HostSerialErrorNoise) bits |= HOST_USART_ISR_NE;
    if(errors & HostSerialErrorOverrun) bits |= HOST_USART_ISR_ORE;
    std::lock_guard<std::recursive_mutex> lock(port->mutex);
    port->injected |= bits;
}

void host_serial_set_stalled(HostSerialPort* port, bool stalled) {
    {
        std::lock_guard<std::recursive_mutex> lock(port->mutex);
        port->stalled = stalled;
        port->tx_flushed = false;
    }
    if(!stalled) tx_kick(port);
}

uint32_t host_serial_read(HostSerialPort* port, HostSerialReg reg) {
    bool kick_after = false;
    bool was_data = false;
    uint32_t value = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(port->mutex);
        HostSerialPort* p = port;
        switch(reg) {
        case HostSerialRegCR1: value = p->cr1; break;
        case HostSerialRegCR2: value = p->cr2; break;
        case HostSerialRegCR3: value = p->cr3; break;
        case HostSerialRegBRR: value = p->brr; break;
        case HostSerialRegPRESC: value = p->presc; break;
        case HostSerialRegISR: {
            value = p->errors;
            if(p->rxne) value |= HOST_USART_ISR_RXNE;
            bool free = tx_free(p);
            if(free) value |= HOST_USART_ISR_TC | HOST_USART_ISR_TXE;
            if(free || p->tx_flushed) value |= HOST_USART_ISR_TXFE;
            if(tx_on(p)) value |= HOST_USART_ISR_TEACK;
            if(rx_on(p)) value |= HOST_USART_ISR_REACK;
            if(p->abrf) value |= HOST_USART_ISR_ABRF;
            if(p->abre) value |= HOST_USART_ISR_ABRE;
            break;
        }
        case HostSerialRegRDR:
            value = p->rdr;
            was_data = p->rxne;
            if(p->rxne) {
                p->rxne = false;
                load_next(p);
                kick_after = p->rxne || !p->queue.empty();
            }
            break;
        default: break;
        }
    }
    if(was_data) settle_rts(port);
    if(kick_after) kick(port);
    return value;
}

void host_serial_write(HostSerialPort* port, HostSerialReg reg, uint32_t value) {
    bool kick_after = false;
    bool tx_dma = false;
    HostSerialReceiver receiver = nullptr;
    void* receiver_context = nullptr;
    uint8_t byte = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(port->mutex);
        HostSerialPort* p = port;
        switch(reg) {
        case HostSerialRegCR1:
            p->cr1 = value;
            if(!rx_on(p)) {
                p->queue.clear();
                p->rxne = false;
            }
            kick_after = p->rxne || !p->queue.empty();
            tx_dma = p->cr3 & HOST_USART_CR3_DMAT;
            break;
        case HostSerialRegCR2: p->cr2 = value; break;
        case HostSerialRegCR3:
            p->cr3 = value;
            kick_after = p->rxne || !p->queue.empty();
            tx_dma = p->cr3 & HOST_USART_CR3_DMAT;
            break;
        case HostSerialRegBRR: p->brr = value & 0xFFFFu; break;
        case HostSerialRegPRESC: p->presc = value & 0xFu; break;
        case HostSerialRegRQR:
            if(value & HOST_USART_RQR_RXFRQ) {
                p->rxne = false;
                load_next(p);
            }
            if(value & HOST_USART_RQR_TXFRQ) p->tx_flushed = true;
            if(value & HOST_USART_RQR_ABRRQ) p->abrf = p->abre = p->abr_measured = false;
            break;
        case HostSerialRegICR: p->errors &= ~(value & 0xFu); break;
        case HostSerialRegTDR:
            if(!tx_free(p) || !tx_on(p)) break;
            receiver = p->receiver;
            receiver_context = p->receiver_context;
            byte = (uint8_t)value;
            break;
        default: break;
        }
    }
    if(receiver) receiver(&byte, 1, receiver_context);
    if(reg == HostSerialRegCR1 || reg == HostSerialRegCR3 || reg == HostSerialRegRQR) settle_rts(port);
    if(tx_dma) tx_kick(port);
    if(kick_after) kick(port);
}

} // extern "C"
