/* Queues, semaphores and mutexes. Waiters are found by scanning the task list for tasks blocked
 * on the object's send or receive side; the highest priority, then the longest waiting, wins. */
#include <cstring>

#include "kernel_i.h"
#include "queue.h"
#include "semphr.h"

namespace hk {

namespace {

// Implements queues, semaphores and mutexes on one control block built in the caller's buffer.
// Queues and semaphores run through send and receive, where a semaphore is a queue of empty items
// and count holds its tokens; mutexes track a holder instead and take a separate path with
// priority inheritance. A blocking call loops: test the state, block on the address of one side,
// call enter on waking, test again. Waking a task hands it nothing, so another task may get in
// first. Interrupt variants make one attempt and report a higher-priority wake.
constexpr uint32_t kQueueMagic = 0x51554555u;

enum class Kind : uint8_t { Queue, Binary, Counting, Mutex, RecursiveMutex };

struct Queue {
    uint32_t magic;
    Kind kind;
    uint8_t* storage;
    UBaseType_t length;
    UBaseType_t item_size;
    UBaseType_t count; /* items, or tokens for semaphores */
    UBaseType_t head; /* index of the oldest item */
    // Null means the mutex is free; count is not used for mutexes.
    Tcb* holder; /* mutexes */
    UBaseType_t recursion;
    /* Addresses used as wait objects for the two directions. */
    char send_side;
    char receive_side;
};
static_assert(sizeof(Queue) <= sizeof(StaticQueue_t), "StaticQueue_t too small");

/* Holder of a mutex taken before the scheduler starts, when there is no task yet. */
char g_before_start;
// A marker to compare with, not a real control block: code that reads or writes a holder's fields
// must rule it out first.
Tcb* const kBeforeStart = reinterpret_cast<Tcb*>(&g_before_start);

Tcb* mutex_caller() {
    Tcb* self = self_tcb();
    if(self) return self;
    /* Outside any task only the start-up code may use mutexes, before the scheduler runs. */
    HK_ASSERT(!kernel().started && !in_isr());
    return kBeforeStart;
}

Queue* as_queue(QueueHandle_t handle) {
    Queue* q = reinterpret_cast<Queue*>(handle);
    HK_ASSERT(q && q->magic == kQueueMagic);
    return q;
}

bool is_mutex(const Queue* q) {
    return q->kind == Kind::Mutex || q->kind == Kind::RecursiveMutex;
}

QueueHandle_t create(void* buffer, Kind kind, UBaseType_t length, UBaseType_t item_size, uint8_t* storage) {
    HK_ASSERT(buffer);
    // Value initialisation leaves the object empty, with no tokens and no holder.
    Queue* q = new(buffer) Queue{};
    q->magic = kQueueMagic;
    q->kind = kind;
    q->length = length;
    q->item_size = item_size;
    q->storage = storage;
    return reinterpret_cast<QueueHandle_t>(q);
}

// The caller must have checked that there is room. With length 4, head 3 and count 2, a new item
// at the back goes to slot (3 + 2) % 4 = 1. Semaphores have item_size 0, so for them just the
// count moves.
void copy_in(Queue* q, const void* item, bool front) {
    if(q->item_size) {
        UBaseType_t slot;
        if(front) {
            q->head = (q->head + q->length - 1) % q->length;
            slot = q->head;
        } else {
            slot = (q->head + q->count) % q->length;
        }
        memcpy(q->storage + slot * q->item_size, item, q->item_size);
    }
    q->count++;
}

void copy_out(Queue* q, void* item, bool remove) {
    // A semaphore take passes a null item and has no storage, so the copy is skipped.
    if(q->item_size && item) memcpy(item, q->storage + q->head * q->item_size, q->item_size);
    if(remove) {
        q->head = (q->head + 1) % q->length;
        q->count--;
    }
}

// Raises the flag but never lowers it, so one flag can collect the results of several calls in a
// handler. The caller initialises it.
void report_woken(Tcb* woken, BaseType_t* higher_priority_task_woken) {
    Kernel& k = kernel();
    if(woken && higher_priority_task_woken && k.current && woken->priority > k.current->priority) {
        *higher_priority_task_woken = pdTRUE;
    }
}

/* Recomputes a mutex holder's priority after a waiter gave up. */
void disinherit_after_timeout(Queue* q) {
    Tcb* holder = q->holder;
    // While the holder has other mutexes too, its raised priority may be owed to one of their
    // waiters, so it is left alone until they are given back.
    if(!holder || holder == kBeforeStart || holder->mutexes_held != 1) return;
    UBaseType_t priority = holder->base_priority;
    for(Tcb* t : kernel().tasks) {
        // The task that gave up is no longer blocked and so does not count. With base priority 2,
        // a holder raised to 9 by that task drops to 5 if a waiter of priority 5 remains.
        if(t->state == TaskState::Blocked && t->wait_object == &q->receive_side && t->priority > priority) {
            priority = t->priority;
        }
    }
    holder->priority = priority;
}

BaseType_t send(QueueHandle_t handle, const void* item, TickType_t ticks, bool front) {
    Kernel& k = kernel();
    Lock lock(k.m);
    enter(lock);
    Queue* q = as_queue(handle);
    HK_ASSERT(!is_mutex(q));
    HK_ASSERT(item || q->item_size == 0);
    // Taken once before the loop, so that being woken in vain does not lengthen the total wait.
    uint64_t start = tick64_locked();
    for(;;) {
        if(q->count < q->length) {
            copy_in(q, item, front);
            wake_one(&q->receive_side);
            preempt_point(lock);
            return pdPASS;
        }
        TickType_t remaining;
        if(ticks == 0 || !remaining_ticks(start, ticks, &remaining)) return errQUEUE_FULL;
        // The result is not needed: after a wake or a time-out the loop looks at the count again,
        // so space that appeared just in time is still used.
        block_current(lock, &q->send_side, remaining);
        enter(lock);
    }
}

BaseType_t send_from_isr(QueueHandle_t handle, const void* item, BaseType_t* woken, bool front) {
    Kernel& k = kernel();
    Lock lock(k.m);
    Queue* q = as_queue(handle);
    HK_ASSERT(!is_mutex(q));
    // A handler cannot block, so a full queue is reported at once and the item is not stored.
    if(q->count >= q->length) return errQUEUE_FULL;
    copy_in(q, item, front);
    report_woken(wake_one(&q->receive_side), woken);
    return pdPASS;
}

BaseType_t receive(QueueHandle_t handle, void* item, TickType_t ticks, bool remove) {
    Kernel& k = kernel();
    Lock lock(k.m);
    enter(lock);
    Queue* q = as_queue(handle);
    HK_ASSERT(!is_mutex(q));
    uint64_t start = tick64_locked();
    for(;;) {
        if(q->count > 0) {
            copy_out(q, item, remove);
            if(remove) {
                // One slot has become free, so one blocked sender is readied to try again.
                wake_one(&q->send_side);
            } else {
                wake_one(&q->receive_side);
            }
            preempt_point(lock);
            return pdPASS;
        }
        TickType_t remaining;
        if(ticks == 0 || !remaining_ticks(start, ticks, &remaining)) return errQUEUE_EMPTY;
        block_current(lock, &q->receive_side, remaining);
        enter(lock);
    }
}

BaseType_t take_mutex(Queue* q, TickType_t ticks, bool recursive) {
    Kernel& k = kernel();
    Lock lock(k.m);
    enter(lock);
    HK_ASSERT(!in_isr());
    Tcb* self = mutex_caller();
    // The plain and the recursive calls must not be mixed on one mutex; its kind decides which
    // pair applies.
    HK_ASSERT(recursive == (q->kind == Kind::RecursiveMutex));
    uint64_t start = tick64_locked();
    for(;;) {
        if(!q->holder) {
            q->holder = self;
            q->recursion = 1;
            // Counts mutexes, not nested takes; give_mutex relies on it to know when the inherited
            // priority can go.
            if(self != kBeforeStart) self->mutexes_held++;
            return pdPASS;
        }
        if(recursive && q->holder == self) {
            // Each nested take needs its own give: after three takes, the third give frees the
            // mutex.
            q->recursion++;
            return pdPASS;
        }
        TickType_t remaining;
        if(ticks == 0 || !remaining_ticks(start, ticks, &remaining)) {
            /* Gave up: the holder keeps only what the remaining waiters need. */
            if(ticks != 0) disinherit_after_timeout(q);
            return pdFAIL;
        }
        // Before the scheduler runs there is no task that could be blocked, so start-up code must
        // find the mutex free or pass 0 ticks.
        HK_ASSERT(self != kBeforeStart);
        // Lends the caller's priority to the holder, so that tasks in between cannot keep it from
        // running: a holder at 2 with a waiter at 7 runs at 7. Repeated each round, as the holder
        // may have changed meanwhile.
        if(q->holder != kBeforeStart && q->holder->priority < self->priority) q->holder->priority = self->priority;
        block_current(lock, &q->receive_side, remaining);
        enter(lock);
    }
}

BaseType_t give_mutex(Queue* q, bool recursive) {
    Kernel& k = kernel();
    Lock lock(k.m);
    enter(lock);
    HK_ASSERT(!in_isr());
    Tcb* self = mutex_caller();
    HK_ASSERT(recursive == (q->kind == Kind::RecursiveMutex));
    // Just the holder may give; anyone else gets pdFAIL and the mutex stays as it was.
    if(q->holder != self) return pdFAIL;
    if(--q->recursion > 0) return pdPASS;
    q->holder = nullptr;
    if(self == kBeforeStart) return pdPASS;
    self->mutexes_held--;
    // The inherited priority is dropped with the last mutex held, not with each one. A ready task
    // may now outrank this one even if nobody waits for the mutex, hence the pending yield.
    if(self->mutexes_held == 0 && self->priority != self->base_priority) {
        self->priority = self->base_priority;
        k.yield_pending = true;
    }
    // The mutex is already free at this point; the woken waiter takes it itself in the loop of
    // take_mutex.
    wake_one(&q->receive_side);
    preempt_point(lock);
    return pdPASS;
}

} // namespace

} // namespace hk

