/* The runtime's kernel objects over the kernel's statically allocated ones. Each object carries
 * an event-loop link and notifies it after every operation that can change its level. */
#include "kernel_objects.h"

#include <FreeRTOS.h>
#include <event_groups.h>
#include <queue.h>
#include <semphr.h>
#include <stream_buffer.h>
#include <task.h>
#include <timers.h>

#include <cstring>
#include <new>

#include "check.h"
#include "kernel.h"
#include "kernel_objects_i.h"
#include "memmgr.h"
#include "port.h"

// The 24 bits an event group leaves to its users; with 32-bit ticks the kernel keeps the top 8 for
// its own control.
constexpr uint32_t kEventFlagBits = 0x00FFFFFFu;

// Control block and messages share one allocation, with storage running on past the struct. A
// single tizo_free releases both, so the kernel object has to be deleted before it.
struct TizoMessageQueue {
    StaticQueue_t container;
    QueueHandle_t handle;
    TizoEventLoopLink link;
    uint8_t storage[];
};

struct TizoSemaphore {
    StaticSemaphore_t container;
    SemaphoreHandle_t handle;
    TizoEventLoopLink link;
    uint32_t max_count;
};

struct TizoMutex {
    StaticSemaphore_t container;
    SemaphoreHandle_t handle;
    TizoEventLoopLink link;
    // Decides which kernel calls are used: a recursive mutex must be taken and given with the
    // recursive ones, a normal mutex with the plain ones.
    TizoMutexType type;
};

struct TizoEventFlag {
    StaticEventGroup_t container;
    EventGroupHandle_t handle;
    TizoEventLoopLink link;
};

struct TizoStreamBuffer {
    StaticStreamBuffer_t container;
    StreamBufferHandle_t handle;
    TizoEventLoopLink link;
    size_t trigger_level;
    uint8_t storage[];
};

// A timer has no event-loop link; it reports through its callback, which runs on the kernel's
// timer task.
struct TizoTimer {
    StaticTimer_t container;
    TimerHandle_t handle;
    TizoTimerCallback callback;
    void* context;
};

namespace {

bool in_isr() {
    return tizo_port_in_isr();
}

// Called before an object is freed: an item still in the link means a subscription to memory that
// is about to go.
void check_unsubscribed(const TizoEventLoopLink& link) {
    tizo_check(link.item_in == nullptr && link.item_out == nullptr);
}

// The contract passes an untyped pointer and nothing checks it, so T must be the type the object
// was allocated as.
template <typename T>
TizoEventLoopLink* link_of(void* object) {
    return &static_cast<T*>(object)->link;
}

// In means a message can be taken now, Out that one can be put now; a half-full queue answers true
// to both. An event other than these two crashes.
bool queue_level(void* object, TizoEventLoopEvent event) {
    TizoMessageQueue* q = static_cast<TizoMessageQueue*>(object);
    if(event == TizoEventLoopEventIn) return tizo_message_queue_get_count(q) > 0;
    if(event == TizoEventLoopEventOut) return tizo_message_queue_get_space(q) > 0;
    tizo_crash();
}

// With a maximum of 3, a count of 3 gives In only, 0 gives Out only, and 1 or 2 gives both.
bool semaphore_level(void* object, TizoEventLoopEvent event) {
    TizoSemaphore* s = static_cast<TizoSemaphore*>(object);
    uint32_t count = tizo_semaphore_get_count(s);
    if(event == TizoEventLoopEventIn) return count > 0;
    if(event == TizoEventLoopEventOut) return count < s->max_count;
    tizo_crash();
}

bool event_flag_level(void* object, TizoEventLoopEvent event) {
    uint32_t bits = tizo_event_flag_get(static_cast<TizoEventFlag*>(object));
    if(event == TizoEventLoopEventIn) return bits != 0;
    // Out holds while at least one of the 24 flags is clear.
    if(event == TizoEventLoopEventOut) return bits != kEventFlagBits;
    tizo_crash();
}

bool stream_level(void* object, TizoEventLoopEvent event) {
    TizoStreamBuffer* b = static_cast<TizoStreamBuffer*>(object);
    if(event == TizoEventLoopEventIn) return tizo_stream_buffer_bytes_available(b) > 0;
    if(event == TizoEventLoopEventOut) return tizo_stream_buffer_spaces_available(b) > 0;
    tizo_crash();
}

/* Bits set from interrupt context reach the group on the timer task; the loop is told only then,
 * so that it never wakes to find nothing. */
void event_flag_set_deferred(void* object, uint32_t flags) {
    TizoEventFlag* flag = static_cast<TizoEventFlag*>(object);
    uint32_t result = xEventGroupSetBits(flag->handle, flags);
    // The result is the group's value when the set returns. A waiter that clears on exit may have
    // used the flags up by then, and the loop would find nothing.
    if(result & flags) tizo_event_loop_link_notify(&flag->link, TizoEventLoopEventIn);
}

void event_flag_clear_deferred(void* object, uint32_t flags) {
    TizoEventFlag* flag = static_cast<TizoEventFlag*>(object);
    uint32_t before = xEventGroupClearBits(flag->handle, flags);
    // The clear returns the value from before it, so the loop is told only when a flag really went
    // from set to clear.
    if(before & flags) tizo_event_loop_link_notify(&flag->link, TizoEventLoopEventOut);
}

void timer_trampoline(TimerHandle_t handle) {
    // The timer's ID holds the TizoTimer, set at creation, and leads from the kernel's handle back
    // to the callback.
    TizoTimer* timer = static_cast<TizoTimer*>(pvTimerGetTimerID(handle));
    timer->callback(timer->context);
}

// Runs on the timer task behind everything queued earlier; the give tells tizo_timer_flush that
// this point has been reached. The second argument is there only to fit the kernel's signature for
// pended calls.
void flush_marker(void* semaphore, uint32_t) {
    xSemaphoreGive(static_cast<SemaphoreHandle_t>(semaphore));
}

} // namespace

