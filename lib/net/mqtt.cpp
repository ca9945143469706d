#include <cstring>
#include <functional>

#include "mg_mqtt.h"

namespace {

// The most the remaining-length field can express (four bytes of seven bits).
constexpr uint32_t kMaxRemaining = 268435455u;

// What a connection keeps beside its buffers: the protocol version its packets are decoded
// with, and the QoS 2 packet identifiers received but not yet released (one bit each,
// allocated on the first QoS 2 message).
// A ping sent with mg_mqtt_ping_within waits for its PINGRESP until pong_due (mg_millis; 0: none
// awaited).
// A packet larger than max_packet (fixed header included) is skipped as its bytes come in, never
// buffered: skip_left bytes of its body are still to come, skip_pos have gone; a PUBLISH at QoS 1
// or 2 (skip_qos) is refused once it has passed, with the packet identifier read on the way
// (after the topic, whose length the body's first two bytes give).
// A growable array on the library's heap, zeroed with the state that holds it.
template <typename T>
struct Array {
    T* items;
    size_t count, room;

    bool push(const T& item) {
        if(count == room) {
            size_t bigger = room == 0 ? 8 : room * 2;
            T* grown = static_cast<T*>(mg_calloc(bigger, sizeof(T)));
            if(grown == nullptr) return false;
            if(count > 0) memcpy(grown, items, count * sizeof(T));
            mg_free(items);
            items = grown;
            room = bigger;
        }
        items[count++] = item;
        return true;
    }
    void erase(size_t i) {
        memmove(items + i, items + i + 1, (count - i - 1) * sizeof(T));
        count--;
    }
    T* find(uint16_t id) {
        for(size_t i = 0; i < count; i++) {
            if(items[i].id == id) return &items[i];
        }
        return nullptr;
    }
    void release() {
        mg_free(items);
        items = nullptr;
        count = room = 0;
    }
};

// A packet identifier of ours whose QoS 1 or 2 PUBLISH the broker has not acknowledged yet.
struct OutId {
    uint16_t id;
};

// A QoS 1 PUBLISH of the broker's whose PUBACK is due, in the order they came (PUBACKs go out in
// that order), and a QoS 2 one whose PUBCOMP its receiver keeps back: released once the receiver
// lets it go, answered once the broker's PUBREL has come too.
struct InAck {
    uint16_t id;
    bool released;
    bool rel_seen;
};

// What the broker's CONNACK stated (MQTT 5): the protocol's defaults until it comes.
// Our QoS 1 and 2 PUBLISHes go out while fewer than its Receive Maximum wait for their
// acknowledgement; the rest wait in held (whole packets in order, each after its identifier)
// until one is acknowledged.
// The broker's QoS 1 and 2 PUBLISHes count against the Receive Maximum our CONNECT announced
// (own_receive_max, 0: none) until their PUBACK or PUBCOMP has gone: in_flight of them. A broker
// that sends beyond it is told of once (told_excess) and still served: some refill their quota on
// every acknowledgement, and ending the link would lose every message they hold. The one being
// delivered is in delivering_*; its receiver may keep its acknowledgement back (mg_mqtt_hold),
// which sets holding.
struct MqttState {
    uint8_t version;
    uint8_t* qos2_pending;
    uint64_t pong_due;
    uint64_t pong_bound;
    uint32_t max_packet;
    uint32_t skip_left;
    uint32_t skip_pos;
    uint8_t skip_qos;
    uint16_t skip_topic_len;
    uint16_t skip_id;
    struct mg_mqtt_limits limits;
    Array<OutId> out;
    struct mg_iobuf held;
    uint16_t own_receive_max;
    uint32_t in_flight;
    Array<InAck> pubacks;
    Array<InAck> pubcomps;
    bool told_excess;
    bool connack_seen;
    // The CONNECT asked for a clean start: the broker can hold no session of ours.
    bool clean_start;
    // A protocol error of the broker's, or its DISCONNECT, ended the exchange: nothing more of
    // it is read, and nothing more is sent (after a DISCONNECT of ours MQTT 5 allows nothing).
    bool failed;
    bool delivering;
    bool holding;
    uint8_t delivering_qos;
    uint16_t delivering_id;
};

void mqtt_handler(struct mg_connection* c, int ev, void* ev_data);
int fixed_header(const uint8_t* buf, size_t len, uint32_t* remaining, size_t* hdr);

MqttState* state_of(struct mg_connection* c) {
    if(c->pfn != mqtt_handler) return nullptr;
    return static_cast<MqttState*>(c->pfn_data);
}

// The most MQTT can carry in one packet: a remaining length of four bytes and the fixed header.
constexpr uint32_t kNoPacketLimit = kMaxRemaining + 5;

void default_limits(struct mg_mqtt_limits* l, uint16_t keepalive) {
    l->max_packet = kNoPacketLimit;
    l->receive_max = 65535;
    l->topic_alias_max = 0;
    l->keepalive = keepalive;
    l->max_qos = 2;
    l->retain = l->wildcard_sub = l->sub_ids = l->shared_sub = true;
}

MqttState* attach(struct mg_connection* c) {
    MqttState* st = state_of(c);
    if(st != nullptr) return st;
    st = static_cast<MqttState*>(mg_calloc(1, sizeof(MqttState)));
    if(st == nullptr) return nullptr;
    st->version = 4;
    st->max_packet = MG_MQTT_MAX_PACKET;
    default_limits(&st->limits, 0);
    c->pfn = mqtt_handler;
    c->pfn_data = st;
    return st;
}

uint8_t version_of(struct mg_connection* c) {
    MqttState* st = state_of(c);
    return st == nullptr ? 4 : st->version;
}

uint16_t next_id(struct mg_connection* c) {
    if(++c->mgr->mqtt_id == 0) ++c->mgr->mqtt_id;
    return c->mgr->mqtt_id;
}

// Writes a packet's fields into a buffer, or only counts them when there is none. ok turns
// false for a field MQTT cannot carry or when the buffer cannot grow.
struct Out {
    struct mg_iobuf* io;
    size_t n;
    bool ok;

