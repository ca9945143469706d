#include "update_stage_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <ff.h>
#include <host_board.h>

#include "update_boot.h"
#include "update_stage.h"

namespace {

constexpr const char* kSessionFile = "1:/.update_session.json";
constexpr size_t kSessionFileMax = 4096;
/* The largest firmware image the board's flash takes. */
constexpr size_t kFirmwareMax = 16u * 1024u * 1024u;

void say(const char* format, const char* text = "") {
    /* The stage's own console: the firmware's log is not running. */
    printf(format, text);
    printf("\r\n");
    fflush(stdout);
}

std::string slot_path(const char* name) {
    return std::string(host_board_data_dir()) + "/" + name;
}

bool read_fat_file(const char* path, size_t max, std::vector<uint8_t>* out) {
    FIL file;
    if(f_open(&file, path, FA_READ) != FR_OK) return false;
    FSIZE_t size = f_size(&file);
    bool ok = size <= max;
    if(ok) {
        out->resize((size_t)size);
        UINT got = 0;
        ok = f_read(&file, out->data(), (UINT)size, &got) == FR_OK && got == size;
    }
    f_close(&file);
    return ok;
}

bool write_all(int fd, const uint8_t* data, size_t size) {
    while(size > 0) {
        ssize_t n = write(fd, data, size);
        if(n <= 0) return false;
        data += n;
        size -= (size_t)n;
    }
    return true;
}

/* Into the board's flash under a new name first, then in one rename: a cut at any point leaves
 * the old firmware or the new one installed. */
bool install_firmware(const std::vector<uint8_t>& image) {
    std::string final_path = slot_path("firmware.img");
    std::string new_path = final_path + ".new";
    int fd = open(new_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if(fd < 0) return false;
    size_t half = image.size() / 2;
    bool ok = write_all(fd, image.data(), half);
    platform_boot_power_cut_point("stage-firmware-partial");
    ok = ok && write_all(fd, image.data() + half, image.size() - half) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if(!ok) return false;
    platform_boot_power_cut_point("stage-firmware-written");
    if(rename(new_path.c_str(), final_path.c_str()) != 0) return false;
    int dir = open(host_board_data_dir(), O_RDONLY | O_DIRECTORY);
    if(dir >= 0) {
        fsync(dir);
        close(dir);
    }
    platform_boot_power_cut_point("stage-firmware-installed");
    return true;
}

struct Stage {
    UpdateManifest* manifest;
    bool do_firmware;
};

bool run_step(const UpdateStageStep* step, void* context) {
    Stage* stage = static_cast<Stage*>(context);
    switch(step->kind) {
    case UpdateStageStepLog: {
        std::string line(reinterpret_cast<const char*>(step->argument), step->size);
        say("Update stage: %s", line.c_str());
        return true;
    }
    case UpdateStageStepInstallFirmware: {
        if(!stage->do_firmware) return true;
        const TizoString* path = updater_manifest_get_path(stage->manifest, UpdateManifestPathDfu);
        std::vector<uint8_t> image;
        UpdateFirmwareImage parsed;
        if(!path || tizo_string_empty(path) || !read_fat_file(tizo_string_get_cstr(path), kFirmwareMax, &image) ||
           !update_firmware_image_parse(image.data(), image.size(), &parsed)) {
            say("Update stage: the firmware image is missing or damaged");
            return false;
        }
        if(!install_firmware(image)) {
            say("Update stage: the firmware could not be written");
            return false;
        }
        say("Update stage: firmware %s installed", parsed.version);
        return true;
    }
    }
    return false;
}

struct SessionFlags {
    bool firmware;
    bool format_external;
};

/* The session's flags: the stage does only what the updater asked for. */
SessionFlags read_session() {
    SessionFlags flags = {false, false};
    std::vector<uint8_t> text;
    if(!read_fat_file(kSessionFile, kSessionFileMax, &text)) return flags;
    cJSON* root = cJSON_ParseWithLength(reinterpret_cast<const char*>(text.data()), text.size());
    flags.firmware = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "do_update_u5_firmware"));
    flags.format_external = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "do_format_external"));
    cJSON_Delete(root);
    return flags;
}

/* A new, empty external volume with the firmware's label, mounted again. The session and the
 * pointer file go with it, so a cut after this boots normally (the boot mode is normal already). */
bool format_external() {
    std::vector<uint8_t> work(4096);
    MKFS_PARM options = {FM_ANY, 0, 0, 0, 0};
    if(f_mkfs("1:/", &options, work.data(), (UINT)work.size()) != FR_OK) return false;
    platform_boot_power_cut_point("stage-external-formatted");
    return platform_boot_update_mount_fs() && f_setlabel("1:Tavrik SD") == FR_OK;
}

bool run(const uint8_t* sram, size_t capacity) {
    if(capacity < UPDATE_STAGE_HEADER_SIZE) return false;
    uint32_t body = (uint32_t)sram[12] | ((uint32_t)sram[13] << 8) | ((uint32_t)sram[14] << 16) | ((uint32_t)sram[15] << 24);
    if(body > capacity - UPDATE_STAGE_HEADER_SIZE) return false;
    size_t size = UPDATE_STAGE_HEADER_SIZE + body;
    if(!update_stage_parse(sram, size, nullptr, nullptr)) return false;
    platform_boot_update_sys_init();
    bool ok = false;
    if(platform_boot_update_mount_fs()) {
        TizoString* manifest_path = platform_boot_read_manifest_path(PLATFORM_BOOT_POINTER_FILE);
        UpdateManifest* manifest = manifest_path ? platform_boot_load_update_config(tizo_string_get_cstr(manifest_path)) : nullptr;
        if(manifest) {
            const SessionFlags session = read_session();
            Stage stage = {manifest, session.firmware};
            ok = true;
            if(session.format_external) {
                say("Update stage: formatting the external volume");
                ok = format_external();
            }
            ok = ok && update_stage_parse(sram, size, run_step, &stage);
            updater_manifest_free(manifest);
        }
        if(manifest_path) tizo_string_free(manifest_path);
    }
    platform_boot_update_sys_deinit();
    return ok;
}

} // namespace

void host_update_stage_run(const uint8_t* sram, size_t capacity) {
    say("Update stage: started");
    bool ok = run(sram, capacity);
    say(ok ? "Update stage: done, restarting" : "Update stage: failed, restarting");
    platform_boot_power_cut_point("stage-end");
    host_board_reset();
}

void host_installed_firmware_version(char* text, size_t size) {
    if(size) text[0] = 0;
    FILE* file = fopen(slot_path("firmware.img").c_str(), "rb");
    if(!file) return;
    std::vector<uint8_t> image;
    uint8_t chunk[65536];
    size_t n;
    while((n = fread(chunk, 1, sizeof(chunk), file)) > 0 && image.size() <= kFirmwareMax) image.insert(image.end(), chunk, chunk + n);
    fclose(file);
    UpdateFirmwareImage parsed;
    if(image.size() <= kFirmwareMax && update_firmware_image_parse(image.data(), image.size(), &parsed)) {
        snprintf(text, size, "%s", parsed.version);
    }
}
