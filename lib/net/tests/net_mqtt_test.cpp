#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net_broker.h"
#include "net_mqtt_client.h"
#include "net_test_support.h"

namespace {

TEST(NetMqtt, PublishAndReceiveAtEachQosWithProperties) {
    net_test_clock_real();
    Broker broker;
    ASSERT_TRUE(broker.running());
    Client dev;
    struct mg_mqtt_opts o = connect_opts("dev-1");
    o.user = mg_str("DareVur device 0123");
    o.keepalive = 30;
    dev.connect(broker.url(), o);
    ASSERT_TRUE(dev.saw("open:0"));
    EXPECT_TRUE(broker.wait_log("as dev-1 (p5, c1, k30, u'DareVur device 0123')")) << broker.log();

    uint16_t sub_id = 0;
    dev.on_thread([&](struct mg_connection* c) {
        struct mg_mqtt_opts s;
        memset(&s, 0, sizeof(s));
        s.topic = mg_str("devices/0123/down/v1/#");
        s.qos = 2;
        sub_id = mg_mqtt_sub(c, &s);
    });
    ASSERT_NE(sub_id, 0);
    ASSERT_TRUE(dev.saw("cmd:9:" + std::to_string(sub_id) + ":2"));

    for(int qos = 0; qos <= 2; qos++) {
        SCOPED_TRACE("qos " + std::to_string(qos));
        std::string q = std::to_string(qos);
        // Device to peer, with the properties the cloud link sends.
        Subscriber sub(broker, "peer-sub-" + q, {"-t", "devices/0123/up/v1/#", "-q", q, "-C", "1", "-W", "30", "-F", "%t|%p|%q|%R|%D|%E|%P"});
        ASSERT_TRUE(sub.ready());
        uint16_t id = 0;
        dev.on_thread([&](struct mg_connection* c) {
            struct mg_mqtt_prop props[4] = {};
            props[0].id = MQTT_PROP_RESPONSE_TOPIC;
            props[0].val = mg_str("sessions/s1/up/v1/reply");
            props[1].id = MQTT_PROP_CORRELATION_DATA;
            props[2].id = MQTT_PROP_MESSAGE_EXPIRY_INTERVAL;
            props[2].iv = 45;
            props[3].id = MQTT_PROP_USER_PROPERTY;
            props[3].key = mg_str("k");
            props[3].val = mg_str("v");
            std::string corr = "corr-" + q;
            props[1].val = mg_str_n(corr.data(), corr.size());
            struct mg_mqtt_opts p;
            memset(&p, 0, sizeof(p));
            std::string topic = "devices/0123/up/v1/q" + q;
            std::string payload = "payload at " + q;
            p.topic = mg_str_n(topic.data(), topic.size());
            p.message = mg_str_n(payload.data(), payload.size());
            p.qos = (uint8_t)qos;
            p.props = props;
            p.num_props = 4;
            id = mg_mqtt_pub(c, &p);
        });
        ASSERT_NE(id, 0);
        EXPECT_EQ(sub.wait(), 0);
        EXPECT_EQ(sub.output(),
            "devices/0123/up/v1/q" + q + "|payload at " + q + "|" + q + "|sessions/s1/up/v1/reply|corr-" + q + "|45|k:v\n");
        if(qos == 1) {
            EXPECT_TRUE(dev.saw("cmd:4:" + std::to_string(id)));
        }
        if(qos == 2) {
            EXPECT_TRUE(dev.saw("cmd:5:" + std::to_string(id)));
            EXPECT_TRUE(dev.saw("cmd:7:" + std::to_string(id)));
        }

        // Peer to device.
        std::vector<std::string> pub = broker.client_args("mosquitto_pub", "peer-pub-" + q);
        pub.insert(pub.end(), {"-t", "devices/0123/down/v1/in", "-q", q, "-m", "to device " + q, "-D", "publish",
                                  "response-topic", "sessions/s1/up/v1/back", "-D", "publish", "correlation-data",
                                  "cd" + q, "-D", "publish", "message-expiry-interval", "60"});
        EXPECT_EQ(run_peer(pub), 0);
        ASSERT_TRUE(net_wait_for([&] { return dev.msg_count() == (size_t)qos + 1; }));
        std::lock_guard<std::mutex> g(dev.lock);
        const Msg& m = dev.msgs.back();
        EXPECT_EQ(m.topic, "devices/0123/down/v1/in");
        EXPECT_EQ(m.payload, "to device " + q);
        EXPECT_EQ(m.qos, qos);
        // The broker counts the expiry down as the message waits, so only its presence is sure.
        EXPECT_NE(m.props.find("R=sessions/s1/up/v1/back;"), std::string::npos) << m.props;
        EXPECT_NE(m.props.find("D=cd" + q + ";"), std::string::npos) << m.props;
        EXPECT_NE(m.props.find("E="), std::string::npos) << m.props;
    }
    // The broker's side of the device's acknowledgements: PUBACK at QoS 1, PUBREC then PUBCOMP
    // after its PUBREL at QoS 2.
    EXPECT_TRUE(broker.wait_log("Received PUBACK from dev-1"));
    EXPECT_TRUE(broker.wait_log("Received PUBREC from dev-1"));
    EXPECT_TRUE(broker.wait_log("Received PUBCOMP from dev-1"));
    EXPECT_TRUE(dev.saw_prefix("cmd:6:"));

    // Keep-alive ping, then a normal disconnect.
    dev.on_thread([](struct mg_connection* c) { mg_mqtt_ping(c); });
    EXPECT_TRUE(dev.saw("cmd:13:0"));
    dev.on_thread([](struct mg_connection* c) { mg_mqtt_disconnect(c, nullptr); });
    EXPECT_TRUE(dev.saw("close"));
    EXPECT_TRUE(broker.wait_log("Client dev-1 disconnected."));
}

TEST(NetMqtt, WillOnlyWhenTheClientGoesAwayUnannounced) {
    net_test_clock_real();
    Broker broker;
    ASSERT_TRUE(broker.running());
    Subscriber sub(broker, "will-watch", {"-t", "wills/#", "-C", "2", "-W", "30", "-q", "1", "-F", "%t|%p|%q|%R"});
    ASSERT_TRUE(sub.ready());
    for(bool polite : {true, false}) {
        Client dev;
        std::string id = polite ? "polite" : "abrupt";
        struct mg_mqtt_opts o = connect_opts(id.c_str());
        std::string topic = "wills/" + id;
        o.topic = mg_str_n(topic.data(), topic.size());
        o.message = mg_str("gone");
        o.qos = 1;
        struct mg_mqtt_prop will_props[1] = {};
        will_props[0].id = MQTT_PROP_RESPONSE_TOPIC;
        will_props[0].val = mg_str("sessions/s1/up/v1/status");
        o.will_props = will_props;
        o.num_will_props = 1;
        dev.connect(broker.url(), o);
        ASSERT_TRUE(dev.saw("open:0"));
        dev.on_thread([polite](struct mg_connection* c) {
            if(polite) mg_mqtt_disconnect(c, nullptr);
            else c->is_closing = 1;
        });
        ASSERT_TRUE(dev.saw("close"));
        ASSERT_TRUE(broker.wait_log("Client " + id + " "));
    }
    EXPECT_EQ(run_peer([&] {
        std::vector<std::string> a = broker.client_args("mosquitto_pub", "marker");
        a.insert(a.end(), {"-t", "wills/marker", "-m", "end", "-q", "1"});
        return a;
    }()), 0);
    EXPECT_EQ(sub.wait(), 0);
    // Only the connection that went away without DISCONNECT left its will.
    EXPECT_EQ(sub.output(), "wills/abrupt|gone|1|sessions/s1/up/v1/status\nwills/marker|end|1|\n");
}

TEST(NetMqtt, LoginRefusedAndBrokerGone) {
    net_test_clock_real();
    BrokerOptions bo;
    bo.password_user = "device";
    bo.password_pass = "s3cret";
    Broker broker(bo);
    ASSERT_TRUE(broker.running());
    {
        Client dev;
        struct mg_mqtt_opts o = connect_opts("wrong");
        o.user = mg_str("device");
        o.pass = mg_str("nope");
        dev.connect(broker.url(), o);
        // mosquitto answers a wrong password with MQTT 5 "not authorized".
        EXPECT_TRUE(dev.saw("open:135"));
        EXPECT_TRUE(dev.saw("close"));
    }
    Client dev;
    struct mg_mqtt_opts o = connect_opts("right");
    o.user = mg_str("device");
    o.pass = mg_str("s3cret");
    dev.connect(broker.url(), o);
    ASSERT_TRUE(dev.saw("open:0"));
    broker.stop();
    EXPECT_TRUE(dev.saw("close"));
}

// Bytes as a broker sends them, through the client's handler on a connection without a socket.
struct Fed {
    struct mg_mgr mgr;
    struct mg_connection* c;
    std::vector<std::string> seen;

