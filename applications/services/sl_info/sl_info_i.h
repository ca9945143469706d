/* Private parts of the co-processor information table. */
#pragma once

#include <atomic>
#include <vector>

#include <intercom.h>
#include <tizo.h>

#include "sl_info.h"

#define SL_INFO_TEXT_SIZE 129
#define SL_INFO_FRAME_SIZE (2 * SL_INFO_TEXT_SIZE + 1)

typedef struct {
    char* key;
    char* value;
} SlInfoItem;

struct SlInfo {
    /* Appended only on the intercom receive thread, and only before is_ready is set. */
    std::vector<SlInfoItem> items;
    std::atomic<bool> is_ready;
};

SlInfo* sl_info_alloc(void);
/* The channel 9 receive callback. */
void sl_info_receive(const uint8_t* data, size_t size, void* context);