const TizoEventLoopContract tizo_message_queue_contract = {link_of<TizoMessageQueue>, queue_level};
const TizoEventLoopContract tizo_stream_buffer_contract = {link_of<TizoStreamBuffer>, stream_level};
const TizoEventLoopContract tizo_semaphore_contract = {link_of<TizoSemaphore>, semaphore_level};
const TizoEventLoopContract tizo_event_flag_contract = {link_of<TizoEventFlag>, event_flag_level};

extern "C" {

TizoMessageQueue* tizo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    tizo_check(!tizo_kernel_is_irq_or_masked());
    tizo_check(msg_count > 0 && msg_size > 0);
    // tizo_malloc crashes when the heap cannot serve the request, so no null test follows. Four
    // messages of 8 bytes add 32 bytes after the struct.
    void* memory = tizo_malloc(sizeof(TizoMessageQueue) + (size_t)msg_count * msg_size);
    TizoMessageQueue* q = new(memory) TizoMessageQueue;
    q->handle = xQueueCreateStatic(msg_count, msg_size, q->storage, &q->container);
    tizo_check(q->handle);
    return q;
}

void tizo_message_queue_free(TizoMessageQueue* queue) {
    tizo_check(queue);
    tizo_check(!in_isr());
    check_unsubscribed(queue->link);
    vQueueDelete(queue->handle);
    tizo_free(queue);
}

TizoStatus tizo_message_queue_put(TizoMessageQueue* queue, const void* message, uint32_t timeout) {
    tizo_check(queue);
    if(tizo_kernel_is_irq_or_masked()) {
        // This context cannot block, so a timeout other than 0 is refused as a parameter error,
        // not quietly shortened.
        if(!message || timeout != 0) return TizoStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        if(xQueueSendToBackFromISR(queue->handle, message, &woken) != pdPASS) return TizoStatusErrorResource;
        tizo_event_loop_link_notify(&queue->link, TizoEventLoopEventIn);
        // The switch to a woken task is requested last, once the loop has been told.
        portYIELD_FROM_ISR(woken);
        return TizoStatusOk;
    }
    if(!message) return TizoStatusErrorParameter;
    if(xQueueSendToBack(queue->handle, message, timeout) != pdPASS) {
        // A full queue gives TizoStatusErrorResource when the caller did not want to wait, and
        // TizoStatusErrorTimeout when the wait ran out.
        return timeout ? TizoStatusErrorTimeout : TizoStatusErrorResource;
    }
    tizo_event_loop_link_notify(&queue->link, TizoEventLoopEventIn);
    return TizoStatusOk;
}

