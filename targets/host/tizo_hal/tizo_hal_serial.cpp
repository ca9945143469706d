/*
 * Drives the board's USART ports through their registers: polled transfers, receive interrupts,
 * DMA blocks, baud rate detection and pin watching. Opening a port creates its state and stores it
 * in a shared table under the port's id; calls that touch a port's registers look it up there and
 * crash when it is closed, while closing a closed port does nothing. Format, rate and flow control
 * changes pass through a scope that suspends a running port. Interrupt handlers receive the state
 * as their context and pass events to the callbacks stored in it. DMA transfers need their own
 * setup call after opening.
 */
#include "tizo_hal_serial.h"

#include <core/check.h>
#include <core/kernel.h>
#include <core/memmgr.h>
#include <host_board_dma.h>
#include <host_board_gpio.h>
#include <host_kernel.h>
#include <host_board_regs.h>
#include <host_board_serial.h>

#include "tizo_hal_bus.h"
#include "tizo_hal_clock.h"
#include "tizo_hal_cortex.h"
#include "tizo_hal_dma.h"
#include "tizo_hal_i.h"
#include "tizo_hal_interrupt.h"

namespace {

// The fixed wiring of one port. The table below is indexed by port id, so its rows must stay in
// the order of the id enumeration.
struct TizoHalSerialResources {
    HostSerialId peripheral;
    TizoHalBus bus;
    GpioAltFn alt_fn;
    const GpioPin* pins[4]; /* Tx, Rx, Rts, Cts; NULL: none */
    TizoHalInterruptId interrupt;
    // The request numbers go into CTR2 of the DMA channel that serves the direction; in the rows
    // the transmit number comes first and is one above the receive number.
    uint8_t tx_request;
    uint8_t rx_request;
    HostReg clock_register;
    // Position of the port's two-bit clock selection field. With a shift of 2, init clears the
    // bits 0xC and sets 0x4, leaving the neighbouring ports' fields alone.
    uint32_t clock_shift;
};

const TizoHalSerialResources kResources[TizoHalSerialIdMax] = {
    {HostSerialUsart1, TizoHalBusUSART1, GpioAltFn7USART1, {&gpio_usart1_tx, &gpio_usart1_rx, &gpio_usart1_rts, &gpio_usart1_cts},
        TizoHalInterruptIdUsart1, 25, 24, HostRegRccCCIPR1, 0},
    {HostSerialUsart2, TizoHalBusUSART2, GpioAltFn7USART2, {&gpio_usart2_tx, &gpio_usart2_rx, nullptr, nullptr},
        TizoHalInterruptIdUsart2, 27, 26, HostRegRccCCIPR1, 2},
    {HostSerialUsart3, TizoHalBusUSART3, GpioAltFn7USART1, {nullptr, nullptr, nullptr, nullptr}, TizoHalInterruptIdUsart3,
        29, 28, HostRegRccCCIPR1, 4},
    {HostSerialUart4, TizoHalBusUART4, GpioAltFn8UART4, {nullptr, nullptr, nullptr, nullptr}, TizoHalInterruptIdUart4, 31, 30,
        HostRegRccCCIPR1, 6},
    {HostSerialUart5, TizoHalBusUART5, GpioAltFn8UART5, {nullptr, nullptr, nullptr, nullptr}, TizoHalInterruptIdUart5, 33, 32,
        HostRegRccCCIPR1, 8},
    {HostSerialUsart6, TizoHalBusUSART6, GpioAltFn7USART6, {&gpio_log_usart_tx, &gpio_log_usart_rx, nullptr, nullptr},
        TizoHalInterruptIdUsart6, 122, 121, HostRegRccCCIPR2, 16},
};

// The index is the code written to the PRESC register, the value is the divisor it stands for;
// both baud rate functions rely on that pairing.
const uint32_t kPrescalers[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};

// State of an open port. It is allocated zeroed, so a fresh port has no callbacks and no DMA
// channels.
struct TizoHalSerial {
    TizoHalSerialHandle* handle;
    HostSerialPort* port;
    TizoHalSerialRxCallback rx_callback;
    void* rx_context;
    TizoHalSerialTxCallback tx_callback;
    void* tx_context;
    // The two channel numbers below mean something only while this is true; zero is not a marker
    // for "no channel".
    bool dma;
    uint32_t rx_dma_channel;
    uint32_t tx_dma_channel;
    TizoHalSerialPin watched_pin;
    TizoHalSerialPinCallback pin_callback;
    void* pin_context;
};

// One slot for each port id, null while the port is closed. Init fills a slot and deinit empties
// it.
TizoHalSerial* g_open[TizoHalSerialIdMax];

// Checks the id before using it as an index, so callers may index the resource table with the same
// handle afterwards.
TizoHalSerial* open_port(TizoHalSerialHandle* handle) {
    tizo_check(handle);
    tizo_check((unsigned)handle->id < TizoHalSerialIdMax);
    TizoHalSerial* serial = g_open[handle->id];
    if(!serial) tizo_crash("Serial: port is not open");
    return serial;
}

// Does no range check of its own: callers validate the handle first, directly or through
// open_port.
const TizoHalSerialResources& resources(TizoHalSerialHandle* handle) {
    return kResources[handle->id];
}

uint32_t reg(TizoHalSerial* s, HostSerialReg r) {
    return host_serial_read(s->port, r);
}

// Clears first and sets second, so a bit in both masks ends up set. The read and the write are
// separate steps: where an interrupt or another thread may change the same register, the caller
// has to hold a critical section.
void modify(TizoHalSerial* s, HostSerialReg r, uint32_t clear, uint32_t set) {
    host_serial_write(s->port, r, (host_serial_read(s->port, r) & ~clear) | set);
}

/* Waits (at most 10 ms) until the acknowledgements of the enabled directions read as wanted. */
void wait_acks(TizoHalSerial* s, bool up) {
    // The timer counts microseconds, so 10000 is the 10 ms limit.
    TizoHalCortexTimer timer = tizo_hal_cortex_timer_get(10000);
    for(;;) {
        uint32_t cr1 = reg(s, HostSerialRegCR1);
        uint32_t isr = reg(s, HostSerialRegISR);
        // A direction that is switched off counts as settled. For an enabled one the flag has to
        // equal the wanted state: set after enabling the port, clear after disabling it.
        bool tx_ok = !(cr1 & HOST_USART_CR1_TE) || (((isr & HOST_USART_ISR_TEACK) != 0) == up);
        bool rx_ok = !(cr1 & HOST_USART_CR1_RE) || (((isr & HOST_USART_ISR_REACK) != 0) == up);
        if(tx_ok && rx_ok) return;
        if(tizo_hal_cortex_timer_is_expired(timer)) tizo_crash("Serial: no acknowledgement from the port");
    }
}

bool enabled(TizoHalSerial* s) {
    return reg(s, HostSerialRegCR1) & HOST_USART_CR1_UE;
}

/* A pin the port uses goes to its alternate function, an unused one to analog. */
void route_pin(const GpioPin* pin, bool used, GpioAltFn fn, GpioPull pull) {
    // Null stands for a signal that the port has no pin for, so callers can pass table entries
    // unchecked.
    if(!pin) return;
    if(used) {
        tizo_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, pull, GpioSpeedHigh, fn);
    } else {
        tizo_hal_gpio_init_simple(pin, GpioModeAnalog);
    }
}

