/*
 * Drives the UCPD1 peripheral for USB Power Delivery messages and watches the voltage state of the
 * two CC lines, reporting through callbacks the caller supplies. Init comes first: it copies the
 * callbacks, claims two DMA channels and installs the interrupt handler. Selecting a line then
 * arms reception and the message interrupts, while the receiver itself is switched on by a
 * separate call. Received bytes travel by DMA into a static buffer that the handler passes on, and
 * bytes to send are first copied into another. Callbacks run inside the interrupt handler, so they
 * must be short and must not block.
 */
#include "tizo_hal_ucpd.h"

#include <cstring>

#include <core/check.h>
#include <core/kernel.h>
#include <host_board_dma.h>
#include <host_board_regs.h>
#include <host_board_ucpd.h>

#include "tizo_hal_bus.h"
#include "tizo_hal_cortex.h"
#include "tizo_hal_dma.h"
#include "tizo_hal_gpio.h"
#include "tizo_hal_i.h"
#include "tizo_hal_interrupt.h"

namespace {

constexpr uint32_t kTypecEvents = HOST_UCPD_SR_TYPECEVT1 | HOST_UCPD_SR_TYPECEVT2;
// Enabled only while a CC line is selected. Detection of a received hard reset is not among them,
// because init enables it for good.
constexpr uint32_t kMessageInterrupts = HOST_UCPD_SR_RXMSGEND | HOST_UCPD_SR_RXORDDET | HOST_UCPD_SR_TXMSGSENT |
                                        HOST_UCPD_SR_TXMSGDISC | HOST_UCPD_SR_TXMSGABT | HOST_UCPD_SR_HRSTSENT;
constexpr uint32_t kOrderedSets = (1u << 0) | (1u << 3); /* SOP and Hard Reset */

// The DMA channels work directly on the two buffers, so this state has to stay at a fixed address
// for as long as a transfer can run.
struct Ucpd {
    TizoHalUcpdCallbacks callbacks;
    void* context;
    uint32_t rx_channel;
    uint32_t tx_channel;
    uint8_t rx_buffer[TIZO_HAL_UCPD_RX_SIZE];
    uint8_t tx_buffer[TIZO_HAL_UCPD_RX_SIZE + 4];
    bool initialised;
};

Ucpd g_ucpd;

// Clears first and sets second, so a bit given in both masks ends up set. The read and the write
// are separate steps; callers that can be interrupted by another change to the register need a
// critical section.
void cr_modify(uint32_t clear, uint32_t set) {
    host_ucpd_write(HostUcpdRegCR, (host_ucpd_read(HostUcpdRegCR) & ~clear) | set);
}

void imr_modify(uint32_t clear, uint32_t set) {
    host_ucpd_write(HostUcpdRegIMR, (host_ucpd_read(HostUcpdRegIMR) & ~clear) | set);
}

// Restarts reception at the beginning of the buffer. The channel is disabled before its flags,
// byte count and destination are rewritten, and enabled again only when all of them are in place.
void arm_rx() {
    uint32_t ch = g_ucpd.rx_channel;
    host_dma_write(ch, HostDmaRegCCR, host_dma_read(ch, HostDmaRegCCR) & ~HOST_DMA_CCR_EN);
    host_dma_write(ch, HostDmaRegCFCR, 0xFFFFFFFFu);
    host_dma_write(ch, HostDmaRegCBR1, TIZO_HAL_UCPD_RX_SIZE);
    host_dma_set_destination(ch, g_ucpd.rx_buffer);
    host_dma_write(ch, HostDmaRegCCR, HOST_DMA_CCR_EN | (2u << HOST_DMA_CCR_PRIO_SHIFT));
}

void stop_rx_dma() {
    uint32_t ch = g_ucpd.rx_channel;
    host_dma_write(ch, HostDmaRegCCR, host_dma_read(ch, HostDmaRegCCR) & ~HOST_DMA_CCR_EN);
}

void ucpd_irq(void*) {
    // One snapshot serves the whole pass, so line states and the receive error are those from the
    // moment of entry, even after flags are cleared below. Masking with IMR keeps flags whose
    // interrupt is off from reaching a callback.
    uint32_t sr = host_ucpd_read(HostUcpdRegSR);
    uint32_t active = sr & host_ucpd_read(HostUcpdRegIMR);
    const TizoHalUcpdCallbacks& cb = g_ucpd.callbacks;
    if(active & kTypecEvents) {
        host_ucpd_write(HostUcpdRegICR, kTypecEvents);
        // Switches both line detectors off after each event, so no further line change is reported
        // until tizo_hal_ucpd_detectors_enable(true) is called.
        cr_modify(0, HOST_UCPD_CR_CC1TCDIS | HOST_UCPD_CR_CC2TCDIS);
        uint8_t cc1 = (uint8_t)((sr >> HOST_UCPD_SR_VSTATE_CC1_SHIFT) & 3u);
        uint8_t cc2 = (uint8_t)((sr >> HOST_UCPD_SR_VSTATE_CC2_SHIFT) & 3u);
        if(cb.typec_event) cb.typec_event(cc1, cc2, g_ucpd.context);
    }
    if(active & HOST_UCPD_SR_RXORDDET) {
        host_ucpd_write(HostUcpdRegICR, HOST_UCPD_SR_RXORDDET);
        if(cb.rx_ordered_set) cb.rx_ordered_set((uint8_t)(host_ucpd_read(HostUcpdRegRX_ORDSETR) & 7u), g_ucpd.context);
    }
    if(active & HOST_UCPD_SR_RXHRSTDET) {
        host_ucpd_write(HostUcpdRegICR, HOST_UCPD_SR_RXHRSTDET);
        if(cb.rx_hard_reset) cb.rx_hard_reset(g_ucpd.context);
    }
    if(active & HOST_UCPD_SR_RXMSGEND) {
        // The channel stays stopped while the callback reads the buffer, so a following message
        // can't overwrite it. Reception is armed again right after the callback returns, so the
        // callback must copy whatever it wants to keep.
        stop_rx_dma();
        bool error = sr & HOST_UCPD_SR_RXERR;
        host_ucpd_write(HostUcpdRegICR, HOST_UCPD_SR_RXMSGEND | HOST_UCPD_SR_RXOVR | HOST_UCPD_SR_RXERR);
        size_t size = host_ucpd_read(HostUcpdRegRX_PAYSZR);
        // Keeps the callback from reading past the buffer when the peripheral counted more bytes
        // than the DMA was set up to store.
        if(size > TIZO_HAL_UCPD_RX_SIZE) size = TIZO_HAL_UCPD_RX_SIZE;
        if(cb.rx_message) cb.rx_message(g_ucpd.rx_buffer, size, error, g_ucpd.context);
        arm_rx();
    }
    // A sent hard reset is reported through the same callback as a sent message, so the caller has
    // to remember which one it started.
    if(active & (HOST_UCPD_SR_TXMSGSENT | HOST_UCPD_SR_HRSTSENT)) {
        host_ucpd_write(HostUcpdRegICR, HOST_UCPD_SR_TXMSGSENT | HOST_UCPD_SR_HRSTSENT);
        if(cb.tx_done) cb.tx_done(true, g_ucpd.context);
    }
    if(active & (HOST_UCPD_SR_TXMSGDISC | HOST_UCPD_SR_TXMSGABT)) {
        host_ucpd_write(HostUcpdRegICR, HOST_UCPD_SR_TXMSGDISC | HOST_UCPD_SR_TXMSGABT);
        if(cb.tx_done) cb.tx_done(false, g_ucpd.context);
    }
}

uint32_t allocate_channel() {
    uint32_t channel = 0;
    // Channel 0 counts as a failure too, even if the allocator reports success.
    if(!tizo_hal_dma_allocate_gpdma_channel(&channel) || channel == 0) tizo_crash("UCPD: no DMA channel");
    return channel;
}

} // namespace

