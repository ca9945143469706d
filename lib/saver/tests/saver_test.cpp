/* A value saved on its owner's event loop while its medium fails and comes back, seen by a
 * caller that waits for the outcome. */
#include <gtest/gtest.h>

#include <atomic>

#include <saver.h>
#include <tizo.h>
#include <tizo_test.h>

namespace {

struct Owner {
    TizoEventLoop* loop = nullptr;
    TizoMessageQueue* changes = nullptr;
    Saver* saver = nullptr;
    std::atomic<bool> failing{false};
    std::atomic<int> writes{0};
    std::atomic<int> value{0};
    std::atomic<int> in_file{0};
    std::atomic<bool> ready{false};
};

bool write_value(void* context) {
    Owner* owner = static_cast<Owner*>(context);
    owner->writes++;
    if(owner->failing) return false;
    owner->in_file = owner->value.load();
    return true;
}

void on_change(void* object, void* context) {
    Owner* owner = static_cast<Owner*>(context);
    int value = 0;
    if(tizo_message_queue_get(static_cast<TizoMessageQueue*>(object), &value, 0) != TizoStatusOk) return;
    if(value < 0) {
        tizo_event_loop_stop(owner->loop);
        return;
    }
    owner->value = value;
    saver_save(owner->saver);
}

int32_t owner_thread(void* context) {
    Owner* owner = static_cast<Owner*>(context);
    owner->loop = tizo_event_loop_alloc();
    owner->changes = tizo_message_queue_alloc(4, sizeof(int));
    tizo_event_loop_subscribe_message_queue(owner->loop, owner->changes, TizoEventLoopEventIn, on_change, owner);
    owner->saver = saver_alloc(owner->loop, "Owner", "the value", write_value, owner);
    owner->ready = true;
    tizo_event_loop_run(owner->loop);
    tizo_event_loop_unsubscribe(owner->loop, owner->changes);
    saver_free(owner->saver);
    tizo_message_queue_free(owner->changes);
    tizo_event_loop_free(owner->loop);
    return 0;
}

/* What a REST handler does: hand over the change and wait for its save. */
bool change(Owner& owner, int value) {
    saver_wait_begin(owner.saver);
    tizo_message_queue_put(owner.changes, &value, TizoWaitForever);
    return saver_wait(owner.saver, 1000);
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for(size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

} // namespace

TEST(Saver, AFailedSaveKeepsTheValueAnswersFalseAndIsRetriedQuietlyUntilTheMediumTakesIt) {
    TizoTestResult r = tizo_test_run([] {
        Owner owner;
        TizoThread* thread = tizo_thread_alloc_ex("Owner", 2048, owner_thread, &owner);
        tizo_thread_start(thread);
        while(!owner.ready) tizo_delay_ms(1);

        EXPECT_TRUE(change(owner, 1));
        EXPECT_EQ(owner.in_file, 1);
        EXPECT_FALSE(saver_is_due(owner.saver));

        owner.failing = true;
        EXPECT_FALSE(change(owner, 2));
        EXPECT_TRUE(saver_is_due(owner.saver));
        EXPECT_EQ(owner.in_file, 1);
        /* A second change while failing answers false as well, and is the one the retry saves. */
        EXPECT_FALSE(change(owner, 3));
        const int before = owner.writes;
        tizo_delay_ms(3 * SAVER_RETRY_MS + 100);
        EXPECT_EQ(owner.writes - before, 3) << "one retry every SAVER_RETRY_MS";

        owner.failing = false;
        tizo_delay_ms(SAVER_RETRY_MS);
        EXPECT_EQ(owner.in_file, 3);
        EXPECT_FALSE(saver_is_due(owner.saver));
        const int settled = owner.writes;
        tizo_delay_ms(3 * SAVER_RETRY_MS);
        EXPECT_EQ(owner.writes, settled) << "no retries once saved";
        EXPECT_TRUE(change(owner, 4));
        EXPECT_EQ(owner.in_file, 4);

        const std::string log = tizo_test_log_so_far();
        EXPECT_EQ(count(log, "Failed to save the value"), 1u) << log;
        EXPECT_EQ(count(log, "Saved the value after an earlier failure"), 1u) << log;

        int stop = -1;
        tizo_message_queue_put(owner.changes, &stop, TizoWaitForever);
        tizo_thread_join(thread);
        tizo_thread_free(thread);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(Saver, WhileTheMediumFailsTheSaversTakeTurnsAndFollowTheFirstThatSucceeds) {
    TizoTestResult r = tizo_test_run([] {
        /* Without event loops: the owners drive the retries themselves. */
        Owner a, b;
        a.saver = saver_alloc(nullptr, "Owner", "a", write_value, &a);
        b.saver = saver_alloc(nullptr, "Owner", "b", write_value, &b);
        saver_retry(a.saver);
        EXPECT_EQ(a.writes, 0) << "nothing due";
        a.failing = b.failing = true;
        EXPECT_FALSE(saver_save(a.saver));
        EXPECT_FALSE(saver_save(b.saver)) << "a change is always tried at once";
        saver_retry(a.saver);
        saver_retry(b.saver);
        EXPECT_EQ(a.writes + b.writes, 2) << "no retry within SAVER_RETRY_MS of a failure";
        tizo_delay_ms(SAVER_RETRY_MS);
        saver_retry(a.saver);
        saver_retry(b.saver);
        EXPECT_EQ(a.writes, 2);
        EXPECT_EQ(b.writes, 1) << "one retry of them all per round";
        a.failing = b.failing = false;
        tizo_delay_ms(SAVER_RETRY_MS);
        saver_retry(a.saver);
        saver_retry(b.saver);
        EXPECT_FALSE(saver_is_due(a.saver));
        EXPECT_FALSE(saver_is_due(b.saver)) << "the others follow the first success at once";
        saver_retry(a.saver);
        EXPECT_EQ(a.writes, 3) << "nothing due any more";
        /* Nothing was waiting: begin forgets the outcomes of earlier saves. */
        saver_wait_begin(a.saver);
        EXPECT_FALSE(saver_wait(a.saver, 10));
        saver_free(a.saver);
        saver_free(b.saver);
    });
    EXPECT_TRUE(r.finished) << r.log;
}
