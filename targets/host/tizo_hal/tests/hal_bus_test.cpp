/*
 * Tests the I2C and SPI bus drivers against simulated devices that record what reaches them. The
 * I2C tests attach a Memory to the bus and compare its bytes, its STOP count and the chunk
 * statistics with what the driver was asked to send; the SPI test collects bytes in a static
 * vector. In both cases a handle must be acquired before a transfer and released after it, and
 * each transfer carries a deadline in milliseconds.
 */
#include <gtest/gtest.h>

#include <vector>

#include <host_board.h>
#include <host_board_i2c.h>
#include <host_board_spi.h>
#include <tizo.h>
#include <tizo_hal.h>

#include "hal_testing.h"

namespace {

/* A memory on the bus: the first byte written selects the address, reads and writes go on
 * from there. */
struct Memory {
    uint8_t data[1024] = {};
    size_t pointer = 0;
    bool first = false;
    bool answer = true;
    int nack_after = -1; /* bytes written before it stops acknowledging */
    bool stuck = false;
    int stops = 0;
    HostI2cDevice device{};

    explicit Memory(uint8_t address) {
        // Neighbouring bytes differ and the pattern repeats only after 256, so a chunk that is
        // lost or read from a wrong offset shows up. Address 0x10 holds 16 * 7 + 1 = 113.
        for(size_t i = 0; i < sizeof(data); i++) data[i] = (uint8_t)(i * 7 + 1);
        // The record carries this object's address as its context and is attached by its own
        // address, so the object must stay in place until the destructor detaches it.
        device = HostI2cDevice{address, start, write, read, stop, is_stuck, this};
        host_i2c_attach(&device);
    }
    ~Memory() { host_i2c_detach(&device); }
    static bool start(void* c, bool read) {
        Memory* m = static_cast<Memory*>(c);
        // Only a START for writing expects an address byte. One for reading keeps the pointer,
        // which is how a register address written first carries over to the read after a repeated
        // START.
        m->first = !read;
        return m->answer;
    }
    static bool write(void* c, uint8_t byte) {
        Memory* m = static_cast<Memory*>(c);
        // Counts down to refusal: with 2, two bytes are acknowledged, the address byte included,
        // and the third is not. The value -1 passes both checks and never refuses.
        if(m->nack_after == 0) return false;
        if(m->nack_after > 0) m->nack_after--;
        if(m->first) {
            m->pointer = byte;
            m->first = false;
        } else {
            // The address byte reaches only 255, but the pointer runs on beyond it and wraps at
            // 1024.
            m->data[m->pointer++ % sizeof(m->data)] = byte;
        }
        return true;
    }
    static uint8_t read(void* c) {
        Memory* m = static_cast<Memory*>(c);
        return m->data[m->pointer++ % sizeof(m->data)];
    }
    static void stop(void* c) { static_cast<Memory*>(c)->stops++; }
    static bool is_stuck(void* c) { return static_cast<Memory*>(c)->stuck; }
};

constexpr uint8_t kAddress = 0x50;

} // namespace

