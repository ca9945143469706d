/* What the one-task-at-a-time kernel costs on real time, each beside the same exchange between
 * two plain threads: task switches through a queue, and the event loop's dispatch of items from
 * a producer. The dispatch is compared like for like: producer and consumer at the same
 * priority (plain threads have none), and a queue one item deep on both sides, so every item
 * is one hand-off from producer to consumer and back. The two sides of each figure take turns
 * over several rounds; the ratio is the median of the rounds' ratios, with its spread, since
 * the host's load moves any one round. */
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <tizo.h>
#include <tizo_test.h>

#include "bench_checks.h"
#include "bench_rounds.h"

namespace {

/* Exchanges per measurement. */
const int kRounds = bench_size(20000, 2000);

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Lives on the stack of the thread that starts B, which reaches both queues through it, so it must
// outlast B.
struct PingPong {
    TizoMessageQueue* to_b;
    TizoMessageQueue* to_a;
};

// Bounces one value between this thread and B. Each round is two hand-offs, there and back, hence
// the factor 2: 20000 rounds in 0.5 s give 80000 switches per second. The result stays 0 if the
// run ends before the loop does.
double kernel_switches_per_second() {
    double rate = 0;
    TizoTestOptions options;
    options.virtual_time = false;
    options.timeout_ms = 120000;
    tizo_test_run(
        [&] {
            PingPong p{tizo_message_queue_alloc(1, sizeof(int)), tizo_message_queue_alloc(1, sizeof(int))};
            TizoThread* b = tizo_thread_alloc_ex(
                "B",
                2048,
                [](void* ctx) -> int32_t {
                    auto* pp = static_cast<PingPong*>(ctx);
                    // Must make as many passes as the loop on the other side: both wait without a
                    // limit, so with unequal counts one side would never return.
                    for(int i = 0; i < kRounds; i++) {
                        int v;
                        tizo_message_queue_get(pp->to_b, &v, TizoWaitForever);
                        tizo_message_queue_put(pp->to_a, &v, TizoWaitForever);
                    }
                    return 0;
                },
                &p);
            // B starts ahead of the clock and finds its queue empty, so creating it isn't counted
            // and no exchange can happen early.
            tizo_thread_start(b);
            auto start = Clock::now();
            for(int i = 0; i < kRounds; i++) {
                int v = i;
                tizo_message_queue_put(p.to_b, &v, TizoWaitForever);
                tizo_message_queue_get(p.to_a, &v, TizoWaitForever);
            }
            // Taken before the join and the frees, so that the teardown isn't timed.
            rate = 2.0 * kRounds / seconds_since(start);
            tizo_thread_join(b);
            tizo_thread_free(b);
            // Only after the join, since B may still be inside its last put until then.
            tizo_message_queue_free(p.to_b);
            tizo_message_queue_free(p.to_a);
        },
        options);
    return rate;
}

// The same exchange with a mutex and a flag: setting turn to 1 stands for the put to B, setting it
// back to 0 for the answer. No wake-up can be lost, because the flag changes under the mutex and
// each wait checks it before sleeping; B may reach its first wait after A has already set it.
double pthread_switches_per_second() {
    std::mutex m;
    std::condition_variable cv;
    int turn = 0; /* 0: A's turn, 1: B's */
    std::thread b([&] {
        for(int i = 0; i < kRounds; i++) {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return turn == 1; });
            turn = 0;
            cv.notify_all();
        }
    });
    auto start = Clock::now();
    for(int i = 0; i < kRounds; i++) {
        std::unique_lock<std::mutex> lock(m);
        turn = 1;
        cv.notify_all();
        // The wait releases the mutex, and only then can B, already notified, go on.
        cv.wait(lock, [&] { return turn == 0; });
    }
    double rate = 2.0 * kRounds / seconds_since(start);
    b.join();
    return rate;
}

// Shared by the producer, which uses only the queue, and the loop's callback, which alone changes
// the count and needs the loop to stop it.
struct Dispatch {
    TizoEventLoop* loop;
    TizoMessageQueue* queue;
    int received = 0;
};

