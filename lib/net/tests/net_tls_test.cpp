/*
 * Runs the library's TLS client against real peers: an MQTT broker that asks for client
 * certificates, and a small Python server. The first test goes through the ways of giving the
 * client its identity and then sends messages of very different sizes, the second breaks one part
 * of the setup at a time, and the third compares what was negotiated and echoed byte for byte.
 * Certificates and keys come from files the broker fixture provides, and the options only point
 * into strings held by the test, so those strings have to outlive the connection. Events are
 * recorded under a lock and checked from the test's own thread.
 */
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "net_broker.h"
#include "net_mqtt_client.h"
#include "net_test_support.h"

namespace {

// Stands in for the board's key store: signs with a key the adapter never sees.
struct KeyStore {
    gnutls_privkey_t key = nullptr;
    // Atomic because the signing callback and the test's checks can run on different threads.
    std::atomic<int> calls{0};
    std::atomic<size_t> digest_len{0};

    explicit KeyStore(const std::string& pem) {
        gnutls_privkey_init(&key);
        // The datum only points into pem, and the C interface wants a non-const pointer; the
        // import reads the text without changing it. No password is passed, so the key must be
        // unencrypted.
        gnutls_datum_t d = {reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())), (unsigned)pem.size()};
        gnutls_privkey_import_x509_raw(key, &d, GNUTLS_X509_FMT_PEM, nullptr, 0);
    }
    ~KeyStore() {
        gnutls_privkey_deinit(key);
    }
    // Static so that it fits a plain function pointer, with the store passed back through arg. On
    // entry *sig_len is the room in sig; on success it becomes the length written. False means
    // that signing failed or the signature did not fit.
    static bool sign(void* arg, const uint8_t* digest, size_t len, uint8_t* sig, size_t* sig_len) {
        KeyStore* ks = static_cast<KeyStore*>(arg);
        ks->calls++;
        ks->digest_len = len;
        gnutls_datum_t h = {const_cast<uint8_t*>(digest), (unsigned)len};
        gnutls_datum_t out = {nullptr, 0};
        // Signs a digest that is already computed, without hashing it again. An ECDSA signature in
        // DER varies in length by a few bytes, which is why its size is checked before the copy.
        if(gnutls_privkey_sign_hash2(ks->key, GNUTLS_SIGN_ECDSA_SECP256R1_SHA256, 0, &h, &out) < 0) return false;
        bool ok = out.size <= *sig_len;
        if(ok) {
            memcpy(sig, out.data, out.size);
            *sig_len = out.size;
        }
        // GnuTLS allocated the signature, so it is released here whether or not it fitted.
        gnutls_free(out.data);
        return ok;
    }
};

// PEM certificates to DER, one after the other, as the key store hands them out.
std::string der_of(const std::string& pem) {
    // Converts one certificate per call. A DER certificate carries its own length, so a chain is
    // made simply by joining the results, as the test below does.
    gnutls_x509_crt_t crt;
    gnutls_x509_crt_init(&crt);
    gnutls_datum_t d = {reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())), (unsigned)pem.size()};
    gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_PEM);
    gnutls_datum_t out = {nullptr, 0};
    gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out);
    std::string der(reinterpret_cast<char*>(out.data), out.size);
    gnutls_free(out.data);
    gnutls_x509_crt_deinit(crt);
    return der;
}

// Only a view: pointer and length, no copy. Pass a named string that lives as long as the options,
// never a temporary.
struct mg_str S(const std::string& s) {
    return mg_str_n(s.data(), s.size());
}

