/* The reader over any byte source, for the storage-backed reader of anim_file.h and for the
 * fuzz target, which feeds files from memory. */
#pragma once

#include "anim_file.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where an AnimFile reads its bytes; used by one thread at a time like the AnimFile. */
typedef struct {
    bool (*seek)(void* context, uint32_t offset); /* from the start */
    size_t (*read)(void* context, void* buffer, size_t length); /* bytes read, short at the end */
    uint64_t (*size)(void* context);
    void (*free)(void* context); /* when the AnimFile is freed or refused */
} AnimFileSource;

/* As anim_file_alloc over source; name is what the log calls the file. The AnimFile frees the
 * source, also when it refuses it. */
AnimFile* anim_file_alloc_source(const AnimFileSource* source, void* context, const char* name);

#ifdef __cplusplus
}
#endif