    void put(const void* p, size_t len) {
        if(len == 0) return;
        if(io != nullptr && ok && mg_iobuf_add(io, io->len, p, len) != len) ok = false;
        n += len;
    }
    void byte(uint8_t b) {
        put(&b, 1);
    }
    void u16(uint16_t v) {
        uint8_t b[2] = {(uint8_t)(v >> 8), (uint8_t)v};
        put(b, 2);
    }
    void u32(uint32_t v) {
        uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
        put(b, 4);
    }
    void varint(uint32_t v) {
        if(v > kMaxRemaining) {
            ok = false;
            return;
        }
        do {
            uint8_t b = v & 0x7f;
            v >>= 7;
            if(v != 0) b |= 0x80;
            byte(b);
        } while(v != 0);
    }
    void str(struct mg_str s) {
        if(s.len > 0xffff) {
            ok = false;
            return;
        }
        u16((uint16_t)s.len);
        put(s.buf, s.len);
    }
};

void put_prop(Out& o, const struct mg_mqtt_prop& p) {
    o.byte(p.id);
    switch(mg_mqtt_prop_type(p.id)) {
    case MQTT_PROP_TYPE_BYTE: o.byte((uint8_t)p.iv); break;
    case MQTT_PROP_TYPE_SHORT: o.u16((uint16_t)p.iv); break;
    case MQTT_PROP_TYPE_INT: o.u32(p.iv); break;
    case MQTT_PROP_TYPE_VARIABLE_INT: o.varint(p.iv); break;
    case MQTT_PROP_TYPE_STRING:
    case MQTT_PROP_TYPE_BINARY_DATA: o.str(p.val); break;
    case MQTT_PROP_TYPE_STRING_PAIR:
        o.str(p.key);
        o.str(p.val);
        break;
    default: o.ok = false;
    }
}

// The property block of an MQTT 5 packet: its length, then each property.
void put_props(Out& o, const struct mg_mqtt_prop* props, size_t count) {
    Out size = {nullptr, 0, true};
    for(size_t i = 0; i < count; i++) put_prop(size, props[i]);
    if(!size.ok) {
        o.ok = false;
        return;
    }
    o.varint((uint32_t)size.n);
    for(size_t i = 0; i < count; i++) put_prop(o, props[i]);
}

// The whole size of a packet whose body is n bytes: the fixed header with its remaining length.
size_t packet_size(size_t n) {
    return 1 + (n < 128 ? 1 : n < 16384 ? 2 : n < 2097152 ? 3 : 4) + n;
}

// The size of the packet body writes, fixed header included; 0 when a field cannot be carried.
size_t measure(const std::function<void(Out&)>& body) {
    Out count = {nullptr, 0, true};
    body(count);
    if(!count.ok || count.n > kMaxRemaining) return 0;
    return packet_size(count.n);
}

// Queues one packet into to (the send buffer when NULL): the fixed header, then what body writes
// (called once to count, once to write). Nothing is queued when a field cannot be carried, the
// packet is larger than the broker takes, or the heap is exhausted.
bool send_packet(struct mg_connection* c, uint8_t header, const std::function<void(Out&)>& body,
    struct mg_iobuf* to = nullptr) {
    Out count = {nullptr, 0, true};
    body(count);
    if(!count.ok || count.n > kMaxRemaining) return false;
    MqttState* st = state_of(c);
    if(st != nullptr && (st->failed || packet_size(count.n) > st->limits.max_packet)) return false;
    struct mg_iobuf* io = to == nullptr ? &c->send : to;
    size_t start = io->len;
    Out w = {io, 0, true};
    w.byte(header);
    w.varint((uint32_t)count.n);
    body(w);
    if(!w.ok) {
        io->len = start;
        return false;
    }
    return true;
}

void send_ack(struct mg_connection* c, uint8_t header, uint16_t id) {
    send_packet(c, header, [id](Out& o) { o.u16(id); });
}

bool qos2_seen(MqttState* st, uint16_t id) {
    return st->qos2_pending != nullptr && (st->qos2_pending[id >> 3] & (1u << (id & 7))) != 0;
}

// Without room for the bit map a repeated message is delivered again rather than lost.
void qos2_mark(MqttState* st, uint16_t id, bool on) {
    if(st->qos2_pending == nullptr) {
        if(!on) return;
        st->qos2_pending = static_cast<uint8_t*>(mg_calloc(1, 65536 / 8));
        if(st->qos2_pending == nullptr) return;
    }
    if(on) st->qos2_pending[id >> 3] |= (uint8_t)(1u << (id & 7));
    else st->qos2_pending[id >> 3] &= (uint8_t)~(1u << (id & 7));
}

// Takes what has come of a packet being skipped; refuses a skipped QoS 1 or 2 PUBLISH once the
// last of it is gone, so the broker neither waits for its acknowledgement nor sends it again.
void skip_some(struct mg_connection* c, MqttState* st) {
    size_t n = c->recv.len < st->skip_left ? c->recv.len : st->skip_left;
    for(size_t i = 0; st->skip_qos > 0 && i < n; i++) {
        uint32_t pos = st->skip_pos + (uint32_t)i;
        if(pos > 1 && pos > st->skip_topic_len + 3u) break;
        uint8_t b = c->recv.buf[i];
        if(pos == 0) st->skip_topic_len = (uint16_t)(b << 8);
        else if(pos == 1) st->skip_topic_len = (uint16_t)(st->skip_topic_len | b);
        else if(pos == st->skip_topic_len + 2u) st->skip_id = (uint16_t)(b << 8);
        else if(pos == st->skip_topic_len + 3u) st->skip_id = (uint16_t)(st->skip_id | b);
    }
    mg_iobuf_del(&c->recv, 0, n);
    st->skip_pos += (uint32_t)n;
    st->skip_left -= (uint32_t)n;
    if(st->skip_left > 0 || st->skip_qos == 0 || st->skip_id == 0 || st->skip_pos < st->skip_topic_len + 4u) return;
    uint8_t header = st->skip_qos == 1 ? MQTT_CMD_PUBACK << 4 : MQTT_CMD_PUBREC << 4;
    uint16_t id = st->skip_id;
    // 0x83: the PUBLISH is valid, the receiver does not take it. MQTT 3.1.1 has no refusal: the
    // acknowledgement only ends the exchange.
    bool v5 = st->version == 5;
    send_packet(c, header, [id, v5](Out& o) {
        o.u16(id);
        if(v5) o.byte(0x83);
    });
}

void take_limits(MqttState* st, struct mg_mqtt_message* mm) {
    struct mg_mqtt_limits& l = st->limits;
    struct mg_mqtt_prop p;
    for(size_t ofs = mg_mqtt_next_prop(mm, &p, 0); ofs > 0; ofs = mg_mqtt_next_prop(mm, &p, ofs)) {
        switch(p.id) {
        // 0 is no value either may have: the default stays.
        case MQTT_PROP_MAXIMUM_PACKET_SIZE:
            if(p.iv > 0) l.max_packet = p.iv;
            break;
        case MQTT_PROP_RECEIVE_MAXIMUM:
            if(p.iv > 0) l.receive_max = (uint16_t)p.iv;
            break;
        case MQTT_PROP_SERVER_KEEP_ALIVE: l.keepalive = (uint16_t)p.iv; break;
        case MQTT_PROP_MAXIMUM_QOS: l.max_qos = p.iv < 2 ? (uint8_t)p.iv : 2; break;
        case MQTT_PROP_TOPIC_ALIAS_MAXIMUM: l.topic_alias_max = (uint16_t)p.iv; break;
        case MQTT_PROP_RETAIN_AVAILABLE: l.retain = p.iv != 0; break;
        case MQTT_PROP_WILDCARD_SUBSCRIPTION_AVAILABLE: l.wildcard_sub = p.iv != 0; break;
        case MQTT_PROP_SUBSCRIPTION_IDENTIFIER_AVAILABLE: l.sub_ids = p.iv != 0; break;
        case MQTT_PROP_SHARED_SUBSCRIPTION_AVAILABLE: l.shared_sub = p.iv != 0; break;
        default: break;
        }
    }
}

// Sends what the broker's Receive Maximum held back, in order, while there is room.
void send_held(struct mg_connection* c, MqttState* st) {
    while(st->held.len > 2 && st->out.count < st->limits.receive_max) {
        uint16_t id = (uint16_t)(st->held.buf[0] << 8 | st->held.buf[1]);
        uint32_t remaining = 0;
        size_t hdr = 0;
        if(fixed_header(st->held.buf + 2, st->held.len - 2, &remaining, &hdr) != MQTT_OK) break;
        size_t size = hdr + remaining;
        if(!st->out.push({id})) break;
        if(mg_iobuf_add(&c->send, c->send.len, st->held.buf + 2, size) != size) {
            st->out.count--;
            break;
        }
        mg_iobuf_del(&st->held, 0, 2 + size);
    }
}

void acknowledged(struct mg_connection* c, MqttState* st, uint16_t id) {
    for(size_t i = 0; i < st->out.count; i++) {
        if(st->out.items[i].id != id) continue;
        st->out.erase(i);
        send_held(c, st);
        return;
    }
}

// PUBACKs go in the order their messages came: each once it and all before it are released.
void release_puback(struct mg_connection* c, MqttState* st, uint16_t id) {
    for(size_t i = 0; i < st->pubacks.count; i++) {
        if(st->pubacks.items[i].id == id && !st->pubacks.items[i].released) {
            st->pubacks.items[i].released = true;
            break;
        }
    }
    while(st->pubacks.count > 0 && st->pubacks.items[0].released) {
        send_ack(c, MQTT_CMD_PUBACK << 4, st->pubacks.items[0].id);
        st->pubacks.erase(0);
        st->in_flight--;
    }
}

void on_pubrel(struct mg_connection* c, MqttState* st, uint16_t id) {
    bool counted = qos2_seen(st, id);
    qos2_mark(st, id, false);
    InAck* kept = st->pubcomps.find(id);
    if(kept != nullptr) {
        kept->rel_seen = true;
        return;
    }
    send_ack(c, MQTT_CMD_PUBCOMP << 4, id);
    if(counted && st->in_flight > 0) st->in_flight--;
}

// The broker broke the protocol: in MQTT 5 a DISCONNECT with the reason goes first, then the
// connection ends once it is sent, and the owner hears why (MG_EV_ERROR).
void protocol_error(struct mg_connection* c, MqttState* st, uint8_t reason, const char* text) {
    MG_ERROR(("%lu %s", c->id, text));
    if(st->version == 5) {
        send_packet(c, MQTT_CMD_DISCONNECT << 4, [reason](Out& o) {
            o.byte(reason);
            o.byte(0);
        });
        c->is_draining = 1;
    } else {
        c->is_closing = 1;
    }
    st->failed = true;
    c->is_failed = 1;
    mg_call(c, MG_EV_ERROR, const_cast<char*>(text));
}

// What MQTT 5 forbids a broker to send a client: a Session Present on a clean start (the client
// holds no session to resume), a Topic Alias (the CONNECT allows none), a PUBLISH whose topic is
// empty without one. NULL when the packet breaks none of these; otherwise why, with its reason.
const char* broken_rule(const MqttState* st, struct mg_mqtt_message* mm, uint8_t* reason) {
    *reason = 0x82;
    if(mm->cmd == MQTT_CMD_CONNACK && mm->ack == 0 && mm->session_present && st->clean_start) {
        return "MQTT Session Present on a clean start";
    }
    if(mm->cmd != MQTT_CMD_PUBLISH) return nullptr;
    struct mg_mqtt_prop p;
    for(size_t ofs = mg_mqtt_next_prop(mm, &p, 0); ofs > 0; ofs = mg_mqtt_next_prop(mm, &p, ofs)) {
        if(p.id == MQTT_PROP_TOPIC_ALIAS) {
            *reason = 0x94;
            return "MQTT Topic Alias where none was allowed";
        }
    }
    return mm->topic.len == 0 ? "MQTT PUBLISH without a topic" : nullptr;
}

void mqtt_handler(struct mg_connection* c, int ev, void* ev_data) {
    MqttState* st = static_cast<MqttState*>(c->pfn_data);
    if(ev == MG_EV_CLOSE) {
        if(st != nullptr) {
            mg_free(st->qos2_pending);
            st->out.release();
            mg_iobuf_free(&st->held);
            st->pubacks.release();
            st->pubcomps.release();
            mg_free(st);
        }
        c->pfn_data = nullptr;
        return;
    }
    if(ev == MG_EV_POLL && st != nullptr && st->pong_due != 0 && *static_cast<uint64_t*>(ev_data) >= st->pong_due) {
        st->pong_due = 0;
        mg_error(c, "MQTT no PINGRESP within %lu ms", (unsigned long)st->pong_bound);
        return;
    }
    if(ev != MG_EV_READ || st == nullptr) return;
    if(st->failed) {
        mg_iobuf_del(&c->recv, 0, c->recv.len);
        return;
    }
    while(c->pfn == mqtt_handler && !c->is_closing && !st->failed && c->recv.len > 0) {
        if(st->skip_left > 0) {
            skip_some(c, st);
            continue;
        }
        uint32_t remaining;
        size_t hdr;
        if(fixed_header(c->recv.buf, c->recv.len, &remaining, &hdr) == MQTT_OK && hdr + remaining > st->max_packet) {
            uint8_t cmd = c->recv.buf[0] >> 4, qos = (c->recv.buf[0] >> 1) & 3;
            uint32_t size = (uint32_t)hdr + remaining;
            st->skip_left = remaining;
            st->skip_pos = 0;
            st->skip_qos = cmd == MQTT_CMD_PUBLISH && qos < 3 ? qos : 0;
            st->skip_topic_len = st->skip_id = 0;
            mg_iobuf_del(&c->recv, 0, hdr);
            if(c->fn != nullptr) c->fn(c, MG_EV_MQTT_DROP, &size);
            continue;
        }
        struct mg_mqtt_message mm;
        int r = mg_mqtt_parse(c->recv.buf, c->recv.len, st->version, &mm);
        if(r == MQTT_MALFORMED) {
            mg_error(c, "MQTT malformed packet");
            return;
        }
        if(r == MQTT_INCOMPLETE) return;
        // One CONNACK per connection: a second would restate the limits under what is already
        // queued and held, so the link ends as at any other protocol error.
        if(mm.cmd == MQTT_CMD_CONNACK) {
            if(st->connack_seen) {
                mg_error(c, "MQTT second CONNACK");
                return;
            }
            st->connack_seen = true;
        }
        uint8_t reason = 0;
        if(const char* broken = broken_rule(st, &mm, &reason)) {
            protocol_error(c, st, reason, broken);
            return;
        }
        bool deliver = mm.cmd == MQTT_CMD_PUBLISH;
        // A new QoS 1 or 2 message of the broker's, counted until its PUBACK or PUBCOMP.
        bool counted = false;
        if(mm.cmd == MQTT_CMD_PUBLISH && mm.qos > 0 && !(mm.qos == 2 && qos2_seen(st, mm.id))) {
            if(st->own_receive_max > 0 && st->in_flight >= st->own_receive_max && !st->told_excess) {
                MG_ERROR(("%lu MQTT broker sent more than the Receive Maximum of %u", c->id, (unsigned)st->own_receive_max));
                st->told_excess = true;
            }
            if(mm.qos == 1 && !st->pubacks.push({mm.id, false, false})) {
                mg_error(c, "OOM");
                return;
            }
            st->in_flight++;
            counted = true;
        }
        if(mm.cmd == MQTT_CMD_PUBLISH && mm.qos == 2) {
            // Exactly once: a repeat of a message not yet released is only acknowledged again.
            deliver = !qos2_seen(st, mm.id);
            qos2_mark(st, mm.id, true);
            send_ack(c, MQTT_CMD_PUBREC << 4, mm.id);
        } else if(mm.cmd == MQTT_CMD_PUBREL) {
            on_pubrel(c, st, mm.id);
        } else if(mm.cmd == MQTT_CMD_PUBREC && mm.ack < 0x80) {
            send_ack(c, MQTT_CMD_PUBREL << 4 | 2, mm.id);
        } else if(mm.cmd == MQTT_CMD_PINGRESP) {
            st->pong_due = 0;
        } else if(mm.cmd == MQTT_CMD_CONNACK && st->version == 5 && mm.ack < 0x80) {
            take_limits(st, &mm);
        }
        // Acknowledged: PUBACK, PUBCOMP, or a PUBREC that refuses the message.
        if(mm.cmd == MQTT_CMD_PUBACK || mm.cmd == MQTT_CMD_PUBCOMP || (mm.cmd == MQTT_CMD_PUBREC && mm.ack >= 0x80)) {
            acknowledged(c, st, mm.id);
        }
        st->delivering = deliver && counted;
        st->holding = false;
        st->delivering_qos = mm.qos;
        st->delivering_id = mm.id;
        if(c->fn != nullptr) {
            c->fn(c, MG_EV_MQTT_CMD, &mm);
            if(mm.cmd == MQTT_CMD_CONNACK) {
                int code = mm.ack;
                c->fn(c, MG_EV_MQTT_OPEN, &code);
            } else if(deliver) {
                c->fn(c, MG_EV_MQTT_MSG, &mm);
            }
        }
        st->delivering = false;
        if(c->pfn != mqtt_handler) return;
        // The broker's DISCONNECT ends the connection; nothing more goes to it.
        if(mm.cmd == MQTT_CMD_DISCONNECT) {
            st->failed = true;
            c->is_closing = 1;
            mg_iobuf_del(&c->recv, 0, c->recv.len);
            return;
        }
        if(counted && mm.qos == 1 && !st->holding) release_puback(c, st, mm.id);
        if(counted && mm.qos == 2 && st->holding && !st->pubcomps.push({mm.id, false, false})) {
            // Without room to keep it back the acknowledgement goes when the PUBREL comes.
            st->holding = false;
        }
        mg_iobuf_del(&c->recv, 0, mm.dgram.len);
    }
}

// Bounded reads of a packet's body.
struct Reader {
    const uint8_t* p;
    size_t len;
    size_t pos;