// The mirror of the put: taking a message frees a slot, so the loop is told Out. The buffer must
// hold the msg_size bytes given at allocation, since the kernel copies that many.
TizoStatus tizo_message_queue_get(TizoMessageQueue* queue, void* message, uint32_t timeout) {
    tizo_check(queue);
    if(tizo_kernel_is_irq_or_masked()) {
        if(!message || timeout != 0) return TizoStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        if(xQueueReceiveFromISR(queue->handle, message, &woken) != pdPASS) return TizoStatusErrorResource;
        tizo_event_loop_link_notify(&queue->link, TizoEventLoopEventOut);
        portYIELD_FROM_ISR(woken);
        return TizoStatusOk;
    }
    if(!message) return TizoStatusErrorParameter;
    if(xQueueReceive(queue->handle, message, timeout) != pdPASS) {
        return timeout ? TizoStatusErrorTimeout : TizoStatusErrorResource;
    }
    tizo_event_loop_link_notify(&queue->link, TizoEventLoopEventOut);
    return TizoStatusOk;
}

uint32_t tizo_message_queue_get_count(TizoMessageQueue* queue) {
    tizo_check(queue);
    return (uint32_t)uxQueueMessagesWaiting(queue->handle);
}

uint32_t tizo_message_queue_get_space(TizoMessageQueue* queue) {
    tizo_check(queue);
    return (uint32_t)uxQueueSpacesAvailable(queue->handle);
}

TizoStatus tizo_message_queue_reset(TizoMessageQueue* queue) {
    tizo_check(queue);
    if(tizo_kernel_is_irq_or_masked()) return TizoStatusErrorISR;
    xQueueReset(queue->handle);
    // An emptied queue can only have gained room, so Out is the one event to report.
    tizo_event_loop_link_notify(&queue->link, TizoEventLoopEventOut);
    return TizoStatusOk;
}

TizoSemaphore* tizo_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    tizo_check(!in_isr());
    tizo_check(max_count >= 1 && initial_count <= max_count);
    TizoSemaphore* s = new(tizo_malloc(sizeof(TizoSemaphore))) TizoSemaphore;
    s->max_count = max_count;
    // The kernel creates a binary semaphore empty, so an initial count of 1 has to be given by
    // hand. The counting kind takes its initial count directly.
    if(max_count == 1) {
        s->handle = xSemaphoreCreateBinaryStatic(&s->container);
        if(initial_count == 1) xSemaphoreGive(s->handle);
    } else {
        s->handle = xSemaphoreCreateCountingStatic(max_count, initial_count, &s->container);
    }
    tizo_check(s->handle);
    return s;
}

void tizo_semaphore_free(TizoSemaphore* semaphore) {
    tizo_check(semaphore);
    tizo_check(!in_isr());
    check_unsubscribed(semaphore->link);
    vSemaphoreDelete(semaphore->handle);
    tizo_free(semaphore);
}

TizoStatus tizo_semaphore_acquire(TizoSemaphore* semaphore, uint32_t timeout) {
    tizo_check(semaphore);
    if(tizo_kernel_is_irq_or_masked()) {
        if(timeout != 0) return TizoStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        if(xSemaphoreTakeFromISR(semaphore->handle, &woken) != pdPASS) return TizoStatusErrorResource;
        tizo_event_loop_link_notify(&semaphore->link, TizoEventLoopEventOut);
        portYIELD_FROM_ISR(woken);
        return TizoStatusOk;
    }
    if(xSemaphoreTake(semaphore->handle, timeout) != pdPASS) {
        return timeout ? TizoStatusErrorTimeout : TizoStatusErrorResource;
    }
    tizo_event_loop_link_notify(&semaphore->link, TizoEventLoopEventOut);
    return TizoStatusOk;
}

TizoStatus tizo_semaphore_release(TizoSemaphore* semaphore) {
    tizo_check(semaphore);
    if(tizo_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        // Fails when the count is already at its maximum: a second release of a binary semaphore
        // in a row returns TizoStatusErrorResource and the loop is not told.
        if(xSemaphoreGiveFromISR(semaphore->handle, &woken) != pdPASS) return TizoStatusErrorResource;
        tizo_event_loop_link_notify(&semaphore->link, TizoEventLoopEventIn);
        portYIELD_FROM_ISR(woken);
        return TizoStatusOk;
    }
    /* A waiter woken by the give may free the semaphore as soon as it runs (a start-up handshake
     * does): it must not run before the link has been notified. */
    vTaskSuspendAll();
    bool given = xSemaphoreGive(semaphore->handle) == pdPASS;
    if(given) tizo_event_loop_link_notify(&semaphore->link, TizoEventLoopEventIn);
    // A woken waiter may run and free the semaphore from here on, so only the local result may be
    // read afterwards, not the object.
    xTaskResumeAll();
    return given ? TizoStatusOk : TizoStatusErrorResource;
}

