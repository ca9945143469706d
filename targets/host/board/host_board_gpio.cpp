/*
 * Simulates ten 16-pin GPIO ports and the EXTI edge lines behind register reads and writes. A
 * register write or an outside drive changes a port's fields under the lock; update then
 * recomputes the sixteen levels, latches edges as pending bits, and publish calls the watchers and
 * raises interrupts after that lock is released. Readers get the level stored by the last
 * recompute, so a change to a port's inputs has to be followed by update. A second path,
 * tell_seen, reports to registered owners when somebody starts or stops observing their line.
 */
#include "host_board_gpio.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <tuple>
#include <vector>

#include "host_board_i.h"
#include "host_board_regs.h"

HostGpioPort host_gpio_ports[HOST_GPIO_PORT_COUNT] = {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}};

namespace {

struct Port {
    // Two bits per pin, all ones: every pin starts in analog mode (3), so its own pulls are off
    // and IDR reads 0.
    uint32_t moder = 0xFFFFFFFFu;
    uint32_t otyper = 0;
    uint32_t ospeedr = 0;
    uint32_t pupdr = 0;
    uint32_t odr = 0;
    uint32_t afrl = 0;
    uint32_t afrh = 0;
    // What the outside does to the pin: -1 nothing, 0 low, 1 high.
    int8_t drive[16];
    // Result of the last compute_level, kept so that recompute can tell an edge from an unchanged
    // line.
    bool level[16];
    uint16_t board_pull_up = 0; /* resistors on the board */
};

struct Watch {
    uint8_t port;
    uint8_t pin;
    HostGpioWatchCallback callback;
    void* context;
};

struct SeenHook {
    uint8_t port;
    uint8_t pin;
    HostGpioSeenCallback callback;
    void* context;
    // The answer last told to the owner; tell_seen calls back when line_seen differs from it.
    bool seen;
};

constexpr size_t kMaxSeenHooks = 4;

struct Gpio {
    // Recursive, because write_exti calls host_nvic_raise with the lock held and the same thread
    // may then lock again.
    std::recursive_mutex mutex;
    SeenHook seen_hooks[kMaxSeenHooks];
    size_t seen_hook_count = 0;
    Port ports[HOST_GPIO_PORT_COUNT];
    uint32_t rtsr = 0, ftsr = 0, rpr = 0, fpr = 0, imr = 0, emr = 0;
    // The port index each EXTI line listens to, one entry per line, unpacked from the four EXTICR
    // registers.
    uint8_t exticr[16] = {};
    std::vector<Watch> watches;
};

Gpio& gpio() {
    // Allocated once and not deleted, so threads still running at process exit do not meet a
    // destroyed mutex.
    static Gpio* g = new Gpio();
    return *g;
}

// Takes a mask with exactly one bit: 0x0010 gives 4, while 0 or 0x0030 gives -1, which callers
// treat as no pin.
int pin_number(uint16_t mask) {
    for(int i = 0; i < 16; i++) {
        if(mask == (1u << i)) return i;
    }
    return -1;
}

/* The line as it is: what drives it (the pin's output, then the outside, then a pull: the
 * pin's own, which analog mode switches off, or the board's resistor), floating reads low. */
bool compute_level(const Port& p, int pin) {
    uint32_t mode = (p.moder >> (pin * 2)) & 3u;
    uint32_t pull = (p.pupdr >> (pin * 2)) & 3u;
    bool open_drain = (p.otyper >> pin) & 1u;
    bool out = (p.odr >> pin) & 1u;
    // A push-pull output wins over any outside drive. An open-drain output wins only when low;
    // when high it lets go and the outside or a pull decides below.
    if(mode == 1) {
        if(!open_drain) return out;
        if(!out) return false;
    }
    if(p.drive[pin] >= 0) return p.drive[pin] == 1;
    if(mode != 3 && pull == 1) return true;
    if(mode != 3 && pull == 2) return false;
    return p.board_pull_up & (1u << pin);
}

struct Change {
    uint8_t port;
    uint8_t pin;
    bool level;
};

/* The changes of one port at one update: at most one per pin. Fixed, so that a line that
 * toggles all the time (a panel's frame signal) allocates nothing. */
struct Changes {
    Change list[16];
    int count = 0;
    // Has no bounds check: it relies on recompute visiting each pin once with a fresh list.
    void push_back(const Change& c) { list[count++] = c; }
    bool empty() const { return count == 0; }
    const Change* begin() const { return list; }
    const Change* end() const { return list + count; }
};

/* Under the lock: new levels, EXTI pending flags; returns what changed and which lines to raise. */
void recompute(uint8_t port_index, Changes& changes, uint32_t& raise) {
    Gpio& g = gpio();
    Port& p = g.ports[port_index];
    for(int pin = 0; pin < 16; pin++) {
        bool level = compute_level(p, pin);
        if(level == p.level[pin]) continue;
        p.level[pin] = level;
        changes.push_back({port_index, (uint8_t)pin, level});
        /* An analog pin's input buffer is off: the EXTI sees nothing. */
        if(((p.moder >> (pin * 2)) & 3u) == 3) continue;
        // Line n serves pin n of one port at a time, so the same pin of the other ports changes
        // without an EXTI edge.
        if(g.exticr[pin] != port_index) continue;
        uint32_t bit = 1u << pin;
        bool edge = false;
        // The pending bit is latched even for a masked line; the mask decides only whether the
        // interrupt is raised now. Unmasking later finds the bit in write_exti.
        if(level && (g.rtsr & bit)) {
            g.rpr |= bit;
            edge = true;
        }
        if(!level && (g.ftsr & bit)) {
            g.fpr |= bit;
            edge = true;
        }
        if(edge && (g.imr & bit)) raise |= bit;
    }
}

void raise_lines(uint32_t lines) {
    for(int line = 0; line < 16; line++) {
        if(lines & (1u << line)) host_nvic_raise(HOST_EXTI_IRQ_BASE + line);
    }
}

// Size of the copy made in publish, which does not check it; host_gpio_watch enforces the limit.
constexpr size_t kMaxWatchesPerPin = 8;

void publish(const Changes& changes, uint32_t raise) {
    if(!changes.empty()) {
        // One time stamp for the whole update, so pins changed by the same register write carry
        // the same time.
        uint64_t now = host_board::now_ns();
        for(const Change& c : changes) {
            /* The watchers are called outside the lock: they may drive other lines. */
            Watch found[kMaxWatchesPerPin];
            size_t n = 0;
            {
                std::lock_guard<std::recursive_mutex> lock(gpio().mutex);
                for(const Watch& w : gpio().watches) {
                    // Copied, so a callback may add or remove watches without disturbing this
                    // loop.
                    if(w.port == c.port && w.pin == c.pin) found[n++] = w;
                }
            }
            for(size_t i = 0; i < n; i++) found[i].callback(c.level, now, found[i].context);
        }
    }
    // Interrupts come after the watchers, so simulated parts have reacted to the edge before it is
    // signalled.
    raise_lines(raise);
}

/* Under the lock. */
bool line_seen(uint8_t port, uint8_t pin) {
    Gpio& g = gpio();
    // The mask must be tested too: after a reset every routing entry is 0, which is also the index
    // of the first port.
    if((g.imr & (1u << pin)) && g.exticr[pin] == port) return true;
    for(const Watch& w : g.watches) {
        if(w.port == port && w.pin == pin) return true;
    }
    return false;
}

/* After a change of masks, routing or watchers: tells the lines' owners, outside the lock. */
void tell_seen() {
    SeenHook changed[kMaxSeenHooks];
    size_t n = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(gpio().mutex);
        Gpio& g = gpio();
        for(size_t i = 0; i < g.seen_hook_count; i++) {
            SeenHook& h = g.seen_hooks[i];
            bool seen = line_seen(h.port, h.pin);
            if(seen == h.seen) continue;
            h.seen = seen;
            // At most one entry per hook, so the array cannot overflow. The copy lets the callback
            // run without the lock.
            changed[n++] = h;
        }
    }
    for(size_t i = 0; i < n; i++) changed[i].callback(changed[i].seen, changed[i].context);
}

