/*
 * Models the clock, power and interrupt controllers of the board in host memory. Register writes
 * go through settle, which sets or clears the status bits in the stored value straight away, so
 * firmware that polls a ready bit sees it on the next read. Interrupt lines keep enabled and
 * pending flags; raising or enabling a line leads to deliver, either directly in interrupt context
 * or through a board event from a thread. Registers and interrupt lines have separate mutexes, and
 * the vector is called with neither of them held by this code.
 */
#include "host_board_regs.h"

#include <array>
#include <mutex>

#include <host_kernel.h>

#include "host_board_i.h"

namespace {

struct Regs {
    std::mutex mutex;
    std::array<uint32_t, HostRegCount> values{};
};

Regs& regs() {
    // Allocated once and not freed, so the registers stay usable while static objects are
    // destroyed at exit.
    static Regs* r = new Regs();
    return *r;
}

/* The parts of the clock and power controllers that answer a write at once. */
uint32_t settle(HostReg reg, uint32_t value) {
    switch(reg) {
    case HostRegRccCR: {
        const uint32_t pairs[][2] = {
            {HOST_RCC_CR_MSIKON, HOST_RCC_CR_MSIKRDY},
            {HOST_RCC_CR_HSION, HOST_RCC_CR_HSIRDY},
            {HOST_RCC_CR_HSI48ON, HOST_RCC_CR_HSI48RDY},
            {HOST_RCC_CR_HSEON, HOST_RCC_CR_HSERDY},
            {HOST_RCC_CR_PLL1ON, HOST_RCC_CR_PLL1RDY},
        };
        // Each ready bit follows its enable bit both ways: clearing HSION also drops HSIRDY,
        // whatever the caller wrote there.
        for(auto& p : pairs) value = (value & p[0]) ? (value | p[1]) : (value & ~p[1]);
        return value;
    }
    case HostRegRccCFGR1:
        // The status field is wiped first, so a caller cannot set it directly; it mirrors the
        // switch field. The serial ports read it back for their baud rates and take 160 MHz when
        // it is 3, 4 MHz otherwise.
        value &= ~(HOST_RCC_CFGR1_SW_MASK << HOST_RCC_CFGR1_SWS_SHIFT);
        return value | ((value & HOST_RCC_CFGR1_SW_MASK) << HOST_RCC_CFGR1_SWS_SHIFT);
    case HostRegPwrVOSR: return value | HOST_PWR_VOSR_VOSRDY;
    // Nothing is kept, so the register reads as 0; the flags themselves are cleared in
    // host_reg_write.
    case HostRegRccCICR: return 0;
    case HostRegPwrBDCR1:
        return (value & HOST_PWR_BDCR1_BREN) ? (value | HOST_PWR_BDCR1_BRRDY) : (value & ~HOST_PWR_BDCR1_BRRDY);
    default: return value;
    }
}

struct Nvic {
    std::mutex mutex;
    void (*vector)(int) = nullptr;
    bool enabled[HOST_NVIC_LINES] = {};
    bool pending[HOST_NVIC_LINES] = {};
    uint8_t priority[HOST_NVIC_LINES] = {};
    // True while a board event for the line is outstanding, so repeated raises share one event.
    bool delivery_scheduled[HOST_NVIC_LINES] = {};
};

Nvic& nvic() {
    static Nvic* n = new Nvic();
    return *n;
}

bool valid(int irq) {
    return irq >= 0 && irq < HOST_NVIC_LINES;
}

/* In interrupt context: takes the line if it is still pending and enabled, then runs the vector. */
void deliver(int irq) {
    void (*vector)(int);
    {
        std::lock_guard<std::mutex> lock(nvic().mutex);
        // Checked again here because the line may have been disabled or cleared since the event
        // was scheduled. Without a vector the line stays pending.
        if(!nvic().enabled[irq] || !nvic().pending[irq] || !nvic().vector) return;
        // Cleared before the vector runs, so a raise during the handler counts as a new request.
        nvic().pending[irq] = false;
        vector = nvic().vector;
    }
    host_isr_enter(16 + irq);
    vector(irq);
    host_isr_exit();
}

void delivery_event(void* context) {
    int irq = (int)(intptr_t)context;
    {
        std::lock_guard<std::mutex> lock(nvic().mutex);
        // Reset before delivery: a raise from a thread while the handler runs must be able to
        // schedule another event.
        nvic().delivery_scheduled[irq] = false;
    }
    deliver(irq);
}

void request_delivery(int irq) {
    if(host_kernel_in_isr()) {
        deliver(irq);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(nvic().mutex);
        if(nvic().delivery_scheduled[irq]) return;
        nvic().delivery_scheduled[irq] = true;
    }
    host_board::schedule(0, delivery_event, (void*)(intptr_t)irq);
}

} // namespace