using namespace hk;

extern "C" {

QueueHandle_t xQueueCreateStatic(UBaseType_t length, UBaseType_t item_size, uint8_t* storage, StaticQueue_t* buffer) {
    HK_ASSERT(length > 0 && (item_size == 0 || storage));
    return create(buffer, Kind::Queue, length, item_size, storage);
}

void vQueueDelete(QueueHandle_t handle) {
    Lock lock(kernel().m);
    Queue* q = as_queue(handle);
    // Semaphores and mutexes come through this check as well, and mutex waiters block on
    // receive_side.
    HK_ASSERT(!has_waiter(&q->send_side) && !has_waiter(&q->receive_side));
    q->magic = 0;
}

BaseType_t xQueueSendToBack(QueueHandle_t queue, const void* item, TickType_t ticks) {
    return send(queue, item, ticks, false);
}

BaseType_t xQueueReceive(QueueHandle_t queue, void* item, TickType_t ticks) {
    return receive(queue, item, ticks, true);
}

BaseType_t xQueueSendToBackFromISR(QueueHandle_t queue, const void* item, BaseType_t* woken) {
    return send_from_isr(queue, item, woken, false);
}

BaseType_t xQueueReceiveFromISR(QueueHandle_t handle, void* item, BaseType_t* woken) {
    Lock lock(kernel().m);
    Queue* q = as_queue(handle);
    HK_ASSERT(!is_mutex(q));
    if(q->count == 0) return errQUEUE_EMPTY;
    copy_out(q, item, true);
    report_woken(wake_one(&q->send_side), woken);
    return pdPASS;
}

UBaseType_t uxQueueMessagesWaiting(QueueHandle_t handle) {
    Lock lock(kernel().m);
    return as_queue(handle)->count;
}

UBaseType_t uxQueueSpacesAvailable(QueueHandle_t handle) {
    Lock lock(kernel().m);
    Queue* q = as_queue(handle);
    return q->length - q->count;
}

BaseType_t xQueueReset(QueueHandle_t handle) {
    Lock lock(kernel().m);
    enter(lock);
    Queue* q = as_queue(handle);
    HK_ASSERT(!is_mutex(q));
    // Items are dropped without being wiped. On a counting semaphore this leaves zero tokens, not
    // the initial count.
    q->count = 0;
    q->head = 0;
    wake_one(&q->send_side);
    preempt_point(lock);
    return pdPASS;
}

SemaphoreHandle_t xSemaphoreCreateBinaryStatic(StaticSemaphore_t* buffer) {
    // Starts without a token, so a take waits until the first give. With length 1, a give while
    // the token is unused fails and does not add up.
    return create(buffer, Kind::Binary, 1, 0, nullptr);
}

SemaphoreHandle_t xSemaphoreCreateCountingStatic(UBaseType_t max_count, UBaseType_t initial, StaticSemaphore_t* buffer) {
    HK_ASSERT(max_count > 0 && initial <= max_count);
    QueueHandle_t handle = create(buffer, Kind::Counting, max_count, 0, nullptr);
    // Set without the lock, since no other task can know the handle yet.
    as_queue(handle)->count = initial;
    return handle;
}

SemaphoreHandle_t xSemaphoreCreateMutexStatic(StaticSemaphore_t* buffer) {
    return create(buffer, Kind::Mutex, 1, 0, nullptr);
}

SemaphoreHandle_t xSemaphoreCreateRecursiveMutexStatic(StaticSemaphore_t* buffer) {
    return create(buffer, Kind::RecursiveMutex, 1, 0, nullptr);
}

void vSemaphoreDelete(SemaphoreHandle_t semaphore) {
    vQueueDelete(semaphore);
}

BaseType_t xSemaphoreTake(SemaphoreHandle_t handle, TickType_t ticks) {
    Queue* q;
    {
        // The lock covers just the handle check and must be released before the calls below, which
        // lock it again: it is not recursive, and holding it would deadlock. The kind is read
        // afterwards without it, as it stays fixed after creation.
        Lock lock(kernel().m);
        q = as_queue(handle);
    }
    if(q->kind == Kind::Mutex) return take_mutex(q, ticks, false);
    HK_ASSERT(q->kind != Kind::RecursiveMutex);
    return receive(handle, nullptr, ticks, true);
}

BaseType_t xSemaphoreGive(SemaphoreHandle_t handle) {
    Queue* q;
    {
        Lock lock(kernel().m);
        q = as_queue(handle);
    }
    if(q->kind == Kind::Mutex) return give_mutex(q, false);
    HK_ASSERT(q->kind != Kind::RecursiveMutex);
    // A give never waits: with the semaphore at its maximum, zero ticks make send return
    // errQUEUE_FULL at once.
    return send(handle, nullptr, 0, false);
}

BaseType_t xSemaphoreTakeRecursive(SemaphoreHandle_t handle, TickType_t ticks) {
    Queue* q;
    {
        Lock lock(kernel().m);
        q = as_queue(handle);
    }
    return take_mutex(q, ticks, true);
}

BaseType_t xSemaphoreGiveRecursive(SemaphoreHandle_t handle) {
    Queue* q;
    {
        Lock lock(kernel().m);
        q = as_queue(handle);
    }
    return give_mutex(q, true);
}

BaseType_t xSemaphoreTakeFromISR(SemaphoreHandle_t handle, BaseType_t* woken) {
    Lock lock(kernel().m);
    Queue* q = as_queue(handle);
    // A mutex belongs to a task and lends priorities between tasks, so it cannot be taken from a
    // handler.
    HK_ASSERT(!is_mutex(q));
    if(q->count == 0) return pdFAIL;
    q->count--;
    report_woken(wake_one(&q->send_side), woken);
    return pdPASS;
}

BaseType_t xSemaphoreGiveFromISR(SemaphoreHandle_t handle, BaseType_t* woken) {
    Lock lock(kernel().m);
    Queue* q = as_queue(handle);
    HK_ASSERT(!is_mutex(q));
    // At the maximum the token is refused: with a maximum of 3 and 3 tokens stored, the count
    // stays 3.
    if(q->count >= q->length) return pdFAIL;
    q->count++;
    report_woken(wake_one(&q->receive_side), woken);
    return pdPASS;
}

UBaseType_t uxSemaphoreGetCount(SemaphoreHandle_t handle) {
    Lock lock(kernel().m);
    Queue* q = as_queue(handle);
    // Derived from the holder, because a mutex leaves count at 0 whether it is taken or free.
    if(is_mutex(q)) return q->holder ? 0 : 1;
    return q->count;
}

TaskHandle_t xSemaphoreGetMutexHolder(SemaphoreHandle_t handle) {
    Lock lock(kernel().m);
    Queue* q = as_queue(handle);
    // Null stands both for a free mutex and for an object that is no mutex. The answer may be out
    // of date once the lock is released, unless the caller itself is the holder.
    return is_mutex(q) ? reinterpret_cast<TaskHandle_t>(q->holder) : nullptr;
}

TaskHandle_t xSemaphoreGetMutexHolderFromISR(SemaphoreHandle_t handle) {
    return xSemaphoreGetMutexHolder(handle);
}

} // extern "C"
