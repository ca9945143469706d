/* The start-up sequence against a scripted co-processor on the board's USART1 and its pins:
 * the reset pulse, presence sensing and the hash echo rule. */
#include <gtest/gtest.h>

#include <string>

#include <coproc_testing.h>
#include <host_board_gpio.h>
#include <host_board_serial.h>
#include <host_kernel.h>
#include <tizo.h>
#include <tizo_test.h>

#include "intercom_i.h"

namespace {

enum class Cts { LowFromStart, Toggling, Absent };

const HostGpioPort* const kCtsPort = &host_gpio_ports[1];
constexpr uint16_t kCtsPin = 1u << 4;
const HostGpioPort* const kResetPort = &host_gpio_ports[0];
constexpr uint16_t kResetPin = 1u << 4;

// Shared by the test body and the callbacks below; a time of 0 means that the event has not been
// seen.
struct Script {
    Cts cts = Cts::LowFromStart;
    bool echo = true;
    std::string noise; /* sent before each echo */
    uint64_t reset_low_ns = 0;
    uint64_t released_ns = 0;
    uint64_t first_byte_ns = 0;
    bool toggle_level = false;
};

// Plays the co-processor: each received byte is answered with the noise and then its echo, so
// exchange_hash has to read past the noise to find its match.
void on_bytes(const uint8_t* data, size_t size, void* context) {
    Script* s = static_cast<Script*>(context);
    // Kept for the first byte only, because that moment marks the end of the presence wait.
    if(!s->first_byte_ns) s->first_byte_ns = host_kernel_time_ns();
    HostSerialPort* port = host_serial_port(HostSerialUsart1);
    for(size_t i = 0; i < size; i++) {
        host_serial_send(port, reinterpret_cast<const uint8_t*>(s->noise.data()), s->noise.size());
        if(s->echo) host_serial_send(port, &data[i], 1);
    }
}

void on_reset(bool level, uint64_t time_ns, void* context) {
    Script* s = static_cast<Script*>(context);
    if(!level) {
        s->reset_low_ns = time_ns;
    } else {
        s->released_ns = time_ns;
    }
}

// Flips the line and schedules itself again 1 ms later. Alternating samples move the counter in
// wait_for_presence between 0 and 1, so it never gets past 9.
void toggle(void* context) {
    Script* s = static_cast<Script*>(context);
    s->toggle_level = !s->toggle_level;
    host_gpio_drive(kCtsPort, kCtsPin, s->toggle_level ? 1 : 0);
    host_kernel_event_at(host_kernel_time_ns() + 1000000, 0, toggle, s);
}

struct SyncResult {
    bool in_sync = false;
    uint32_t reset_ms = 0; /* how long the reset line was held low */
    uint32_t presence_ms = 0; /* from the release of reset to the first handshake byte */
    uint32_t elapsed_ms = 0; /* of the synchronisation alone */
    std::string log;
};

// The script is taken by value: the callbacks write their times into this call's own copy, so one
// run leaves nothing behind for the next.
SyncResult run_sync(Script script) {
    SyncResult result;
    HostSerialPort* port = host_serial_port(HostSerialUsart1);
    TizoTestResult r = tizo_test_run(
        [&] {
            coproc_rig_board_up();
            host_serial_attach(port, on_bytes, &script);
            host_gpio_watch(kResetPort, kResetPin, on_reset, &script);
            if(script.cts == Cts::LowFromStart) host_gpio_drive(kCtsPort, kCtsPin, 0);
            /* Half a millisecond off the tick, so that every 1 ms sample sees the other level. */
            if(script.cts == Cts::Toggling) host_kernel_event_at(500000, 0, toggle, &script);

            // Bare memory is enough here, since intercom_sync_serial uses only the serial member;
            // no event loop or link thread takes part.
            Intercom* intercom = static_cast<Intercom*>(tizo_malloc(sizeof(Intercom)));
            intercom->serial = intercom_serial_open();
            tizo_test_heap_mark();
            intercom_reset_other_side();
            // Taken after the reset, so the length of the pulse does not count towards elapsed_ms.
            uint32_t start = tizo_get_tick();
            result.in_sync = intercom_sync_serial(intercom);
            result.elapsed_ms = tizo_get_tick() - start;
            result.reset_ms = (uint32_t)((script.released_ns - script.reset_low_ns) / 1000000);
            // With no presence no byte is sent and first_byte_ns stays 0; subtracting from it
            // would wrap around, so presence_ms keeps its 0.
            if(script.first_byte_ns) result.presence_ms = (uint32_t)((script.first_byte_ns - script.released_ns) / 1000000);
        },
        TizoTestOptions{.log_level = TizoLogLevelDebug});
    // The port still points at the local script, so both hooks are removed before this function
    // returns.
    host_serial_attach(port, nullptr, nullptr);
    host_gpio_unwatch(kResetPort, kResetPin, on_reset, &script);
    EXPECT_TRUE(r.finished) << r.log;
    result.log = r.log;
    return result;
}

} // namespace

TEST(IntercomSync, TheResetPulseThenCtsLowFromTheStartIsPresentAfterTenSamples) {
    SyncResult r = run_sync({});
    EXPECT_TRUE(r.in_sync) << r.log;
    EXPECT_EQ(r.reset_ms, 20u);
    // Presence needs ten low samples with a one-tick delay between them, so nine delays, about 9
    // ms, pass before the first byte.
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
        {"absent (the pull-up keeps CTS high)", Cts::Absent, true, "No presence signal from the other side"},
        {"no echo", Cts::LowFromStart, false, "Handshake failure, possible version mismatch"},
    };
    for(const Case& c : cases) {
        Script script;
        script.cts = c.cts;
        script.echo = c.echo;
        SyncResult r = run_sync(script);
        EXPECT_FALSE(r.in_sync) << c.name;
        EXPECT_NE(r.log.find(c.line), std::string::npos) << c.name << "\n" << r.log;
        EXPECT_NE(r.log.find("[IntercomSync]"), std::string::npos) << c.name;
        // Presence and handshake count from the same start. Without an echo, the first takes about
        // 9 ms and the wait for the first echo uses up only what remains, so all three cases end
        // at about the same time.
        EXPECT_GE(r.elapsed_ms, 1990u) << c.name;
        EXPECT_LE(r.elapsed_ms, 2100u) << c.name;
    }
}

TEST(IntercomSync, EchoAmongOtherBytesIsAccepted) {
    Script script;
    // The explicit length keeps the leading zero byte, which would otherwise end the string at
    // once.
    script.noise = std::string("\x00zz\xff", 4);
    SyncResult r = run_sync(script);
    EXPECT_TRUE(r.in_sync) << r.log;
}
