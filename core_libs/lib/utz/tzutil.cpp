/*
 * Looks up the offset and abbreviation of a time zone at a given moment, for one name or for the
 * whole name table. The list is built by calling the single lookup on each name in turn, then
 * sorted by offset and name. The caller owns its entries array and gives it back through
 * tzutil_info_list_free.
 */
#include <algorithm>
#include <cstring>

#include <core/check.h>
#include <core/log.h>
#include <core/memmgr.h>

#include "utz.h"

#define TAG "tzutil"

extern "C" {

bool tzutil_get_info_by_name(const char* name, const DateTime* datetime, TzutilTzInfo* info) {
    tizo_check(name && datetime && info);
    utz_zone_t zone;
    if(!utz_get_zone_by_name(name, &zone)) return false;
    info->name = zone.name;
    info->abbr_formatter = zone.abrev_formatter;
    info->abbr_param = utz_get_current_offset(&zone, datetime, &info->offset);
    return true;
}

TzutilTzInfoList tzutil_compile_zone_list(const DateTime* datetime) {
    tizo_check(datetime);
    TzutilTzInfoList list;
    list.entries = (TzutilTzInfo*)tizo_calloc(utz_num_zone_names, sizeof(TzutilTzInfo));
    list.count = 0;
    for(const char* name = utz_next_zone_name(nullptr); name; name = utz_next_zone_name(name)) {
        tizo_check(list.count < utz_num_zone_names);
        if(!tzutil_get_info_by_name(name, datetime, &list.entries[list.count])) {
            TIZO_LOG_E(TAG, "Cannot get zone %s", name);
            tizo_crash("utz_get_zone_by_name");
        }
        list.count++;
    }
    // Offsets are those in force at datetime, so daylight saving can change the order between two
    // calls.
    std::sort(list.entries, list.entries + list.count, [](const TzutilTzInfo& a, const TzutilTzInfo& b) {
        const int by_offset = utz_offset_cmp(&a.offset, &b.offset);
        if(by_offset != 0) return by_offset < 0;
        return strcmp(a.name, b.name) < 0;
    });
    return list;
}

void tzutil_info_list_free(TzutilTzInfoList* list) {
    tizo_check(list);
    tizo_free(list->entries);
    list->entries = nullptr;
    list->count = 0;
}

} // extern "C"
