/*
 * Covers three ways for threads to share things: records opened by name, channels that pass
 * messages to subscribers, and cells that hold a value and announce its changes. Thread priorities
 * fix the order of events, so a test can check a result right after starting a thread or creating
 * a record. Callbacks write into a string or vector, whose final content shows who ran and in what
 * order. Misuse, such as a duplicate record or a callback using its own channel, is expected to
 * crash the run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tizo.h>
#include <tizo_test.h>

TEST(Record, OpenBeforeCreateWaitsAndSeesThePointer) {
    TizoTestResult r = tizo_test_run([] {
        static int instance = 5;
        struct State {
            void* opened = nullptr;
        } st;
        TizoThread* opener = tizo_thread_alloc_ex(
            "Opener",
            2048,
            [](void* ctx) -> int32_t {
                static_cast<State*>(ctx)->opened = tizo_record_open("svc");
                return 0;
            },
            &st);
        // The higher priority makes the opener run as soon as it starts, up to its wait, and again
        // as soon as the record is created. Without it the checks on st.opened could come too
        // early.
        tizo_thread_set_priority(opener, TizoThreadPriorityHigh);
        tizo_thread_start(opener);
        EXPECT_EQ(st.opened, nullptr);
        // Waiting for a name does not create it.
        EXPECT_FALSE(tizo_record_exists("svc"));
        tizo_record_create("svc", &instance);
        EXPECT_EQ(st.opened, &instance);
        EXPECT_TRUE(tizo_record_exists("svc"));
        EXPECT_FALSE(tizo_record_destroy("svc")); /* the opener still holds it */
        // Closes on behalf of the opener, from another thread: holders are counted, not tied to
        // the thread that opened.
        tizo_record_close("svc");
        /* A try counts as a holder like an open. */
        EXPECT_EQ(tizo_record_try_open("svc"), &instance);
        EXPECT_FALSE(tizo_record_destroy("svc"));
        tizo_record_close("svc");
        EXPECT_TRUE(tizo_record_destroy("svc"));
        EXPECT_FALSE(tizo_record_exists("svc"));
        /* Neither a destroyed record nor a name never created is there to try. */
        EXPECT_EQ(tizo_record_try_open("svc"), nullptr);
        EXPECT_EQ(tizo_record_try_open("never_made"), nullptr);
        tizo_thread_join(opener);
        tizo_thread_free(opener);
    });
    EXPECT_TRUE(r.finished) << r.log;
    // The second create fails although the pointer is the same; the name alone makes it a
    // duplicate.
    EXPECT_TIZO_CRASH(
        {
            int a;
            tizo_record_create("x", &a);
            tizo_record_create("x", &a);
        },
        "tizo_check failed");
    EXPECT_TIZO_CRASH(tizo_record_close("never"), "tizo_check failed");
}

TEST(PubSub, SubscribersRunNewestFirstOnThePublisher) {
    TizoTestResult r = tizo_test_run([] {
        std::string order;
        /* A channel lives as long as its owner: it has no free. */
        TizoPubSub* channel = tizo_pubsub_alloc();
        // The channel is allocated ahead of the mark and the subscriptions after it. Only the
        // subscriptions are taken back before the body ends.
        tizo_test_heap_mark();
        auto a = tizo_pubsub_subscribe(
            channel, [](const void* m, void* ctx) { *static_cast<std::string*>(ctx) += std::string("A") + *static_cast<const char*>(m); }, &order);
        auto b = tizo_pubsub_subscribe(
            channel, [](const void* m, void* ctx) { *static_cast<std::string*>(ctx) += std::string("B") + *static_cast<const char*>(m); }, &order);
        char m = '1';
        // The callbacks have run by the time this returns, so m can be changed for the next
        // message. That gives "B1A1", then "A2" once b is gone.
        tizo_pubsub_publish(channel, &m);
        tizo_pubsub_unsubscribe(channel, b);
        m = '2';
        tizo_pubsub_publish(channel, &m);
        EXPECT_EQ(order, "B1A1A2");
        tizo_pubsub_unsubscribe(channel, a);
    });
    EXPECT_TRUE(r.finished);
}

