/*
 * Emulates an SPI master and its single bus for a program running on the host. Register writes
 * change a small shared state, and a byte written to TXDR goes to the attached devices whose chip
 * select is low. Bytes flow only after CR1 has both SPE and CSTART set. The registers and the
 * device list share one mutex, which is released before device callbacks run.
 */
#include "host_board_spi.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "host_board.h"
#include "host_board_i.h"

namespace {

constexpr size_t kMaxDevices = 8; /* on the one bus */

struct Spi {
    std::recursive_mutex mutex;
    std::vector<const HostSpiDevice*> devices;
    uint32_t cr1 = 0, cr2 = 0, cfg1 = 0x00070007u, cfg2 = 0, crcpoly = 0x107u;
    bool eot = false;
};

Spi& spi() {
    static Spi* s = new Spi();
    return *s;
}

bool stalled() {
    return host_board_fault("spi_stalled");
}

} // namespace

namespace host_board {

// Registers return to their initial values, but attached devices stay on the bus.
void spi_power_on() {
    std::lock_guard<std::recursive_mutex> lock(spi().mutex);
    Spi& s = spi();
    s.cr1 = s.cr2 = s.cfg2 = 0;
    s.cfg1 = 0x00070007u;
    s.crcpoly = 0x107u;
    s.eot = false;
}

} // namespace host_board

extern "C" {

// The pointer itself is stored, so the device must outlive its attachment. Attaching it twice has
// no effect.
void host_spi_attach(const HostSpiDevice* device) {
    std::lock_guard<std::recursive_mutex> lock(spi().mutex);
    for(const HostSpiDevice* d : spi().devices) {
        if(d == device) return;
    }
    // This limit also bounds the targets arrays in the write functions, which are filled without a
    // check of their own.
    if(spi().devices.size() >= kMaxDevices) {
        fprintf(stderr, "host board: more than %zu devices on the SPI bus\n", kMaxDevices);
        abort();
    }
    spi().devices.push_back(device);
}

void host_spi_detach(const HostSpiDevice* device) {
    std::lock_guard<std::recursive_mutex> lock(spi().mutex);
    auto& d = spi().devices;
    for(auto it = d.begin(); it != d.end(); ++it) {
        if(*it == device) {
            d.erase(it);
            return;
        }
    }
}

uint32_t host_spi_read(HostSpiReg reg) {
    std::lock_guard<std::recursive_mutex> lock(spi().mutex);
    Spi& s = spi();
    switch(reg) {
    case HostSpiRegCR1: return s.cr1;
    case HostSpiRegCR2: return s.cr2;
    case HostSpiRegCFG1: return s.cfg1;
    case HostSpiRegCFG2: return s.cfg2;
    case HostSpiRegCRCPOLY: return s.crcpoly;
    case HostSpiRegSR: {
        // TXP is worked out on each read, while EOT stays latched until IFCR clears it.
        uint32_t v = 0;
        if((s.cr1 & HOST_SPI_CR1_SPE) && !stalled()) v |= HOST_SPI_SR_TXP;
        if(s.eot) v |= HOST_SPI_SR_EOT;
        return v;
    }
    default: return 0;
    }
}

void host_spi_write(HostSpiReg reg, uint32_t value) {
    /* Every byte of a frame comes through here: the selected devices are gathered without
     * allocating. */
    const HostSpiDevice* targets[kMaxDevices];
    size_t selected = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(spi().mutex);
        Spi& s = spi();
        // Sampled before the write, so CFG1, CFG2 and CRCPOLY ignore values written while SPE is
        // set.
        bool enabled = s.cr1 & HOST_SPI_CR1_SPE;
        switch(reg) {
        case HostSpiRegCR1:
            s.cr1 = value;
            // Disabling also drops CSTART, so a transfer has to be started again after the next
            // enable.
            if(!(value & HOST_SPI_CR1_SPE)) s.cr1 &= ~HOST_SPI_CR1_CSTART;
            break;
        case HostSpiRegCR2: s.cr2 = value; break;
        case HostSpiRegCFG1:
            if(!enabled) s.cfg1 = value;
            break;
        case HostSpiRegCFG2:
            if(!enabled) s.cfg2 = value;
            break;
        case HostSpiRegCRCPOLY:
            if(!enabled) s.crcpoly = value;
            break;
        case HostSpiRegIFCR:
            if(value & HOST_SPI_IFCR_EOTC) s.eot = false;
            break;
        case HostSpiRegTXDR:
            if(!enabled || !(s.cr1 & HOST_SPI_CR1_CSTART) || stalled()) break;
            for(const HostSpiDevice* d : s.devices) {
                if(!host_gpio_level(d->cs_port, d->cs_pin)) targets[selected++] = d;
            }
            // EOT is raised even when no chip select was low.
            s.eot = true;
            break;
        default: break;
        }
    }
    // Runs without the bus lock: the display attaches itself while holding its own lock, so
    // calling it under the bus lock would take the two in opposite orders and could deadlock.
    for(size_t i = 0; i < selected; i++) targets[i]->byte(targets[i]->context, (uint8_t)value);
}

// Returns size, or 0 when nothing was sent. Chip selects are sampled once, and one device gets the
// whole block before the next.
size_t host_spi_write_block(const uint8_t* data, size_t size) {
    const HostSpiDevice* targets[kMaxDevices];
    size_t selected = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(spi().mutex);
        Spi& s = spi();
        if(size == 0 || !(s.cr1 & HOST_SPI_CR1_SPE) || !(s.cr1 & HOST_SPI_CR1_CSTART) || stalled()) return 0;
        for(const HostSpiDevice* d : s.devices) {
            if(!host_gpio_level(d->cs_port, d->cs_pin)) targets[selected++] = d;
        }
        s.eot = true;
    }
    for(size_t i = 0; i < selected; i++) {
        const HostSpiDevice* d = targets[i];
        if(d->bytes) {
            d->bytes(d->context, data, size);
        } else {
            for(size_t b = 0; b < size; b++) d->byte(d->context, data[b]);
        }
    }
    return size;
}

} // extern "C"
