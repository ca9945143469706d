/* Private parts of the co-processor information table. */
#pragma once

#include <atomic>
#include <vector>

#include <intercom.h>
#include <tizo.h>

#include "sl_info.h"

#define SL_INFO_TEXT_SIZE 129
#define SL_INFO_FRAME_SIZE (2 * SL_INFO_TEXT_SIZE + 1)
/* Properties kept at most; the co-processor sends a few dozen. Beyond this they are dropped, so
 * one that never marks its last property cannot use up the heap. */
#define SL_INFO_MAX_ITEMS 128

typedef struct {
    char* key;
    char* value;
} SlInfoItem;

struct SlInfo {
    /* Appended only on the intercom receive thread, and only before is_ready is set. */
    std::vector<SlInfoItem> items;
    std::atomic<bool> is_ready;
    bool overflow_reported;
};

SlInfo* sl_info_alloc(void);
/* The channel 9 receive callback. */
void sl_info_receive(const uint8_t* data, size_t size, void* context);
