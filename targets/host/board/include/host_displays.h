/* The simulated board's two displays as a person sees them: the front LED matrix (its driver
 * chain in led_chain.h, the peripherals that feed it in led_matrix_port.h) and the back OLED
 * (the SSD1320 model in host_board_chips.h), with the OLED's frame signal and pictures of both.
 *
 * The OLED's frame signal FR (PC5): a 20 us high pulse every 10 ms while the panel is supplied
 * and its display is on, as the panel starts each refresh.
 *
 * Pictures: the front matrix as the LED chain lights it (each LED an 8 x 8 block, so the
 * 72 x 16 picture becomes 576 x 128, in sRGB), and the back OLED as the panel shows it
 * (160 x 80, 8-bit grey: level x 17; black while unsupplied or off). Control command
 * `screenshot DIR` writes DIR/front.png and DIR/back.png (a relative DIR is taken from the
 * device's working directory). Control command `leds` reports the LED chain's own state: supply,
 * operation, scan periods with a row on, Vsyncs, complete frames received, lit LEDs and each
 * chip's configuration; `oled` the OLED controller's: panel supply, display on, contrast,
 * commands and data bytes received, lit pixels. */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_SCREENSHOT_FRONT_SCALE 8
/* The back panel's pixels are too small to read at 1:1: each is a 4 x 4 block in its PNG. */
#define HOST_SCREENSHOT_BACK_SCALE 4
#define HOST_OLED_FR_PERIOD_NS 10000000u

/* After the board's power-on: wires the LED chain's supply to PB12, starts the frame signal
 * and registers the "screenshot" command. Calling it again is harmless. Any thread, with the
 * kernel configured. */
void host_displays_power_on(void);

/* Writes both pictures into the folder (made if missing; its parent must exist). False with
 * the reason in error (error_size bytes) when a file cannot be written. Any thread. */
bool host_screenshot_write(const char* directory, char* error, size_t error_size);

#ifdef __cplusplus
}
#endif
