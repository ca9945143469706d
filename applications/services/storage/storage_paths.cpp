/* Path rules of the storage service that need no volume: routing by prefix, the refusal of
 * components that navigate, and the normalised comparison. */
#include <cstring>

#include <ff.h>

#include "storage_i.h"

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

/* One component of a path in the form the FAT layer looks it up: trailing dots and blanks do
 * not count, and a component made only of them stays as written (the layer refuses it). */
struct Component {
    const char* start;
    size_t length;
};

/* The next component at or after *p; false at the end. */
bool next_component(const char** p, Component* component) {
    const char* s = *p;
    while(*s && is_separator(*s)) s++;
    if(!*s) {
        *p = s;
        return false;
    }
    const char* e = s;
    while(*e && !is_separator(*e)) e++;
    size_t length = (size_t)(e - s);
    size_t trimmed = length;
    while(trimmed > 0 && (s[trimmed - 1] == '.' || s[trimmed - 1] == ' ')) trimmed--;
    component->start = s;
    component->length = trimmed ? trimmed : length;
    *p = e;
    return true;
}

} // namespace

extern "C" {

StorageType storage_get_type_by_path(const char* path) {
    size_t length = strlen(path);
    if(length < 4 || (length >= 5 && path[4] != '/')) return ST_MAX;
    if(memcmp(path, STORAGE_EXT_PATH_PREFIX, 4) == 0) return ST_EXT;
    if(memcmp(path, STORAGE_BKP_PATH_PREFIX, 4) == 0) return ST_BKP;
    return ST_MAX;
}

bool storage_path_is_safe(const char* path) {
    const char* p = path;
    while(*p) {
        while(*p && is_separator(*p)) p++;
        const char* s = p;
        bool only_dots = true;
        bool has_dot = false;
        while(*p && !is_separator(*p)) {
            if(*p == '.') {
                has_dot = true;
            } else if(*p != ' ') {
                only_dots = false;
            }
            p++;
        }
        if(p > s && only_dots && has_dot) return false;
    }
    return true;
}

bool storage_path_equal_normalised(const char* path1, const char* path2) {
    return storage_path_is_inside_normalised(path1, path2) && storage_path_is_inside_normalised(path2, path1);
}

bool storage_path_is_inside_normalised(const char* parent, const char* path) {
    const char* a = parent;
    const char* b = path;
    Component ca;
    Component cb;
    for(;;) {
        bool more_a = next_component(&a, &ca);
        if(!more_a) return true;
        bool more_b = next_component(&b, &cb);
        if(!more_b) return false;
        /* Letter case by the FAT layer's own folding, which covers more than ASCII. */
        if(!ff_same_name(ca.start, (UINT)ca.length, cb.start, (UINT)cb.length)) return false;
    }
}

} // extern "C"
