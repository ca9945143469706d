/* The co-processor's side of the board: USART1's far end, its RTS on the firmware's CTS (PB4),
 * the firmware's RTS (PB3) on its CTS, and its reset (PA4) and boot strap (PC7) inputs. */
#include <cstdio>

#include <host_board_gpio.h>
#include <host_board_serial.h>

#include "coproc_link_i.h"

namespace {

const HostGpioPort* const kFlowPort = &host_gpio_ports[1];
constexpr uint16_t kFirmwareRtsPin = 1u << 3;
constexpr uint16_t kCoprocRtsPin = 1u << 4;
const HostGpioPort* const kResetPort = &host_gpio_ports[0];
constexpr uint16_t kResetPin = 1u << 4;
const HostGpioPort* const kStrapPort = &host_gpio_ports[2];
constexpr uint16_t kStrapPin = 1u << 7;

HostSerialPort* usart1() {
    return host_serial_port(HostSerialUsart1);
}

CoprocLink* link_of(void* context) {
    return static_cast<CoprocLink*>(context);
}

/* In interrupt context: hands what the board did to the peer, in the order it happened. */
void flush(void* context) {
    CoprocLink* link = link_of(context);
    CoprocLinkBatch& batch = link->flushing;
    const CoprocLinkPeerOps* ops;
    void* peer;
    {
        std::lock_guard<std::mutex> lock(link->mutex);
        link->flush_event = 0;
        batch.signals.swap(link->pending.signals);
        batch.bytes.swap(link->pending.bytes);
        ops = link->peer_ops;
        peer = link->peer;
    }
    for(const CoprocLinkSignal& s : batch.signals) {
        if(!ops && s.kind != CoprocLinkSignal::Kind::BootLoaderBytes) continue;
        const uint8_t* bytes = batch.bytes.data() + s.offset;
        switch(s.kind) {
        case CoprocLinkSignal::Kind::Bytes: ops->receive(peer, bytes, s.size); break;
        case CoprocLinkSignal::Kind::Cts: ops->set_cts(peer, s.level); break;
        case CoprocLinkSignal::Kind::Reset:
            coproc_bootloader_reset(link->bootloader, s.level);
            ops->reset(peer, s.level);
            break;
        case CoprocLinkSignal::Kind::BootLoaderBytes:
            coproc_bootloader_receive(link->bootloader, bytes, s.size, s.baud);
            break;
        }
    }
    batch.signals.clear();
    batch.bytes.clear();
}

/* Under the link's lock. The board calls in from firmware threads, inside its own code, where
 * the peer must not run; a kernel event at the same time keeps the order and the timing. */
void push_locked(CoprocLink* link, CoprocLinkSignal signal, const uint8_t* data = nullptr) {
    CoprocLinkBatch& batch = link->pending;
    signal.offset = batch.bytes.size();
    batch.bytes.insert(batch.bytes.end(), data, data + signal.size);
    /* Bytes after bytes of the same kind (and rate) join them. */
    bool joins = (signal.kind == CoprocLinkSignal::Kind::Bytes || signal.kind == CoprocLinkSignal::Kind::BootLoaderBytes) &&
                 !batch.signals.empty() && batch.signals.back().kind == signal.kind && batch.signals.back().baud == signal.baud;
    if(joins) {
        batch.signals.back().size += signal.size;
    } else {
        batch.signals.push_back(signal);
    }
    if(!link->flush_event) {
        link->flush_event = host_kernel_event_at(host_kernel_time_ns(), COPROC_LINK_IRQ, flush, link);
    }
}

void on_firmware_bytes(const uint8_t* data, size_t size, void* context) {
    CoprocLink* link = link_of(context);
    std::lock_guard<std::mutex> lock(link->mutex);
    if(link->in_reset) return;
    push_locked(link, CoprocLinkSignal{CoprocLinkSignal::Kind::Bytes, false, 0, 0, size}, data);
}

void on_firmware_boot_port_bytes(const uint8_t* data, size_t size, void* context) {
    CoprocLink* link = link_of(context);
    /* The rate now: the firmware may change it before the event runs. */
    uint32_t baud = host_serial_baud_rate(host_serial_port(HostSerialUsart2));
    std::unique_lock<std::mutex> lock(link->mutex);
    if(link->in_reset) return;
    /* From the port's own event (the bytes have just left a DMA transfer), with nothing ahead of
     * them: the boot loader hears them in that event, before the thread that sent them runs again,
     * as a peer that answers at once would. */
    if(host_kernel_in_isr() && link->pending.signals.empty()) {
        lock.unlock();
        coproc_bootloader_receive(link->bootloader, data, size, baud);
        return;
    }
    push_locked(link, CoprocLinkSignal{CoprocLinkSignal::Kind::BootLoaderBytes, false, baud, 0, size}, data);
}

void on_firmware_rts(bool level, uint64_t, void* context) {
    CoprocLink* link = link_of(context);
    std::lock_guard<std::mutex> lock(link->mutex);
    push_locked(link, CoprocLinkSignal{CoprocLinkSignal::Kind::Cts, level, 0, 0, 0});
}

/* The strap is sampled as the reset is released: low starts the boot loader. */
void on_reset_line(bool level, uint64_t, void* context) {
    CoprocLink* link = link_of(context);
    if(!level) {
        {
            std::lock_guard<std::mutex> lock(link->mutex);
            link->in_reset = true;
        }
        host_gpio_drive(kFlowPort, kCoprocRtsPin, -1);
        return;
    }
    bool boot_loader = !host_gpio_level(kStrapPort, kStrapPin);
    std::lock_guard<std::mutex> lock(link->mutex);
    link->in_reset = false;
    push_locked(link, CoprocLinkSignal{CoprocLinkSignal::Kind::Reset, boot_loader, 0, 0, 0});
}

bool held_in_reset(CoprocLink* link) {
    std::lock_guard<std::mutex> lock(link->mutex);
    return link->in_reset;
}

} // namespace

