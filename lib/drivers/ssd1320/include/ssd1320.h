/* The SSD1320 grey-scale OLED controller of the back display: 160 x 80 pixels, 4 bits each
 * (a frame is 6400 bytes, two pixels a byte), on SPI bus 1 with its data/command pin (PC4)
 * and panel supply pin (PC0). Every call acquires and releases the bus handle itself; each
 * transmit has a 100 ms time-out and a transfer that times out gives false. Threads only. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <tizo_hal_spi.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SSD1320_WIDTH 160
#define SSD1320_HEIGHT 80
#define SSD1320_FRAME_SIZE (SSD1320_WIDTH * SSD1320_HEIGHT / 2)

/* Entries of a count byte n and n + 1 command bytes sent as one transfer; count 254 waits as
 * many ms as the next byte says; 255 ends. */
extern const uint8_t display_init_table_ssd1320[66];

bool ssd1320_send_command(TizoHalSpiBusHandle* handle, const uint8_t* bytes, size_t len);
/* Runs a table of the form above; a count above 15 (other than 254 and 255) or an entry past
 * the end is a crash. */
bool ssd1320_send_table(TizoHalSpiBusHandle* handle, const uint8_t* table, size_t size);
/* Pins, the initialisation table, a clear frame, panel supply on, display on. */
bool ssd1320_init(TizoHalSpiBusHandle* handle);
bool ssd1320_clear(TizoHalSpiBusHandle* handle);
bool ssd1320_draw(TizoHalSpiBusHandle* handle, const uint8_t* frame);
bool ssd1320_sleep_mode(TizoHalSpiBusHandle* handle, bool sleep);
bool ssd1320_set_contrast(TizoHalSpiBusHandle* handle, uint8_t contrast);

#ifdef __cplusplus
}
#endif
