/*
 * Configures pins, routes them to the sixteen external interrupt lines and dispatches the edges of
 * those lines to callbacks. A pin is a port pointer and a one-bit mask, which are turned into a
 * port index and a pin number to find the register fields. Interrupt use takes two steps: an
 * interrupt mode sets routing and edges, then adding a callback fills g_exti and unmasks the line.
 * The interrupt vector later calls tizo_hal_gpio_exti_irq, which reads that table.
 */
#include "tizo_hal_gpio.h"

#include <core/check.h>
#include <host_board_regs.h>

// PIN(PC, 5) gives the address of port entry 2 and the mask 0x20.
#define PIN(port, n) {&host_gpio_ports[port], (uint16_t)(1u << (n))}

// The order must follow host_gpio_ports, because these values index it. The index found again by
// port_index also selects the power pull registers and the EXTI routing value.
enum { PA, PB, PC, PD, PE, PF, PG, PH, PI, PJ };

const GpioPin gpio_audio_en = PIN(PH, 3);
const GpioPin gpio_i2s_sd = PIN(PA, 10);
const GpioPin gpio_i2s_fs = PIN(PA, 9);
const GpioPin gpio_i2s_sck = PIN(PA, 8);
const GpioPin gpio_front_display_dclk_ospi_clk = PIN(PB, 10);
const GpioPin gpio_front_display_le_ospi_d1 = PIN(PB, 0);
const GpioPin gpio_front_display_sdi_ospi_d0 = PIN(PB, 1);
const GpioPin gpio_front_display_gclk = PIN(PB, 2);
const GpioPin gpio_front_display_scan_latch = PIN(PA, 1);
const GpioPin gpio_front_display_scan_clk = PIN(PB, 13);
const GpioPin gpio_front_display_scan_sdi = PIN(PC, 1);
const GpioPin gpio_front_display_power_en = PIN(PB, 12);
const GpioPin gpio_i2c_sda = PIN(PB, 9);
const GpioPin gpio_i2c_scl = PIN(PB, 8);
const GpioPin gpio_back_display_vcc_en = PIN(PC, 0);
const GpioPin gpio_back_display_fr = PIN(PC, 5);
const GpioPin gpio_back_display_dc = PIN(PC, 4);
const GpioPin gpio_back_display_cs = PIN(PA, 6);
const GpioPin gpio_back_display_spi_sclk = PIN(PA, 5);
const GpioPin gpio_back_display_spi_sdin = PIN(PA, 7);
// This is PA15, the pin whose pull-up option tizo_hal_flash_init switches off.
const GpioPin gpio_ucpd_cc1 = PIN(PA, 15);
const GpioPin gpio_ucpd_cc2 = PIN(PB, 15);
const GpioPin gpio_usb_dp = PIN(PA, 12);
const GpioPin gpio_usb_dm = PIN(PA, 11);
const GpioPin gpio_sd_card_cmd = PIN(PD, 2);
const GpioPin gpio_sd_card_ck = PIN(PC, 12);
const GpioPin gpio_sd_card_d0 = PIN(PC, 8);
const GpioPin gpio_sd_card_d1 = PIN(PC, 9);
const GpioPin gpio_sd_card_d2 = PIN(PC, 10);
const GpioPin gpio_sd_card_d3 = PIN(PC, 11);
const GpioPin gpio_bq25798_irq = PIN(PC, 6);
const GpioPin gpio_917_swo = PIN(PC, 7);
const GpioPin gpio_917_rst = PIN(PA, 4);
const GpioPin gpio_usart2_tx = PIN(PA, 2);
const GpioPin gpio_usart2_rx = PIN(PA, 3);
const GpioPin gpio_usart1_tx = PIN(PB, 6);
const GpioPin gpio_usart1_rx = PIN(PB, 7);
const GpioPin gpio_usart1_rts = PIN(PB, 3);
const GpioPin gpio_usart1_cts = PIN(PB, 4);
const GpioPin gpio_log_usart_tx = PIN(PC, 3);
const GpioPin gpio_log_usart_rx = PIN(PC, 2);