    size_t left() const {
        return len - pos;
    }
    bool byte(uint8_t* v) {
        if(left() < 1) return false;
        *v = p[pos++];
        return true;
    }
    bool u16(uint16_t* v) {
        if(left() < 2) return false;
        *v = (uint16_t)(p[pos] << 8 | p[pos + 1]);
        pos += 2;
        return true;
    }
    bool u32(uint32_t* v) {
        if(left() < 4) return false;
        *v = (uint32_t)p[pos] << 24 | (uint32_t)p[pos + 1] << 16 | (uint32_t)p[pos + 2] << 8 | p[pos + 3];
        pos += 4;
        return true;
    }
    bool varint(uint32_t* v) {
        *v = 0;
        for(int i = 0; i < 4; i++) {
            uint8_t b;
            if(!byte(&b)) return false;
            *v |= (uint32_t)(b & 0x7f) << (7 * i);
            if((b & 0x80) == 0) return true;
        }
        return false;
    }
    bool str(struct mg_str* s) {
        uint16_t n;
        if(!u16(&n) || left() < n) return false;
        *s = mg_str_n(reinterpret_cast<const char*>(p + pos), n);
        pos += n;
        return true;
    }
};

bool read_prop(Reader& r, struct mg_mqtt_prop* prop) {
    memset(prop, 0, sizeof(*prop));
    if(!r.byte(&prop->id)) return false;
    uint8_t b;
    uint16_t s;
    switch(mg_mqtt_prop_type(prop->id)) {
    case MQTT_PROP_TYPE_BYTE:
        if(!r.byte(&b)) return false;
        prop->iv = b;
        return true;
    case MQTT_PROP_TYPE_SHORT:
        if(!r.u16(&s)) return false;
        prop->iv = s;
        return true;
    case MQTT_PROP_TYPE_INT: return r.u32(&prop->iv);
    case MQTT_PROP_TYPE_VARIABLE_INT: return r.varint(&prop->iv);
    case MQTT_PROP_TYPE_STRING:
    case MQTT_PROP_TYPE_BINARY_DATA: return r.str(&prop->val);
    case MQTT_PROP_TYPE_STRING_PAIR: return r.str(&prop->key) && r.str(&prop->val);
    default: return false;
    }
}

// Reads an MQTT 5 property block and checks every property in it.
bool read_props(Reader& r, struct mg_mqtt_message* m, size_t body_start) {
    uint32_t n;
    if(!r.varint(&n) || n > r.left()) return false;
    m->props_start = body_start + r.pos;
    m->props_size = n;
    Reader pr = {r.p + r.pos, n, 0};
    struct mg_mqtt_prop prop;
    while(pr.left() > 0) {
        if(!read_prop(pr, &prop)) return false;
    }
    r.pos += n;
    return true;
}

// The tail of acknowledgements, DISCONNECT and AUTH in MQTT 5: an optional reason code, then
// optional properties.
bool read_reason_tail(Reader& r, struct mg_mqtt_message* m, size_t body_start) {
    if(r.left() == 0) return true;
    if(!r.byte(&m->ack)) return false;
    if(r.left() == 0) return true;
    return read_props(r, m, body_start) && r.left() == 0;
}

// The remaining length and the fixed header's size: MQTT_INCOMPLETE until they are in,
// MQTT_MALFORMED for a length of more than four bytes.
int fixed_header(const uint8_t* buf, size_t len, uint32_t* remaining, size_t* hdr) {
    *remaining = 0;
    for(size_t i = 0; i < 4; i++) {
        if(1 + i >= len) return MQTT_INCOMPLETE;
        uint8_t b = buf[1 + i];
        *remaining |= (uint32_t)(b & 0x7f) << (7 * i);
        if((b & 0x80) == 0) {
            *hdr = 2 + i;
            return MQTT_OK;
        }
    }
    return MQTT_MALFORMED;
}

}  // namespace

