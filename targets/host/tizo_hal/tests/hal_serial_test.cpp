/*
 * Exercises the serial driver and the broker that lends out its ports, against simulated USARTs.
 * Each test runs its body through run_with_broker, acquires a handle, initialises it, and then
 * moves data by polling, interrupt or DMA. The far end of the line is played by send for incoming
 * bytes and by an attached FarEnd for outgoing ones. Callbacks take no captures, so they share
 * static variables with the test body. Misuse is checked through the crash message of the run.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include <host_board_serial.h>
#include <tizo.h>
#include <tizo_hal.h>

#include "hal_testing.h"

namespace {

/* The far end of a port: everything the firmware sent. */
struct FarEnd {
    // Guards bytes, since the port may deliver from another thread than the one that runs the
    // checks.
    std::mutex mutex;
    std::string bytes;
    // Static so that it can be passed as a plain function pointer, with the object coming back
    // through context. The FarEnd must therefore outlive its attachment, and tests detach it with
    // nullptr before it leaves scope.
    static void receive(const uint8_t* data, size_t size, void* context) {
        FarEnd* f = static_cast<FarEnd*>(context);
        std::lock_guard<std::mutex> lock(f->mutex);
        f->bytes.append(reinterpret_cast<const char*>(data), size);
    }
    // Returns a copy made under the lock, so the caller can compare it while more bytes arrive.
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        bytes.clear();
    }
};