// The same connection is made with a PEM key, with an external signer and a PEM certificate, and
// with an external signer and a DER chain. Each round publishes one message, and the subscriber's
// output at the end proves that all of them passed through the broker.
TEST(NetTls, MqttOverTls13WithEachKindOfClientIdentity) {
    net_test_clock_real();
    BrokerOptions bo;
    bo.tls = true;
    bo.require_certificate = true;
    Broker broker(bo);
    ASSERT_TRUE(broker.running());
    std::string ca = broker.file("ca.crt"), cert = broker.file("client.crt"), key = broker.file("client.key");
    // The device's chain from its key store: its own certificate, then the intermediate (the
    // test CA stands in for it).
    std::string der_chain = der_of(cert) + der_of(ca);
    // Subscribed before the first publish so that nothing is missed. It exits after three
    // messages, one for each case below, or gives up after 30 seconds, and prints each as
    // topic|payload.
    Subscriber sub(broker, "cloud", {"-t", "up/#", "-C", "3", "-W", "30", "-q", "1", "-F", "%t|%p"});
    ASSERT_TRUE(sub.ready());
    struct Case {
        const char* what;
        bool external;
        bool der;
    };
    const Case cases[] = {{"pem", false, false}, {"signer", true, false}, {"der-signer", true, true}};
    for(const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A new store in each round, so the call count starts from zero.
        KeyStore store(key);
        struct mg_tls_opts t;
        // Zeroing first leaves each field not set below empty, which matters for key, sign and
        // sign_arg, as only one way of signing is filled in.
        memset(&t, 0, sizeof(t));
        t.ca = S(ca);
        t.name = mg_str("localhost");
        t.alpn = mg_str("mqtt");
        t.tls13_only = true;
        t.cert = k.der ? S(der_chain) : S(cert);
        if(k.external) {
            t.sign = KeyStore::sign;
            t.sign_arg = &store;
        } else {
            t.key = S(key);
        }
        Client dev;
        dev.tls = &t;
        dev.connect(broker.url(), connect_opts(k.what));
        ASSERT_TRUE(dev.saw("open:0"));
        {
            std::lock_guard<std::mutex> g(dev.lock);
            // The TLS event has to be the very first, ahead of the MQTT open.
            EXPECT_EQ(dev.events.front(), "tls");
        }
        if(k.external) {
            // Once when the key is set up, once for the handshake, each over a SHA-256 digest.
            EXPECT_EQ(store.calls, 2);
            EXPECT_EQ(store.digest_len, 32u);
        }
        uint16_t id = 0;
        dev.on_thread([&](struct mg_connection* c) {
            struct mg_mqtt_opts p;
            memset(&p, 0, sizeof(p));
            std::string topic = std::string("up/") + k.what;
            p.topic = S(topic);
            p.message = mg_str("sealed");
            p.qos = 1;
            id = mg_mqtt_pub(c, &p);
        });
        // Packet type 4 is PUBACK, which repeats the id of the publish it confirms. Waiting for it
        // before disconnecting makes sure the broker has the message.
        EXPECT_TRUE(dev.saw("cmd:4:" + std::to_string(id)));
        dev.on_thread([](struct mg_connection* c) { mg_mqtt_disconnect(c, nullptr); });
        EXPECT_TRUE(dev.saw("close"));
    }
    EXPECT_EQ(sub.wait(), 0);
    // The order is fixed because each round ends before the next one starts.
    EXPECT_EQ(sub.output(), "up/pem|sealed\nup/signer|sealed\nup/der-signer|sealed\n");

    // A message far larger than one read or one TLS record arrives whole; one beyond the packet
    // cap is skipped record by record as it comes, and the next one arrives as ever.
    struct mg_tls_opts t;
    memset(&t, 0, sizeof(t));
    t.ca = S(ca);
    t.name = mg_str("localhost");
    t.cert = S(cert);
    t.key = S(key);
    Client dev;
    dev.tls = &t;
    dev.connect(broker.url(), connect_opts("big"));
    ASSERT_TRUE(dev.saw("open:0"));
    ASSERT_TRUE(dev.subscribe("big/#", 1));
    size_t delivered = 0;
    // A TLS record carries at most 16384 bytes, so 300000 bytes need at least 19 records. The
    // second size is 1000 bytes over the packet cap, and the 10 bytes after it show that the
    // stream is still in step.
    for(size_t size : {300000ul, MG_MQTT_MAX_PACKET + 1000, 10ul}) {
        std::string body;
        // Steps through the alphabet by 7, giving A, H, O, V, C and so on. It repeats only every
        // 26 bytes, so a piece lost or out of place is likely to show in the comparison.
        for(size_t i = 0; i < size; i++) body += (char)('A' + i * 7 % 26);
        std::string path = broker.dir() + "/body.bin";
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(body.data(), 1, body.size(), f);
        fclose(f);
        std::vector<std::string> pub = broker.client_args("mosquitto_pub", "big-pub");
        // The body goes through a file because 300000 bytes are more than Linux takes as a single
        // argument.
        pub.insert(pub.end(), {"-t", "big/" + std::to_string(size), "-q", "1", "-f", path});
        EXPECT_EQ(run_peer(pub), 0);
        if(size < MG_MQTT_MAX_PACKET) {
            // Counts only the messages that should arrive: 1 after the first size and 2 after the
            // last, as the one over the cap adds none.
            delivered++;
            ASSERT_TRUE(net_wait_for([&] { return dev.msg_count() == delivered; }));
            std::lock_guard<std::mutex> g(dev.lock);
            EXPECT_TRUE(dev.msgs.back().payload == body) << dev.msgs.back().payload.size() << " bytes";
        } else {
            EXPECT_TRUE(net_wait_for([&] { return dev.saw_prefix("drop:"); }));
        }
    }
    // Skipping the oversized message must cost neither the connection nor an error.
    EXPECT_FALSE(dev.saw_prefix("close"));
    EXPECT_FALSE(dev.saw_prefix("error"));
}

