/* The command "loader": opens an application through the desktop (so the switch's transitions
 * and the default application that follows stay the desktop's) or stops the running one. */
#include <cstdio>

#include <cli.h>
#include <desktop.h>

#include "loader.h"

namespace {

void print_usage() {
    printf("Usage:\r\n");
    printf("loader <cmd> <args>\r\n");
    printf("Cmd list:\r\n");
    printf("\topen <Application Name:string>\t - Open application by name\r\n");
    printf("\tkill\t - Kill the current application\r\n");
}

// Takes the name off the front of args and passes what is left to the application. For example,
// open "My App" file.txt gives the name My App and the argument file.txt.
void open_app(TizoString* args) {
    TizoString* name = tizo_string_alloc();
    if(!args_read_probably_quoted_string_and_trim(args, name)) {
        printf("No application provided\r\n");
    } else {
        tizo_string_trim(args, " \n\r\t");
        Desktop* desktop = static_cast<Desktop*>(tizo_record_open(RECORD_DESKTOP));
        // An application without arguments gets NULL rather than an empty string. Otherwise rest
        // points into args, which must not change before the desktop call returns.
        const char* rest = tizo_string_empty(args) ? nullptr : tizo_string_get_cstr(args);
        if(!desktop_replace_current_app(desktop, tizo_string_get_cstr(name), rest)) {
            printf("Failed to launch %s\r\n", tizo_string_get_cstr(name));
        }
        tizo_record_close(RECORD_DESKTOP);
    }
    tizo_string_free(name);
}

void kill_app() {
    Loader* loader = static_cast<Loader*>(tizo_record_open(RECORD_LOADER));
    switch(loader_stop(loader)) {
    // Says that the application accepted the stop signal; it ends by itself afterwards and may
    // still be running when this text appears.
    case LoaderStatusOk:
        printf("App stopped successfully\r\n");
        break;
    case LoaderStatusErrorAppNotRunning:
        printf("No app running\r\n");
        break;
    case LoaderStatusErrorNoSignalHandler:
        printf("Failed to stop: update app to support signals\r\n");
        break;
    // Covers the statuses that belong to starting an application, such as
    // LoaderStatusErrorUnknownApp.
    default:
        printf("Failed to stop: unexpected loader status\r\n");
        break;
    }
    tizo_record_close(RECORD_LOADER);
}

} // namespace

extern "C" void loader_cli_command(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(pipe);
    UNUSED(context);
    TizoString* cmd = tizo_string_alloc();
    // Takes the subcommand off args, so open_app finds the application name at the front. A
    // missing subcommand and an unknown one both end in the usage text.
    if(!args_read_string_and_trim(args, cmd)) {
        print_usage();
    } else if(tizo_string_equal_str(cmd, "open")) {
        open_app(args);
    } else if(tizo_string_equal_str(cmd, "kill")) {
        kill_app();
    } else {
        print_usage();
    }
    tizo_string_free(cmd);
}
