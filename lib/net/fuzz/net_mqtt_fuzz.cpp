/* MQTT packets from the broker through the client's decoder and its handler on a connection
 * without a socket: every view the handler is given lies inside the receive buffer, and every
 * property the decoder let through can be walked, and only a packet over the announced limit is
 * skipped. The first byte picks the protocol version, the limit and where the bytes split. */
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

static void handler(struct mg_connection* c, int ev, void* ev_data) {
    if(ev == MG_EV_MQTT_DROP && *static_cast<uint32_t*>(ev_data) <= kLimit) abort();
    if(ev != MG_EV_MQTT_CMD && ev != MG_EV_MQTT_MSG) return;
    struct mg_mqtt_message* mm = static_cast<struct mg_mqtt_message*>(ev_data);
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
    for(size_t from = 0, to = split; from < size; from = to, to = size) {
        if(c->is_closing) break;
        mg_iobuf_add(&c->recv, c->recv.len, data + from, to - from);
        long n = (long)(to - from);
        mg_call(c, MG_EV_READ, &n);
    }
    mg_mgr_free(&mgr);
    return 0;
}