uint32_t tizo_semaphore_get_count(TizoSemaphore* semaphore) {
    tizo_check(semaphore);
    return (uint32_t)uxSemaphoreGetCount(semaphore->handle);
}

uint32_t tizo_semaphore_get_space(TizoSemaphore* semaphore) {
    tizo_check(semaphore);
    // A maximum of 5 and a count of 2 leave 3. Another task may change the count before the caller
    // acts on it.
    return semaphore->max_count - tizo_semaphore_get_count(semaphore);
}

TizoMutex* tizo_mutex_alloc(TizoMutexType type) {
    tizo_check(!in_isr());
    tizo_check(type == TizoMutexTypeNormal || type == TizoMutexTypeRecursive);
    TizoMutex* m = new(tizo_malloc(sizeof(TizoMutex))) TizoMutex;
    m->type = type;
    m->handle = type == TizoMutexTypeNormal ? xSemaphoreCreateMutexStatic(&m->container)
                                            : xSemaphoreCreateRecursiveMutexStatic(&m->container);
    tizo_check(m->handle);
    return m;
}

void tizo_mutex_free(TizoMutex* mutex) {
    tizo_check(mutex);
    tizo_check(!in_isr());
    check_unsubscribed(mutex->link);
    vSemaphoreDelete(mutex->handle);
    tizo_free(mutex);
}

TizoStatus tizo_mutex_acquire(TizoMutex* mutex, uint32_t timeout) {
    tizo_check(mutex);
    // A kernel mutex belongs to a task, so an interrupt handler cannot hold one; it gets an error
    // status, not a crash.
    if(in_isr()) return TizoStatusErrorISR;
    // A second take by the owner succeeds at once on a recursive mutex; on a normal one the owner
    // waits for itself until the timeout.
    BaseType_t ok = mutex->type == TizoMutexTypeRecursive ? xSemaphoreTakeRecursive(mutex->handle, timeout)
                                                           : xSemaphoreTake(mutex->handle, timeout);
    if(ok != pdPASS) return timeout ? TizoStatusErrorTimeout : TizoStatusErrorResource;
    tizo_event_loop_link_notify(&mutex->link, TizoEventLoopEventOut);
    return TizoStatusOk;
}

TizoStatus tizo_mutex_release(TizoMutex* mutex) {
    tizo_check(mutex);
    if(in_isr()) return TizoStatusErrorISR;
    // A recursive mutex taken three times needs three releases before another task can have it.
    // Its release by a task that is not the owner fails.
    BaseType_t ok = mutex->type == TizoMutexTypeRecursive ? xSemaphoreGiveRecursive(mutex->handle)
                                                           : xSemaphoreGive(mutex->handle);
    if(ok != pdPASS) return TizoStatusErrorResource;
    tizo_event_loop_link_notify(&mutex->link, TizoEventLoopEventIn);
    return TizoStatusOk;
}

TizoThreadId tizo_mutex_get_owner(TizoMutex* mutex) {
    tizo_check(mutex);
    // Null means nobody holds it. Unless the caller is the owner, the answer may be out of date as
    // soon as it is returned.
    return in_isr() ? xSemaphoreGetMutexHolderFromISR(mutex->handle) : xSemaphoreGetMutexHolder(mutex->handle);
}

TizoEventFlag* tizo_event_flag_alloc(void) {
    tizo_check(!in_isr());
    TizoEventFlag* f = new(tizo_malloc(sizeof(TizoEventFlag))) TizoEventFlag;
    f->handle = xEventGroupCreateStatic(&f->container);
    tizo_check(f->handle);
    return f;
}

void tizo_event_flag_free(TizoEventFlag* flag) {
    tizo_check(flag);
    tizo_check(!in_isr());
    check_unsubscribed(flag->link);
    vEventGroupDelete(flag->handle);
    tizo_free(flag);
}