void coproc_link_attach_peer(CoprocLink* link, const CoprocLinkPeerOps* ops, void* peer) {
    std::lock_guard<std::mutex> lock(link->mutex);
    link->peer_ops = ops;
    link->peer = peer;
}

void coproc_link_peer_transmit(CoprocLink* link, const uint8_t* data, size_t size) {
    if(held_in_reset(link)) return;
    coproc_link_guarded([&] { host_serial_send(usart1(), data, size); });
}

void coproc_link_peer_set_rts(CoprocLink* link, bool high) {
    if(held_in_reset(link)) return;
    coproc_link_guarded([&] { host_gpio_drive(kFlowPort, kCoprocRtsPin, high ? 1 : 0); });
}

extern "C" {

CoprocLink* coproc_link_alloc(void) {
    CoprocLink* link = new CoprocLink();
    link->bootloader = coproc_link_bootloader_alloc(link);
    host_serial_attach(usart1(), on_firmware_bytes, link);
    host_serial_attach(host_serial_port(HostSerialUsart2), on_firmware_boot_port_bytes, link);
    host_gpio_watch(kFlowPort, kFirmwareRtsPin, on_firmware_rts, link);
    host_gpio_watch(kResetPort, kResetPin, on_reset_line, link);
    return link;
}

void coproc_link_free(CoprocLink* link) {
    if(!link) return;
    if(link->program) coproc_link_program_free(link->program);
    host_serial_attach(usart1(), nullptr, nullptr);
    host_serial_attach(host_serial_port(HostSerialUsart2), nullptr, nullptr);
    host_gpio_unwatch(kFlowPort, kFirmwareRtsPin, on_firmware_rts, link);
    host_gpio_unwatch(kResetPort, kResetPin, on_reset_line, link);
    coproc_sim_free(link->sim);
    coproc_link_guarded([&] { coproc_bootloader_free(link->bootloader); });
    if(link->flush_event) host_kernel_event_cancel(link->flush_event);
    host_gpio_drive(kFlowPort, kCoprocRtsPin, -1);
    delete link;
}

bool coproc_link_control(CoprocLink* link, const char* line, char* reply, size_t reply_size) {
    const CoprocLinkPeerOps* ops;
    void* peer;
    {
        std::lock_guard<std::mutex> lock(link->mutex);
        ops = link->peer_ops;
        peer = link->peer;
    }
    if(!ops) {
        snprintf(reply, reply_size, "no co-processor on the link");
        return false;
    }
    return ops->control(peer, line, reply, reply_size);
}

} // extern "C"
