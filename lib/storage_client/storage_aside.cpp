/* Moving damaged entries out of the way of the files that belong in their place. */
#include "storage.h"

extern "C" {

FS_Error storage_common_move_aside(
    Storage* storage, const char* path, const char* suffix, unsigned max, TizoString* aside, bool* replaced) {
    tizo_check(storage && path && suffix && aside && replaced && max >= 1);
    *replaced = false;
    for(unsigned n = 1;; n++) {
        if(n == 1) {
            tizo_string_printf(aside, "%s%s", path, suffix);
        } else {
            tizo_string_printf(aside, "%s%s.%u", path, suffix, n);
        }
        if(!storage_common_exists(storage, tizo_string_get_cstr(aside))) break;
        if(n == max) {
            *replaced = true;
            break;
        }
    }
    return storage_common_rename(storage, path, tizo_string_get_cstr(aside));
}

} // extern "C"