    // max_packet and receive_max: what the CONNECT announces (0: none); clean: a clean start.
    explicit Fed(uint8_t version, uint32_t max_packet = 0, uint16_t receive_max = 0, bool clean = false) {
        mg_mgr_init(&mgr);
        c = mg_mailbox_add(&mgr, handler, this);
        struct mg_mqtt_opts o;
        memset(&o, 0, sizeof(o));
        o.version = version;
        o.clean = clean;
        o.keepalive = 60;
        struct mg_mqtt_prop limits[2] = {};
        size_t count = 0;
        if(max_packet > 0) {
            limits[count].id = MQTT_PROP_MAXIMUM_PACKET_SIZE;
            limits[count++].iv = max_packet;
        }
        if(receive_max > 0) {
            limits[count].id = MQTT_PROP_RECEIVE_MAXIMUM;
            limits[count++].iv = receive_max;
        }
        o.props = limits;
        o.num_props = count;
        mg_mqtt_login(c, &o);
        c->send.len = 0;
    }
    ~Fed() {
        mg_mgr_free(&mgr);
    }
    static void handler(struct mg_connection* c, int ev, void* ev_data) {
        Fed* self = static_cast<Fed*>(c->fn_data);
        struct mg_mqtt_message* mm = static_cast<struct mg_mqtt_message*>(ev_data);
        // A message whose payload begins "hold" keeps its acknowledgement back.
        if(ev == MG_EV_MQTT_MSG && mm->data.len >= 4 && memcmp(mm->data.buf, "hold", 4) == 0) {
            self->seen.push_back(mg_mqtt_hold(c, mm) ? "held" : "not held");
        }
        if(ev == MG_EV_MQTT_MSG) self->seen.push_back("msg:" + std::string(mm->data.buf, mm->data.len));
        if(ev == MG_EV_MQTT_CMD) self->seen.push_back("cmd:" + std::to_string(mm->cmd));
        if(ev == MG_EV_ERROR) self->seen.push_back(std::string("error:") + static_cast<const char*>(ev_data));
        if(ev == MG_EV_MQTT_DROP) self->seen.push_back("drop:" + std::to_string(*static_cast<uint32_t*>(ev_data)));
    }
    void feed(const std::string& bytes) {
        mg_iobuf_add(&c->recv, c->recv.len, bytes.data(), bytes.size());
        long n = (long)bytes.size();
        mg_call(c, MG_EV_READ, &n);
    }
    std::string sent() {
        std::string s(reinterpret_cast<char*>(c->send.buf), c->send.len);
        c->send.len = 0;
        return s;
    }
};

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for(int x : b) s += (char)x;
    return s;
}