// To be called after the caller's own lock scope has ended: the mutex is recursive, so an outer
// lock would stay held during the callbacks.
void update(uint8_t port_index) {
    Changes changes;
    uint32_t raise = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(gpio().mutex);
        recompute(port_index, changes, raise);
    }
    publish(changes, raise);
}

void reset_ports();

void write_exti(HostExtiReg reg, uint32_t value) {
    std::lock_guard<std::recursive_mutex> lock(gpio().mutex);
    Gpio& g = gpio();
    switch(reg) {
    case HostExtiRegRTSR1: g.rtsr = value & 0xFFFFu; break;
    case HostExtiRegFTSR1: g.ftsr = value & 0xFFFFu; break;
    // Writing 1 clears a pending bit: with rpr 0x30, writing 0x10 leaves 0x20.
    case HostExtiRegRPR1: g.rpr &= ~value; break;
    case HostExtiRegFPR1: g.fpr &= ~value; break;
    case HostExtiRegIMR1: {
        /* A line unmasked with an edge pending asks for its interrupt at once. */
        uint32_t unmasked = (value & 0xFFFFu) & ~g.imr;
        g.imr = value & 0xFFFFu;
        raise_lines(unmasked & (g.rpr | g.fpr));
        break;
    }
    case HostExtiRegEMR1: g.emr = value & 0xFFFFu; break;
    case HostExtiRegEXTICR1:
    case HostExtiRegEXTICR2:
    case HostExtiRegEXTICR3:
    case HostExtiRegEXTICR4: {
        int base = (reg - HostExtiRegEXTICR1) * 4;
        for(int i = 0; i < 4; i++) g.exticr[base + i] = (uint8_t)((value >> (i * 8)) & 0xFFu);
        break;
    }
    }
}

} // namespace