int mg_mqtt_prop_type(uint8_t id) {
    switch(id) {
    case MQTT_PROP_PAYLOAD_FORMAT_INDICATOR:
    case MQTT_PROP_REQUEST_PROBLEM_INFORMATION:
    case MQTT_PROP_REQUEST_RESPONSE_INFORMATION:
    case MQTT_PROP_MAXIMUM_QOS:
    case MQTT_PROP_RETAIN_AVAILABLE:
    case MQTT_PROP_WILDCARD_SUBSCRIPTION_AVAILABLE:
    case MQTT_PROP_SUBSCRIPTION_IDENTIFIER_AVAILABLE:
    case MQTT_PROP_SHARED_SUBSCRIPTION_AVAILABLE: return MQTT_PROP_TYPE_BYTE;
    case MQTT_PROP_SERVER_KEEP_ALIVE:
    case MQTT_PROP_RECEIVE_MAXIMUM:
    case MQTT_PROP_TOPIC_ALIAS_MAXIMUM:
    case MQTT_PROP_TOPIC_ALIAS: return MQTT_PROP_TYPE_SHORT;
    case MQTT_PROP_MESSAGE_EXPIRY_INTERVAL:
    case MQTT_PROP_SESSION_EXPIRY_INTERVAL:
    case MQTT_PROP_WILL_DELAY_INTERVAL:
    case MQTT_PROP_MAXIMUM_PACKET_SIZE: return MQTT_PROP_TYPE_INT;
    case MQTT_PROP_SUBSCRIPTION_IDENTIFIER: return MQTT_PROP_TYPE_VARIABLE_INT;
    case MQTT_PROP_CONTENT_TYPE:
    case MQTT_PROP_RESPONSE_TOPIC:
    case MQTT_PROP_ASSIGNED_CLIENT_IDENTIFIER:
    case MQTT_PROP_AUTHENTICATION_METHOD:
    case MQTT_PROP_RESPONSE_INFORMATION:
    case MQTT_PROP_SERVER_REFERENCE:
    case MQTT_PROP_REASON_STRING: return MQTT_PROP_TYPE_STRING;
    case MQTT_PROP_CORRELATION_DATA:
    case MQTT_PROP_AUTHENTICATION_DATA: return MQTT_PROP_TYPE_BINARY_DATA;
    case MQTT_PROP_USER_PROPERTY: return MQTT_PROP_TYPE_STRING_PAIR;
    default: return -1;
    }
}

