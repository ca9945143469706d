/* Paths that remote clients name: made canonical and checked against what they may touch. */
#pragma once

#include <stddef.h>

/* What a client does with a path. */
typedef enum {
    HttpPathList = 0, /* list a directory or stat it */
    HttpPathRead = 1,
    HttpPathWrite = 2, /* create, overwrite or make a directory */
    HttpPathRemove = 3, /* remove, or rename away */
} HttpPathUse;

/* Copies path to out (size bytes) in canonical form, or returns false when it is not one: it
 * must be "/ext" or lie below it, with one trailing "/" dropped; empty, "." and ".."
 * components, components that end in a dot or a blank (the file system would drop those),
 * backslashes and control characters are refused. */
bool http_api_path_canonical(const char* path, char* out, size_t size);
/* True when a canonical path lies in or is the folder prefix, by whole components. */
bool http_api_path_within(const char* path, const char* prefix);
/* Whether a client may do this with a canonical path: never a volume root removed, never a
 * secret read or replaced (the services' data files, where the cloud token, the Wi-Fi pass-phrase
 * and the access key live, and private keys), never the CA bundle replaced or removed. */
bool http_api_path_allowed(const char* path, HttpPathUse use);
