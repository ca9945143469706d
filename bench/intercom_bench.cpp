/* The intercom link's payload throughput on one channel against the in-process co-processor, in
 * both directions, on real time and on virtual time. Each figure is a share of the serial line's
 * raw capacity (8N1: ten bit times per byte), both at the configured rate and at the rate the
 * port really runs (the baud-rate divider's whole steps put the line a little off the configured
 * one). Frames of 1019 payload bytes in 1024 bound any figure at 99.5 %.
 *
 * On virtual time the software on either side costs no time, so the figure shows the protocol
 * and the line alone (framing, flow control, the turn-around between frames); on real time it
 * shows what this host's software keeps up with. */
#include <atomic>
#include <chrono>
#include <cstdio>

#include <coproc_testing.h>
#include <host_board_serial.h>
#include <host_kernel.h>
#include <tizo.h>
#include <tizo_test.h>

#include "bench_checks.h"

namespace {

using Clock = std::chrono::steady_clock;

/* Whole frames per call, so that no call ends in a part-filled frame. */
constexpr size_t kChunk = 16 * 1019;
constexpr size_t kPayload = 128 * kChunk;
constexpr double kConfiguredBaudRate = COPROC_LINK_BAUD_RATE;

struct Counter {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> last_ns{0};

    void add(size_t size) {
        bytes += size;
        last_ns = host_kernel_time_ns();
    }
};

Counter g_sink;

void sink_receive(void* service, const uint8_t*, size_t size) {
    static_cast<Counter*>(service)->add(size);
}

void firmware_receive(const uint8_t*, size_t size, void* context) {
    static_cast<Counter*>(context)->add(size);
}

const CoprocSimServiceDescriptor kSink = {"sink", IntercomChannelIdDebug, nullptr, nullptr, nullptr, nullptr, sink_receive, nullptr, nullptr};

struct Transfer {
    double link_seconds = 0;
    double host_seconds = 0;
    double line_baud_rate = 0;
};

const uint8_t* chunk() {
    static uint8_t data[kChunk];
    for(size_t i = 0; i < kChunk; i++) data[i] = (uint8_t)i;
    return data;
}

/* kPayload bytes one way; false when the transfer did not complete. */
bool transfer(bool virtual_time, bool to_coproc, Transfer* out) {
    g_sink.bytes = 0;
    g_sink.last_ns = 0;
    Counter received;
    Counter& counter = to_coproc ? g_sink : received;
    CoprocRig rig;
    CoprocRigOptions options;
    options.setup = [](CoprocSim* sim) { coproc_sim_add_service(sim, &kSink, &g_sink); };
    uint64_t start_ns = 0;
    Clock::time_point host_start;
    bool complete = false;
    TizoTestOptions test;
    test.virtual_time = virtual_time;
    test.timeout_ms = 300000;
    TizoTestResult r = tizo_test_run(
        [&] {
            Intercom* intercom = coproc_rig_start(&rig, options);
            IntercomChannel* channel = intercom_channel_open(
                intercom, IntercomChannelIdDebug, to_coproc ? nullptr : firmware_receive, &received);
            if(!coproc_rig_wait_peer_ready(&rig, IntercomChannelIdDebug, 5000)) return;
            /* The link's threads, the heartbeat's among them, are all up once the peer is: they
             * stay for the run, and the heap check counts from here. */
            tizo_test_heap_mark();
            out->line_baud_rate = host_serial_baud_rate(host_serial_port(HostSerialUsart1));
            const uint8_t* data = chunk();
            host_start = Clock::now();
            start_ns = host_kernel_time_ns();
            if(to_coproc) {
                for(size_t sent = 0; sent < kPayload; sent += kChunk) {
                    if(intercom_tx(channel, data, kChunk, TizoWaitForever) != kChunk) return;
                }
            } else {
                bool queued = true;
                coproc_rig_with_sim(&rig, [&](CoprocSim* sim) {
                    for(size_t sent = 0; queued && sent < kPayload; sent += kChunk) {
                        queued = coproc_sim_send(sim, IntercomChannelIdDebug, data, kChunk);
                    }
                });
                if(!queued) return;
            }
            complete = coproc_rig_wait_until([&] { return counter.bytes == kPayload; }, 120000);
            out->host_seconds = std::chrono::duration<double>(Clock::now() - host_start).count();
        },
        test);
    coproc_rig_free(&rig);
    if(!r.finished || !complete || out->line_baud_rate <= 0) {
        fprintf(stderr, "intercom: the transfer did not complete\n%s\n", r.log.c_str());
        return false;
    }
    out->link_seconds = (double)(counter.last_ns - start_ns) / 1e9;
    return true;
}

void report(const char* direction, bool virtual_time, const Transfer& t) {
    double rate = (double)kPayload / t.link_seconds;
    printf("intercom: %-22s %-12s %8.0f payload bytes/s = %5.1f %% of the configured %.2f Mbaud, %5.1f %% of the "
           "port's %.3f Mbaud (%.2f s of %s for %zu bytes)\n",
        direction, virtual_time ? "virtual time" : "real time", rate, 100.0 * rate / (kConfiguredBaudRate / 10.0),
        kConfiguredBaudRate / 1e6, 100.0 * rate / (t.line_baud_rate / 10.0), t.line_baud_rate / 1e6, t.link_seconds,
        virtual_time ? "link time" : "real time", kPayload);
    if(virtual_time) printf("intercom: %-22s %-12s (took %.2f s of host time)\n", "", "", t.host_seconds);
}

} // namespace

int main() {
    printf("intercom: one channel, frames of 1019 payload bytes in 1024 bound every figure at %.1f %%; on virtual time "
           "software costs nothing, so those lines show the protocol and the line alone\n",
        100.0 * 1019.0 / 1024.0);
    int status = 0;
    for(bool virtual_time : {false, true}) {
        for(bool to_coproc : {true, false}) {
            Transfer t;
            if(!transfer(virtual_time, to_coproc, &t)) {
                status = 1;
                continue;
            }
            report(to_coproc ? "firmware to co-proc," : "co-proc to firmware,", virtual_time, t);
        }
    }
    return status | bench_checks_status();
}