int mg_mqtt_parse(const uint8_t* buf, size_t len, uint8_t version, struct mg_mqtt_message* m) {
    memset(m, 0, sizeof(*m));
    uint32_t remaining = 0;
    size_t hdr = 0;
    int head = fixed_header(buf, len, &remaining, &hdr);
    if(head != MQTT_OK) return head;
    if((size_t)remaining > MG_MQTT_MAX_PACKET - hdr) return MQTT_MALFORMED;
    if(len - hdr < remaining) return MQTT_INCOMPLETE;

    uint8_t cmd = buf[0] >> 4, flags = buf[0] & 0x0f;
    bool v5 = version == 5;
    m->cmd = cmd;
    m->dgram = mg_str_n(reinterpret_cast<const char*>(buf), hdr + remaining);
    Reader r = {buf + hdr, remaining, 0};
    uint8_t want_flags = (cmd == MQTT_CMD_PUBREL || cmd == MQTT_CMD_SUBSCRIBE || cmd == MQTT_CMD_UNSUBSCRIBE) ? 2 : 0;
    if(cmd != MQTT_CMD_PUBLISH && flags != want_flags) return MQTT_MALFORMED;

    switch(cmd) {
    case MQTT_CMD_CONNACK: {
        uint8_t ack_flags;
        if(!r.byte(&ack_flags) || !r.byte(&m->ack) || (ack_flags & 0xfe) != 0) return MQTT_MALFORMED;
        m->session_present = (ack_flags & 1) != 0;
        if(v5 && !read_props(r, m, hdr)) return MQTT_MALFORMED;
        return r.left() == 0 ? MQTT_OK : MQTT_MALFORMED;
    }
    case MQTT_CMD_PUBLISH: {
        m->qos = (flags >> 1) & 3;
        m->retain = (flags & 1) != 0;
        m->dup = (flags & 8) != 0;
        if(m->qos == 3 || !r.str(&m->topic)) return MQTT_MALFORMED;
        if(m->qos > 0 && (!r.u16(&m->id) || m->id == 0)) return MQTT_MALFORMED;
        if(v5 && !read_props(r, m, hdr)) return MQTT_MALFORMED;
        m->data = mg_str_n(reinterpret_cast<const char*>(r.p + r.pos), r.left());
        return MQTT_OK;
    }
    case MQTT_CMD_PUBACK:
    case MQTT_CMD_PUBREC:
    case MQTT_CMD_PUBREL:
    case MQTT_CMD_PUBCOMP:
        if(!r.u16(&m->id) || m->id == 0) return MQTT_MALFORMED;
        if(v5) return read_reason_tail(r, m, hdr) ? MQTT_OK : MQTT_MALFORMED;
        return r.left() == 0 ? MQTT_OK : MQTT_MALFORMED;
    case MQTT_CMD_SUBACK:
    case MQTT_CMD_UNSUBACK:
        if(!r.u16(&m->id) || m->id == 0) return MQTT_MALFORMED;
        if(v5 && !read_props(r, m, hdr)) return MQTT_MALFORMED;
        m->data = mg_str_n(reinterpret_cast<const char*>(r.p + r.pos), r.left());
        if(cmd == MQTT_CMD_SUBACK && m->data.len == 0) return MQTT_MALFORMED;
        return MQTT_OK;
    case MQTT_CMD_PINGREQ:
    case MQTT_CMD_PINGRESP: return remaining == 0 ? MQTT_OK : MQTT_MALFORMED;
    case MQTT_CMD_DISCONNECT:
        if(v5) return read_reason_tail(r, m, hdr) ? MQTT_OK : MQTT_MALFORMED;
        return remaining == 0 ? MQTT_OK : MQTT_MALFORMED;
    case MQTT_CMD_AUTH: return v5 && read_reason_tail(r, m, hdr) ? MQTT_OK : MQTT_MALFORMED;
    case MQTT_CMD_CONNECT:
    case MQTT_CMD_SUBSCRIBE:
    case MQTT_CMD_UNSUBSCRIBE:
        // A client's packets: a client only passes them on, undecoded.
        m->data = mg_str_n(reinterpret_cast<const char*>(r.p), remaining);
        return MQTT_OK;
    default: return MQTT_MALFORMED;
    }
}

