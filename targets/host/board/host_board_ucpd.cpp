/*
 * Emulates a USB Type-C Power Delivery port together with the power source plugged into it. The
 * program under test drives the port through register reads and writes; what it sends becomes a
 * wire that reaches the source after a delay, and the source's answers return the same way,
 * through DMA, status flags and an interrupt. Both halves share one state under a recursive mutex.
 * An epoch number, raised on restart, detach or hard reset, makes older events and messages void.
 * Interrupts are raised only after the lock scope has ended.
 */
#include "host_board_ucpd.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "host_board.h"
#include "host_board_dma.h"
#include "host_board_i.h"
#include "host_board_regs.h"

namespace {

constexpr uint64_t kWireNs = 1000000;
constexpr uint64_t kCapsDelayNs = 100000000;
constexpr uint64_t kCapsRetryNs = 150000000;
// caps_event counts before it compares, so an unanswered offer goes out 50 times in all: the first
// and 49 repeats.
constexpr int kCapsRetries = 50;
constexpr uint64_t kAcceptDelayNs = 2000000;
constexpr uint64_t kPsRdyDelayNs = 30000000;
/* A PPS source that hears no request for this long ends the contract with a hard reset. */
constexpr uint64_t kPpsTimeoutNs = 15000000000ull;

// Control and data messages number their types separately, so 1 is both GoodCRC and source
// capabilities. Only the object count in the header tells them apart.
enum : uint8_t {
    kCtrlGoodCrc = 1,
    kCtrlAccept = 3,
    kCtrlReject = 4,
    kCtrlPsRdy = 6,
    kCtrlWait = 12,
    kCtrlSoftReset = 13,
    kDataSourceCaps = 1,
    kDataRequest = 2,
};

/* A message or hard reset crossing the wire in either direction, with the source's epoch when it
 * left, so that one sent before a restart can be told apart. */
struct Wire {
    uint32_t epoch;
    bool hard_reset;
    std::vector<uint8_t> bytes;
};

// Holds the port's registers first, then the simulated source. Access needs the mutex.
struct Ucpd {
    std::recursive_mutex mutex;
    uint32_t cfg1 = 0, cfg2 = 0, cr = 0, imr = 0, sr = 0;
    uint32_t tx_ordsetr = 0, tx_payszr = 0, rx_ordsetr = 0, rx_payszr = 0;
    // What check_typec last saw on each CC line while its detector was on.
    uint8_t last_state[2] = {0, 0};
    bool detector_on[2] = {false, false};

