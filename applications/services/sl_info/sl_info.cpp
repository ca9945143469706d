/*
 * Collects the co-processor's properties, one frame at a time, into a table that readers on other
 * threads search without a lock. Frames come in on the intercom receive thread, which alone fills
 * the table and publishes it with one atomic exchange when the last property is in. Look-ups count
 * themselves in through Reading, and a replaced table is kept aside until that count is seen at
 * zero. A link restart only raises a flag, and the next frame then begins a new table while
 * readers keep the old one.
 */
#include <cstring>
#include <new>

#include <core/tick64.h>

#include "sl_info_i.h"

#define TAG "SlInfo"

namespace {

/* A field is 129 bytes meant to end in a NUL; one that does not is cut at its end, so that a
 * faulty frame can never make a reader run past the field. */
char* copy_field(const uint8_t* field, bool* terminated) {
    size_t length = strnlen(reinterpret_cast<const char*>(field), SL_INFO_TEXT_SIZE);
    *terminated = length < SL_INFO_TEXT_SIZE;
    // A field without a NUL gives length 129, so the copy takes 130 bytes with the terminator
    // added here.
    char* text = static_cast<char*>(tizo_malloc(length + 1));
    memcpy(text, field, length);
    text[length] = '\0';
    return text;
}

SlInfoTable* new_table() {
    // The vector inside needs its constructor run on the raw memory; free_table undoes both steps
    // in reverse.
    return new(tizo_malloc(sizeof(SlInfoTable))) SlInfoTable();
}

uint64_t now_ms() {
    return tizo_get_tick64() * 1000u / tizo_kernel_get_tick_frequency();
}

// The order matters: a table that is in counts however old it is, then the ten seconds since
// sl_info_alloc, then the link. Before the start-up hook has stored the link, the answer is
// Coming.
SlInfoReadiness readiness(SlInfo* info) {
    if(info->ready.load()) return SlInfoReadinessReady;
    if(now_ms() - info->since_ms >= SL_INFO_COMING_MS) return SlInfoReadinessAway;
    Intercom* intercom = info->intercom.load();
    if(intercom && !intercom_is_starting(intercom)) {
        uint8_t status = IntercomStatusUnknown;
        tizo_state_get(intercom_get_state(intercom), &status);
        if(status != IntercomStatusOk) return SlInfoReadinessAway;
    }
    return SlInfoReadinessComing;
}

void clear_table(SlInfoTable* table) {
    // The items hold plain pointers, so emptying the vector alone would leak their texts. The
    // table itself can be filled again.
    for(SlInfoItem& item : table->items) {
        tizo_free(item.key);
        tizo_free(item.value);
    }
    table->items.clear();
}

void free_table(const SlInfoTable* table) {
    if(!table) return;
    SlInfoTable* owned = const_cast<SlInfoTable*>(table);
    clear_table(owned);
    owned->~SlInfoTable();
    tizo_free(owned);
}

/* A reader counts itself in before it loads the table, so a table replaced while no reader is
 * counted can be in no reader's hands: one that loads after the count has seen the newer one. */
void free_retired(SlInfo* info) {
    // With a reader still inside, the tables wait for a later frame. Only the receive thread calls
    // this, so retired needs no lock.
    if(info->retired.empty() || info->readers.load() != 0) return;
    for(const SlInfoTable* table : info->retired) free_table(table);
    info->retired.clear();
}

/* The table a look-up reads, with the reader counted in until it ends. */
class Reading {
public:
    explicit Reading(SlInfo* info) : info_(info) {
        info_->readers.fetch_add(1);
        table_ = info_->ready.load();
    }
    ~Reading() {
        info_->readers.fetch_sub(1);
    }
    const SlInfoTable* table() const {
        return table_;
    }

private:
    SlInfo* info_;
    const SlInfoTable* table_;
};

void on_link_restart(void* context) {
    // Only a flag, since filling belongs to the receive thread. Several restarts before the next
    // frame count as one.
    static_cast<SlInfo*>(context)->renew.store(true);
}

} // namespace

SlInfo* sl_info_alloc(void) {
    SlInfo* info = new(tizo_malloc(sizeof(SlInfo))) SlInfo();
    info->ready = nullptr;
    info->readers = 0;
    info->filling = new_table();
    info->renew = false;
    info->refilling = false;
    info->overflow_reported = false;
    info->intercom = nullptr;
    info->since_ms = now_ms();
    return info;
}

