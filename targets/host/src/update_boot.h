/* The update boot path: on a boot in update mode, before the kernel starts, it follows the pointer
 * file to the staged manifest, loads the update stage image the manifest names, checks its CRC-32
 * (integrity only: the CRC proves nothing of the image's origin), and starts it in place of this
 * firmware. It returns only when there is nothing to start; the caller then resets, and the boot
 * mode, already set back to normal, makes the next boot a normal one. Every failure is silent. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <tizo.h>
#include <update.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Pointer file, in the boot path's own drive form. */
#define PLATFORM_BOOT_POINTER_FILE "1:/.sys_update.txt"
/* The drive path kept with each mount point. */
#define PLATFORM_BOOT_DRIVE_PATH_SIZE 256u

void platform_boot_to_update(void);

void platform_boot_update_sys_init(void);
bool platform_boot_update_mount_fs(void);
TizoString* platform_boot_read_manifest_path(const char* pointer_file_path);
UpdateManifest* platform_boot_load_update_config(const char* manifest_path);
bool platform_boot_load_and_verify_stage(UpdateManifest* manifest, uint8_t** out_buffer, size_t* out_size);
void platform_boot_jump_to_stage(uint8_t* buffer, size_t size) __attribute__((noreturn));
/* The steps up to the jump; the manifest path text and whether the volumes were mounted come
 * back for the clean-up. */
void platform_boot_exec_update(TizoString** out_manifest_path, bool* out_mounted);
void platform_boot_update_sys_deinit(void);

/* "/ext" and "/bkp" as whole first path components become the drives "1:/" and "0:/"; false
 * (out untouched) for any other path or one that does not fit out_size. */
bool platform_boot_map_volume_path(const char* path, char* out, size_t out_size);

/* The start of SRAM on the host: where the jump copies the stage image, and its size. */
uint8_t* platform_boot_sram(void);
#define PLATFORM_BOOT_SRAM_SIZE 0x200000u

/* A power cut at a named step of the update path, for the tests that cut at each: with
 * TAVRIK_POWER_CUT naming the step, the process ends there at once (exit status 137), with
 * nothing saved that was not already on its medium. */
void platform_boot_power_cut_point(const char* step);

#ifdef __cplusplus
}
#endif