namespace {

struct ExtiEntry {
    GpioExtiCallback callback;
    void* context;
};

// Indexed by pin number, not by pin: PA5 and PC5 share entry 5, so just one of them can have a
// callback at a time.
ExtiEntry g_exti[16];

// Compares addresses, so the port pointer must point into host_gpio_ports itself; a copy of a port
// is rejected with a crash, as is a null pin.
uint8_t port_index(const GpioPin* pin) {
    if(!pin) tizo_crash("invalid argument");
    for(uint8_t i = 0; i < HOST_GPIO_PORT_COUNT; i++) {
        if(pin->port == &host_gpio_ports[i]) return i;
    }
    tizo_crash("invalid argument");
}

uint8_t pin_number(const GpioPin* pin) {
    // Called for its checks alone; the index is not needed here.
    port_index(pin);
    uint16_t mask = pin->pin;
    // Clearing the lowest set bit must leave nothing, which rejects masks with several pins. Zero
    // is refused first because __builtin_ctz is undefined for it. A mask of 0x20 gives 5.
    if(mask == 0 || (mask & (mask - 1)) != 0) tizo_crash("invalid argument");
    return (uint8_t)__builtin_ctz(mask);
}

// Replaces one pin's field and keeps its neighbours: pin 5 with width 2 gives shift 10 and mask
// 0xC00. It reads, changes and writes back, so callers hold a critical section.
void set_field(GpioPort port, HostGpioReg reg, uint8_t pin, uint32_t width, uint32_t value) {
    uint32_t shift = pin * width;
    uint32_t mask = ((1u << width) - 1u) << shift;
    uint32_t v = host_gpio_read(port, reg);
    host_gpio_write(port, reg, (v & ~mask) | ((value << shift) & mask));
}

HostExtiReg exticr(uint8_t line) {
    return (HostExtiReg)(HostExtiRegEXTICR1 + line / 4);
}

uint8_t exti_port(uint8_t line) {
    return (uint8_t)((host_exti_read(exticr(line)) >> ((line % 4) * 8)) & 0xFFu);
}

void set_exti_port(uint8_t line, uint8_t port) {
    uint32_t shift = (line % 4) * 8;
    uint32_t v = host_exti_read(exticr(line));
    host_exti_write(exticr(line), (v & ~(0xFFu << shift)) | ((uint32_t)port << shift));
}

void set_bit(HostExtiReg reg, uint8_t line, bool on) {
    uint32_t v = host_exti_read(reg);
    host_exti_write(reg, on ? (v | (1u << line)) : (v & ~(1u << line)));
}

/* The line's interrupt masked and any pending edge dropped. */
void mask_line(uint8_t line) {
    // Masked first, so that an edge arriving during the clears is not delivered. The pending
    // registers clear where a one is written, so a plain write leaves the other lines' edges
    // alone.
    set_bit(HostExtiRegIMR1, line, false);
    host_exti_write(HostExtiRegRPR1, 1u << line);
    host_exti_write(HostExtiRegFPR1, 1u << line);
}

} // namespace

