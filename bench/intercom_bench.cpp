/* The intercom link's payload throughput on one channel, against the in-process co-processor
 * on virtual time, as a share of the serial link's raw capacity (8N1: ten bit times per byte)
 * at the rate the port runs for the configured one: the baud-rate divider's whole steps put
 * the line a little off the configured rate. Frames of 1019 payload bytes in 1024 bound it at
 * 99.5 %. */
#include <cstdio>

#include <coproc_testing.h>
#include <host_board_serial.h>
#include <host_kernel.h>
#include <tizo.h>
#include <tizo_test.h>

namespace {

/* Whole frames per call, so that no call ends in a part-filled frame. */
constexpr size_t kChunk = 16 * 1019;
constexpr size_t kPayload = 512 * kChunk;
constexpr double kConfiguredBaudRate = 11250000.0;

struct Sink {
    uint64_t bytes = 0;
    uint64_t last_ns = 0;
};
Sink g_sink;

void sink_receive(void* service, const uint8_t* data, size_t size) {
    (void)data;
    Sink* sink = static_cast<Sink*>(service);
    sink->bytes += size;
    sink->last_ns = host_kernel_time_ns();
}

const CoprocSimServiceDescriptor kSink = {"sink", IntercomChannelIdDebug, nullptr, nullptr, nullptr, nullptr, sink_receive, nullptr, nullptr};

} // namespace

int main() {
    CoprocRig rig;
    CoprocRigOptions options;
    options.setup = [](CoprocSim* sim) { coproc_sim_add_service(sim, &kSink, &g_sink); };
    uint64_t start_ns = 0;
    double line_baud_rate = 0;
    bool complete = false;
    TizoTestOptions test;
    test.timeout_ms = 300000;
    TizoTestResult r = tizo_test_run(
        [&] {
            Intercom* intercom = coproc_rig_start(&rig, options);
            IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdDebug, nullptr, nullptr);
            tizo_delay_ms(10);
            line_baud_rate = host_serial_baud_rate(host_serial_port(HostSerialUsart1));
            static uint8_t chunk[kChunk];
            for(size_t i = 0; i < kChunk; i++) chunk[i] = (uint8_t)i;
            start_ns = host_kernel_time_ns();
            for(size_t sent = 0; sent < kPayload; sent += kChunk) {
                if(intercom_tx(channel, chunk, kChunk, TizoWaitForever) != kChunk) return;
            }
            complete = coproc_rig_wait_until(
                [&] {
                    bool done = false;
                    coproc_rig_with_sim(&rig, [&](CoprocSim*) { done = g_sink.bytes == kPayload; });
                    return done;
                },
                60000);
        },
        test);
    coproc_rig_free(&rig);
    if(!r.finished || !complete || line_baud_rate <= 0) {
        fprintf(stderr, "intercom: the transfer did not complete\n%s\n", r.log.c_str());
        return 1;
    }
    double seconds = (double)(g_sink.last_ns - start_ns) / 1e9;
    double raw = line_baud_rate / 10.0;
    double rate = (double)kPayload / seconds;
    printf("intercom: %zu payload bytes on one channel in %.1f ms of link time\n", kPayload, seconds * 1e3);
    printf("intercom: payload throughput %.0f bytes/s = %.2f %% of the raw %.0f bytes/s at %.3f Mbaud, the port's rate "
           "for the configured %.2f Mbaud (frame limit %.2f %%)\n",
        rate, 100.0 * rate / raw, raw, line_baud_rate / 1e6, kConfiguredBaudRate / 1e6, 100.0 * 1019.0 / 1024.0);
    return 0;
}