TEST(NetMqtt, QosTwoDeliveredOnceAndAcknowledged) {
    Fed f(5);
    std::string pub = bytes({0x34, 9, 0, 1, 't', 0, 7, 0, 'a', 'b', 'c'});
    f.feed(pub);
    EXPECT_EQ(f.sent(), bytes({0x50, 2, 0, 7}));
    // The broker repeats it (DUP) before our PUBREC reached it: acknowledged, not delivered again.
    pub[0] = 0x3c;
    f.feed(pub);
    EXPECT_EQ(f.sent(), bytes({0x50, 2, 0, 7}));
    f.feed(bytes({0x62, 2, 0, 7}));
    EXPECT_EQ(f.sent(), bytes({0x70, 2, 0, 7}));
    // Released: the same identifier is a new message now.
    f.feed(pub);
    EXPECT_EQ(f.seen, (std::vector<std::string>{"cmd:3", "msg:abc", "cmd:3", "cmd:6", "cmd:3", "msg:abc"}));
    // Our own QoS 2 publication: PUBREC is answered with PUBREL, a refusing PUBREC is not.
    f.sent();
    f.feed(bytes({0x50, 2, 0, 9}));
    EXPECT_EQ(f.sent(), bytes({0x62, 2, 0, 9}));
    f.feed(bytes({0x50, 4, 0, 10, 0x87, 0}));
    EXPECT_EQ(f.sent(), "");
}

TEST(NetMqtt, DecoderRefusesWhatBreaksTheProtocol) {
    struct Case {
        const char* what;
        std::string in;
        uint8_t version;
        int want;
    };
    std::string big = bytes({0x30, 0x80, 0x80, 0x80, 0x01});  // 2 MiB announced, beyond the cap
    const Case cases[] = {
        {"length in five bytes", bytes({0x30, 0xff, 0xff, 0xff, 0xff, 0x01}), 5, MQTT_MALFORMED},
        {"length beyond the cap", big, 5, MQTT_MALFORMED},
        {"length not complete", bytes({0x30, 0xff}), 5, MQTT_INCOMPLETE},
        {"body not complete", bytes({0x30, 5, 0, 1, 't'}), 5, MQTT_INCOMPLETE},
        {"QoS 3", bytes({0x36, 5, 0, 1, 't', 0, 1}), 4, MQTT_MALFORMED},
        {"QoS 1 with identifier 0", bytes({0x32, 5, 0, 1, 't', 0, 0}), 4, MQTT_MALFORMED},
        {"topic past the end", bytes({0x30, 3, 0, 9, 't'}), 4, MQTT_MALFORMED},
        {"PUBREL without its flags", bytes({0x60, 2, 0, 1}), 4, MQTT_MALFORMED},
        {"PUBACK flags set", bytes({0x41, 2, 0, 1}), 4, MQTT_MALFORMED},
        {"unknown property", bytes({0x30, 5, 0, 1, 't', 2, 0x7f, 0}), 5, MQTT_MALFORMED},
        {"property past its block", bytes({0x30, 7, 0, 1, 't', 2, 0x02, 0, 0}), 5, MQTT_MALFORMED},
        {"property block past the packet", bytes({0x30, 4, 0, 1, 't', 9}), 5, MQTT_MALFORMED},
        {"CONNACK with extra bytes", bytes({0x20, 3, 0, 0, 0}), 4, MQTT_MALFORMED},
        {"SUBACK without codes", bytes({0x90, 2, 0, 1}), 4, MQTT_MALFORMED},
        {"PINGRESP with a body", bytes({0xd0, 1, 0}), 4, MQTT_MALFORMED},
        {"AUTH in MQTT 3.1.1", bytes({0xf0, 0}), 4, MQTT_MALFORMED},
        {"type 0", bytes({0x00, 0}), 4, MQTT_MALFORMED},
        {"MQTT 3.1.1 PUBLISH has no properties", bytes({0x30, 5, 0, 1, 't', 2, 0x7f}), 4, MQTT_OK},
        {"MQTT 5 PUBACK with reason and no properties", bytes({0x40, 3, 0, 1, 0x10}), 5, MQTT_OK},
    };
    for(const Case& k : cases) {
        struct mg_mqtt_message mm;
        EXPECT_EQ(mg_mqtt_parse(reinterpret_cast<const uint8_t*>(k.in.data()), k.in.size(), k.version, &mm), k.want)
            << k.what;
    }
}

// A PUBLISH of size bytes in all: topic "t", a packet identifier at QoS 1 and 2, no properties
// in MQTT 5, the payload filled with 'x'.
std::string publish(size_t size, int qos, uint16_t id, uint8_t version) {
    size_t fixed = size - 2 < 128 ? 2 : size - 3 < 16384 ? 3 : size - 4 < 2097152 ? 4 : 5;
    size_t remaining = size - fixed;
    std::string p(1, (char)(0x30 | qos << 1));
    for(size_t v = remaining;;) {
        uint8_t b = v & 0x7f;
        v >>= 7;
        p += (char)(v ? b | 0x80 : b);
        if(!v) break;
    }
    p += bytes({0, 1, 't'});
    if(qos > 0) p += bytes({id >> 8, id & 0xff});
    if(version == 5) p += bytes({0});
    p.resize(size, 'x');
    return p;
}

