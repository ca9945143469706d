/* The update boot path on the host target. It runs before the kernel starts, on the start-up
 * stack: the SD/MMC host polls, the log is not set up, and nothing is said when a step fails. */
#include "update_boot.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <ff.h>
#include <sd_diskio.h>
#include <tizo_hal_clock.h>
#include <tizo_hal_cortex.h>
#include <tizo_hal_mpu.h>
#include <tizo_hal_sdmmc.h>
#include <toolbox.h>
#include <update_stage.h>

namespace {

/* A FAT volume and its drive path in one heap block. */
struct MountPoint {
    FATFS fs;
    char path[PLATFORM_BOOT_DRIVE_PATH_SIZE];
};

MountPoint* g_mount[2];

/* The start of SRAM; on the board the stage image runs from there. */
alignas(8) uint8_t g_sram[PLATFORM_BOOT_SRAM_SIZE];

bool mount(MountPoint* m) {
    return f_mount(&m->fs, m->path, 1) == FR_OK;
}

/* A whole file into a new buffer one byte longer (terminated), of min..max bytes. */
uint8_t* read_file(const char* path, size_t min, size_t max, size_t* out_size) {
    FIL file;
    if(f_open(&file, path, FA_READ) != FR_OK) return nullptr;
    FSIZE_t size = f_size(&file);
    if(size < min || size > max) {
        f_close(&file);
        return nullptr;
    }
    uint8_t* buffer = static_cast<uint8_t*>(tizo_malloc((size_t)size + 1));
    UINT got = 0;
    bool ok = f_read(&file, buffer, (UINT)size, &got) == FR_OK && got == size;
    f_close(&file);
    if(!ok) {
        tizo_free(buffer);
        return nullptr;
    }
    buffer[size] = 0;
    *out_size = (size_t)size;
    return buffer;
}

} // namespace

