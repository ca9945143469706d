#pragma once
// MQTT 3.1.1 and 5 client on the manager's thread: CONNECT, PUBLISH at QoS 0, 1 and 2 with their
// acknowledgements, SUBSCRIBE, ping and DISCONNECT, MQTT 5 properties. Keep-alive pings are the
// owner's to send (mg_mqtt_ping, mg_mqtt_ping_within with a bounded wait for the answer); the
// keep-alive figure only tells the broker what to expect.

#include "mg_core.h"

enum {
    MQTT_CMD_CONNECT = 1,
    MQTT_CMD_CONNACK = 2,
    MQTT_CMD_PUBLISH = 3,
    MQTT_CMD_PUBACK = 4,
    MQTT_CMD_PUBREC = 5,
    MQTT_CMD_PUBREL = 6,
    MQTT_CMD_PUBCOMP = 7,
    MQTT_CMD_SUBSCRIBE = 8,
    MQTT_CMD_SUBACK = 9,
    MQTT_CMD_UNSUBSCRIBE = 10,
    MQTT_CMD_UNSUBACK = 11,
    MQTT_CMD_PINGREQ = 12,
    MQTT_CMD_PINGRESP = 13,
    MQTT_CMD_DISCONNECT = 14,
    MQTT_CMD_AUTH = 15,
};

// MQTT 5 property identifiers.
enum {
    MQTT_PROP_PAYLOAD_FORMAT_INDICATOR = 0x01,
    MQTT_PROP_MESSAGE_EXPIRY_INTERVAL = 0x02,
    MQTT_PROP_CONTENT_TYPE = 0x03,
    MQTT_PROP_RESPONSE_TOPIC = 0x08,
    MQTT_PROP_CORRELATION_DATA = 0x09,
    MQTT_PROP_SUBSCRIPTION_IDENTIFIER = 0x0B,
    MQTT_PROP_SESSION_EXPIRY_INTERVAL = 0x11,
    MQTT_PROP_ASSIGNED_CLIENT_IDENTIFIER = 0x12,
    MQTT_PROP_SERVER_KEEP_ALIVE = 0x13,
    MQTT_PROP_AUTHENTICATION_METHOD = 0x15,
    MQTT_PROP_AUTHENTICATION_DATA = 0x16,
    MQTT_PROP_REQUEST_PROBLEM_INFORMATION = 0x17,
    MQTT_PROP_WILL_DELAY_INTERVAL = 0x18,
    MQTT_PROP_REQUEST_RESPONSE_INFORMATION = 0x19,
    MQTT_PROP_RESPONSE_INFORMATION = 0x1A,
    MQTT_PROP_SERVER_REFERENCE = 0x1C,
    MQTT_PROP_REASON_STRING = 0x1F,
    MQTT_PROP_RECEIVE_MAXIMUM = 0x21,
    MQTT_PROP_TOPIC_ALIAS_MAXIMUM = 0x22,
    MQTT_PROP_TOPIC_ALIAS = 0x23,
    MQTT_PROP_MAXIMUM_QOS = 0x24,
    MQTT_PROP_RETAIN_AVAILABLE = 0x25,
    MQTT_PROP_USER_PROPERTY = 0x26,
    MQTT_PROP_MAXIMUM_PACKET_SIZE = 0x27,
    MQTT_PROP_WILDCARD_SUBSCRIPTION_AVAILABLE = 0x28,
    MQTT_PROP_SUBSCRIPTION_IDENTIFIER_AVAILABLE = 0x29,
    MQTT_PROP_SHARED_SUBSCRIPTION_AVAILABLE = 0x2A,
};

// How a property's value is held: integers in iv, texts and binary data in val, a user
// property's name in key and its value in val.
enum {
    MQTT_PROP_TYPE_BYTE,
    MQTT_PROP_TYPE_SHORT,
    MQTT_PROP_TYPE_INT,
    MQTT_PROP_TYPE_VARIABLE_INT,
    MQTT_PROP_TYPE_STRING,
    MQTT_PROP_TYPE_BINARY_DATA,
    MQTT_PROP_TYPE_STRING_PAIR,
};
// The type of a property identifier, or -1 for one MQTT 5 does not define.
int mg_mqtt_prop_type(uint8_t id);

struct mg_mqtt_prop {
    uint8_t id;
    uint32_t iv;
    struct mg_str key;
    struct mg_str val;
};

