/*
 * Runs the sink's side of a USB-C power negotiation as a state machine fed from one queue.
 * Interrupts, timers and callers on other threads turn what they have into a PdMessage, and
 * power_usb_pd_msg_handler takes one per call and runs its handler, so the contract state changes
 * on one thread. The source's capabilities are decoded into caps, a request picks one of them,
 * Accept records the choice and PS_RDY reports it to the owner. GoodCRC alone is sent straight
 * from the receive interrupt, as the source waits only briefly for it. tx_idle_sem keeps these two
 * senders apart, and cap_mutex lets other threads copy caps.
 */
#include "power_usb_pd.h"

#include <cstring>

#include <core/mutex_guard.h>
#include <tizo_hal_ucpd.h>

#define TAG "UsbPD"

namespace {

constexpr uint32_t kCcPollMs = 500;
// A PPS source gives up the contract when it hears no request for too long, so the sink repeats
// its request at this interval even when nothing changes.
constexpr uint32_t kKeepAliveMs = 10000;
constexpr uint32_t kWaitRetryMs = 100;
/* A transmission ends in about a millisecond; a message-sent interrupt that never comes (the
 * cable pulled mid-message) must not hold the power service. */
constexpr uint32_t kTxIdleWaitMs = 100;
constexpr int kHardResetsBeforePassive = 3;

// Control and data messages number their types separately, so 1 is both GoodCRC and the source's
// capabilities. Only the object count in the header tells them apart: 0 means control.
enum : uint8_t {
    kCtrlGoodCrc = 1,
    kCtrlAccept = 3,
    kCtrlReject = 4,
    kCtrlPsRdy = 6,
    kCtrlGetSinkCap = 8,
    kCtrlWait = 12,
    kCtrlSoftReset = 13,
    kCtrlNotSupported = 16,
    kDataSourceCapabilities = 1,
    kDataRequest = 2,
    kDataSinkCapabilities = 4,
};

// Two fixed supplies, laid out as decode_capabilities reads them: bits 10 to 19 count 50 mV and
// bits 0 to 9 count 10 mA. The first gives 100 and 300, so 5000 mV and 3000 mA; the second gives
// 180 and 300, so 9000 mV and 3000 mA.
const uint32_t kSinkCapabilities[2] = {0x0401912Cu, 0x0402D12Cu};

typedef enum {
    PdEventIdCCState = 0,
    PdEventIdRxDone = 1,
    PdEventIdRxError = 2,
    PdEventIdHrst = 3,
    PdEventIdCCPoll = 4,
    PdEventIdStart = 5,
    PdEventIdRequest = 6,
    PdEventIdPpsKeepAlive = 7,
} PdEventId;

typedef struct {
    uint32_t event;
    // The event decides which member holds data: cc_state for CCState, rx_done for RxDone,
    // request_power for Request. The other events carry nothing.
    union {
        struct {
            uint8_t cc1;
            uint8_t cc2;
        } cc_state;
        struct {
            uint8_t ord_set_type;
            uint8_t data[TIZO_HAL_UCPD_RX_SIZE];
        } rx_done;
        struct {
            uint32_t voltage_mv;
            uint32_t current_ma;
        } request_power;
    };
} PdMessage;

static_assert(sizeof(PdMessage) == 40, "a queue item is 40 bytes");

/* The 16-bit header of an SOP message. */
struct PdHeaderSop0 {
    uint8_t msg_type;
    bool data_role; /* true: DFP */
    uint8_t revision;
    bool power_role; /* true: source */
    uint8_t msg_id;
    uint8_t nb_objects;
    bool extended;
};

// For example 0x31A1 gives type 1, DFP, revision field 2, source, message id 0 and three objects:
// the capabilities of a source that lists three supplies.
PdHeaderSop0 decode_header(uint16_t raw) {
    PdHeaderSop0 h;
    h.msg_type = raw & 0x1Fu;
    h.data_role = (raw >> 5) & 1u;
    h.revision = (raw >> 6) & 3u;
    h.power_role = (raw >> 8) & 1u;
    h.msg_id = (raw >> 9) & 7u;
    h.nb_objects = (raw >> 12) & 7u;
    h.extended = (raw >> 15) & 1u;
    return h;
}

/* Sink, UFP, the source's revision. */
uint16_t encode_header(uint8_t type, uint8_t revision, uint8_t id, uint8_t objects) {
    // Bits 5 and 8 stay 0, which marks the sender as UFP and sink. A request (type 2) with
    // revision field 2, id 3 and one object becomes 0x1682.
    return (uint16_t)((type & 0x1Fu) | ((revision & 3u) << 6) | ((id & 7u) << 9) | ((objects & 7u) << 12));
}

// Only messages from a source that is also DFP are acknowledged. Control type 1 is left out
// because it is GoodCRC itself, and acknowledging an acknowledgement would never end.
bool needs_good_crc(const PdHeaderSop0& h) {
    if(!h.power_role || !h.data_role) return false;
    if(h.nb_objects == 0) return h.msg_type >= 2 && h.msg_type <= 24;
    return (h.msg_type >= 1 && h.msg_type <= 12) || h.msg_type == 15;
}

} // namespace

