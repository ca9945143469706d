/* The update stage image, the program the update boot path starts in place of this firmware: a
 * small format of this system's own. The boot path checks the image's CRC-32 against the
 * manifest ("updater_stage_crc32") before it starts it; that finds a damaged image, and says
 * nothing of where it came from (anyone who can write a bundle can write a matching CRC).
 *
 * Layout, little-endian: the header (magic "TVSTAGE1", u16 format version 1, u16 count of
 * steps, u32 size of the steps that follow), then the steps, each u8 kind, u8 reserved (0),
 * u16 size and that many bytes of argument. Nothing may follow the last step.
 *
 * The stage reads the session file "/ext/.update_session.json" and the manifest the pointer file
 * names, and installs in two passes: first what can be laid down beside what runs (the firmware
 * image under a new name, the resources unpacked into "/ext/update/resources"), which a failure
 * or a cut leaves unused; then each step's switch-over in the image's order (the firmware in one
 * rename, the co-processor's images flashed, the resources moved into place).
 *
 * A power cut must not leave the device running a mix of old and new, so the stage keeps its
 * progress in the session file: "stage_state" is "running" from its start until it has written
 * "stage_result", "stage_attempts" counts its starts, and "stage_done" lists the parts already
 * installed. While it runs it sets the boot mode back to Update, so a boot after a cut starts it
 * again (and a normal boot that finds it "running", the boot mode not yet set again, restarts into
 * it); it then skips what is done and finishes the rest. After UPDATE_STAGE_ATTEMPTS_MAX
 * starts without an end it gives up ("stage_state" "interrupted", with what was left in
 * "stage_result"). At the end it removes the bundle, the staging folder and the pointer file when
 * the update went in (a failed one stays staged, to be tried again), sets the boot mode to Normal
 * and resets. When the session says "do_format_external" (a factory reset whose volume the
 * running firmware held) it formats the external volume first, and writes the session and the
 * pointer file anew on it.
 *
 * The firmware image a bundle carries for the host target ("updater_dfu"): magic "TVFWIMG1",
 * u16 size of the version text, u16 reserved (0), u32 size of the payload, u32 CRC-32 of the
 * version text and the payload, then the version text (1 to 63 bytes, no terminator) and the
 * payload. The board keeps the installed one as the firmware it runs. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UPDATE_STAGE_MAGIC "TVSTAGE1"
#define UPDATE_STAGE_FORMAT_VERSION 1u
#define UPDATE_STAGE_HEADER_SIZE 16u
#define UPDATE_STAGE_STEP_HEADER_SIZE 4u
/* The largest stage image the boot path loads. */
#define UPDATE_STAGE_SIZE_MAX 0x200000u
#define UPDATE_SESSION_FILE_PATH "/ext/.update_session.json"
/* Where the updater keeps a bundle and unpacks it. */
#define UPDATE_STAGE_BUNDLE_PATH "/ext/update/bundle.tar"
#define UPDATE_STAGE_STAGING_PATH "/ext/update/staging"

typedef enum : uint8_t {
    /* Argument: a line of text the stage prints on its console. */
    UpdateStageStepLog = 1,
    /* No argument: when the session says "do_update_u5_firmware", installs the manifest's
     * firmware image ("updater_dfu") as the firmware the board runs. */
    UpdateStageStepInstallFirmware = 2,
    /* No argument: when the session says "do_update_917_radio_stack", flashes the manifest's
     * radio stack image ("updater_sil_radio_fw"), and when it says "do_update_917_firmware" its
     * application image ("updater_sil_fw"), through the co-processor's boot loader: the stack
     * first, each at 921600, 460800 and then 230400 baud until one attempt succeeds. */
    UpdateStageStepFlashCoproc = 3,
    /* No argument: when the session says "do_update_resources", unpacks the manifest's resources
     * archive ("updater_resources", tar, plain or compressed) into "/ext/update/resources" (in
     * the first pass), and then moves that tree onto the external volume: a folder the volume
     * lacks in one rename, a file over the one it replaces in one replace, so that a boot after
     * a cut finishes the move from what is left in the tree. */
    UpdateStageStepInstallResources = 4,
} UpdateStageStepKind;

/* What the stage leaves in the session file for the next boot: "ok", or why it failed or what
 * it left undone. */
#define UPDATE_SESSION_STAGE_RESULT_KEY "stage_result"
/* Where an installation stands: "prepared" (by the updater), "applied" (the updater restarts
 * into the update), "running" (the stage has started), "done" or "interrupted" (the stage has
 * written its result), "reported" (the updater has said it). */