// What to send. For mg_mqtt_connect / mg_mqtt_login, topic, message, qos, retain and will_props
// describe the will (no will while topic is empty); for mg_mqtt_pub and mg_mqtt_sub they are the
// message and the subscription. props go into the packet being sent (MQTT 5 only).
struct mg_mqtt_opts {
    struct mg_str user;
    struct mg_str pass;  // sent when not empty
    struct mg_str client_id;
    struct mg_str topic;
    struct mg_str message;
    uint8_t qos;
    uint8_t version;  // 4 (MQTT 3.1.1) or 5; 0 means 4
    uint16_t keepalive;  // seconds; 0: the broker expects no pings
    bool retain;
    bool clean;
    struct mg_mqtt_prop* props;
    size_t num_props;
    struct mg_mqtt_prop* will_props;
    size_t num_will_props;
};

// A received packet, views into the connection's receive buffer valid during the event only.
struct mg_mqtt_message {
    struct mg_str topic;  // PUBLISH
    struct mg_str data;  // PUBLISH: the payload; SUBACK and UNSUBACK: one reason code per topic
    struct mg_str dgram;  // the whole packet
    uint16_t id;  // packet identifier, 0 for packets without one
    uint8_t cmd;  // MQTT_CMD_*
    uint8_t qos;  // PUBLISH
    uint8_t ack;  // CONNACK: the return / reason code; PUBACK, PUBREC, PUBREL, PUBCOMP, DISCONNECT,
                  // AUTH: the reason code (0 when the packet leaves it out)
    bool retain;  // PUBLISH
    bool dup;  // PUBLISH
    bool session_present;  // CONNACK: the broker resumed a session it held for the client
    size_t props_start;  // offset of the properties in dgram (after their length)
    size_t props_size;  // 0: none
};

// The largest packet accepted from a peer (fixed header included), or the Maximum Packet Size the
// CONNECT announced when that is smaller. A larger packet is skipped as its bytes arrive (never
// buffered), reported once as MG_EV_MQTT_DROP, and the connection goes on; a skipped PUBLISH at
// QoS 1 or 2 is refused (PUBACK or PUBREC with reason 0x83 in MQTT 5).
#define MG_MQTT_MAX_PACKET (1024UL * 1024UL)

enum { MQTT_OK, MQTT_INCOMPLETE, MQTT_MALFORMED };
// Decodes the packet at the head of buf: MQTT_OK with m filled in (m->dgram.len is its length),
// MQTT_INCOMPLETE while more bytes are needed, MQTT_MALFORMED for a packet that breaks the
// protocol or exceeds MG_MQTT_MAX_PACKET (a connection skips those before decoding).
int mg_mqtt_parse(const uint8_t* buf, size_t len, uint8_t version, struct mg_mqtt_message* m);
// The property at ofs of m's properties (start with 0); returns the offset of the next one, or 0
// when there is none left.
size_t mg_mqtt_next_prop(struct mg_mqtt_message* m, struct mg_mqtt_prop* prop, size_t ofs);

// Connects (like mg_connect) and, with opts, queues the CONNECT at once; it leaves once the TCP
// connection (and a TLS handshake started from MG_EV_CONNECT) is up. Every received packet comes
// as MG_EV_MQTT_CMD, then a CONNACK as MG_EV_MQTT_OPEN (int* code) and a PUBLISH as
// MG_EV_MQTT_MSG. Acknowledgements are answered here: PUBACK to a QoS 1 PUBLISH, PUBREC and
// PUBCOMP for QoS 2 (a repeated QoS 2 PUBLISH is delivered once), PUBREL to a PUBREC. A PINGREQ
// from the broker is left to the owner (mg_mqtt_pong). A malformed packet closes the connection;
// one over the size limit is skipped (MG_MQTT_MAX_PACKET). The broker's DISCONNECT closes it once
// the owner has seen it as MG_EV_MQTT_CMD (reason in ack, Reason String and Server Reference among
// its properties). A broker that breaks the protocol's rules for what a client receives (Session
// Present on a clean start, a Topic Alias, a PUBLISH without a topic) is neither delivered nor
// acknowledged: MG_EV_ERROR says which, and in MQTT 5 a DISCONNECT with the reason (0x82 protocol
// error, 0x94 Topic Alias invalid) goes before the connection ends.
struct mg_connection* mg_mqtt_connect(struct mg_mgr* mgr, const char* url, const struct mg_mqtt_opts* opts,
    mg_event_handler_t fn, void* fn_data);
