/* MQTT packets from the broker through the client's decoder and its handler on a connection
 * without a socket: every view the handler is given lies inside the receive buffer, and every
 * property the decoder let through can be walked, and only a packet over the announced limit is
 * skipped; what is queued in answer keeps to the limits the broker's CONNACK states, also with
 * acknowledgements kept back and let go (messages whose payload begins with an odd byte) and our
 * own messages held for the broker's Receive Maximum. The first byte picks the protocol version,
 * the limit and where the bytes split. */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mongoose.h"

// The Maximum Packet Size announced when the first byte asks for one: small, so that packets
// over it are skipped.
constexpr uint32_t kLimit = 64;

static void check_view(struct mg_connection* c, struct mg_str s) {
    const char* b = reinterpret_cast<const char*>(c->recv.buf);
    if(s.len > 0 && (s.buf < b || s.buf + s.len > b + c->recv.len)) abort();
}

// Messages whose acknowledgement the handler keeps back, let go once the input has been read.
struct Held {
    uint8_t qos;
    uint16_t id;
};
static Held g_held[64];
static size_t g_held_count;

// Where what was queued once the CONNACK had stated the limits begins: the CONNECT before it
// went out while none were known.
static size_t g_since_connack;

// Nothing queued is larger than the broker's stated Maximum Packet Size.
static void check_sent(struct mg_connection* c) {
    struct mg_mqtt_limits limits;
    if(!mg_mqtt_get_limits(c, &limits)) abort();
    for(size_t at = g_since_connack; at < c->send.len;) {
        uint32_t remaining = 0;
        size_t hdr = 0;
        for(hdr = 1; hdr < 5 && at + hdr < c->send.len; hdr++) {
            remaining |= (uint32_t)(c->send.buf[at + hdr] & 0x7f) << (7 * (hdr - 1));
            if((c->send.buf[at + hdr] & 0x80) == 0) break;
        }
        size_t size = hdr + 1 + remaining;
        if(size > limits.max_packet || at + size > c->send.len) abort();
        at += size;
    }
}

static void handler(struct mg_connection* c, int ev, void* ev_data) {
    if(ev == MG_EV_MQTT_DROP && *static_cast<uint32_t*>(ev_data) <= kLimit) abort();
    if(ev == MG_EV_MQTT_OPEN) {
        g_since_connack = c->send.len;
        // Our own QoS 1 and 2 messages, beyond a small Receive Maximum the broker may state.
        for(int i = 0; i < 4; i++) {
            struct mg_mqtt_opts p;
            memset(&p, 0, sizeof(p));
            p.topic = mg_str("up/t");
            p.message = mg_str("0123456789012345678901234567890123456789");
            p.qos = (uint8_t)(1 + (i & 1));
            mg_mqtt_pub(c, &p);
        }
        check_sent(c);
    }
    if(ev != MG_EV_MQTT_CMD && ev != MG_EV_MQTT_MSG) return;
    struct mg_mqtt_message* mm = static_cast<struct mg_mqtt_message*>(ev_data);
    if(ev == MG_EV_MQTT_MSG && mm->data.len > 0 && (mm->data.buf[0] & 1) && g_held_count < 64 && mg_mqtt_hold(c, mm)) {
        g_held[g_held_count++] = {mm->qos, mm->id};
    }
    check_view(c, mm->dgram);
    check_view(c, mm->topic);
    check_view(c, mm->data);
    struct mg_mqtt_prop prop;
    size_t walked = 0;
    for(size_t ofs = mg_mqtt_next_prop(mm, &prop, 0); ofs > 0; ofs = mg_mqtt_next_prop(mm, &prop, ofs)) {
        check_view(c, prop.key);
        check_view(c, prop.val);
        if(ofs <= walked) abort();
        walked = ofs;
    }
    if(mm->props_size > 0 && walked != mm->props_size) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 1) return 0;
    uint8_t version = (data[0] & 1) ? 5 : 4;
    bool limited = (data[0] & 2) != 0;
    // The bytes come in two reads, split where the first byte says.
    size_t split = data[0] >> 2;
    data++;
    size--;
    struct mg_mqtt_message mm;
    if(mg_mqtt_parse(data, size, version, &mm) == MQTT_OK && mm.dgram.len > size) abort();
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    struct mg_connection* c = mg_mailbox_add(&mgr, handler, nullptr);
    struct mg_mqtt_opts opts;
    memset(&opts, 0, sizeof(opts));
    opts.version = version;
    opts.client_id = mg_str("fuzz");
    struct mg_mqtt_prop limit = {};
    limit.id = MQTT_PROP_MAXIMUM_PACKET_SIZE;
    limit.iv = kLimit;
    opts.props = &limit;
    opts.num_props = limited ? 1 : 0;
    mg_mqtt_login(c, &opts);
    if(split > size) split = size;
    g_held_count = 0;
    g_since_connack = 0;
    for(size_t from = 0, to = split; from < size; from = to, to = size) {
        if(c->is_closing) break;
        mg_iobuf_add(&c->recv, c->recv.len, data + from, to - from);
        long n = (long)(to - from);
        mg_call(c, MG_EV_READ, &n);
        check_sent(c);
    }
    for(size_t i = g_held_count; i > 0; i--) mg_mqtt_release(c, g_held[i - 1].qos, g_held[i - 1].id);
    check_sent(c);
    mg_mgr_free(&mgr);
    return 0;
}
