/* Statistics of every kernel task for the task monitor. */
#include <FreeRTOS.h>
#include <task.h>

#include <map>
#include <new>
#include <vector>


#include "check.h"
#include "memmgr.h"
#include "port.h"
#include "thread.h"

// The history behind the task list. items owns the entries and fixes their positions; by_thread is
// a second index to the same pointers, so an entry must enter and leave both together. The
// previous and current pairs hold the two latest samples, and loads come from their differences.
struct TizoThreadList {
    std::vector<TizoThreadListItem*> items;
    std::map<TizoThreadId, TizoThreadListItem*> by_thread;
    uint32_t runtime_previous;
    uint32_t runtime_current;
    uint32_t isr_previous;
    uint32_t isr_current;
};

extern "C" {

const char* tizo_thread_state_name(int state) {
    switch(state) {
    case eRunning: return "Running";
    case eReady: return "Ready";
    case eBlocked: return "Blocked";
    case eSuspended: return "Suspended";
    case eDeleted: return "Deleted";
    case eInvalid: return "Invalid";
    default: return "?";
    }
}

TizoThreadList* tizo_thread_list_alloc(void) {
    // The empty parentheses value-initialise the object, so all four time samples start at 0.
    return new(tizo_malloc(sizeof(TizoThreadList))) TizoThreadList();
}

void tizo_thread_list_free(TizoThreadList* list) {
    tizo_check(list);
    for(TizoThreadListItem* item : list->items) tizo_free(item);
    list->~TizoThreadList();
    tizo_free(list);
}

size_t tizo_thread_list_size(const TizoThreadList* list) {
    tizo_check(list);
    return list->items.size();
}

TizoThreadListItem* tizo_thread_list_get_at(TizoThreadList* list, size_t position) {
    tizo_check(list);
    tizo_check(position < list->items.size());
    return list->items[position];
}

TizoThreadListItem* tizo_thread_list_get_or_insert(TizoThreadList* list, TizoThreadId thread) {
    tizo_check(list);
    auto it = list->by_thread.find(thread);
    if(it != list->by_thread.end()) return it->second;
    TizoThreadListItem* item = static_cast<TizoThreadListItem*>(tizo_malloc(sizeof(TizoThreadListItem)));
    item->thread = thread;
    list->items.push_back(item);
    list->by_thread[thread] = item;
    return item;
}

// Ends a sampling pass: shifts the time samples, drops entries whose tick differs from the given
// one and computes the load of the rest. Pointers to dropped entries, as handed out by
// tizo_thread_list_get_at, dangle afterwards.
void tizo_thread_list_process(TizoThreadList* list, uint32_t runtime, uint32_t tick) {
    tizo_check(list);
    list->runtime_previous = list->runtime_current;
    list->runtime_current = runtime;
    list->isr_previous = list->isr_current;
    list->isr_current = tizo_port_time_in_isr_total();
    // Unsigned subtraction stays right across one wrap: from 0xFFFFFFF0 to 0x10 gives 32.
    uint32_t total = list->runtime_current - list->runtime_previous;
    for(auto it = list->items.begin(); it != list->items.end();) {
        TizoThreadListItem* item = *it;
        if(item->tick != tick) {
            /* The task no longer exists. */
            list->by_thread.erase(item->thread);
            tizo_free(item);
            it = list->items.erase(it);
            continue;
        }
        uint32_t used = item->counter_current - item->counter_previous;
        float cpu = 0;
        // A zero total would divide by zero, and a zero counter on either side leaves the load at
        // 0. With 250 used of 1000 the result is 25 percent.
        if(total && item->counter_current != item->counter_previous && item->counter_previous != 0 &&
           item->counter_current != 0) {
            cpu = (float)used / (float)total * 100.0f;
            if(cpu > 200.0f) cpu = 0;
        }
        item->cpu = cpu;
        ++it;
    }
}

// Gives a fraction, not a percentage as in cpu: 50 of 1000 yields 0.05.
float tizo_thread_list_get_isr_time(const TizoThreadList* list) {
    tizo_check(list);
    uint32_t total = list->runtime_current - list->runtime_previous;
    if(total == 0) return 0;
    return (float)(list->isr_current - list->isr_previous) / (float)total;
}

bool tizo_thread_enumerate(TizoThreadList* list) {
    tizo_check(list);
    tizo_check(!tizo_port_in_isr());
    // Holds off task switches so that no other thread can add or remove a task between the count
    // and the snapshot, or see the list half updated.
    vTaskSuspendAll();
    uint32_t tick = xTaskGetTickCount();
    UBaseType_t count = uxTaskGetNumberOfTasks();
    TaskStatus_t* status = static_cast<TaskStatus_t*>(tizo_malloc(sizeof(TaskStatus_t) * (count ? count : 1)));
    uint32_t runtime = 0;
    count = uxTaskGetSystemState(status, count, &runtime);
    for(UBaseType_t i = 0; i < count; i++) {
        TaskStatus_t& s = status[i];
        TizoThreadListItem* item = tizo_thread_list_get_or_insert(list, s.xHandle);
        item->app_id = tizo_thread_get_appid(s.xHandle);
        item->name = s.pcTaskName;
        item->priority = (uint8_t)s.uxCurrentPriority;
        item->stack_address = (uint32_t)(uintptr_t)s.pxStackBase;
        size_t heap = memmgr_heap_get_thread_memory(s.xHandle);
        item->heap = heap == (size_t)0xFFFFFFFF ? 0 : heap;
        // pxEndOfStack is the address of the last word, so its 4 bytes are added: 0x1000 to 0x13FC
        // gives 1024.
        item->stack_size = (uint32_t)((uintptr_t)s.pxEndOfStack - (uintptr_t)s.pxStackBase + 4);
        item->stack_min_free = s.usStackHighWaterMark * 4;
        item->state = tizo_thread_state_name(s.eCurrentState);
        // Must come before the new counter is stored, or the previous sample would be lost.
        item->counter_previous = item->counter_current;
        item->counter_current = s.ulRunTimeCounter;
        // Marks the entry as seen; tizo_thread_list_process removes those left with another tick.
        item->tick = tick;
    }
    tizo_thread_list_process(list, runtime, tick);
    tizo_free(status);
    xTaskResumeAll();
    return true;
}

} // extern "C"
