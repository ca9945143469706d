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
#include <host_kernel.h>
#include <sl_updater.h>
#include <storage.h>
#include <tar_archive.h>
#include <tizo_hal.h>
#include <toolbox.h>

#include "update_boot.h"
#include "update_stage.h"

extern "C" int32_t storage_srv(void* context);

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

/* What the stage ran into, carried from its steps on the bare board to those on its kernel. */
struct StageRun {
    bool ok = false;
    std::string failure = "the stage image or its manifest could not be read";
    bool do_coproc_firmware = false;
    bool do_coproc_radio = false;
    bool do_resources = false;
    /* The manifest's co-processor and resources paths, as the storage service names them. */
    std::string coproc_firmware, coproc_radio, resources;
    const uint8_t* image = nullptr;
    size_t image_size = 0;
};

StageRun g_run;

/* Says why the stage stops, and keeps it for the session file. */
bool fail(const char* format, const char* text = "") {
    say(format, text);
    char line[256];
    snprintf(line, sizeof(line), format, text);
    static const char kPrefix[] = "Update stage: ";
    g_run.failure = strncmp(line, kPrefix, sizeof(kPrefix) - 1) == 0 ? line + sizeof(kPrefix) - 1 : line;
    return false;
}

/* "1:/..." and "0:/..." (the boot path's drives) back to "/ext/..." and "/bkp/...". */
std::string storage_path(const TizoString* drive_path) {
    if(!drive_path || tizo_string_empty(drive_path)) return {};
    std::string path = tizo_string_get_cstr(drive_path);
    if(path.rfind("1:/", 0) == 0) return "/ext/" + path.substr(3);
    if(path.rfind("0:/", 0) == 0) return "/bkp/" + path.substr(3);
    return {};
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
            return fail("Update stage: the firmware image is missing or damaged");
        }
        if(!install_firmware(image)) return fail("Update stage: the firmware could not be written");
        say("Update stage: firmware %s installed", parsed.version);
        return true;
    }
    case UpdateStageStepFlashCoproc:
    case UpdateStageStepInstallResources:
        /* On the stage's kernel, after the steps on the bare board. */
        return true;
    }
    return false;
}

struct SessionFlags {
    bool firmware;
    bool format_external;
    bool coproc_firmware;
    bool coproc_radio;
    bool resources;
};

/* The session's flags: the stage does only what the updater asked for. */
SessionFlags read_session() {
    SessionFlags flags = {false, false, false, false, false};
    std::vector<uint8_t> text;
    if(!read_fat_file(kSessionFile, kSessionFileMax, &text)) return flags;
    cJSON* root = cJSON_ParseWithLength(reinterpret_cast<const char*>(text.data()), text.size());
    flags.firmware = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "do_update_u5_firmware"));
    flags.format_external = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "do_format_external"));
    flags.coproc_firmware = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "do_update_917_firmware"));
    flags.coproc_radio = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "do_update_917_radio_stack"));
    flags.resources = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "do_update_resources"));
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
    g_run.image = sram;
    g_run.image_size = size;
    platform_boot_update_sys_init();
    bool ok = false;
    if(platform_boot_update_mount_fs()) {
        TizoString* manifest_path = platform_boot_read_manifest_path(PLATFORM_BOOT_POINTER_FILE);
        UpdateManifest* manifest = manifest_path ? platform_boot_load_update_config(tizo_string_get_cstr(manifest_path)) : nullptr;
        if(manifest) {
            const SessionFlags session = read_session();
            Stage stage = {manifest, session.firmware};
            g_run.do_coproc_firmware = session.coproc_firmware;
            g_run.do_coproc_radio = session.coproc_radio;
            g_run.do_resources = session.resources;
            g_run.coproc_firmware = storage_path(updater_manifest_get_path(manifest, UpdateManifestPath917));
            g_run.coproc_radio = storage_path(updater_manifest_get_path(manifest, UpdateManifestPath917Radio));
            g_run.resources = storage_path(updater_manifest_get_path(manifest, UpdateManifestPathResources));
            ok = true;
            if(session.format_external) {
                say("Update stage: formatting the external volume");
                ok = format_external() || fail("Update stage: the external volume could not be formatted");
            }
            ok = ok && update_stage_parse(sram, size, run_step, &stage);
            updater_manifest_free(manifest);
        }
        if(manifest_path) tizo_string_free(manifest_path);
    }
    platform_boot_update_sys_deinit();
    return ok;
}

