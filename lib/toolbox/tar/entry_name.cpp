/*
 * Rebuilds an archive entry's name part by part as a clean path below the destination, refusing
 * backslashes, ".." parts and absolute names.
 */
#include <cstring>
#include <string>

#include "tar_archive_i.h"

bool tar_archive_entry_name_normalise(const char* name, TizoString* relative) {
    tizo_check(name);
    tizo_check(relative);
    tizo_string_reset(relative);
    if(strchr(name, '\\')) return false;
    // "./a//b/" becomes "a/b". A refusal can leave earlier parts in relative ("a/../b" leaves
    // "a"), so use it only after true.
    for(const char* part = name; *part;) {
        const char* end = strchr(part, '/');
        size_t length = end ? (size_t)(end - part) : strlen(part);
        if(length == 2 && part[0] == '.' && part[1] == '.') return false;
        if(length > 0 && !(length == 1 && part[0] == '.')) {
            if(!tizo_string_empty(relative)) tizo_string_push_back(relative, '/');
            std::string piece(part, length);
            tizo_string_cat_str(relative, piece.c_str());
        }
        if(!end) break;
        part = end + 1;
    }
    /* "/" alone names the destination; any other absolute name is refused. */
    return name[0] != '/' || tizo_string_empty(relative);
}
