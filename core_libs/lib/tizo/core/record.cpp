/* The record registry. Its mutex guards only the dictionary: waiting for a record to be created
 * happens outside it. */
#include "record.h"

#include <map>
#include <new>
#include <string>

#include "check.h"
#include "kernel_objects.h"
#include "memmgr.h"
#include "mutex_guard.h"

namespace {

constexpr uint32_t kCreated = 1;

// data stays null until the record is created. holders_count includes openers that are still
// waiting for that.
struct TizoRecordData {
    TizoEventFlag* flags;
    void* data;
    size_t holders_count;
};

struct TizoRecord {
    TizoMutex* mutex;
    std::map<std::string, TizoRecordData> records;
};

TizoRecord* g_record = nullptr;

// The caller must hold the mutex. Either side may come first: opening an unknown name makes an
// entry with null data and a clear flag, and the later create fills that same entry.
TizoRecordData& find_or_create(const char* name) {
    auto it = g_record->records.find(name);
    if(it == g_record->records.end()) {
        it = g_record->records.emplace(name, TizoRecordData{tizo_event_flag_alloc(), nullptr, 0}).first;
    }
    return it->second;
}

} // namespace

extern "C" {

void tizo_record_init(void) {
    /* The previous registry belonged to a heap that no longer exists (tests restart it). */
    g_record = new(tizo_malloc(sizeof(TizoRecord))) TizoRecord();
    g_record->mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
}

void tizo_record_create(const char* name, void* data) {
    tizo_check(g_record && name);
    TizoMutexGuard lock(g_record->mutex);
    TizoRecordData& record = find_or_create(name);
    // Crashes on a second create instead of replacing data that holders may still be using.
    tizo_check(record.data == nullptr);
    record.data = data;
    // Set after the data is stored, because a woken opener reads the data without taking the
    // mutex.
    tizo_event_flag_set(record.flags, kCreated);
}

// The holder is counted before the wait, so a destroy meanwhile returns false. The wait leaves the
// flag set, which lets later openers pass straight through.
void* tizo_record_open(const char* name) {
    tizo_check(g_record && name);
    TizoRecordData* record;
    {
        TizoMutexGuard lock(g_record->mutex);
        record = &find_or_create(name);
        record->holders_count++;
    }
    /* std::map keeps its elements in place, and an entry with holders is never removed. */
    uint32_t bits = tizo_event_flag_wait(record->flags, kCreated, TizoFlagWaitAny | TizoFlagNoClear, TizoWaitForever);
    tizo_check(bits == kCreated);
    return record->data;
}

void tizo_record_close(const char* name) {
    tizo_check(g_record && name);
    TizoMutexGuard lock(g_record->mutex);
    auto it = g_record->records.find(name);
    tizo_check(it != g_record->records.end());
    it->second.holders_count--;
}

// An unknown name crashes, while a held record is left untouched: after two opens and one close
// the count is 1 and the answer is false. At zero nobody waits on the flag, so it can be freed.
bool tizo_record_destroy(const char* name) {
    tizo_check(g_record && name);
    TizoMutexGuard lock(g_record->mutex);
    auto it = g_record->records.find(name);
    tizo_check(it != g_record->records.end());
    if(it->second.holders_count != 0) return false;
    tizo_event_flag_free(it->second.flags);
    g_record->records.erase(it);
    return true;
}

// Does not wait and adds no entry for an unknown name. A non-null result counts as a holder and
// must be matched by tizo_record_close.
void* tizo_record_try_open(const char* name) {
    tizo_check(g_record && name);
    TizoMutexGuard lock(g_record->mutex);
    auto it = g_record->records.find(name);
    if(it == g_record->records.end() || it->second.data == nullptr) return nullptr;
    it->second.holders_count++;
    return it->second.data;
}

// An entry made by a waiting opener still has null data, so it does not count as existing.
bool tizo_record_exists(const char* name) {
    tizo_check(g_record && name);
    TizoMutexGuard lock(g_record->mutex);
    auto it = g_record->records.find(name);
    return it != g_record->records.end() && it->second.data != nullptr;
}

} // extern "C"