namespace host_board {

void gpio_power_on() {
    // Watches and hooks survive the reset. The mask is cleared by it, so owners whose line was
    // seen through EXTI alone are told afterwards.
    reset_ports();
    tell_seen();
}

} // namespace host_board

namespace {

void reset_ports() {
    std::lock_guard<std::recursive_mutex> lock(gpio().mutex);
    Gpio& g = gpio();
    for(Port& p : g.ports) {
        p = Port();
        for(int i = 0; i < 16; i++) {
            // Port() leaves zeros here, which would mean driven low from outside.
            p.drive[i] = -1;
            p.level[i] = false;
        }
    }
    /* Pull-ups on the board: the co-processor's reset and boot strap (PA4, PC7), the charger's
     * open-drain interrupt line (PC6), the I2C bus (PB8, PB9). */
    g.ports[0].board_pull_up = 1u << 4;
    g.ports[1].board_pull_up = (1u << 8) | (1u << 9);
    g.ports[2].board_pull_up = (1u << 6) | (1u << 7);
    for(Port& p : g.ports) {
        // Levels are settled directly, without recompute, so the board's pull-ups do not show up
        // as rising edges at the first update.
        for(int i = 0; i < 16; i++) p.level[i] = compute_level(p, i);
    }
    g.rtsr = g.ftsr = g.rpr = g.fpr = g.imr = g.emr = 0;
    for(uint8_t& c : g.exticr) c = 0;
}

} // namespace

