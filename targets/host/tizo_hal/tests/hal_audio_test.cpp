/*
 * Plays audio through the SAI driver on the simulated board and checks the result from outside:
 * the sample rate, the buffer events, the samples in audio.wav and the amplifier's power state.
 * The bodies run inside run_with_audio, which brings up clock, interrupts and SAI in that order.
 * The event callback is a captureless lambda, so it reaches its list through a static, cleared
 * before the run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include <host_board_chips.h>
#include <host_board_sai.h>
#include <ns4168.h>
#include <tizo.h>
#include <tizo_hal.h>

#include "hal_testing.h"

namespace {

// A failed SAI start makes ASSERT_TRUE return from this lambda, so the body is skipped. The heap
// mark comes after the bring-up, which puts the driver's own allocations before it.
TizoTestResult run_with_audio(std::function<void()> body) {
    return hal_test_run_on_board([&] {
        tizo_hal_clock_init();
        tizo_hal_interrupt_init();
        ASSERT_TRUE(tizo_hal_sai_init());
        tizo_test_heap_mark();
        body();
    });
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t)b[at] | ((uint32_t)b[at + 1] << 8) | ((uint32_t)b[at + 2] << 16) | ((uint32_t)b[at + 3] << 24);
}

} // namespace

TEST(HalSai, TheDividerGives44642HzAndTheLogSaysSo) {
    HalTestDataDir dir;
    TizoTestResult r = run_with_audio([] {});
    EXPECT_TRUE(r.finished) << r.log;
    // 160 MHz / (14 * 256) = 44642.8 Hz, logged in tenths of a hertz; that is 1.23% above 44100
    // Hz.
    EXPECT_NE(r.log.find("mckdiv: 14, real_freq: 446428"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("error: 1.23%"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("tizo_hal_sai_init done"), std::string::npos);
}

TEST(HalSai, TheCircularBufferPlaysHalfByHalfIntoTheWavFile) {
    HalTestDataDir dir;
    static std::vector<int> events;
    static int16_t buffer[4096];
    events.clear();
    TizoTestResult r = run_with_audio([] {
        for(int i = 0; i < 4096; i++) buffer[i] = (int16_t)(i < 2048 ? 1000 : -1000);
        tizo_hal_sai_set_buffer(buffer, 4096);
        tizo_hal_sai_set_callback([](TizoHalSaiEvent event, void*) { events.push_back((int)event); }, nullptr);
        tizo_hal_sai_start();
        EXPECT_NEAR(host_sai_sample_rate(), 44642.86, 0.01);
        /* 2048 samples take 45.9 ms. */
        tizo_delay_ms(200);
        tizo_hal_sai_stop();
        uint64_t played = host_sai_samples_played();
        EXPECT_NEAR((double)played, 0.201 * 44642.86, 100);
        tizo_delay_ms(50);
        EXPECT_EQ(host_sai_samples_played(), played);
    });
    EXPECT_TRUE(r.finished) << r.log;
    ASSERT_GE(events.size(), 4u);
    for(size_t i = 0; i < events.size(); i++) EXPECT_EQ(events[i], i % 2 == 0 ? TizoHalSaiEventHalfTransfer : TizoHalSaiEventTransferComplete);
    // Four halves end after 183.5 ms and a fifth would need 229 ms, so 200 ms of playing gives
    // exactly four events.
    EXPECT_EQ(events.size(), 4u);

    std::ifstream in(dir.file("audio.wav"), std::ios::binary);
    std::vector<uint8_t> wav((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GE(wav.size(), 44u + 8192u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(le32(wav, 24), 44643u);
    EXPECT_EQ(le32(wav, 40), wav.size() - 44);
    int16_t first, later;
    memcpy(&first, wav.data() + 44, 2);
    // Sample 3000, after the 44-byte header, lies in the second half of the buffer (2048 to 4095),
    // which holds -1000.
    memcpy(&later, wav.data() + 44 + 2 * 3000, 2);
    EXPECT_EQ(first, 1000);
    EXPECT_EQ(later, -1000);
}

TEST(HalSai, TheAmplifierSeesItsPulseCoding) {
    HalTestDataDir dir;
    TizoTestResult r = run_with_audio([] {
        EXPECT_FALSE(host_ns4168_state().powered);
        uint32_t before = tizo_get_tick();
        tizo_hal_sai_enable_amplifier();
        EXPECT_NEAR(tizo_get_tick() - before, 16, 1);
        HostNs4168State on = host_ns4168_state();
        EXPECT_TRUE(on.powered);
        EXPECT_EQ(on.hpf_pulses, Ns4168Hpf_65Hz);
        tizo_hal_sai_disable_amplifier();
        tizo_delay_ms(2);
        EXPECT_FALSE(host_ns4168_state().powered);
    });
    EXPECT_TRUE(r.finished) << r.log;
}
