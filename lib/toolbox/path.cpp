/*
 * Cleans, joins and splits slash-separated paths by their text alone. Joining and taking the
 * directory go through the same cleanup first, so trailing slashes do not matter there. The two
 * filename functions take the path as given, so a path ending in a slash has an empty filename.
 */
#include "toolbox.h"

#include <cstring>

namespace {

constexpr const char* kWhitespace = " \n\r\t";

void trim_trailing(TizoString* text, char c) {
    size_t size = tizo_string_size(text);
    while(size > 0 && tizo_string_get_char(text, size - 1) == c) size--;
    tizo_string_left(text, size);
}

} // namespace

void path_cleanup(TizoString* path) {
    tizo_check(path);
    // Whitespace goes first, as it would hide the slashes before it: "/ext/ \n" becomes "/ext",
    // and "/" becomes empty.
    tizo_string_trim(path, kWhitespace);
    trim_trailing(path, '/');
}

void path_append(TizoString* path, const char* suffix) {
    tizo_check(path);
    tizo_check(suffix);
    path_cleanup(path);
    TizoString* trimmed = tizo_string_alloc_set_str(suffix);
    tizo_string_trim(trimmed, kWhitespace);
    tizo_string_trim(trimmed, "/");
    // A root path was cleaned to nothing, so this slash brings it back: "/" and "apps/" give
    // "/apps".
    tizo_string_push_back(path, '/');
    tizo_string_cat(path, trimmed);
    tizo_string_free(trimmed);
}

void path_concat(const char* path, const char* suffix, TizoString* output) {
    tizo_check(path);
    tizo_check(output);
    // output is overwritten before suffix is read, so suffix must not point into it.
    tizo_string_set_str(output, path);
    path_append(output, suffix);
}

void path_extract_dirname(const char* path, TizoString* dirname) {
    tizo_check(path);
    tizo_check(dirname);
    tizo_string_set_str(dirname, path);
    path_cleanup(dirname);
    size_t slash = tizo_string_search_rchar(dirname, '/', 0);
    // Without a slash the name stays whole, while "/ext" gives an empty string.
    if(slash != TIZO_STRING_FAILURE) tizo_string_left(dirname, slash);
}

void path_extract_filename(const char* path, TizoString* filename, bool trim_extension) {
    tizo_check(path);
    tizo_check(filename);
    const char* slash = strrchr(path, '/');
    tizo_string_set_str(filename, slash ? slash + 1 : path);
    if(trim_extension) {
        size_t dot = tizo_string_search_rchar(filename, '.', 0);
        // A leading dot belongs to the name: ".conf" stays, and "a.tar.gz" becomes "a.tar".
        if(dot != TIZO_STRING_FAILURE && dot != 0) tizo_string_left(filename, dot);
    }
}

void path_extract_filename_no_ext(const char* path, TizoString* filename) {
    tizo_check(path);
    tizo_check(filename);
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    const char* dot = strrchr(name, '.');
    tizo_string_set_str(filename, name);
    // Here a leading dot does start the extension, so ".conf" gives an empty name.
    if(dot) tizo_string_left(filename, (size_t)(dot - name));
}
