/* The SD/MMC host (SDMMC1, 4-bit bus): card bring-up (eMMC first, an SD card as fall-back), card
 * information and block transfers through the host's internal DMA with a completion interrupt.
 * Transfers are synchronous and one at a time: the caller serialises (the storage thread, or the
 * update boot path before the scheduler). Hardware faults come back as false; a failed transfer
 * marks the card dead until it is brought up again. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TizoHalSdVersion1 = 0,
    TizoHalSdVersion2 = 1,
} TizoHalSdVersion;

typedef enum {
    TizoHalSdTypeSC = 0,
    TizoHalSdTypeHCXC = 1,
    TizoHalSdTypeMMCLowCapacity = 2,
    TizoHalSdTypeMMCHighCapacity = 3,
} TizoHalSdType;

typedef enum {
    TizoHalSdSpeedNormal = 0,
    TizoHalSdSpeedHigh = 1,
    TizoHalSdSpeedUltraHigh = 2,
} TizoHalSdSpeed;

typedef struct {
    uint32_t logical_block_count;
    uint32_t logical_block_size; /* always 512 */
    TizoHalSdVersion version;
    TizoHalSdType type;
    TizoHalSdSpeed speed;
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} TizoHalSdInfo;

/* Host and card error bits; 0 for none. */
typedef uint32_t TizoHalSdError;
#define TizoHalSdErrorNone 0x00000000u
#define TizoHalSdErrorCmdCrcFail 0x00000001u
#define TizoHalSdErrorDataCrcFail 0x00000002u
#define TizoHalSdErrorCmdRspTimeout 0x00000004u
#define TizoHalSdErrorDataTimeout 0x00000008u
#define TizoHalSdErrorTxUnderrun 0x00000010u
#define TizoHalSdErrorRxOverrun 0x00000020u
#define TizoHalSdErrorAddrOutOfRange 0x00000200u
#define TizoHalSdErrorLockUnlockFailed 0x00000800u
#define TizoHalSdErrorIllegalCmd 0x00002000u
#define TizoHalSdErrorGeneralUnknownErr 0x00010000u
#define TizoHalSdErrorInvalidVoltRange 0x01000000u
#define TizoHalSdErrorRequestNotApplicable 0x04000000u
#define TizoHalSdErrorUnsupportedFeature 0x10000000u
#define TizoHalSdErrorTimeout 0x80000000u

/* Card states in bits 9..12 of the card status. */
typedef enum {
    SdCardStateReady = 1,
    SdCardStateIdentification = 2,
    SdCardStateStandby = 3,
    SdCardStateTransfer = 4,
    SdCardStateSending = 5,
    SdCardStateReceiving = 6,
    SdCardStateProgramming = 7,
    SdCardStateDisconnected = 8,
    SdCardStateError = 255,
} SdCardState;

/* Driver set-up; with have_rtos the DMA waits would use an event flag, without it they poll.
 * Marks the card not alive. Logs "Init OK". */
void tizo_hal_sdmmc_init(bool have_rtos);
/* Powers the card up, identifies and configures it (bus width, speed); true when the card is
 * usable, and then it is alive. Spins on the cycle counter (135 ms settle, polls). */
bool tizo_hal_sdmmc_init_card(void);
/* Moves count 512-byte blocks from block_address; waits at most timeout_ms for the DMA. Count 0
 * is true at once; a range beyond the card logs "Address out of range" and is false with the
 * card still alive; any other failure is false and marks the card dead. */
bool tizo_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t block_address, uint32_t count, uint32_t timeout_ms);
bool tizo_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t block_address, uint32_t count, uint32_t timeout_ms);
/* Copies the card information; true. NULL is a crash. */
bool tizo_hal_sdmmc_get_card_info(TizoHalSdInfo* info);
bool tizo_hal_sd_alive(void);
/* Host target: puts everything written so far on the medium (the disk glue's CTRL_SYNC). */
bool tizo_hal_sdmmc_sync(void);

#ifdef __cplusplus
}
#endif