/* The frame format, baud rate and flow control change only while the port is disabled: a
 * running port is suspended for the scope and resumed after it. */
struct Reconfiguration {
    // The state is sampled before suspending, so a port that was disabled on entry stays disabled
    // on exit. This lets init use the ordinary setters before it enables the port.
    Reconfiguration(TizoHalSerialHandle* h, TizoHalSerial* s) : handle(h), was_enabled(enabled(s)) {
        if(was_enabled) tizo_hal_serial_suspend(handle);
    }
    ~Reconfiguration() {
        if(was_enabled) tizo_hal_serial_resume(handle);
    }
    TizoHalSerialHandle* handle;
    bool was_enabled;
};

// Works from a single snapshot of the status register and merges all conditions into one callback
// call, so one call can carry data and several errors together. Each error flag found is cleared
// through ICR. The data flag is not cleared here: taking the byte with tizo_hal_serial_rx is left
// to the callback.
void serial_irq(void* context) {
    TizoHalSerial* s = static_cast<TizoHalSerial*>(context);
    uint32_t isr = reg(s, HostSerialRegISR);
    uint32_t events = 0;
    if(isr & HOST_USART_ISR_RXNE) events |= TizoHalSerialRxEventData;
    if(isr & HOST_USART_ISR_FE) {
        events |= TizoHalSerialRxEventFrameError;
        host_serial_write(s->port, HostSerialRegICR, HOST_USART_ICR_FECF);
    }
    if(isr & HOST_USART_ISR_NE) {
        events |= TizoHalSerialRxEventNoiseError;
        host_serial_write(s->port, HostSerialRegICR, HOST_USART_ICR_NECF);
    }
    if(isr & HOST_USART_ISR_PE) {
        events |= TizoHalSerialRxEventParityError;
        host_serial_write(s->port, HostSerialRegICR, HOST_USART_ICR_PECF);
    }
    if(isr & HOST_USART_ISR_ORE) {
        events |= TizoHalSerialRxEventOverrunError;
        host_serial_write(s->port, HostSerialRegICR, HOST_USART_ICR_ORECF);
    }
    if(s->rx_callback) s->rx_callback(s->handle, (TizoHalSerialRxEvent)events, s->rx_context);
}