TEST(HalI2c, LongReadsGoInChunksOf255UnderOneDeadline) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run_on_board([] {
        Memory memory(kAddress);
        TizoHalI2cBusHandle* h = &tizo_hal_i2c_handle_1;
        tizo_hal_i2c_acquire(h);
        std::vector<uint8_t> out(300);
        // The driver takes the address in its 8-bit form, shifted left by one; the simulated
        // device is registered with the 7-bit form.
        ASSERT_TRUE(tizo_hal_i2c_read_mem(h, kAddress << 1, 0x10, out.data(), out.size(), 50));
        for(size_t i = 0; i < out.size(); i++) ASSERT_EQ(out[i], (uint8_t)((0x10 + i) * 7 + 1)) << i;
        HostI2cStats stats = host_i2c_stats();
        /* The register address, then 255 with RELOAD and 45 to the automatic STOP. */
        ASSERT_GE(stats.last_chunk_count, 3u);
        EXPECT_EQ(stats.last_chunk_sizes[stats.last_chunk_count - 3], 1u);
        EXPECT_EQ(stats.last_chunk_sizes[stats.last_chunk_count - 2], 255u);
        EXPECT_EQ(stats.last_chunk_sizes[stats.last_chunk_count - 1], 45u);
        EXPECT_EQ(stats.reload_chunks, 1u);

        std::vector<uint8_t> in(600);
        for(size_t i = 0; i < in.size(); i++) in[i] = (uint8_t)(255 - i);
        // The first byte is the memory address, so 599 data bytes follow and land from 0x20 on;
        // in[1] = 254 goes to 0x20.
        in[0] = 0x20;
        ASSERT_TRUE(tizo_hal_i2c_tx(h, kAddress << 1, in.data(), in.size(), 50));
        for(size_t i = 1; i < in.size(); i++) ASSERT_EQ(memory.data[0x20 + i - 1], in[i]) << i;
        EXPECT_TRUE(tizo_hal_i2c_write_reg_16(h, kAddress << 1, 0x05, 0xA1B2, 50));
        // The high byte of a 16-bit register goes out first.
        EXPECT_EQ(memory.data[5], 0xA1);
        EXPECT_EQ(memory.data[6], 0xB2);
        uint8_t value = 0;
        EXPECT_TRUE(tizo_hal_i2c_read_reg_8(h, kAddress << 1, 0x06, &value, 50));
        EXPECT_EQ(value, 0xB2);
        tizo_hal_i2c_release(h);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(HalI2c, BeginAndEndModesSplitOneTransfer) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run_on_board([] {
        Memory memory(kAddress);
        TizoHalI2cBusHandle* h = &tizo_hal_i2c_handle_1;
        tizo_hal_i2c_acquire(h);
        const uint8_t address[] = {0x40};
        const uint8_t first[] = {1, 2};
        const uint8_t second[] = {3};
        /* One write in two calls (paused, then resumed), then a repeated START for the read. */
        ASSERT_TRUE(tizo_hal_i2c_tx_ext(h, kAddress << 1, false, address, 1, TizoHalI2cBeginStart, TizoHalI2cEndPause, 50));
        // A resumed call must not send a START. If it did, the memory would take the 1 as a new
        // address and the bytes read back below would not match.
        ASSERT_TRUE(tizo_hal_i2c_tx_ext(h, kAddress << 1, false, first, 2, TizoHalI2cBeginResume, TizoHalI2cEndPause, 50));
        ASSERT_TRUE(tizo_hal_i2c_tx_ext(h, kAddress << 1, false, second, 1, TizoHalI2cBeginResume, TizoHalI2cEndAwaitRestart, 50));
        EXPECT_EQ(memory.stops, 0);
        // The pointer stands at 0x43 after three data bytes, so the address is written again to
        // return to 0x40.
        ASSERT_TRUE(tizo_hal_i2c_tx_ext(h, kAddress << 1, false, address, 1, TizoHalI2cBeginRestart, TizoHalI2cEndAwaitRestart, 50));
        uint8_t back[3] = {};
        ASSERT_TRUE(tizo_hal_i2c_rx_ext(h, kAddress << 1, false, back, 3, TizoHalI2cBeginRestart, TizoHalI2cEndStop, 50));
        EXPECT_EQ(memory.stops, 1);
        EXPECT_EQ(back[0], 1);
        EXPECT_EQ(back[1], 2);
        EXPECT_EQ(back[2], 3);
        tizo_hal_i2c_release(h);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(HalI2c, DevicesThatDoNotAnswerGiveFalseAndTheBusStaysUsable) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run_on_board([] {
        Memory memory(kAddress);
        TizoHalI2cBusHandle* h = &tizo_hal_i2c_handle_1;
        uint8_t value = 0;
        tizo_hal_i2c_acquire(h);
        // No device is attached at 0x33, so nothing acknowledges the address.
        EXPECT_FALSE(tizo_hal_i2c_read_reg_8(h, 0x33 << 1, 0x00, &value, 50));
        // The memory takes 0x00 and 1, then refuses the 2 in the middle of the transfer.
        memory.nack_after = 2;
        const uint8_t data[5] = {0x00, 1, 2, 3, 4};
        EXPECT_FALSE(tizo_hal_i2c_tx(h, kAddress << 1, data, sizeof(data), 50));
        memory.nack_after = -1;
        tizo_hal_i2c_release(h);

        /* A device holding the clock: the deadline ends the call. */
        tizo_hal_i2c_acquire(h);
        memory.stuck = true;
        uint32_t start = tizo_get_tick();
        EXPECT_FALSE(tizo_hal_i2c_read_reg_8(h, kAddress << 1, 0x00, &value, 20));
        EXPECT_NEAR(tizo_get_tick() - start, 20, 2);
        memory.stuck = false;
        tizo_hal_i2c_release(h);

        // After a missing device, a refused byte and a timeout, an ordinary read must work again.
        tizo_hal_i2c_acquire(h);
        EXPECT_TRUE(tizo_hal_i2c_read_reg_8(h, kAddress << 1, 0x03, &value, 50));
        EXPECT_EQ(value, memory.data[3]);
        tizo_hal_i2c_release(h);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(HalI2c, MisuseCrashes) {
    HalTestDataDir dir;
    TizoTestResult unacquired = hal_test_run_on_board([] {
        uint8_t value;
        tizo_hal_i2c_read_reg_8(&tizo_hal_i2c_handle_1, kAddress << 1, 0, &value, 50);
    });
    EXPECT_EQ(unacquired.crash_message, "I2C: handle not acquired");
    TizoTestResult zero = hal_test_run_on_board([] {
        const uint8_t byte = 0;
        tizo_hal_i2c_acquire(&tizo_hal_i2c_handle_1);
        // A deadline of 0 is rejected, even with the handle acquired.
        tizo_hal_i2c_tx(&tizo_hal_i2c_handle_1, kAddress << 1, &byte, 1, 0);
    });
    EXPECT_EQ(zero.crash_message, "tizo_check failed");
}

TEST(HalSpi, TransmitsToTheSelectedDeviceAndEndsAtItsDeadline) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run_on_board([] {
        static std::vector<uint8_t> seen;
        seen.clear();
        // The probe listens with PA6 as its select line, which is low while selected. The callback
        // has no captures, so the bytes go to a static vector, emptied beforehand.
        HostSpiDevice probe{GPIOA, 1u << 6, [](void*, uint8_t b) { seen.push_back(b); }, nullptr};
        host_spi_attach(&probe);
        TizoHalSpiBusHandle* h = &tizo_hal_spi_bus_handle_back_display;
        EXPECT_TRUE(host_gpio_level(GPIOA, 1u << 6));
        tizo_hal_spi_acquire(h);
        EXPECT_FALSE(host_gpio_level(GPIOA, 1u << 6));
        uint32_t cfg2 = host_spi_read(HostSpiRegCFG2);
        // Clock polarity and phase both set is SPI mode 3; the value 1 in the COMM field selects
        // transmit only.
        EXPECT_TRUE(cfg2 & HOST_SPI_CFG2_CPOL);
        EXPECT_TRUE(cfg2 & HOST_SPI_CFG2_CPHA);
        EXPECT_TRUE(cfg2 & HOST_SPI_CFG2_MASTER);
        EXPECT_EQ((cfg2 >> HOST_SPI_CFG2_COMM_SHIFT) & 3u, 1u);
        const uint8_t data[] = {1, 2, 3};
        EXPECT_TRUE(tizo_hal_spi_bus_tx(h, data, sizeof(data), 100));
        EXPECT_EQ(seen, std::vector<uint8_t>({1, 2, 3}));

        /* A peripheral that stops taking bytes no longer holds the caller for ever. */
        host_board_fault_set("spi_stalled", true);
        uint32_t start = tizo_get_tick();
        EXPECT_FALSE(tizo_hal_spi_bus_tx(h, data, sizeof(data), 100));
        EXPECT_NEAR(tizo_get_tick() - start, 100, 2);
        // Cleared before the release, so that the bus is given back in working order and the
        // select line can be seen going high.
        host_board_fault_set("spi_stalled", false);
        tizo_hal_spi_release(h);
        EXPECT_TRUE(host_gpio_level(GPIOA, 1u << 6));
        host_spi_detach(&probe);
    });
    EXPECT_TRUE(r.finished) << r.log;
    TizoTestResult misuse = hal_test_run_on_board([] {
        const uint8_t byte = 0;
        tizo_hal_spi_bus_tx(&tizo_hal_spi_bus_handle_back_display, &byte, 1, 100);
    });
    EXPECT_EQ(misuse.crash_message, "SPI: handle not acquired");
}