/* Line rates tried in turn, as the update command does: 921600, 460800, then 230400 baud. */
constexpr int kFlashAttempts = 3;
constexpr uint8_t kStackInstallTimeoutS = 30;
constexpr uint8_t kApplicationInstallTimeoutS = 15;

struct FlashProgress {
    bool half_sent = false;
    bool awaiting = false;
};

void on_flash_progress(SlUpdaterProgressPhase phase, uint8_t percent, void* context) {
    FlashProgress* progress = static_cast<FlashProgress*>(context);
    /* A cut while the image goes over, and one while the boot loader installs it. */
    if(phase == SL_UPDATER_PROGRESS_PHASE_UPLOADING && percent >= 50 && !progress->half_sent) {
        progress->half_sent = true;
        platform_boot_power_cut_point("stage-coproc-upload");
    } else if(phase == SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL && !progress->awaiting) {
        progress->awaiting = true;
        platform_boot_power_cut_point("stage-coproc-install");
    }
}

bool flash_coproc(const std::string& path, bool is_stack_image) {
    const char* what = is_stack_image ? "radio stack" : "application";
    if(path.empty()) return fail("Update stage: the manifest names no co-processor %s image", what);
    for(int attempt = 1; attempt <= kFlashAttempts; attempt++) {
        char line[160];
        snprintf(line, sizeof(line), "Update stage: flashing the co-processor's %s (%s), attempt %d", what, path.c_str(), attempt);
        say("%s", line);
        FlashProgress progress;
        SlUpdater* flasher = sl_updater_alloc();
        sl_updater_set_progress_callback(flasher, on_flash_progress, &progress);
        const bool ok = sl_updater_run(flasher, path.c_str(), is_stack_image,
            is_stack_image ? kStackInstallTimeoutS : kApplicationInstallTimeoutS, (uint8_t)(attempt - 1));
        const Si917BootloaderState state = sl_updater_get_state(flasher);
        sl_updater_free(flasher);
        if(ok) {
            say("Update stage: co-processor %s installed", what);
            return true;
        }
        if(attempt == kFlashAttempts) {
            char reason[160];
            snprintf(reason, sizeof(reason), "Update stage: the co-processor %s failed to install (%s)", what,
                state == Si917BootloaderStateInstallFail ? "its boot loader refused the image" : "no answer from its boot loader");
            return fail("%s", reason);
        }
    }
    return false;
}

constexpr int kResourceDepthMax = 16;

/* Every file under from moved over its namesake under to, folders made as needed. A move
 * replaces a file only once the new one is whole, so a cut leaves each file old or new. */
bool move_tree(Storage* storage, const std::string& from, const std::string& to, int depth) {
    if(depth > kResourceDepthMax || !storage_simply_mkdir(storage, to.c_str())) return false;
    std::vector<std::pair<std::string, bool>> entries;
    File* dir = storage_file_alloc(storage);
    bool ok = storage_dir_open(dir, from.c_str());
    if(ok) {
        FileInfo info;
        char name[256];
        while(storage_dir_read(dir, &info, name, sizeof(name))) entries.emplace_back(name, file_info_is_dir(&info));
    }
    storage_dir_close(dir);
    storage_file_free(dir);
    for(const auto& [name, is_dir] : entries) {
        if(!ok) break;
        /* Resources never replace the owner's data, the update's own files or the system's. */
        if(depth == 0 && (name == "apps_data" || name == "update" || name[0] == '.')) {
            say("Update stage: left out of the resources: %s", name.c_str());
            continue;
        }
        const std::string source = from + "/" + name;
        const std::string target = to + "/" + name;
        ok = is_dir ? move_tree(storage, source, target, depth + 1)
                    : storage_common_rename(storage, source.c_str(), target.c_str()) == FSE_OK;
        if(!ok) say("Update stage: cannot move %s into place", source.c_str());
    }
    return ok;
}

