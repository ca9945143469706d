/* Private parts of the co-processor information table. */
#pragma once

#include <atomic>
#include <vector>

#include <intercom.h>
#include <tizo.h>

#include "sl_info.h"

#define SL_INFO_TEXT_SIZE 129
#define SL_INFO_FRAME_SIZE (2 * SL_INFO_TEXT_SIZE + 1)
static_assert(SL_INFO_VALUE_SIZE == SL_INFO_TEXT_SIZE + 1, "a whole field fits, with a terminator it may lack");

/* One property as the co-processor sends it on channel 9. */
typedef struct {
    uint8_t key[SL_INFO_TEXT_SIZE];
    uint8_t value[SL_INFO_TEXT_SIZE];
    uint8_t is_last; /* 1 on the final property */
} SlInfoIntercomFrame;
static_assert(sizeof(SlInfoIntercomFrame) == SL_INFO_FRAME_SIZE, "a frame is 259 bytes");
/* Properties kept at most; the co-processor sends a few dozen. Beyond this they are dropped, so
 * one that never marks its last property cannot use up the heap. */
#define SL_INFO_MAX_ITEMS 128

typedef struct {
    char* key;
    char* value;
} SlInfoItem;

typedef struct {
    std::vector<SlInfoItem> items;
} SlInfoTable;

struct SlInfo {
    /* The table readers see, published whole once its last property is in and never changed
     * after. A newer one replaces it at the co-processor's next start; the one it replaced is
     * freed once no reader is inside a look-up (readers counts them). */
    std::atomic<const SlInfoTable*> ready;
    std::atomic<unsigned> readers;
    /* Replaced tables a reader may still be in; freed on the receive thread. */
    std::vector<const SlInfoTable*> retired;
    /* Filled only on the intercom receive thread. */
    SlInfoTable* filling;
    /* Set when the link is back after the co-processor was flashed: it started again and sends
     * its properties anew, which make a new table. */
    std::atomic<bool> renew;
    /* A new table is being filled while the last one is still what readers see. */
    bool refilling;
    bool overflow_reported;
    /* The link, once the start-up hook has opened it (none in tests that feed frames), and when
     * the table began to be waited for: how long it may still be coming. */
    std::atomic<Intercom*> intercom;
    uint64_t since_ms;
};

/* How long after the start a table that has not come is still looked for. The co-processor
 * sends it within a few hundred milliseconds of the link's sync. */
#define SL_INFO_COMING_MS 10000u

SlInfo* sl_info_alloc(void);
/* Frees the instance and every table (tests and fuzzing: the firmware's lives with the device). */
void sl_info_free(SlInfo* info);
/* The channel 9 receive callback. */
void sl_info_receive(const uint8_t* data, size_t size, void* context);
