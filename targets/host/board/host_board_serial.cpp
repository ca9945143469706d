#include "host_board_serial.h"

#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <host_kernel.h>

#include "host_board.h"
#include "host_board_dma.h"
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
    uint8_t rdr = 0;
    bool rxne = false;
    uint32_t rx_sequence = 0;
    std::deque<uint8_t> queue;
    uint32_t injected = 0;
    bool stalled = false;
    bool tx_flushed = false;
    bool in_rx_loop = false;
    bool rx_scheduled = false;
    HostSerialReceiver receiver = nullptr;
    void* receiver_context = nullptr;
};

namespace {

struct Wiring {
    int irq;
    uint8_t tx_request;
    uint8_t rx_request;
};

const Wiring kWiring[HostSerialCount] = {
    {61, 25, 24}, {62, 27, 26}, {63, 29, 28}, {64, 31, 30}, {65, 33, 32}, {126, 122, 121},
};

HostSerialPort* g_ports[HostSerialCount];

void console_receive(const uint8_t* data, size_t size, void*);

HostSerialPort* ports_init() {
    for(int i = 0; i < HostSerialCount; i++) {
        if(g_ports[i]) continue;
        g_ports[i] = new HostSerialPort();
        if(i == HostSerialUsart6) g_ports[i]->receiver = console_receive;
    }
    return g_ports[0];
}

/* The console: the process's standard output, written a line at a time. */
struct Console {
    std::mutex mutex;
    std::string pending;
    bool at_exit = false;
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
    c.pending.append(reinterpret_cast<const char*>(data), size);
    if(c.pending.find('\n') != std::string::npos || c.pending.size() >= 4096) console_flush_locked(c);
}

uint32_t system_clock() {
    uint32_t sws = (host_reg_read(HostRegRccCFGR1) >> HOST_RCC_CFGR1_SWS_SHIFT) & 3u;
    return sws == 3 ? 160000000u : 4000000u;
}

bool rx_on(const HostSerialPort* p) {
    return (p->cr1 & HOST_USART_CR1_UE) && (p->cr1 & HOST_USART_CR1_RE);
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

void rx_event(void* context) {
    HostSerialPort* p = static_cast<HostSerialPort*>(context);
    {
        std::lock_guard<std::recursive_mutex> lock(p->mutex);
        p->rx_scheduled = false;
    }
    run_rx(p);
}

void kick(HostSerialPort* p) {
    if(host_kernel_in_isr()) {
        run_rx(p);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(p->mutex);
    if(p->rx_scheduled) return;
    p->rx_scheduled = true;
    host_board::schedule(0, rx_event, p);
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
        std::vector<uint8_t> bytes;
        uint32_t sequence;
        uint32_t errors;
        bool want;
        {
            std::lock_guard<std::recursive_mutex> lock(p->mutex);
            if(!rx_on(p)) {
                p->queue.clear();
                break;
            }
            if((p->cr3 & HOST_USART_CR3_DMAR) && !p->rxne && !p->queue.empty() &&
               host_dma_request_active(p->rx_request)) {
                bytes.assign(p->queue.begin(), p->queue.end());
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
            p->queue.insert(p->queue.begin(), bytes.begin() + (long)moved, bytes.end());
            if(moved == 0) break;
            continue;
        }
        if(!want) break;
        host_nvic_raise(p->irq);
        std::lock_guard<std::recursive_mutex> lock(p->mutex);
        if(p->rx_sequence == sequence && p->errors == errors) break;
    }
    std::lock_guard<std::recursive_mutex> lock(p->mutex);
    p->in_rx_loop = false;
}

/* A transmit DMA channel was started: the port sends its whole block. */
void tx_dma_event(void* context) {
    HostSerialPort* p = static_cast<HostSerialPort*>(context);
    for(;;) {
        HostSerialReceiver receiver;
        void* receiver_context;
        {
            std::lock_guard<std::recursive_mutex> lock(p->mutex);
            if(!(p->cr3 & HOST_USART_CR3_DMAT) || p->stalled || !(p->cr1 & HOST_USART_CR1_TE)) return;
            receiver = p->receiver;
            receiver_context = p->receiver_context;
        }
        uint8_t chunk[256];
        size_t n = host_dma_transfer(p->tx_request, chunk, sizeof(chunk), true);
        if(n == 0) return;
        if(receiver) receiver(chunk, n, receiver_context);
    }
}

void tx_dma_started(void* context) {
    host_board::schedule(0, tx_dma_event, context);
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
        p->abrf = false;
        p->rxne = false;
        p->queue.clear();
        p->injected = 0;
        p->stalled = false;
        p->tx_flushed = false;
        p->in_rx_loop = false;
        p->rx_scheduled = false;
        host_dma_set_request_listener(p->tx_request, tx_dma_started, p);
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
        port->queue.insert(port->queue.end(), data, data + size);
    }
    kick(port);
}

size_t host_serial_pending(HostSerialPort* port) {
    std::lock_guard<std::recursive_mutex> lock(port->mutex);
    return port->queue.size() + (port->rxne ? 1 : 0);
}

bool host_serial_rx_enabled(HostSerialPort* port) {
    std::lock_guard<std::recursive_mutex> lock(port->mutex);
    return rx_on(port);
}

bool host_serial_tx_enabled(HostSerialPort* port) {
    std::lock_guard<std::recursive_mutex> lock(port->mutex);
    return (port->cr1 & HOST_USART_CR1_UE) && (port->cr1 & HOST_USART_CR1_TE);
}

uint32_t host_serial_baud_rate(HostSerialPort* port) {
    static const uint32_t kDividers[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
    std::lock_guard<std::recursive_mutex> lock(port->mutex);
    if(!(port->cr1 & HOST_USART_CR1_UE) || port->brr == 0) return 0;
    uint32_t clock = system_clock() / kDividers[port->presc < 12 ? port->presc : 11];
    if(port->cr1 & HOST_USART_CR1_OVER8) {
        uint32_t div = (port->brr & 0xFFF0u) | ((port->brr & 0x7u) << 1);
        return div ? (uint32_t)((2ull * clock + div / 2) / div) : 0;
    }
    return (clock + port->brr / 2) / port->brr;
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
    if(!stalled) tx_dma_started(port);
}

uint32_t host_serial_read(HostSerialPort* port, HostSerialReg reg) {
    bool kick_after = false;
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
            if(!p->stalled) value |= HOST_USART_ISR_TC | HOST_USART_ISR_TXE;
            if(!p->stalled || p->tx_flushed) value |= HOST_USART_ISR_TXFE;
            if((p->cr1 & HOST_USART_CR1_UE) && (p->cr1 & HOST_USART_CR1_TE)) value |= HOST_USART_ISR_TEACK;
            if(rx_on(p)) value |= HOST_USART_ISR_REACK;
            if(p->abrf) value |= HOST_USART_ISR_ABRF;
            break;
        }
        case HostSerialRegRDR:
            value = p->rdr;
            if(p->rxne) {
                p->rxne = false;
                load_next(p);
                kick_after = p->rxne || !p->queue.empty();
            }
            break;
        default: break;
        }
    }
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
            break;
        case HostSerialRegCR2: p->cr2 = value; break;
        case HostSerialRegCR3:
            tx_dma = (value & HOST_USART_CR3_DMAT) && !(p->cr3 & HOST_USART_CR3_DMAT);
            p->cr3 = value;
            kick_after = p->rxne || !p->queue.empty();
            break;
        case HostSerialRegBRR: p->brr = value & 0xFFFFu; break;
        case HostSerialRegPRESC: p->presc = value & 0xFu; break;
        case HostSerialRegRQR:
            if(value & HOST_USART_RQR_RXFRQ) {
                p->rxne = false;
                load_next(p);
            }
            if(value & HOST_USART_RQR_TXFRQ) p->tx_flushed = true;
            if(value & HOST_USART_RQR_ABRRQ) p->abrf = false;
            break;
        case HostSerialRegICR: p->errors &= ~(value & 0xFu); break;
        case HostSerialRegTDR:
            if(p->stalled || !(p->cr1 & HOST_USART_CR1_UE) || !(p->cr1 & HOST_USART_CR1_TE)) break;
            receiver = p->receiver;
            receiver_context = p->receiver_context;
            byte = (uint8_t)value;
            break;
        default: break;
        }
    }
    if(receiver) receiver(&byte, 1, receiver_context);
    if(tx_dma) tx_dma_started(port);
    if(kick_after) kick(port);
}

} // extern "C"