struct PowerUsbPd {
    TizoMessageQueue* message_queue;
    PowerUsbPdContractCallback on_contract;
    void* on_contract_context;
    TizoTimer* cc_poll_timer;
    TizoTimer* pps_keep_alive_timer;
    TizoTimer* wait_retry_timer;
    // Count 1 while the port is free to send, 0 while a transmission is on its way, whether it is
    // a GoodCRC or a message of the engine.
    TizoSemaphore* tx_idle_sem;
    // Guards caps alone. It is not held while sending or reporting, since both can take long or
    // call out.
    TizoMutex* cap_mutex;
    PowerUsbPdCapability caps;
    // The capability, voltage and current last asked for. They become the contract only when the
    // source accepts, and PS_RDY reports the values kept here.
    uint8_t req_cap_id;
    uint32_t req_voltage;
    uint32_t req_current;
    uint8_t cc_line;
    uint8_t cc_line_level;
    uint16_t cc_irq_last; /* last reported pair, 0xFFFF: none yet */
    uint8_t rx_irq_ord_set;
    uint8_t tx_buf[32];
    // Id of the next message the engine sends. It moves on when the source's GoodCRC is handled,
    // not when the message is sent.
    uint8_t tx_msg_id;
    uint8_t src_rev_id;
    uint8_t hrst_count;
    bool started;
    bool pps_keep_alive;
    bool req_is_pps;
    /* The PPS contract in force, which the keep-alive repeats: a later request the source
     * refuses or defers leaves it running, so it must stay alive until another is accepted. */
    bool pps_contract;
    uint8_t pps_cap_id;
    uint32_t pps_voltage;
    uint32_t pps_current;
};

