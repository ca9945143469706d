/* The event loop. Its structure belongs to the owner thread; only the waiting list and the
 * custom bits are shared with notifiers, and those are touched inside critical sections. */
#include "event_loop.h"

#include <FreeRTOS.h>
#include <task.h>

#include <algorithm>
#include <map>
#include <new>
#include <vector>

#include "check.h"
#include "kernel.h"
#include "kernel_objects_i.h"
#include "log.h"
#include "memmgr.h"
#include "thread.h"

#define TAG "TizoEventLoop"

namespace {

/* Bits of the owner thread's notification word kNotifyIndex. */
typedef enum : uint32_t {
    TizoEventLoopFlagEvent = 1,
    TizoEventLoopFlagStop = 2,
    TizoEventLoopFlagTimer = 4,
    TizoEventLoopFlagPending = 8,
    TizoEventLoopFlagCustom = 16,
    // This mask is cleared whenever the wait in tizo_event_loop_run succeeds. A new flag must be
    // added here, or its bit would stay set and be seen again at later wake-ups.
    TizoEventLoopFlagAll = TizoEventLoopFlagEvent | TizoEventLoopFlagStop | TizoEventLoopFlagTimer |
                           TizoEventLoopFlagPending | TizoEventLoopFlagCustom,
} TizoEventLoopFlag;

// Index 2 needs a FreeRTOS configuration with at least three notification entries per task.
constexpr UBaseType_t kNotifyIndex = 2;

// A timer holds one request at a time, so a later request replaces an earlier one that has not
// been applied.
enum class TizoEventLoopTimerRequest : uint8_t { None = 0, Start = 1, Stop = 2, Free = 3 };

enum class TizoEventLoopProcessStatus { Complete, Incomplete, FreeLater };

} // namespace

// One subscription. While it is live, both the loop's tree and a slot in the object's link point
// to it, and the two must be set and cleared together.
struct TizoEventLoopItem {
    TizoEventLoop* owner; /* none once the item waits to be released after its callback */
    TizoEventLoopEvent event;
    void* object;
    const TizoEventLoopContract* contract;
    TizoEventLoopEventCallback callback;
    void* callback_context;
    TizoEventLoopItem* waiting_next;
    // True while the item is in the waiting list; keeps it from being linked twice, which would
    // corrupt the chain.
    bool waiting;
};

struct TizoEventLoopTimer {
    TizoEventLoop* owner;
    TizoEventLoopTimerCallback callback;
    void* context;
    uint32_t interval;
    uint32_t start_time;
    // Interval asked for by the latest start; it becomes the real interval when the request is
    // applied.
    uint32_t next_interval;
    TizoEventLoopTimerRequest request;
    // True while the timer is in timer_queue. It keeps the pointer there once, so that a Free
    // cannot leave a second entry to a released timer.
    bool queued;
    // True while the timer is in timer_list.
    bool active;
    bool periodic;
};

// Work is stored in the lists below and the owner thread is then woken by a notification flag. The
// flag only says which kind of list to look at, so storing must come before raising. The run loop
// takes the flags and hands each kind to its process or apply function.
struct TizoEventLoop {
    TizoThreadId thread_id;
    volatile TizoEventLoopState state;
    // The item being processed. Unsubscribing compares against it to decide whether the memory can
    // go at once.
    TizoEventLoopItem* current_item;
    std::map<void*, TizoEventLoopItem*> tree;
    struct {
        TizoEventLoopItem* head;
        TizoEventLoopItem* tail;
    } waiting_list; /* shared with notifiers */
    std::vector<TizoEventLoopTimer*> timer_list; /* active timers by remaining time */
    /* First in, first out; taken in one pass and then emptied, keeping their storage, so that
     * a loop that runs timers and pended calls for ever allocates nothing. */
    std::vector<TizoEventLoopTimer*> timer_queue;
    std::vector<std::pair<TizoEventLoopPendingCallback, void*>> pending_queue;
    struct {
        uint32_t interval;
        uint32_t prev_time;
        TizoEventLoopTickCallback callback;
        void* callback_context;
    } tick;
    struct {
        uint32_t events; /* shared with notifiers */
        TizoEventLoopCustomCallback callback;
        void* context;
    } custom;
};