// Each case spoils one part of a working setup. Where init_ok is false, mg_tls_init itself must
// refuse the material; where it is true, the failure must come during or right after the
// handshake. Either way the connection closes without an MQTT open.
TEST(NetTls, RefusedPeersAndIdentities) {
    net_test_clock_real();
    BrokerOptions bo;
    bo.tls = true;
    bo.require_certificate = true;
    Broker broker(bo);
    ASSERT_TRUE(broker.running());
    std::string ca = broker.file("ca.crt"), cert = broker.file("client.crt"), key = broker.file("client.key");
    std::string other = broker.file("other.crt"), other_key = broker.file("other.key");
    struct Case {
        const char* what;
        std::string ca, name, cert, key;
        bool init_ok;
        const char* error;  // a part of the error text
    };
    const Case cases[] = {
        {"server from another CA", other, "localhost", cert, key, true, "peer certificate refused"},
        {"server name not in its certificate", ca, "broker.example", cert, key, true, "peer certificate refused"},
        {"no CA bundle", "", "localhost", cert, key, true, "peer certificate refused"},
        // TLS 1.3 checks the client after its last flight: the broker's alert ends it, or its
        // reset does when it comes before the flight is all out.
        {"no client certificate", ca, "localhost", "", "", true, "TLS"},
        {"client certificate from another CA", ca, "localhost", other, other_key, true, "TLS"},
        {"CA bundle that is not PEM", "not a certificate", "localhost", cert, key, false, "CA bundle does not parse"},
        {"key of another certificate", ca, "localhost", cert, other_key, false, "key does not match"},
        {"certificate that does not parse", ca, "localhost", "-----BEGIN CERTIFICATE-----\nAAAA\n", key, false,
            "certificate chain does not parse"},
    };
    for(const Case& k : cases) {
        SCOPED_TRACE(k.what);
        struct mg_tls_opts t;
        memset(&t, 0, sizeof(t));
        t.ca = S(k.ca);
        t.name = S(k.name);
        t.cert = S(k.cert);
        t.key = S(k.key);
        t.tls13_only = true;
        // Declared after the options and so destroyed before them, which keeps the pointers it was
        // given valid for its whole life.
        Client dev;
        bool init_ok = true;
        dev.connect(broker.url(), connect_opts("refused"), [&](struct mg_connection* c) {
            // Started at once: the CONNECT already queued must wait for the handshake.
            init_ok = mg_tls_init(c, &t);
        });
        EXPECT_EQ(init_ok, k.init_ok);
        ASSERT_TRUE(dev.saw("close"));
        std::lock_guard<std::mutex> g(dev.lock);
        // Joined into one text so that a check can look for part of an event, and a failure prints
        // the whole history.
        std::string all;
        for(const std::string& e : dev.events) all += e + ";";
        EXPECT_EQ(all.find("open:"), std::string::npos) << all;
        // Errors from the setup must begin with "error:TLS: ", while for handshake failures only
        // "error:" is required before the specific text is looked for.
        EXPECT_NE(all.find(std::string("error:") + (k.init_ok ? "" : "TLS: ")), std::string::npos) << all;
        EXPECT_NE(all.find(k.error), std::string::npos) << all;
    }
    // Nothing of the refused attempts reached the broker as MQTT.
    EXPECT_EQ(broker.log().find("New client connected"), std::string::npos);
}