size_t mg_mqtt_next_prop(struct mg_mqtt_message* m, struct mg_mqtt_prop* prop, size_t ofs) {
    if(m->props_size == 0 || ofs >= m->props_size || m->props_start > m->dgram.len ||
        m->props_size > m->dgram.len - m->props_start) {
        return 0;
    }
    Reader r = {reinterpret_cast<const uint8_t*>(m->dgram.buf) + m->props_start, m->props_size, ofs};
    if(!read_prop(r, prop)) return 0;
    return r.pos;
}

void mg_mqtt_login(struct mg_connection* c, const struct mg_mqtt_opts* opts) {
    MqttState* st = attach(c);
    if(st == nullptr) {
        mg_error(c, "OOM");
        return;
    }
    uint8_t version = opts->version == 0 ? 4 : opts->version;
    if(version != 4 && version != 5) {
        mg_error(c, "MQTT version %u not supported", version);
        return;
    }
    st->version = version;
    c->is_mqtt5 = version == 5;
    bool v5 = version == 5;
    // What we tell the broker we take is what we keep to; never more than the library's own cap.
    default_limits(&st->limits, opts->keepalive);
    st->own_receive_max = 0;
    st->clean_start = opts->clean;
    for(size_t i = 0; v5 && i < opts->num_props; i++) {
        const struct mg_mqtt_prop& p = opts->props[i];
        if(p.id == MQTT_PROP_MAXIMUM_PACKET_SIZE && p.iv > 0 && p.iv < MG_MQTT_MAX_PACKET) st->max_packet = p.iv;
        if(p.id == MQTT_PROP_RECEIVE_MAXIMUM) st->own_receive_max = (uint16_t)p.iv;
        // The broker's aliases are not kept, so none may be allowed.
        if(p.id == MQTT_PROP_TOPIC_ALIAS_MAXIMUM && p.iv > 0) {
            mg_error(c, "MQTT topic aliases from the broker are not taken");
            return;
        }
    }
    bool will = opts->topic.len > 0;
    bool pass = opts->pass.len > 0;
    // MQTT 3.1.1 allows a password only beside a user name, so an empty one goes with it.
    bool user = opts->user.len > 0 || (pass && !v5);
    uint8_t flags = (uint8_t)((opts->clean ? 0x02 : 0) | (user ? 0x80 : 0) | (pass ? 0x40 : 0));
    if(will) flags |= (uint8_t)(0x04 | (opts->qos & 3) << 3 | (opts->retain ? 0x20 : 0));
    bool ok = send_packet(c, MQTT_CMD_CONNECT << 4, [&](Out& o) {
        o.str(mg_str("MQTT"));
        o.byte(version);
        o.byte(flags);
        o.u16(opts->keepalive);
        if(v5) put_props(o, opts->props, opts->num_props);
        o.str(opts->client_id);
        if(will) {
            if(v5) put_props(o, opts->will_props, opts->num_will_props);
            o.str(opts->topic);
            o.str(opts->message);
        }
        if(user) o.str(opts->user);
        if(pass) o.str(opts->pass);
    });
    if(!ok) mg_error(c, "MQTT CONNECT cannot be built");
}