#define UPDATE_SESSION_STAGE_STATE_KEY "stage_state"
#define UPDATE_SESSION_STAGE_ATTEMPTS_KEY "stage_attempts"
#define UPDATE_SESSION_STAGE_DONE_KEY "stage_done"
/* Normal boots that found the stage cut off ("running") and restarted into it. */
#define UPDATE_SESSION_STAGE_RESTARTS_KEY "stage_restarts"
#define UPDATE_STAGE_STATE_PREPARED "prepared"
#define UPDATE_STAGE_STATE_APPLIED "applied"
#define UPDATE_STAGE_STATE_RUNNING "running"
#define UPDATE_STAGE_STATE_DONE "done"
#define UPDATE_STAGE_STATE_INTERRUPTED "interrupted"
#define UPDATE_STAGE_STATE_REPORTED "reported"
/* Starts of one installation's stage before it gives up. */
#define UPDATE_STAGE_ATTEMPTS_MAX 3
/* Starts in a row that got no further than the one before ("stage_idle_starts"), counted from
 * what was done when the last one began ("stage_start_done"). The stage gives up only after
 * UPDATE_STAGE_ATTEMPTS_MAX of them while the old firmware can still be put back, and after
 * UPDATE_STAGE_COMMITTED_IDLE_MAX once something that cannot be undone is in (a co-processor
 * image, resources moved over old ones), since only finishing then leaves the device whole. */
#define UPDATE_SESSION_STAGE_IDLE_KEY "stage_idle_starts"
#define UPDATE_SESSION_STAGE_START_DONE_KEY "stage_start_done"
#define UPDATE_STAGE_COMMITTED_IDLE_MAX 8
#define UPDATE_STAGE_RESOURCES_STAGING "/ext/update/resources"

/* The parts of an installation the stage records as done ("stage_done"), in the order it does
 * them, as a comma-separated list of their names. */
typedef enum : uint8_t {
    UpdateStagePartFormat = 0, /* "format" */
    UpdateStagePartFirmware, /* "firmware" */
    UpdateStagePartRadio, /* "radio" */
    UpdateStagePartApplication, /* "application" */
    UpdateStagePartResourcesUnpacked, /* "resources_unpacked": the tree beside the volume is whole */
    UpdateStagePartResources, /* "resources" */
    UpdateStagePartResourcesMoving, /* "resources_moving": the first resource has replaced an old one */
    UpdateStagePartCount,
} UpdateStagePart;

/* A set of parts, one bit per UpdateStagePart. */
typedef uint32_t UpdateStageParts;

/* The set a "stage_done" text names; names it does not know are left out. Pure. */
UpdateStageParts update_stage_parts_parse(const char* text);
/* The text of a set into out (always terminated); false when it does not fit. Pure. */
bool update_stage_parts_format(UpdateStageParts parts, char* out, size_t out_size);
/* The part's name. */
const char* update_stage_part_name(UpdateStagePart part);

typedef struct {
    UpdateStageStepKind kind;
    const uint8_t* argument;
    uint16_t size;
} UpdateStageStep;

/* Called for each step in order; false stops the walk. */
typedef bool (*UpdateStageStepCallback)(const UpdateStageStep* step, void* context);

/* Checks the whole image first (header, every step's size, nothing after the last, known kinds)
 * and then calls back for each step; false for an image that is not a stage image of this
 * format or when a callback stopped. Needs no runtime. */
bool update_stage_parse(const uint8_t* image, size_t size, UpdateStageStepCallback callback, void* context);

#define UPDATE_FIRMWARE_IMAGE_MAGIC "TVFWIMG1"
#define UPDATE_FIRMWARE_IMAGE_HEADER_SIZE 20u
#define UPDATE_FIRMWARE_VERSION_SIZE_MAX 63u

typedef struct {
    char version[UPDATE_FIRMWARE_VERSION_SIZE_MAX + 1];
    const uint8_t* payload;
    uint32_t payload_size;
} UpdateFirmwareImage;

/* The firmware image's fields, its sizes and CRC-32 checked; false for anything else. */
bool update_firmware_image_parse(const uint8_t* image, size_t size, UpdateFirmwareImage* out);

/* The CRC-32 the formats use (the toolbox's, from 0). */
uint32_t update_crc32(uint32_t crc, const uint8_t* data, size_t size);

#ifdef __cplusplus
}
#endif