    /* The source. */
    bool attached = false;
    bool pd = true;
    // The CC line the source is on, 1 or 2, while the helper functions count lines from 0.
    uint8_t line = 1;
    uint8_t level = 3;
    std::vector<uint32_t> caps;
    HostPdAnswer answer = HostPdAnswerAccept;
    // The id of the source's next message, 0 to 7. It advances only when the sink acknowledges it
    // with a GoodCRC.
    uint8_t msg_id = 0;
    // Scheduled events carry the epoch they were made in and do nothing once it has changed.
    uint32_t epoch = 1;
    uint32_t contract_mv = 5000;
    // The voltage agreed to but not yet in force; ps_rdy_event copies it to contract_mv.
    uint32_t pending_mv = 5000;
    bool awaiting_caps_ack = false;
    bool awaiting_soft_reset_accept = false;
    int caps_tries = 0;
    bool pps_contract = false;
    uint64_t last_request_ns = 0;
    // Zero means no check is scheduled.
    uint32_t pps_check_event = 0;
    uint32_t pps_timeouts = 0;
    std::vector<HostPdMessage> received;
    /* The wires on their way, by the number their events carry: a power-on drops them (their
     * events then find nothing), so none outlives the board that sent it. */
    std::map<uintptr_t, Wire> wires;
    // Power-on does not reset this, so an event from before it cannot match a newer wire.
    uintptr_t next_wire = 1;
};

Ucpd& ucpd() {
    static Ucpd* u = new Ucpd();
    return *u;
}

/* Under the lock: the event context that stands for w on its way. */
void* post_wire(Ucpd& u, Wire w) {
    const uintptr_t id = u.next_wire++;
    u.wires.emplace(id, std::move(w));
    return reinterpret_cast<void*>(id);
}

/* Under the lock: the wire an event stands for, or false when a power-on dropped it. */
bool take_wire(Ucpd& u, void* context, Wire* out) {
    auto it = u.wires.find(reinterpret_cast<uintptr_t>(context));
    if(it == u.wires.end()) return false;
    *out = std::move(it->second);
    u.wires.erase(it);
    return true;
}

// The level the source puts on a CC line: zero when detached or when the source is on the other
// line.
uint8_t vstate(const Ucpd& u, int line) {
    if(!u.attached) return 0;
    return u.line == line + 1 ? u.level : 0;
}

bool cc_enabled(const Ucpd& u, int line) {
    return (u.cfg1 & HOST_UCPD_CFG1_UCPDEN) && ((u.cr >> (HOST_UCPD_CR_CCENABLE_SHIFT + line)) & 1u);
}

/* Under the lock: flags to set after the change; returns the newly raised interrupt bits. */
uint32_t set_flags(Ucpd& u, uint32_t flags) {
    // Only bits that become both set and unmasked are returned. With SR 1 and IMR 3, setting flags
    // 3 returns 2, so a flag already pending raises no second interrupt.
    uint32_t before = u.sr & u.imr;
    u.sr |= flags;
    return (u.sr & u.imr) & ~before;
}

// Flags a Type-C event on each line whose level changed since it was last seen. Call it after
// anything that alters CFG1, CR or the source's CC state.
uint32_t check_typec(Ucpd& u) {
    uint32_t flags = 0;
    for(int line = 0; line < 2; line++) {
        uint32_t disable = line == 0 ? HOST_UCPD_CR_CC1TCDIS : HOST_UCPD_CR_CC2TCDIS;
        bool on = cc_enabled(u, line) && !(u.cr & disable);
        uint8_t state = vstate(u, line);
        // A detector just switched on reports once even if the level is unchanged, so software
        // learns of a source that was there before.
        bool fresh = on && !u.detector_on[line];
        u.detector_on[line] = on;
        if(on && (fresh || state != u.last_state[line])) {
            flags |= line == 0 ? HOST_UCPD_SR_TYPECEVT1 : HOST_UCPD_SR_TYPECEVT2;
        }
        if(on) u.last_state[line] = state;
    }
    return set_flags(u, flags);
}

void raise(uint32_t fresh) {
    if(fresh) host_nvic_raise(HOST_UCPD_IRQ);
}

// Message fields go on the wire low byte first.
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
    for(int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

// Builds a Power Delivery header: type in bits 0 to 4, data role in bit 5, revision in bits 6 and
// 7, power role in bit 8, id in bits 9 to 11, object count in bits 12 to 14. Capabilities with id
// 0 and two objects give 0x21A1.
uint16_t source_header(uint8_t type, uint8_t id, uint8_t objects) {
    return (uint16_t)(type | (1u << 5) | (2u << 6) | (1u << 8) | ((id & 7u) << 9) | ((objects & 7u) << 12));
}

void to_sink_event(void* context);

/* Under the lock: puts a message from the source on the wire towards the sink. */
void source_send(Ucpd& u, uint8_t type, const uint32_t* objects, uint8_t count, uint64_t delay_ns, bool hard_reset = false) {
    // A source without Power Delivery still sends hard resets, but no messages.
    if(!u.attached || (!u.pd && !hard_reset)) return;
    Wire w{u.epoch, hard_reset, {}};
    if(!hard_reset) {
        // This id is provisional, as to_sink_event stamps the current one on arrival for
        // everything except GoodCRC.
        uint8_t id = type == kCtrlGoodCrc && count == 0 ? 0 : u.msg_id;
        put16(w.bytes, source_header(type, id, count));
        for(uint8_t i = 0; i < count; i++) put32(w.bytes, objects[i]);
    }
    host_board::schedule(delay_ns + kWireNs, to_sink_event, post_wire(u, std::move(w)));
}

// Echoes the id of the sink's message. It arrives after a quarter of the wire time, ahead of any
// reply sent through source_send.
void source_good_crc(Ucpd& u, uint8_t id) {
    if(!u.attached || !u.pd) return;
    Wire w{u.epoch, false, {}};
    put16(w.bytes, source_header(kCtrlGoodCrc, id, 0));
    host_board::schedule(kWireNs / 4, to_sink_event, post_wire(u, std::move(w)));
}

void caps_event(void* context);

// Offers the capabilities and schedules a repeat in case no GoodCRC comes. An empty list sends
// nothing.
void send_caps(Ucpd& u, uint64_t delay_ns) {
    if(!u.attached || !u.pd || u.caps.empty()) return;
    source_send(u, kDataSourceCaps, u.caps.data(), (uint8_t)u.caps.size(), delay_ns);
    u.awaiting_caps_ack = true;
    host_board::schedule(delay_ns + kCapsRetryNs, caps_event, (void*)(uintptr_t)u.epoch);
}

void caps_event(void* context) {
    Ucpd& u = ucpd();
    std::lock_guard<std::recursive_mutex> lock(u.mutex);
    // The offer was acknowledged, or the source has restarted since.
    if((uint32_t)(uintptr_t)context != u.epoch || !u.awaiting_caps_ack) return;
    if(++u.caps_tries >= kCapsRetries) return;
    send_caps(u, 0);
}

void end_pps(Ucpd& u) {
    u.pps_contract = false;
    host_board::cancel(u.pps_check_event);
    u.pps_check_event = 0;
}

void source_restart(Ucpd& u, uint64_t caps_delay_ns);

// One timer serves many requests by working out how long the sink has been quiet. If it fires at
// 15 s and the last request came at 10 s, 5 s have passed, so it runs again 10 s later, at 25 s.
void pps_check_event(void* context) {
    Ucpd& u = ucpd();
    std::lock_guard<std::recursive_mutex> lock(u.mutex);
    // This event has fired, so its number must not be cancelled later or taken for a pending
    // check.
    u.pps_check_event = 0;
    if((uint32_t)(uintptr_t)context != u.epoch || !u.pps_contract || !u.attached) return;
    uint64_t quiet = host_board::now_ns() - u.last_request_ns;
    if(quiet < kPpsTimeoutNs) {
        u.pps_check_event = host_board::schedule(kPpsTimeoutNs - quiet, pps_check_event, context);
        return;
    }
    u.pps_timeouts++;
    // Sent before the restart raises the epoch; a hard reset is delivered despite its older epoch.
    source_send(u, 0, nullptr, 0, 0, true);
    source_restart(u, kCapsDelayNs);
}

/* The source starts over: after an attach or a hard reset. */
void source_restart(Ucpd& u, uint64_t caps_delay_ns) {
    end_pps(u);
    // Voids the retries, voltage changes and ordinary messages still pending from before.
    u.epoch++;
    u.msg_id = 0;
    u.contract_mv = 5000;
    u.pending_mv = 5000;
    u.caps_tries = 0;
    u.awaiting_caps_ack = false;
    u.awaiting_soft_reset_accept = false;
    // Comes last, so the offer and its retry carry the new epoch.
    send_caps(u, caps_delay_ns);
}

void ps_rdy_event(void* context) {
    Ucpd& u = ucpd();
    std::lock_guard<std::recursive_mutex> lock(u.mutex);
    if((uint32_t)(uintptr_t)context != u.epoch) return;
    // This runs 30 ms after the request and the PS_RDY message lands 1 ms later, so the voltage
    // has already changed when the sink hears of it.
    u.contract_mv = u.pending_mv;
}

/* Under the lock: the source receives a message from the sink. */
void source_receive(Ucpd& u, const std::vector<uint8_t>& bytes) {
    // Too short for a header, so it is neither recorded nor acknowledged.
    if(bytes.size() < 2) return;
    uint16_t header = (uint16_t)(bytes[0] | (bytes[1] << 8));
    HostPdMessage m{};
    m.header = header;
    m.object_count = (uint8_t)((header >> 12) & 7u);
    // Only objects that arrived whole are read: with 6 bytes the first fits and a second does not.
    // The others stay zero, though object_count keeps the header's number.
    for(int i = 0; i < m.object_count && 2 + 4 * (size_t)i + 3 < bytes.size(); i++) {
        const uint8_t* p = bytes.data() + 2 + 4 * i;
        m.objects[i] = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
    }
    // Recorded before it is interpreted, so GoodCRC messages appear in the list too.
    u.received.push_back(m);
    uint8_t type = header & 0x1Fu;
    uint8_t id = (header >> 9) & 7u;
    if(m.object_count == 0 && type == kCtrlGoodCrc) {
        // A GoodCRC with another id is ignored. A match moves the id on, 7 wrapping to 0, and
        // stops the capability retries.
        if(id == u.msg_id) {
            u.msg_id = (uint8_t)((u.msg_id + 1) % 8);
            u.awaiting_caps_ack = false;
        }
        return;
    }
    source_good_crc(u, id);
    if(m.object_count == 0 && type == kCtrlAccept && u.awaiting_soft_reset_accept) {
        /* Our soft reset is accepted: both sides count messages from 0 and we offer again. */
        u.awaiting_soft_reset_accept = false;
        u.msg_id = 0;
        u.caps_tries = 0;
        send_caps(u, 5000000);
        return;
    }
    if(m.object_count == 0 && type == kCtrlSoftReset) {
        u.msg_id = 0;
        source_send(u, kCtrlAccept, nullptr, 0, kAcceptDelayNs);
        u.caps_tries = 0;
        // Leaving 5 ms after the Accept gives the sink time to acknowledge that first, so the
        // offer arrives with the next id.
        send_caps(u, kAcceptDelayNs + 5000000);
        return;
    }
    if(m.object_count == 1 && type == kDataRequest) {
        // Set before the request is judged, so even a refused one postpones the PPS timeout.
        u.last_request_ns = host_board::now_ns();
        uint32_t rdo = m.objects[0];
        uint32_t position = rdo >> 28;
        // Positions count from 1. One outside the list is rejected whatever answer is configured.
        if(position == 0 || position > u.caps.size()) {
            source_send(u, kCtrlReject, nullptr, 0, kAcceptDelayNs);
            return;
        }
        uint32_t pdo = u.caps[position - 1];
        // A programmable supply takes its voltage from the request in 20 mV steps, so a field of
        // 450 means 9000 mV. Otherwise the voltage comes from the offered object in 50 mV steps.
        uint32_t mv = (pdo >> 30) == 3 ? ((rdo >> 9) & 0xFFFu) * 20 : ((pdo >> 10) & 0x3FFu) * 50;
        switch(u.answer) {
        case HostPdAnswerAccept:
            u.pending_mv = mv;
            if((pdo >> 30) == 3) {
                u.pps_contract = true;
                // A check already pending is left alone, since it reads last_request_ns when it
                // fires.
                if(!u.pps_check_event) {
                    u.pps_check_event =
                        host_board::schedule(kPpsTimeoutNs, pps_check_event, (void*)(uintptr_t)u.epoch);
                }
            } else {
                end_pps(u);
            }
            source_send(u, kCtrlAccept, nullptr, 0, kAcceptDelayNs);
            source_send(u, kCtrlPsRdy, nullptr, 0, kPsRdyDelayNs);
            host_board::schedule(kPsRdyDelayNs, ps_rdy_event, (void*)(uintptr_t)u.epoch);
            break;
        case HostPdAnswerReject: source_send(u, kCtrlReject, nullptr, 0, kAcceptDelayNs); break;
        case HostPdAnswerWait: source_send(u, kCtrlWait, nullptr, 0, kAcceptDelayNs); break;
        // The request was still acknowledged with a GoodCRC above; only the reply is withheld.
        case HostPdAnswerSilent: break;
        }
    }
}

/* In interrupt context: a message or hard reset from the source reaches the port. */
void to_sink_event(void* context) {
    Wire wire;
    Wire* w = &wire;
    uint32_t fresh = 0;
    {
        Ucpd& u = ucpd();
        std::lock_guard<std::recursive_mutex> lock(u.mutex);
        if(!take_wire(u, context, w)) return;
        // The port hears the source only when enabled, receiving, attached and set to the CC line
        // the source is on.
        bool listening = (u.cfg1 & HOST_UCPD_CFG1_UCPDEN) && (u.cr & HOST_UCPD_CR_PHYRXEN) && u.attached &&
                         ((u.cr & HOST_UCPD_CR_PHYCCSEL) ? 2 : 1) == u.line;
        uint32_t ordsets = (u.cfg1 >> HOST_UCPD_CFG1_RXORDSETEN_SHIFT) & 0x1FFu;
        // A message from before a restart is lost. Hard resets are exempt because the source
        // restarts right after sending one.
        if(w->epoch != u.epoch && !w->hard_reset) {
            listening = false;
        }
        if(listening && w->hard_reset && (ordsets & (1u << 3))) {
            fresh = set_flags(u, HOST_UCPD_SR_RXHRSTDET);
        } else if(listening && !w->hard_reset && (ordsets & 1u)) {
            /* A message takes the source's message id when it goes on the wire. */
            uint16_t header = (uint16_t)(w->bytes[0] | (w->bytes[1] << 8));
            bool good_crc = (header & 0x1Fu) == kCtrlGoodCrc && ((header >> 12) & 7u) == 0;
            // A GoodCRC keeps its id, which names the sink's message. Others take the current one:
            // 0x21A1 becomes 0x23A1 when msg_id is 1.
            if(!good_crc) {
                header = (uint16_t)((header & ~(7u << 9)) | ((u.msg_id & 7u) << 9));
                w->bytes[0] = (uint8_t)header;
                w->bytes[1] = (uint8_t)(header >> 8);
            }
            u.rx_ordsetr = 0;
            fresh = set_flags(u, HOST_UCPD_SR_RXORDDET);
            size_t moved = 0;
            if(u.cfg1 & HOST_UCPD_CFG1_RXDMAEN) {
                // The transfer runs without the lock. One unlock frees a recursive mutex only if
                // this thread holds it once, and it must be taken again before the guard releases
                // it.
                u.mutex.unlock();
                moved = host_dma_transfer(HOST_UCPD_RX_REQUEST, w->bytes.data(), w->bytes.size(), false);
                u.mutex.lock();
            }
            u.rx_payszr = (uint32_t)w->bytes.size();
            uint32_t flags = HOST_UCPD_SR_RXMSGEND;
            // With receive DMA off nothing has moved, so the message ends with an overrun as well.
            if(moved < w->bytes.size()) flags |= HOST_UCPD_SR_RXOVR | HOST_UCPD_SR_RXERR;
            fresh |= set_flags(u, flags);
        }
    }
    raise(fresh);
}

/* In interrupt context: the sink's transmission has crossed the wire. */
void from_sink_event(void* context) {
    Wire wire;
    Wire* t = &wire;
    uint32_t fresh = 0;
    {
        Ucpd& u = ucpd();
        std::lock_guard<std::recursive_mutex> lock(u.mutex);
        if(!take_wire(u, context, t)) return;
        // A message overtaken by a source restart or a detach disappears, and its sender gets no
        // TXMSGSENT.
        if(t->epoch == u.epoch && u.attached) {
            if(t->hard_reset) {
                HostPdMessage m{};
                m.hard_reset = true;
                u.received.push_back(m);
                fresh = set_flags(u, HOST_UCPD_SR_HRSTSENT);
                source_restart(u, kCapsDelayNs);
            } else {
                // Set even when the source does not speak Power Delivery; then the message simply
                // goes unanswered.
                fresh = set_flags(u, HOST_UCPD_SR_TXMSGSENT);
                if(u.pd) source_receive(u, t->bytes);
            }
        }
    }
    raise(fresh);
}

void world_changed(const HostBoardWorld* world, void*) {
    uint32_t fresh;
    {
        Ucpd& u = ucpd();
        std::lock_guard<std::recursive_mutex> lock(u.mutex);
        bool was = u.attached;
        bool pd_was = u.pd;
        u.attached = world->usb_connected;
        u.pd = world->usb_pd;
        // A change of Power Delivery support replaces a level set through host_pd_source_set_cc.
        if(u.pd != pd_was) u.level = u.pd ? 3 : 1;
        // Only a change of attachment restarts or stops the source; other world changes leave a
        // contract in place.
        if(u.attached != was) {
            if(u.attached) {
                source_restart(u, kCapsDelayNs);
            } else {
                end_pps(u);
                u.epoch++;
                u.awaiting_caps_ack = false;
            }
        }
        fresh = check_typec(u);
    }
    raise(fresh);
}

// By the arithmetic in source_receive, position 1 offers 5000 mV and position 2 offers 9000 mV.
const uint32_t kDefaultCaps[] = {0x0801912Cu, 0x0002D12Cu};

} // namespace

namespace host_board {

// Restores the default capabilities and the accepting answer, so custom ones must be set after
// power-on. A source already attached makes its offer again.
void ucpd_power_on() {
    {
        Ucpd& u = ucpd();
        std::lock_guard<std::recursive_mutex> lock(u.mutex);
        HostBoardWorld world = host_board_world();
        u.cfg1 = u.cfg2 = u.cr = u.imr = u.sr = 0;
        u.tx_ordsetr = u.tx_payszr = u.rx_ordsetr = u.rx_payszr = 0;
        u.last_state[0] = u.last_state[1] = 0;
        u.detector_on[0] = u.detector_on[1] = false;
        u.attached = world.usb_connected;
        u.pd = world.usb_pd;
        u.line = 1;
        u.level = u.pd ? 3 : 1;
        u.caps.assign(kDefaultCaps, kDefaultCaps + 2);
        u.answer = HostPdAnswerAccept;
        u.received.clear();
        u.wires.clear();
        u.pps_contract = false;
        u.pps_check_event = 0;
        u.pps_timeouts = 0;
        if(u.attached) source_restart(u, kCapsDelayNs);
    }
    host_board_on_world_change(world_changed, nullptr);
}

} // namespace host_board

extern "C" {

uint32_t host_ucpd_read(HostUcpdReg reg) {
    Ucpd& u = ucpd();
    std::lock_guard<std::recursive_mutex> lock(u.mutex);
    switch(reg) {
    case HostUcpdRegCFG1: return u.cfg1;
    case HostUcpdRegCFG2: return u.cfg2;
    case HostUcpdRegCR: return u.cr;
    case HostUcpdRegIMR: return u.imr;
    case HostUcpdRegSR:
        // The stored value holds only latched flags; the CC levels are merged in live on each
        // read.
        return u.sr | ((uint32_t)vstate(u, 0) << HOST_UCPD_SR_VSTATE_CC1_SHIFT) |
               ((uint32_t)vstate(u, 1) << HOST_UCPD_SR_VSTATE_CC2_SHIFT);
    case HostUcpdRegTX_ORDSETR: return u.tx_ordsetr;
    case HostUcpdRegTX_PAYSZR: return u.tx_payszr;
    case HostUcpdRegRX_ORDSETR: return u.rx_ordsetr;
    case HostUcpdRegRX_PAYSZR: return u.rx_payszr;
    default: return 0;
    }
}

// Registers change under the lock, but a transmission's DMA runs after it is released, and the
// lock is taken again only to post the wire.
void host_ucpd_write(HostUcpdReg reg, uint32_t value) {
    uint32_t fresh = 0;
    Wire* tx = nullptr;
    bool tx_dma = false;
    {
        Ucpd& u = ucpd();
        std::lock_guard<std::recursive_mutex> lock(u.mutex);
        switch(reg) {
        case HostUcpdRegCFG1:
            u.cfg1 = value;
            fresh = check_typec(u);
            break;
        case HostUcpdRegCFG2: u.cfg2 = value; break;
        case HostUcpdRegIMR: {
            uint32_t before = u.sr & u.imr;
            u.imr = value;
            // Unmasking a flag that is already set raises its interrupt now.
            fresh = (u.sr & u.imr) & ~before;
            break;
        }
        // Writing a one clears the flag at the same position.
        case HostUcpdRegICR: u.sr &= ~value; break;
        case HostUcpdRegTX_ORDSETR: u.tx_ordsetr = value; break;
        case HostUcpdRegTX_PAYSZR: u.tx_payszr = value & 0x3FFu; break;
        case HostUcpdRegCR: {
            // The send bits act once and are not stored, so they read back as zero.
            u.cr = value & ~(HOST_UCPD_CR_TXSEND | HOST_UCPD_CR_TXHRST);
            fresh = check_typec(u);
            if(!(u.cfg1 & HOST_UCPD_CFG1_UCPDEN)) break;
            // A hard reset wins if both send bits are written together.
            if(value & HOST_UCPD_CR_TXHRST) {
                /* The hard reset signal cuts off whatever was still on the wire. */
                u.epoch++;
                tx = new Wire{u.epoch, true, {}};
            } else if(value & HOST_UCPD_CR_TXSEND) {
                tx = new Wire{u.epoch, false, std::vector<uint8_t>(u.tx_payszr)};
                tx_dma = u.cfg1 & HOST_UCPD_CFG1_TXDMAEN;
            }
            break;
        }
        default: break;
        }
    }
    if(tx && !tx->hard_reset) {
        size_t moved = tx_dma ? host_dma_transfer(HOST_UCPD_TX_REQUEST, tx->bytes.data(), tx->bytes.size(), true) : 0;
        // Only the bytes DMA supplied are sent. With transmit DMA off the message is empty: it
        // still reports TXMSGSENT, but the source ignores it.
        tx->bytes.resize(moved);
        // The DMA has already run by now, but no wire is posted, so TXMSGSENT never follows.
        if(host_board::take_fault("pd_tx_lost")) {
            delete tx;
            tx = nullptr;
        }
    }
    if(tx) {
        void* on_its_way;
        {
            Ucpd& u = ucpd();
            std::lock_guard<std::recursive_mutex> lock(u.mutex);
            on_its_way = post_wire(u, std::move(*tx));
        }
        delete tx;
        host_board::schedule(kWireNs, from_sink_event, on_its_way);
    }
    raise(fresh);
}

// Keeps at most 7 objects, the most a 3-bit header count can express. Nothing is sent here, yet
// the next request is judged against the new list.
void host_pd_source_set_capabilities(const uint32_t* objects, size_t count) {
    Ucpd& u = ucpd();
    std::lock_guard<std::recursive_mutex> lock(u.mutex);
    u.caps.assign(objects, objects + (count > 7 ? 7 : count));
}

void host_pd_source_set_cc(uint8_t line, uint8_t level) {
    uint32_t fresh;
    {
        Ucpd& u = ucpd();
        std::lock_guard<std::recursive_mutex> lock(u.mutex);
        // Any line other than 2 counts as 1, and levels above 3 become 3.
        u.line = line == 2 ? 2 : 1;
        u.level = level > 3 ? 3 : level;
        fresh = check_typec(u);
    }
    raise(fresh);
}

// Returns how many objects exist, which may exceed the number copied.
size_t host_pd_source_capabilities(uint32_t* out, size_t max) {
    Ucpd& u = ucpd();
    std::lock_guard<std::recursive_mutex> lock(u.mutex);
    size_t n = u.caps.size() < max ? u.caps.size() : max;
    for(size_t i = 0; i < n; i++) out[i] = u.caps[i];
    return u.caps.size();
}

HostPdAnswer host_pd_source_request_answer(void) {
    std::lock_guard<std::recursive_mutex> lock(ucpd().mutex);
    return ucpd().answer;
}

uint32_t host_pd_source_pps_timeouts(void) {
    std::lock_guard<std::recursive_mutex> lock(ucpd().mutex);
    return ucpd().pps_timeouts;
}

// Affects requests that arrive from now on; replies already on the wire stay as they are.
void host_pd_source_set_request_answer(HostPdAnswer answer) {
    std::lock_guard<std::recursive_mutex> lock(ucpd().mutex);
    ucpd().answer = answer;
}

void host_pd_source_send_control(uint8_t type) {
    Ucpd& u = ucpd();
    std::lock_guard<std::recursive_mutex> lock(u.mutex);
    // Lets source_receive treat the sink's next Accept as the answer to this reset and offer the
    // capabilities again.
    if((type & 0x1Fu) == kCtrlSoftReset) u.awaiting_soft_reset_accept = true;
    source_send(u, type & 0x1Fu, nullptr, 0, 0);
}

void host_pd_source_send_capabilities(void) {
    Ucpd& u = ucpd();
    std::lock_guard<std::recursive_mutex> lock(u.mutex);
    // Gives this offer a full set of retries.
    u.caps_tries = 0;
    send_caps(u, 0);
}

void host_pd_source_send_hard_reset(void) {
    Ucpd& u = ucpd();
    std::lock_guard<std::recursive_mutex> lock(u.mutex);
    if(!u.attached) return;
    // Must come before the restart, whose new offer then follows 100 ms later.
    source_send(u, 0, nullptr, 0, 0, true);
    source_restart(u, kCapsDelayNs);
}

uint32_t host_pd_source_vbus_mv(void) {
    Ucpd& u = ucpd();
    std::lock_guard<std::recursive_mutex> lock(u.mutex);
    // Zero when detached, because contract_mv keeps its old value until the next restart.
    return u.attached ? u.contract_mv : 0;
}

// Copies the oldest entries first and returns the total held. Hard resets from the sink are listed
// too, with hard_reset set.
size_t host_pd_source_received(HostPdMessage* out, size_t max) {
    Ucpd& u = ucpd();
    std::lock_guard<std::recursive_mutex> lock(u.mutex);
    size_t n = u.received.size() < max ? u.received.size() : max;
    for(size_t i = 0; i < n; i++) out[i] = u.received[i];
    return u.received.size();
}

void host_pd_source_clear_received(void) {
    std::lock_guard<std::recursive_mutex> lock(ucpd().mutex);
    ucpd().received.clear();
}

} // extern "C"
