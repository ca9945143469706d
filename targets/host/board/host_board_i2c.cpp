/*
 * Simulates an I2C controller in master role, with the devices on its bus as sets of callbacks. A
 * START written to CR2 selects the device; prime then offers or fetches a byte, and each TXDR
 * write or RXDR read moves it on through next_byte until end_chunk sets TCR, TC or a STOP.
 * Software follows this by polling ISR, and that read also resumes a transfer held up by a stuck
 * device. One recursive mutex guards the state and stays held during device callbacks.
 */
#include "host_board_i2c.h"

#include <mutex>
#include <vector>

#include "host_board_i.h"

namespace {

struct Bus {
    std::recursive_mutex mutex;
    std::vector<const HostI2cDevice*> devices;
    uint32_t cr1 = 0, cr2 = 0, oar1 = 0, oar2 = 0, timingr = 0;
    bool txis = false, rxne = false, nackf = false, stopf = false, tc = false, tcr = false, busy = false;
    uint8_t rxdr = 0;
    // The addressed device, null between transfers; the pointer is borrowed from the attached
    // list.
    const HostI2cDevice* active = nullptr;
    bool reading = false;
    // Size of the present chunk and how many of its bytes have moved.
    uint32_t nbytes = 0, count = 0;
    bool reload = false, autoend = false;
    HostI2cStats stats{};
};

Bus& bus() {
    static Bus* b = new Bus();
    return *b;
}

// Clears flags and transfer state; the registers, statistics and attached devices stay.
void reset_controller(Bus& b) {
    b.txis = b.rxne = b.nackf = b.stopf = b.tc = b.tcr = b.busy = false;
    b.active = nullptr;
    b.nbytes = b.count = 0;
}

const HostI2cDevice* find(uint8_t address) {
    for(const HostI2cDevice* d : bus().devices) {
        if(d->address == address) return d;
    }
    return nullptr;
}

bool stuck(const HostI2cDevice* d) {
    return d->stuck && d->stuck(d->context);
}

void stop_transfer(Bus& b) {
    if(b.active && b.active->stop) b.active->stop(b.active->context);
    b.active = nullptr;
    b.stopf = true;
    b.busy = false;
    b.tc = b.tcr = b.txis = false;
}

/* A byte not acknowledged: the controller flags it and generates a STOP by itself. */
void nack(Bus& b) {
    b.nackf = true;
    stop_transfer(b);
}

void end_chunk(Bus& b) {
    // RELOAD goes before AUTOEND. A 300-byte transfer is 255 bytes with RELOAD, ending in TCR,
    // then 45 with AUTOEND, ending in a STOP. With neither, TC waits for a repeated START or a
    // STOP.
    if(b.reload) {
        b.tcr = true;
    } else if(b.autoend) {
        stop_transfer(b);
    } else {
        b.tc = true;
    }
}

/* Asks for the chunk's first byte. */
void prime(Bus& b) {
    // A stuck device gets no flag, so polling software sees no progress; the next ISR read tries
    // again.
    if(!b.active || stuck(b.active)) return;
    // An empty chunk ends at once: a probe with AUTOEND and no bytes gives STOPF, without NACKF if
    // the device answered.
    if(b.nbytes == 0) {
        end_chunk(b);
        return;
    }
    if(b.reading) {
        // The device is asked ahead of the software, as soon as the previous byte has been taken
        // from RXDR.
        b.rxdr = b.active->read(b.active->context);
        b.rxne = true;
    } else {
        b.txis = true;
    }
}

/* A byte of the chunk has moved: the next one, or the chunk's end. */
void next_byte(Bus& b) {
    b.count++;
    if(b.count < b.nbytes) {
        prime(b);
    } else {
        end_chunk(b);
    }
}

void count_chunk(Bus& b) {
    HostI2cStats& s = b.stats;
    s.chunks++;
    if(b.reload) s.reload_chunks++;
    // Keeps the latest eight sizes: the ninth chunk pushes out the oldest and goes last.
    if(s.last_chunk_count == 8) {
        for(int i = 0; i < 7; i++) s.last_chunk_sizes[i] = s.last_chunk_sizes[i + 1];
        s.last_chunk_count = 7;
    }
    s.last_chunk_sizes[s.last_chunk_count++] = b.nbytes;
}

void take_chunk_fields(Bus& b, uint32_t value) {
    // An 8-bit field, so a chunk has at most 255 bytes.
    b.nbytes = (value >> HOST_I2C_CR2_NBYTES_SHIFT) & 0xFFu;
    b.reload = value & HOST_I2C_CR2_RELOAD;
    b.autoend = value & HOST_I2C_CR2_AUTOEND;
    b.count = 0;
    count_chunk(b);
}

} // namespace

namespace host_board {

void i2c_power_on() {
    std::lock_guard<std::recursive_mutex> lock(bus().mutex);
    Bus& b = bus();
    b.cr1 = b.cr2 = b.oar1 = b.oar2 = b.timingr = 0;
    reset_controller(b);
    b.stats = HostI2cStats{};
}

} // namespace host_board

