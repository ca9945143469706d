/* The "update" command: installs a bundle from the command line through an update session, or
 * flashes one of the co-processor's images through its boot loader. */
#include <cstdio>
#include <cstring>

#include <cli.h>
#include <intercom.h>
#include <sl_updater.h>
#include <tizo_hal_nvm.h>

#include "updater_i.h"

namespace {

// Names the probe only while the debug flag is set, the same condition under which
// update_cli_command accepts that word.
void print_usage() {
    printf("Usage:\r\n");
    printf("update <917|917_ta%s|install|install_tar|install_web> path\r\n",
        tizo_hal_nvm_is_flag_set(TizoHalNvmFlagDebug) ? "|917_probe" : "");
}

// Where the bundle starts decides which steps run: Web goes through download, hash check, unpack
// and preparation, Archive enters at the unpack, and Manifest goes straight to the preparation.
enum class Source { Manifest, Archive, Web };

// Each step runs only while status is still Ok, so the first failure prints its message and falls
// through to the session stop. sha256 is read for Web alone; the other two sources ignore it.
void install_bundle(Updater* updater, Source source, const char* argument, const char* sha256) {
    printf("Installing update bundle from: %s\r\n", argument);
    // A refused start returns before the stop below: the session is not this caller's to end.
    const UpdaterStatus allowed = updater_session_start(updater);
    if(allowed != UpdaterStatusOk) {
        printf("Update not allowed: %s\r\n", updater_get_status_string(allowed));
        return;
    }
    UpdaterStatus status = UpdaterStatusOk;
    if(source == Source::Web) {
        // The null path here and in the two steps after it stands for the service's default bundle
        // path, so the three agree on one file without passing it along.
        status = updater_download(updater, argument, nullptr, true);
        if(status != UpdaterStatusOk) printf("Download failed: %s\r\n", updater_get_status_string(status));
        /* A bundle from the network is installed only when it is the one the hash names. */
        if(status == UpdaterStatusOk) {
            status = updater_verify_bundle_sha(updater, nullptr, sha256, true);
            if(status != UpdaterStatusOk) printf("Download failed: %s\r\n", updater_get_status_string(status));
        }
    }
    if(status == UpdaterStatusOk && source != Source::Manifest) {
        status = updater_unpack(updater, source == Source::Archive ? argument : nullptr, nullptr, nullptr, true);
        if(status != UpdaterStatusOk) printf("Update unpack TAR failed: %s\r\n", updater_get_status_string(status));
    }
    if(status == UpdaterStatusOk) {
        // An unpacked bundle has its manifest at the default place, which null selects; only a
        // Manifest source names its own.
        status = updater_installation_prepare(updater, source == Source::Manifest ? argument : nullptr, true);
        if(status != UpdaterStatusOk) printf("Update preparation failed: %s\r\n", updater_get_status_string(status));
    }
    if(status == UpdaterStatusOk) {
        printf("Update preparation successful, rebooting...\r\n");
        // Text still in the buffer would be lost with the restart, so it is pushed out first.
        fflush(stdout);
        updater_installation_apply(updater, true);
    }
    // Reached after a failed step as well as wherever the restart call returns, so a started
    // session is stopped on each path.
    updater_session_stop(updater);
}

/* Line rates tried in turn: 921600, 460800, then 230400 baud. */
constexpr int kFlashAttempts = 3;
// An image of the stack is given twice the installation time of an application image.
constexpr uint8_t kStackInstallTimeoutS = 30;
constexpr uint8_t kApplicationInstallTimeoutS = 15;

/* Prints the upload's percentage in place as it changes, and once that the upload is over. */
struct FlashProgress {
    // No percentage equals -1, so the first report prints even when it is 0.
    int last_percent = -1;
    bool awaiting = false;
};

// A repeated percentage meets neither condition and prints nothing: 0, 0, 1 gives two lines of
// output, not three. context must be the FlashProgress of the attempt under way.
void on_flash_progress(SlUpdaterProgressPhase phase, uint8_t percent, void* context) {
    FlashProgress* progress = static_cast<FlashProgress*>(context);
    if(phase == SL_UPDATER_PROGRESS_PHASE_UPLOADING && percent != progress->last_percent) {
        progress->last_percent = percent;
        // The carriage return without a newline lets the next percentage overwrite this one; with
        // no newline to push the text out, the flush is needed.
        printf("Uploading: %d%%\r", percent);
        fflush(stdout);
    } else if(phase == SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL && !progress->awaiting) {
        progress->awaiting = true;
        printf("\nUpload complete. Awaiting installation...");
        fflush(stdout);
    }
}

/* How long an attempt waits for the link to the co-processor to be up after the last restart. */
constexpr uint32_t kLinkBackWaitMs = 10000;

/* Each run ends with the co-processor restarted into its firmware, and the link then takes itself
 * up with a reset of its own: a run begun before that would have its boot loader reset away
 * under it. So every attempt first lets the link come back, within a limit. */
void wait_for_link() {
    // With no such record there is no link to wait for, and the attempt goes ahead at once.
    if(!tizo_record_exists("intercom")) return;
    Intercom* intercom = static_cast<Intercom*>(tizo_record_open("intercom"));
    // At most 10000 / 50 = 200 looks. Running out of them is not reported: the caller makes its
    // attempt either way.
    for(uint32_t waited = 0; waited < kLinkBackWaitMs; waited += 50) {
        uint8_t status = IntercomStatusUnknown;
        tizo_state_get(intercom_get_state(intercom), &status);
        if(status == IntercomStatusOk) break;
        tizo_delay_ms(50);
    }
    tizo_record_close("intercom");
}

// Stops at the first success. A failed attempt is followed by a new one with a fresh flasher and a
// fresh FlashProgress, so the percentage is printed from the start again.
void flash_coproc(const char* path, bool is_stack_image) {
    for(int attempt = 1; attempt <= kFlashAttempts; attempt++) {
        wait_for_link();
        printf("Update in progress\r\n");
        fflush(stdout);
        // Declared outside the flasher's lifetime on purpose: the callback keeps a pointer to it
        // until the flasher is freed.
        FlashProgress progress;
        SlUpdater* flasher = sl_updater_alloc();
        sl_updater_set_progress_callback(flasher, on_flash_progress, &progress);
        // Attempts 1, 2 and 3 pass 0, 1 and 2 as the last argument, which moves on to the next
        // line rate.
        const bool ok = sl_updater_run(flasher, path, is_stack_image,
            is_stack_image ? kStackInstallTimeoutS : kApplicationInstallTimeoutS, (uint8_t)(attempt - 1));
        sl_updater_free(flasher);
        if(ok) {
            printf("\r\nUpdate succeeded\r\n");
            return;
        }
        if(attempt < kFlashAttempts) {
            printf("\r\nUpdate failed, retrying (%d/%d)\r\n", attempt, kFlashAttempts);
        } else {
            printf("\r\nUpdate failed\r\n");
        }
    }
}

// Retries as flash_coproc does, but leaves the loop with a break, so that the version text shared
// by the attempts is freed on success too.
void probe_coproc() {
    TizoString* version = tizo_string_alloc();
    for(int attempt = 1; attempt <= kFlashAttempts; attempt++) {
        wait_for_link();
        printf("Probing...\r\n");
        fflush(stdout);
        SlUpdater* flasher = sl_updater_alloc();
        const bool ok = sl_update_probe(flasher, (uint8_t)(attempt - 1), version);
        sl_updater_free(flasher);
        if(ok) {
            printf("Success\r\n%s\r\n", tizo_string_get_cstr(version));
            break;
        }
        if(attempt < kFlashAttempts) {
            printf("Probing failed, retrying (%d/%d)\r\n", attempt, kFlashAttempts);
        } else {
            printf("Probe failed\r\n");
        }
    }
    tizo_string_free(version);
}

} // namespace

