/*
 * Covers the core drivers: bus clocks, cycle counter, memory, MPU, interrupts, DMA channels, GPIO,
 * power and the clock tree. A body runs as one boot of the simulated board, and its effects are
 * read back from the simulated registers, the log or the board's last event. Misuse is tested by
 * crashing: expect_crash gives each such case a data folder and a boot of its own, because a crash
 * ends the run. Bodies that jump or reset do not return either, so their checks follow the run.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <thread>

#include <host_board_backup.h>
#include <host_board_dma.h>
#include <host_board_regs.h>
#include <host_kernel.h>
#include <tizo.h>
#include <tizo_hal.h>

#include "hal_testing.h"

namespace {

// Switches the board on but skips the early bring-up, so a body that relies on it has to call it
// itself. The message must match in full, which keeps an unrelated crash from passing as the
// expected one.
void expect_crash(std::function<void()> body, const std::string& message) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run([&] {
        hal_test_board_on();
        body();
    });
    EXPECT_TRUE(r.crashed) << r.log;
    EXPECT_EQ(r.crash_message, message);
}

} // namespace

TEST(HalBus, ApbRulesCrashAndAhbIsHarmless) {
    HalTestDataDir dir;
    TizoTestResult ok = hal_test_run_on_board([] {
        /* After early bring-up every APB peripheral is held in reset with its clock off. */
        tizo_hal_bus_enable(TizoHalBusUSART2);
        EXPECT_TRUE(tizo_hal_bus_is_enabled(TizoHalBusUSART2));
        tizo_hal_bus_reset(TizoHalBusUSART2);
        tizo_hal_bus_disable(TizoHalBusUSART2);
        EXPECT_FALSE(tizo_hal_bus_is_enabled(TizoHalBusUSART2));
        // Enabling CRC twice is accepted, because it sits on AHB; the same on an APB peripheral is
        // the crash tested below.
        tizo_hal_bus_enable(TizoHalBusCRC);
        tizo_hal_bus_enable(TizoHalBusCRC);
        EXPECT_TRUE(tizo_hal_bus_is_enabled(TizoHalBusCRC));
        /* No bits: nothing happens. */
        tizo_hal_bus_enable(TizoHalBusPKA);
        tizo_hal_bus_enable(TizoHalBusAHB1_GRP1);
        // Pins the highest id, so that 100, used below as the invalid id, is the first one past
        // the end.
        EXPECT_EQ((int)TizoHalBusRTCAPB, 99);
    });
    EXPECT_TRUE(ok.finished) << ok.log;

    expect_crash(
        [] {
            // Puts the APB peripherals into reset with their clocks off, so the first enable is
            // legal and the second one is the fault.
            tizo_hal_bus_init_early();
            tizo_hal_bus_enable(TizoHalBusI2C1);
            tizo_hal_bus_enable(TizoHalBusI2C1);
        },
        "TizoHalBus: enable of a running peripheral");
    expect_crash(
        [] {
            tizo_hal_bus_init_early();
            tizo_hal_bus_disable(TizoHalBusSPI1);
        },
        "TizoHalBus: disable of a stopped peripheral");
    expect_crash([] { tizo_hal_bus_enable((TizoHalBus)100); }, "TizoHalBus: invalid id");
}

TEST(HalCortex, TimersSurviveTheCounterWrapAndBoundsCrash) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run_on_board([] {
        /* The 32-bit counter at 160 per microsecond wraps every 26.84 s. */
        tizo_delay_ms(26800);
        // At 26.8 s about 40 ms are left before the wrap, so a timer of 100 ms is sure to span it.
        TizoHalCortexTimer timer = tizo_hal_cortex_timer_get(100000);
        uint32_t start = tizo_hal_cortex_get_cycles();
        bool wrapped = false;
        uint32_t last = start;
        while(!tizo_hal_cortex_timer_is_expired(timer)) {
            uint32_t now = tizo_hal_cortex_get_cycles();
            // The counter only rises, so a reading below the last one means that it wrapped.
            if(now < last) wrapped = true;
            last = now;
        }
        EXPECT_TRUE(wrapped);
        // The unsigned difference stays right across the wrap. 100 ms are 16,000,000 cycles, and
        // the timer may end at most 1 ms late.
        EXPECT_GE((uint32_t)(tizo_hal_cortex_get_cycles() - start), 100000u * 160u);
        EXPECT_LT((uint32_t)(tizo_hal_cortex_get_cycles() - start), 101000u * 160u);
    });
    EXPECT_TRUE(r.finished) << r.log;
    // 26,843,545 us would be 4,294,967,200 cycles, which still fits into 32 bits; the limit itself
    // is already refused.
    expect_crash([] { tizo_hal_cortex_timer_get(0xFFFFFFFFu / 160u); }, "tizo_check failed");
    // Region 0 is the heap, and here there is no second one.
    expect_crash([] { tizo_hal_memory_get_region(1); }, "tizo_check failed");
    expect_crash([] { tizo_hal_cortex_jump((TizoHalCortexJumpType)7); }, "Invalid parameter");
}

