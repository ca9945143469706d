/* What the host target runs in place of the jump into the update stage image in SRAM: the
 * stage's own steps (update_stage.h), read from SRAM, with the card and the volumes brought up
 * again. It ends with a reset into a normal boot, whatever happened. Also the board's installed
 * firmware: the image a stage installs, which the next boots report as the running version. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* The jump handler's part for the start of SRAM. Never returns. */
void host_update_stage_run(const uint8_t* sram, size_t capacity) __attribute__((noreturn));

/* The version text of the firmware image installed on the board (the file "firmware.img" in the
 * data folder), or an empty text when none is installed or it does not check out. */
void host_installed_firmware_version(char* text, size_t size);