bool install_resources(Storage* storage) {
    if(g_run.resources.empty()) return fail("Update stage: the manifest names no resources archive");
    say("Update stage: unpacking the resources (%s)", g_run.resources.c_str());
    if(!storage_simply_remove_recursive(storage, UPDATE_STAGE_RESOURCES_STAGING) ||
       !storage_simply_mkdir(storage, UPDATE_STAGE_RESOURCES_STAGING)) {
        return fail("Update stage: the resources' staging folder could not be cleared");
    }
    TarArchive* archive = tar_archive_alloc(storage);
    bool ok = tar_archive_open(archive, g_run.resources.c_str(), TarOpenModeReadAuto);
    std::string why = ok ? "" : "it cannot be opened";
    if(ok && !tar_archive_unpack_to(archive, UPDATE_STAGE_RESOURCES_STAGING, nullptr)) {
        ok = false;
        why = tar_archive_get_error(archive);
    }
    tar_archive_free(archive);
    if(!ok) return fail("Update stage: the resources archive could not be unpacked: %s", why.c_str());
    platform_boot_power_cut_point("stage-resources-unpacked");
    if(!move_tree(storage, UPDATE_STAGE_RESOURCES_STAGING, "/ext", 0)) {
        return fail("Update stage: the resources could not be put in place");
    }
    storage_simply_remove_recursive(storage, UPDATE_STAGE_RESOURCES_STAGING);
    say("Update stage: resources installed");
    return true;
}

bool run_kernel_step(const UpdateStageStep* step, void* context) {
    Storage* storage = static_cast<Storage*>(context);
    switch(step->kind) {
    case UpdateStageStepFlashCoproc:
        /* The radio stack first: the application runs on it. */
        if(g_run.do_coproc_radio && !flash_coproc(g_run.coproc_radio, true)) return false;
        return !g_run.do_coproc_firmware || flash_coproc(g_run.coproc_firmware, false);
    case UpdateStageStepInstallResources: return !g_run.do_resources || install_resources(storage);
    default: return true;
    }
}

/* The result where the next boot's updater finds it. */
void save_result(const char* result) {
    JsonConfig* config = json_config_alloc();
    if(json_config_open(config, UPDATE_SESSION_FILE_PATH) != JsonConfigStatusError) {
        json_config_write_str(config, UPDATE_SESSION_STAGE_RESULT_KEY, result);
    }
    if(json_config_free(config) == JsonConfigStatusError) say("Update stage: the result could not be saved");
}

/* The stage's part that needs a kernel: the co-processor's boot loader is timed by it, and the
 * flasher and the tar reader go through the storage service, which the stage runs for itself
 * (as the stage program on the board brings its own drivers up). */
int32_t stage_task(void* context) {
    UNUSED(context);
    tizo_hal_init();
    TizoThread* storage_thread = tizo_thread_alloc_ex("StorageSrv", 8192, storage_srv, nullptr);
    tizo_thread_start(storage_thread);
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    bool ok = g_run.ok;
    if(ok) ok = update_stage_parse(g_run.image, g_run.image_size, run_kernel_step, storage);
    save_result(ok ? "ok" : g_run.failure.c_str());
    /* Everything written out before the reset. */
    storage_common_shutdown(storage);
    say(ok ? "Update stage: done, restarting" : "Update stage: failed, restarting");
    platform_boot_power_cut_point("stage-end");
    host_board_reset();
}

} // namespace

void host_update_stage_run(const uint8_t* sram, size_t capacity) {
    say("Update stage: started");
    g_run.ok = run(sram, capacity);
    /* The stage is a program of its own: it starts with interrupts on, and a kernel of its own. */
    host_irq_enable();
    TizoThread* thread = tizo_thread_alloc_ex("UpdateStage", 8192, stage_task, nullptr);
    tizo_thread_start(thread);
    tizo_run();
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