namespace {

void check_owner(const TizoEventLoop* loop) {
    tizo_check(loop);
    tizo_check(tizo_thread_get_current_id() == loop->thread_id);
}

// Flags are ORed into the notification word, so several raises before the thread wakes merge into
// one wake-up. With interrupts masked or inside one, the FromISR variant is used, with a yield if
// a more urgent task woke.
void raise(TizoEventLoop* loop, uint32_t flags) {
    TaskHandle_t task = static_cast<TaskHandle_t>(loop->thread_id);
    if(tizo_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        xTaskNotifyIndexedFromISR(task, kNotifyIndex, flags, eSetBits, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        xTaskNotifyIndexed(task, kNotifyIndex, flags, eSetBits);
    }
}

/* Appends to the waiting list once; called inside a critical section. */
bool enqueue_waiting(TizoEventLoopItem* item) {
    // An object that signals five times before the loop looks has one entry and gets one callback.
    // An item without an owner is on its way to release and must not come back.
    if(item->waiting || !item->owner) return false;
    TizoEventLoop* loop = item->owner;
    item->waiting = true;
    item->waiting_next = nullptr;
    if(loop->waiting_list.tail) {
        loop->waiting_list.tail->waiting_next = item;
    } else {
        loop->waiting_list.head = item;
    }
    loop->waiting_list.tail = item;
    return true;
}

// The caller holds the critical section. The list is singly linked, so the walk carries the
// previous item: removing C from A, B, C links B to nothing and makes B the tail.
void remove_waiting(TizoEventLoop* loop, TizoEventLoopItem* item) {
    if(!item->waiting) return;
    TizoEventLoopItem* previous = nullptr;
    for(TizoEventLoopItem* it = loop->waiting_list.head; it; previous = it, it = it->waiting_next) {
        if(it != item) continue;
        if(previous) {
            previous->waiting_next = it->waiting_next;
        } else {
            loop->waiting_list.head = it->waiting_next;
        }
        if(loop->waiting_list.tail == it) loop->waiting_list.tail = previous;
        break;
    }
    item->waiting = false;
    item->waiting_next = nullptr;
}

void release_item(TizoEventLoopItem* item) {
    tizo_free(item);
}

// Registers the item in the tree and in the object's link within one critical section, so a
// notifier sees the subscription complete or not at all. The loop takes ownership of the item.
void subscribe(
    TizoEventLoop* loop,
    void* object,
    const TizoEventLoopContract* contract,
    TizoEventLoopEvent event,
    TizoEventLoopEventCallback callback,
    void* context) {
    check_owner(loop);
    tizo_check(object && contract && callback);
    // Strips the edge and once flags; what remains must be exactly one direction.
    TizoEventLoopEvent direction = (TizoEventLoopEvent)(event & TizoEventLoopEventMask);
    tizo_check(direction == TizoEventLoopEventIn || direction == TizoEventLoopEventOut);
    TizoEventLoopItem* item = static_cast<TizoEventLoopItem*>(tizo_malloc(sizeof(TizoEventLoopItem)));
    item->owner = loop;
    item->contract = contract;
    item->object = object;
    item->event = event;
    item->callback = callback;
    item->callback_context = context;
    // A level subscription to an object that is already ready must be queued here, since that
    // state may bring no further notification. An edge subscription waits for the next change.
    bool ready_now = !(event & TizoEventLoopEventFlagEdge) && contract->get_level(object, direction);
    {
        TizoCriticalSection guard;
        // An object can be subscribed once per loop, whatever the direction, because the tree is
        // keyed by the object alone.
        tizo_check(loop->tree.find(object) == loop->tree.end());
        loop->tree[object] = item;
        TizoEventLoopLink* link = contract->get_link(object);
        TizoEventLoopItem** slot = direction == TizoEventLoopEventIn ? &link->item_in : &link->item_out;
        tizo_check(*slot == nullptr);
        *slot = item;
        if(ready_now) enqueue_waiting(item);
    }
    if(ready_now) raise(loop, TizoEventLoopFlagEvent);
}

// Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives
// 0x20, or 32 ticks.
uint32_t elapsed_since(uint32_t start) {
    return tizo_get_tick() - start;
}

// Stops at 0 for an overdue timer; with interval 100 and 130 elapsed, a plain subtraction would
// wrap to a huge wait.
uint32_t timer_remaining(const TizoEventLoopTimer* timer) {
    uint32_t elapsed = elapsed_since(timer->start_time);
    return elapsed >= timer->interval ? 0 : timer->interval - elapsed;
}

// Keeps timer_list sorted so that its front is the next to fire. Equal remaining times go behind
// existing ones, so timers due together fire in the order they were scheduled.
void schedule_timer(TizoEventLoop* loop, TizoEventLoopTimer* timer) {
    uint32_t remaining = timer_remaining(timer);
    auto it = loop->timer_list.begin();
    while(it != loop->timer_list.end() && timer_remaining(*it) <= remaining) ++it;
    loop->timer_list.insert(it, timer);
}

void unschedule_timer(TizoEventLoop* loop, TizoEventLoopTimer* timer) {
    std::erase(loop->timer_list, timer);
}

// Only records the request; the list changes later in apply_timer_requests. This lets a timer's
// own callback stop, restart or free it. The last request wins: start followed by stop leaves it
// stopped.
void queue_timer_request(TizoEventLoopTimer* timer, TizoEventLoopTimerRequest request) {
    TizoEventLoop* loop = timer->owner;
    check_owner(loop);
    // Free is final: no other request may follow it.
    tizo_check(timer->request != TizoEventLoopTimerRequest::Free);
    timer->request = request;
    if(!timer->queued) {
        timer->queued = true;
        loop->timer_queue.push_back(timer);
    }
    raise(loop, TizoEventLoopFlagTimer);
}

// Takes each queued timer out of the active list first, whatever the request, so a restart is
// sorted in afresh and a freed timer leaves no pointer behind.
void apply_timer_requests(TizoEventLoop* loop) {
    for(size_t i = 0; i < loop->timer_queue.size(); i++) {
        TizoEventLoopTimer* timer = loop->timer_queue[i];
        timer->queued = false;
        if(timer->active) {
            unschedule_timer(loop, timer);
            timer->active = false;
        }
        // Read out and reset before the switch, because the Free case releases the timer.
        TizoEventLoopTimerRequest request = timer->request;
        timer->request = TizoEventLoopTimerRequest::None;
        switch(request) {
        case TizoEventLoopTimerRequest::Start:
            timer->active = true;
            timer->interval = timer->next_interval;
            timer->start_time = tizo_get_tick();
            schedule_timer(loop, timer);
            break;
        case TizoEventLoopTimerRequest::Stop: break;
        case TizoEventLoopTimerRequest::Free: tizo_free(timer); break;
        case TizoEventLoopTimerRequest::None: break;
        }
    }
    loop->timer_queue.clear();
}

// Runs at most one callback per call and returns true if it did. Looking at the front is enough,
// since the list is sorted.
bool process_expired_timer(TizoEventLoop* loop) {
    if(loop->timer_list.empty()) return false;
    TizoEventLoopTimer* timer = loop->timer_list.front();
    uint32_t elapsed = elapsed_since(timer->start_time);
    if(elapsed < timer->interval) return false;
    // An earlier callback in this pass may have asked for a stop or free that is still queued. The
    // timer must then stay silent; its raised flag brings the loop round to apply the request.
    if(timer->request == TizoEventLoopTimerRequest::Stop || timer->request == TizoEventLoopTimerRequest::Free) {
        return false;
    }
    loop->timer_list.erase(loop->timer_list.begin());
    // With interval 100, start 1000 and now 1350, three whole periods have passed: start_time
    // becomes 1300 and the next call is due at 1400. The division relies on a periodic interval
    // being at least 1.
    if(timer->periodic) {
        /* Missed periods are dropped; the period stays aligned to the first start. */
        timer->start_time += (elapsed / timer->interval) * timer->interval;
        schedule_timer(loop, timer);
    } else {
        timer->active = false;
    }
    // Called last, when the lists are already consistent, so the callback may issue requests for
    // this same timer.
    timer->callback(timer->context);
    return true;
}

void process_tick(TizoEventLoop* loop) {
    if(!loop->tick.callback) return;
    if(elapsed_since(loop->tick.prev_time) < loop->tick.interval) return;
    // Advances by one interval rather than to the present, so late ticks are made up. With
    // interval 10 and 35 ticks elapsed, three calls follow in separate passes.
    loop->tick.prev_time += loop->tick.interval;
    loop->tick.callback(loop->tick.callback_context);
}

void process_pending(TizoEventLoop* loop) {
    /* A call may pend more: they run in this pass too, in order. */
    for(size_t i = 0; i < loop->pending_queue.size(); i++) {
        // Copied, because the call may pend another, and the growing vector could move its
        // elements.
        auto call = loop->pending_queue[i];
        call.first(call.second);
    }
    loop->pending_queue.clear();
}

void process_custom(TizoEventLoop* loop) {
    // Without a callback the bits stay stored; setting one later delivers them.
    if(!loop->custom.callback) return;
    uint32_t events;
    {
        // Reading and clearing form one step, so bits set by a notifier in between are not lost.
        // The callback runs outside the section.
        TizoCriticalSection guard;
        events = loop->custom.events;
        loop->custom.events = 0;
    }
    loop->custom.callback(events, loop->custom.context);
}

// Handles one item per call and raises the flag again if more wait, so that timers, pended calls
// and ticks get their turn between items.
void process_waiting_item(TizoEventLoop* loop) {
    TizoEventLoopItem* item;
    {
        TizoCriticalSection guard;
        item = loop->waiting_list.head;
        if(!item) return;
        loop->waiting_list.head = item->waiting_next;
        if(!loop->waiting_list.head) loop->waiting_list.tail = nullptr;
        // Cleared before the callback, so a notification arriving during it can queue the item
        // again.
        item->waiting = false;
        item->waiting_next = nullptr;
    }
    // Must be set before the unsubscribe below, which would otherwise release the item while it is
    // still needed for the callback.
    loop->current_item = item;
    if(item->event & TizoEventLoopEventFlagOnce) tizo_event_loop_unsubscribe(loop, item->object);

    TizoEventLoopEvent direction = (TizoEventLoopEvent)(item->event & TizoEventLoopEventMask);
    TizoEventLoopProcessStatus status = TizoEventLoopProcessStatus::Complete;
    if(item->event & TizoEventLoopEventFlagEdge) {
        // An edge item is called without looking at the object. A level item is checked again,
        // since the state may have changed after it was queued.
        item->callback(item->object, item->callback_context);
    } else if(item->contract->get_level(item->object, direction)) {
        item->callback(item->object, item->callback_context);
        // The callback may have unsubscribed, so the owner is tested before the object is touched
        // again. If a level still holds, the item goes back: a queue of five messages read one per
        // callback takes five passes.
        if(item->owner && item->contract->get_level(item->object, direction)) {
            status = TizoEventLoopProcessStatus::Incomplete;
        }
    }
    loop->current_item = nullptr;
    if(!item->owner) status = TizoEventLoopProcessStatus::FreeLater;

    if(status == TizoEventLoopProcessStatus::FreeLater) {
        release_item(item);
    } else if(status == TizoEventLoopProcessStatus::Incomplete) {
        TizoCriticalSection guard;
        // Goes to the tail, so other waiting objects are served first. If a notifier has already
        // queued it, this does nothing.
        enqueue_waiting(item);
    }
    bool more;
    {
        TizoCriticalSection guard;
        more = loop->waiting_list.head != nullptr;
    }
    if(more) raise(loop, TizoEventLoopFlagEvent);
}

// Signal 0 stops the loop; others are reported as not handled.
bool signal_callback(uint32_t signal, void* arg, void* context) {
    (void)arg;
    if(signal != 0) return false;
    tizo_event_loop_stop(static_cast<TizoEventLoop*>(context));
    return true;
}

} // namespace

extern "C" {

// Must be called on the thread that will run the loop, as that thread becomes the owner. Stale
// notification bits are cleared so that the first run does not act on them.
TizoEventLoop* tizo_event_loop_alloc(void) {
    TizoThread* thread = tizo_thread_get_current();
    tizo_check(thread);
    // The empty parentheses zero the plain members before the containers are constructed.
    TizoEventLoop* loop = new(tizo_malloc(sizeof(TizoEventLoop))) TizoEventLoop();
    loop->thread_id = tizo_thread_get_id(thread);
    loop->state = TizoEventLoopStateStopped;
    xTaskNotifyStateClearIndexed(nullptr, kNotifyIndex);
    ulTaskNotifyValueClearIndexed(nullptr, kNotifyIndex, 0xFFFFFFFF);
    // A signal callback that is already installed is left in place, so signal 0 then does not
    // reach this loop by itself.
    if(!tizo_thread_get_signal_callback(thread)) tizo_thread_set_signal_callback(thread, signal_callback, loop);
    return loop;
}

void tizo_event_loop_free(TizoEventLoop* loop) {
    check_owner(loop);
    tizo_check(loop->state == TizoEventLoopStateStopped);
    TizoThread* thread = tizo_thread_get_current();
    if(tizo_thread_get_signal_callback(thread) == signal_callback) tizo_thread_set_signal_callback(thread, nullptr, nullptr);
    // Timers freed just before this call are still only queued. Applying the requests first
    // releases them, and the check below then catches timers left active.
    apply_timer_requests(loop);
    tizo_check(loop->timer_list.empty());
    tizo_check(loop->waiting_list.head == nullptr);
    for(auto& [object, item] : loop->tree) {
        /* Never leave an object pointing at a released subscription. */
        TizoCriticalSection guard;
        TizoEventLoopLink* link = item->contract->get_link(object);
        if(link->item_in == item) link->item_in = nullptr;
        if(link->item_out == item) link->item_out = nullptr;
        release_item(item);
    }
    loop->tree.clear();
    loop->pending_queue.clear();
    uint32_t left = ulTaskNotifyValueClearIndexed(nullptr, kNotifyIndex, 0xFFFFFFFF);
    xTaskNotifyStateClearIndexed(nullptr, kNotifyIndex);
    if(left) tizo_log_print_format(TizoLogLevelDebug, TAG, "Some events were not processed: 0x%lx", (unsigned long)left);
    // The loop was built by placement new in tizo_malloc memory, so it is destroyed by hand and
    // then released.
    loop->~TizoEventLoop();
    tizo_free(loop);
}

// Blocks on the owner thread until a stop is seen. Each pass sleeps until a flag or the nearest
// deadline, handles the flagged work, then fires one timer or one tick.
void tizo_event_loop_run(TizoEventLoop* loop) {
    check_owner(loop);
    // Time spent outside the loop does not count towards the tick.
    if(loop->tick.callback) loop->tick.prev_time = tizo_get_tick();
    loop->state = TizoEventLoopStateRunning;

    /* Work left over from an earlier run is not forgotten: wake for it at once. */
    uint32_t carried = 0;
    {
        TizoCriticalSection guard;
        if(loop->waiting_list.head) carried |= TizoEventLoopFlagEvent;
        if(loop->custom.events && loop->custom.callback) carried |= TizoEventLoopFlagCustom;
    }
    if(!loop->timer_queue.empty()) carried |= TizoEventLoopFlagTimer;
    if(!loop->pending_queue.empty()) carried |= TizoEventLoopFlagPending;
    if(carried) raise(loop, carried);

    for(;;) {
        uint32_t wait = TizoWaitForever;
        if(!loop->timer_list.empty()) wait = timer_remaining(loop->timer_list.front());
        if(loop->tick.callback) {
            uint32_t elapsed = elapsed_since(loop->tick.prev_time);
            uint32_t tick_wait = elapsed >= loop->tick.interval ? 0 : loop->tick.interval - elapsed;
            // With a timer due in 40 ticks and a tick due in 15, the thread sleeps 15. With
            // neither, only a flag wakes it.
            wait = std::min(wait, tick_wait);
        }
        uint32_t flags = 0;
        // Nothing is cleared on entry, so flags raised while the loop was busy end the wait at
        // once. On a timeout the flag work is skipped.
        if(xTaskNotifyWaitIndexed(kNotifyIndex, 0, TizoEventLoopFlagAll, &flags, wait) == pdTRUE) {
            // Flags taken together with the stop are dropped, but their work stays in the lists,
            // from which the next run rebuilds them.
            if(flags & TizoEventLoopFlagStop) {
                loop->state = TizoEventLoopStateStopped;
                return;
            }
            if(flags & TizoEventLoopFlagEvent) process_waiting_item(loop);
            if(flags & TizoEventLoopFlagTimer) apply_timer_requests(loop);
            if(flags & TizoEventLoopFlagPending) process_pending(loop);
            if(flags & TizoEventLoopFlagCustom) process_custom(loop);
        }
        // A tick waits while timers are firing: it is looked at only in a pass where no timer
        // callback ran.
        if(!process_expired_timer(loop)) process_tick(loop);
    }
}

// Has no owner check, as it only raises a flag. Callbacks already running finish first, and the
// stop is seen at the next wait.
void tizo_event_loop_stop(TizoEventLoop* loop) {
    tizo_check(loop);
    raise(loop, TizoEventLoopFlagStop);
}

void tizo_event_loop_subscribe_message_queue(
    TizoEventLoop* loop, TizoMessageQueue* queue, TizoEventLoopEvent event, TizoEventLoopEventCallback callback, void* context) {
    // The contract is what lets one subscribe function serve every object type: it supplies the
    // level test and the link.
    subscribe(loop, queue, &tizo_message_queue_contract, event, callback, context);
}

void tizo_event_loop_subscribe_stream_buffer(
    TizoEventLoop* loop, TizoStreamBuffer* buffer, TizoEventLoopEvent event, TizoEventLoopEventCallback callback, void* context) {
    subscribe(loop, buffer, &tizo_stream_buffer_contract, event, callback, context);
}

void tizo_event_loop_subscribe_semaphore(
    TizoEventLoop* loop, TizoSemaphore* semaphore, TizoEventLoopEvent event, TizoEventLoopEventCallback callback, void* context) {
    subscribe(loop, semaphore, &tizo_semaphore_contract, event, callback, context);
}

void tizo_event_loop_subscribe_event_flag(
    TizoEventLoop* loop, TizoEventFlag* flag, TizoEventLoopEvent event, TizoEventLoopEventCallback callback, void* context) {
    subscribe(loop, flag, &tizo_event_flag_contract, event, callback, context);
}

void tizo_event_loop_unsubscribe(TizoEventLoop* loop, void* object) {
    check_owner(loop);
    TizoEventLoopItem* item;
    bool release_now;
    {
        TizoCriticalSection guard;
        auto it = loop->tree.find(object);
        tizo_check(it != loop->tree.end());
        item = it->second;
        tizo_check(item->owner == loop);
        loop->tree.erase(it);
        TizoEventLoopLink* link = item->contract->get_link(object);
        TizoEventLoopEvent direction = (TizoEventLoopEvent)(item->event & TizoEventLoopEventMask);
        TizoEventLoopItem** slot = direction == TizoEventLoopEventIn ? &link->item_in : &link->item_out;
        tizo_check(*slot == item);
        *slot = nullptr;
        remove_waiting(loop, item);
        // An item whose callback is running, or about to run, must outlive this call;
        // process_waiting_item releases it once it finds the owner cleared.
        release_now = item != loop->current_item;
        item->owner = nullptr;
    }
    if(release_now) release_item(item);
}

// For a once subscription this is already false inside its own callback, because the item is
// unsubscribed before the call.
bool tizo_event_loop_is_subscribed(TizoEventLoop* loop, void* object) {
    check_owner(loop);
    TizoCriticalSection guard;
    return loop->tree.find(object) != loop->tree.end();
}

// Limited to the owner thread, because pending_queue has no lock.
void tizo_event_loop_pend_callback(TizoEventLoop* loop, TizoEventLoopPendingCallback callback, void* context) {
    check_owner(loop);
    tizo_check(callback);
    loop->pending_queue.emplace_back(callback, context);
    raise(loop, TizoEventLoopFlagPending);
}

void tizo_event_loop_set_custom_event_callback(TizoEventLoop* loop, TizoEventLoopCustomCallback callback, void* context) {
    check_owner(loop);
    tizo_check(callback);
    bool pending;
    {
        TizoCriticalSection guard;
        loop->custom.callback = callback;
        loop->custom.context = context;
        // Events set before there was a callback had nobody to take them, so the flag is raised
        // again to deliver them.
        pending = loop->custom.events != 0;
    }
    if(pending) raise(loop, TizoEventLoopFlagCustom);
}

// May be called from other threads. The bits are stored before the flag is raised, and they merge:
// setting 1 and then 4 before the loop looks gives one callback with 5.
void tizo_event_loop_set_custom_event(TizoEventLoop* loop, uint32_t events) {
    tizo_check(loop);
    {
        TizoCriticalSection guard;
        loop->custom.events |= events;
    }
    raise(loop, TizoEventLoopFlagCustom);
}

// A null callback turns the tick off. Setting it restarts the interval from now.
void tizo_event_loop_tick_set(TizoEventLoop* loop, uint32_t interval, TizoEventLoopTickCallback callback, void* context) {
    check_owner(loop);
    tizo_check(!callback || interval > 0);
    loop->tick.interval = interval;
    loop->tick.callback = callback;
    loop->tick.callback_context = context;
    loop->tick.prev_time = tizo_get_tick();
}

TizoEventLoopTimer* tizo_event_loop_timer_alloc(
    TizoEventLoop* loop, TizoEventLoopTimerCallback callback, TizoEventLoopTimerType type, void* context) {
    check_owner(loop);
    tizo_check(callback);
    tizo_check(type == TizoEventLoopTimerTypeOnce || type == TizoEventLoopTimerTypePeriodic);
    TizoEventLoopTimer* timer = static_cast<TizoEventLoopTimer*>(tizo_malloc(sizeof(TizoEventLoopTimer)));
    timer->owner = loop;
    timer->callback = callback;
    timer->context = context;
    timer->periodic = type == TizoEventLoopTimerTypePeriodic;
    return timer;
}

// The memory is released later, when the loop applies the request or is itself freed, so a timer
// may free itself in its callback. The caller must not use the pointer afterwards.
void tizo_event_loop_timer_free(TizoEventLoopTimer* timer) {
    tizo_check(timer);
    queue_timer_request(timer, TizoEventLoopTimerRequest::Free);
}

void tizo_event_loop_timer_start(TizoEventLoopTimer* timer, uint32_t interval) {
    tizo_check(timer);
    /* A periodic timer needs a period: 0 would fire without end and cannot be caught up. */
    if(timer->periodic && interval == 0) interval = 1;
    timer->next_interval = interval;
    queue_timer_request(timer, TizoEventLoopTimerRequest::Start);
}

void tizo_event_loop_timer_restart(TizoEventLoopTimer* timer) {
    tizo_check(timer);
    /* The interval of a start not applied yet counts, not the one it replaces. */
    tizo_event_loop_timer_start(timer, timer->next_interval);
}

void tizo_event_loop_timer_stop(TizoEventLoopTimer* timer) {
    tizo_check(timer);
    queue_timer_request(timer, TizoEventLoopTimerRequest::Stop);
}

// Based on the last applied start; a start still in the queue does not show here yet.
uint32_t tizo_event_loop_timer_get_remaining_time(const TizoEventLoopTimer* timer) {
    tizo_check(timer);
    return timer_remaining(timer);
}

uint32_t tizo_event_loop_timer_get_interval(const TizoEventLoopTimer* timer) {
    tizo_check(timer);
    return timer->interval;
}

// Changes when the loop applies a request, so it can still be false straight after a start.
bool tizo_event_loop_timer_is_running(const TizoEventLoopTimer* timer) {
    tizo_check(timer);
    return timer->active;
}

void tizo_event_loop_link_notify(TizoEventLoopLink* link, TizoEventLoopEvent event) {
    tizo_check(link);
    tizo_check(event == TizoEventLoopEventIn || event == TizoEventLoopEventOut);
    /* One critical section: the owner may not release the item between the look and the append,
     * nor unsubscribe and free its loop before the loop's thread is told (the notifying thread
     * may be another: a pipe's far side taking its tokens as the near side's owner leaves). */
    TizoCriticalSection guard;
    TizoEventLoopItem* item = event == TizoEventLoopEventIn ? link->item_in : link->item_out;
    // No subscriber in this direction, so there is nobody to wake.
    if(!item || !item->owner) return;
    TizoEventLoop* loop = item->owner;
    enqueue_waiting(item);
    raise(loop, TizoEventLoopFlagEvent);
}

} // extern "C"