namespace {

// A timeout of 0 is for interrupts, which cannot wait: with a full queue their message is dropped
// without a word. For the other callers a failed put is a crash.
void post(PowerUsbPd* pd, const PdMessage& m, uint32_t timeout) {
    if(tizo_message_queue_put(pd->message_queue, &m, timeout) != TizoStatusOk && timeout != 0) {
        tizo_crash("UsbPD: queue put failed");
    }
}

void post_event(PowerUsbPd* pd, PdEventId event) {
    PdMessage m{};
    m.event = event;
    post(pd, m, TizoWaitForever);
}

void report(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    pd->on_contract(pd->on_contract_context, voltage_mv, current_ma);
}

/* On the engine's thread: waits until the previous transmission has left, then sends. */
void transmit(PowerUsbPd* pd, uint8_t type, const uint32_t* objects, uint8_t count) {
    // A timeout does not give up the message: it is sent all the same, and the end of that
    // transmission releases the semaphore again.
    if(tizo_semaphore_acquire(pd->tx_idle_sem, kTxIdleWaitMs) != TizoStatusOk) {
        TIZO_LOG_W(TAG, "Tx timeout");
    }
    uint16_t header = encode_header(type, pd->src_rev_id, pd->tx_msg_id, count);
    pd->tx_buf[0] = (uint8_t)header;
    pd->tx_buf[1] = (uint8_t)(header >> 8);
    for(uint8_t i = 0; i < count; i++) memcpy(pd->tx_buf + 2 + 4 * i, &objects[i], 4);
    // Two header bytes and four for each object. Seven objects, the most the header can count,
    // make 30 bytes, which fit tx_buf.
    tizo_hal_ucpd_tx(pd->tx_buf, 2 + 4u * count);
}

void send_control(PowerUsbPd* pd, uint8_t type) {
    transmit(pd, type, nullptr, 0);
}

void send_not_supported(PowerUsbPd* pd) {
    // Not_Supported came with PD 3.0, revision field 2. An older source would not know it and gets
    // Reject instead.
    send_control(pd, pd->src_rev_id >= 2 ? kCtrlNotSupported : kCtrlReject);
}

void free_transmitter(PowerUsbPd* pd) {
    // Released only from 0, since a detach or a hard reset may already have freed the port when
    // the interrupt for the same transmission arrives.
    if(tizo_semaphore_get_count(pd->tx_idle_sem) == 0) tizo_semaphore_release(pd->tx_idle_sem);
}

/* The UCPD port's callbacks, in interrupt context. */

void isr_typec(uint8_t cc1, uint8_t cc2, void* context) {
    PowerUsbPd* pd = static_cast<PowerUsbPd*>(context);
    uint16_t pair = (uint16_t)(cc1 | (cc2 << 8));
    // The interrupt may repeat a pair that is already known; only a new one is worth a place in
    // the queue. CC1 at level 2 with CC2 at 0 is the pair 0x0002.
    if(pair == pd->cc_irq_last) return;
    pd->cc_irq_last = pair;
    PdMessage m{};
    m.event = PdEventIdCCState;
    m.cc_state.cc1 = cc1;
    m.cc_state.cc2 = cc2;
    post(pd, m, 0);
}

void isr_ordered_set(uint8_t ordered_set, void* context) {
    // Kept until the message that follows it has been received, which isr_message then tags with
    // it.
    static_cast<PowerUsbPd*>(context)->rx_irq_ord_set = ordered_set;
}

void isr_message(const uint8_t* data, size_t size, bool error, void* context) {
    PowerUsbPd* pd = static_cast<PowerUsbPd*>(context);
    PdMessage m{};
    // The two header bytes are read below, so a shorter message counts as an error.
    if(error || size < 2) {
        m.event = PdEventIdRxError;
        post(pd, m, 0);
        return;
    }
    m.event = PdEventIdRxDone;
    m.rx_done.ord_set_type = pd->rx_irq_ord_set;
    memcpy(m.rx_done.data, data, size < sizeof(m.rx_done.data) ? size : sizeof(m.rx_done.data));
    // The message is queued before it is acknowledged. With a full queue no GoodCRC goes out, so
    // the source sees its message as lost and can send it again, where an acknowledged one would
    // be gone for good.
    bool posted = tizo_message_queue_put(pd->message_queue, &m, 0) == TizoStatusOk;
    if(!posted || pd->rx_irq_ord_set != TizoHalUcpdOrderedSetSop) return;
    PdHeaderSop0 h = decode_header((uint16_t)(data[0] | (data[1] << 8)));
    if(!needs_good_crc(h)) return;
    // Later messages answer in the revision the source itself uses.
    pd->src_rev_id = h.revision;
    // Takes the port without waiting, so that a transmit on the engine's thread holds back until
    // the GoodCRC has left.
    tizo_semaphore_acquire(pd->tx_idle_sem, 0);
    uint8_t good_crc[2];
    uint16_t header = encode_header(kCtrlGoodCrc, pd->src_rev_id, h.msg_id, 0);
    good_crc[0] = (uint8_t)header;
    good_crc[1] = (uint8_t)(header >> 8);
    tizo_hal_ucpd_tx(good_crc, sizeof(good_crc));
}

void isr_hard_reset(void* context) {
    PdMessage m{};
    m.event = PdEventIdHrst;
    post(static_cast<PowerUsbPd*>(context), m, 0);
}

/* Sent, and also discarded or aborted: either way the port is free again. */
void isr_tx_done(bool sent, void* context) {
    (void)sent;
    free_transmitter(static_cast<PowerUsbPd*>(context));
}

const TizoHalUcpdCallbacks kCallbacks = {isr_typec, isr_ordered_set, isr_message, isr_hard_reset, isr_tx_done};

/* On the kernel's timer task. */

void cc_poll_timer(void* context) {
    post_event(static_cast<PowerUsbPd*>(context), PdEventIdCCPoll);
}

void keep_alive_timer(void* context) {
    post_event(static_cast<PowerUsbPd*>(context), PdEventIdPpsKeepAlive);
}

void wait_retry_timer(void* context) {
    PowerUsbPd* pd = static_cast<PowerUsbPd*>(context);
    PdMessage m{};
    m.event = PdEventIdRequest;
    // The values are read when the timer fires, so a request made after the Wait is repeated in
    // place of the deferred one. After a detach they are back at 5000 mV, and with no capabilities
    // left handle_request sends nothing.
    m.request_power.voltage_mv = pd->req_voltage;
    m.request_power.current_ma = pd->req_current;
    post(pd, m, TizoWaitForever);
}

/* From here on, the engine's thread. */

uint32_t passive_current(uint8_t level) {
    // Level 2 stands for 1.5 A and level 3 for 3 A. Everything else, no attached line included,
    // counts as the 500 mA of default USB power.
    return level == 2 ? 1500 : level == 3 ? 3000 : 500;
}

/* The attached line is the one CC pin that sees a level; its level is the source's current. */
void attached_line(uint8_t cc1, uint8_t cc2, uint8_t* line, uint8_t* level) {
    *line = 0;
    *level = 0;
    if(cc1 && !cc2) {
        *line = 1;
        *level = cc1;
    } else if(cc2 && !cc1) {
        *line = 2;
        *level = cc2;
    }
}

void cc_line_change(PowerUsbPd* pd) {
    uint32_t passive;
    if(pd->cc_line) {
        tizo_hal_ucpd_select_line(pd->cc_line);
        // A new attachment starts with id 0 and revision field 2 until the source's first message
        // shows its own.
        pd->tx_msg_id = 0;
        pd->src_rev_id = 2;
        passive = passive_current(pd->cc_line_level);
    } else {
        tizo_hal_ucpd_select_line(0);
        // A transmission cut off by the unplugging may never report its end; without this the next
        // one would wait out its timeout.
        free_transmitter(pd);
        passive = 500;
    }
    {
        TizoMutexGuard guard(pd->cap_mutex);
        // Drops what the previous source offered, so that no request can pick from its list.
        memset(&pd->caps, 0, sizeof(pd->caps));
        pd->caps.cc_line = pd->cc_line;
        pd->caps.passive_mode_current = passive;
    }
    // Reported after the mutex is released, as the owner may read the capabilities from its
    // callback, which takes the same mutex.
    report(pd, 5000, passive);
}

void remember_request(PowerUsbPd* pd, uint32_t voltage, uint32_t current) {
    pd->req_voltage = voltage;
    pd->req_current = current;
}

void send_pps_request(PowerUsbPd* pd, uint8_t pdo_id, uint32_t voltage, uint32_t current) {
    // PPS requests count 50 mA and 20 mV and round down: 9000 mV at 3000 mA becomes 450 and 60,
    // and 5010 mV is asked for as 5000 mV. The top bits name the capability by its place in the
    // source's list.
    uint32_t rdo = ((current / 50) & 0x7Fu) | (((voltage / 20) & 0xFFFu) << 9) | (1u << 24) | (1u << 25) |
                   ((uint32_t)pdo_id << 28);
    transmit(pd, kDataRequest, &rdo, 1);
}

void start_keep_alive_timer(PowerUsbPd* pd) {
    if(tizo_timer_start(pd->pps_keep_alive_timer, kKeepAliveMs) != TizoStatusOk) tizo_crash("UsbPD: timer");
}

// Picks a capability for the voltage and sends the request; the contract itself changes only in
// handle_accept. When nothing fits, nothing is sent and the earlier request stays remembered.
void handle_request(PowerUsbPd* pd, uint32_t voltage, uint32_t current) {
    int chosen = -1;
    PowerUsbPdCapabilityItem item{};
    {
        TizoMutexGuard guard(pd->cap_mutex);
        // A fixed supply of exactly this voltage wins over a PPS range that also covers it. With
        // fixed 5000 and 9000 mV and PPS from 3300 to 11000 mV, 9000 takes the fixed one and 7000
        // the PPS. Within a pass the last one that fits is taken.
        for(int pass = 0; pass < 2 && chosen < 0; pass++) {
            for(int i = 0; i < pd->caps.cap_number; i++) {
                const PowerUsbPdCapabilityItem& c = pd->caps.cap[i];
                bool fits = pass == 0 ? (c.is_fixed && c.voltage_max == voltage)
                                      : (!c.is_fixed && c.voltage_min <= voltage && voltage <= c.voltage_max);
                /* An object of 0 mA offers nothing to draw: a contract on it would starve the board. */
                if(fits && c.current_max > 0 && c.current_max >= current) chosen = i;
            }
        }
        // Copied so that the mutex is free before transmit, which may wait 100 ms for the port.
        if(chosen >= 0) item = pd->caps.cap[chosen];
    }
    if(chosen < 0) return;
    if(current == 0) current = item.current_max;
    remember_request(pd, voltage, current);
    pd->req_cap_id = item.pdo_id;
    pd->req_is_pps = !item.is_fixed;
    // The next Accept answers this request and not a keep-alive sent before it.
    pd->pps_keep_alive = false;
    if(item.is_fixed) {
        /* The keep-alive of a running PPS contract goes on until the source accepts this. */
        TIZO_LOG_D(TAG, "Request fixed cap %u", (unsigned)item.pdo_id);
        // Fixed requests count 10 mA, so 3000 mA is 300. The same figure goes in as operating and
        // as maximum current.
        uint32_t units = (current / 10) & 0x3FFu;
        uint32_t rdo = units | (units << 10) | (1u << 24) | (1u << 25) | ((uint32_t)item.pdo_id << 28);
        transmit(pd, kDataRequest, &rdo, 1);
    } else {
        TIZO_LOG_D(TAG, "Request PPS cap %u", (unsigned)item.pdo_id);
        send_pps_request(pd, item.pdo_id, voltage, current);
        /* A running contract keeps the rhythm of its own keep-alives. */
        if(!pd->pps_contract) start_keep_alive_timer(pd);
    }
}

void end_pps_contract(PowerUsbPd* pd) {
    pd->pps_contract = false;
    pd->pps_keep_alive = false;
    tizo_timer_stop(pd->pps_keep_alive_timer);
}

// Accept does not say what it accepts, so the flags decide. After a keep-alive the running PPS
// capability stays current; after a PPS request the requested values become the contract to
// repeat; after a fixed request the PPS contract ends together with its timer.
void handle_accept(PowerUsbPd* pd) {
    uint8_t accepted = pd->req_cap_id;
    if(pd->pps_keep_alive) {
        accepted = pd->pps_cap_id;
    } else if(pd->req_is_pps) {
        pd->pps_contract = true;
        pd->pps_cap_id = pd->req_cap_id;
        pd->pps_voltage = pd->req_voltage;
        pd->pps_current = pd->req_current;
    } else {
        end_pps_contract(pd);
    }
    {
        TizoMutexGuard guard(pd->cap_mutex);
        pd->caps.cap_id_current = accepted;
    }
}

/* Repeats the PPS contract in force; its PS_RDY is no new contract. A request still waiting
 * for the source (deferred by Wait) keeps its place in req_*. */
void keep_alive(PowerUsbPd* pd) {
    // The timer already runs from the first PPS request. If the source refused that request there
    // is no contract to repeat, and the one-shot timer is not started again.
    if(!pd->pps_contract) return;
    send_pps_request(pd, pd->pps_cap_id, pd->pps_voltage, pd->pps_current);
    start_keep_alive_timer(pd);
    pd->pps_keep_alive = true;
}

void decode_capabilities(PowerUsbPd* pd, const uint8_t* data, uint8_t count) {
    TizoMutexGuard guard(pd->cap_mutex);
    uint8_t kept = 0;
    // p walks the source's list and kept the entries stored. Supplies other than fixed and PPS are
    // skipped, so the two can part: a list of fixed, battery and PPS is stored as two entries with
    // pdo_id 1 and 3. A request must use pdo_id, never the index.
    for(uint8_t p = 1; p <= count && kept < POWER_USB_PD_CAPS_MAX; p++) {
        uint32_t pdo;
        memcpy(&pdo, data + 2 + 4 * (p - 1), 4);
        PowerUsbPdCapabilityItem& c = pd->caps.cap[kept];
        uint32_t type = pdo >> 30;
        if(type == 0) {
            c.voltage_min = c.voltage_max = ((pdo >> 10) & 0x3FFu) * 50;
            c.current_max = (pdo & 0x3FFu) * 10;
            c.is_fixed = true;
        } else if(type == 3 && ((pdo >> 28) & 3u) == 0) {
            // PPS limits count 100 mV and the current 50 mA: raw values 33, 110 and 60 mean 3300
            // to 11000 mV at 3000 mA.
            c.voltage_min = ((pdo >> 8) & 0xFFu) * 100;
            c.voltage_max = ((pdo >> 17) & 0xFFu) * 100;
            c.current_max = (pdo & 0x7Fu) * 50;
            c.is_fixed = false;
        } else {
            continue;
        }
        // Caps a stronger supply at 3 A, the most this sink declares for itself. A request for
        // more finds no match.
        if(c.current_max > 3000) c.current_max = 3000;
        c.pdo_id = p;
        kept++;
    }
    pd->caps.cap_number = kept;
}

void handle_rx(PowerUsbPd* pd, const PdMessage& m) {
    // A message may still be queued when the cable is already gone; it must not start a
    // negotiation.
    if(!pd->cc_line) return;
    if(m.rx_done.ord_set_type != TizoHalUcpdOrderedSetSop) {
        TIZO_LOG_W(TAG, "Unknown Ordered Set type %u", (unsigned)m.rx_done.ord_set_type);
        return;
    }
    const uint8_t* data = m.rx_done.data;
    PdHeaderSop0 h = decode_header((uint16_t)(data[0] | (data[1] << 8)));
    if(!h.power_role || !h.data_role) return;
    // Tested before the object count, because an extended message can carry one too and would pass
    // for a data message.
    if(h.extended) {
        TIZO_LOG_W(TAG, "Unsupported ext msg %u", (unsigned)h.msg_type);
        send_not_supported(pd);
        return;
    }
    if(h.nb_objects > 0) {
        if(h.msg_type == kDataSourceCapabilities) {
            decode_capabilities(pd, data, h.nb_objects);
            // A source expects a request soon after it advertises. 5 V at the capability's full
            // current is the first contract, and it replaces any other voltage asked for before.
            handle_request(pd, 5000, 0);
            return;
        }
        TIZO_LOG_W(TAG, "Unsupported data msg %u", (unsigned)h.msg_type);
        send_not_supported(pd);
        return;
    }
    switch(h.msg_type) {
    // The source has received the last message, so the next gets a new id, with 0 after 7.
    case kCtrlGoodCrc: pd->tx_msg_id = (uint8_t)((pd->tx_msg_id + 1) % 8); break;
    case kCtrlAccept: handle_accept(pd); break;
    case kCtrlPsRdy:
        if(pd->pps_keep_alive) {
            pd->pps_keep_alive = false;
        } else {
            // The supply has settled only now; at Accept the voltage may still be changing.
            report(pd, pd->req_voltage, pd->req_current);
        }
        break;
    case kCtrlGetSinkCap: transmit(pd, kDataSinkCapabilities, kSinkCapabilities, 2); break;
    /* A refusal keeps the contract in place; answering it would provoke the source's hard
     * reset. */
    case kCtrlReject:
        TIZO_LOG_W(TAG, "Request of cap %u rejected", (unsigned)pd->req_cap_id);
        pd->pps_keep_alive = false;
        break;
    case kCtrlWait:
        TIZO_LOG_D(TAG, "Source asks to wait");
        pd->pps_keep_alive = false;
        tizo_timer_start(pd->wait_retry_timer, kWaitRetryMs);
        break;
    case kCtrlSoftReset:
        TIZO_LOG_W(TAG, "Soft reset");
        // Cleared before the Accept below, which must already carry id 0.
        pd->tx_msg_id = 0;
        end_pps_contract(pd);
        send_control(pd, kCtrlAccept);
        break;
    default:
        TIZO_LOG_W(TAG, "Unsupported control msg %u", (unsigned)h.msg_type);
        send_not_supported(pd);
        break;
    }
}

// The source drops to 5 V and forgets the negotiation, so the contract and ids go back to their
// start. The stored capabilities stay until the source advertises again or the engine falls back.
void handle_hard_reset(PowerUsbPd* pd) {
    remember_request(pd, 5000, 0);
    end_pps_contract(pd);
    {
        TizoMutexGuard guard(pd->cap_mutex);
        pd->caps.cap_id_current = 0;
    }
    TIZO_LOG_W(TAG, "HRST");
    pd->tx_msg_id = 0;
    free_transmitter(pd);
    // The first two resets leave it to the source to advertise again. The third gives up on PD.
    if(++pd->hrst_count < kHardResetsBeforePassive) return;
    pd->hrst_count = 0;
    TIZO_LOG_W(TAG, "Fallback to passive mode");
    // The receiver stays off until a change of the CC line turns it on again in handle_cc_state.
    tizo_hal_ucpd_rx_enable(false);
    uint32_t passive = passive_current(pd->cc_line_level);
    {
        TizoMutexGuard guard(pd->cap_mutex);
        pd->caps.cap_number = 0;
        pd->caps.cap_id_current = 0;
        pd->caps.passive_mode_current = passive;
    }
    report(pd, 5000, passive);
}

void handle_cc_state(PowerUsbPd* pd, uint8_t cc1, uint8_t cc2) {
    uint8_t line, level;
    attached_line(cc1, cc2, &line, &level);
    // A new level on the line already attached changes nothing; only attaching, detaching or
    // turning the plug over goes on from here.
    if(line == pd->cc_line) return;
    pd->cc_line = line;
    pd->cc_line_level = level;
    TIZO_LOG_D(TAG, "CC change line:%u level:%u", (unsigned)line, (unsigned)level);
    end_pps_contract(pd);
    pd->hrst_count = 0;
    remember_request(pd, 5000, 0);
    cc_line_change(pd);
    if(line) tizo_hal_ucpd_rx_enable(true);
}

void handle_start(PowerUsbPd* pd) {
    if(pd->started) tizo_crash("UsbPD: started twice");
    tizo_hal_ucpd_init(&kCallbacks, pd);
    uint8_t cc1, cc2;
    tizo_hal_ucpd_get_cc(&cc1, &cc2);
    attached_line(cc1, cc2, &pd->cc_line, &pd->cc_line_level);
    // The pair is handled here, so an interrupt that reports the same one posts nothing.
    pd->cc_irq_last = (uint16_t)(cc1 | (cc2 << 8));
    cc_line_change(pd);
    if(pd->cc_line) {
        /* The source starts its negotiation again for us. */
        tizo_hal_ucpd_tx_hard_reset();
        tizo_hal_ucpd_rx_enable(true);
    }
    tizo_hal_ucpd_detectors_enable(false);
    if(tizo_timer_start(pd->cc_poll_timer, kCcPollMs) != TizoStatusOk) tizo_crash("UsbPD: timer");
    handle_request(pd, 5000, 0);
    pd->started = true;
}

} // namespace