uint32_t tizo_event_flag_set(TizoEventFlag* flag, uint32_t flags) {
    tizo_check(flag);
    tizo_check((flags & ~kEventFlagBits) == 0);
    uint32_t result;
    if(in_isr()) {
        BaseType_t woken = pdFALSE;
        // An interrupt cannot set the bits directly, so the work is queued to the timer task. The
        // flags returned are the ones asked for, not the group's value, and a full timer queue
        // gives TizoStatusErrorResource with nothing set.
        if(xTimerPendFunctionCallFromISR(event_flag_set_deferred, flag, flags, &woken) != pdPASS) {
            return (uint32_t)TizoStatusErrorResource;
        }
        portYIELD_FROM_ISR(woken);
        return flags;
    }
    {
        // One guard covers the set and the notification, so that a waiter released by the set does
        // not run between them and free the flag.
        TizoCriticalSection guard;
        result = xEventGroupSetBits(flag->handle, flags);
        if(result & flags) tizo_event_loop_link_notify(&flag->link, TizoEventLoopEventIn);
    }
    return result;
}

uint32_t tizo_event_flag_clear(TizoEventFlag* flag, uint32_t flags) {
    tizo_check(flag);
    tizo_check((flags & ~kEventFlagBits) == 0);
    if(in_isr()) {
        // The bits are read now but cleared later on the timer task, so the flags can still be
        // seen set after this returns.
        uint32_t before = xEventGroupGetBitsFromISR(flag->handle);
        if(xTimerPendFunctionCallFromISR(event_flag_clear_deferred, flag, flags, nullptr) != pdPASS) {
            return (uint32_t)TizoStatusErrorResource;
        }
        return before;
    }
    uint32_t before = xEventGroupClearBits(flag->handle, flags);
    if(before & flags) tizo_event_loop_link_notify(&flag->link, TizoEventLoopEventOut);
    return before;
}

uint32_t tizo_event_flag_get(TizoEventFlag* flag) {
    tizo_check(flag);
    return in_isr() ? xEventGroupGetBitsFromISR(flag->handle) : xEventGroupGetBits(flag->handle);
}

uint32_t tizo_event_flag_wait(TizoEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout) {
    tizo_check(flag);
    tizo_check(!in_isr());
    tizo_check((flags & ~kEventFlagBits) == 0 && flags != 0);
    // By default one of the flags is enough and the flags waited for are cleared on success; the
    // two options turn each of these round.
    bool all = options & TizoFlagWaitAll;
    bool clear = !(options & TizoFlagNoClear);
    uint32_t bits = xEventGroupWaitBits(flag->handle, flags, clear ? pdTRUE : pdFALSE, all ? pdTRUE : pdFALSE, timeout);
    // The kernel returns the bits on a timeout too, so success has to be worked out from them.
    // With only 0x1 set, waiting for all of 0x3 fails and waiting for any of it succeeds.
    bool met = all ? (bits & flags) == flags : (bits & flags) != 0;
    if(!met) return (uint32_t)(timeout == 0 ? TizoStatusErrorResource : TizoStatusErrorTimeout);
    tizo_event_loop_link_notify(&flag->link, TizoEventLoopEventOut);
    // The value dates from before any clearing and may include flags that were not waited for.
    return bits;
}

TizoStreamBuffer* tizo_stream_buffer_alloc(size_t size, size_t trigger_level) {
    tizo_check(size > 0);
    void* memory = tizo_malloc(sizeof(TizoStreamBuffer) + size + 1);
    TizoStreamBuffer* b = new(memory) TizoStreamBuffer;
    // The kernel also treats a trigger level of 0 as 1, so this copy agrees with the level it
    // uses.
    b->trigger_level = trigger_level ? trigger_level : 1;
    b->handle = xStreamBufferCreateStatic(size, trigger_level, b->storage, &b->container);
    tizo_check(b->handle);
    return b;
}

void tizo_stream_buffer_free(TizoStreamBuffer* buffer) {
    tizo_check(buffer);
    check_unsubscribed(buffer->link);
    vStreamBufferDelete(buffer->handle);
    tizo_free(buffer);
}