extern "C" {

void host_i2c_attach(const HostI2cDevice* device) {
    std::lock_guard<std::recursive_mutex> lock(bus().mutex);
    auto& d = bus().devices;
    for(auto& existing : d) {
        if(existing->address == device->address) {
            // One device per address: a later one takes the place of the earlier. The pointer is
            // stored, so the device must outlive its attachment.
            existing = device;
            return;
        }
    }
    d.push_back(device);
}

void host_i2c_detach(const HostI2cDevice* device) {
    std::lock_guard<std::recursive_mutex> lock(bus().mutex);
    auto& d = bus().devices;
    for(auto it = d.begin(); it != d.end(); ++it) {
        if(*it == device) {
            d.erase(it);
            break;
        }
    }
    // Drops the pointer to the device that leaves, without calling its stop.
    if(bus().active == device) reset_controller(bus());
}

uint32_t host_i2c_read(HostI2cReg reg) {
    std::lock_guard<std::recursive_mutex> lock(bus().mutex);
    Bus& b = bus();
    switch(reg) {
    case HostI2cRegCR1: return b.cr1;
    case HostI2cRegCR2: return b.cr2;
    case HostI2cRegOAR1: return b.oar1;
    case HostI2cRegOAR2: return b.oar2;
    case HostI2cRegTIMINGR: return b.timingr;
    case HostI2cRegISR: {
        // An active device with no flag up means prime was held off by a stuck line.
        if(b.active && !b.txis && !b.rxne && !b.tc && !b.tcr) prime(b);
        uint32_t v = HOST_I2C_ISR_TXE;
        if(b.txis) v |= HOST_I2C_ISR_TXIS;
        if(b.rxne) v |= HOST_I2C_ISR_RXNE;
        if(b.nackf) v |= HOST_I2C_ISR_NACKF;
        if(b.stopf) v |= HOST_I2C_ISR_STOPF;
        if(b.tc) v |= HOST_I2C_ISR_TC;
        if(b.tcr) v |= HOST_I2C_ISR_TCR;
        if(b.busy) v |= HOST_I2C_ISR_BUSY;
        return v;
    }
    case HostI2cRegRXDR: {
        // Saved first, because next_byte may fetch the following byte into rxdr.
        uint8_t value = b.rxdr;
        if(b.rxne && b.active) {
            b.rxne = false;
            next_byte(b);
        }
        return value;
    }
    default: return 0;
    }
}

void host_i2c_write(HostI2cReg reg, uint32_t value) {
    std::lock_guard<std::recursive_mutex> lock(bus().mutex);
    Bus& b = bus();
    switch(reg) {
    case HostI2cRegCR1:
        b.cr1 = value;
        if(!(value & HOST_I2C_CR1_PE)) {
            // Disabling the controller ends the transfer for the device too, but leaves no STOPF
            // behind.
            if(b.active && b.active->stop) b.active->stop(b.active->context);
            reset_controller(b);
        }
        break;
    case HostI2cRegOAR1: b.oar1 = value; break;
    case HostI2cRegOAR2: b.oar2 = value; break;
    case HostI2cRegTIMINGR: b.timingr = value; break;
    case HostI2cRegICR:
        if(value & HOST_I2C_ICR_NACKCF) b.nackf = false;
        if(value & HOST_I2C_ICR_STOPCF) b.stopf = false;
        break;
    case HostI2cRegTXDR:
        if(!b.active || b.reading || !b.txis) break;
        // Cleared before next_byte, which sets it again if the chunk wants another byte.
        b.txis = false;
        if(!b.active->write(b.active->context, (uint8_t)value)) {
            nack(b);
            break;
        }
        next_byte(b);
        break;
    case HostI2cRegCR2: {
        // START and STOP act at once and read back as 0.
        b.cr2 = value & ~(HOST_I2C_CR2_START | HOST_I2C_CR2_STOP);
        if(!(b.cr1 & HOST_I2C_CR1_PE)) break;
        if(value & HOST_I2C_CR2_START) {
            if(b.busy && !b.tc && !b.active) break;
            b.stats.starts++;
            b.busy = true;
            // NACKF and STOPF are left out: they stay until cleared through ICR.
            b.tc = b.tcr = b.txis = b.rxne = false;
            b.reading = value & HOST_I2C_CR2_RD_WRN;
            take_chunk_fields(b, value);
            // The 7-bit address sits in bits 1 to 7: 0xA0 finds device 0x50. A 10-bit address
            // matches nothing and is not acknowledged.
            const HostI2cDevice* device = (value & HOST_I2C_CR2_ADD10) ? nullptr : find((uint8_t)((value >> 1) & 0x7Fu));
            if(!device || !device->start(device->context, b.reading)) {
                // Set even on refusal, so that the STOP in nack reaches the device that refused.
                b.active = device;
                nack(b);
                break;
            }
            b.active = device;
            prime(b);
        } else if(b.tcr && b.active) {
            // The next chunk of the same transfer: the device gets no new start.
            b.tcr = false;
            take_chunk_fields(b, value);
            prime(b);
        } else if((value & HOST_I2C_CR2_STOP) && b.tc) {
            stop_transfer(b);
        }
        break;
    }
    default: break;
    }
}

HostI2cStats host_i2c_stats(void) {
    std::lock_guard<std::recursive_mutex> lock(bus().mutex);
    return bus().stats;
}

} // extern "C"