struct mg_connection* mg_mqtt_connect(struct mg_mgr* mgr, const char* url, const struct mg_mqtt_opts* opts,
    mg_event_handler_t fn, void* fn_data) {
    struct mg_connection* c = mg_connect(mgr, url, fn, fn_data);
    if(c == nullptr) return nullptr;
    if(attach(c) == nullptr) {
        mg_error(c, "OOM");
        return c;
    }
    if(opts != nullptr) mg_mqtt_login(c, opts);
    return c;
}

namespace {

// A PUBLISH of opts at qos (the broker's cap applied) with packet identifier id (0 at QoS 0).
std::function<void(Out&)> publish_body(const struct mg_mqtt_opts* opts, uint16_t id, bool v5) {
    return [opts, id, v5](Out& o) {
        o.str(opts->topic);
        if(id != 0) o.u16(id);
        if(v5) put_props(o, opts->props, opts->num_props);
        o.put(opts->message.buf, opts->message.len);
    };
}

uint8_t capped_qos(struct mg_connection* c, uint8_t qos) {
    MqttState* st = state_of(c);
    return st != nullptr && qos > st->limits.max_qos ? st->limits.max_qos : qos;
}

// What the broker said it does not take: a retained message where it keeps none, a topic alias
// beyond its maximum (it allows none unless it says so).
bool publish_allowed(struct mg_connection* c, const struct mg_mqtt_opts* opts) {
    MqttState* st = state_of(c);
    if(st == nullptr) return true;
    if(opts->retain && !st->limits.retain) return false;
    for(size_t i = 0; i < opts->num_props; i++) {
        const struct mg_mqtt_prop& p = opts->props[i];
        if(p.id == MQTT_PROP_TOPIC_ALIAS && (p.iv == 0 || p.iv > st->limits.topic_alias_max)) return false;
    }
    return true;
}

}  // namespace

size_t mg_mqtt_pub_size(struct mg_connection* c, const struct mg_mqtt_opts* opts) {
    if(opts->qos > 2 || opts->topic.len == 0) return 0;
    return measure(publish_body(opts, capped_qos(c, opts->qos) > 0 ? 1 : 0, version_of(c) == 5));
}

