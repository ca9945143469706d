/* The front LED matrix of the simulated board: the daisy chain of nine PWM LED driver chips
 * behind it, the row multiplexer fed by a 74HC595, and the matrix supply.
 *
 * The chain listens to three lines: data clock, latch (LE) and data (SDI). The LED driver port
 * sends them as a two-line stream, one byte per four clocks, most significant bit pair first,
 * latch on the odd bit and data on the even bit of each pair. Every clock shifts one data bit
 * into the nearest chip and moves the chain's 144 bits along; a command is the number of
 * clocks the latch was high, taken when it falls (or when the stream pauses). All chips see a
 * command at once and apply it to their own 16-bit shift register:
 *   DataLatch (1)   store the word as the PWM value of the next channel of the next scan line
 *                   (channel first, 16 channels by 24 lines, then back to the start);
 *   Vsync (3)       back to channel 0 of line 0;
 *   WriteCfgN (4, 6, 8, 10) and EnOp (12)   taken only right after Preactive (14);
 *   DisOp (13)      outputs off.
 * Chips drive 16 rows each; the chain holds three column groups (24 columns apart) of blue,
 * green and red, the nearest chip being red of the leftmost group. During scan period i the
 * chips light their line i on the columns the row register selects; a row value outside the
 * wiring (0x20: all off) lights nothing.
 *
 * The picture is what the LEDs show: the PWM value of every channel, black where the supply is
 * off, the chips are not operating, the grey-scale clock does not run or no row is selected.
 * Losing the supply clears every chip. Every function may be called from any thread. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_LED_CHAIN_WIDTH 72
#define HOST_LED_CHAIN_HEIGHT 16
#define HOST_LED_CHAIN_CHIPS 9
#define HOST_LED_CHAIN_SCAN_LINES 24
#define HOST_LED_CHAIN_CHANNELS 16

typedef struct {
    bool powered;
    bool operating; /* enabled by EnOp on every chip */
    bool grey_clock;
    uint32_t clocks;
    uint32_t data_latches;
    uint32_t vsyncs;
    uint32_t config_writes;
    uint32_t rejected_commands; /* configuration without Preactive, or an unknown length */
    uint32_t write_position; /* next channel + 16 x line of the data latches */
    uint32_t frames; /* times the data latches filled all 24 lines */
    uint16_t config[HOST_LED_CHAIN_CHIPS][4]; /* Cfg1..Cfg4 as the chips hold them; chip 0 nearest */
    uint8_t rows[HOST_LED_CHAIN_SCAN_LINES]; /* the row value shown in each scan period */
} HostLedChainStatus;

/* Back to the state of a board that was just switched on: supply on, chips cleared. */
void host_led_chain_reset(void);
/* Wires the chain's supply to the front display power line (PB12) and takes its level; part
 * of host_displays_power_on. */
void host_led_chain_connect_supply(void);
/* The matrix supply. Switching it off clears the chips (configuration, PWM values, operation). */
void host_led_chain_set_powered(bool powered);
/* Clocks bytes of the two-line stream into the chain; the lines pause after the last byte. */
void host_led_chain_clock_bytes(const uint8_t* bytes, size_t count);
/* The row register's value for each of the 24 scan periods of the last pass. */
void host_led_chain_set_rows(const uint8_t* rows, size_t count);
/* Whether the grey-scale clock bursts run once per scan line. */
void host_led_chain_set_grey_clock(bool running);
/* Called before the rows are read (picture and status), outside the chain's lock, by a scan
 * that sets them only when they are looked at; NULL for none. */
void host_led_chain_set_rows_refresh(void (*refresh)(void));

/* What the LEDs show: rows from the top, 72 pixels each, red, green, blue per pixel, as 16-bit
 * PWM values (HOST_LED_CHAIN_WIDTH * HOST_LED_CHAIN_HEIGHT * 3 entries). */
void host_led_chain_picture(uint16_t* rgb);
/* The same as 8-bit sRGB for a person to look at (the LEDs' linear light, encoded). */
void host_led_chain_picture_srgb(uint8_t* rgb);
HostLedChainStatus host_led_chain_status(void);

#ifdef __cplusplus
}
#endif