// A packet over the limit is skipped as it comes in, a piece at a time, never held whole; the
// connection goes on, and a QoS 1 or 2 message is refused so that the broker lets go of it.
TEST(NetMqtt, PacketOverTheLimitIsSkippedAndTheLinkGoesOn) {
    struct Case {
        const char* what;
        uint8_t version;
        uint32_t limit;
        size_t size;
        int qos;
        std::string answer;
    };
    const Case cases[] = {
        {"QoS 1 over the announced limit", 5, 64, 300, 1, bytes({0x40, 3, 0x12, 0x34, 0x83})},
        {"QoS 2 over the announced limit", 5, 64, 300, 2, bytes({0x50, 3, 0x12, 0x34, 0x83})},
        {"QoS 0 over the announced limit", 5, 64, 65, 0, ""},
        {"MQTT 3.1.1 over the library's cap", 4, 0, MG_MQTT_MAX_PACKET + 1, 1, bytes({0x40, 2, 0x12, 0x34})},
    };
    for(const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Fed f(k.version, k.limit);
        std::string big = publish(k.size, k.qos, 0x1234, k.version);
        // Byte by byte through the header, the topic and the identifier, then in large pieces.
        size_t at = 0, tail = big.size() - 10;
        for(; at < 12; at++) {
            f.feed(big.substr(at, 1));
            EXPECT_LE(f.c->recv.len, 5u) << at;
        }
        for(; at < tail; at += 65536) {
            f.feed(big.substr(at, std::min<size_t>(65536, tail - at)));
            EXPECT_EQ(f.c->recv.len, 0u);
        }
        std::string drop = "drop:" + std::to_string(k.size);
        EXPECT_EQ(f.seen, std::vector<std::string>{drop});
        EXPECT_EQ(f.sent(), "");
        // What follows is read as ever, also in the piece that ends the skipped packet; a packet
        // of the limit's size passes.
        std::string next = publish(k.limit ? k.limit : 20, 0, 0, k.version);
        size_t payload = next.size() - next.find('t') - 1 - (k.version == 5 ? 1 : 0);
        f.feed(big.substr(tail) + next);
        EXPECT_EQ(f.seen, (std::vector<std::string>{drop, "cmd:3", "msg:" + std::string(payload, 'x')}));
        EXPECT_EQ(f.sent(), k.answer);
        EXPECT_FALSE(f.c->is_closing);
    }
}

TEST(NetMqtt, DecodesPropertiesAndAcknowledgementReasons) {
    std::string pub = bytes({0x30, 0, 0, 3, 'a', '/', 'b', 0, 0x02, 0, 0, 0, 60, 0x08, 0, 2, 'r', 't', 0x09, 0, 2,
        'c', 'd', 0x26, 0, 1, 'k', 0, 1, 'v', 'x', 'y'});
    pub[1] = (char)(pub.size() - 2);
    pub[7] = (char)(pub.size() - 10);
    struct mg_mqtt_message mm;
    ASSERT_EQ(mg_mqtt_parse(reinterpret_cast<const uint8_t*>(pub.data()), pub.size(), 5, &mm), MQTT_OK);
    EXPECT_EQ(std::string(mm.topic.buf, mm.topic.len), "a/b");
    EXPECT_EQ(std::string(mm.data.buf, mm.data.len), "xy");
    EXPECT_EQ(props_text(&mm), "E=60;R=rt;D=cd;P=k:v;");
    std::string ack = bytes({0x40, 3, 0, 5, 0x10});
    ASSERT_EQ(mg_mqtt_parse(reinterpret_cast<const uint8_t*>(ack.data()), ack.size(), 5, &mm), MQTT_OK);
    EXPECT_EQ(mm.id, 5);
    EXPECT_EQ(mm.ack, 0x10);
    EXPECT_EQ(mm.props_size, 0u);
}

// An MQTT 5 CONNACK (accepted) with the given property bytes.
std::string connack(const std::string& props) {
    std::string body = bytes({0, 0}) + (char)props.size() + props;
    return std::string(1, (char)0x20) + (char)body.size() + body;
}

// A PUBLISH of ours as the test sends it: topic "t", the payload, QoS, optionally retained or
// with properties.
uint16_t pub(Fed& f, uint8_t qos, const std::string& payload, bool retain = false, struct mg_mqtt_prop* props = nullptr,
    size_t count = 0) {
    struct mg_mqtt_opts o;
    memset(&o, 0, sizeof(o));
    o.topic = mg_str("t");
    o.message = mg_str_n(payload.data(), payload.size());
    o.qos = qos;
    o.retain = retain;
    o.props = props;
    o.num_props = count;
    return mg_mqtt_pub(f.c, &o);
}

uint16_t sub(Fed& f, const char* filter, struct mg_mqtt_prop* props = nullptr, size_t count = 0) {
    struct mg_mqtt_opts o;
    memset(&o, 0, sizeof(o));
    o.topic = mg_str(filter);
    o.qos = 1;
    o.props = props;
    o.num_props = count;
    return mg_mqtt_sub(f.c, &o);
}

// The first bytes of each packet in sent: its type and flags, one byte per packet.
std::string headers_of(const std::string& sent) {
    std::string out;
    for(size_t at = 0; at < sent.size();) {
        struct mg_mqtt_message mm;
        if(mg_mqtt_parse(reinterpret_cast<const uint8_t*>(sent.data()) + at, sent.size() - at, 5, &mm) != MQTT_OK) break;
        out += sent[at];
        at += mm.dgram.len;
    }
    return out;
}