void sl_info_receive(const uint8_t* data, size_t size, void* context) {
    SlInfo* info = static_cast<SlInfo*>(context);
    if(info->renew.exchange(false)) {
        info->refilling = true;
        /* What arrived of a table before the link went down is not part of the new one; no reader
         * has seen it. */
        clear_table(info->filling);
        info->overflow_reported = false;
    }
    free_retired(info);
    // Once a table is out, more frames are accepted only after a restart has begun a new one.
    if(info->ready.load() && !info->refilling) {
        TIZO_LOG_W(TAG, "Dropping a property after the last one");
        return;
    }
    if(size != SL_INFO_FRAME_SIZE) {
        TIZO_LOG_W(TAG, "Dropping a frame of %u bytes", (unsigned)size);
        return;
    }
    // The frame consists of bytes only, so the cast needs no alignment, and the size check above
    // covers each field.
    const SlInfoIntercomFrame* frame = reinterpret_cast<const SlInfoIntercomFrame*>(data);
    SlInfoTable* table = info->filling;
    if(table->items.size() >= SL_INFO_MAX_ITEMS) {
        if(!info->overflow_reported) {
            TIZO_LOG_W(TAG, "Property table full (%u), dropping the rest", (unsigned)SL_INFO_MAX_ITEMS);
            info->overflow_reported = true;
        }
    } else {
        bool key_terminated = true;
        bool value_terminated = true;
        SlInfoItem item;
        item.key = copy_field(frame->key, &key_terminated);
        item.value = copy_field(frame->value, &value_terminated);
        if(!key_terminated || !value_terminated) TIZO_LOG_W(TAG, "Property %s arrived without its terminator", item.key);
        table->items.push_back(item);
    }
    /* The last property completes the table even when it had no room left. */
    if(frame->is_last) {
        TIZO_LOG_I(TAG, "Data ready");
        // From here on readers may hold this table, so nothing may be added to it. That is why
        // filling gets a new one below.
        const SlInfoTable* replaced = info->ready.exchange(table);
        if(replaced) info->retired.push_back(replaced);
        free_retired(info);
        info->filling = new_table();
        info->refilling = false;
    }
}

// No look-up may be running and no frame may arrive any more; readers is not consulted here.
void sl_info_free(SlInfo* info) {
    free_table(info->ready.load());
    free_table(info->filling);
    for(const SlInfoTable* table : info->retired) free_table(table);
    info->~SlInfo();
    tizo_free(info);
}

extern "C" {

void sl_info_on_system_start(void) {
    SlInfo* info = sl_info_alloc();
    // The record exists before the link is opened, so readers can already look it up and get
    // NotReady while this thread is blocked.
    tizo_record_create("sl_info", info);
    TIZO_LOG_D(TAG, "Waiting for data...");
    Intercom* intercom = static_cast<Intercom*>(tizo_record_open("intercom"));
    intercom_subscribe_restart(intercom, on_link_restart, info);
    // Stored before the channel is opened, which blocks, so that sl_info_wait_ready can see a
    // failed link in the meantime.
    info->intercom.store(intercom);
    intercom_channel_open(intercom, IntercomChannelIdSlInfo, sl_info_receive, info);
    tizo_record_close("intercom");
}

SlInfoReadiness sl_info_wait_ready(SlInfo* instance, uint32_t timeout_ms) {
    tizo_check(instance);
    constexpr uint32_t kPollMs = 5;
    SlInfoReadiness now = readiness(instance);
    // Sleeps in whole steps of 5 ms: a timeout of 12 waits up to 15 ms, and 0 checks once without
    // sleeping.
    for(uint32_t waited = 0; now == SlInfoReadinessComing && waited < timeout_ms; waited += kPollMs) {
        tizo_delay_ms(kPollMs);
        now = readiness(instance);
    }
    return now;
}

SlInfoStatus sl_info_get_value(SlInfo* instance, const char* key, char* value, size_t size) {
    tizo_check(instance && key && value && size > 0);
    Reading reading(instance);
    const SlInfoTable* table = reading.table();
    if(!table) return SlInfoStatusNotReady;
    for(const SlInfoItem& item : table->items) {
        if(strcmp(item.key, key) == 0) {
            // Copied while the reader is still counted in, as the table may be freed afterwards.
            // With NotReady or NotFound, value is left untouched.
            snprintf(value, size, "%s", item.value);
            return SlInfoStatusOk;
        }
    }
    return SlInfoStatusNotFound;
}

SlInfoStatus sl_info_get_values(SlInfo* instance, SlInfoValuesCallback callback, void* context) {
    tizo_check(instance && callback);
    Reading reading(instance);
    const SlInfoTable* table = reading.table();
    if(!table) return SlInfoStatusNotReady;
    for(size_t i = 0; i < table->items.size(); i++) {
        // is_last follows the position in the table and not the frame's mark, so it is right even
        // when the final property was dropped for lack of room.
        callback(table->items[i].key, table->items[i].value, i + 1 == table->items.size(), context);
    }
    return SlInfoStatusOk;
}

} // extern "C"
