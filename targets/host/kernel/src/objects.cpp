/* Event groups, stream buffers and task notifications. */
#include <algorithm>
#include <cstring>

#include "event_groups.h"
#include "kernel_i.h"
#include "stream_buffer.h"
#include "timers.h"

namespace hk {

namespace {

// Lets tasks signal each other through flag bits, byte rings and notification slots in the task
// control block. After creation this state is changed under the kernel lock, so nothing can slip
// in between a failed test and the block that follows it. A waiting call blocks on an address
// within the object or its own control block, and calls enter again on waking so that a stopping
// kernel can end the task there. The signalling side changes the state, readies the waiters it
// satisfies and then reaches a preempt point; interrupt variants do not block.
constexpr uint32_t kGroupMagic = 0x45564752u;
constexpr uint32_t kStreamMagic = 0x53545242u;

struct Group {
    uint32_t magic;
    EventBits_t bits;
};
static_assert(sizeof(Group) <= sizeof(StaticEventGroup_t), "StaticEventGroup_t too small");

// Ring of bytes in the caller's storage. Equal head and tail mean empty, so one slot stays unused
// to tell a full ring from an empty one. The addresses of send_side and receive_side serve as wait
// objects; their contents carry nothing.
struct Stream {
    uint32_t magic;
    uint8_t* storage;
    size_t length; /* storage size: one more than the data that fits */
    size_t trigger;
    size_t head;
    size_t tail;
    char send_side;
    char receive_side;
};
static_assert(sizeof(Stream) <= sizeof(StaticStreamBuffer_t), "StaticStreamBuffer_t too small");

Group* as_group(EventGroupHandle_t handle) {
    Group* g = reinterpret_cast<Group*>(handle);
    HK_ASSERT(g && g->magic == kGroupMagic);
    return g;
}

Stream* as_stream(StreamBufferHandle_t handle) {
    Stream* s = reinterpret_cast<Stream*>(handle);
    HK_ASSERT(s && s->magic == kStreamMagic);
    return s;
}

// With value 0x5 and wanted 0x6, the any test passes on bit 0x4 while the all test fails because
// 0x2 is missing.
bool group_satisfied(EventBits_t value, EventBits_t wanted, bool all) {
    return all ? (value & wanted) == wanted : (value & wanted) != 0;
}

// Readies the waiters whose condition now holds, highest priority first and then longest waiting.
// The caller holds the kernel lock. The returned value already lacks the bits that woken waiters
// asked to have cleared, so it may miss bits that were just set.
EventBits_t group_set_locked(Group* g, EventBits_t bits) {
    g->bits |= bits;
    EventBits_t clear = 0;
    std::vector<Tcb*> waiters;
    for(Tcb* t : kernel().tasks) {
        if(t->state == TaskState::Blocked && t->wait_object == g) waiters.push_back(t);
    }
    std::sort(waiters.begin(), waiters.end(), [](Tcb* a, Tcb* b) {
        return a->priority != b->priority ? a->priority > b->priority : a->wait_seq < b->wait_seq;
    });
    for(Tcb* t : waiters) {
        if(!group_satisfied(g->bits, t->group_bits, t->group_all)) continue;
        // Clears are gathered and applied after the loop, so that one waiter cannot hide a bit
        // from the next. If two tasks wait for 0x1 and the first clears on exit, both still wake.
        if(t->group_clear) clear |= t->group_bits;
        // The waiter gets the value from before the clearing, since by the time it runs the
        // group's bits may have changed again.
        t->group_result = g->bits;
        make_ready(t, false);
    }
    g->bits &= ~clear;
    return g->bits;
}

void group_set_deferred(void* group, uint32_t bits) {
    xEventGroupSetBits(static_cast<EventGroupHandle_t>(group), bits);
}

size_t stream_used(const Stream* s) {
    // Adding length first keeps the unsigned subtraction from wrapping below zero: with length 5,
    // head 4 and tail 1 it gives (1 + 5 - 4) % 5 = 2 bytes.
    return (s->tail + s->length - s->head) % s->length;
}

size_t stream_free(const Stream* s) {
    return s->length - 1 - stream_used(s);
}

size_t stream_write(Stream* s, const uint8_t* data, size_t length) {
    // Input that does not fit is cut off rather than overwriting unread bytes; the return value
    // tells the caller how much was stored.
    size_t n = std::min(length, stream_free(s));
    for(size_t i = 0; i < n; i++) {
        s->storage[s->tail] = data[i];
        s->tail = (s->tail + 1) % s->length;
    }
    return n;
}

size_t stream_read(Stream* s, uint8_t* data, size_t length) {
    size_t n = std::min(length, stream_used(s));
    for(size_t i = 0; i < n; i++) {
        data[i] = s->storage[s->head];
        s->head = (s->head + 1) % s->length;
    }
    return n;
}

// Applies one notification under the kernel lock and returns the task it readied, or null. A
// slot's state is 0 when idle, 1 while its task waits and 2 when a notification is pending. The
// previous value is reported before the action, even when the action is then refused.
Tcb* notify_locked(
    Tcb* t, UBaseType_t index, uint32_t value, eNotifyAction action, uint32_t* previous, BaseType_t* result) {
    HK_ASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    if(previous) *previous = t->notify_value[index];
    uint8_t old_state = t->notify_state[index];
    *result = pdPASS;
    switch(action) {
    case eNoAction: break;
    case eSetBits: t->notify_value[index] |= value; break;
    case eIncrement: t->notify_value[index]++; break;
    case eSetValueWithOverwrite: t->notify_value[index] = value; break;
    case eSetValueWithoutOverwrite:
        // An unread notification is kept: value and state stay as they are, and this is the one
        // action that can report pdFAIL.
        if(old_state == 2) {
            *result = pdFAIL;
            return nullptr;
        }
        t->notify_value[index] = value;
        break;
    }
    t->notify_state[index] = 2; /* received */
    // State 1 alone does not prove that the task still sleeps: its wait may have timed out without
    // it having run yet. Then the notification is just stored, and the task finds it when it
    // resumes.
    if(old_state == 1 && t->state == TaskState::Blocked && t->wait_object == &t->notify_state[index]) {
        make_ready(t, false);
        return t;
    }
    return nullptr;
}

} // namespace

} // namespace hk