extern "C" {

// Reads up to three words, then matches the first against the co-processor commands and the bundle
// table. Whatever leaves handled false, such as an unknown word or a missing path, ends in the
// usage text.
void update_cli_command(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(pipe);
    UNUSED(context);
    TizoString* command = tizo_string_alloc();
    TizoString* argument = tizo_string_alloc();
    TizoString* sha256 = tizo_string_alloc();
    const bool has_command = args_read_string_and_trim(args, command);
    const bool has_argument = has_command && args_read_probably_quoted_string_and_trim(args, argument);
    // The third word is optional, so its result is ignored; when absent, sha256 stays empty, which
    // only install_web objects to.
    args_read_string_and_trim(args, sha256);
    // Points into command, which therefore has to live until the last comparison.
    const char* name = tizo_string_get_cstr(command);
    const struct {
        const char* name;
        Source source;
    } bundles[] = {{"install", Source::Manifest}, {"install_tar", Source::Archive}, {"install_web", Source::Web}};
    bool handled = false;
    const bool is_stack_image = strcmp(name, "917_ta") == 0;
    if(has_argument && (is_stack_image || strcmp(name, "917") == 0)) {
        handled = true;
        flash_coproc(tizo_string_get_cstr(argument), is_stack_image);
    } else if(has_command && strcmp(name, "917_probe") == 0 && tizo_hal_nvm_is_flag_set(TizoHalNvmFlagDebug)) {
        handled = true;
        probe_coproc();
    }
    for(const auto& b : bundles) {
        if(!has_argument || strcmp(name, b.name) != 0) continue;
        // Set before the hash is looked at, so a missing hash gets its own message without the
        // usage text after it.
        handled = true;
        if(b.source == Source::Web && tizo_string_empty(sha256)) {
            printf("A bundle from the network needs its SHA-256: update install_web <address> <sha256>\r\n");
            break;
        }
        Updater* updater = static_cast<Updater*>(tizo_record_open(RECORD_UPDATER));
        install_bundle(updater, b.source, tizo_string_get_cstr(argument), tizo_string_get_cstr(sha256));
        tizo_record_close(RECORD_UPDATER);
    }
    if(!handled) print_usage();
    tizo_string_free(sha256);
    tizo_string_free(argument);
    tizo_string_free(command);
}

} // extern "C"
