/* The build's version record: where and when this firmware was built. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Version Version;

#define VERSION_MAGIC 0xBE40

const Version* version_get(void);
/* The version text of the image the board runs when it is not the build's own (the host target
 * keeps the firmware an update installed beside the build); before anything reads the record.
 * The build's other fields stay. */
void version_set_installed_text(const char* text);

/* Each getter takes a record; with none it answers the build's own value (the dirty flag:
 * false). */
const char* version_get_githash(const Version* version);
const char* version_get_gitbranch(const Version* version);
/* Always "0". */
const char* version_get_gitbranchnum(const Version* version);
const char* version_get_builddate(const Version* version);
const char* version_get_version(const Version* version);
uint8_t version_get_target(const Version* version);
bool version_get_dirty_flag(const Version* version);
const char* version_get_firmware_origin(const Version* version);
const char* version_get_git_origin(const Version* version);
/* Whether the record's version text is no release but stands for the build's git hash: empty, or
 * the hash itself, which the build puts there when it is given no release text. Such a text says
 * nothing of how old the build is, even when the hash happens to be all digits. */
bool version_is_githash(const Version* version);

#ifdef __cplusplus
}
#endif
