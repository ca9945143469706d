#include "update_stage_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <host_board.h>
#include <host_kernel.h>
#include <sl_updater.h>
#include <storage.h>
#include <tar_archive.h>
#include <tizo_hal.h>
#include <tizo_hal_nvm.h>
#include <toolbox.h>

#include "update_boot.h"
#include "update_stage.h"

extern "C" int32_t storage_srv(void* context);

namespace {

/* The largest firmware image the board's flash takes. */
constexpr size_t kFirmwareMax = 16u * 1024u * 1024u;

void say(const char* format, const char* text = "") {
    /* The stage's own console: the firmware's log is not running. */
    printf(format, text);
    printf("\r\n");
    fflush(stdout);
}

/* What the stage read on the bare board: its own image, and the manifest's paths as the storage
 * service names them. */
struct Plan {
    bool readable = false;
    const uint8_t* image = nullptr;
    size_t image_size = 0;
    std::string manifest, firmware, coproc_firmware, coproc_radio, resources;
};

Plan g_plan;

/* "1:/..." and "0:/..." (the boot path's drives) back to "/ext/..." and "/bkp/...". */
std::string storage_path(const TizoString* drive_path) {
    if(!drive_path || tizo_string_empty(drive_path)) return {};
    std::string path = tizo_string_get_cstr(drive_path);
    if(path.rfind("1:/", 0) == 0) return "/ext/" + path.substr(3);
    if(path.rfind("0:/", 0) == 0) return "/bkp/" + path.substr(3);
    return {};
}

bool read_plan(const uint8_t* sram, size_t capacity) {
    if(capacity < UPDATE_STAGE_HEADER_SIZE) return false;
    uint32_t body = (uint32_t)sram[12] | ((uint32_t)sram[13] << 8) | ((uint32_t)sram[14] << 16) | ((uint32_t)sram[15] << 24);
    if(body > capacity - UPDATE_STAGE_HEADER_SIZE) return false;
    size_t size = UPDATE_STAGE_HEADER_SIZE + body;
    if(!update_stage_parse(sram, size, nullptr, nullptr)) return false;
    g_plan.image = sram;
    g_plan.image_size = size;
    platform_boot_update_sys_init();
    bool ok = false;
    if(platform_boot_update_mount_fs()) {
        TizoString* manifest_path = platform_boot_read_manifest_path(PLATFORM_BOOT_POINTER_FILE);
        UpdateManifest* manifest = manifest_path ? platform_boot_load_update_config(tizo_string_get_cstr(manifest_path)) : nullptr;
        if(manifest) {
            g_plan.manifest = storage_path(manifest_path);
            g_plan.firmware = storage_path(updater_manifest_get_path(manifest, UpdateManifestPathDfu));
            g_plan.coproc_firmware = storage_path(updater_manifest_get_path(manifest, UpdateManifestPath917));
            g_plan.coproc_radio = storage_path(updater_manifest_get_path(manifest, UpdateManifestPath917Radio));
            g_plan.resources = storage_path(updater_manifest_get_path(manifest, UpdateManifestPathResources));
            updater_manifest_free(manifest);
            ok = true;
        }
        if(manifest_path) tizo_string_free(manifest_path);
    }
    platform_boot_update_sys_deinit();
    return ok;
}

/* One installation as the session file describes it, and how far the stage has got with it. */
struct Stage {
    Storage* storage = nullptr;
    bool do_firmware = false;
    bool do_coproc_firmware = false;
    bool do_coproc_radio = false;
    bool do_resources = false;
    bool do_format = false;
    std::string state;
    std::string result;
    int32_t attempts = 0;
    UpdateStageParts done = 0;
    /* Starts in a row that got no further, and what was done when the last start began. */
    int32_t idle = 0;
    UpdateStageParts start_done = 0;
    std::string failure;