// Queues a CONNECT on c (and remembers its protocol version for decoding, the Maximum Packet
// Size among its MQTT 5 properties as the connection's limit, and its Receive Maximum: a broker
// that sends more QoS 1 and 2 messages unacknowledged at once is logged once and still served,
// as ending the connection would lose every message it holds). The broker's topic aliases are not
// kept: a Topic Alias Maximum above 0 among the properties fails the connection (MG_EV_ERROR).
void mg_mqtt_login(struct mg_connection* c, const struct mg_mqtt_opts* opts);
// What the broker's CONNACK stated it takes (MQTT 5), kept for the connection and obeyed by the
// calls below; the protocol's defaults until the CONNACK has come, and for MQTT 3.1.1.
struct mg_mqtt_limits {
    uint32_t max_packet;  // the largest packet it takes, fixed header included
    uint16_t receive_max;  // our QoS 1 and 2 PUBLISHes it takes unacknowledged at once
    uint16_t topic_alias_max;  // 0: no topic aliases
    uint16_t keepalive;  // seconds within which it expects a packet: its Server Keep Alive, else
                         // the CONNECT's figure (0: none)
    uint8_t max_qos;
    bool retain;  // it keeps retained messages
    bool wildcard_sub;  // it takes filters with wildcards
    bool sub_ids;  // it takes subscription identifiers
    bool shared_sub;  // it takes shared subscriptions ("$share/...")
};
// False (limits untouched) when c is no MQTT connection.
bool mg_mqtt_get_limits(struct mg_connection* c, struct mg_mqtt_limits* limits);
// Queues a PUBLISH; returns non-zero when queued: at QoS 1 and 2 its packet identifier (the one
// its PUBACK or PUBCOMP carries), 1 at QoS 0. The QoS is lowered to the broker's Maximum QoS. At
// QoS 1 and 2, once as many as the broker's Receive Maximum wait for their acknowledgement, the
// packet is held back (mg_mqtt_held_size) and goes out, in order, when one is acknowledged. 0 when
// it cannot be built (no topic, a QoS above 2, a topic too long, the heap exhausted) or the broker
// does not take it: larger than its Maximum Packet Size (mg_mqtt_pub_size), retained where it
// keeps none, a topic alias beyond its maximum.
uint16_t mg_mqtt_pub(struct mg_connection* c, const struct mg_mqtt_opts* opts);
// The size of the PUBLISH mg_mqtt_pub would send for opts, fixed header included (0 when it cannot
// be built): more than the broker's max_packet is never sent.
size_t mg_mqtt_pub_size(struct mg_connection* c, const struct mg_mqtt_opts* opts);
// About the bytes of the PUBLISHes held back for the broker's Receive Maximum.
size_t mg_mqtt_held_size(struct mg_connection* c);
// Queues a SUBSCRIBE of opts->topic at opts->qos; returns its packet identifier. 0 on failure,
// also for what the broker said it does not offer: a filter with wildcards, a shared
// subscription, a subscription identifier, a packet over its limit.
uint16_t mg_mqtt_sub(struct mg_connection* c, const struct mg_mqtt_opts* opts);
// Only while MG_EV_MQTT_MSG delivers mm (QoS 1 or 2): keeps its acknowledgement back until
// mg_mqtt_release, so that the broker counts it against the Receive Maximum the CONNECT announced
// and holds its further messages once as many are unacknowledged: a receiver that cannot take
// more yet is not sent more. QoS 1: the PUBACK (PUBACKs go in the order the messages came, so a
// later one waits for it); QoS 2: the PUBCOMP that answers the broker's PUBREL (the PUBREC goes at
// once). False for a QoS 0 message or outside its delivery.
bool mg_mqtt_hold(struct mg_connection* c, const struct mg_mqtt_message* mm);
// Lets the acknowledgement of the held message go (while it is still being delivered: it is not
// held after all); one not held (any more) is ignored.
void mg_mqtt_release(struct mg_connection* c, uint8_t qos, uint16_t id);
// The broker's QoS 1 and 2 messages whose PUBACK or PUBCOMP has not gone yet (held, or waiting
// for their PUBREL).
uint32_t mg_mqtt_in_flight(struct mg_connection* c);
void mg_mqtt_ping(struct mg_connection* c);
// Sends a PINGREQ and expects the PINGRESP within ms: without one by then the connection fails
// (MG_EV_ERROR "MQTT no PINGRESP within ... ms", then MG_EV_CLOSE), so a broker that went away
// without closing (a half-open connection) is noticed. A ping sent while one is awaited keeps the
// earlier deadline.
void mg_mqtt_ping_within(struct mg_connection* c, uint64_t ms);
void mg_mqtt_pong(struct mg_connection* c);
// Queues a DISCONNECT (normal: the broker drops the will) with opts' properties (opts may be NULL)
// and drains the connection.
void mg_mqtt_disconnect(struct mg_connection* c, const struct mg_mqtt_opts* opts);