TEST(PubSub, ACallbackThatUsesItsOwnChannelCrashesWithTheReason) {
    /* Publishing, subscribing or unsubscribing from a callback on its channel; another channel is
     * fine. */
    for(int use = 0; use < 4; use++) {
        TizoTestResult r = tizo_test_run([use] {
            // Static, because the callback has no captures and a null context, so this is how it
            // reaches the channels, its own subscription and the case to try.
            static TizoPubSub* channel;
            static TizoPubSub* other;
            static TizoPubSubSubscription* self;
            static int kind;
            /* Channels live as long as their owner: they have no free. */
            channel = tizo_pubsub_alloc();
            other = tizo_pubsub_alloc();
            tizo_test_heap_mark();
            kind = use;
            // self is assigned when subscribe returns, before the first publish, so the callback
            // finds it set.
            self = tizo_pubsub_subscribe(
                channel,
                [](const void*, void*) {
                    auto nothing = [](const void*, void*) {};
                    if(kind == 0) tizo_pubsub_publish(channel, nullptr);
                    if(kind == 1) tizo_pubsub_subscribe(channel, nothing, nullptr);
                    if(kind == 2) tizo_pubsub_unsubscribe(channel, self);
                    if(kind == 3) tizo_pubsub_publish(other, nullptr);
                },
                nullptr);
            tizo_pubsub_publish(channel, nullptr);
            // Reached only when the callback published on the other channel; the three remaining
            // uses crash inside the publish above.
            tizo_pubsub_unsubscribe(channel, self);
        }, TizoTestOptions{.timeout_ms = 5000});
        if(use == 3) {
            EXPECT_TRUE(r.finished) << r.log;
        } else {
            // A crash with this message, not a run that hangs until its time-out, is what tells
            // the misuse apart from a deadlock.
            EXPECT_TRUE(r.crashed) << use << r.log;
            EXPECT_EQ(r.crash_message, "PubSub: a callback used its own channel") << use;
        }
    }
}

TEST(State, SubscribersSeeEverySetInOrder) {
    TizoTestResult r = tizo_test_run([] {
        std::vector<std::string> calls;
        /* A cell lives as long as its owner: it has no free. */
        TizoState* cell = tizo_state_alloc(sizeof(int));
        tizo_test_heap_mark();
        int value = 3;
        // Set before anyone subscribes, so it adds nothing to calls.
        tizo_state_set(cell, &value);
        auto first = tizo_state_subscribe(
            cell, [](const void* item, void* ctx) {
                static_cast<std::vector<std::string>*>(ctx)->push_back("1:" + std::to_string(*static_cast<const int*>(item)));
            }, &calls);
        int copy = 0;
        // Hands the current value over through copy instead of calling back, unlike the plain
        // subscribe, which called first at once.
        auto second = tizo_state_get_subscribe(
            cell, &copy, [](const void* item, void* ctx) {
                static_cast<std::vector<std::string>*>(ctx)->push_back("2:" + std::to_string(*static_cast<const int*>(item)));
            }, &calls);
        EXPECT_EQ(copy, 3);
        tizo_state_set(cell, &value); /* unchanged, still notified */
        // Gives a pointer to the value inside the cell, to be changed in place until the release,
        // which then notifies the subscribers.
        int* p = static_cast<int*>(tizo_state_acquire(cell));
        *p = 4;
        tizo_state_release(cell);
        tizo_state_unsubscribe(first);
        tizo_state_unsubscribe(second);
        // The first "1:3" comes from subscribing, the next pair from the repeated set and the last
        // pair from the release. Subscribers are called oldest first here, the reverse of a
        // channel.
        EXPECT_EQ(calls, (std::vector<std::string>{"1:3", "1:3", "2:3", "1:4", "2:4"}));
    });
    EXPECT_TRUE(r.finished);
}

TEST(State, HeldPastFiveSecondsCrashes) {
    TizoTestResult r = tizo_test_run([] {
        static TizoState* cell = tizo_state_alloc(1);
        TizoThread* holder = tizo_thread_alloc_ex(
            "Holder",
            2048,
            [](void*) -> int32_t {
                tizo_state_acquire(cell);
                // Outlasts the limit by a second, so the waiting reader gives up before the
                // release can come.
                tizo_delay_ms(6000);
                tizo_state_release(cell);
                return 0;
            },
            nullptr);
        // Lets the holder take the cell before the lower-priority body gets to its read.
        tizo_thread_set_priority(holder, TizoThreadPriorityHigh);
        tizo_thread_start(holder);
        uint8_t out;
        tizo_state_get(cell, &out);
    });
    EXPECT_TRUE(r.crashed);
    EXPECT_EQ(r.crash_message, "tizo_check failed");
    // The tag names Test and not Holder: it is the waiting thread that crashes.
    EXPECT_NE(r.log.find("[CRASH][Test]"), std::string::npos);
}