extern "C" {

PowerUsbPd* power_usb_pd_alloc(TizoMessageQueue** queue_out, PowerUsbPdContractCallback on_contract, void* context) {
    tizo_check(queue_out);
    tizo_check(on_contract);
    // Zeroed memory is the detached state: no line, no capabilities, no contract. Only fields that
    // start at something else are set below.
    PowerUsbPd* pd = static_cast<PowerUsbPd*>(tizo_calloc(1, sizeof(PowerUsbPd)));
    pd->on_contract = on_contract;
    pd->on_contract_context = context;
    pd->message_queue = tizo_message_queue_alloc(16, sizeof(PdMessage));
    pd->cc_poll_timer = tizo_timer_alloc(cc_poll_timer, TizoTimerTypePeriodic, pd);
    pd->pps_keep_alive_timer = tizo_timer_alloc(keep_alive_timer, TizoTimerTypeOnce, pd);
    pd->wait_retry_timer = tizo_timer_alloc(wait_retry_timer, TizoTimerTypeOnce, pd);
    // Starts at 1, as nothing is being sent yet.
    pd->tx_idle_sem = tizo_semaphore_alloc(1, 1);
    pd->cap_mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    pd->caps.passive_mode_current = 500;
    pd->src_rev_id = 2;
    pd->cc_irq_last = 0xFFFF;
    remember_request(pd, 5000, 0);
    *queue_out = pd->message_queue;
    return pd;
}

void power_usb_pd_start(PowerUsbPd* pd) {
    tizo_check(pd);
    post_event(pd, PdEventIdStart);
}

// The request is only queued, and the result comes through on_contract. If no capability fits, no
// callback follows.
void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    tizo_check(pd);
    PdMessage m{};
    m.event = PdEventIdRequest;
    m.request_power.voltage_mv = voltage_mv;
    m.request_power.current_ma = current_ma;
    post(pd, m, TizoWaitForever);
}