extern "C" {

void tizo_hal_ucpd_init(const TizoHalUcpdCallbacks* callbacks, void* context) {
    tizo_check(callbacks);
    if(g_ucpd.initialised) tizo_crash("UCPD: already started");
    g_ucpd.callbacks = *callbacks;
    g_ucpd.context = context;
    tizo_hal_gpio_init_simple(&gpio_ucpd_cc1, GpioModeAnalog);
    tizo_hal_gpio_init_simple(&gpio_ucpd_cc2, GpioModeAnalog);
    tizo_hal_bus_enable(TizoHalBusUCPD1);
    tizo_hal_bus_enable(TizoHalBusCRC);
    host_ucpd_write(HostUcpdRegCFG1, (1u << HOST_UCPD_CFG1_PSC_SHIFT) | (9u << HOST_UCPD_CFG1_TRANSWIN_SHIFT) |
                                         (14u << HOST_UCPD_CFG1_IFRGAP_SHIFT) | (13u << HOST_UCPD_CFG1_HBITCLKDIV_SHIFT));
    cr_modify(HOST_UCPD_CR_FRSRXEN, 0);

    g_ucpd.rx_channel = allocate_channel();
    g_ucpd.tx_channel = allocate_channel();
    host_dma_write(g_ucpd.rx_channel, HostDmaRegCTR1, HOST_DMA_CTR1_DINC);
    host_dma_write(g_ucpd.rx_channel, HostDmaRegCTR2, HOST_UCPD_RX_REQUEST);
    host_dma_write(g_ucpd.tx_channel, HostDmaRegCTR1, HOST_DMA_CTR1_SINC);
    host_dma_write(g_ucpd.tx_channel, HostDmaRegCTR2, HOST_UCPD_TX_REQUEST | HOST_DMA_CTR2_DREQ);

    // The ordered sets and the other CFG1 settings must be in place before UCPDEN, since the
    // peripheral locks those fields once enabled. The DMA enable bits are added afterwards.
    host_ucpd_write(HostUcpdRegIMR, kTypecEvents | HOST_UCPD_SR_RXHRSTDET);
    uint32_t cfg1 = host_ucpd_read(HostUcpdRegCFG1);
    cfg1 = (cfg1 & ~(0x1FFu << HOST_UCPD_CFG1_RXORDSETEN_SHIFT)) | (kOrderedSets << HOST_UCPD_CFG1_RXORDSETEN_SHIFT);
    host_ucpd_write(HostUcpdRegCFG1, cfg1);
    host_reg_modify(HostRegPwrUCPDR, 0, HOST_PWR_UCPDR_DBDIS);
    host_ucpd_write(HostUcpdRegCFG1, host_ucpd_read(HostUcpdRegCFG1) | HOST_UCPD_CFG1_UCPDEN);
    cr_modify(0, (3u << HOST_UCPD_CR_CCENABLE_SHIFT) | HOST_UCPD_CR_ANAMODE);
    host_ucpd_write(HostUcpdRegCFG1, host_ucpd_read(HostUcpdRegCFG1) | HOST_UCPD_CFG1_RXDMAEN | HOST_UCPD_CFG1_TXDMAEN);

    /* The analog front end reports the lines' first state quickly; a port that never does must
     * not hold the power service. */
    TizoHalCortexTimer timer = tizo_hal_cortex_timer_get(100000);
    while(!(host_ucpd_read(HostUcpdRegSR) & kTypecEvents)) {
        if(tizo_hal_cortex_timer_is_expired(timer)) break;
        if(tizo_kernel_is_running() && !tizo_kernel_is_irq_or_masked()) tizo_delay_tick(0);
    }
    // Drops the events that ended the wait, so the handler, installed last, does not start with
    // them. The caller reads the first line state with tizo_hal_ucpd_get_cc.
    host_ucpd_write(HostUcpdRegICR, kTypecEvents);
    g_ucpd.initialised = true;
    tizo_hal_interrupt_set_isr_ex(TizoHalInterruptIdUCPD1, TizoHalInterruptPriorityHighest, ucpd_irq, nullptr);
}

void tizo_hal_ucpd_get_cc(uint8_t* cc1, uint8_t* cc2) {
    tizo_check(cc1);
    tizo_check(cc2);
    uint32_t sr = host_ucpd_read(HostUcpdRegSR);
    *cc1 = (uint8_t)((sr >> HOST_UCPD_SR_VSTATE_CC1_SHIFT) & 3u);
    *cc2 = (uint8_t)((sr >> HOST_UCPD_SR_VSTATE_CC2_SHIFT) & 3u);
}

void tizo_hal_ucpd_detectors_enable(bool enable) {
    uint32_t bits = HOST_UCPD_CR_CC1TCDIS | HOST_UCPD_CR_CC2TCDIS;
    if(enable) {
        cr_modify(bits, 0);
    } else {
        cr_modify(0, bits);
    }
}

void tizo_hal_ucpd_select_line(uint8_t line) {
    TizoCriticalSection guard;
    if(line == 1 || line == 2) {
        cr_modify(HOST_UCPD_CR_PHYCCSEL, line == 2 ? HOST_UCPD_CR_PHYCCSEL : 0);
        arm_rx();
        imr_modify(0, kMessageInterrupts);
    } else {
        cr_modify(HOST_UCPD_CR_PHYRXEN, 0);
        stop_rx_dma();
        imr_modify(kMessageInterrupts, 0);
    }
}

void tizo_hal_ucpd_rx_enable(bool enable) {
    if(enable) {
        cr_modify(0, HOST_UCPD_CR_PHYRXEN);
    } else {
        cr_modify(HOST_UCPD_CR_PHYRXEN, 0);
    }
}

// The data is copied, so the caller may reuse its memory on return. Size must be from 1 to the
// receive size plus 4, or the check fails. The result comes later through tx_done.
void tizo_hal_ucpd_tx(const uint8_t* data, size_t size) {
    tizo_check(data);
    tizo_check(size > 0 && size <= sizeof(g_ucpd.tx_buffer));
    TizoCriticalSection guard;
    memcpy(g_ucpd.tx_buffer, data, size);
    uint32_t ch = g_ucpd.tx_channel;
    host_dma_write(ch, HostDmaRegCCR, host_dma_read(ch, HostDmaRegCCR) & ~HOST_DMA_CCR_EN);
    host_dma_write(ch, HostDmaRegCFCR, 0xFFFFFFFFu);
    host_dma_write(ch, HostDmaRegCBR1, (uint32_t)size);
    host_dma_set_source(ch, g_ucpd.tx_buffer);
    host_dma_write(ch, HostDmaRegCCR, HOST_DMA_CCR_EN | (2u << HOST_DMA_CCR_PRIO_SHIFT));
    host_ucpd_write(HostUcpdRegTX_ORDSETR, HOST_UCPD_ORDSET_SOP);
    host_ucpd_write(HostUcpdRegTX_PAYSZR, (uint32_t)size);
    // Sending starts here, so the DMA channel, ordered set and payload size all have to be ready.
    // The cleared mode field selects an ordinary message.
    cr_modify(HOST_UCPD_CR_TXMODE_MASK, HOST_UCPD_CR_TXSEND);
}

void tizo_hal_ucpd_tx_hard_reset(void) {
    cr_modify(0, HOST_UCPD_CR_TXHRST);
}

// Also clears the flag that makes a second init crash, so init can run again.
void tizo_hal_ucpd_host_reset_state(void) {
    g_ucpd = Ucpd{};
}

} // extern "C"
