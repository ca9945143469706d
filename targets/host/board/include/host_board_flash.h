/* The flash controller of the simulated board, as far as the firmware programs it: the
 * one-time-programmable area, the option bytes, and the chip's unique id.
 *
 * The OTP area (512 bytes at 0x0BFA0000) is the file "otp.bin" in the data folder, 0xFF when
 * erased. It is programmed in quad-words (16 bytes, four word writes in order) with PG set
 * and the control register unlocked (key 0x45670123, 0xCDEF89AB); a quad-word that is not
 * erased cannot be programmed again (PROGERR), writes without PG or out of order are
 * PGSERR / PGAERR. BSY and WDW are set while a quad-word is in progress.
 *
 * The option bytes ("options.bin") hold PA15_PUPEN (bit 28 of OPTR), set on a new chip. They
 * change through OPTR with the option lock removed (0x08192A3B, 0x4C5D6E7F) and OPTSTRT, and
 * take effect with OBL_LAUNCH, which resets the board.
 *
 * The unique id (12 bytes, "uid.bin") is made up when the data folder is new and kept. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_FLASH_OTP_BASE 0x0BFA0000u
#define HOST_FLASH_OTP_SIZE 512u
#define HOST_FLASH_UID_BASE 0x0BFA0700u

typedef enum {
    HostFlashRegNSKEYR,
    HostFlashRegNSCR,
    HostFlashRegNSSR, /* error flags and EOP are cleared by writing 1 */
    HostFlashRegOPTKEYR,
    HostFlashRegOPTR,
} HostFlashReg;

#define HOST_FLASH_NSCR_PG (1u << 0)
#define HOST_FLASH_NSCR_BWR (1u << 14)
#define HOST_FLASH_NSCR_OPTSTRT (1u << 17)
#define HOST_FLASH_NSCR_OBL_LAUNCH (1u << 27)
#define HOST_FLASH_NSCR_OPTLOCK (1u << 30)
#define HOST_FLASH_NSCR_LOCK (1u << 31)
#define HOST_FLASH_NSSR_EOP (1u << 0)
#define HOST_FLASH_NSSR_OPERR (1u << 1)
#define HOST_FLASH_NSSR_PROGERR (1u << 3)
#define HOST_FLASH_NSSR_WRPERR (1u << 4)
#define HOST_FLASH_NSSR_PGAERR (1u << 5)
#define HOST_FLASH_NSSR_SIZERR (1u << 6)
#define HOST_FLASH_NSSR_PGSERR (1u << 7)
#define HOST_FLASH_NSSR_OPTWERR (1u << 13)
#define HOST_FLASH_NSSR_BSY (1u << 16)
#define HOST_FLASH_NSSR_WDW (1u << 17)
#define HOST_FLASH_OPTR_PA15_PUPEN (1u << 28)

uint32_t host_flash_read(HostFlashReg reg);
void host_flash_write(HostFlashReg reg, uint32_t value);

/* A word write to flash memory at a chip address (the OTP area is the only writable part). */
void host_flash_program_word(uint32_t address, uint32_t value);
/* Reads memory at a chip address: the OTP area and the unique-id registers. */
void host_flash_read_memory(uint32_t address, void* data, size_t size);

#ifdef __cplusplus
}
#endif
