/* The eMMC chip on the SDMMC1 bus of the simulated board: a high-capacity eMMC whose medium is a
 * sparse image file, "emmc.img" in the board's data folder, in 512-byte sectors. It answers the
 * commands of the MMC protocol the host driver sends (identification, CID/CSD/EXT_CSD, SWITCH,
 * status, block reads and writes, stop) and moves data through the host's internal DMA, raising
 * the SDMMC1 interrupt when a transfer ends. An image is held with an exclusive lock, so the image
 * tool and a running device never write the same image at once.
 *
 * Faults: a data CRC error on transfers, a DMA that never ends, a card that stays in the
 * programming state after a write, and no card at all; set by tests with host_emmc_set_fault,
 * or as the board faults "emmc_transfer_error", "emmc_timeout", "emmc_stuck_programming" and
 * "emmc_no_card" (`./tavrik ctl DIR fault NAME on`, TAVRIK_FAULTS). Any thread. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_EMMC_IMAGE_NAME "emmc.img"
/* Sectors of a new image: a 4 GB part (3728 MiB). */
#define HOST_EMMC_DEFAULT_SECTORS 7634944u
/* Exception number of the SDMMC1 interrupt (device interrupt 78). */
#define HOST_EMMC_EXCEPTION_NUMBER (16 + 78)

typedef enum {
    HostEmmcFaultNone = 0,
    HostEmmcFaultTransferError = 1, /* data transfers end with a CRC failure, nothing moved */
    HostEmmcFaultTimeout = 2, /* data transfers never end */
    HostEmmcFaultStuckProgramming = 3, /* after a write the card stays in the programming state */
    HostEmmcFaultNoCard = 4, /* no command gets a response */
} HostEmmcFault;

/* Opens the image at path, creating it with sectors_when_new sectors when it does not exist.
 * False (with the reason in the log of the host, stderr) when it cannot be opened or another
 * process holds it. Replaces an image opened before. */
bool host_emmc_open(const char* path, uint32_t sectors_when_new);
void host_emmc_close(void);

/* The fault stays for count data transfers (0: until replaced by HostEmmcFaultNone). The
 * programming and no-card faults ignore count. */
void host_emmc_set_fault(HostEmmcFault fault, uint32_t count);
/* The same, with the first after data transfers still passing: a test counts the transfers of
 * an operation (host_emmc_transfer_count) and then fails each one of them in turn. */
void host_emmc_set_fault_after(HostEmmcFault fault, uint32_t after, uint32_t count);
/* Data transfers the card has run (or failed) since the program started. */
uint64_t host_emmc_transfer_count(void);
HostEmmcFault host_emmc_get_fault(void);

/* Result of a command on the command line. */
#define HOST_EMMC_CMD_OK 0u
#define HOST_EMMC_CMD_TIMEOUT 1u /* no response */
#define HOST_EMMC_CMD_CRC 2u

/* Sends command index with argument. response gets the R1/R3 word in [0], or the four words of
 * an R2 (CID, CSD; [0] holds bits 127..96). Data commands (8, 17, 18, 24, 25) need the data path
 * set up first. */
uint32_t host_emmc_command(uint32_t index, uint32_t argument, uint32_t response[4]);

/* Status bits of the data path, as the host's flag register shows them. */
#define HOST_EMMC_DATA_CRC_FAIL 0x2u
#define HOST_EMMC_DATA_TIMEOUT 0x8u
#define HOST_EMMC_DATA_END 0x100u

/* Called in interrupt context when a transfer of the data path ends. */
typedef void (*HostEmmcDataIrq)(uint32_t status, void* context);

/* Sets up the data path for the next data command: bytes to move between buffer and the card,
 * and the handler of the transfer's end. The transfer runs when the command is accepted; its
 * data moves at once (the medium's own speed) and the handler runs before the command returns,
 * in interrupt context, unless the time-out fault holds it back for ever. */
void host_emmc_data_setup(void* buffer, uint32_t bytes, bool to_card, HostEmmcDataIrq irq, void* context);
/* Drops a data path that no command used (the host's data path reset). */
void host_emmc_data_reset(void);

/* Writes everything written so far to the medium (fdatasync of the image). */
bool host_emmc_sync(void);

/* Registers the "emmc" control command (the image and the card's state). */
void host_emmc_control_register(void);

#ifdef __cplusplus
}
#endif
