/*
 * Checks on the emulated board that powering on sends as many pulses as the corner's enum value.
 */
#include <gtest/gtest.h>

#include <host_board_chips.h>
#include <ns4168.h>
#include <tizo.h>
#include <tizo_hal.h>

#include <hal_testing.h>

TEST(Ns4168, PulseCountsSelectTheHighPassCorner) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run_on_board([] {
        NS4168* amp = ns4168_alloc(&gpio_audio_en);
        // The amplifier object is never freed, so the mark comes after its allocation.
        tizo_test_heap_mark();
        ns4168_init(amp);
        tizo_delay_ms(2);
        const Ns4168Hpf corners[] = {Ns4168Hpf_28Hz, Ns4168Hpf_40Hz, Ns4168Hpf_1820Hz, Ns4168Hpf_20Hz};
        for(Ns4168Hpf hpf : corners) {
            {
                // Interrupts or thread switches would stretch the pulses; the guard ends before
                // the checks.
                TizoCriticalSection guard;
                ns4168_power_on(amp, hpf);
            }
            EXPECT_EQ(host_ns4168_state().hpf_pulses, hpf);
            EXPECT_TRUE(host_ns4168_state().powered);
            ns4168_power_off(amp);
            tizo_delay_ms(2);
            EXPECT_FALSE(host_ns4168_state().powered);
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
}