using namespace hk;

extern "C" {

EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t* buffer) {
    HK_ASSERT(buffer);
    // The group is built in place in the caller's buffer, and the handle is that buffer's address,
    // so the buffer must outlive all use of the handle.
    Group* g = new(buffer) Group{kGroupMagic, 0};
    return reinterpret_cast<EventGroupHandle_t>(g);
}

void vEventGroupDelete(EventGroupHandle_t handle) {
    Lock lock(kernel().m);
    Group* g = as_group(handle);
    /* Waiters are released with the bits they have, as the real kernel does. */
    for(Tcb* t : kernel().tasks) {
        if(t->state == TaskState::Blocked && t->wait_object == g) {
            t->group_result = g->bits;
            make_ready(t, false);
        }
    }
    // Later calls with this handle fail the check in as_group. The waiters released above return
    // their stored group_result without touching the group again.
    g->magic = 0;
    preempt_point(lock);
}

EventBits_t xEventGroupSetBits(EventGroupHandle_t handle, EventBits_t bits) {
    HK_ASSERT((bits & ~eventGROUP_USABLE_BITS) == 0);
    Lock lock(kernel().m);
    enter(lock);
    EventBits_t result = group_set_locked(as_group(handle), bits);
    preempt_point(lock);
    return result;
}

EventBits_t xEventGroupClearBits(EventGroupHandle_t handle, EventBits_t bits) {
    HK_ASSERT((bits & ~eventGROUP_USABLE_BITS) == 0);
    Lock lock(kernel().m);
    Group* g = as_group(handle);
    EventBits_t before = g->bits;
    // Clearing bits cannot satisfy a waiter, as waits are for set bits, so nobody is readied and
    // no preempt point is needed.
    g->bits &= ~bits;
    return before;
}

BaseType_t xEventGroupSetBitsFromISR(EventGroupHandle_t handle, EventBits_t bits, BaseType_t* woken) {
    HK_ASSERT((bits & ~eventGROUP_USABLE_BITS) == 0);
    // The work is handed to the timer task, so the bits are not yet set when this returns. The
    // result says whether the request was accepted.
    return xTimerPendFunctionCallFromISR(group_set_deferred, handle, bits, woken);
}

EventBits_t xEventGroupGetBits(EventGroupHandle_t handle) {
    Lock lock(kernel().m);
    return as_group(handle)->bits;
}

EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t handle) {
    return xEventGroupGetBits(handle);
}

EventBits_t xEventGroupWaitBits(
    EventGroupHandle_t handle, EventBits_t bits, BaseType_t clear_on_exit, BaseType_t wait_for_all, TickType_t ticks) {
    HK_ASSERT(bits != 0 && (bits & ~eventGROUP_USABLE_BITS) == 0);
    Lock lock(kernel().m);
    enter(lock);
    Group* g = as_group(handle);
    if(group_satisfied(g->bits, bits, wait_for_all)) {
        // The value is taken before the clear, so the caller sees what satisfied it: with bits
        // 0x3, waiting for 0x1 with clear_on_exit returns 0x3 and leaves 0x2.
        EventBits_t value = g->bits;
        if(clear_on_exit) g->bits &= ~bits;
        return value;
    }
    if(ticks == 0) return g->bits;
    Tcb* self = self_tcb();
    HK_ASSERT(self);
    // The condition must be in the control block before blocking, because group_set_locked
    // evaluates it on behalf of the sleeping task.
    self->group_bits = bits;
    self->group_all = wait_for_all;
    self->group_clear = clear_on_exit;
    if(block_current(lock, g, ticks)) {
        enter(lock);
        return self->group_result;
    }
    enter(lock);
    // Timed out, but bits may have been set between the time-out and this task running again, so
    // the condition is tested once more. The caller must check the returned bits to tell success
    // from a time-out.
    EventBits_t value = g->bits;
    if(group_satisfied(value, bits, wait_for_all) && clear_on_exit) g->bits &= ~bits;
    return value;
}

