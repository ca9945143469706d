/* The front matrix's LED driver chain and its row scan. One matrix, so one instance of each;
 * the only client is the front display service, which calls everything here on its own thread.
 * Transfer and scan events arrive in interrupts and end in the done callback.
 *
 * Order of use: scan init, driver init, set the callback, scan start, driver start; then one
 * frame at a time with send_frame; stop with scan deinit, then driver deinit. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FRONT_DISPLAY_DRIVER_WIDTH 72
#define FRONT_DISPLAY_DRIVER_HEIGHT 16
/* RGB888 in the graphics library's byte order: blue, green, red per pixel, rows from the top. */
#define FRONT_DISPLAY_DRIVER_FRAME_SIZE (FRONT_DISPLAY_DRIVER_WIDTH * FRONT_DISPLAY_DRIVER_HEIGHT * 3)

typedef void (*FrontDisplayCallback)(void* context);

/* Clears the driver record, builds the index and gamma tables, sets up the LED driver port and
 * its DMA channel and writes the chips' start-up configuration. False when a configuration
 * command did not go out within its time-out, 20 ms of kernel time (the port is then left set
 * up; deinit it). */
bool front_display_driver_init(uint8_t initial_brightness);
/* The callback runs in interrupt context after each completed frame transfer once the
 * matrix is running (not for the warm-up frames). */
void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context);
/* Sends the black warm-up frames (one Vsync each, one every 5 ms, each once the one before has
 * ended) until the row outputs are switched on; blocks about 60 ms, until the last of them has
 * ended. False when the transfers stop completing (a stalled scan or port): the warm-up gives
 * up once no frame has ended for FRONT_DISPLAY_DRIVER_START_TIMEOUT_MS of kernel time. */
#define FRONT_DISPLAY_DRIVER_START_TIMEOUT_MS 250
bool front_display_driver_start(void);
/* Encodes a frame of FRONT_DISPLAY_DRIVER_FRAME_SIZE bytes and arms its transfer, which starts
 * with the next pass of the row scan. Never call it while a transfer is in flight (a crash). */
void front_display_driver_send_frame(const uint8_t* frame_buf);
/* Rebuilds the gamma table; applies from the next encoded frame. */
void front_display_driver_set_brightness(uint8_t brightness);
/* True while a frame transfer is armed or running. Any context. */
bool front_display_driver_is_busy(void);
/* Stops and frees the DMA channel, switches the port off, its pins to inputs. */
void front_display_driver_deinit(void);

/* Clears the scan record, fills the row table with "off", sets up the scan and grey-clock
 * timers, the shift-register port and the circular row-table DMA, which runs from here on. */
void front_display_scan_init(void);
/* Starts the scan timer. */
void front_display_scan_start(void);
/* Switches the row table between the scan order and all rows off. Any context. */
void front_display_scan_output_enable(bool enable);
/* Clears and enables the row-table pass interrupt, which starts an armed frame. Any context. */
void front_display_scan_data_sync_enable(void);
/* Stops the row-table DMA and frees its channel, switches the port and both timers off and
 * their pins to inputs. */
void front_display_scan_deinit(void);

#ifdef __cplusplus
}
#endif
