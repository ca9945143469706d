/*
 * Keeps one record in static storage, filled from the build's constants, and hands out a pointer
 * to it. Most getters read the record they are given and fall back to those constants on null.
 * Setting an installed text redirects the shared record's version pointer, so pointers already
 * taken from version_get() see the change too.
 */
#include "version_i.h"

#include <cstdio>
#include <cstring>

namespace {
// Static because g_version.version points here once a text is set. It holds 63 characters and the
// terminator; snprintf cuts a longer text.
char g_installed_version[64];

Version g_version = {
    VERSION_MAGIC,
    1,
    1,
    VERSION_GIT_HASH,
    VERSION_GIT_BRANCH,
    VERSION_BUILD_DATE,
    VERSION_TEXT,
    VERSION_TARGET,
    VERSION_DIRTY,
    VERSION_FIRMWARE_ORIGIN,
    VERSION_GIT_ORIGIN,
};
} // namespace

extern "C" {

const Version* version_get(void) {
    return &g_version;
}

void version_set_installed_text(const char* text) {
    if(!text || !*text) return;
    snprintf(g_installed_version, sizeof(g_installed_version), "%s", text);
    g_version.version = g_installed_version;
}

const char* version_get_githash(const Version* v) {
    return v ? v->git_hash : VERSION_GIT_HASH;
}

const char* version_get_gitbranch(const Version* v) {
    return v ? v->git_branch : VERSION_GIT_BRANCH;
}

const char* version_get_gitbranchnum(const Version* v) {
    (void)v;
    return "0";
}

const char* version_get_builddate(const Version* v) {
    return v ? v->build_date : VERSION_BUILD_DATE;
}

const char* version_get_version(const Version* v) {
    return v ? v->version : VERSION_TEXT;
}

uint8_t version_get_target(const Version* v) {
    return v ? v->target : VERSION_TARGET;
}

bool version_get_dirty_flag(const Version* v) {
    return v ? v->build_is_dirty : false;
}

const char* version_get_firmware_origin(const Version* v) {
    return v ? v->firmware_origin : VERSION_FIRMWARE_ORIGIN;
}

const char* version_get_git_origin(const Version* v) {
    return v ? v->git_origin : VERSION_GIT_ORIGIN;
}

bool version_is_githash(const Version* v) {
    const char* text = version_get_version(v);
    // The null test comes first because strcmp needs a real string. With hash "12573212", the text
    // "12573213" differs in its last digit and gives false.
    return !text || text[0] == '\0' || strcmp(text, version_get_githash(v)) == 0;
}

} // extern "C"