// Plays the peer: the bytes enter the port's receive side, not its transmitter.
void send(HostSerialId id, const std::string& text) {
    host_serial_send(host_serial_port(id), reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The clock comes up before the broker, which sets a baud rate on the console port. The heap mark
// follows both, so their own allocations lie before it and the body's lie after.
TizoTestResult run_with_broker(std::function<void()> body) {
    return hal_test_run_on_board([&] {
        tizo_hal_clock_init();
        tizo_hal_serial_control_init();
        tizo_test_heap_mark();
        body();
    });
}

} // namespace

TEST(HalSerialControl, TheBrokerCarriesTheConsoleAndLendsItsPort) {
    HalTestDataDir dir;
    FarEnd console;
    // Attached before the board starts, so output sent during start-up is caught as well.
    host_serial_attach(host_serial_port(HostSerialUsart6), FarEnd::receive, &console);
    TizoTestResult r = run_with_broker([&] {
        HostSerialPort* port = host_serial_port(HostSerialUsart6);
        // The tolerance is one percent of the rate.
        EXPECT_NEAR((double)host_serial_baud_rate(port), 230400, 2304);
        TIZO_LOG_I("Test", "first line");
        EXPECT_NE(console.text().find("[I][Test] \033[0mfirst line\r\n"), std::string::npos);

        TizoHalSerialHandle* handle = tizo_hal_serial_control_acquire(TizoHalSerialIdUsart6);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(handle->id, TizoHalSerialIdUsart6);
        EXPECT_TRUE(handle->in_use);
        // A port already lent gives a null handle at once; the caller neither waits nor crashes.
        EXPECT_EQ(tizo_hal_serial_control_acquire(TizoHalSerialIdUsart6), nullptr);
        console.clear();
        TIZO_LOG_I("Test", "while lent");
        // Log lines must not mix with the borrower's data, so nothing reaches the line while the
        // port is lent.
        EXPECT_EQ(console.text(), "");

        tizo_hal_serial_init(handle, 115200);
        const uint8_t hello[] = {'h', 'i'};
        EXPECT_EQ(tizo_hal_serial_tx(handle, hello, 2, 10), 2u);
        EXPECT_EQ(console.text(), "hi");
        tizo_hal_serial_control_release(handle);
        EXPECT_FALSE(handle->in_use);
        TIZO_LOG_I("Test", "back again");
        EXPECT_NE(console.text().find("back again"), std::string::npos);
        // The borrower left the port at 115200. Release has to restore the console's own rate, or
        // later log lines would be unreadable at the far end.
        EXPECT_NEAR((double)host_serial_baud_rate(port), 230400, 2304);

        /* Off, then onto another port. */
        tizo_hal_serial_control_set_logging_config(TizoHalSerialIdMax, 230400);
        console.clear();
        TIZO_LOG_I("Test", "nowhere");
        EXPECT_EQ(console.text(), "");
    });
    // The port was given a pointer to the local console, so it is detached before that object goes
    // away.
    host_serial_attach(host_serial_port(HostSerialUsart6), nullptr, nullptr);
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(HalSerial, BaudRatesChooseOversamplingAndPrescaler) {
    HalTestDataDir dir;
    TizoTestResult r = run_with_broker([] {
        TizoHalSerialHandle* h = tizo_hal_serial_control_acquire(TizoHalSerialIdUsart1);
        tizo_hal_serial_init(h, 230400);
        HostSerialPort* port = host_serial_port(HostSerialUsart1);
        EXPECT_EQ(host_serial_read(port, HostSerialRegPRESC), 0u);
        EXPECT_FALSE(host_serial_read(port, HostSerialRegCR1) & HOST_USART_CR1_OVER8);
        /* The divider's whole steps leave the fast rate 1.6 % off. */
        const struct {
            uint32_t baud;
            // A fraction of the rate: 0.005 lets 921600 be off by 4608.
            double tolerance;
        } rates[] = {{9600, 0.001}, {115200, 0.001}, {230400, 0.001}, {921600, 0.005}, {11250000, 0.02}};
        for(const auto& [baud, tolerance] : rates) {
            tizo_hal_serial_set_baud_rate(h, baud);
            // The rate is checked twice, as the driver reports it and as the simulated port sees
            // it, so a wrong calculation in the driver cannot confirm itself.
            EXPECT_NEAR((double)tizo_hal_serial_get_baud_rate(h), baud, baud * tolerance) << baud;
            EXPECT_NEAR((double)host_serial_baud_rate(port), baud, baud * tolerance) << baud;
            // Of the listed rates only 11250000 is above the limit. Sampling 8 times a bit instead
            // of 16 doubles the highest rate the same clock can reach.
            EXPECT_EQ((host_serial_read(port, HostSerialRegCR1) & HOST_USART_CR1_OVER8) != 0, baud > 10000000) << baud;
        }
        /* A slow rate on the fast clock needs the prescaler. */
        tizo_hal_serial_set_baud_rate(h, 600);
        EXPECT_GT(host_serial_read(port, HostSerialRegPRESC), 0u);
        EXPECT_NEAR((double)host_serial_baud_rate(port), 600, 6);
        // The query answers for rates out of reach without touching the port, whereas setting one
        // crashes.
        EXPECT_TRUE(tizo_hal_serial_is_baud_rate_supported(h, 10));
        EXPECT_FALSE(tizo_hal_serial_is_baud_rate_supported(h, 20000001));
        // This has to be the last step, because the crash ends the run.
        tizo_hal_serial_set_baud_rate(h, 5);
    });
    EXPECT_TRUE(r.crashed);
    EXPECT_EQ(r.crash_message, "Serial: unsupported baud rate");
}

/* For a peer that speaks only once asked, after the detection is armed: its 0x55 gives its
 * rate, another first frame is a detection error, and silence ends at the time-out. */
TEST(HalSerial, AutoBaudRateTakesThePeersRateFromItsFirstFrame) {
    HalTestDataDir dir;
    TizoTestResult r = run_with_broker([] {
        struct Case {
            uint8_t byte;
            bool speaks;
            bool detected;
        };
        // With the start bit, 0x55 changes level at every bit, which makes the bit time
        // measurable. 0x41 has a run of equal bits and must fail, and the third case stays silent
        // until the time-out.
        const Case cases[] = {{0x55, true, true}, {0x41, true, false}, {0x55, false, false}};
        TizoHalSerialHandle* h = tizo_hal_serial_control_acquire(TizoHalSerialIdUsart1);
        tizo_hal_serial_init(h, 115200);
        for(const Case& c : cases) {
            // Puts the port back on a rate other than the peer's 57600. Otherwise the rate found
            // in the first case would still be set in the later ones.
            tizo_hal_serial_set_baud_rate(h, 115200);
            // The thread function captures nothing, so the case reaches it through a static that
            // is filled before the thread starts.
            static Case peer;
            peer = c;
            TizoThread* far_end = tizo_thread_alloc_ex("Peer", 1024, [](void*) -> int32_t {
                // Gives the main thread time to arm the detection first. The 20 ms time-out leaves
                // ample room after these 2 ms.
                tizo_delay_ms(2);
                // Sent at the peer's own rate, whatever the port is set to at that moment.
                if(peer.speaks) host_serial_send_at(host_serial_port(HostSerialUsart1), &peer.byte, 1, 57600);
                return 0;
            }, nullptr);
            tizo_thread_start(far_end);
            EXPECT_EQ(tizo_hal_serial_set_auto_baud_rate(h, TizoHalSerialAutoBaudRateMode0x55Frame, 20), c.detected)
                << (int)c.byte << " " << c.speaks;
            if(c.detected) {
                EXPECT_NEAR((double)tizo_hal_serial_get_baud_rate(h), 57600, 576);
            }
            // The thread reads the static peer, so it must have ended before the next case
            // overwrites it. Received bytes are then drained so that they cannot reach the next
            // case.
            tizo_thread_join(far_end);
            tizo_thread_free(far_end);
            while(tizo_hal_serial_rx_available(h)) tizo_hal_serial_rx(h);
        }
        EXPECT_TRUE(tizo_hal_serial_is_enabled(h));
        tizo_hal_serial_suspend(h);
        EXPECT_FALSE(tizo_hal_serial_is_enabled(h));
        tizo_hal_serial_resume(h);
        EXPECT_TRUE(tizo_hal_serial_is_enabled(h));
        tizo_hal_serial_control_release(h);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(HalSerial, InterruptReceptionReportsBytesAndErrors) {
    HalTestDataDir dir;
    TizoTestResult r = run_with_broker([] {
        struct Rx {
            std::string bytes;
            uint32_t events = 0;
        };
        // Static for the captureless callback, and reset on the next line so that a repeated test
        // does not start with old bytes.
        static Rx rx;
        rx = Rx();
        TizoHalSerialHandle* h = tizo_hal_serial_control_acquire(TizoHalSerialIdUsart1);
        tizo_hal_serial_init(h, 921600);
        tizo_hal_serial_set_rx_callback(
            h,
            [](TizoHalSerialHandle* handle, TizoHalSerialRxEvent event, void*) {
                // Events are collected by OR, so the equality check after "hello" also proves that
                // no error was reported up to then.
                rx.events |= event;
                // The callback has to fetch the byte itself; the event just says that one is
                // there.
                if(event & TizoHalSerialRxEventData) rx.bytes.push_back((char)tizo_hal_serial_rx(handle));
            },
            nullptr);
        tizo_hal_serial_async_rx_start(h, true);
        send(HostSerialUsart1, "hello");
        // Five bytes of ten bits take about 54 µs at 921600 baud, well within this delay.
        tizo_delay_ms(1);
        EXPECT_EQ(rx.bytes, "hello");
        EXPECT_EQ(rx.events, (uint32_t)TizoHalSerialRxEventData);
        // The error goes with the next byte. That byte must still be delivered, with the noise
        // event beside it and no frame error.
        host_serial_inject_error(host_serial_port(HostSerialUsart1), HostSerialErrorNoise);
        send(HostSerialUsart1, "!");
        tizo_delay_ms(1);
        EXPECT_EQ(rx.bytes, "hello!");
        EXPECT_TRUE(rx.events & TizoHalSerialRxEventNoiseError);
        EXPECT_FALSE(rx.events & TizoHalSerialRxEventFrameError);
        tizo_hal_serial_async_rx_stop(h);
        // With interrupt reception stopped, the bytes no longer reach the callback but stay in the
        // port, where polling finds them in order.
        send(HostSerialUsart1, "xy");
        tizo_delay_ms(1);
        EXPECT_EQ(rx.bytes, "hello!");
        EXPECT_TRUE(tizo_hal_serial_rx_available(h));
        EXPECT_EQ(tizo_hal_serial_rx(h), 'x');
        EXPECT_EQ(tizo_hal_serial_rx(h), 'y');
        EXPECT_FALSE(tizo_hal_serial_rx_available(h));

        /* The flow-control input the co-processor drives. */
        tizo_hal_serial_set_hw_flow_control(h, TizoHalSerialHwFlowControlRtsCts);
        // Pin 4 of port B is the CTS input of this USART. The getter returns the plain level, so
        // low, which permits sending, reads as false.
        host_gpio_drive(GPIOB, 1u << 4, 0);
        EXPECT_FALSE(tizo_hal_serial_get_pin_state(h, TizoHalSerialPinCts));
        host_gpio_drive(GPIOB, 1u << 4, 1);
        EXPECT_TRUE(tizo_hal_serial_get_pin_state(h, TizoHalSerialPinCts));
        tizo_hal_serial_control_release(h);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(HalSerial, DmaMovesBlocksBothWays) {
    HalTestDataDir dir;
    FarEnd far;
    host_serial_attach(host_serial_port(HostSerialUsart2), FarEnd::receive, &far);
    TizoTestResult r = run_with_broker([&] {
        // Both callbacks only count, so these show how many events a transfer raises, not which
        // ones.
        static int rx_done = 0, tx_done = 0;
        rx_done = tx_done = 0;
        static uint8_t buffer[4];
        TizoHalSerialHandle* h = tizo_hal_serial_control_acquire(TizoHalSerialIdUsart2);
        tizo_hal_serial_init(h, 115200);
        tizo_hal_serial_dma_init(h);
        tizo_hal_serial_set_rx_callback(h, [](TizoHalSerialHandle*, TizoHalSerialRxEvent, void*) { rx_done++; }, nullptr);
        tizo_hal_serial_set_tx_callback(h, [](TizoHalSerialHandle*, TizoHalSerialTxEvent, void*) { tx_done++; }, nullptr);
        // The buffer takes four of the six bytes sent. Reception ends when it is full, with one
        // callback for the whole block, and "ef" must not be written past its end.
        tizo_hal_serial_dma_rx_start(h, buffer, sizeof(buffer));
        send(HostSerialUsart2, "abcdef");
        tizo_delay_ms(1);
        EXPECT_EQ(rx_done, 1);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "abcd");
        // Static because the DMA may still read it after the call has returned. The length of 5
        // leaves out the string's terminator.
        static const uint8_t out[] = "block";
        tizo_hal_serial_dma_tx(h, out, 5);
        tizo_delay_ms(1);
        EXPECT_EQ(tx_done, 1);
        EXPECT_EQ(far.text(), "block");
        tizo_hal_serial_control_release(h);
    });
    host_serial_attach(host_serial_port(HostSerialUsart2), nullptr, nullptr);
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(HalSerial, DmaTransmissionTakesItsTimeOnTheLineInTheFrameFormat) {
    HalTestDataDir dir;
    FarEnd far;
    host_serial_attach(host_serial_port(HostSerialUsart2), FarEnd::receive, &far);
    TizoTestResult r = run_with_broker([&] {
        static int tx_done = 0;
        tx_done = 0;
        // Static storage keeps the block in place for as long as the transfer runs.
        static uint8_t out[1000];
        for(size_t i = 0; i < sizeof(out); i++) out[i] = (uint8_t)('a' + i % 26);
        TizoHalSerialHandle* h = tizo_hal_serial_control_acquire(TizoHalSerialIdUsart2);
        tizo_hal_serial_init(h, 115200);
        tizo_hal_serial_dma_init(h);
        tizo_hal_serial_set_tx_callback(h, [](TizoHalSerialHandle*, TizoHalSerialTxEvent, void*) { tx_done++; }, nullptr);

        /* 8N1: ten bits a byte, 86.8 ms for 1000 bytes. */
        tizo_hal_serial_dma_tx(h, out, sizeof(out));
        // 1000 * 10 / 115200 is 86.8 ms, so the transfer must be unfinished at tick 86 and done at
        // tick 87.
        tizo_delay_tick(86);
        EXPECT_EQ(tx_done, 0);
        // The far end gets the block as a whole when its line time is over, so nothing shows up
        // part-way.
        EXPECT_EQ(far.text(), "");
        // A time-out of 0 asks for the state without waiting.
        EXPECT_FALSE(tizo_hal_serial_tx_wait_complete(h, 0));
        tizo_delay_tick(1);
        EXPECT_EQ(tx_done, 1);
        EXPECT_EQ(far.text(), std::string(reinterpret_cast<const char*>(out), sizeof(out)));

        /* 7 data bits, parity and 2 stop bits: eleven bits a byte, 9.55 ms for 100 bytes. */
        far.clear();
        tizo_hal_serial_set_config(h, TizoHalSerialConfigDataBits7, TizoHalSerialConfigParityEven, TizoHalSerialConfigStopBits_2);
        tizo_hal_serial_dma_tx(h, out, 100);
        // 100 * 11 / 115200 is 9.55 ms. In the former ten-bit format the block would take 8.7 ms
        // and be finished here, so this check fails if the new format is ignored.
        tizo_delay_tick(9);
        // Still the count from the first block.
        EXPECT_EQ(tx_done, 1);
        tizo_delay_tick(1);
        EXPECT_EQ(tx_done, 2);
        EXPECT_EQ(far.text().size(), 100u);
        tizo_hal_serial_control_release(h);
    });
    host_serial_attach(host_serial_port(HostSerialUsart2), nullptr, nullptr);
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(HalSerial, FlowControlPinsHoldTheTransmitterAndTheFarEnd) {
    HalTestDataDir dir;
    FarEnd far;
    host_serial_attach(host_serial_port(HostSerialUsart1), FarEnd::receive, &far);
    TizoTestResult r = run_with_broker([&] {
        static int tx_done = 0, rx_done = 0;
        tx_done = rx_done = 0;
        static uint8_t in[16];
        static const uint8_t out[] = "held back";
        TizoHalSerialHandle* h = tizo_hal_serial_control_acquire(TizoHalSerialIdUsart1);
        tizo_hal_serial_init(h, 921600);
        // Flow control is on before anything is sent, so no byte can slip out while CTS is high.
        tizo_hal_serial_set_hw_flow_control(h, TizoHalSerialHwFlowControlRtsCts);
        tizo_hal_serial_dma_init(h);
        tizo_hal_serial_set_tx_callback(h, [](TizoHalSerialHandle*, TizoHalSerialTxEvent, void*) { tx_done++; }, nullptr);
        tizo_hal_serial_set_rx_callback(h, [](TizoHalSerialHandle*, TizoHalSerialRxEvent, void*) { rx_done++; }, nullptr);

        /* Nothing drives CTS: the pull-up holds the transmitter, polled and DMA alike. */
        const uint8_t byte = '!';
        // The polled call gives up after 2 ms and reports 0. The byte must not be sent later
        // either: the far end receives just the DMA block.
        EXPECT_EQ(tizo_hal_serial_tx(h, &byte, 1, 2), 0u);
        tizo_hal_serial_dma_tx(h, out, 9);
        // Nine bytes need about 0.1 ms at this rate, so after 20 ms the hold itself is what keeps
        // them back.
        tizo_delay_ms(20);
        EXPECT_EQ(tx_done, 0);
        EXPECT_EQ(far.text(), "");
        // CTS low lets the pending DMA transfer go on by itself, without being started again.
        host_gpio_drive(GPIOB, 1u << 4, 0);
        tizo_delay_ms(1);
        EXPECT_EQ(tx_done, 1);
        EXPECT_EQ(far.text(), "held back");
        EXPECT_EQ(tizo_hal_serial_tx(h, &byte, 1, 2), 1u);

        /* RTS rises once a receive FIFO's worth waits with nothing taking it. */
        EXPECT_FALSE(host_gpio_level(GPIOB, 1u << 3));
        // Low RTS means ready. Seven waiting bytes leave it low, and the eighth fills the receive
        // FIFO and raises it.
        send(HostSerialUsart1, "abcdefg");
        tizo_delay_ms(1);
        EXPECT_FALSE(host_gpio_level(GPIOB, 1u << 3));
        send(HostSerialUsart1, "h");
        tizo_delay_ms(1);
        EXPECT_TRUE(host_gpio_level(GPIOB, 1u << 3));
        /* A DMA reception takes the waiting bytes, the one in the receive register first. */
        tizo_hal_serial_dma_rx_start(h, in, sizeof(in));
        tizo_delay_ms(1);
        // The DMA has taken all eight waiting bytes, so RTS drops again. The 16-byte buffer is
        // half full, hence no callback yet.
        EXPECT_FALSE(host_gpio_level(GPIOB, 1u << 3));
        EXPECT_EQ(rx_done, 0);
        // Eight more bytes complete the buffer. The order checked below shows that the waiting
        // bytes came first and none was lost.
        send(HostSerialUsart1, "ijklmnop");
        tizo_delay_ms(1);
        EXPECT_EQ(rx_done, 1);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(in), sizeof(in)), "abcdefghijklmnop");
        EXPECT_FALSE(host_gpio_level(GPIOB, 1u << 3));
        tizo_hal_serial_control_release(h);
        // Stops driving the pin, so the level set here does not carry over to whatever uses CTS
        // next.
        host_gpio_drive(GPIOB, 1u << 4, -1);
    });
    host_serial_attach(host_serial_port(HostSerialUsart1), nullptr, nullptr);
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(HalSerial, TransmitOnAStalledPortEndsAtItsDeadline) {
    HalTestDataDir dir;
    TizoTestResult r = run_with_broker([] {
        TizoHalSerialHandle* h = tizo_hal_serial_control_acquire(TizoHalSerialIdUsart1);
        tizo_hal_serial_init(h, 115200);
        host_serial_set_stalled(host_serial_port(HostSerialUsart1), true);
        uint8_t data[100] = {};
        uint32_t start = tizo_get_tick();
        // Compared with "less than" and not with 0, because some bytes may be accepted before the
        // port stops taking them.
        EXPECT_LT(tizo_hal_serial_tx(h, data, sizeof(data), 5), sizeof(data));
        // The call must use up its 5 ms, neither returning early nor hanging. One tick either way
        // allows for where in a tick it began.
        EXPECT_NEAR(tizo_get_tick() - start, 5, 1);
        EXPECT_FALSE(tizo_hal_serial_tx_wait_complete(h, 5));
        host_serial_set_stalled(host_serial_port(HostSerialUsart1), false);
        // At 115200 baud 100 bytes would need 8.7 ms on a real line. The full count is expected
        // within 5, so polled sending here is not held to line time as DMA is.
        EXPECT_EQ(tizo_hal_serial_tx(h, data, sizeof(data), 5), sizeof(data));
        EXPECT_TRUE(tizo_hal_serial_tx_wait_complete(h, 5));
        tizo_hal_serial_control_release(h);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Each misuse gets a run of its own, since a crash ends the run and leaves a single message to
// compare.
TEST(HalSerial, MisuseCrashes) {
    HalTestDataDir dir;
    TizoTestResult twice = run_with_broker([] {
        TizoHalSerialHandle* h = tizo_hal_serial_control_acquire(TizoHalSerialIdUsart1);
        tizo_hal_serial_init(h, 115200);
        tizo_hal_serial_init(h, 115200);
    });
    EXPECT_EQ(twice.crash_message, "Serial: port already open");
    TizoTestResult direction = run_with_broker([] {
        TizoHalSerialHandle* h = tizo_hal_serial_control_acquire(TizoHalSerialIdUsart1);
        tizo_hal_serial_init(h, 115200);
        // 4 is outside the known directions; the cast is what lets it reach the driver's check.
        tizo_hal_serial_set_transfer_direction(h, (TizoHalSerialDirection)4);
    });
    EXPECT_EQ(direction.crash_message, "Serial: Invalid transfer direction");
    TizoTestResult release = run_with_broker([] {
        TizoHalSerialHandle* h = tizo_hal_serial_control_acquire(TizoHalSerialIdUsart2);
        tizo_hal_serial_control_release(h);
        // The handle pointer is still the same, but the port is already free, and the broker
        // treats a second release as an error.
        tizo_hal_serial_control_release(h);
    });
    EXPECT_EQ(release.crash_message, "SerialControl: release of a free port");
    // The limit is the broker's own: the driver accepts rates as low as 600 in the baud rate test,
    // while logging refuses 4800.
    TizoTestResult baud = run_with_broker([] { tizo_hal_serial_control_set_logging_config(TizoHalSerialIdUsart6, 4800); });
    EXPECT_EQ(baud.crash_message, "SerialControl: invalid baud rate");
}
