/* The "update" command: installs a bundle from the command line through an update session. */
#include <cstdio>
#include <cstring>

#include <cli.h>
#include <tizo_hal_nvm.h>

#include "updater_i.h"

namespace {

void print_usage() {
    printf("Usage:\r\n");
    printf("update <917|917_ta%s|install|install_tar|install_web> path\r\n",
        tizo_hal_nvm_is_flag_set(TizoHalNvmFlagDebug) ? "|917_probe" : "");
}

enum class Source { Manifest, Archive, Web };

void install_bundle(Updater* updater, Source source, const char* argument, const char* sha256) {
    printf("Installing update bundle from: %s\r\n", argument);
    const UpdaterStatus allowed = updater_session_start(updater);
    if(allowed != UpdaterStatusOk) {
        printf("Update not allowed: %s\r\n", updater_get_status_string(allowed));
        return;
    }
    UpdaterStatus status = UpdaterStatusOk;
    if(source == Source::Web) {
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
        status = updater_installation_prepare(updater, source == Source::Manifest ? argument : nullptr, true);
        if(status != UpdaterStatusOk) printf("Update preparation failed: %s\r\n", updater_get_status_string(status));
    }
    if(status == UpdaterStatusOk) {
        printf("Update preparation successful, rebooting...\r\n");
        fflush(stdout);
        updater_installation_apply(updater, true);
    }
    updater_session_stop(updater);
}

} // namespace

extern "C" {

void update_cli_command(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(pipe);
    UNUSED(context);
    TizoString* command = tizo_string_alloc();
    TizoString* argument = tizo_string_alloc();
    TizoString* sha256 = tizo_string_alloc();
    const bool has_command = args_read_string_and_trim(args, command);
    const bool has_argument = has_command && args_read_probably_quoted_string_and_trim(args, argument);
    args_read_string_and_trim(args, sha256);
    const char* name = tizo_string_get_cstr(command);
    const struct {
        const char* name;
        Source source;
    } bundles[] = {{"install", Source::Manifest}, {"install_tar", Source::Archive}, {"install_web", Source::Web}};
    bool handled = false;
    for(const auto& b : bundles) {
        if(!has_argument || strcmp(name, b.name) != 0) continue;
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
