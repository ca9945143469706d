#pragma once
// File-system table through which HTTP serves files; the application gives its own storage.

#include <cstddef>
#include <ctime>

#include "mg_http.h"

enum { MG_FS_READ = 1, MG_FS_WRITE = 2, MG_FS_DIR = 4 };

// Slots in this order: stat (returns MG_FS_* flags, 0 when missing), list, open (MG_FS_WRITE:
// create or append), close, read, write, seek (from the start), rename, remove, mkdir.
struct mg_fs {
    int (*st)(const char* path, size_t* size, time_t* mtime);
    void (*ls)(const char* path, void (*fn)(const char* name, void* userdata), void* userdata);
    void* (*op)(const char* path, int flags);
    void (*cl)(void* fd);
    size_t (*rd)(void* fd, void* buf, size_t len);
    size_t (*wr)(void* fd, const void* buf, size_t len);
    size_t (*sk)(void* fd, size_t offset);
    bool (*mv)(const char* from, const char* to);
    bool (*rm)(const char* path);
    bool (*mkd)(const char* path);
};

// The host's own files, for tools and tests.
extern struct mg_fs mg_fs_posix;

struct mg_http_serve_opts {
    const char* root_dir;  // directory the URI is looked up in
    const char* ssi_pattern;  // not supported; must be NULL
    const char* extra_headers;  // lines added to every reply, each ending in "\r\n"
    const char* mime_types;  // "ext=type,ext2=type2" before the built-in map ("*=type": every file), or NULL
    const char* page404;  // not supported; must be NULL
    struct mg_fs* fs;  // NULL: mg_fs_posix
};

// Serves the request's URI (URL-decoded) below root_dir: a directory gives its index.html; a
// ".." component, a bad escape or a NUL is 400, a missing file 404, a method other than GET or
// HEAD 405.
void mg_http_serve_dir(struct mg_connection* c, struct mg_http_message* hm, const struct mg_http_serve_opts* opts);
// Serves one file (GET or HEAD); 404 when it cannot be opened.
void mg_http_serve_file(struct mg_connection* c, struct mg_http_message* hm, const char* path,
    const struct mg_http_serve_opts* opts);
