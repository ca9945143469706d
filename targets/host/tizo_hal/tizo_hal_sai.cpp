/*
 * Plays 16-bit samples from a caller's buffer through SAI1, fed by a GPDMA channel that reports
 * each half and full pass to a callback. One global record, g_sai, is shared by the API calls and
 * the interrupt handler. Init sets up clock, pins, SAI block and channel; a buffer must then be
 * set before start, which arms the DMA and then enables the SAI, while stop goes the other way
 * round. Init returns false only if the SAI block will not switch off; later hardware failures
 * crash.
 */
#include "tizo_hal_sai.h"

#include <core/check.h>
#include <core/log.h>
#include <host_board_dma.h>
#include <host_board_regs.h>
#include <host_board_sai.h>
#include <ns4168.h>

#include "tizo_hal_bus.h"
#include "tizo_hal_clock.h"
#include "tizo_hal_cortex.h"
#include "tizo_hal_dma.h"
#include "tizo_hal_gpio.h"
#include "tizo_hal_i.h"
#include "tizo_hal_interrupt.h"

#define TAG "TizoHalSAI"

namespace {

typedef enum {
    TizoHalSaiPinDriverPeripheral = 0,
    TizoHalSaiPinDriverManual = 1,
} TizoHalSaiPinDriver;

struct TizoHalSai {
    TizoHalSaiCallback callback;
    void* callback_context;
    uint32_t dma_channel;
    int16_t* dma_data_ptr;
    uint32_t dma_data_size;
    NS4168* ns4168;
    // Kept here and not on the stack of start_dma, because the channel holds its address after
    // that function has returned.
    HostDmaLink link;
    bool initialised;
};

TizoHalSai g_sai;

constexpr uint32_t kSai1SelPll1P = 2u << 5;
constexpr uint32_t kSai1SelMask = 7u << 5;
constexpr uint8_t kRequestSai1A = HOST_SAI_DMA_REQUEST;
constexpr uint32_t kDs16 = 4u << 5;
constexpr uint32_t kFrameLength = 32 - 1;
constexpr uint32_t kActiveLength = (16 - 1) << 8;
constexpr uint32_t kFsdef = 1u << 16;
constexpr uint32_t kFsoff = 1u << 18;
constexpr uint32_t kSlotSize16 = 1u << 6;
constexpr uint32_t kTwoSlots = (2u - 1) << 8;
constexpr uint32_t kAllSlots = 0xFFFFu << 16;

// Upper limit of register reads in one wait, scaled with the core clock: 160 MHz gives 22857 * 4 =
// 91428 reads.
uint32_t poll_bound() {
    return (SystemCoreClock / 7000) * 4;
}

void tizo_hal_sai_init_pins(TizoHalSaiPinDriver driver) {
    const GpioPin* pins[] = {&gpio_i2s_sd, &gpio_i2s_fs, &gpio_i2s_sck};
    for(const GpioPin* pin : pins) {
        if(driver == TizoHalSaiPinDriverPeripheral) {
            tizo_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow, GpioAltFn13SAI1);
        } else {
            tizo_hal_gpio_init_simple(pin, GpioModeOutputPushPull);
        }
    }
}

// Writes the enable bit, then reads it back until it agrees, since the block may take a while to
// follow. Returns false when poll_bound() reads were not enough.
bool set_enabled(bool on) {
    uint32_t acr1 = host_sai_read(HostSaiRegACR1);
    host_sai_write(HostSaiRegACR1, on ? (acr1 | HOST_SAI_ACR1_SAIEN) : (acr1 & ~HOST_SAI_ACR1_SAIEN));
    for(uint32_t i = 0; i < poll_bound(); i++) {
        if(((host_sai_read(HostSaiRegACR1) & HOST_SAI_ACR1_SAIEN) != 0) == on) return true;
    }
    return false;
}

bool tizo_hal_sai_enable() {
    return set_enabled(true);
}

bool tizo_hal_sai_disable() {
    return set_enabled(false);
}

// A channel that is enabled and not idle is suspended first and reset only once the suspend flag
// is seen, so it is not cut off in mid-transfer. If the flag does not come, the channel stays
// unreset and the result is false.
bool tizo_hal_sai_stop_dma() {
    uint32_t ch = g_sai.dma_channel;
    bool running = (host_dma_read(ch, HostDmaRegCCR) & HOST_DMA_CCR_EN) && !(host_dma_read(ch, HostDmaRegCSR) & HOST_DMA_CSR_IDLEF);
    if(running) {
        host_dma_write(ch, HostDmaRegCCR, host_dma_read(ch, HostDmaRegCCR) | HOST_DMA_CCR_SUSP);
        bool suspended = false;
        for(uint32_t i = 0; i < poll_bound(); i++) {
            if(host_dma_read(ch, HostDmaRegCSR) & HOST_DMA_CSR_SUSPF) {
                suspended = true;
                break;
            }
        }
        if(!suspended) return false;
    }
    host_dma_write(ch, HostDmaRegCCR, HOST_DMA_CCR_RESET);
    return true;
}

