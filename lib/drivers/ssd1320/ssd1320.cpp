/*
 * Drives the SSD1320 over SPI, with a separate pin telling the controller whether bytes are
 * commands or pixels. Commands, single or from a table, go through ssd1320_send_command. Clearing
 * and drawing send the window as a command, then switch the pin and send pixels under the same bus
 * session. ssd1320_init must run first, since it sets up the pins and the controller.
 */
#include "ssd1320.h"

#include <core/check.h>
#include <core/kernel.h>
#include <tizo_hal_gpio.h>

namespace {

constexpr uint32_t kTimeoutMs = 100;
// Columns 0 to 79 hold two pixels each, 160 a line. The rows run to 159 while a frame fills 80, so
// the write position does not wrap by itself and each frame sends the window again.
const uint8_t kWindow[] = {0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F};

// Holds the bus for a scope, so early returns release it too.
struct Session {
    explicit Session(TizoHalSpiBusHandle* h) : handle(h) {
        tizo_check(handle);
        tizo_hal_spi_acquire(handle);
    }
    ~Session() { tizo_hal_spi_release(handle); }
    TizoHalSpiBusHandle* handle;
};

void command_mode(bool command) {
    tizo_hal_gpio_write(&gpio_back_display_dc, !command);
}

} // namespace

// Starts with display off (0xAE) and never turns it on; ssd1320_init does that after clearing the
// frame.
const uint8_t display_init_table_ssd1320[66] = {
    0, 0xAE,
    1, 0xD5, 0x22,
    1, 0xA8, 0x4F,
    1, 0xD3, 0x78,
    1, 0xA2, 0x00,
    0, 0xA1,
    0, 0xC0,
    1, 0xDA, 0x32,
    1, 0x81, 0x27,
    1, 0xBC, 0x10,
    1, 0xD9, 0x42,
    1, 0xDB, 0x30,
    1, 0xAD, 0x10,
    3, 0xD8, 0xD5, 0xF0, 0x21,
    15, 0xBE, 0x00, 0x02, 0x04, 0x06, 0x09, 0x0D, 0x11, 0x15, 0x19, 0x1E, 0x24, 0x2A, 0x31, 0x38, 0x3F,
    1, 0x20, 0x00,
    0, 0xA4,
    0, 0xA6,
    255,
};

extern "C" {

bool ssd1320_send_command(TizoHalSpiBusHandle* handle, const uint8_t* bytes, size_t len) {
    tizo_check(bytes);
    command_mode(true);
    Session session(handle);
    return tizo_hal_spi_bus_tx(handle, bytes, len, kTimeoutMs);
}

bool ssd1320_send_table(TizoHalSpiBusHandle* handle, const uint8_t* table, size_t size) {
    tizo_check(table);
    bool ok = true;
    size_t i = 0;
    for(;;) {
        if(i >= size) tizo_crash("SSD1320: table runs past its end");
        uint8_t count = table[i++];
        // The two special counts are taken out before the range check, which would reject them.
        if(count == 255) return ok;
        if(count == 254) {
            if(i >= size) tizo_crash("SSD1320: table runs past its end");
            tizo_delay_ms(table[i++]);
            continue;
        }
        if(count > 15) tizo_crash("SSD1320: bad table entry");
        if(i + count + 1 > size) tizo_crash("SSD1320: table runs past its end");
        // The call stands before "&& ok" so that one failed entry does not keep the later ones
        // from being sent.
        ok = ssd1320_send_command(handle, table + i, (size_t)count + 1) && ok;
        i += (size_t)count + 1;
    }
}

bool ssd1320_init(TizoHalSpiBusHandle* handle) {
    tizo_hal_gpio_write(&gpio_back_display_vcc_en, false);
    tizo_hal_gpio_init(&gpio_back_display_vcc_en, GpioModeOutputPushPull, GpioPullNo, GpioSpeedMedium);
    tizo_hal_gpio_write(&gpio_back_display_dc, true);
    tizo_hal_gpio_init(&gpio_back_display_dc, GpioModeOutputPushPull, GpioPullUp, GpioSpeedMedium);
    tizo_delay_ms(1);
    bool ok = ssd1320_send_table(handle, display_init_table_ssd1320, sizeof(display_init_table_ssd1320));
    ok = ssd1320_clear(handle) && ok;
    // The supply comes on only after the clear, so old memory contents do not light up.
    tizo_hal_gpio_write(&gpio_back_display_vcc_en, true);
    tizo_delay_ms(5);
    ok = ssd1320_sleep_mode(handle, false) && ok;
    tizo_delay_ms(10);
    return ok;
}

bool ssd1320_clear(TizoHalSpiBusHandle* handle) {
    static const uint8_t zeros[32] = {};
    command_mode(true);
    Session session(handle);
    bool ok = tizo_hal_spi_bus_tx(handle, kWindow, sizeof(kWindow), kTimeoutMs);
    command_mode(false);
    // 6400 bytes go out as 200 pieces of 32, each with its own time-out; the first failure stops
    // the loop.
    for(size_t sent = 0; ok && sent < SSD1320_FRAME_SIZE; sent += sizeof(zeros)) {
        ok = tizo_hal_spi_bus_tx(handle, zeros, sizeof(zeros), kTimeoutMs);
    }
    return ok;
}

bool ssd1320_draw(TizoHalSpiBusHandle* handle, const uint8_t* frame) {
    tizo_check(frame);
    command_mode(true);
    Session session(handle);
    if(!tizo_hal_spi_bus_tx(handle, kWindow, sizeof(kWindow), kTimeoutMs)) return false;
    command_mode(false);
    return tizo_hal_spi_bus_tx(handle, frame, SSD1320_FRAME_SIZE, kTimeoutMs);
}

bool ssd1320_sleep_mode(TizoHalSpiBusHandle* handle, bool sleep) {
    const uint8_t command = sleep ? 0xAE : 0xAF;
    return ssd1320_send_command(handle, &command, 1);
}

bool ssd1320_set_contrast(TizoHalSpiBusHandle* handle, uint8_t contrast) {
    const uint8_t command[2] = {0x81, contrast};
    return ssd1320_send_command(handle, command, sizeof(command));
}

} // extern "C"
