/* The start-up sequence against a scripted port: presence sensing and the hash echo rule. */
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include <tizo.h>
#include <tizo_test.h>
#include <version.h>

#include "intercom_i.h"

namespace {

enum class Cts { LowFromStart, Toggling, High };

struct ScriptedPort {
    Cts cts = Cts::LowFromStart;
    uint32_t reset_tick = 0;
    uint32_t first_tx_tick = 0;
    bool echo = true;
    std::string noise; /* received before each echo */
    std::deque<uint8_t> rx;
};

ScriptedPort* g_port = nullptr;

bool acquire(void*) {
    return true;
}
void init(void*, uint32_t) {
}
void set_rts_cts(void*, bool) {
}
void reset_coprocessor(void*, bool) {
    g_port->reset_tick = tizo_get_tick();
}
bool cts_is_high(void*) {
    switch(g_port->cts) {
    case Cts::LowFromStart: return false;
    case Cts::Toggling: return (tizo_get_tick() - g_port->reset_tick) % 2 == 1;
    case Cts::High: return true;
    }
    return true;
}
size_t tx(void*, const uint8_t* data, size_t size, uint32_t) {
    if(!g_port->first_tx_tick) g_port->first_tx_tick = tizo_get_tick();
    for(size_t i = 0; i < size; i++) {
        for(char c : g_port->noise) g_port->rx.push_back((uint8_t)c);
        if(g_port->echo) g_port->rx.push_back(data[i]);
    }
    return size;
}
bool tx_wait_complete(void*, uint32_t) {
    return true;
}
bool rx_available(void*) {
    return !g_port->rx.empty();
}
uint8_t rx(void*) {
    uint8_t b = g_port->rx.front();
    g_port->rx.pop_front();
    return b;
}
void set_callback(void*, IntercomPortCallback, void*) {
}
void dma_init(void*) {
}
void dma_tx(void*, const uint8_t*, size_t) {
}
void dma_rx_start(void*, uint8_t*, size_t) {
}

const IntercomPortOps kOps = {acquire, init, set_rts_cts, reset_coprocessor, cts_is_high, tx, tx_wait_complete,
    rx_available, rx, set_callback, set_callback, dma_init, dma_tx, dma_rx_start};

struct SyncResult {
    bool in_sync = false;
    uint32_t presence_ms = 0; /* from the reset to the first handshake byte */
    uint32_t elapsed_ms = 0;
    std::string log;
};

SyncResult run_sync(ScriptedPort port) {
    g_port = &port;
    intercom_port_install(&kOps, nullptr);
    SyncResult result;
    TizoTestResult r = tizo_test_run([&] {
        Intercom* intercom = static_cast<Intercom*>(tizo_malloc(sizeof(Intercom)));
        intercom->serial = intercom_port_get();
        uint32_t start = tizo_get_tick();
        intercom_reset_other_side(intercom);
        result.in_sync = intercom_sync_serial(intercom);
        result.elapsed_ms = tizo_get_tick() - start;
        if(port.first_tx_tick) result.presence_ms = port.first_tx_tick - port.reset_tick;
    });
    EXPECT_TRUE(r.finished) << r.log;
    result.log = r.log;
    intercom_port_install(nullptr, nullptr);
    g_port = nullptr;
    return result;
}

} // namespace

TEST(IntercomSync, CtsLowFromTheStartIsPresentAfterTenSamples) {
    SyncResult r = run_sync({});
    EXPECT_TRUE(r.in_sync) << r.log;
    EXPECT_GE(r.presence_ms, 9u);
    EXPECT_LE(r.presence_ms, 11u);
}

TEST(IntercomSync, PresenceAndHandshakeFailuresUseTheWholeBudget) {
    struct Case {
        const char* name;
        Cts cts;
        bool echo;
        const char* line;
    } cases[] = {
        {"toggling CTS", Cts::Toggling, true, "No presence signal from the other side"},
        {"absent", Cts::High, true, "No presence signal from the other side"},
        {"no echo", Cts::LowFromStart, false, "Handshake failure, possible version mismatch"},
    };
    for(const Case& c : cases) {
        ScriptedPort port;
        port.cts = c.cts;
        port.echo = c.echo;
        SyncResult r = run_sync(port);
        EXPECT_FALSE(r.in_sync) << c.name;
        EXPECT_NE(r.log.find(c.line), std::string::npos) << c.name << "\n" << r.log;
        EXPECT_NE(r.log.find("[IntercomSync]"), std::string::npos) << c.name;
        EXPECT_GE(r.elapsed_ms, 1990u) << c.name;
        EXPECT_LE(r.elapsed_ms, 2100u) << c.name;
    }
}

TEST(IntercomSync, EchoAmongOtherBytesIsAccepted) {
    ScriptedPort port;
    port.noise = std::string("\x00zz\xff", 4);
    SyncResult r = run_sync(port);
    EXPECT_TRUE(r.in_sync) << r.log;
}