uint16_t mg_mqtt_pub(struct mg_connection* c, const struct mg_mqtt_opts* opts) {
    if(opts->qos > 2 || opts->topic.len == 0 || !publish_allowed(c, opts)) return 0;
    bool v5 = version_of(c) == 5;
    uint8_t qos = capped_qos(c, opts->qos);
    MqttState* st = state_of(c);
    // Checked before an identifier is taken: a packet the broker does not take costs none.
    size_t size = mg_mqtt_pub_size(c, opts);
    if(size == 0 || (st != nullptr && size > st->limits.max_packet)) return 0;
    uint16_t id = qos > 0 ? next_id(c) : 0;
    uint8_t header = (uint8_t)(MQTT_CMD_PUBLISH << 4 | qos << 1 | (opts->retain ? 1 : 0));
    if(id == 0 || st == nullptr) return send_packet(c, header, publish_body(opts, id, v5)) ? (id == 0 ? 1 : id) : 0;
    // Beyond the broker's Receive Maximum the packet waits, after its identifier, for an
    // acknowledgement to make room.
    if(st->out.count >= st->limits.receive_max) {
        size_t start = st->held.len;
        uint8_t prefix[2] = {(uint8_t)(id >> 8), (uint8_t)id};
        if(mg_iobuf_add(&st->held, start, prefix, 2) != 2) return 0;
        if(!send_packet(c, header, publish_body(opts, id, v5), &st->held)) {
            st->held.len = start;
            return 0;
        }
        return id;
    }
    if(!st->out.push({id})) return 0;
    if(!send_packet(c, header, publish_body(opts, id, v5))) {
        st->out.count--;
        return 0;
    }
    return id;
}

uint16_t mg_mqtt_sub(struct mg_connection* c, const struct mg_mqtt_opts* opts) {
    if(opts->qos > 2 || opts->topic.len == 0) return 0;
    bool v5 = version_of(c) == 5;
    MqttState* st = state_of(c);
    // What the broker said it does not offer: a filter with wildcards, a shared subscription, a
    // subscription identifier.
    if(st != nullptr) {
        bool wildcard = memchr(opts->topic.buf, '+', opts->topic.len) || memchr(opts->topic.buf, '#', opts->topic.len);
        bool shared = opts->topic.len >= 7 && memcmp(opts->topic.buf, "$share/", 7) == 0;
        if((wildcard && !st->limits.wildcard_sub) || (shared && !st->limits.shared_sub)) return 0;
        for(size_t i = 0; v5 && i < opts->num_props; i++) {
            if(opts->props[i].id == MQTT_PROP_SUBSCRIPTION_IDENTIFIER && !st->limits.sub_ids) return 0;
        }
    }
    uint16_t id = next_id(c);
    bool ok = send_packet(c, MQTT_CMD_SUBSCRIBE << 4 | 2, [&](Out& o) {
        o.u16(id);
        if(v5) put_props(o, opts->props, opts->num_props);
        o.str(opts->topic);
        o.byte(opts->qos);
    });
    return ok ? id : 0;
}

bool mg_mqtt_get_limits(struct mg_connection* c, struct mg_mqtt_limits* limits) {
    MqttState* st = state_of(c);
    if(st == nullptr) return false;
    *limits = st->limits;
    return true;
}

size_t mg_mqtt_held_size(struct mg_connection* c) {
    MqttState* st = state_of(c);
    return st == nullptr ? 0 : st->held.len;
}

uint32_t mg_mqtt_in_flight(struct mg_connection* c) {
    MqttState* st = state_of(c);
    return st == nullptr ? 0 : st->in_flight;
}

bool mg_mqtt_hold(struct mg_connection* c, const struct mg_mqtt_message* mm) {
    MqttState* st = state_of(c);
    if(st == nullptr || !st->delivering || mm->qos == 0 || mm->qos != st->delivering_qos || mm->id != st->delivering_id) {
        return false;
    }
    st->holding = true;
    return true;
}

void mg_mqtt_release(struct mg_connection* c, uint8_t qos, uint16_t id) {
    MqttState* st = state_of(c);
    if(st == nullptr) return;
    // Released while it is being delivered: not held after all.
    if(st->delivering && st->delivering_qos == qos && st->delivering_id == id) {
        st->holding = false;
        return;
    }
    if(qos == 1) {
        release_puback(c, st, id);
        return;
    }
    InAck* kept = qos == 2 ? st->pubcomps.find(id) : nullptr;
    if(kept == nullptr) return;
    bool answer = kept->rel_seen;
    st->pubcomps.erase((size_t)(kept - st->pubcomps.items));
    // Once the PUBREL has come the PUBCOMP goes now; until then the PUBREL is answered as it comes.
    if(answer) {
        send_ack(c, MQTT_CMD_PUBCOMP << 4, id);
        if(st->in_flight > 0) st->in_flight--;
    }
}

void mg_mqtt_ping(struct mg_connection* c) {
    static const uint8_t ping[2] = {MQTT_CMD_PINGREQ << 4, 0};
    const MqttState* st = state_of(c);
    if(st == nullptr || !st->failed) mg_send(c, ping, sizeof(ping));
}

void mg_mqtt_ping_within(struct mg_connection* c, uint64_t ms) {
    mg_mqtt_ping(c);
    MqttState* st = state_of(c);
    if(st == nullptr || st->pong_due != 0) return;
    st->pong_bound = ms;
    st->pong_due = mg_millis() + (ms == 0 ? 1 : ms);
}

void mg_mqtt_pong(struct mg_connection* c) {
    static const uint8_t pong[2] = {MQTT_CMD_PINGRESP << 4, 0};
    const MqttState* st = state_of(c);
    if(st == nullptr || !st->failed) mg_send(c, pong, sizeof(pong));
}

void mg_mqtt_disconnect(struct mg_connection* c, const struct mg_mqtt_opts* opts) {
    bool with_props = version_of(c) == 5 && opts != nullptr && opts->num_props > 0;
    send_packet(c, MQTT_CMD_DISCONNECT << 4, [&](Out& o) {
        if(with_props) {
            o.byte(0);
            put_props(o, opts->props, opts->num_props);
        }
    });
    c->is_draining = 1;
}