// What a client must not be sent ends the connection before it is delivered or acknowledged, and
// in MQTT 5 the broker hears the reason; a broker's DISCONNECT ends it once the owner has seen it.
TEST(NetMqtt, WhatABrokerMustNotSendEndsTheLink) {
    struct Case {
        const char* what;
        uint8_t version;
        bool clean;
        std::string in;
        std::string sent;  // what goes back to the broker
        std::string error;  // "" when the packet is taken
        bool closing;  // ended at once (no DISCONNECT of ours to send first)
    };
    const std::string no_session = bytes({0x20, 3, 0, 0, 0});
    const std::string session = bytes({0x20, 3, 1, 0, 0});
    // A QoS 1 PUBLISH on "t" (identifier 7) with Topic Alias 1, and one with an empty topic and it.
    const std::string aliased = bytes({0x32, 10, 0, 1, 't', 0, 7, 3, 0x23, 0, 1, 'x'});
    const std::string alias_only = bytes({0x32, 9, 0, 0, 0, 7, 3, 0x23, 0, 1, 'x'});
    const Case cases[] = {
        {"Session Present on a clean start", 5, true, session, bytes({0xe0, 2, 0x82, 0}),
            "error:MQTT Session Present on a clean start", false},
        {"Session Present on a clean start, MQTT 3.1.1", 4, true, bytes({0x20, 2, 1, 0}), "",
            "error:MQTT Session Present on a clean start", true},
        {"Session Present resuming a session", 5, false, session, "", "", false},
        {"no Session Present on a clean start", 5, true, no_session, "", "", false},
        {"a Topic Alias never allowed", 5, true, aliased, bytes({0xe0, 2, 0x94, 0}),
            "error:MQTT Topic Alias where none was allowed", false},
        {"an empty topic with a Topic Alias", 5, true, alias_only, bytes({0xe0, 2, 0x94, 0}),
            "error:MQTT Topic Alias where none was allowed", false},
        {"an empty topic alone", 5, true, bytes({0x30, 4, 0, 0, 0, 'x'}), bytes({0xe0, 2, 0x82, 0}),
            "error:MQTT PUBLISH without a topic", false},
        {"an empty topic alone, MQTT 3.1.1", 4, true, bytes({0x30, 3, 0, 0, 'x'}), "",
            "error:MQTT PUBLISH without a topic", true},
    };
    for(const Case& k : cases) {
        Fed f(k.version, 0, 0, k.clean);
        // What follows in the same read is taken only when the packet was.
        f.feed(k.in + (k.version == 5 ? bytes({0x30, 5, 0, 1, 't', 0, 'y'}) : bytes({0x30, 4, 0, 1, 't', 'y'})));
        EXPECT_EQ(f.sent(), k.sent) << k.what;
        const bool refused = !k.error.empty();
        /* After our DISCONNECT nothing more goes out while it drains: not even a ping. */
        mg_mqtt_ping(f.c);
        EXPECT_EQ(f.sent().empty(), refused) << k.what;
        EXPECT_EQ(std::count(f.seen.begin(), f.seen.end(), k.error), refused ? 1 : 0) << k.what;
        EXPECT_EQ(std::count(f.seen.begin(), f.seen.end(), "msg:y"), refused ? 0 : 1) << k.what;
        EXPECT_EQ(std::count(f.seen.begin(), f.seen.end(), "msg:x"), 0) << k.what;
        EXPECT_EQ((bool)f.c->is_closing, k.closing) << k.what;
        EXPECT_EQ((bool)f.c->is_draining, refused && !k.closing) << k.what;
    }

    // The broker's DISCONNECT, with a reason, a Reason String and a Server Reference: seen by the
    // owner, then nothing more is taken or sent.
    Fed f(5, 0, 0, true);
    f.feed(no_session);
    f.seen.clear();
    std::string disconnect = bytes({0xe0, 0, 0x9c, 0, 0x1f, 0, 4, 'm', 'o', 'v', 'e', 0x1c, 0, 3, 'h', ':', '1'});
    disconnect[1] = (char)(disconnect.size() - 2);
    disconnect[3] = (char)(disconnect.size() - 4);
    std::string seen_reason, seen_text, seen_reference;
    struct mg_mqtt_message mm;
    ASSERT_EQ(mg_mqtt_parse(reinterpret_cast<const uint8_t*>(disconnect.data()), disconnect.size(), 5, &mm), MQTT_OK);
    EXPECT_EQ(mm.ack, 0x9c);
    struct mg_mqtt_prop p;
    for(size_t ofs = mg_mqtt_next_prop(&mm, &p, 0); ofs > 0; ofs = mg_mqtt_next_prop(&mm, &p, ofs)) {
        if(p.id == MQTT_PROP_REASON_STRING) seen_text.assign(p.val.buf, p.val.len);
        if(p.id == MQTT_PROP_SERVER_REFERENCE) seen_reference.assign(p.val.buf, p.val.len);
    }
    EXPECT_EQ(seen_text, "move");
    EXPECT_EQ(seen_reference, "h:1");
    f.feed(disconnect + bytes({0x32, 6, 0, 1, 't', 0, 8, 0}));
    EXPECT_EQ(f.seen, (std::vector<std::string>{"cmd:14"}));
    EXPECT_EQ(f.sent(), "") << "no PUBACK for what came after it";
    EXPECT_TRUE(f.c->is_closing);

    // A CONNECT that would allow the broker's aliases is not sent: they would not be kept.
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    struct mg_connection* c = mg_mailbox_add(&mgr, Fed::handler, &f);
    struct mg_mqtt_prop allow = {};
    allow.id = MQTT_PROP_TOPIC_ALIAS_MAXIMUM;
    allow.iv = 4;
    struct mg_mqtt_opts o;
    memset(&o, 0, sizeof(o));
    o.version = 5;
    o.props = &allow;
    o.num_props = 1;
    f.seen.clear();
    mg_mqtt_login(c, &o);
    EXPECT_EQ(c->send.len, 0u);
    EXPECT_EQ(f.seen, (std::vector<std::string>{"error:MQTT topic aliases from the broker are not taken"}));
    mg_mgr_free(&mgr);
}