constexpr uint32_t kChannelInterrupts = HOST_DMA_CCR_TCIE | HOST_DMA_CCR_HTIE | HOST_DMA_CCR_TOIE | HOST_DMA_CCR_USEIE |
                                        HOST_DMA_CCR_ULEIE | HOST_DMA_CCR_DTEIE;

void start_dma() {
    if(!g_sai.dma_data_ptr || !g_sai.dma_data_size) tizo_crash("SAI: no buffer");
    uint32_t ch = g_sai.dma_channel;
    if(!(host_dma_read(ch, HostDmaRegCSR) & HOST_DMA_CSR_IDLEF)) tizo_crash("SAI: DMA channel busy");
    host_dma_write(ch, HostDmaRegCTR1,
        HOST_DMA_CTR1_SINC | (1u << HOST_DMA_CTR1_SDW_SHIFT) | (1u << HOST_DMA_CTR1_DDW_SHIFT) | (7u << HOST_DMA_CTR1_SBL_SHIFT));
    host_dma_write(ch, HostDmaRegCTR2, kRequestSai1A | HOST_DMA_CTR2_DREQ);
    host_dma_write(ch, HostDmaRegCBR1, g_sai.dma_data_size);
    host_dma_set_source(ch, g_sai.dma_data_ptr);
    // The link repeats the buffer and size of the first pass, so following it plays the same
    // samples again until stop.
    g_sai.link = HostDmaLink{g_sai.dma_data_ptr, g_sai.dma_data_size};
    host_dma_set_link(ch, &g_sai.link);
    // Clears flags left from an earlier run; otherwise enabling the interrupts next could fire the
    // handler for an old event.
    host_dma_write(ch, HostDmaRegCFCR, 0xFFFFFFFFu);
    host_dma_write(ch, HostDmaRegCCR, HOST_DMA_CCR_EN | kChannelInterrupts | (2u << HOST_DMA_CCR_PRIO_SHIFT));
}

void dma_irq(void*) {
    uint32_t ch = g_sai.dma_channel;
    uint32_t csr = host_dma_read(ch, HostDmaRegCSR);
    if(csr & HOST_DMA_CSR_TCF) {
        // Cleared before the callback runs, so that an event arising during the callback is not
        // wiped out afterwards.
        host_dma_write(ch, HostDmaRegCFCR, HOST_DMA_CSR_TCF);
        if(g_sai.callback) g_sai.callback(TizoHalSaiEventTransferComplete, g_sai.callback_context);
    }
    if(csr & HOST_DMA_CSR_HTF) {
        host_dma_write(ch, HostDmaRegCFCR, HOST_DMA_CSR_HTF);
        if(g_sai.callback) g_sai.callback(TizoHalSaiEventHalfTransfer, g_sai.callback_context);
    }
    struct {
        uint32_t flag;
        const char* text;
    } const errors[] = {
        {HOST_DMA_CSR_TOF, "SAI DMA trigger overrun"},
        {HOST_DMA_CSR_USEF, "SAI DMA user setting error Hi"},
        {HOST_DMA_CSR_ULEF, "SAI DMA user setting error Lo"},
        {HOST_DMA_CSR_DTEF, "SAI DMA data transfer error"},
    };
    for(const auto& e : errors) {
        if(csr & e.flag) {
            host_dma_write(ch, HostDmaRegCFCR, e.flag);
            tizo_crash(e.text);
        }
    }
}

void clock_bit(bool fs) {
    tizo_hal_gpio_write(&gpio_i2s_fs, fs);
    tizo_hal_gpio_write(&gpio_i2s_sck, true);
    tizo_hal_cortex_delay_us(22);
    tizo_hal_gpio_write(&gpio_i2s_sck, false);
    tizo_hal_cortex_delay_us(22);
}

} // namespace

