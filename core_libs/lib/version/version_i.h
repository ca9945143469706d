/*
 * Lays out the record behind the opaque Version type and declares the build constants that fill
 * it.
 */
#pragma once

#include "version.h"

/* Records are initialised by position, so moving a field means changing each initialiser. The
   strings are plain pointers and must outlive the record. */
struct Version {
    uint16_t magic;
    uint8_t major;
    uint8_t minor;
    const char* git_hash;
    const char* git_branch;
    const char* build_date;
    const char* version;
    uint8_t target;
    bool build_is_dirty;
    const char* firmware_origin;
    const char* git_origin;
};

/* Filled in by the build (version_build.cpp, generated). */
extern "C" const char VERSION_GIT_HASH[];
extern "C" const char VERSION_GIT_BRANCH[];
extern "C" const char VERSION_BUILD_DATE[];
extern "C" const char VERSION_TEXT[];
extern "C" const uint8_t VERSION_TARGET;
extern "C" const bool VERSION_DIRTY;
extern "C" const char VERSION_FIRMWARE_ORIGIN[];
extern "C" const char VERSION_GIT_ORIGIN[];
