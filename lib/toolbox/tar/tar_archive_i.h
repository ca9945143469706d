/* Entry names as paths under the unpacking destination, shared with the tests. */
#pragma once

#include <tizo.h>

/* relative = name with empty and "." parts dropped ("" when it names the destination itself, as
 * "/" or "./" do). False for names that could leave the destination: absolute, with a ".." part,
 * or with a backslash (a separator of the FAT layer). */
bool tar_archive_entry_name_normalise(const char* name, TizoString* relative);