extern "C" {

// Applies speed, then pull, then mode, in one critical section because the registers are shared
// with other pins. An interrupt or event mode returns early without unmasking the line; that is
// left to the callback functions.
void tizo_hal_gpio_init_ex(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn) {
    uint8_t port = port_index(pin);
    uint8_t n = pin_number(pin);
    uint16_t bit = pin->pin;
    TizoCriticalSection guard;
    // A speed outside the enum leaves the current setting as it is; a bad pull or mode crashes
    // instead.
    if((unsigned)speed <= GpioSpeedVeryHigh) set_field(pin->port, HostGpioRegOSPEEDR, n, 2, speed);

    // The pull is mirrored in the power controller's per-port registers, reached by adding the
    // port index to port A's. Each case below clears the opposite bit, so pull-up and pull-down do
    // not stay set together.
    HostReg pucr = (HostReg)(HostRegPwrPUCRA + port);
    HostReg pdcr = (HostReg)(HostRegPwrPDCRA + port);
    switch(pull) {
    case GpioPullNo:
        set_field(pin->port, HostGpioRegPUPDR, n, 2, 0);
        host_reg_modify(pucr, bit, 0);
        host_reg_modify(pdcr, bit, 0);
        break;
    case GpioPullUp:
        set_field(pin->port, HostGpioRegPUPDR, n, 2, 1);
        host_reg_modify(pucr, 0, bit);
        host_reg_modify(pdcr, bit, 0);
        break;
    case GpioPullDown:
        set_field(pin->port, HostGpioRegPUPDR, n, 2, 2);
        host_reg_modify(pucr, bit, 0);
        host_reg_modify(pdcr, 0, bit);
        break;
    default: tizo_crash("invalid argument");
    }

    // Relies on the enum keeping the interrupt modes and then the event modes in one unbroken run.
    if(mode >= GpioModeInterruptRise && mode <= GpioModeEventRiseFall) {
        set_field(pin->port, HostGpioRegMODER, n, 2, 0);
        set_exti_port(n, port);
        bool rise = mode == GpioModeInterruptRise || mode == GpioModeInterruptRiseFall || mode == GpioModeEventRise ||
                    mode == GpioModeEventRiseFall;
        bool fall = mode == GpioModeInterruptFall || mode == GpioModeInterruptRiseFall || mode == GpioModeEventFall ||
                    mode == GpioModeEventRiseFall;
        set_bit(HostExtiRegRTSR1, n, rise);
        set_bit(HostExtiRegFTSR1, n, fall);
        // Writes the bit either way, so going from an event mode to an interrupt mode also turns
        // the event off.
        set_bit(HostExtiRegEMR1, n, mode >= GpioModeEventRise);
        return;
    }

    if(exti_port(n) == port && (host_exti_read(HostExtiRegIMR1) & (1u << n))) {
        mask_line(n);
        set_bit(HostExtiRegRTSR1, n, false);
        set_bit(HostExtiRegFTSR1, n, false);
    }
    if(mode == GpioModeAltFunctionPushPull || mode == GpioModeAltFunctionOpenDrain) {
        if((unsigned)alt_fn > 15) tizo_crash("invalid argument");
        // Pins 0 to 7 have their four-bit fields in AFRL and 8 to 15 in AFRH, so PB8 uses field 0
        // of AFRH. The function is chosen before MODER switches, or the pin would briefly carry
        // the old one.
        if(n < 8) {
            set_field(pin->port, HostGpioRegAFRL, n, 4, alt_fn);
        } else {
            set_field(pin->port, HostGpioRegAFRH, (uint8_t)(n - 8), 4, alt_fn);
        }
    }
    switch(mode) {
    case GpioModeInput: set_field(pin->port, HostGpioRegMODER, n, 2, 0); break;
    case GpioModeOutputPushPull:
    case GpioModeOutputOpenDrain:
        // The output type is set before the mode, so an open-drain pin does not drive high for a
        // moment as push-pull.
        set_field(pin->port, HostGpioRegOTYPER, n, 1, mode == GpioModeOutputOpenDrain);
        set_field(pin->port, HostGpioRegMODER, n, 2, 1);
        break;
    case GpioModeAltFunctionPushPull:
    case GpioModeAltFunctionOpenDrain:
        set_field(pin->port, HostGpioRegOTYPER, n, 1, mode == GpioModeAltFunctionOpenDrain);
        set_field(pin->port, HostGpioRegMODER, n, 2, 2);
        break;
    case GpioModeAnalog: set_field(pin->port, HostGpioRegMODER, n, 2, 3); break;
    default: tizo_crash("invalid argument");
    }
}

void tizo_hal_gpio_init(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed) {
    // Alternate modes need a function number, which this call has no argument for; they must go
    // through tizo_hal_gpio_init_ex.
    if(mode == GpioModeAltFunctionPushPull || mode == GpioModeAltFunctionOpenDrain) tizo_crash("invalid argument");
    tizo_hal_gpio_init_ex(pin, mode, pull, speed, GpioAltFnUnused);
}

void tizo_hal_gpio_init_simple(const GpioPin* pin, GpioMode mode) {
    tizo_hal_gpio_init(pin, mode, GpioPullNo, GpioSpeedLow);
}

uint8_t tizo_hal_gpio_get_pin_num(const GpioPin* pin) {
    return pin_number(pin);
}

// Stores the entry before unmasking, so the first edge already finds its callback. A line that has
// one crashes, even if it was added for another port or has since been disabled.
void tizo_hal_gpio_add_int_callback(const GpioPin* pin, GpioExtiCallback callback, void* context) {
    if(!pin || !callback) tizo_crash("invalid argument");
    uint8_t n = pin_number(pin);
    TizoCriticalSection guard;
    if(g_exti[n].callback) tizo_crash("EXTI line already in use");
    g_exti[n] = ExtiEntry{callback, context};
    set_bit(HostExtiRegIMR1, n, true);
}

void tizo_hal_gpio_enable_int_callback(const GpioPin* pin) {
    uint8_t n = pin_number(pin);
    TizoCriticalSection guard;
    set_bit(HostExtiRegIMR1, n, true);
}

// Keeps the callback registered, so enabling resumes it. The pending edge is dropped so that
// enabling does not report an old one.
void tizo_hal_gpio_disable_int_callback(const GpioPin* pin) {
    uint8_t n = pin_number(pin);
    TizoCriticalSection guard;
    mask_line(n);
}

bool tizo_hal_gpio_read(const GpioPin* pin) {
    return (host_gpio_read(pin->port, HostGpioRegIDR) & pin->pin) != 0;
}

void tizo_hal_gpio_write(const GpioPin* pin, bool high) {
    // BSRR sets pins through its low half and resets them through its high half: mask 0x20 becomes
    // 0x200000 for low. One write does it, so no critical section is needed.
    host_gpio_write(pin->port, HostGpioRegBSRR, high ? pin->pin : ((uint32_t)pin->pin << 16));
}

// Rising and falling edges have separate pending bits, so the callback runs twice when both are
// set. The bits are cleared even without a callback, or the interrupt would stay pending.
void tizo_hal_gpio_exti_irq(uint8_t line) {
    uint32_t bit = 1u << line;
    if(host_exti_read(HostExtiRegRPR1) & bit) {
        if(g_exti[line].callback) g_exti[line].callback(g_exti[line].context);
        host_exti_write(HostExtiRegRPR1, bit);
    }
    if(host_exti_read(HostExtiRegFPR1) & bit) {
        if(g_exti[line].callback) g_exti[line].callback(g_exti[line].context);
        host_exti_write(HostExtiRegFPR1, bit);
    }
}

void tizo_hal_gpio_host_reset_state(void) {
    for(ExtiEntry& e : g_exti) e = ExtiEntry{nullptr, nullptr};
}

} // extern "C"