namespace host_board {

void regs_power_on() {
    std::lock_guard<std::mutex> lock(regs().mutex);
    regs().values.fill(0);
    /* The reset oscillator runs; every peripheral clock is off and out of reset. */
    regs().values[HostRegRccCR] = settle(HostRegRccCR, HOST_RCC_CR_MSIKON);
}

void nvic_power_on() {
    std::lock_guard<std::mutex> lock(nvic().mutex);
    Nvic& n = nvic();
    n.vector = nullptr;
    for(int i = 0; i < HOST_NVIC_LINES; i++) {
        n.enabled[i] = false;
        n.pending[i] = false;
        n.priority[i] = 0;
        n.delivery_scheduled[i] = false;
    }
}

} // namespace host_board

extern "C" {

uint32_t host_reg_read(HostReg reg) {
    std::lock_guard<std::mutex> lock(regs().mutex);
    return regs().values[reg];
}

void host_reg_write(HostReg reg, uint32_t value) {
    std::lock_guard<std::mutex> lock(regs().mutex);
    // Ones written here clear the matching flags: with 0x5 pending, writing 0x1 leaves 0x4.
    if(reg == HostRegRccCICR) regs().values[HostRegRccCIFR] &= ~value;
    regs().values[reg] = settle(reg, value);
}

void host_reg_modify(HostReg reg, uint32_t clear, uint32_t set) {
    std::lock_guard<std::mutex> lock(regs().mutex);
    // Reading and writing under one lock keeps concurrent changes from being lost. Clear comes
    // before set, so a bit in both ends up set: 0x0F with clear 0x06 and set 0x02 gives 0x0B.
    regs().values[reg] = settle(reg, (regs().values[reg] & ~clear) | set);
}

bool host_reg_backup_writable(void) {
    return (host_reg_read(HostRegPwrDBPR) & HOST_PWR_DBPR_DBP) != 0;
}

void host_nvic_set_vector(void (*vector)(int irq)) {
    std::lock_guard<std::mutex> lock(nvic().mutex);
    nvic().vector = vector;
}

void host_nvic_enable(int irq) {
    if(!valid(irq)) return;
    bool pending;
    {
        std::lock_guard<std::mutex> lock(nvic().mutex);
        nvic().enabled[irq] = true;
        pending = nvic().pending[irq];
    }
    // A raise that came while the line was disabled is delivered now. The call is made after the
    // lock is released, because deliver takes the same non-recursive mutex.
    if(pending) request_delivery(irq);
}

void host_nvic_disable(int irq) {
    if(!valid(irq)) return;
    std::lock_guard<std::mutex> lock(nvic().mutex);
    // Pending is left alone, so the request survives until the line is enabled again or cleared.
    nvic().enabled[irq] = false;
}

bool host_nvic_is_enabled(int irq) {
    if(!valid(irq)) return false;
    std::lock_guard<std::mutex> lock(nvic().mutex);
    return nvic().enabled[irq];
}

void host_nvic_set_priority(int irq, uint8_t priority) {
    if(!valid(irq)) return;
    std::lock_guard<std::mutex> lock(nvic().mutex);
    nvic().priority[irq] = priority;
}

uint8_t host_nvic_get_priority(int irq) {
    if(!valid(irq)) return 0;
    std::lock_guard<std::mutex> lock(nvic().mutex);
    return nvic().priority[irq];
}

void host_nvic_clear_pending(int irq) {
    if(!valid(irq)) return;
    std::lock_guard<std::mutex> lock(nvic().mutex);
    nvic().pending[irq] = false;
}

void host_nvic_raise(int irq) {
    if(!valid(irq)) return;
    bool enabled;
    {
        std::lock_guard<std::mutex> lock(nvic().mutex);
        // Latched even when the line is disabled; several raises before delivery merge into one.
        nvic().pending[irq] = true;
        enabled = nvic().enabled[irq];
    }
    if(enabled) request_delivery(irq);
}

// Runs the vector at once in the calling context, without looking at enabled or pending flags.
// Line -14 is exception 2 by the same offset of 16.
void host_nvic_raise_nmi(void) {
    void (*vector)(int);
    {
        std::lock_guard<std::mutex> lock(nvic().mutex);
        vector = nvic().vector;
    }
    if(!vector) return;
    host_isr_enter(2);
    vector(-14);
    host_isr_exit();
}

} // extern "C"
