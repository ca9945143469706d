/* Software timers and pended calls, run by the timer task "TimersSrv". Commands reach it through
 * its queue; only the timer task touches the list of active timers. */
#include <algorithm>
#include <vector>

#include "kernel_i.h"
#include "queue.h"
#include "timers.h"

namespace hk {

namespace {

constexpr uint32_t kTimerMagic = 0x544D5252u;

struct Timer {
    // Equal to kTimerMagic from xTimerCreateStatic until the timer task handles Delete, which
    // zeroes it; as_timer asserts on it to catch handles that are not live timers.
    uint32_t magic;
    const char* name;
    TickType_t period;
    bool auto_reload;
    bool active; /* read by other tasks under the kernel lock */
    void* id;
    TimerCallbackFunction_t callback;
    // Kept in 64 bits so that the list stays in order when the TickType_t count wraps.
    uint64_t expiry; /* tick */
};
// xTimerCreateStatic builds the Timer inside the caller's StaticTimer_t, so it has to fit there.
static_assert(sizeof(Timer) <= sizeof(StaticTimer_t), "StaticTimer_t too small");

enum class Command : uint8_t { Start, Stop, ChangePeriod, Delete, Pend };

struct Message {
    Command command;
    Timer* timer;
    uint64_t tick; /* when the command was given */
    TickType_t value;
    PendedFunction_t function;
    void* parameter1;
    uint32_t parameter2;
};

struct TimerState {
    StaticQueue_t queue_buffer;
    uint8_t storage[configTIMER_QUEUE_LENGTH * sizeof(Message)];
    QueueHandle_t queue = nullptr;
    std::vector<Timer*> active; /* ordered by expiry; timer task only */
    TaskHandle_t task = nullptr;
};

// Held by pointer and not deleted here, so no static destructor takes the list apart at process
// exit.
TimerState* g_timers = new TimerState();

Timer* as_timer(TimerHandle_t handle) {
    Timer* t = reinterpret_cast<Timer*>(handle);
    HK_ASSERT(t && t->magic == kTimerMagic);
    return t;
}

void set_active(Timer* t, bool active) {
    Lock lock(kernel().m);
    t->active = active;
}

// Serves new and already listed timers alike: the old entry goes first, found by pointer because
// its expiry has already changed and its place may be wrong. upper_bound then puts the timer
// behind those with the same expiry, so equal deadlines fire in the order they were inserted.
void insert(Timer* t) {
    auto& list = g_timers->active;
    std::erase(list, t);
    auto it = std::upper_bound(list.begin(), list.end(), t, [](Timer* a, Timer* b) { return a->expiry < b->expiry; });
    list.insert(it, t);
}

uint64_t now_tick() {
    Lock lock(kernel().m);
    return tick64_locked();
}

// An auto-reload timer advances from its old expiry, not from now, so late handling causes no
// drift and missed periods are made up. With period 10, expiry 10 and the tick at 35, the callback
// runs three times and the expiry ends at 40. The state is updated before the callback, so a
// one-shot timer already reads as inactive inside it.
void process_expired() {
    auto& list = g_timers->active;
    while(!list.empty() && list.front()->expiry <= now_tick()) {
        Timer* t = list.front();
        list.erase(list.begin());
        if(t->auto_reload) {
            t->expiry += t->period;
            insert(t);
        } else {
            set_active(t, false);
        }
        t->callback(reinterpret_cast<TimerHandle_t>(t));
    }
}

void handle(const Message& m) {
    Timer* t = m.timer;
    switch(m.command) {
    case Command::Start:
        // Counted from when the command was given, so time spent in the queue is not added: given
        // at tick 100 with period 10 and handled at 103, the timer still expires at 110.
        t->expiry = m.tick + t->period;
        set_active(t, true);
        insert(t);
        break;
    case Command::ChangePeriod:
        t->period = m.value;
        // Unlike Start, the new period counts from the handling of the command, and it also starts
        // a timer that was inactive.
        t->expiry = now_tick() + t->period;
        set_active(t, true);
        insert(t);
        break;
    case Command::Stop:
        std::erase(g_timers->active, t);
        set_active(t, false);
        break;
    case Command::Delete:
        std::erase(g_timers->active, t);
        set_active(t, false);
        t->magic = 0;
        break;
    // Runs on the timer task itself, so a function that blocks holds up the timers and the
    // commands behind it.
    case Command::Pend: m.function(m.parameter1, m.parameter2); break;
    }
}

void timer_task_main(void*) {
    for(;;) {
        process_expired();
        TickType_t wait = portMAX_DELAY;
        if(!g_timers->active.empty()) {
            uint64_t now = now_tick();
            uint64_t next = g_timers->active.front()->expiry;
            // Sleeps until the next expiry, for example 15 ticks when now is 10 and next is 25.
            // The cap stays one below portMAX_DELAY, which would mean waiting without limit.
            wait = next > now ? (TickType_t)std::min<uint64_t>(next - now, portMAX_DELAY - 1) : 0;
        }
        Message m;
        // The front timer came due after process_expired looked; go round and fire it before
        // waiting on the queue.
        if(wait == 0) continue;
        if(xQueueReceive(g_timers->queue, &m, wait) == pdPASS) {
            // Empties the queue before expiries are looked at again, so a Start and a Stop queued
            // together leave no callback between them.
            handle(m);
            while(xQueueReceive(g_timers->queue, &m, 0) == pdPASS) handle(m);
        }
    }
}

// Stamps the tick before any wait for queue space, so a blocked sender does not shift a Start. The
// result tells whether the command was queued, not whether the timer task has carried it out.
BaseType_t post(Message m, TickType_t ticks) {
    HK_ASSERT(g_timers->queue); /* host_kernel_configure comes first */
    {
        Lock lock(kernel().m);
        m.tick = tick64_locked();
    }
    if(in_isr()) {
        return xQueueSendToBackFromISR(g_timers->queue, &m, nullptr);
    }
    /* Before the scheduler starts and inside critical sections nobody may wait. */
    if(!is_task_context() || irq_masked_by_me() || xTaskGetSchedulerState() != taskSCHEDULER_RUNNING) ticks = 0;
    return xQueueSendToBack(g_timers->queue, &m, ticks);
}

} // namespace

// Forgets the timers of an earlier run and builds the queue anew in the same storage. It has to
// precede timers_create_task, whose task reads the queue.
void timers_reset() {
    g_timers->active.clear();
    g_timers->task = nullptr;
    g_timers->queue = xQueueCreateStatic(
        configTIMER_QUEUE_LENGTH, sizeof(Message), g_timers->storage, &g_timers->queue_buffer);
}

void timers_create_task() {
    StaticTask_t* tcb;
    StackType_t* stack;
    uint32_t words;
    vApplicationGetTimerTaskMemory(&tcb, &stack, &words);
    g_timers->task =
        xTaskCreateStatic(timer_task_main, "TimersSrv", words, nullptr, configTIMER_TASK_PRIORITY, stack, tcb);
}

} // namespace hk

