/*
 * Prints the greeting of a command-line session: a coloured logo, the welcome lines and the
 * firmware version. The whole text is gathered in one string, then written to the calling thread's
 * standard output and flushed.
 */
#include "cli_shell.h"

#include <version.h>

namespace {

#define ORANGE "\033[38;2;255;130;0m"
#define RED "\033[91m"
#define GREEN "\033[92m"

// The colour codes take up no columns. Each row must stay 37 visible characters wide, or the right
// border no longer lines up.
const char* const kLogo[] = {
    ORANGE "+-----------------------------------+\r\n",
    ORANGE "|" RED "  #   #  ###  #   #   ###    " GREEN "     " ORANGE " |\r\n",
    ORANGE "|" RED "  ## ##   #   #   #  #   #   " GREEN "     " ORANGE " |\r\n",
    ORANGE "|" RED "  # # #   #   #   #  #   #   " GREEN "> CLI" ORANGE " |\r\n",
    ORANGE "|" RED "  #   #   #    # #   #   #   " GREEN "     " ORANGE " |\r\n",
    ORANGE "|" RED "  #   #  ###    #     ###    " GREEN "     " ORANGE " |\r\n",
    ORANGE "+-----------------------------------+\r\n",
};

} // namespace

extern "C" {

void cli_main_motd(void* context) {
    UNUSED(context);
    TizoString* text = tizo_string_alloc_set_str("\r\n");
    for(const char* line : kLogo) tizo_string_cat_str(text, line);
    tizo_string_cat_str(text,
        "\r\n"
        "\033[97mWelcome to MIVO Bar \033[93mU5\033[97m Command Line Interface!\r\n"
        "Read the manual: " TAVRIK_CLI_DOCS_URL "\r\n"
        "Run `help` or `?` to list available commands\r\n\r\n\033[0m");
    // Without a version record the greeting simply ends after the welcome lines.
    const Version* version = version_get();
    if(version) {
        tizo_string_cat_printf(text,
            "Firmware version: %s %s (%s%s built on %s)\r\n",
            version_get_gitbranch(version),
            version_get_version(version),
            version_get_githash(version),
            version_get_dirty_flag(version) ? "-dirty" : "",
            version_get_builddate(version));
    }
    // The flush sends the text out before the function returns, rather than leaving it buffered.
    tizo_thread_stdout_write(tizo_string_get_cstr(text), tizo_string_size(text));
    tizo_thread_stdout_flush();
    tizo_string_free(text);
}

} // extern "C"