// The producer fills the queue, the loop calls the callback for the waiting item, and the callback
// takes it out, which lets the producer put the next. Each item counts once, so the rate has no
// factor 2 here.
double event_loop_dispatch_per_second() {
    double rate = 0;
    TizoTestOptions options;
    options.virtual_time = false;
    options.timeout_ms = 120000;
    tizo_test_run(
        [&] {
            Dispatch d;
            d.loop = tizo_event_loop_alloc();
            d.queue = tizo_message_queue_alloc(1, sizeof(int));
            tizo_event_loop_subscribe_message_queue(
                d.loop,
                d.queue,
                TizoEventLoopEventIn,
                [](void* object, void* ctx) {
                    auto* dd = static_cast<Dispatch*>(ctx);
                    int v;
                    // No wait is needed: the callback runs because an item is there, and nobody
                    // else takes from this queue.
                    tizo_message_queue_get(static_cast<TizoMessageQueue*>(object), &v, 0);
                    // The last item ends tizo_event_loop_run below. The count must equal the
                    // producer's, or the loop would go on waiting for items that never come.
                    if(++dd->received == kRounds) tizo_event_loop_stop(dd->loop);
                },
                &d);
            TizoThread* producer = tizo_thread_alloc_ex(
                "Producer",
                2048,
                [](void* ctx) -> int32_t {
                    auto* dd = static_cast<Dispatch*>(ctx);
                    for(int i = 0; i < kRounds; i++) tizo_message_queue_put(dd->queue, &i, TizoWaitForever);
                    return 0;
                },
                &d);
            tizo_thread_set_priority(producer, (TizoThreadPriority)options.priority);
            // The clock starts first because items can flow as soon as the producer runs.
            auto start = Clock::now();
            tizo_thread_start(producer);
            tizo_event_loop_run(d.loop);
            rate = kRounds / seconds_since(start);
            tizo_thread_join(producer);
            tizo_thread_free(producer);
            // The producer is joined by now, so nothing puts any more; the queue is then detached
            // from the loop before either is freed.
            tizo_event_loop_unsubscribe(d.loop, d.queue);
            tizo_event_loop_free(d.loop);
            tizo_message_queue_free(d.queue);
        },
        options);
    return rate;
}

// The producer waits for an empty deque before each push, which makes it a queue one item deep.
// Both sides share one condition variable, and each checks its own condition again after every
// wake-up.
double pthread_dispatch_per_second() {
    std::mutex m;
    std::condition_variable cv;
    std::deque<int> queue;
    std::thread producer([&] {
        for(int i = 0; i < kRounds; i++) {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return queue.empty(); });
            queue.push_back(i);
            cv.notify_all();
        }
    });
    auto start = Clock::now();
    for(int received = 0; received < kRounds; received++) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return !queue.empty(); });
        queue.pop_front();
        cv.notify_all();
    }
    double rate = kRounds / seconds_since(start);
    producer.join();
    return rate;
}

} // namespace

int main() {
    // Both round counts are odd, so the median is the value of a real round rather than a mean of
    // two.
    const int rounds = bench_size(7, 3);
    std::vector<double> kernel_switch, thread_switch, switch_ratio, kernel_dispatch, thread_dispatch, dispatch_ratio;
    for(int round = 0; round < rounds; round++) {
        kernel_switch.push_back(kernel_switches_per_second());
        thread_switch.push_back(pthread_switches_per_second());
        // Kernel over threads: 50000 against 100000 gives 0.5, and above 1 the kernel is the
        // faster.
        switch_ratio.push_back(kernel_switch.back() / thread_switch.back());
        kernel_dispatch.push_back(event_loop_dispatch_per_second());
        thread_dispatch.push_back(pthread_dispatch_per_second());
        dispatch_ratio.push_back(kernel_dispatch.back() / thread_dispatch.back());
    }
    // Each median is taken on its own, so the ratio printed need not equal the quotient of the two
    // rates beside it.
    printf("task switches through a queue:   %10.0f /s   plain threads %10.0f /s   ratio %s\n",
        bench_median(kernel_switch), bench_median(thread_switch), bench_spread(switch_ratio).c_str());
    printf("event loop dispatches, 1 deep:   %10.0f /s   plain threads %10.0f /s   ratio %s\n",
        bench_median(kernel_dispatch), bench_median(thread_dispatch), bench_spread(dispatch_ratio).c_str());
    return bench_checks_status();
}