extern "C" {

uint8_t* platform_boot_sram(void) {
    return g_sram;
}

void platform_boot_power_cut_point(const char* step) {
    static const char* chosen = getenv("TAVRIK_POWER_CUT");
    if(!chosen || strcmp(chosen, step) != 0) return;
    static const char text[] = "\ntavrik: power cut\n";
    ssize_t ignored = write(STDERR_FILENO, text, sizeof(text) - 1);
    (void)ignored;
    _exit(137);
}

bool platform_boot_map_volume_path(const char* path, char* out, size_t out_size) {
    struct Volume {
        const char* name;
        const char* drive;
    };
    static const Volume kVolumes[] = {{"/ext", "1:/"}, {"/bkp", "0:/"}};
    for(const Volume& v : kVolumes) {
        size_t n = strlen(v.name);
        /* The name as the whole first component: "/ext" or "/ext/...", never "/extra". */
        if(strncmp(path, v.name, n) != 0 || (path[n] != 0 && path[n] != '/')) continue;
        const char* rest = path[n] == '/' ? path + n + 1 : path + n;
        if(strlen(v.drive) + strlen(rest) + 1 > out_size) return false;
        snprintf(out, out_size, "%s%s", v.drive, rest);
        return true;
    }
    return false;
}

void platform_boot_update_sys_init(void) {
    tizo_hal_mpu_init();
    tizo_hal_clock_init();
    tizo_hal_sdmmc_init(false);
    for(uint8_t lun = 0; lun < 2; lun++) {
        g_mount[lun] = static_cast<MountPoint*>(tizo_malloc(sizeof(MountPoint)));
        fatfs_init(g_mount[lun]->path, lun);
    }
}

bool platform_boot_update_mount_fs(void) {
    if(!tizo_hal_sdmmc_init_card()) return false;
    if(!mount(g_mount[0]) || !mount(g_mount[1])) return false;
    for(MountPoint* m : g_mount) {
        DWORD free_clusters;
        FATFS* fs;
        if(f_getfree(m->path, &free_clusters, &fs) != FR_OK) return false;
    }
    return true;
}

void platform_boot_update_sys_deinit(void) {
    for(int i = 1; i >= 0; i--) {
        if(!g_mount[i]) continue;
        f_unmount(g_mount[i]->path);
        fatfs_deinit(g_mount[i]->path);
        tizo_free(g_mount[i]);
        g_mount[i] = nullptr;
    }
}

TizoString* platform_boot_read_manifest_path(const char* pointer_file_path) {
    FIL file;
    if(f_open(&file, pointer_file_path, FA_READ) != FR_OK) return nullptr;
    char text[UPDATE_POINTER_PATH_SIZE_MAX + 1];
    UINT got = 0;
    FRESULT read = f_read(&file, text, UPDATE_POINTER_PATH_SIZE_MAX, &got);
    f_close(&file);
    if(read != FR_OK || got < 1 || got >= UPDATE_POINTER_PATH_SIZE_MAX) return nullptr;
    text[got] = 0;
    if(strlen(text) != got) return nullptr;
    char mapped[UPDATE_POINTER_PATH_SIZE_MAX + 4];
    if(!platform_boot_map_volume_path(text, mapped, sizeof(mapped))) return nullptr;
    return tizo_string_alloc_set_str(mapped);
}

UpdateManifest* platform_boot_load_update_config(const char* manifest_path) {
    size_t size = 0;
    uint8_t* text = read_file(manifest_path, 1, UPDATE_MANIFEST_SIZE_MAX, &size);
    if(!text) return nullptr;
    UpdateManifest* manifest = updater_manifest_alloc();
    bool parsed = updater_manifest_init_from_memory(manifest, reinterpret_cast<const char*>(text), size);
    tizo_free(text);
    if(!parsed) {
        updater_manifest_free(manifest);
        return nullptr;
    }
    TizoString* folder = tizo_string_alloc();
    path_extract_dirname(manifest_path, folder);
    updater_manifest_prefix_paths(manifest, tizo_string_get_cstr(folder));
    tizo_string_free(folder);
    return manifest;
}

bool platform_boot_load_and_verify_stage(UpdateManifest* manifest, uint8_t** out_buffer, size_t* out_size) {
    const TizoString* path = updater_manifest_get_path(manifest, UpdateManifestPathStage);
    if(!path || tizo_string_empty(path)) return false;
    size_t size = 0;
    uint8_t* buffer = read_file(tizo_string_get_cstr(path), 1, UPDATE_STAGE_SIZE_MAX, &size);
    if(!buffer) return false;
    /* Integrity only: a bundle that brings its own image brings its own CRC too. */
    if(crc32_calc_buffer(0, buffer, size) != updater_manifest_get_updater_stage_crc32(manifest)) {
        tizo_free(buffer);
        return false;
    }
    *out_buffer = buffer;
    *out_size = size;
    return true;
}

void platform_boot_jump_to_stage(uint8_t* buffer, size_t size) {
    tizo_check(size <= PLATFORM_BOOT_SRAM_SIZE);
    TIZO_CRITICAL_ENTER();
    (void)__tizo_critical_info;
    /* On the board the heap lies in SRAM and the image may overlap where it goes. */
    memmove(g_sram, buffer, size);
    platform_boot_power_cut_point("boot-jump");
    tizo_hal_cortex_jump(TizoHalCortexJumpSRAM);
}

void platform_boot_exec_update(TizoString** out_manifest_path, bool* out_mounted) {
    *out_manifest_path = nullptr;
    *out_mounted = false;
    platform_boot_update_sys_init();
    if(!platform_boot_update_mount_fs()) return;
    *out_mounted = true;
    platform_boot_power_cut_point("boot-mounted");
    *out_manifest_path = platform_boot_read_manifest_path(PLATFORM_BOOT_POINTER_FILE);
    if(!*out_manifest_path) return;
    UpdateManifest* manifest = platform_boot_load_update_config(tizo_string_get_cstr(*out_manifest_path));
    if(!manifest) return;
    platform_boot_power_cut_point("boot-manifest");
    uint8_t* stage = nullptr;
    size_t size = 0;
    bool loaded = platform_boot_load_and_verify_stage(manifest, &stage, &size);
    updater_manifest_free(manifest);
    if(!loaded) return;
    platform_boot_power_cut_point("boot-stage-loaded");
    /* The early de-initialisation: the stage finds the card and the volumes as after a reset. */
    platform_boot_update_sys_deinit();
    *out_mounted = false;
    tizo_string_free(*out_manifest_path);
    *out_manifest_path = nullptr;
    platform_boot_jump_to_stage(stage, size);
}

void platform_boot_to_update(void) {
    TizoString* manifest_path = nullptr;
    bool mounted = false;
    platform_boot_exec_update(&manifest_path, &mounted);
    /* Mount points exist from the initialisation on, mounted or not. */
    platform_boot_update_sys_deinit();
    (void)mounted;
    if(manifest_path) tizo_string_free(manifest_path);
}

} // extern "C"
