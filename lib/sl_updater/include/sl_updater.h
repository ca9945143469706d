/* The co-processor flasher: installs one of the radio co-processor's images (".rps": its
 * application or its radio stack) through its boot loader on USART2. The co-processor is reset
 * into the boot loader, a menu dialogue selects a faster line rate, the image type and slot, the
 * image goes over with Kermit and the boot loader's verdict is awaited; a probe only reads the
 * boot loader's version. Runs on the calling thread with an event loop of its own and blocks
 * until the dialogue ends; the co-processor is restarted normally at the end whatever the result.
 * Every exchange has a time-out: 3 s of silence in any state, the install time-out while the
 * boot loader installs. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <tizo.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    Si917BootloaderModeDefault = 0, /* install */
    Si917BootloaderModeProbe = 1,
} Si917BootloaderMode;

typedef enum {
    Si917BootloaderStateInit = 0,
    Si917BootloaderStateBoot = 1,
    Si917BootloaderStateChangeBaudRate = 2,
    Si917BootloaderStateChangeBaudRateNewLeader = 3,
    Si917BootloaderStateChangeBaudRateSuccess = 4, /* not entered */
    Si917BootloaderStateSetImageType = 5,
    Si917BootloaderStateSetImageSlot = 6,
    Si917BootloaderStateKermitInit = 7,
    Si917BootloaderStateKermitSend = 8,
    Si917BootloaderStateWaitInstall = 9,
    Si917BootloaderStateInstallSuccess = 10,
    Si917BootloaderStateInstallFail = 11,
} Si917BootloaderState;

typedef enum {
    SL_UPDATER_PROGRESS_PHASE_UPLOADING = 0,
    SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL = 1,
} SlUpdaterProgressPhase;

/* On the flasher's (the caller's) thread; percent 0..100. */
typedef void (*SlUpdaterProgressCallback)(SlUpdaterProgressPhase phase, uint8_t percent, void* context);

typedef struct {
    char key; /* the boot loader's menu key */
    uint32_t baud;
} SlUpdaterBaudRate;

/* Indexed by the baud throttle; a throttle beyond the last row uses the last row. */
#define SL_UPDATER_BAUD_RATE_COUNT 6
extern const SlUpdaterBaudRate sl_updater_baudrate[SL_UPDATER_BAUD_RATE_COUNT];

#define SL_UPDATER_RESET_BAUD 115200u
#define SL_UPDATER_WATCHDOG_MS 3000u
#define SL_UPDATER_AUTO_BAUD_TIMEOUT_MS 13000u

typedef struct SlUpdater SlUpdater;

/* Opens the record "storage". A thread. */
SlUpdater* sl_updater_alloc(void);
void sl_updater_free(SlUpdater* updater);
void sl_updater_set_progress_callback(SlUpdater* updater, SlUpdaterProgressCallback callback, void* context);
/* Installs the image at the storage path; true when the boot loader reported success. Running
 * while already running is a crash. Blocks for the whole flash. */
bool sl_updater_run(SlUpdater* updater, const char* firmware_path, bool is_stack_image, uint8_t install_timeout_seconds,
    uint8_t baud_throttle);
/* Reads the boot loader's version line into version; true on success. Blocks. */
bool sl_update_probe(SlUpdater* updater, uint8_t baud_throttle, TizoString* version);
/* The state the last run ended in. */
Si917BootloaderState sl_updater_get_state(const SlUpdater* updater);

#ifdef __cplusplus
}
#endif