/* The board has no memory pool: pool requests come from the heap, and no interrupt time is
 * counted. */
TEST(HalMemory, WithoutAPoolRequestsFallBackToTheHeap) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run_on_board([] {
        // The HAL call reports the missing pool with NULL; it is memmgr_alloc_from_pool further
        // down that falls back to the heap.
        EXPECT_EQ(tizo_hal_memory_alloc(64), nullptr);
        EXPECT_EQ(tizo_hal_memory_get_free(), 0u);
        EXPECT_EQ(tizo_hal_memory_max_pool_block(), 0u);
        EXPECT_EQ(tizo_hal_memory_get_heap_track_mode(), TizoHalMemoryHeapTrackModeNone);
        const TizoHalMemoryRegion* heap = tizo_hal_memory_get_region(0);
        uint8_t* block = static_cast<uint8_t*>(memmgr_alloc_from_pool(64));
        ASSERT_NE(block, nullptr);
        tizo_test_heap_mark(); /* pool memory is never given back */
        EXPECT_GE(block, static_cast<uint8_t*>(heap->start));
        EXPECT_LT(block, static_cast<uint8_t*>(heap->start) + heap->size);
        EXPECT_EQ(tizo_hal_interrupt_get_time_in_isr_total(), 0u);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* The stack guard is the 32 bytes at the stack's start, rounded up to the MPU's alignment. */
TEST(HalMpu, StackProtectionGuardsTheFirstAlignedBlockReadOnly) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run_on_board([] {
        // The three cases are an address that is rounded up, one already aligned and one a single
        // byte past alignment: 0x20001241 + 31, with the low five bits cleared, is 0x20001260.
        const struct {
            uint32_t stack;
            uint32_t guard;
        } cases[] = {{0x20001234u, 0x20001240u}, {0x20001240u, 0x20001240u}, {0x20001241u, 0x20001260u}};
        for(const auto& c : cases) {
            tizo_hal_mpu_set_stack_protection(c.stack);
            EXPECT_EQ(host_reg_read(HostRegMpuRNR), (uint32_t)TizoHalMpuRegionStack);
            EXPECT_EQ(host_reg_read(HostRegMpuRBAR) & ~31u, c.guard) << std::hex << c.stack;
            // The access field, bits 2 and 1, is 3 for read-only at any privilege; bit 0, execute
            // never, stays clear.
            EXPECT_EQ(host_reg_read(HostRegMpuRBAR) & 31u, 3u << 1) << "read-only, executable";
            // The limit register names the last 32-byte block that belongs to the region, so a
            // limit equal to the base covers exactly one block. Bit 0 enables the region.
            EXPECT_EQ(host_reg_read(HostRegMpuRLAR), c.guard | 1u) << "one 32-byte block, enabled";
            EXPECT_TRUE(host_reg_read(HostRegMpuCTRL) & 1u);
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(HalCortex, JumpsLeaveThroughTheBoard) {
    HalTestDataDir dir;
    // The jump and the resets leave the run through the board, so the event it recorded is checked
    // rather than the result of the run. Before jumping, the vector table must already point at
    // the target.
    hal_test_run_on_board([] { tizo_hal_cortex_jump(TizoHalCortexJumpDFU); });
    EXPECT_EQ(hal_test_board_event(), "jump 0x0BF90000");
    EXPECT_EQ(host_reg_read(HostRegScbVTOR), 0x0BF90000u);
    hal_test_run_on_board([] { tizo_hal_power_reset(); });
    EXPECT_EQ(hal_test_board_event(), "reset");
    hal_test_run_on_board([] { tizo_hal_cortex_system_reset(); });
    EXPECT_EQ(hal_test_board_event(), "reset");
}

TEST(HalInterrupt, RegistryPrioritiesAndDmaChannels) {
    HalTestDataDir dir;
    /* Before the scheduler a registration takes priority KamiSama (NVIC 4). */
    hal_test_board_on();
    // Static because the test's plain function pointer gets it as context and the interrupt may
    // arrive at a time of the board's choosing, not within a call made here.
    static int calls = 0;
    auto isr = [](void* context) { *static_cast<int*>(context) += 1; };
    tizo_hal_interrupt_set_isr(TizoHalInterruptIdUsart3, isr, &calls);
    EXPECT_EQ(host_nvic_get_priority(63), 4);
    EXPECT_TRUE(host_nvic_is_enabled(63));

    TizoTestResult r = hal_test_run_on_board([&] {
        // Registering the same interrupt twice in one boot is a crash, so this also shows that a
        // run starts with an empty registry. Inside a task the default priority is Normal, NVIC
        // 10.
        tizo_hal_interrupt_set_isr(TizoHalInterruptIdUsart3, isr, &calls);
        EXPECT_EQ(host_nvic_get_priority(63), 10);
        host_nvic_raise(63);
        tizo_delay_ms(1);
        EXPECT_EQ(calls, 1);
        tizo_hal_interrupt_set_isr(TizoHalInterruptIdUsart3, nullptr, nullptr);
        EXPECT_FALSE(host_nvic_is_enabled(63));
        // Removing a handler that is already gone is allowed.
        tizo_hal_interrupt_set_isr(TizoHalInterruptIdUsart3, nullptr, nullptr);
        tizo_hal_interrupt_set_isr_ex(TizoHalInterruptIdUCPD1, TizoHalInterruptPriorityHighest, isr, &calls);
        EXPECT_EQ(host_nvic_get_priority(106), 7);

        uint32_t channels[12];
        // Channels are handed out from the highest number down, so the first request gets 11 and
        // the twelfth gets 0.
        for(int i = 0; i < 12; i++) ASSERT_TRUE(tizo_hal_dma_allocate_gpdma_channel(&channels[i]));
        EXPECT_EQ(channels[0], 11u);
        EXPECT_EQ(channels[11], 0u);
        uint32_t more;
        // With none left, the call returns false instead of crashing.
        EXPECT_FALSE(tizo_hal_dma_allocate_gpdma_channel(&more));
        EXPECT_EQ(tizo_hal_dma_get_gpdma_interrupt_id(11), TizoHalInterruptIdGPDMA1Channel11);
        tizo_hal_dma_free_gpdma_channel(5);
        ASSERT_TRUE(tizo_hal_dma_allocate_gpdma_channel(&more));
        // Channel 5 is the only free one, so the next request must get it back.
        EXPECT_EQ(more, 5u);
    });
    EXPECT_TRUE(r.finished) << r.log;

    expect_crash(
        [] {
            auto isr = [](void*) {};
            tizo_hal_interrupt_set_isr(TizoHalInterruptIdUsart1, isr, nullptr);
            // The second registration crashes even though handler and context are the same as
            // before.
            tizo_hal_interrupt_set_isr(TizoHalInterruptIdUsart1, isr, nullptr);
        },
        "TizoHalInterrupt: isr already set");
    expect_crash(
        [] { tizo_hal_interrupt_set_isr_ex(TizoHalInterruptIdUsart1, (TizoHalInterruptPriority)4, [](void*) {}, nullptr); },
        "TizoHalInterrupt: invalid priority");
    // Asking for the interrupt of a channel that nobody allocated is a crash.
    expect_crash([] { tizo_hal_dma_get_gpdma_interrupt_id(3); }, "TizoHalDma: channel not allocated");
}

TEST(HalInterrupt, NamesForCrashReports) {
    // The numbers are exception numbers: the first 16 belong to the core, and interrupt n follows
    // as 16 + n, so EXTI0, interrupt 11, is 27. Number 13 is reserved and 1000 is past the table;
    // both give NULL, so a caller must be ready for that.
    const struct {
        uint32_t number;
        const char* name;
    } cases[] = {{2, "NMI"}, {3, "HardFault"}, {15, "SysTick"}, {16, "WWDG"}, {27, "EXTI0"}, {16 + 61, "USART1"},
        {16 + 106, "UCPD1"}, {16 + 126, "USART6"}, {13, nullptr}, {1000, nullptr}};
    for(const auto& c : cases) {
        const char* name = tizo_hal_interrupt_get_name(c.number);
        if(c.name) {
            EXPECT_STREQ(name, c.name) << c.number;
        } else {
            EXPECT_EQ(name, nullptr) << c.number;
        }
    }
}

TEST(HalInterrupt, FaultHandlersDiagnoseBeforeTheCrash) {
    const struct {
        uint32_t address;
        const char* line;
    } cases[] = {{0x10, " -- NULL pointer dereference"}, {0x20000000, " -- MPU fault, possibly stack overflow"}};
    for(const auto& c : cases) {
        HalTestDataDir dir;
        TizoTestResult r = hal_test_run([&] {
            // The handlers take the fault registers as a structure, so a fault can be described
            // here without causing one.
            TizoHalFaultStatus status{};
            // Bit 1 reports a data access violation and bit 7 says that the fault address register
            // is valid; the address then decides which diagnosis is logged.
            status.mmfsr = (1u << 1) | (1u << 7);
            status.mmfar = c.address;
            tizo_hal_interrupt_mem_manage_handler(&status);
        });
        EXPECT_TRUE(r.crashed);
        EXPECT_EQ(r.crash_message, "MemManage");
        EXPECT_NE(r.log.find("\033[0;31mMem fault:\r\n - data access violation\r\n -- at 0x"), std::string::npos) << r.log;
        EXPECT_NE(r.log.find(c.line), std::string::npos) << r.log;
    }
    TizoTestResult r = hal_test_run([] {
        TizoHalFaultStatus status{};
        // Bit 9 is division by zero and bit 0 an undefined instruction. With both set, both are
        // logged, the higher bit first.
        status.ufsr = (1u << 9) | (1u << 0);
        tizo_hal_interrupt_usage_fault_handler(&status);
    });
    EXPECT_EQ(r.crash_message, "UsageFault");
    EXPECT_NE(r.log.find("Usage fault\r\n - division by zero\r\n - undefined instruction\r\n"), std::string::npos);
}

/* A fault on a host thread outside the tasks (a simulated part's) reports itself from interrupt
 * context; its log used to take the log's mutex there, and the kernel's check of that hid the
 * fault behind "FreeRTOS Assert". */
TEST(HalInterruptDeathTest, AFaultOnAHostThreadOutsideTheTasksGivesTheFaultsOwnReport) {
    // This style starts the test program anew for the child process instead of only forking it,
    // which matters once threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The crash has to end the child with its own exit status. If the run came back, the child
    // would print its log and exit with 0, and the test would fail.
    EXPECT_EXIT(
        {
            HalTestDataDir dir;
            TizoTestResult r = hal_test_run_on_board([] {
                tizo_hal_interrupt_init();
                // The pattern is matched against the child's stderr, so each log line is written
                // there directly. A plain write is also allowed in a signal handler, where this
                // fault is reported.
                tizo_log_add_handler(
                    [](const uint8_t* data, size_t size, void*) {
                        ssize_t ignored = write(2, data, size);
                        (void)ignored;
                    },
                    nullptr);
                // A signal sent with raise goes to the calling thread, so the fault is taken on a
                // thread the kernel knows nothing about. The task waits in join until the process
                // ends.
                std::thread outside([] { raise(SIGSEGV); });
                outside.join();
            });
            fprintf(stderr, "the run ended: %s\n", r.log.c_str());
            _exit(0);
        },
        ::testing::ExitedWithCode(TIZO_CRASH_EXIT_STATUS),
        "Mem fault:.*\\[CRASH\\]\\[ISR MemMgmt\\] MemManage.*crash outside a kernel task: MemManage");
}

/* The clock-security handlers run in interrupt context, where the log's mutex cannot be taken;
 * their lines must still reach the console. */
TEST(HalInterrupt, ClockSecurityHandlersLogFromInterrupts) {
    HalTestDataDir dir;
    TizoTestResult alive = hal_test_run_on_board([] {
        tizo_hal_interrupt_init();
        // The argument tells whether the oscillator is really dead. With false the handler must
        // only warn and leave the detection switched on, which the register check after the delay
        // confirms.
        host_backup_lse_css_event(false);
        tizo_delay_ms(2);
        EXPECT_TRUE(host_backup_read(HostBackupRegBDCR) & HOST_BDCR_LSECSSON);
    });
    EXPECT_TRUE(alive.finished) << alive.log;
    EXPECT_NE(alive.log.find("[W][TizoHalInterrupt] \033[0mLSE CSS fired: but LSE is alive\r\n"), std::string::npos)
        << alive.log;

    TizoTestResult dead = hal_test_run_on_board([] {
        tizo_hal_interrupt_init();
        host_backup_lse_css_event(true);
        tizo_delay_ms(2);
        // Reached only if the handler failed to reset the board.
        ADD_FAILURE() << "still running";
    });
    EXPECT_EQ(hal_test_board_event(), "reset");
    EXPECT_NE(dead.log.find("LSE CSS fired: resetting system"), std::string::npos) << dead.log;

    TizoTestResult hse = hal_test_run_on_board([] {
        tizo_hal_interrupt_init();
        // The NMI handler learns the cause from this flag, so it has to be set before the
        // interrupt is raised.
        host_reg_modify(HostRegRccCIFR, 0, HOST_RCC_CIFR_CSSF);
        host_nvic_raise_nmi();
        ADD_FAILURE() << "still running";
    });
    EXPECT_EQ(hal_test_board_event(), "reset");
    EXPECT_NE(hse.log.find("[E][TizoHalInterrupt] \033[0mHSE CSS fired: resetting system"), std::string::npos) << hse.log;
}

TEST(HalGpio, LinesAreSharedByPinNumberAndEdgesReachTheCallback) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run_on_board([] {
        static int edges = 0;
        tizo_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptRiseFall, GpioPullUp, GpioSpeedLow);
        tizo_hal_gpio_add_int_callback(&gpio_bq25798_irq, [](void*) { edges++; }, nullptr);
        host_gpio_drive(GPIOC, 1u << 6, 0);
        tizo_delay_ms(1);
        // Letting go of the pin leaves it to the pull-up, which makes the rising edge; together
        // with the falling one that is two.
        host_gpio_drive(GPIOC, 1u << 6, -1);
        tizo_delay_ms(1);
        EXPECT_EQ(edges, 2);
        /* PB6 takes line 6 over. */
        tizo_hal_gpio_init(&gpio_usart1_tx, GpioModeInterruptFall, GpioPullUp, GpioSpeedLow);
        EXPECT_EQ((host_exti_read(HostExtiRegEXTICR2) >> 16) & 0xFFu, 1u);
        host_gpio_drive(GPIOC, 1u << 6, 0);
        tizo_delay_ms(1);
        // PC6 no longer drives the line, so its falling edge is not counted.
        EXPECT_EQ(edges, 2);
        host_gpio_drive(GPIOB, 1u << 6, 0);
        tizo_delay_ms(1);
        EXPECT_EQ(edges, 3);
        /* A plain input again: masked, no triggers. */
        tizo_hal_gpio_init(&gpio_usart1_tx, GpioModeInput, GpioPullNo, GpioSpeedLow);
        EXPECT_FALSE(host_exti_read(HostExtiRegIMR1) & (1u << 6));
        EXPECT_FALSE(host_exti_read(HostExtiRegFTSR1) & (1u << 6));
        EXPECT_EQ(tizo_hal_gpio_get_pin_num(&gpio_917_swo), 7);
    });
    EXPECT_TRUE(r.finished) << r.log;

    expect_crash(
        [] {
            tizo_hal_gpio_add_int_callback(&gpio_bq25798_irq, [](void*) {}, nullptr);
            tizo_hal_gpio_add_int_callback(&gpio_usart1_tx, [](void*) {}, nullptr);
        },
        "EXTI line already in use");
    // The simple initialiser has no way to say which alternate function is wanted, so it refuses
    // such a mode.
    expect_crash([] { tizo_hal_gpio_init(&gpio_i2c_sda, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow); },
        "invalid argument");
    expect_crash(
        [] {
            // A pin is given as a mask with a single bit; 0x3 names two pins at once.
            GpioPin two_bits = {GPIOA, 0x3};
            tizo_hal_gpio_init_simple(&two_bits, GpioModeInput);
        },
        "invalid argument");
}

TEST(HalGpio, FrontDisplayPowerLineIsOpenDrainAndWatched) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run_on_board([] {
        static int edges = 0;
        tizo_hal_display_power_pin_init();
        tizo_hal_display_power_pin_attach_callback([](void*) { edges++; }, nullptr);
        tizo_hal_display_power_enable();
        tizo_delay_ms(1);
        EXPECT_TRUE(tizo_hal_display_power_pin_read());
        /* Taking the line low as an output came before anyone listened; releasing it is an
         * edge. */
        EXPECT_EQ(edges, 1);
        edges = 0;
        /* The display pulls the released line low: the interrupt sees it. */
        host_gpio_drive(GPIOB, 1u << 12, 0);
        tizo_delay_ms(1);
        EXPECT_FALSE(tizo_hal_display_power_pin_read());
        EXPECT_EQ(edges, 1);
        host_gpio_drive(GPIOB, 1u << 12, -1);
        tizo_hal_display_power_pin_interrupt_disable();
        tizo_hal_display_power_disable();
        tizo_delay_ms(1);
        EXPECT_FALSE(tizo_hal_display_power_pin_read());
        // The two edges are the display's pull and its release. Switching the power off afterwards
        // pulls the line low once more, but by then the interrupt is disabled.
        EXPECT_EQ(edges, 2);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(HalPower, CoprocessorResetPulsesAndInsomnia) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run_on_board([] {
        struct Pulse {
            uint64_t low_at = 0, high_at = 0;
            bool strap_low_during_reset = false;
        };
        static Pulse pulse;
        pulse = Pulse();
        // Called on each change of PA4, the coprocessor's reset line, with the time in
        // nanoseconds. The strap on PC7 is sampled at the falling edge, so it has to be low before
        // the reset begins. A rise with no fall before it is ignored.
        host_gpio_watch(GPIOA, 1u << 4, [](bool level, uint64_t t, void*) {
            if(!level) {
                pulse.low_at = t;
                pulse.strap_low_during_reset = !host_gpio_level(GPIOC, 1u << 7);
            } else if(pulse.low_at) {
                pulse.high_at = t;
            }
        }, nullptr);
        uint32_t start = tizo_get_tick();
        tizo_hal_power_reset_917(false);
        uint32_t plain = tizo_get_tick() - start;
        EXPECT_FALSE(pulse.strap_low_during_reset);
        // Measured between the edges in nanoseconds, hence the division by a million.
        EXPECT_NEAR((double)(pulse.high_at - pulse.low_at) / 1e6, 20.0, 1.5);
        start = tizo_get_tick();
        tizo_hal_power_reset_917(true);
        uint32_t dfu = tizo_get_tick() - start;
        EXPECT_TRUE(pulse.strap_low_during_reset);
        EXPECT_NEAR(plain, 20, 2);
        // With the strap the whole call lasts 150 ms longer than a plain reset.
        EXPECT_NEAR(dfu, 170, 3);
        // Mode 3 is analog: after the pulse the reset pin is no longer driven.
        EXPECT_EQ(host_gpio_mode(GPIOA, 1u << 4), 3);

        EXPECT_TRUE(tizo_hal_power_sleep_available());
        tizo_hal_power_insomnia_enter();
        EXPECT_FALSE(tizo_hal_power_sleep_available());
        tizo_hal_power_insomnia_exit();
    });
    EXPECT_TRUE(r.finished) << r.log;
    // An exit without a matching enter is a crash.
    expect_crash([] { tizo_hal_power_insomnia_exit(); }, "tizo_check failed");
}

TEST(HalClock, TreeAndKernelClocks) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run_on_board([] {
        // The board starts at 4 MHz; the clock tree is not raised to 160 MHz until
        // tizo_hal_clock_init.
        EXPECT_EQ(SystemCoreClock, 4000000u);
        tizo_hal_clock_init();
        EXPECT_EQ(SystemCoreClock, 160000000u);
        // 160000 core cycles make one millisecond, and the counter runs from the reload value down
        // to 0, hence the minus one.
        EXPECT_EQ(host_reg_read(HostRegSysTickLOAD), 160000u - 1);
        // Clears the three-bit SAI1 source field and writes 2. The frequency is worked out from
        // the source selected in the registers, so this must come before the query.
        host_reg_modify(HostRegRccCCIPR2, 7u << 5, 2u << 5);
        EXPECT_EQ(tizo_hal_clock_get_freq(TizoHalClockHwSAI1), 160000000u);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("[TizoHalClock] \033[0mInit OK"), std::string::npos);
    TizoTestResult sdmmc = hal_test_run_on_board([] {
        tizo_hal_clock_init();
        // No source was selected for SDMMC in this run, and the query crashes rather than return a
        // wrong frequency.
        tizo_hal_clock_get_freq(TizoHalClockHwSdMmc12);
    });
    EXPECT_EQ(sdmmc.crash_message, "SDMMC clock not from PLL1 P");
    expect_crash([] { tizo_hal_clock_get_freq((TizoHalClockHW)5); }, "Unknown hardware");
}