/* True when the channel has moved its block: the flag is cleared and the channel stopped. */
bool take_completion(uint32_t channel) {
    if(!(host_dma_read(channel, HostDmaRegCSR) & HOST_DMA_CSR_TCF)) return false;
    // The flag clear register uses the same bit position as the status register, hence the CSR
    // mask.
    host_dma_write(channel, HostDmaRegCFCR, HOST_DMA_CSR_TCF);
    host_dma_write(channel, HostDmaRegCCR, host_dma_read(channel, HostDmaRegCCR) & ~HOST_DMA_CCR_EN);
    return true;
}

// Both channels of a port share this handler and context, so it cannot tell which one interrupted
// and asks both. The completion test stands first in each condition, so that the flag is cleared
// even when no callback is set.
void dma_irq(void* context) {
    TizoHalSerial* s = static_cast<TizoHalSerial*>(context);
    if(take_completion(s->rx_dma_channel) && s->rx_callback) {
        s->rx_callback(s->handle, TizoHalSerialRxEventData, s->rx_context);
    }
    if(take_completion(s->tx_dma_channel) && s->tx_callback) {
        s->tx_callback(s->handle, TizoHalSerialTxEventComplete, s->tx_context);
    }
}

// Only the memory side advances: the source when sending, the destination when receiving. The
// peripheral side stays on its data register. The addresses and the block size are left to
// start_channel.
void configure_channel(uint32_t channel, uint8_t request, bool to_peripheral) {
    host_dma_write(channel, HostDmaRegCCR, HOST_DMA_CCR_RESET);
    host_dma_write(channel, HostDmaRegCTR1, to_peripheral ? HOST_DMA_CTR1_SINC : HOST_DMA_CTR1_DINC);
    host_dma_write(channel, HostDmaRegCTR2, request | (to_peripheral ? HOST_DMA_CTR2_DREQ : 0));
}

// Arms a configured channel for one block. The size has to fit the BNDT field, because higher bits
// are masked off.
void start_channel(uint32_t channel, const void* memory, size_t size, bool to_peripheral) {
    host_dma_write(channel, HostDmaRegCCR, host_dma_read(channel, HostDmaRegCCR) & ~HOST_DMA_CCR_EN);
    // Drops flags left by an earlier block; a stale completion flag would make dma_irq report this
    // block as finished at once.
    host_dma_write(channel, HostDmaRegCFCR, 0xFFFFFFFFu);
    host_dma_write(channel, HostDmaRegCBR1, (uint32_t)size & HOST_DMA_CBR1_BNDT_MASK);
    if(to_peripheral) {
        host_dma_set_source(channel, memory);
    } else {
        host_dma_set_destination(channel, const_cast<void*>(memory));
    }
    // Enabling comes last, when the count and address are in place. The whole register is written,
    // which leaves the completion interrupt as the only one enabled here.
    host_dma_write(channel, HostDmaRegCCR, HOST_DMA_CCR_EN | HOST_DMA_CCR_TCIE);
}

/* A level change of a pin the port watches, on the thread that drove the line: the pin's
 * EXTI line interrupts. The context is the port's number, so that a watch outlives the port
 * it was made for harmlessly. */
int g_pin_irq[TizoHalSerialIdMax];

void on_pin_level(bool level, uint64_t time_ns, void* context) {
    UNUSED(time_ns);
    uintptr_t id = (uintptr_t)context;
    host_isr_enter(g_pin_irq[id]);
    // The slot is read anew on each level change. After deinit it is null and the change is
    // ignored; after reopening, the zeroed state has no callback until one is set.
    TizoHalSerial* s = g_open[id];
    if(s && s->pin_callback) s->pin_callback(s->handle, level, s->pin_context);
    host_isr_exit();
}

} // namespace