StreamBufferHandle_t xStreamBufferCreateStatic(
    size_t size, size_t trigger, uint8_t* storage, StaticStreamBuffer_t* buffer) {
    HK_ASSERT(size > 0 && storage && buffer && trigger <= size);
    Stream* s = new(buffer) Stream{};
    s->magic = kStreamMagic;
    s->storage = storage;
    // One slot stays empty, so storage must provide size + 1 bytes for size bytes of data.
    s->length = size + 1;
    // A trigger of 0 is treated as 1, the smallest amount that can end a reader's wait.
    s->trigger = trigger == 0 ? 1 : trigger;
    return reinterpret_cast<StreamBufferHandle_t>(s);
}

void vStreamBufferDelete(StreamBufferHandle_t handle) {
    Lock lock(kernel().m);
    Stream* s = as_stream(handle);
    // A task still blocked on either side would go on using the stream after waking, so deletion
    // requires that there is none.
    HK_ASSERT(!has_waiter(&s->send_side) && !has_waiter(&s->receive_side));
    s->magic = 0;
}

size_t xStreamBufferSend(StreamBufferHandle_t handle, const void* data, size_t length, TickType_t ticks) {
    HK_ASSERT(data || length == 0);
    Lock lock(kernel().m);
    enter(lock);
    Stream* s = as_stream(handle);
    /* Waits until the whole message fits, then writes what fits. */
    if(ticks != 0) {
        // The start is read once, so repeated wake-ups share a single time-out instead of
        // beginning a new one each round.
        uint64_t start = tick64_locked();
        while(stream_free(s) < length) {
            TickType_t remaining;
            if(!remaining_ticks(start, ticks, &remaining)) break;
            // One blocked writer at a time is allowed; a second one fails the check.
            HK_ASSERT(!has_waiter(&s->send_side));
            block_current(lock, &s->send_side, remaining);
            enter(lock);
        }
    }
    // After a time-out, or with no waiting, a part may be written: with 3 bytes free, sending 6
    // stores 3 and returns 3.
    size_t written = stream_write(s, static_cast<const uint8_t*>(data), length);
    // The reader sleeps on until the trigger level is reached. With trigger 4, storing 3 bytes
    // wakes nobody, and 2 more make 5 and wake it.
    if(written && stream_used(s) >= s->trigger) wake_one(&s->receive_side);
    preempt_point(lock);
    return written;
}

size_t xStreamBufferSendFromISR(StreamBufferHandle_t handle, const void* data, size_t length, BaseType_t* woken) {
    Lock lock(kernel().m);
    Stream* s = as_stream(handle);
    size_t written = stream_write(s, static_cast<const uint8_t*>(data), length);
    if(written && stream_used(s) >= s->trigger) {
        Tcb* t = wake_one(&s->receive_side);
        // The flag is raised but never lowered, so the caller must set it to pdFALSE beforehand.
        // Before a first task is current there is nothing to compare with.
        if(t && woken && kernel().current && t->priority > kernel().current->priority) *woken = pdTRUE;
    }
    return written;
}

size_t xStreamBufferReceive(StreamBufferHandle_t handle, void* data, size_t length, TickType_t ticks) {
    Lock lock(kernel().m);
    enter(lock);
    Stream* s = as_stream(handle);
    // Bytes already present are returned at once, even below the trigger level; the trigger
    // matters to a reader that had to block.
    if(ticks != 0 && stream_used(s) == 0) {
        uint64_t start = tick64_locked();
        /* Wakes when the writer has stored at least the trigger level, or at the time-out. */
        while(stream_used(s) == 0) {
            TickType_t remaining;
            if(!remaining_ticks(start, ticks, &remaining)) break;
            HK_ASSERT(!has_waiter(&s->receive_side));
            if(!block_current(lock, &s->receive_side, remaining)) {
                enter(lock);
                // On a time-out the read below still takes whatever has arrived, which may be less
                // than the trigger level.
                break;
            }
            enter(lock);
        }
    }
    size_t read = stream_read(s, static_cast<uint8_t*>(data), length);
    // Any freed space wakes the writer, which checks again whether its whole message fits and
    // otherwise goes back to waiting.
    if(read) wake_one(&s->send_side);
    preempt_point(lock);
    return read;
}