// What the broker's CONNACK states is what we keep to: no packet over its Maximum Packet Size,
// never more QoS 1 and 2 messages unacknowledged than its Receive Maximum (the rest wait and go in
// order), no QoS above its maximum, nothing it says it does not take; and until a CONNACK states
// otherwise, the protocol's defaults.
TEST(NetMqtt, TheBrokersStatedLimitsAreKeptAndObeyed) {
    {
        Fed f(5);
        struct mg_mqtt_limits l;
        ASSERT_TRUE(mg_mqtt_get_limits(f.c, &l));
        EXPECT_EQ(l.max_packet, 268435460u);
        EXPECT_EQ(l.receive_max, 65535);
        EXPECT_EQ(l.keepalive, 60) << "the CONNECT's own figure";
        EXPECT_EQ(l.max_qos, 2);
        EXPECT_TRUE(l.retain && l.wildcard_sub && l.sub_ids && l.shared_sub);
        f.feed(connack(""));
        for(int i = 0; i < 20; i++) EXPECT_NE(pub(f, 1, "m"), 0);
        EXPECT_EQ(headers_of(f.sent()), std::string(20, (char)0x32)) << "no Receive Maximum stated: 65535";
        EXPECT_NE(pub(f, 0, std::string(100000, 'x'), true), 0);
        EXPECT_NE(sub(f, "a/#"), 0);
    }
    Fed f(5);
    // Maximum Packet Size 64, Receive Maximum 2, Server Keep Alive 7, Maximum QoS 1, Retain
    // Available 0, Wildcard, Subscription Identifier and Shared Subscription Available 0.
    f.feed(connack(bytes({0x27, 0, 0, 0, 64, 0x21, 0, 2, 0x13, 0, 7, 0x24, 1, 0x25, 0, 0x28, 0, 0x29, 0, 0x2a, 0})));
    struct mg_mqtt_limits l;
    ASSERT_TRUE(mg_mqtt_get_limits(f.c, &l));
    EXPECT_EQ(l.max_packet, 64u);
    EXPECT_EQ(l.receive_max, 2);
    EXPECT_EQ(l.keepalive, 7);
    EXPECT_EQ(l.max_qos, 1);
    EXPECT_EQ(l.topic_alias_max, 0);
    EXPECT_FALSE(l.retain || l.wildcard_sub || l.sub_ids || l.shared_sub);

    // The packet limit: a PUBLISH of 64 bytes goes, one of 65 does not (and takes no identifier).
    struct mg_mqtt_opts o;
    memset(&o, 0, sizeof(o));
    o.topic = mg_str("t");
    std::string at_limit(64 - 2 - 3 - 1, 'x');
    o.message = mg_str_n(at_limit.data(), at_limit.size());
    EXPECT_EQ(mg_mqtt_pub_size(f.c, &o), 64u);
    EXPECT_EQ(pub(f, 0, at_limit), 1);
    EXPECT_EQ(f.sent().size(), 64u);
    EXPECT_EQ(pub(f, 0, at_limit + "x"), 0);
    EXPECT_EQ(f.sent(), "");

    // The QoS capped at 1; beyond two unacknowledged the PUBLISHes wait, QoS 0 passes them.
    uint16_t ids[4];
    for(uint16_t& id : ids) id = pub(f, 2, "q");
    for(uint16_t id : ids) EXPECT_NE(id, 0);
    EXPECT_EQ(pub(f, 0, "zero"), 1);
    EXPECT_EQ(headers_of(f.sent()), bytes({0x32, 0x32, 0x30}));
    EXPECT_GT(mg_mqtt_held_size(f.c), 0u);
    f.feed(bytes({0x40, 2, 0x7f, 0x7f}));  // not one of ours: nothing moves
    EXPECT_EQ(f.sent(), "");
    f.feed(bytes({0x40, 2, ids[0] >> 8, ids[0] & 0xff}));
    std::string third = f.sent();
    EXPECT_EQ(headers_of(third), bytes({0x32}));
    struct mg_mqtt_message mm;
    ASSERT_EQ(mg_mqtt_parse(reinterpret_cast<const uint8_t*>(third.data()), third.size(), 5, &mm), MQTT_OK);
    EXPECT_EQ(mm.id, ids[2]) << "held ones go in order";
    // A refusing PUBREC ends the exchange too and makes room.
    f.feed(bytes({0x50, 3, ids[1] >> 8, ids[1] & 0xff, 0x97}));
    EXPECT_EQ(headers_of(f.sent()), bytes({0x32}));
    EXPECT_EQ(mg_mqtt_held_size(f.c), 0u);

    // What the broker does not take is not sent.
    EXPECT_EQ(pub(f, 0, "r", true), 0) << "retained";
    struct mg_mqtt_prop alias = {};
    alias.id = MQTT_PROP_TOPIC_ALIAS;
    alias.iv = 1;
    EXPECT_EQ(pub(f, 0, "a", false, &alias, 1), 0) << "topic alias";
    EXPECT_EQ(sub(f, "a/#"), 0);
    EXPECT_EQ(sub(f, "a/+/b"), 0);
    EXPECT_EQ(sub(f, "$share/g/a"), 0);
    struct mg_mqtt_prop sub_id = {};
    sub_id.id = MQTT_PROP_SUBSCRIPTION_IDENTIFIER;
    sub_id.iv = 5;
    EXPECT_EQ(sub(f, "a/b", &sub_id, 1), 0);
    EXPECT_EQ(f.sent(), "");
    EXPECT_NE(sub(f, "a/b"), 0);
    EXPECT_EQ(headers_of(f.sent()), bytes({0x82}));
    EXPECT_FALSE(f.c->is_closing);

    // A second CONNACK would restate the limits under what is held (a Maximum Packet Size of 1,
    // then the held message sent past it): the link ends instead.
    for(uint16_t& id : ids) id = pub(f, 1, "held");
    EXPECT_GT(mg_mqtt_held_size(f.c), 0u);
    f.sent();
    f.feed(connack(bytes({0x27, 0, 0, 0, 1, 0x21, 0, 9})));
    EXPECT_TRUE(f.c->is_closing);
    EXPECT_EQ(f.sent(), "");
}