// Returns the bytes accepted, which may be fewer than length: with room for 10, a send of 16 that
// does not wait stores 10. The kernel's stream buffers expect one writer and one reader at a time.
size_t tizo_stream_buffer_send(TizoStreamBuffer* buffer, const void* data, size_t length, uint32_t timeout) {
    tizo_check(buffer);
    size_t sent;
    if(tizo_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        sent = xStreamBufferSendFromISR(buffer->handle, data, length, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        sent = xStreamBufferSend(buffer->handle, data, length, timeout);
    }
    // The loop is not told of bytes below the trigger level. With a level of 8 and no reads
    // between, a send of 5 stays quiet and a further 4 make 9 and notify.
    if(sent > 0 && xStreamBufferBytesAvailable(buffer->handle) >= buffer->trigger_level) {
        tizo_event_loop_link_notify(&buffer->link, TizoEventLoopEventIn);
    }
    return sent;
}

size_t tizo_stream_buffer_receive(TizoStreamBuffer* buffer, void* data, size_t length, uint32_t timeout) {
    tizo_check(buffer);
    size_t received;
    if(tizo_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        received = xStreamBufferReceiveFromISR(buffer->handle, data, length, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        // The wait applies to an empty buffer; bytes already there are returned at once, up to
        // length.
        received = xStreamBufferReceive(buffer->handle, data, length, timeout);
    }
    if(received > 0) tizo_event_loop_link_notify(&buffer->link, TizoEventLoopEventOut);
    return received;
}

size_t tizo_stream_buffer_bytes_available(TizoStreamBuffer* buffer) {
    tizo_check(buffer);
    return xStreamBufferBytesAvailable(buffer->handle);
}

size_t tizo_stream_buffer_spaces_available(TizoStreamBuffer* buffer) {
    tizo_check(buffer);
    return xStreamBufferSpacesAvailable(buffer->handle);
}

TizoStatus tizo_stream_buffer_reset(TizoStreamBuffer* buffer) {
    tizo_check(buffer);
    // The kernel refuses to reset a buffer that a task is blocked on; its contents then stay.
    if(xStreamBufferReset(buffer->handle) != pdPASS) return TizoStatusError;
    tizo_event_loop_link_notify(&buffer->link, TizoEventLoopEventOut);
    return TizoStatusOk;
}

TizoTimer* tizo_timer_alloc(TizoTimerCallback callback, TizoTimerType type, void* context) {
    tizo_check(!tizo_kernel_is_irq_or_masked());
    tizo_check(callback);
    tizo_check(type == TizoTimerTypeOnce || type == TizoTimerTypePeriodic);
    TizoTimer* t = new(tizo_malloc(sizeof(TizoTimer))) TizoTimer;
    t->callback = callback;
    t->context = context;
    /* Dormant until started; the period given here is replaced by the first start. */
    t->handle = xTimerCreateStatic(
        nullptr, 1, type == TizoTimerTypePeriodic ? pdTRUE : pdFALSE, t, timer_trampoline, &t->container);
    tizo_check(t->handle);
    return t;
}

void tizo_timer_free(TizoTimer* timer) {
    tizo_check(timer);
    tizo_check(!tizo_kernel_is_irq_or_masked());
    // The delete is only queued to the timer task. The flush waits until that command and a
    // callback under way are finished, and only then may the memory go. A timer callback must not
    // call this: it would wait for the very task it runs on.
    tizo_check(xTimerDelete(timer->handle, portMAX_DELAY) == pdPASS);
    tizo_timer_flush();
    tizo_free(timer);
}

TizoStatus tizo_timer_start(TizoTimer* timer, uint32_t ticks) {
    tizo_check(timer);
    tizo_check(ticks < TizoWaitForever);
    /* The kernel refuses a period of 0; the nearest meaning is the next tick. */
    if(ticks == 0) ticks = 1;
    // Changing the period also starts a dormant timer and restarts a running one from now. With no
    // wait, a full timer command queue gives TizoStatusErrorResource.
    BaseType_t ok = xTimerChangePeriod(timer->handle, ticks, 0);
    return ok == pdPASS ? TizoStatusOk : TizoStatusErrorResource;
}

void tizo_timer_stop(TizoTimer* timer) {
    tizo_check(timer);
    uint32_t wait = tizo_kernel_is_irq_or_masked() ? 0 : portMAX_DELAY;
    // The stop is a queued command, so a callback may still be running when this returns;
    // tizo_timer_flush waits for it.
    tizo_check(xTimerStop(timer->handle, wait) == pdPASS);
}

void tizo_timer_flush(void) {
    tizo_check(!tizo_kernel_is_irq_or_masked());
    StaticSemaphore_t storage;
    SemaphoreHandle_t done = xSemaphoreCreateBinaryStatic(&storage);
    // The timer task handles its queue in order, so once the marker has run, everything queued
    // before it is done.
    tizo_check(xTimerPendFunctionCall(flush_marker, done, 0, portMAX_DELAY) == pdPASS);
    // The semaphore lives on this stack, so the wait has no limit: returning early would leave the
    // marker with a dangling handle.
    xSemaphoreTake(done, portMAX_DELAY);
    vSemaphoreDelete(done);
}

} // extern "C"
