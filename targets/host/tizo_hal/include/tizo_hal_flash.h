/* Flash programming primitives for the one-time-programmable area (four 128-byte blocks at
 * 0x0BFA0000, written once per 16-byte quad-word, 0xFF when erased) and the option-byte
 * correction made at start. Misuse and hardware time-outs are crashes. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TizoHalOtpBlockOtp1 = 1,
    TizoHalOtpBlockOtp2 = 2,
    TizoHalOtpBlockOtp3 = 3,
    TizoHalOtpBlockOtp4 = 4,
} TizoHalFlashOtpBlock;

#define TIZO_HAL_FLASH_OTP_BASE 0x0BFA0000u
#define TIZO_HAL_FLASH_OTP_END 0x0BFA0200u
#define TIZO_HAL_FLASH_OTP_BLOCK_SIZE 0x80u

/* Requires the controller locked (crash otherwise); the key sequence; crash if still locked. */
void tizo_hal_flash_unlock(void);
void tizo_hal_flash_lock(void);
/* Requires the controller unlocked and the option bytes locked. */
void tizo_hal_flash_ob_unlock(void);
/* 0x0BFA0000 + 0x80 x (block - 1); another block number is a crash. */
uint32_t tizo_hal_flash_otp_get_block_address(TizoHalFlashOtpBlock block);
/* Programs length bytes at the block's address (the last quad-word padded with 0xFF). False,
 * writing nothing, when the target is not blank. */
bool tizo_hal_flash_otp_program(TizoHalFlashOtpBlock block, const uint8_t* data, size_t length);
/* Clears PA15_PUPEN (the internal pull-up on the USB-C CC1 pin) when it is set; reloading the
 * option bytes resets the chip. */
void tizo_hal_flash_init(void);
/* Reads the OTP area or the unique-id registers at a chip address. */
void tizo_hal_flash_read(uint32_t address, void* data, size_t size);

#ifdef __cplusplus
}
#endif
