/* The real-time clock on the 32.768 kHz LSE: 1/256 s steps, BCD calendar with years 2000 to
 * 2099, set to 2026-01-01 00:00:00 the first time a backup domain starts (the tamper backup
 * register 0 then holds 0x10F1), and read with milliseconds. Reads and writes run on threads
 * (a call from an interrupt is a crash) and keep interrupts masked while they touch the
 * registers. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <datetime.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TIZO_HAL_RTC_FIRST_BOOT_MARKER 0x10F1u

/* Early bring-up: the LSE started as the RTC clock if it is not already, the RTC enabled. */
void tizo_hal_rtc_init_early(void);
/* On "Init": 24-hour format, prescalers 127 / 255, registers open to unprivileged code, the
 * first-boot date when the marker is missing; logs "Init OK". */
void tizo_hal_rtc_init(void);
/* The current UTC date-time. Waits (yielding) for the shadow registers, at most 1 s: a clock
 * that never synchronises is a crash "RTC sync timeout: RS flag not set in time". */
void tizo_hal_rtc_get_datetime(DateTimeMs* datetime);
/* True when the clock can hold the date-time: 2000-01-01 .. 2099-12-31 with every field in
 * range. A setter with a moment from outside asks this first and leaves the clock alone when not. */
bool tizo_hal_rtc_holds(const DateTimeMs* datetime);
/* Sets the clock. NULL, a date outside 2000-01-01 .. 2099-12-31 or a field out of range is a
 * crash; the weekday is taken from the date. */
void tizo_hal_rtc_set_datetime(const DateTimeMs* datetime);
/* Unix seconds / milliseconds (UTC) of the current date-time. */
uint32_t tizo_hal_rtc_get_timestamp(void);
uint64_t tizo_hal_rtc_get_timestamp_ms(void);
void tizo_hal_rtc_deinit_early(void);

#ifdef __cplusplus
}
#endif