using namespace hk;

extern "C" {

TimerHandle_t xTimerCreateStatic(
    const char* name,
    TickType_t period,
    UBaseType_t auto_reload,
    void* timer_id,
    TimerCallbackFunction_t callback,
    StaticTimer_t* buffer) {
    // A period of 0 would keep an auto-reload timer's expiry in the past and process_expired would
    // loop without end.
    HK_ASSERT(buffer && callback && period > 0);
    Timer* t = new(buffer) Timer{};
    t->magic = kTimerMagic;
    t->name = name;
    t->period = period;
    t->auto_reload = auto_reload != 0;
    t->id = timer_id;
    t->callback = callback;
    return reinterpret_cast<TimerHandle_t>(t);
}

void* pvTimerGetTimerID(TimerHandle_t timer) {
    return as_timer(timer)->id;
}

BaseType_t xTimerStart(TimerHandle_t timer, TickType_t ticks) {
    return post({Command::Start, as_timer(timer), 0, 0, nullptr, nullptr, 0}, ticks);
}

BaseType_t xTimerStop(TimerHandle_t timer, TickType_t ticks) {
    return post({Command::Stop, as_timer(timer), 0, 0, nullptr, nullptr, 0}, ticks);
}

BaseType_t xTimerChangePeriod(TimerHandle_t timer, TickType_t period, TickType_t ticks) {
    HK_ASSERT(period > 0);
    return post({Command::ChangePeriod, as_timer(timer), 0, period, nullptr, nullptr, 0}, ticks);
}

// The buffer must stay valid until the timer task has handled the command, since that is when the
// timer leaves the list.
BaseType_t xTimerDelete(TimerHandle_t timer, TickType_t ticks) {
    return post({Command::Delete, as_timer(timer), 0, 0, nullptr, nullptr, 0}, ticks);
}

// Shows the state as of the last command handled: after xTimerStart it stays pdFALSE until the
// timer task has run.
BaseType_t xTimerIsTimerActive(TimerHandle_t timer) {
    Timer* t = as_timer(timer);
    Lock lock(kernel().m);
    return t->active ? pdTRUE : pdFALSE;
}

BaseType_t xTimerPendFunctionCall(PendedFunction_t function, void* parameter1, uint32_t parameter2, TickType_t ticks) {
    HK_ASSERT(function);
    return post({Command::Pend, nullptr, 0, 0, function, parameter1, parameter2}, ticks);
}

BaseType_t xTimerPendFunctionCallFromISR(
    PendedFunction_t function, void* parameter1, uint32_t parameter2, BaseType_t* woken) {
    HK_ASSERT(function);
    Message m{Command::Pend, nullptr, 0, 0, function, parameter1, parameter2};
    {
        Lock lock(kernel().m);
        m.tick = tick64_locked();
    }
    return xQueueSendToBackFromISR(g_timers->queue, &m, woken);
}

TaskHandle_t xTimerGetTimerDaemonTaskHandle(void) {
    return g_timers->task;
}

} // extern "C"