extern "C" {

// Opens a closed port at 8 data bits, no parity, 1 stop bit and no flow control. The port is
// enabled only after all of this is set, so the setters need no suspend and resume on the way.
void tizo_hal_serial_init(TizoHalSerialHandle* handle, uint32_t baud) {
    tizo_check(handle);
    tizo_check((unsigned)handle->id < TizoHalSerialIdMax);
    if(g_open[handle->id]) tizo_crash("Serial: port already open");
    const TizoHalSerialResources& r = resources(handle);
    TizoHalSerial* s = static_cast<TizoHalSerial*>(tizo_calloc(1, sizeof(TizoHalSerial)));
    s->handle = handle;
    s->port = host_serial_port(r.peripheral);
    // The slot must be filled before the setters below run, since they find the port through it
    // and crash on an empty one.
    g_open[handle->id] = s;
    host_reg_modify(r.clock_register, 3u << r.clock_shift, 1u << r.clock_shift);
    tizo_hal_bus_enable(r.bus);
    tizo_hal_serial_set_transfer_direction(handle, TizoHalSerialDirectionTxRx);
    tizo_hal_serial_set_config(handle, TizoHalSerialConfigDataBits8, TizoHalSerialConfigParityNone, TizoHalSerialConfigStopBits_1);
    tizo_hal_serial_set_baud_rate(handle, baud);
    tizo_hal_serial_set_hw_flow_control(handle, TizoHalSerialHwFlowControlNone);
    // Zeroes both FIFO threshold fields while the port is still disabled; the next step switches
    // on the FIFO and the port together.
    modify(s, HostSerialRegCR3, (7u << HOST_USART_CR3_TXFTCFG_SHIFT) | (7u << HOST_USART_CR3_RXFTCFG_SHIFT), 0);
    modify(s, HostSerialRegCR1, 0, HOST_USART_CR1_FIFOEN | HOST_USART_CR1_UE);
    wait_acks(s, true);
    // Starts the port with both FIFOs empty. The flush comes after the acknowledgements, when
    // transmitter and receiver are known to be running.
    tizo_hal_serial_clear(handle, TizoHalSerialDirectionTxRx);
}

// Takes the port down in the reverse direction of init. The slot is emptied late because the calls
// in between still look the port up, and before the memory is freed so that a pin interrupt cannot
// find a dead pointer.
void tizo_hal_serial_deinit(TizoHalSerialHandle* handle) {
    tizo_check(handle);
    tizo_check((unsigned)handle->id < TizoHalSerialIdMax);
    TizoHalSerial* s = g_open[handle->id];
    if(!s) return;
    const TizoHalSerialResources& r = resources(handle);
    tizo_hal_serial_async_rx_stop(handle);
    if(s->dma) {
        tizo_hal_dma_free_gpdma_channel(s->rx_dma_channel);
        tizo_hal_dma_free_gpdma_channel(s->tx_dma_channel);
    }
    modify(s, HostSerialRegCR1, HOST_USART_CR1_UE, 0);
    tizo_hal_serial_set_transfer_direction(handle, TizoHalSerialDirectionNone);
    // The bus clock goes last among the hardware steps, as the register writes above need it.
    tizo_hal_bus_disable(r.bus);
    {
        /* A pin's interrupt may look the port up meanwhile. */
        TizoCriticalSection guard;
        g_open[handle->id] = nullptr;
    }
    tizo_free(s);
}

// Returns once the enabled directions have dropped their acknowledgements; the settings and
// callbacks survive for the resume.
void tizo_hal_serial_suspend(TizoHalSerialHandle* handle) {
    TizoHalSerial* s = open_port(handle);
    modify(s, HostSerialRegCR1, HOST_USART_CR1_UE, 0);
    wait_acks(s, false);
}

void tizo_hal_serial_resume(TizoHalSerialHandle* handle) {
    TizoHalSerial* s = open_port(handle);
    modify(s, HostSerialRegCR1, 0, HOST_USART_CR1_UE);
    wait_acks(s, true);
}

bool tizo_hal_serial_is_enabled(TizoHalSerialHandle* handle) {
    return enabled(open_port(handle));
}

// The direction is a set of two bits, so one call both enables the wanted sides and disables the
// others, and "none" parks both pins as analog.
void tizo_hal_serial_set_transfer_direction(TizoHalSerialHandle* handle, TizoHalSerialDirection direction) {
    TizoHalSerial* s = open_port(handle);
    if((unsigned)direction > TizoHalSerialDirectionTxRx) tizo_crash("Serial: Invalid transfer direction");
    const TizoHalSerialResources& r = resources(handle);
    bool tx = direction & TizoHalSerialDirectionTx;
    bool rx = direction & TizoHalSerialDirectionRx;
    route_pin(r.pins[TizoHalSerialPinTx], tx, r.alt_fn, GpioPullNo);
    // An idle serial line is high, so the pull-up keeps an unconnected input from looking like a
    // start bit.
    route_pin(r.pins[TizoHalSerialPinRx], rx, r.alt_fn, GpioPullUp);
    // CR1 also holds the receive interrupt enable, which the async calls change; the guard keeps
    // neither update from undoing the other.
    TizoCriticalSection guard;
    modify(s, HostSerialRegCR1, HOST_USART_CR1_TE | HOST_USART_CR1_RE, (tx ? HOST_USART_CR1_TE : 0) | (rx ? HOST_USART_CR1_RE : 0));
}

// All three arguments are translated before a register is touched, so an invalid one crashes with
// the port still in its old setting.
void tizo_hal_serial_set_config(TizoHalSerialHandle* handle,
    TizoHalSerialConfigDataBits data_bits,
    TizoHalSerialConfigParity parity,
    TizoHalSerialConfigStopBits stop_bits) {
    TizoHalSerial* s = open_port(handle);
    uint32_t word;
    switch(data_bits) {
    case TizoHalSerialConfigDataBits7: word = HOST_USART_CR1_M1; break;
    case TizoHalSerialConfigDataBits8: word = 0; break;
    case TizoHalSerialConfigDataBits9: word = HOST_USART_CR1_M0; break;
    default: tizo_crash("Serial: invalid data bits");
    }
    uint32_t parity_bits;
    switch(parity) {
    case TizoHalSerialConfigParityNone: parity_bits = 0; break;
    case TizoHalSerialConfigParityEven: parity_bits = HOST_USART_CR1_PCE; break;
    case TizoHalSerialConfigParityOdd: parity_bits = HOST_USART_CR1_PCE | HOST_USART_CR1_PS; break;
    default: tizo_crash("Serial: invalid parity");
    }
    uint32_t stop;
    switch(stop_bits) {
    // These are register codes, not a rising scale: 0 is one stop bit, 1 is a half, 2 is two and 3
    // is one and a half.
    case TizoHalSerialConfigStopBits_0_5: stop = 1; break;
    case TizoHalSerialConfigStopBits_1: stop = 0; break;
    case TizoHalSerialConfigStopBits_1_5: stop = 3; break;
    case TizoHalSerialConfigStopBits_2: stop = 2; break;
    default: tizo_crash("Serial: invalid stop bits");
    }
    Reconfiguration reconfiguration(handle, s);
    modify(s, HostSerialRegCR1, HOST_USART_CR1_M0 | HOST_USART_CR1_M1 | HOST_USART_CR1_PCE | HOST_USART_CR1_PS, word | parity_bits);
    modify(s, HostSerialRegCR2, 3u << HOST_USART_CR2_STOP_SHIFT, stop << HOST_USART_CR2_STOP_SHIFT);
}

bool tizo_hal_serial_is_baud_rate_supported(TizoHalSerialHandle* handle, uint32_t baud) {
    (void)handle;
    return baud >= 10 && baud <= 20000000;
}

void tizo_hal_serial_set_baud_rate(TizoHalSerialHandle* handle, uint32_t baud) {
    TizoHalSerial* s = open_port(handle);
    if(!tizo_hal_serial_is_baud_rate_supported(handle, baud)) tizo_crash("Serial: unsupported baud rate");
    // Above 10 Mbaud the port samples 8 times a bit instead of 16. The divider is then computed
    // from twice the clock, which is why the prescaler search shifts by 15 instead of 16.
    bool over8 = baud > 10000000;
    /* The smallest prescaler that brings the divider within its 16 bits. */
    uint32_t d = (SystemCoreClock / baud) >> (over8 ? 15 : 16);
    uint32_t code = 0;
    while(code < 11 && d >= kPrescalers[code]) code++;
    // Example with a 160 MHz clock and 1200 baud: 160000000 / 1200 is 133333, shifted by 16 gives
    // 2, so the search passes 1 and 2 and stops at prescaler 4. The clock becomes 40 MHz and the
    // divider 33333, where prescaler 2 would have needed 66667.
    uint32_t clock = SystemCoreClock / kPrescalers[code];
    uint32_t brr;
    if(over8) {
        uint32_t div = (2 * clock + baud / 2) / baud;
        // In this mode the low four bits are stored shifted right by one. At 160 MHz and 16 Mbaud
        // the divider is 20, or 0x14, and is stored as 0x12.
        brr = (div & 0xFFF0u) | ((div & 0xFu) >> 1);
    } else {
        // Adding half the rate rounds to the nearest divider instead of down.
        brr = (clock + baud / 2) / baud;
    }
    Reconfiguration reconfiguration(handle, s);
    modify(s, HostSerialRegCR1, HOST_USART_CR1_OVER8, over8 ? HOST_USART_CR1_OVER8 : 0);
    host_serial_write(s->port, HostSerialRegPRESC, code);
    host_serial_write(s->port, HostSerialRegBRR, brr);
}

// Works back from the registers, so the result is the rate really produced, not the one asked for.
// At 160 MHz a request for 230400 gives divider 694 and reads back as 230547. A zero divider
// yields 0 instead of a division by zero.
uint32_t tizo_hal_serial_get_baud_rate(TizoHalSerialHandle* handle) {
    TizoHalSerial* s = open_port(handle);
    uint32_t presc = reg(s, HostSerialRegPRESC);
    uint32_t brr = reg(s, HostSerialRegBRR);
    // A code above the table's end is treated as the last entry, 256, which keeps the index in
    // range.
    uint32_t clock = SystemCoreClock / kPrescalers[presc < 12 ? presc : 11];
    if(reg(s, HostSerialRegCR1) & HOST_USART_CR1_OVER8) {
        // Undoes the packing of the low bits: 0x12 becomes 0x14 again.
        uint32_t div = (brr & 0xFFF0u) | ((brr & 0x7u) << 1);
        return div ? 2 * clock / div : 0;
    }
    return brr ? clock / brr : 0;
}

void tizo_hal_serial_auto_baud_rate_start(TizoHalSerialHandle* handle, TizoHalSerialAutoBaudRateMode mode) {
    TizoHalSerial* s = open_port(handle);
    if((unsigned)mode > TizoHalSerialAutoBaudRateMode0x55Frame) tizo_crash("Serial: invalid auto baud mode");
    {
        // The inner block ends the suspension before the request below is written, so the
        // detection is requested on a port that runs again if it ran before.
        Reconfiguration reconfiguration(handle, s);
        modify(s, HostSerialRegCR2, 3u << HOST_USART_CR2_ABRMODE_SHIFT,
            ((uint32_t)mode << HOST_USART_CR2_ABRMODE_SHIFT) | HOST_USART_CR2_ABREN);
    }
    host_serial_write(s->port, HostSerialRegRQR, HOST_USART_RQR_ABRRQ);
}

bool tizo_hal_serial_auto_baud_rate_wait(TizoHalSerialHandle* handle, uint32_t timeout_ms) {
    TizoHalSerial* s = open_port(handle);
    uint32_t start = tizo_get_tick();
    while(!(reg(s, HostSerialRegISR) & HOST_USART_ISR_ABRF)) {
        // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 5 it
        // gives 21.
        if(tizo_get_tick() - start >= timeout_ms) break;
        tizo_delay_tick(tizo_kernel_is_running() ? 1 : 0);
    }
    // The flags are read again after the loop, so a detection that finishes just at the time limit
    // still counts. A detection that ended with the error flag is reported as failure.
    return !(reg(s, HostSerialRegISR) & HOST_USART_ISR_ABRE) && (reg(s, HostSerialRegISR) & HOST_USART_ISR_ABRF);
}

bool tizo_hal_serial_set_auto_baud_rate(TizoHalSerialHandle* handle, TizoHalSerialAutoBaudRateMode mode, uint32_t timeout_ms) {
    tizo_hal_serial_auto_baud_rate_start(handle, mode);
    return tizo_hal_serial_auto_baud_rate_wait(handle, timeout_ms);
}

void tizo_hal_serial_set_hw_flow_control(TizoHalSerialHandle* handle, TizoHalSerialHwFlowControl mode) {
    TizoHalSerial* s = open_port(handle);
    if((unsigned)mode > TizoHalSerialHwFlowControlRtsCts) tizo_crash("Serial: invalid flow control");
    const TizoHalSerialResources& r = resources(handle);
    const GpioPin* rts = r.pins[TizoHalSerialPinRts];
    const GpioPin* cts = r.pins[TizoHalSerialPinCts];
    // Without both pins the call changes nothing and reports nothing; of the ports in the table
    // only the first has them.
    if(!rts || !cts) return;
    bool use_rts = mode & TizoHalSerialHwFlowControlRts;
    bool use_cts = mode & TizoHalSerialHwFlowControlCts;
    route_pin(rts, use_rts, r.alt_fn, GpioPullNo);
    // CTS is active low, so with the pull-up an unconnected line reads as "not ready" and holds
    // transmission back.
    route_pin(cts, use_cts, r.alt_fn, GpioPullUp);
    Reconfiguration reconfiguration(handle, s);
    modify(s, HostSerialRegCR3, HOST_USART_CR3_RTSE | HOST_USART_CR3_CTSE,
        (use_rts ? HOST_USART_CR3_RTSE : 0) | (use_cts ? HOST_USART_CR3_CTSE : 0));
}

// Serves both receive paths: the port interrupt and the completion of a DMA block.
void tizo_hal_serial_set_rx_callback(TizoHalSerialHandle* handle, TizoHalSerialRxCallback callback, void* context) {
    TizoHalSerial* s = open_port(handle);
    // Function and context change together, so an interrupt cannot call the new function with the
    // old context.
    TizoCriticalSection guard;
    s->rx_callback = callback;
    s->rx_context = context;
}

// Called only from dma_irq, when a transmit block completes; polled sending does not use it.
void tizo_hal_serial_set_tx_callback(TizoHalSerialHandle* handle, TizoHalSerialTxCallback callback, void* context) {
    TizoHalSerial* s = open_port(handle);
    TizoCriticalSection guard;
    s->tx_callback = callback;
    s->tx_context = context;
}

// Returns the number of bytes handed to the port, which is less than the size after a time-out.
// The deadline covers the whole buffer, not each byte, and is looked at only while there is no
// room, so a port that keeps accepting bytes is not cut off.
size_t tizo_hal_serial_tx(TizoHalSerialHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout_ms) {
    TizoHalSerial* s = open_port(handle);
    tizo_check(buffer);
    tizo_check(size > 0);
    bool forever = timeout_ms == TizoWaitForever;
    TizoHalCortexTimer deadline{};
    if(!forever) deadline = tizo_hal_cortex_timer_get(timeout_ms * 1000u);
    size_t sent = 0;
    while(sent < size) {
        while(!(reg(s, HostSerialRegISR) & HOST_USART_ISR_TXE)) {
            if(!forever && tizo_hal_cortex_timer_is_expired(deadline)) return sent;
        }
        host_serial_write(s->port, HostSerialRegTDR, buffer[sent++]);
    }
    return sent;
}

// Takes an empty transmit FIFO as the sign of completion; false means the time ran out first.
bool tizo_hal_serial_tx_wait_complete(TizoHalSerialHandle* handle, uint32_t timeout_ms) {
    TizoHalSerial* s = open_port(handle);
    bool forever = timeout_ms == TizoWaitForever;
    TizoHalCortexTimer deadline{};
    if(!forever) deadline = tizo_hal_cortex_timer_get(timeout_ms * 1000u);
    while(!(reg(s, HostSerialRegISR) & HOST_USART_ISR_TXFE)) {
        if(!forever && tizo_hal_cortex_timer_is_expired(deadline)) return false;
    }
    return true;
}

bool tizo_hal_serial_rx_available(TizoHalSerialHandle* handle) {
    return reg(open_port(handle), HostSerialRegISR) & HOST_USART_ISR_RXNE;
}

// Does not wait or check for data, so ask tizo_hal_serial_rx_available first. Only the low eight
// bits of the register are returned.
uint8_t tizo_hal_serial_rx(TizoHalSerialHandle* handle) {
    return (uint8_t)reg(open_port(handle), HostSerialRegRDR);
}

void tizo_hal_serial_async_rx_start(TizoHalSerialHandle* handle, bool report_errors) {
    TizoHalSerial* s = open_port(handle);
    TizoCriticalSection guard;
    // The handler is installed before the interrupt is enabled, so that the first byte already
    // finds it.
    tizo_hal_interrupt_set_isr_ex(resources(handle).interrupt, TizoHalInterruptPriorityNormal, serial_irq, s);
    modify(s, HostSerialRegCR1, 0, HOST_USART_CR1_RXNEIE);
    if(report_errors) modify(s, HostSerialRegCR3, 0, HOST_USART_CR3_EIE);
}

void tizo_hal_serial_async_rx_stop(TizoHalSerialHandle* handle) {
    TizoHalSerial* s = open_port(handle);
    TizoCriticalSection guard;
    // Mirrors the start: the interrupt sources are switched off first and the handler is removed
    // after them. The error interrupt is cleared whether or not it was asked for.
    modify(s, HostSerialRegCR1, HOST_USART_CR1_RXNEIE, 0);
    modify(s, HostSerialRegCR3, HOST_USART_CR3_EIE, 0);
    tizo_hal_interrupt_set_isr_ex(resources(handle).interrupt, TizoHalInterruptPriorityNormal, nullptr, nullptr);
}

// Runs once for each opening of the port and claims two channels, which deinit gives back. Running
// out of channels is fatal.
void tizo_hal_serial_dma_init(TizoHalSerialHandle* handle) {
    TizoHalSerial* s = open_port(handle);
    if(s->dma) tizo_crash("Serial: DMA already set up");
    const TizoHalSerialResources& r = resources(handle);
    if(!tizo_hal_dma_allocate_gpdma_channel(&s->tx_dma_channel)) tizo_crash("Serial: no free DMA channel");
    if(!tizo_hal_dma_allocate_gpdma_channel(&s->rx_dma_channel)) tizo_crash("Serial: no free DMA channel");
    s->dma = true;
    configure_channel(s->tx_dma_channel, r.tx_request, true);
    configure_channel(s->rx_dma_channel, r.rx_request, false);
    tizo_hal_interrupt_set_isr_ex(tizo_hal_dma_get_gpdma_interrupt_id(s->tx_dma_channel), TizoHalInterruptPriorityNormal, dma_irq, s);
    tizo_hal_interrupt_set_isr_ex(tizo_hal_dma_get_gpdma_interrupt_id(s->rx_dma_channel), TizoHalInterruptPriorityNormal, dma_irq, s);
}

// Returns as soon as the block is started. The buffer must stay valid and unchanged until the
// transmit callback reports completion.
void tizo_hal_serial_dma_tx(TizoHalSerialHandle* handle, const uint8_t* buffer, size_t size) {
    TizoHalSerial* s = open_port(handle);
    tizo_check(buffer);
    tizo_check(size > 0);
    if(!s->dma) tizo_crash("Serial: DMA not set up");
    TizoCriticalSection guard;
    // The port's DMA requests are held off while the channel is set up and allowed again once it
    // is armed.
    modify(s, HostSerialRegCR3, HOST_USART_CR3_DMAT, 0);
    start_channel(s->tx_dma_channel, buffer, size, true);
    modify(s, HostSerialRegCR3, 0, HOST_USART_CR3_DMAT);
}

// The callback comes when the whole block has been filled, so a shorter message raises no
// completion. The buffer belongs to the transfer until then.
void tizo_hal_serial_dma_rx_start(TizoHalSerialHandle* handle, uint8_t* buffer, size_t size) {
    TizoHalSerial* s = open_port(handle);
    tizo_check(buffer);
    tizo_check(size > 0);
    if(!s->dma) tizo_crash("Serial: DMA not set up");
    TizoCriticalSection guard;
    modify(s, HostSerialRegCR3, HOST_USART_CR3_DMAR, 0);
    start_channel(s->rx_dma_channel, buffer, size, false);
    modify(s, HostSerialRegCR3, 0, HOST_USART_CR3_DMAR);
}

void tizo_hal_serial_clear(TizoHalSerialHandle* handle, TizoHalSerialDirection direction) {
    TizoHalSerial* s = open_port(handle);
    if(direction & TizoHalSerialDirectionTx) {
        host_serial_write(s->port, HostSerialRegRQR, HOST_USART_RQR_TXFRQ);
        // This wait has no time limit; it relies on the port carrying out the flush.
        while(!(reg(s, HostSerialRegISR) & HOST_USART_ISR_TXFE)) {
        }
    }
    if(direction & TizoHalSerialDirectionRx) {
        // Flushes again for as long as data shows up, since a byte may arrive between the request
        // and the check.
        do {
            host_serial_write(s->port, HostSerialRegRQR, HOST_USART_RQR_RXFRQ);
        } while(reg(s, HostSerialRegISR) & HOST_USART_ISR_RXNE);
    }
}

bool tizo_hal_serial_get_pin_state(TizoHalSerialHandle* handle, TizoHalSerialPin pin) {
    // Called for its checks alone: it validates the handle and crashes on a closed port.
    open_port(handle);
    if((unsigned)pin > TizoHalSerialPinCts) tizo_crash("Serial: invalid pin");
    const GpioPin* p = resources(handle).pins[pin];
    // A signal without a pin reads as low.
    return p ? host_gpio_level(p->port, p->pin) : false;
}

// Keeps one watch callback for a port; setting another replaces it. A null callback adds no watch
// and silences an existing one, because on_pin_level then finds nothing to call.
void tizo_hal_serial_set_pin_callback(
    TizoHalSerialHandle* handle, TizoHalSerialPin pin, TizoHalSerialPinCallback callback, void* context) {
    TizoHalSerial* s = open_port(handle);
    if((unsigned)pin > TizoHalSerialPinCts) tizo_crash("Serial: invalid pin");
    const GpioPin* p = resources(handle).pins[pin];
    tizo_check(p);
    {
        TizoCriticalSection guard;
        s->watched_pin = pin;
        s->pin_callback = callback;
        s->pin_context = context;
        g_pin_irq[handle->id] = HOST_EXTI_IRQ_BASE + __builtin_ctz(p->pin);
    }
    // Installed after the fields are stored, so the first level change finds them complete.
    if(callback) host_gpio_watch(p->port, p->pin, on_pin_level, (void*)(uintptr_t)handle->id);
}

// Only empties the table: no memory is freed and no register is touched. Afterwards init accepts
// every port again.
void tizo_hal_serial_host_reset_state(void) {
    for(TizoHalSerial*& s : g_open) s = nullptr;
}

} // extern "C"
