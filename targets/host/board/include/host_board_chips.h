/* The chips on the simulated board, register by register as their drivers use them.
 *
 * BQ25798 charger (I2C 0x6B, interrupt line PC6): status, fault, flag and mask registers,
 * the ADC (IBUS, IBAT, VBUS, VBAT, VSYS, TS, TDIE; two's complement where the chip has it),
 * the limits (input current, charge current, charge voltage), charge enable, register reset
 * and the ship FET control. Readings follow the world (host_board.h): the charge state comes
 * from USB, the battery and the limits; flags latch on a change of VBUS, of the battery and of
 * the charge state, clear on read, and an unmasked one pulls the interrupt line low for
 * 256 us (the fault "charger_int_late" holds every pulse back by 1.5 s). The world's
 * charger faults (HostChargerFault) show in the status and fault registers and latch their
 * flags like any other change: thermal shutdown (TSHUT), TS hot and cold, and VBUS
 * over-voltage; each stops charging, and the over-voltage also takes power-good away. Ship
 * mode (SDRV_CTRL 1 or 2) powers the board off when its STOP ends, unless USB is
 * present (the chip stays on and the field returns to idle) or the fault
 * "charger_ship_ignored" is set; SDRV_CTRL 3 resets the board. The fault "charger_absent"
 * takes it off the bus; "charger_writes_nacked" keeps it answering reads while it refuses
 * every register value written (the address byte is taken, the data byte not).
 *
 * BH1730 light sensor (I2C 0x29): command byte 0x80 | register with auto-increment, CONTROL,
 * TIMING, GAIN, ID, DATA0 (visible) and DATA1 (infrared); the counts follow the world's lux
 * and infrared ratio with the programmed integration time and gain, valid one integration
 * after the ADC is enabled; every ratio gives counts within 0..65535 (a ratio where the chip's
 * own equation reads no light gives the counts of that ratio at unit gain). The fault
 * "light_sensor_absent" takes it off the bus.
 *
 * SSD1320 OLED controller (SPI1, chip select PA6, data/command PC4, panel supply PC0): it
 * decodes the command stream (display on/off, contrast, column and row windows, addressing
 * mode, and the set-up commands with their argument counts) and writes data into its
 * 160 x 160 x 4-bit display RAM; the panel shows RAM rows 0..79.
 *
 * NS4168 amplifier (enable PH3): off while the pin is low for more than 1 ms; on after a
 * rising edge, counting the low pulses of its enable coding (the first long, >= 100 us, the
 * others short) into its high-pass setting. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Charger. */
uint8_t host_bq25798_register(uint8_t address);
/* The input current limit the firmware programmed, mA. */
uint32_t host_bq25798_input_current_limit_ma(void);
uint32_t host_bq25798_charge_current_limit_ma(void);
uint32_t host_bq25798_charge_voltage_limit_mv(void);
/* Charge state as the status register reports it (CHG_STAT). */
uint8_t host_bq25798_charge_state(void);

/* Light sensor: raw counts override the world (for tests), for as long as the board runs. */
void host_bh1730_set_raw(uint16_t data0, uint16_t data1);

/* OLED controller. */
#define HOST_SSD1320_WIDTH 160
#define HOST_SSD1320_HEIGHT 80
typedef struct {
    bool panel_supply; /* PC0 */
    bool display_on; /* 0xAF */
    uint8_t contrast;
    uint32_t commands; /* command bytes decoded */
    uint32_t data_bytes;
} HostSsd1320State;
HostSsd1320State host_ssd1320_state(void);
/* The visible frame, one grey level 0..15 per pixel, row by row. */
void host_ssd1320_frame(uint8_t out[HOST_SSD1320_WIDTH * HOST_SSD1320_HEIGHT]);
/* The opcodes of the commands decoded since power-on, in order, with their arguments: each
 * entry is the opcode followed by its arguments. Only the first 64 KiB of them are kept (a
 * running device sends a window with every frame). At most size bytes; returns the total kept. */
size_t host_ssd1320_command_log(uint8_t* out, size_t size);

/* Amplifier. */
typedef struct {
    bool powered;
    uint8_t hpf_pulses; /* low pulses of the last enable coding */
} HostNs4168State;
HostNs4168State host_ns4168_state(void);

#ifdef __cplusplus
}
#endif