// A receiver may keep a message's acknowledgement back until it has dealt with it, so that the
// broker, which counts it against the Receive Maximum we announced, holds the next ones: PUBACKs
// still go in the order their messages came, a QoS 2 message's PUBREC goes at once and its PUBCOMP
// once released; a broker that sends beyond the announced maximum is still served, its messages
// counted and acknowledged like the rest.
TEST(NetMqtt, AcknowledgementsKeptBackAndTheReceiveMaximumWeAnnounced) {
    Fed f(5, 0, 3);
    f.feed(connack(""));
    f.feed(publish(12, 1, 1, 5).replace(8, 4, "hold") + publish(12, 1, 2, 5).replace(8, 4, "next"));
    EXPECT_EQ(f.sent(), "") << "the second PUBACK waits for the first";
    mg_mqtt_release(f.c, 1, 2);
    EXPECT_EQ(f.sent(), "") << "not held: released already, still behind the first";
    mg_mqtt_release(f.c, 1, 1);
    EXPECT_EQ(f.sent(), bytes({0x40, 2, 0, 1, 0x40, 2, 0, 2}));
    mg_mqtt_release(f.c, 1, 1);
    EXPECT_EQ(f.sent(), "") << "once only";

    // QoS 2, released after the PUBREL and before it.
    f.feed(publish(12, 2, 5, 5).replace(8, 4, "hold"));
    EXPECT_EQ(f.sent(), bytes({0x50, 2, 0, 5}));
    f.feed(bytes({0x62, 2, 0, 5}));
    EXPECT_EQ(f.sent(), "");
    mg_mqtt_release(f.c, 2, 5);
    EXPECT_EQ(f.sent(), bytes({0x70, 2, 0, 5}));
    f.feed(publish(12, 2, 6, 5).replace(8, 4, "hold"));
    mg_mqtt_release(f.c, 2, 6);
    EXPECT_EQ(f.sent(), bytes({0x50, 2, 0, 6}));
    f.feed(bytes({0x62, 2, 0, 6}));
    EXPECT_EQ(f.sent(), bytes({0x70, 2, 0, 6}));
    EXPECT_EQ(f.seen, (std::vector<std::string>{"cmd:2", "cmd:3", "held", "msg:hold", "cmd:3", "msg:next", "cmd:3",
                          "held", "msg:hold", "cmd:6", "cmd:3", "held", "msg:hold", "cmd:6"}));
    f.seen.clear();

    EXPECT_EQ(mg_mqtt_in_flight(f.c), 0u);

    // Three held: the broker's fourth is one too many, and is taken all the same.
    for(uint16_t id = 10; id < 13; id++) f.feed(publish(12, 1, id, 5).replace(8, 4, "hold"));
    EXPECT_EQ(mg_mqtt_in_flight(f.c), 3u);
    f.feed(publish(12, 2, 13, 5));
    EXPECT_EQ(f.seen.back(), "msg:xxxx");
    EXPECT_EQ(f.sent(), bytes({0x50, 2, 0, 13}));
    EXPECT_EQ(mg_mqtt_in_flight(f.c), 4u);
    f.feed(bytes({0x62, 2, 0, 13}));
    EXPECT_EQ(f.sent(), bytes({0x70, 2, 0, 13}));
    for(uint16_t id = 10; id < 13; id++) mg_mqtt_release(f.c, 1, id);
    EXPECT_EQ(f.sent(), bytes({0x40, 2, 0, 10, 0x40, 2, 0, 11, 0x40, 2, 0, 12}));
    EXPECT_EQ(mg_mqtt_in_flight(f.c), 0u);
    EXPECT_FALSE(f.c->is_draining || f.c->is_closing);
    // QoS 0 is outside the count; and nothing is held outside a delivery.
    Fed g(5, 0, 1);
    g.feed(connack("") + publish(12, 1, 1, 5).replace(8, 4, "hold") + publish(12, 0, 0, 5).replace(6, 4, "hold"));
    EXPECT_EQ(g.seen, (std::vector<std::string>{"cmd:2", "cmd:3", "held", "msg:hold", "cmd:3", "not held", "msg:holdxx"}));
    struct mg_mqtt_message outside = {};
    outside.qos = 1;
    outside.id = 1;
    EXPECT_FALSE(mg_mqtt_hold(g.c, &outside));
    EXPECT_FALSE(g.c->is_draining);
}

}  // namespace