// A TLS 1.3 server that tells what it negotiated, then echoes what it gets until the peer is done.
const char* kServer = R"PY(
import socket, ssl, sys
d = sys.argv[1]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
ctx.load_cert_chain(d + "/server.crt", d + "/server.key")
ctx.set_alpn_protocols(["mqtt"])
seen = {}
ctx.sni_callback = lambda s, name, c: seen.__setitem__("sni", name)
ls = socket.socket()
ls.bind(("127.0.0.1", 0))
ls.listen(1)
print(ls.getsockname()[1], flush=True)
conn, _ = ls.accept()
s = ctx.wrap_socket(conn, server_side=True)
s.sendall(("%s %s %s\n" % (s.version(), s.selected_alpn_protocol(), seen.get("sni"))).encode())
want = int(sys.argv[2])
got = 0
while got < want:
    b = s.recv(65536)
    if not b:
        break
    got += len(b)
    s.sendall(b)
s.close()
)PY";

// Shared by the poll thread, which writes it, and the test, which waits on closed. The tls pointer
// is set before connecting and is only read from then on.
struct Echo {
    std::mutex lock;
    std::string got;
    bool hs = false, closed = false;
    struct mg_tls_opts* tls;
};

void echo_client(struct mg_connection* c, int ev, void* ev_data) {
    Echo* e = static_cast<Echo*>(c->fn_data);
    // Done before the lock is taken: should the setup report an error at once, this handler is
    // entered again on the same thread, and the mutex is not recursive.
    if(ev == MG_EV_CONNECT) mg_tls_init(c, e->tls);
    std::lock_guard<std::mutex> g(e->lock);
    if(ev == MG_EV_TLS_HS) e->hs = true;
    if(ev == MG_EV_READ) {
        e->got.append(reinterpret_cast<char*>(c->recv.buf), c->recv.len);
        // Marks the bytes as consumed; left in the buffer, they would be appended again at the
        // next read.
        c->recv.len = 0;
    }
    // Error text goes into the same string as the data, so it spoils the final comparison and
    // shows up in its message.
    if(ev == MG_EV_ERROR) e->got += std::string("error:") + static_cast<const char*>(ev_data);
    if(ev == MG_EV_CLOSE) e->closed = true;
}

// The server reports its TLS version, the chosen protocol and the requested server name on one
// line, then echoes. Checking that line together with the payload covers the negotiation and both
// directions at once.
TEST(NetTls, AlpnServerNameAndRecordsBothWays) {
    net_test_clock_real();
    BrokerOptions bo;
    bo.tls = true;
    Broker certs(bo);  // for its certificates; the peer here is a Python server
    std::string payload;
    for(int i = 0; i < 300000; i++) payload += (char)('a' + i % 26);
    // The server is told how many bytes to expect and closes once it has echoed them, which is
    // what ends the client's wait.
    Peer server({"/usr/bin/python3", "-c", kServer, certs.dir(), std::to_string(payload.size())},
        certs.dir() + "/server.out");
    std::string port;
    ASSERT_TRUE(net_wait_for([&] {
        std::string out = server.output();
        // Waits for the newline, so a port number written only in part is never used.
        size_t nl = out.find('\n');
        if(nl == std::string::npos) return false;
        port = out.substr(0, nl);
        return true;
    }));
    std::string ca = certs.file("ca.crt");
    struct mg_tls_opts t;
    memset(&t, 0, sizeof(t));
    t.ca = S(ca);
    t.name = mg_str("localhost");
    // Two protocols are offered and the server knows only mqtt, so that one must be selected.
    t.alpn = mg_str("mqtt,other");
    t.tls13_only = true;
    Echo e;
    e.tls = &t;
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    struct mg_connection* c = mg_connect(&mgr, ("tcp://127.0.0.1:" + port).c_str(), echo_client, &e);
    ASSERT_NE(c, nullptr);
    // Queued before the connection exists, so the data has to wait for the handshake and then
    // leave encrypted. No poll thread runs yet, so the manager may be used directly.
    mg_send(c, payload.data(), payload.size());
    {
        // The inner block ends by joining the poll thread, after which the manager can be freed
        // and the Echo fields read without the lock.
        PollThread poller(&mgr);
        EXPECT_TRUE(net_wait_for([&] {
            std::lock_guard<std::mutex> g(e.lock);
            return e.closed;
        }));
    }
    mg_mgr_free(&mgr);
    EXPECT_EQ(server.wait(), 0) << server.output();
    EXPECT_TRUE(e.hs);
    std::string want = "TLSv1.3 mqtt localhost\n" + payload;
    EXPECT_TRUE(e.got == want) << e.got.size() << " bytes, beginning " << e.got.substr(0, 80);
}

}  // namespace