void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* caps) {
    tizo_check(pd);
    tizo_check(caps);
    TizoMutexGuard guard(pd->cap_mutex);
    *caps = pd->caps;
}

void power_usb_pd_msg_handler(void* object, void* context) {
    (void)object;
    PowerUsbPd* pd = static_cast<PowerUsbPd*>(context);
    PdMessage m;
    // Takes one message per call without waiting, and an empty queue is no error.
    if(tizo_message_queue_get(pd->message_queue, &m, 0) != TizoStatusOk) return;
    switch(m.event) {
    case PdEventIdCCState: handle_cc_state(pd, m.cc_state.cc1, m.cc_state.cc2); break;
    case PdEventIdRxDone: handle_rx(pd, m); break;
    case PdEventIdRxError: TIZO_LOG_W(TAG, "Rx error"); break;
    case PdEventIdHrst: handle_hard_reset(pd); break;
    case PdEventIdCCPoll: tizo_hal_ucpd_detectors_enable(true); break;
    case PdEventIdStart: handle_start(pd); break;
    case PdEventIdRequest: handle_request(pd, m.request_power.voltage_mv, m.request_power.current_ma); break;
    case PdEventIdPpsKeepAlive: keep_alive(pd); break;
    default: tizo_crash("UsbPD: unknown event");
    }
}

} // extern "C"