namespace {

// A ping answered in time keeps the connection; one the peer leaves unanswered past the bound
// fails it, as a broker that vanished without closing (a half-open connection) would.
TEST(NetMqtt, PingWithinABoundNoticesASilentPeer) {
    net_test_clock_real();
    {
        Broker broker;
        ASSERT_TRUE(broker.running());
        Client dev;
        dev.connect(broker.url(), connect_opts("pinger"));
        ASSERT_TRUE(dev.saw("open:0"));
        dev.on_thread([](struct mg_connection* c) { mg_mqtt_ping_within(c, 2000); });
        ASSERT_TRUE(dev.saw("cmd:13:0"));
        EXPECT_FALSE(dev.saw_prefix("error"));
    }
    net_test_clock_set(1000);
    uint16_t port = 0;
    int listener = net_tcp_listen(&port);
    ASSERT_GE(listener, 0);
    Client dev;
    dev.connect("mqtt://127.0.0.1:" + std::to_string(port), connect_opts("silent"));
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(net_wait_for([&] {
        bool up = false;
        dev.on_thread([&](struct mg_connection* c) { up = !c->is_connecting && c->send.len == 0; });
        return up;
    }));
    dev.on_thread([](struct mg_connection* c) {
        mg_mqtt_ping_within(c, 30000);
        mg_mqtt_ping_within(c, 90000);
    });
    net_test_clock_set(30999);
    dev.on_thread([](struct mg_connection*) {});
    EXPECT_FALSE(dev.saw_prefix("error"));
    net_test_clock_set(31000);
    EXPECT_TRUE(dev.saw("error:MQTT no PINGRESP within 30000 ms"));
    EXPECT_TRUE(dev.saw("close"));
    close(peer);
    close(listener);
    net_test_clock_real();
}

// The Maximum Packet Size the CONNECT announces: mosquitto keeps a larger message from us, and a
// peer that sends one anyway has it skipped without it ever being held whole.
TEST(NetMqtt, MaximumPacketSizeKeptByTheBrokerAndByUs) {
    net_test_clock_real();
    struct mg_mqtt_prop limit = {};
    limit.id = MQTT_PROP_MAXIMUM_PACKET_SIZE;
    limit.iv = 65536;
    {
        Broker broker;
        ASSERT_TRUE(broker.running());
        Client dev;
        struct mg_mqtt_opts o = connect_opts("limited");
        o.props = &limit;
        o.num_props = 1;
        dev.connect(broker.url(), o);
        ASSERT_TRUE(dev.saw("open:0"));
        ASSERT_TRUE(dev.subscribe("in", 1));
        for(const std::string& message : {std::string(70000, 'b'), std::string("small")}) {
            std::vector<std::string> pub = broker.client_args("mosquitto_pub", "big-pub");
            pub.insert(pub.end(), {"-t", "in", "-q", "1", "-m", message});
            EXPECT_EQ(run_peer(pub), 0);
        }
        ASSERT_TRUE(net_wait_for([&] { return dev.msg_count() > 0; }));
        std::lock_guard<std::mutex> g(dev.lock);
        EXPECT_EQ(dev.msgs.size(), 1u);
        EXPECT_EQ(dev.msgs[0].payload, "small");
        EXPECT_EQ(std::count(dev.events.begin(), dev.events.end(), "close"), 0);
    }
    uint16_t port = 0;
    int listener = net_tcp_listen(&port);
    ASSERT_GE(listener, 0);
    Client dev;
    struct mg_mqtt_opts o = connect_opts("limited");
    o.props = &limit;
    o.num_props = 1;
    dev.connect("mqtt://127.0.0.1:" + std::to_string(port), o);
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    char connect[256];
    ssize_t n = recv(peer, connect, sizeof(connect), 0);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(connect, (size_t)n).find(bytes({MQTT_PROP_MAXIMUM_PACKET_SIZE, 0, 1, 0, 0})), std::string::npos);
    ASSERT_TRUE(net_send_all(peer, bytes({0x20, 3, 0, 0, 0})));
    ASSERT_TRUE(dev.saw("open:0"));
    const size_t big = 3 * 1024 * 1024;
    ASSERT_TRUE(net_send_all(peer, publish(big, 1, 77, 5) + publish(40, 0, 0, 5)));
    ASSERT_TRUE(net_wait_for([&] { return dev.msg_count() > 0; }));
    EXPECT_TRUE(dev.saw("drop:" + std::to_string(big)));
    char ack[16];
    n = recv(peer, ack, sizeof(ack), 0);
    EXPECT_EQ(std::string(ack, n > 0 ? (size_t)n : 0), bytes({0x40, 3, 0, 77, 0x83}));
    size_t held = 0;
    dev.on_thread([&](struct mg_connection* c) { held = c->recv.size; });
    EXPECT_LE(held, 65536u);
    EXPECT_FALSE(dev.saw_prefix("close"));
    close(peer);
    close(listener);
}

} // namespace

namespace {

// mosquitto with limits set states them in its CONNACK, and a client that keeps to them keeps
// its link: the keep-alive it asks for, no packet over its size (mosquitto drops the link for
// one), never more than one QoS 1 message unacknowledged (it refuses what comes beyond with
// "quota exceeded", and the message is lost).
TEST(NetMqtt, MosquittoWithLimitsSetIsObeyed) {
    net_test_clock_real();
    BrokerOptions bo;
    bo.extra_conf = "max_packet_size 512\nmax_keepalive 10\nmax_inflight_messages 1\nmax_qos 1\n";
    Broker broker(bo);
    ASSERT_TRUE(broker.running()) << broker.log();
    Subscriber sub(broker, "limits-watch", {"-t", "limited/#", "-q", "2", "-C", "6", "-W", "30", "-F", "%t|%q|%p"});
    ASSERT_TRUE(sub.ready());
    Client dev;
    dev.connect(broker.url(), connect_opts("limited-dev"));
    ASSERT_TRUE(dev.saw("open:0"));
    struct mg_mqtt_limits limits = {};
    dev.on_thread([&](struct mg_connection* c) { mg_mqtt_get_limits(c, &limits); });
    EXPECT_EQ(limits.max_packet, 512u);
    EXPECT_EQ(limits.keepalive, 10);
    EXPECT_EQ(limits.receive_max, 1);
    EXPECT_EQ(limits.max_qos, 1);

    std::vector<uint16_t> ids;
    dev.on_thread([&](struct mg_connection* c) {
        auto send = [&](const std::string& topic, const std::string& payload, uint8_t qos) {
            struct mg_mqtt_opts p;
            memset(&p, 0, sizeof(p));
            p.topic = mg_str_n(topic.data(), topic.size());
            p.message = mg_str_n(payload.data(), payload.size());
            p.qos = qos;
            ids.push_back(mg_mqtt_pub(c, &p));
        };
        send("limited/big", std::string(600, 'b'), 1);
        for(int i = 0; i < 4; i++) send("limited/" + std::to_string(i), "m" + std::to_string(i), 1);
        send("limited/two", "at QoS 1", 2);
        send("limited/zero", "z", 0);
    });
    ASSERT_EQ(ids.size(), 7u);
    EXPECT_EQ(ids[0], 0) << "over the broker's packet size";
    for(size_t i = 1; i < 7; i++) EXPECT_NE(ids[i], 0) << i;
    EXPECT_EQ(sub.wait(), 0) << sub.output() << broker.log().substr(broker.log().size() > 3000 ? broker.log().size() - 3000 : 0);
    // QoS 0 is outside the quota and may come first; the others in turn, at QoS 1 at most.
    std::string out = sub.output();
    ASSERT_NE(out.find("limited/zero|0|z\n"), std::string::npos) << out;
    out.erase(out.find("limited/zero|0|z\n"), strlen("limited/zero|0|z\n"));
    EXPECT_EQ(out, "limited/0|1|m0\nlimited/1|1|m1\nlimited/2|1|m2\nlimited/3|1|m3\nlimited/two|1|at QoS 1\n");
    EXPECT_FALSE(dev.saw_prefix("cmd:4:" + std::to_string(ids[1]) + ":")) << "a refused PUBACK";
    EXPECT_FALSE(dev.saw_prefix("close"));
    EXPECT_EQ(broker.log().find("exceeded"), std::string::npos);
}

} // namespace