size_t xStreamBufferReceiveFromISR(StreamBufferHandle_t handle, void* data, size_t length, BaseType_t* woken) {
    Lock lock(kernel().m);
    Stream* s = as_stream(handle);
    size_t read = stream_read(s, static_cast<uint8_t*>(data), length);
    if(read) {
        Tcb* t = wake_one(&s->send_side);
        if(t && woken && kernel().current && t->priority > kernel().current->priority) *woken = pdTRUE;
    }
    return read;
}

size_t xStreamBufferBytesAvailable(StreamBufferHandle_t handle) {
    Lock lock(kernel().m);
    return stream_used(as_stream(handle));
}

size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t handle) {
    Lock lock(kernel().m);
    return stream_free(as_stream(handle));
}

BaseType_t xStreamBufferReset(StreamBufferHandle_t handle) {
    Lock lock(kernel().m);
    Stream* s = as_stream(handle);
    // Refused while a task is blocked on either side. Otherwise the unread bytes are dropped by
    // moving the indices; the trigger level stays.
    if(has_waiter(&s->send_side) || has_waiter(&s->receive_side)) return pdFAIL;
    s->head = s->tail = 0;
    return pdPASS;
}

BaseType_t xTaskGenericNotify(
    TaskHandle_t handle, UBaseType_t index, uint32_t value, eNotifyAction action, uint32_t* previous) {
    Lock lock(kernel().m);
    enter(lock);
    Tcb* t = reinterpret_cast<Tcb*>(handle);
    HK_ASSERT(t && t->magic == kTcbMagic);
    BaseType_t result;
    notify_locked(t, index, value, action, previous, &result);
    preempt_point(lock);
    return result;
}

BaseType_t xTaskGenericNotifyFromISR(
    TaskHandle_t handle, UBaseType_t index, uint32_t value, eNotifyAction action, uint32_t* previous, BaseType_t* woken) {
    Lock lock(kernel().m);
    Tcb* t = reinterpret_cast<Tcb*>(handle);
    HK_ASSERT(t && t->magic == kTcbMagic);
    BaseType_t result;
    Tcb* readied = notify_locked(t, index, value, action, previous, &result);
    if(readied && woken && kernel().current && readied->priority > kernel().current->priority) *woken = pdTRUE;
    return result;
}

BaseType_t xTaskGenericNotifyWait(
    UBaseType_t index, uint32_t clear_on_entry, uint32_t clear_on_exit, uint32_t* value, TickType_t ticks) {
    HK_ASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    Lock lock(kernel().m);
    enter(lock);
    Tcb* self = self_tcb();
    HK_ASSERT(self);
    // With a notification already pending, the wait is skipped and clear_on_entry is not applied,
    // so the pending value arrives intact.
    if(self->notify_state[index] != 2) {
        self->notify_value[index] &= ~clear_on_entry;
        self->notify_state[index] = 1; /* waiting */
        if(ticks != 0) {
            block_current(lock, &self->notify_state[index], ticks);
            enter(lock);
        }
    }
    // The value is handed out before clear_on_exit takes effect, and also when the wait failed.
    if(value) *value = self->notify_value[index];
    BaseType_t result = pdFALSE;
    // The state decides, not the result of block_current, so a notification that came after the
    // time-out but before this task ran still counts.
    if(self->notify_state[index] == 2) {
        self->notify_value[index] &= ~clear_on_exit;
        result = pdTRUE;
    }
    // Also ends the waiting state after a time-out, so the slot does not look waited on later.
    self->notify_state[index] = 0;
    return result;
}

BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t handle, UBaseType_t index) {
    HK_ASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    Lock lock(kernel().m);
    Tcb* t = handle ? reinterpret_cast<Tcb*>(handle) : self_tcb();
    HK_ASSERT(t && t->magic == kTcbMagic);
    // Just a pending notification can be withdrawn; a waiting state is left alone, and the value
    // is kept in either case.
    if(t->notify_state[index] != 2) return pdFAIL;
    t->notify_state[index] = 0;
    return pdPASS;
}

uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t handle, UBaseType_t index, uint32_t bits) {
    HK_ASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    Lock lock(kernel().m);
    Tcb* t = handle ? reinterpret_cast<Tcb*>(handle) : self_tcb();
    HK_ASSERT(t && t->magic == kTcbMagic);
    uint32_t before = t->notify_value[index];
    // The pending state is untouched. Passing 0 for bits simply reads the value.
    t->notify_value[index] &= ~bits;
    return before;
}

} // extern "C"