    bool has(UpdateStagePart part) const {
        return done & (1u << part);
    }
    /* Something is in that the stage cannot take back: only finishing makes the device whole. */
    bool committed() const {
        return has(UpdateStagePartRadio) || has(UpdateStagePartApplication) || has(UpdateStagePartResourcesMoving) ||
               has(UpdateStagePartResources);
    }
};

void read_flag(JsonConfig* config, const char* key, bool* value) {
    *value = false;
    json_config_read_bool(config, key, value, nullptr);
}

void read_session(Stage* s) {
    JsonConfig* config = json_config_alloc();
    if(json_config_open(config, UPDATE_SESSION_FILE_PATH) == JsonConfigStatusOk) {
        read_flag(config, "do_update_u5_firmware", &s->do_firmware);
        read_flag(config, "do_update_917_firmware", &s->do_coproc_firmware);
        read_flag(config, "do_update_917_radio_stack", &s->do_coproc_radio);
        read_flag(config, "do_update_resources", &s->do_resources);
        read_flag(config, "do_format_external", &s->do_format);
        TizoString* text = tizo_string_alloc();
        if(json_config_read_str(config, UPDATE_SESSION_STAGE_STATE_KEY, text, nullptr) == JsonConfigStatusOk) {
            s->state = tizo_string_get_cstr(text);
        }
        if(json_config_read_str(config, UPDATE_SESSION_STAGE_RESULT_KEY, text, nullptr) == JsonConfigStatusOk) {
            s->result = tizo_string_get_cstr(text);
        }
        if(json_config_read_str(config, UPDATE_SESSION_STAGE_DONE_KEY, text, nullptr) == JsonConfigStatusOk) {
            s->done = update_stage_parts_parse(tizo_string_get_cstr(text));
        }
        if(json_config_read_str(config, UPDATE_SESSION_STAGE_START_DONE_KEY, text, nullptr) == JsonConfigStatusOk) {
            s->start_done = update_stage_parts_parse(tizo_string_get_cstr(text));
        }
        json_config_read_int(config, UPDATE_SESSION_STAGE_IDLE_KEY, &s->idle, nullptr);
        tizo_string_free(text);
        json_config_read_int(config, UPDATE_SESSION_STAGE_ATTEMPTS_KEY, &s->attempts, nullptr);
    }
    json_config_free(config);
}

/* The stage's state into the session file, the installation's flags with it (a formatted volume
 * has lost them); false when it could not be written. */
bool save_session(Stage* s, const char* state, const char* result = nullptr) {
    JsonConfig* config = json_config_alloc();
    const bool opened = json_config_open(config, UPDATE_SESSION_FILE_PATH) != JsonConfigStatusError;
    if(opened) {
        json_config_write_bool(config, "do_update_u5_firmware", s->do_firmware);
        json_config_write_bool(config, "do_update_917_firmware", s->do_coproc_firmware);
        json_config_write_bool(config, "do_update_917_radio_stack", s->do_coproc_radio);
        json_config_write_bool(config, "do_update_resources", s->do_resources);
        json_config_write_bool(config, "do_format_external", s->do_format);
        json_config_write_str(config, UPDATE_SESSION_STAGE_STATE_KEY, state);
        json_config_write_int(config, UPDATE_SESSION_STAGE_ATTEMPTS_KEY, s->attempts);
        char done[128];
        update_stage_parts_format(s->done, done, sizeof(done));
        json_config_write_str(config, UPDATE_SESSION_STAGE_DONE_KEY, done);
        update_stage_parts_format(s->start_done, done, sizeof(done));
        json_config_write_str(config, UPDATE_SESSION_STAGE_START_DONE_KEY, done);
        json_config_write_int(config, UPDATE_SESSION_STAGE_IDLE_KEY, s->idle);
        if(result) json_config_write_str(config, UPDATE_SESSION_STAGE_RESULT_KEY, result);
    }
    return json_config_free(config) != JsonConfigStatusError && opened;
}

/* A part is in: a boot after a cut does not do it again. A record that cannot be written only
 * means the part would be done once more. */
void mark_done(Stage* s, UpdateStagePart part) {
    s->done |= 1u << part;
    if(!save_session(s, UPDATE_STAGE_STATE_RUNNING)) say("Update stage: cannot record that %s is done", update_stage_part_name(part));
}

/* Says why the stage stops, and keeps it for the session file. */
bool fail(Stage* s, const char* format, const char* text = "") {
    say(format, text);
    char line[256];
    snprintf(line, sizeof(line), format, text);
    static const char kPrefix[] = "Update stage: ";
    s->failure = strncmp(line, kPrefix, sizeof(kPrefix) - 1) == 0 ? line + sizeof(kPrefix) - 1 : line;
    return false;
}

std::string slot_path(const char* name) {
    return std::string(host_board_data_dir()) + "/" + name;
}

bool read_storage_file(Storage* storage, const std::string& path, size_t max, std::vector<uint8_t>* out) {
    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING);
    const uint64_t size = ok ? storage_file_size(file) : 0;
    ok = ok && size <= max;
    if(ok) {
        out->resize((size_t)size);
        ok = storage_file_read(file, out->data(), (size_t)size) == size;
    }
    storage_file_close(file);
    storage_file_free(file);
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

void sync_data_dir() {
    int dir = open(host_board_data_dir(), O_RDONLY | O_DIRECTORY);
    if(dir >= 0) {
        fsync(dir);
        close(dir);
    }
}

/* The first pass for the firmware: the image checked and written into the board's flash under
 * a new name, beside the firmware that runs. */
bool lay_down_firmware(Stage* s) {
    std::vector<uint8_t> image;
    UpdateFirmwareImage parsed;
    if(g_plan.firmware.empty() || !read_storage_file(s->storage, g_plan.firmware, kFirmwareMax, &image) ||
       !update_firmware_image_parse(image.data(), image.size(), &parsed)) {
        return fail(s, "Update stage: the firmware image is missing or damaged");
    }
    const std::string new_path = slot_path("firmware.img.new");
    int fd = open(new_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if(fd < 0) return fail(s, "Update stage: the firmware could not be written");
    size_t half = image.size() / 2;
    bool ok = write_all(fd, image.data(), half);
    platform_boot_power_cut_point("stage-firmware-partial");
    ok = ok && write_all(fd, image.data() + half, image.size() - half) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if(!ok) return fail(s, "Update stage: the firmware could not be written");
    platform_boot_power_cut_point("stage-firmware-written");
    return true;
}

/* The switch-over in one rename: a cut leaves the old firmware or the new one installed. The old
 * one stays beside it under a second name until the installation has ended, so that a stage that
 * gives up before anything irreversible is in can put it back. */
bool install_firmware(Stage* s) {
    const std::string old_path = slot_path("firmware.img.old");
    const std::string none_path = slot_path("firmware.img.none");
    /* One kept by an earlier start of this installation is the old one still: the firmware in
     * place may be the new one already, switched over just before a cut. Where there is no
     * image, the board runs the firmware it was built with, and a mark says so. */
    if(access(old_path.c_str(), F_OK) != 0 && access(none_path.c_str(), F_OK) != 0) {
        bool kept = link(slot_path("firmware.img").c_str(), old_path.c_str()) == 0;
        if(!kept && errno == ENOENT) {
            const int fd = open(none_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            kept = fd >= 0 && fsync(fd) == 0;
            kept = fd >= 0 && close(fd) == 0 && kept;
        }
        sync_data_dir();
        if(!kept) return fail(s, "Update stage: the old firmware could not be kept");
    }
    if(rename(slot_path("firmware.img.new").c_str(), slot_path("firmware.img").c_str()) != 0) {
        return fail(s, "Update stage: the firmware could not be installed");
    }
    sync_data_dir();
    platform_boot_power_cut_point("stage-firmware-installed");
    char version[64];
    host_installed_firmware_version(version, sizeof(version));
    say("Update stage: firmware %s installed", version);
    mark_done(s, UpdateStagePartFirmware);
    return true;
}

/* The first pass for the resources: the archive unpacked whole into a tree of its own beside
 * the volume's, which only the second pass moves into place. */
bool unpack_resources(Stage* s) {
    if(g_plan.resources.empty()) return fail(s, "Update stage: the manifest names no resources archive");
    say("Update stage: unpacking the resources (%s)", g_plan.resources.c_str());
    if(!storage_simply_remove_recursive(s->storage, UPDATE_STAGE_RESOURCES_STAGING) ||
       !storage_simply_mkdir(s->storage, UPDATE_STAGE_RESOURCES_STAGING)) {
        return fail(s, "Update stage: the resources' staging folder could not be cleared");
    }
    TarArchive* archive = tar_archive_alloc(s->storage);
    bool ok = tar_archive_open(archive, g_plan.resources.c_str(), TarOpenModeReadAuto);
    std::string why = ok ? "" : "it cannot be opened";
    if(ok && !tar_archive_unpack_to(archive, UPDATE_STAGE_RESOURCES_STAGING, nullptr)) {
        ok = false;
        why = tar_archive_get_error(archive);
    }
    tar_archive_free(archive);
    if(!ok) return fail(s, "Update stage: the resources archive could not be unpacked: %s", why.c_str());
    mark_done(s, UpdateStagePartResourcesUnpacked);
    platform_boot_power_cut_point("stage-resources-unpacked");
    return true;
}

constexpr int kResourceDepthMax = 16;

/* Everything under from moved over its namesake under to: a folder that to lacks in one rename,
 * a file in one replace. What has been moved is gone from from, so a move cut short is finished
 * by running it again on what is left. */
bool move_tree(Stage* s, const std::string& from, const std::string& to, int depth) {
    if(depth > kResourceDepthMax || !storage_simply_mkdir(s->storage, to.c_str())) return false;
    std::vector<std::pair<std::string, bool>> entries;
    File* dir = storage_file_alloc(s->storage);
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
        if(is_dir && storage_dir_exists(s->storage, target.c_str())) {
            ok = move_tree(s, source, target, depth + 1);
        } else {
            if(!s->has(UpdateStagePartResourcesMoving)) mark_done(s, UpdateStagePartResourcesMoving);
            ok = storage_common_rename(s->storage, source.c_str(), target.c_str()) == FSE_OK;
            platform_boot_power_cut_point("stage-resources-moving");
        }
        if(!ok) say("Update stage: cannot move %s into place", source.c_str());
    }
    return ok;
}

bool install_resources(Stage* s) {
    /* Gone only once everything in it was moved: the move is over. */
    if(storage_dir_exists(s->storage, UPDATE_STAGE_RESOURCES_STAGING) &&
       !move_tree(s, UPDATE_STAGE_RESOURCES_STAGING, "/ext", 0)) {
        return fail(s, "Update stage: the resources could not be put in place");
    }
    storage_simply_remove_recursive(s->storage, UPDATE_STAGE_RESOURCES_STAGING);
    say("Update stage: resources installed");
    mark_done(s, UpdateStagePartResources);
    return true;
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

bool flash_coproc(Stage* s, const std::string& path, bool is_stack_image) {
    const char* what = is_stack_image ? "radio stack" : "application";
    if(path.empty()) return fail(s, "Update stage: the manifest names no co-processor %s image", what);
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
            mark_done(s, is_stack_image ? UpdateStagePartRadio : UpdateStagePartApplication);
            return true;
        }
        if(attempt == kFlashAttempts) {
            char reason[160];
            snprintf(reason, sizeof(reason), "Update stage: the co-processor %s failed to install (%s)", what,
                state == Si917BootloaderStateInstallFail ? "its boot loader refused the image" : "no answer from its boot loader");
            return fail(s, "%s", reason);
        }
    }
    return false;
}

/* The first pass: what can be laid down without touching what runs. */
bool prepare_step(const UpdateStageStep* step, void* context) {
    Stage* s = static_cast<Stage*>(context);
    switch(step->kind) {
    case UpdateStageStepInstallFirmware:
        return !s->do_firmware || s->has(UpdateStagePartFirmware) || lay_down_firmware(s);
    case UpdateStageStepInstallResources:
        if(!s->do_resources || s->has(UpdateStagePartResourcesUnpacked) || s->has(UpdateStagePartResources)) return true;
        return unpack_resources(s);
    default: return true;
    }
}

/* The second pass: each step's switch-over, skipping what an earlier start finished. */
bool install_step(const UpdateStageStep* step, void* context) {
    Stage* s = static_cast<Stage*>(context);
    switch(step->kind) {
    case UpdateStageStepLog: {
        std::string line(reinterpret_cast<const char*>(step->argument), step->size);
        say("Update stage: %s", line.c_str());
        return true;
    }
    case UpdateStageStepInstallFirmware:
        return !s->do_firmware || s->has(UpdateStagePartFirmware) || install_firmware(s);
    case UpdateStageStepFlashCoproc:
        /* The radio stack first: the application runs on it. */
        if(s->do_coproc_radio && !s->has(UpdateStagePartRadio) && !flash_coproc(s, g_plan.coproc_radio, true)) return false;
        return !s->do_coproc_firmware || s->has(UpdateStagePartApplication) || flash_coproc(s, g_plan.coproc_firmware, false);
    case UpdateStageStepInstallResources:
        return !s->do_resources || s->has(UpdateStagePartResources) || install_resources(s);
    }
    return false;
}

/* A new, empty external volume, and on it the session and the pointer file again, so that a
 * boot after a cut from here on finishes the installation. */
bool format_external(Stage* s) {
    say("Update stage: formatting the external volume");
    if(storage_sd_format(s->storage, "/ext") != FSE_OK) return fail(s, "Update stage: the external volume could not be formatted");
    /* Until the session is written again only the factory reset's mark on the backup volume
     * says what was going on: the firmware's next start begins the reset again. */
    platform_boot_power_cut_point("stage-external-wiped");
    s->done |= 1u << UpdateStagePartFormat;
    if(!save_session(s, UPDATE_STAGE_STATE_RUNNING) || !update_config_write_pointer_file(s->storage, g_plan.manifest.c_str())) {
        return fail(s, "Update stage: the session could not be written on the formatted volume");
    }
    platform_boot_power_cut_point("stage-external-formatted");
    return true;
}

bool install(Stage* s) {
    if(s->do_format && !s->has(UpdateStagePartFormat) && !format_external(s)) return false;
    return update_stage_parse(g_plan.image, g_plan.image_size, prepare_step, s) &&
           update_stage_parse(g_plan.image, g_plan.image_size, install_step, s);
}

/* What the session asks for that is not in yet, for a person to read. */
std::string left_undone(const Stage* s) {
    struct Part {
        bool asked;
        UpdateStagePart part;
        const char* text;
    };
    const Part parts[] = {{s->do_firmware, UpdateStagePartFirmware, "the firmware"},
        {s->do_coproc_radio, UpdateStagePartRadio, "the co-processor's radio stack"},
        {s->do_coproc_firmware, UpdateStagePartApplication, "the co-processor's application"},
        {s->do_resources, UpdateStagePartResources, "the resources"}};
    std::string text;
    for(const Part& p : parts) {
        if(!p.asked || s->has(p.part)) continue;
        text += (text.empty() ? "" : ", ") + std::string(p.text);
    }
    return text.empty() ? "nothing" : text;
}

/* What an installation leaves behind once it is over: the resources' tree and the pointer file
 * always; the bundle and its staging folder once it went in (a failed one stays staged, to be
 * tried again). Nothing on the backup volume, where the recovery copy lives. */
void clean_up(Stage* s, bool installed) {
    storage_simply_remove_recursive(s->storage, UPDATE_STAGE_RESOURCES_STAGING);
    if(installed) {
        storage_simply_remove_recursive(s->storage, UPDATE_STAGE_STAGING_PATH);
        storage_simply_remove(s->storage, UPDATE_STAGE_BUNDLE_PATH);
    }
    storage_simply_remove(s->storage, UPDATE_POINTER_FILE_PATH);
}

/* The firmware that ran before, back in its place in one rename (or, where the board ran the
 * firmware it was built with, the installed image removed), whether or not the session recorded
 * the switch-over: a cut after the rename and before its record leaves the new firmware in place
 * unrecorded, with the old one kept beside it. False when nothing was kept and nothing recorded
 * (the switch-over never began). A cut after it and before the result is saved finds nothing kept
 * and the old firmware in place: that counts as put back too. */
bool put_old_firmware_back(Stage* s) {
    const std::string old_path = slot_path("firmware.img.old");
    const std::string none_path = slot_path("firmware.img.none");
    const bool kept_old = access(old_path.c_str(), F_OK) == 0;
    const bool kept_none = !kept_old && access(none_path.c_str(), F_OK) == 0;
    if(!kept_old && !kept_none && !s->has(UpdateStagePartFirmware)) return false;
    if(kept_old) {
        if(rename(old_path.c_str(), slot_path("firmware.img").c_str()) != 0) return false;
    } else if(kept_none) {
        if(unlink(slot_path("firmware.img").c_str()) != 0 && errno != ENOENT) return false;
        sync_data_dir();
        unlink(none_path.c_str());
    }
    sync_data_dir();
    s->done &= ~(1u << UpdateStagePartFirmware);
    unlink(slot_path("firmware.img.new").c_str());
    return true;
}

/* The firmware's part as the board has it, before the result is written: done when the firmware
 * in place is the bundle's image byte for byte, whatever the session recorded. Left as recorded
 * when the bundle's image cannot be read to compare. */
void record_firmware_as_found(Stage* s) {
    std::vector<uint8_t> bundle;
    if(!s->do_firmware || g_plan.firmware.empty() || !read_storage_file(s->storage, g_plan.firmware, kFirmwareMax, &bundle)) {
        return;
    }
    std::vector<uint8_t> installed(bundle.size() + 1);
    size_t n = 0;
    if(FILE* file = fopen(slot_path("firmware.img").c_str(), "rb")) {
        n = fread(installed.data(), 1, installed.size(), file);
        fclose(file);
    }
    if(n == bundle.size() && std::equal(bundle.begin(), bundle.end(), installed.begin())) {
        s->done |= 1u << UpdateStagePartFirmware;
    } else {
        s->done &= ~(1u << UpdateStagePartFirmware);
    }
}

/* What the stage kept to put the old firmware back, gone once that can no longer happen. */
void forget_old_firmware() {
    unlink(slot_path("firmware.img.old").c_str());
    unlink(slot_path("firmware.img.none").c_str());
}

/* The result where the next boot's updater finds it, then a normal boot. A cut before the boot
 * mode is back to normal starts the stage once more, which finds the result and only ends. */
[[noreturn]] void end(Stage* s, const char* state, const std::string& result) {
    if(!save_session(s, state, result.c_str())) say("Update stage: the result could not be saved");
    platform_boot_power_cut_point("stage-result-saved");
    const bool installed = strcmp(state, UPDATE_STAGE_STATE_DONE) == 0 && result == "ok";
    clean_up(s, installed);
    /* Kept only while the stage may still put it back: past the result, never. */
    forget_old_firmware();
    tizo_hal_nvm_set_boot_mode(TizoHalNvmBootModeNormal);
    /* Everything written out before the reset. */
    storage_common_shutdown(s->storage);
    say(installed ? "Update stage: done, restarting" : "Update stage: failed, restarting");
    platform_boot_power_cut_point("stage-end");
    host_board_reset();
}

/* The stage's part that needs a kernel: the co-processor's boot loader is timed by it, and the
 * flasher and the tar reader go through the storage service, which the stage runs for itself
 * (as the stage program on the board brings its own drivers up). */
int32_t stage_task(void* context) {
    UNUSED(context);
    tizo_hal_init();
    TizoThread* storage_thread = tizo_thread_alloc_ex("StorageSrv", 8192, storage_srv, nullptr);
    tizo_thread_start(storage_thread);
    Stage stage;
    stage.storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    if(!g_plan.readable) end(&stage, UPDATE_STAGE_STATE_DONE, "the stage image or its manifest could not be read");
    read_session(&stage);
    if(stage.state == UPDATE_STAGE_STATE_DONE || stage.state == UPDATE_STAGE_STATE_INTERRUPTED) {
        say("Update stage: this installation has ended already");
        end(&stage, stage.state.c_str(), stage.result);
    }
    if(stage.state != UPDATE_STAGE_STATE_RUNNING) {
        stage.attempts = 0;
        stage.done = 0;
        stage.idle = 0;
        /* Kept by an installation before this one, which ended without removing it. */
        forget_old_firmware();
    } else {
        /* The start before this one was cut off: did it get any further than the one before? */
        stage.idle = stage.done != stage.start_done ? 0 : stage.idle + 1;
    }
    stage.start_done = stage.done;
    stage.attempts++;
    const int32_t idle_max = stage.committed() ? UPDATE_STAGE_COMMITTED_IDLE_MAX : UPDATE_STAGE_ATTEMPTS_MAX;
    if(stage.idle >= idle_max) {
        /* Given up with the device whole where it can be: the old firmware back, all old. */
        const bool committed = stage.committed();
        const bool put_back = !committed && put_old_firmware_back(&stage);
        record_firmware_as_found(&stage);
        char reason[256];
        snprintf(reason, sizeof(reason), "the update stage was cut off %d times in a row without getting further; not installed: %s%s",
            (int)stage.idle, left_undone(&stage).c_str(), put_back ? "; the old firmware is back in place" : "");
        say("Update stage: giving up, %s", reason);
        end(&stage, UPDATE_STAGE_STATE_INTERRUPTED, reason);
    }
    /* Counted before the boot mode says Update again, so that a stage that never ends cannot
     * start for ever. */
    if(!save_session(&stage, UPDATE_STAGE_STATE_RUNNING)) end(&stage, UPDATE_STAGE_STATE_DONE, "the session file could not be written");
    tizo_hal_nvm_set_boot_mode(TizoHalNvmBootModeUpdate);
    platform_boot_power_cut_point("stage-marked");
    if(stage.attempts > 1) {
        /* Starts as such are not limited: those in a row that get no further are. */
        char line[128];
        if(stage.idle == 0) {
            snprintf(line, sizeof(line), "%d", (int)stage.attempts);
        } else {
            snprintf(line, sizeof(line), "%d, after %d in a row that got no further; it gives up after %d", (int)stage.attempts,
                (int)stage.idle, (int)idle_max);
        }
        say("Update stage: resuming an interrupted installation (start %s)", line);
    }
    const bool ok = install(&stage);
    /* A failure before anything irreversible is in leaves the device all old. */
    if(!ok && !stage.committed() && put_old_firmware_back(&stage)) stage.failure += "; the old firmware is back in place";
    if(!ok) record_firmware_as_found(&stage);
    end(&stage, UPDATE_STAGE_STATE_DONE, ok ? "ok" : stage.failure);
}

} // namespace

void host_update_stage_run(const uint8_t* sram, size_t capacity) {
    say("Update stage: started");
    g_plan.readable = read_plan(sram, capacity);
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