extern "C" {

bool tizo_hal_sai_init(void) {
    host_reg_modify(HostRegRccCCIPR2, kSai1SelMask, kSai1SelPll1P);
    tizo_hal_bus_enable(TizoHalBusSAI1);
    tizo_hal_sai_init_pins(TizoHalSaiPinDriverPeripheral);
    g_sai.ns4168 = ns4168_alloc(&gpio_audio_en);
    ns4168_init(g_sai.ns4168);

    if(!tizo_hal_sai_disable()) {
        TIZO_LOG_E(TAG, "tizo_hal_sai_disable failed");
        return false;
    }
    host_sai_write(HostSaiRegGCR, 0);

    uint32_t f = tizo_hal_clock_get_freq(TizoHalClockHwSAI1);
    // t is the divider in tenths for a master clock of 256 * 44100 = 11289600 Hz. It is cut to a
    // whole number unless the last digit is 9: 45158400 Hz gives t = 40 and divider 4, and
    // 44100000 Hz gives t = 39 and also 4.
    uint64_t t = (uint64_t)f * 10 / 11289600;
    uint32_t mckdiv = (uint32_t)(t / 10) + (t % 10 == 9 ? 1 : 0);
    if(mckdiv > 63) tizo_crash("SAI: MCKDIV out of range");
    uint32_t real = (uint32_t)((uint64_t)f * 10 / ((uint64_t)mckdiv * 256));
    TIZO_LOG_I(TAG, "mckdiv: %lu, real_freq: %lu", (unsigned long)mckdiv, (unsigned long)real);
    TIZO_LOG_I(TAG, "error: %.2f%%", ((real / 10.0) - 44100.0) / 44100.0 * 100.0);

    host_sai_write(HostSaiRegACR1, kDs16 | HOST_SAI_ACR1_MONO | HOST_SAI_ACR1_CKSTR | (mckdiv << HOST_SAI_ACR1_MCKDIV_SHIFT));
    host_sai_write(HostSaiRegACR2, 0);
    host_sai_write(HostSaiRegAFRCR, kFrameLength | kActiveLength | kFsdef | kFsoff);
    host_sai_write(HostSaiRegASLOTR, kSlotSize16 | kTwoSlots | kAllSlots);
    host_sai_write(HostSaiRegPDMCR, 0);

    if(!tizo_hal_dma_allocate_gpdma_channel(&g_sai.dma_channel)) tizo_crash("SAI: no free DMA channel");
    tizo_hal_interrupt_set_isr(tizo_hal_dma_get_gpdma_interrupt_id(g_sai.dma_channel), dma_irq, nullptr);
    host_sai_write(HostSaiRegACR1, host_sai_read(HostSaiRegACR1) | HOST_SAI_ACR1_DMAEN);
    // Set last, because start, stop and the amplifier calls check it and must fail until the whole
    // set-up has run.
    g_sai.initialised = true;
    TIZO_LOG_I(TAG, "tizo_hal_sai_init done");
    return true;
}

void tizo_hal_sai_set_buffer(int16_t* buffer, uint32_t depth) {
    tizo_check(buffer);
    tizo_check(depth > 0);
    // The samples are not copied, so the buffer must outlive playback. The DMA counts bytes, so a
    // depth of 512 becomes 1024. A new buffer reaches the channel only at the next start.
    g_sai.dma_data_ptr = buffer;
    g_sai.dma_data_size = depth * 2;
}

void tizo_hal_sai_set_callback(TizoHalSaiCallback callback, void* context) {
    TizoCriticalSection guard;
    // Both fields change under one guard, so dma_irq does not pair a new callback with an old
    // context.
    g_sai.callback = callback;
    g_sai.callback_context = context;
}

void tizo_hal_sai_start(void) {
    tizo_check(g_sai.initialised);
    TizoCriticalSection guard;
    // The DMA goes first so that it is ready when the SAI begins to ask for samples.
    start_dma();
    if(!tizo_hal_sai_enable()) tizo_crash("SAI: enable failed");
}

void tizo_hal_sai_stop(void) {
    tizo_check(g_sai.initialised);
    TizoCriticalSection guard;
    if(!tizo_hal_sai_disable()) tizo_crash("SAI: disable failed");
    if(!tizo_hal_sai_stop_dma()) tizo_crash("SAI: DMA stop failed");
}

void tizo_hal_sai_enable_amplifier(void) {
    tizo_check(g_sai.initialised);
    TizoCriticalSection guard;
    ns4168_power_on(g_sai.ns4168, Ns4168Hpf_65Hz);
    tizo_hal_sai_init_pins(TizoHalSaiPinDriverManual);
    tizo_hal_gpio_write(&gpio_i2s_sd, false);
    // Eight half frames of 16 bits, frame sync low then high, clock out four frames of zeros. At
    // 44 us a bit this takes about 5.6 ms, all inside the critical section.
    for(int half = 0; half < 8; half++) {
        bool fs = half % 2 == 1;
        for(int bit = 0; bit < 16; bit++) clock_bit(fs);
    }
    tizo_hal_sai_init_pins(TizoHalSaiPinDriverPeripheral);
}

void tizo_hal_sai_disable_amplifier(void) {
    tizo_check(g_sai.initialised);
    TizoCriticalSection guard;
    ns4168_power_off(g_sai.ns4168);
}

void tizo_hal_sai_host_reset_state(void) {
    g_sai = TizoHalSai{};
}

} // extern "C"