extern "C" {

uint32_t host_gpio_read(const HostGpioPort* port, HostGpioReg reg) {
    std::lock_guard<std::recursive_mutex> lock(gpio().mutex);
    const Port& p = gpio().ports[port->index];
    switch(reg) {
    case HostGpioRegMODER: return p.moder;
    case HostGpioRegOTYPER: return p.otyper;
    case HostGpioRegOSPEEDR: return p.ospeedr;
    case HostGpioRegPUPDR: return p.pupdr;
    case HostGpioRegODR: return p.odr;
    case HostGpioRegAFRL: return p.afrl;
    case HostGpioRegAFRH: return p.afrh;
    case HostGpioRegIDR: {
        uint32_t value = 0;
        for(int pin = 0; pin < 16; pin++) {
            uint32_t mode = (p.moder >> (pin * 2)) & 3u;
            // An analog pin reads 0 here whatever the line does; host_gpio_level still gives the
            // real level.
            if(mode != 3 && p.level[pin]) value |= 1u << pin;
        }
        return value;
    }
    default: return 0;
    }
}

void host_gpio_write(const HostGpioPort* port, HostGpioReg reg, uint32_t value) {
    {
        std::lock_guard<std::recursive_mutex> lock(gpio().mutex);
        Port& p = gpio().ports[port->index];
        switch(reg) {
        case HostGpioRegMODER: p.moder = value; break;
        case HostGpioRegOTYPER: p.otyper = value & 0xFFFFu; break;
        case HostGpioRegOSPEEDR: p.ospeedr = value; break;
        case HostGpioRegPUPDR: p.pupdr = value; break;
        case HostGpioRegODR: p.odr = value & 0xFFFFu; break;
        case HostGpioRegAFRL: p.afrl = value; break;
        case HostGpioRegAFRH: p.afrh = value; break;
        case HostGpioRegBSRR: p.odr = (p.odr | (value & 0xFFFFu)) & ~(value >> 16); break;
        case HostGpioRegBRR: p.odr &= ~(value & 0xFFFFu); break;
        default: break;
        }
    }
    // Runs for every register, even those that cannot move a line; recompute then finds no change
    // and nothing is published.
    update(port->index);
}

uint32_t host_exti_read(HostExtiReg reg) {
    std::lock_guard<std::recursive_mutex> lock(gpio().mutex);
    Gpio& g = gpio();
    switch(reg) {
    case HostExtiRegRTSR1: return g.rtsr;
    case HostExtiRegFTSR1: return g.ftsr;
    case HostExtiRegRPR1: return g.rpr;
    case HostExtiRegFPR1: return g.fpr;
    case HostExtiRegIMR1: return g.imr;
    case HostExtiRegEMR1: return g.emr;
    case HostExtiRegEXTICR1:
    case HostExtiRegEXTICR2:
    case HostExtiRegEXTICR3:
    case HostExtiRegEXTICR4: {
        int base = (reg - HostExtiRegEXTICR1) * 4;
        uint32_t value = 0;
        for(int i = 0; i < 4; i++) value |= (uint32_t)g.exticr[base + i] << (i * 8);
        return value;
    }
    }
    return 0;
}

void host_exti_write(HostExtiReg reg, uint32_t value) {
    write_exti(reg, value);
    // Of the EXTI registers, only the mask and the routing enter line_seen. write_exti has
    // released its lock by now, so owners are called without it.
    if(reg == HostExtiRegIMR1 || (reg >= HostExtiRegEXTICR1 && reg <= HostExtiRegEXTICR4)) tell_seen();
}

void host_gpio_drive(const HostGpioPort* port, uint16_t pin_mask, int level) {
    int pin = pin_number(pin_mask);
    if(pin < 0) return;
    {
        std::lock_guard<std::recursive_mutex> lock(gpio().mutex);
        // Any negative level releases the line. The value is kept even while a push-pull output
        // hides it, and takes effect once the pin stops driving.
        gpio().ports[port->index].drive[pin] = (int8_t)(level < 0 ? -1 : (level ? 1 : 0));
    }
    update(port->index);
}

bool host_gpio_level(const HostGpioPort* port, uint16_t pin_mask) {
    int pin = pin_number(pin_mask);
    if(pin < 0) return false;
    std::lock_guard<std::recursive_mutex> lock(gpio().mutex);
    return gpio().ports[port->index].level[pin];
}

uint8_t host_gpio_mode(const HostGpioPort* port, uint16_t pin_mask) {
    int pin = pin_number(pin_mask);
    // A mask that names no single pin is answered as analog.
    if(pin < 0) return 3;
    std::lock_guard<std::recursive_mutex> lock(gpio().mutex);
    return (uint8_t)((gpio().ports[port->index].moder >> (pin * 2)) & 3u);
}

void host_gpio_watch(const HostGpioPort* port, uint16_t pin_mask, HostGpioWatchCallback callback, void* context) {
    int pin = pin_number(pin_mask);
    if(pin < 0) return;
    {
        std::lock_guard<std::recursive_mutex> lock(gpio().mutex);
        size_t on_pin = 0;
        for(const Watch& w : gpio().watches) {
            // Registering the same callback and context again changes nothing, so power-on code
            // can repeat it. A new watcher is not told the present level, only later changes.
            if(w.port == port->index && w.pin == pin && w.callback == callback && w.context == context) return;
            if(w.port == port->index && w.pin == pin) on_pin++;
        }
        if(on_pin >= kMaxWatchesPerPin) {
            fprintf(stderr, "host board: more than %zu watchers on one line\n", kMaxWatchesPerPin);
            abort();
        }
        gpio().watches.push_back({port->index, (uint8_t)pin, callback, context});
    }
    tell_seen();
}

void host_gpio_unwatch(const HostGpioPort* port, uint16_t pin_mask, HostGpioWatchCallback callback, void* context) {
    int pin = pin_number(pin_mask);
    std::unique_lock<std::recursive_mutex> lock(gpio().mutex);
    auto& w = gpio().watches;
    for(auto it = w.begin(); it != w.end(); ++it) {
        if(it->port == port->index && it->pin == pin && it->callback == callback && it->context == context) {
            w.erase(it);
            break;
        }
    }
    // Released by hand so that the owners' callbacks in tell_seen run without the lock.
    lock.unlock();
    tell_seen();
}

void host_gpio_on_seen(const HostGpioPort* port, uint16_t pin_mask, HostGpioSeenCallback callback, void* context) {
    int pin = pin_number(pin_mask);
    if(pin < 0) return;
    std::lock_guard<std::recursive_mutex> lock(gpio().mutex);
    Gpio& g = gpio();
    for(size_t i = 0; i < g.seen_hook_count; i++) {
        // One hook per pin: a second registration replaces the callback and keeps the recorded
        // state.
        if(g.seen_hooks[i].port == port->index && g.seen_hooks[i].pin == pin) {
            g.seen_hooks[i].callback = callback;
            g.seen_hooks[i].context = context;
            return;
        }
    }
    if(g.seen_hook_count == kMaxSeenHooks) {
        fprintf(stderr, "host board: more than %zu lines that make edges only when seen\n", kMaxSeenHooks);
        abort();
    }
    // Starts from the present state and makes no call, so the owner first hears of the next
    // change; host_gpio_seen tells how things stand now.
    g.seen_hooks[g.seen_hook_count++] = {port->index, (uint8_t)pin, callback, context, line_seen(port->index, (uint8_t)pin)};
}

bool host_gpio_seen(const HostGpioPort* port, uint16_t pin_mask) {
    int pin = pin_number(pin_mask);
    if(pin < 0) return false;
    std::lock_guard<std::recursive_mutex> lock(gpio().mutex);
    return line_seen(port->index, (uint8_t)pin);
}

} // extern "C"
