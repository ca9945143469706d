/* A value saved on its owner's event loop while its medium fails and comes back, seen by a
 * caller that waits for the outcome. */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>

#include <host_board.h>
#include <saver.h>
#include <storage_test_support.h>
#include <tizo.h>
#include <tizo_test.h>

namespace {

// Shared by two threads: the owner thread runs the loop and the saver, the test thread steers and
// checks. The plain pointers are written only before ready is set and read by the test after it
// sees ready, so they need no atomics; whatever changes later is atomic.
struct Owner {
    TizoEventLoop* loop = nullptr;
    TizoMessageQueue* changes = nullptr;
    Saver* saver = nullptr;
    std::atomic<bool> failing{false};
    // Counts attempts, failed ones included, so the tests can tell how often the saver tried.
    std::atomic<int> writes{0};
    std::atomic<int> value{0};
    std::atomic<int> in_file{0};
    std::atomic<bool> ready{false};
};

// Stands in for the file: in_file moves only when the medium takes the write, so comparing it with
// value shows what a failure left behind.
bool write_value(void* context) {
    Owner* owner = static_cast<Owner*>(context);
    owner->writes++;
    if(owner->failing) return false;
    owner->in_file = owner->value.load();
    return true;
}

// Runs on the owner's loop, the thread saver_save must be called on. A negative number is the
// signal to stop and is never stored as a value.
void on_change(void* object, void* context) {
    Owner* owner = static_cast<Owner*>(context);
    int value = 0;
    if(tizo_message_queue_get(static_cast<TizoMessageQueue*>(object), &value, 0) != TizoStatusOk) return;
    if(value < 0) {
        tizo_event_loop_stop(owner->loop);
        return;
    }
    // Stored before the save, so a failed save still leaves the new value in memory and the retry
    // writes the latest one.
    owner->value = value;
    saver_save(owner->saver);
}

int32_t owner_thread(void* context) {
    Owner* owner = static_cast<Owner*>(context);
    owner->loop = tizo_event_loop_alloc();
    owner->changes = tizo_message_queue_alloc(4, sizeof(int));
    tizo_event_loop_subscribe_message_queue(owner->loop, owner->changes, TizoEventLoopEventIn, on_change, owner);
    owner->saver = saver_alloc(owner->loop, "Owner", "the value", write_value, owner);
    // Set last: from here on the test may use changes and saver.
    owner->ready = true;
    tizo_event_loop_run(owner->loop);
    tizo_event_loop_unsubscribe(owner->loop, owner->changes);
    // The saver goes before the loop, because its retry timer belongs to that loop.
    saver_free(owner->saver);
    tizo_message_queue_free(owner->changes);
    tizo_event_loop_free(owner->loop);
    return 0;
}

/* What a REST handler does: hand over the change and wait for its save. */
bool change(Owner& owner, int value) {
    // Must come before the change is queued. Cleared afterwards, the flags could lose the outcome
    // of a save the owner had already finished, and the wait would run out.
    saver_wait_begin(owner.saver);
    tizo_message_queue_put(owner.changes, &value, TizoWaitForever);
    return saver_wait(owner.saver, 1000);
}

// Steps on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa".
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
        // The file keeps 1 while memory holds 2.
        EXPECT_EQ(owner.in_file, 1);
        /* A second change while failing answers false as well, and is the one the retry saves. */
        EXPECT_FALSE(change(owner, 3));
        // Three so far: the save of 1 and the failed saves of 2 and 3.
        const int before = owner.writes;
        // Three periods of the timer, which started with the first failure and is not restarted by
        // the second; the extra 100 ms let the third retry finish before the count.
        tizo_delay_ms(3 * SAVER_RETRY_MS + 100);
        EXPECT_EQ(owner.writes - before, 3) << "one retry every SAVER_RETRY_MS";

        owner.failing = false;
        // One whole period is enough for the next tick of the running timer to fall within it, and
        // that retry writes 3, the latest value, not 2.
        tizo_delay_ms(SAVER_RETRY_MS);
        EXPECT_EQ(owner.in_file, 3);
        EXPECT_FALSE(saver_is_due(owner.saver));
        // The successful save stopped the timer, so three more periods must leave this count as it
        // is.
        const int settled = owner.writes;
        tizo_delay_ms(3 * SAVER_RETRY_MS);
        EXPECT_EQ(owner.writes, settled) << "no retries once saved";
        EXPECT_TRUE(change(owner, 4));
        EXPECT_EQ(owner.in_file, 4);

        const std::string log = tizo_test_log_so_far();
        // Two changes and several retries failed, but only the first failure found the saver not
        // yet due. The later save of 4 follows a success, so it adds no second "Saved" line
        // either.
        EXPECT_EQ(count(log, "Failed to save the value"), 1u) << log;
        EXPECT_EQ(count(log, "Saved the value after an earlier failure"), 1u) << log;

        // Ends the owner's loop. The join must follow before owner goes out of scope, as the
        // thread works on it to its end.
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
        // With no loop there is no timer: a write happens only when this thread calls saver_save
        // or saver_retry, which makes the counts below exact.
        a.saver = saver_alloc(nullptr, "Owner", "a", write_value, &a);
        b.saver = saver_alloc(nullptr, "Owner", "b", write_value, &b);
        saver_retry(a.saver);
        EXPECT_EQ(a.writes, 0) << "nothing due";
        a.failing = b.failing = true;
        // saver_save does not look at the shared turns, only saver_retry does, so b is tried
        // although a has just failed.
        EXPECT_FALSE(saver_save(a.saver));
        EXPECT_FALSE(saver_save(b.saver)) << "a change is always tried at once";
        saver_retry(a.saver);
        saver_retry(b.saver);
        EXPECT_EQ(a.writes + b.writes, 2) << "no retry within SAVER_RETRY_MS of a failure";
        // Once SAVER_RETRY_MS has fully passed a retry is allowed. The one of a fails and restarts
        // the interval for all savers, so b, asked right after, stays at 1 write.
        tizo_delay_ms(SAVER_RETRY_MS);
        saver_retry(a.saver);
        saver_retry(b.saver);
        EXPECT_EQ(a.writes, 2);
        EXPECT_EQ(b.writes, 1) << "one retry of them all per round";
        a.failing = b.failing = false;
        tizo_delay_ms(SAVER_RETRY_MS);
        // This success clears the shared failing state, which lets b through without another
        // delay.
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

namespace {

/* An owner of two numbers ("A B") in a real file, started on a card that failed at start-up. */
struct FileOwner {
    const char* path;
    TizoEventLoop* loop = nullptr;
    TizoMessageQueue* changes = nullptr;
    Saver* saver = nullptr;
    Storage* storage = nullptr;
    // A 0 also marks a number as unchanged: read_numbers fills in only those.
    int a = 0, b = 0; /* owner's thread; the defaults are 0 */
    std::atomic<int> reads{0};
    std::atomic<int> writes{0};
    // Stays 0 until a read works, which is what the test polls for.
    std::atomic<uint32_t> read_at{0}; /* the tick of the read that worked */
    std::atomic<bool> ready{false};
    // Copies of a and b for the test thread, which must not touch the plain ints while the owner
    // runs.
    std::atomic<int> seen_a{0}, seen_b{0};
};

// Serves both as the load at start-up and as the saver's later read. It returns false before
// touching a or b unless both numbers were parsed, so a failed read changes nothing in memory.
bool read_numbers(void* context) {
    FileOwner* owner = static_cast<FileOwner*>(context);
    owner->reads++;
    File* file = storage_file_alloc(owner->storage);
    // Zeroed, and read one byte short of its size, so the text is terminated for sscanf.
    char text[32] = {};
    bool ok = storage_file_open(file, owner->path, FSAM_READ, FSOM_OPEN_EXISTING) &&
              storage_file_read(file, text, sizeof(text) - 1) > 0;
    storage_file_free(file);
    int a = 0, b = 0;
    if(!ok || sscanf(text, "%d %d", &a, &b) != 2) return false;
    /* What the owner changed since (away from the defaults) stays. */
    if(owner->a == 0) owner->a = a;
    if(owner->b == 0) owner->b = b;
    owner->seen_a = owner->a;
    owner->seen_b = owner->b;
    // Set after seen_a and seen_b, so a test that sees a tick here also sees the merged numbers.
    owner->read_at = tizo_get_tick();
    return true;
}

bool write_numbers(void* context) {
    FileOwner* owner = static_cast<FileOwner*>(context);
    owner->writes++;
    return storage_test::write_text(owner->storage, owner->path, std::to_string(owner->a) + " " + std::to_string(owner->b));
}

void on_number(void* object, void* context) {
    FileOwner* owner = static_cast<FileOwner*>(context);
    int value = 0;
    if(tizo_message_queue_get(static_cast<TizoMessageQueue*>(object), &value, 0) != TizoStatusOk) return;
    if(value < 0) {
        tizo_event_loop_stop(owner->loop);
        return;
    }
    // Changes a alone. While the file is unread b still holds its default, which a write at this
    // point would put over the file's number.
    owner->a = value;
    owner->seen_a = value;
    saver_save(owner->saver);
}

int32_t file_owner_thread(void* context) {
    FileOwner* owner = static_cast<FileOwner*>(context);
    owner->storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    owner->loop = tizo_event_loop_alloc();
    owner->changes = tizo_message_queue_alloc(4, sizeof(int));
    tizo_event_loop_subscribe_message_queue(owner->loop, owner->changes, TizoEventLoopEventIn, on_number, owner);
    owner->saver = saver_alloc(owner->loop, "Owner", owner->path, write_numbers, owner);
    // A failed load hands the same function to the saver, which then reads before it writes and
    // listens for the card being mounted.
    if(!read_numbers(owner)) saver_read_later(owner->saver, read_numbers);
    owner->ready = true;
    tizo_event_loop_run(owner->loop);
    tizo_event_loop_unsubscribe(owner->loop, owner->changes);
    saver_free(owner->saver);
    tizo_message_queue_free(owner->changes);
    tizo_event_loop_free(owner->loop);
    // Closed last, since the callbacks use owner->storage for as long as the loop runs.
    tizo_record_close(RECORD_STORAGE);
    return 0;
}

} // namespace

/* Two owners whose files the card could not read at start-up, one changing a value while it
 * fails: no save writes before its file is read, the reads come at the retry's pace and at once
 * when the card is mounted again, and what was changed stays over the file's. */
TEST(Saver, AValueWhoseFileCouldNotBeReadIsReadBeforeAnythingIsWrittenAndOnceTheCardIsBack) {
    const std::string image = storage_test::make_image("saver.img");
    // Prepares the files on a working card; the second run starts from the same image with the
    // fault set.
    TizoTestResult first = storage_test::run_storage(image, [](Storage* storage) {
        ASSERT_TRUE(storage_test::write_text(storage, "/ext/changed.txt", "7 8"));
        ASSERT_TRUE(storage_test::write_text(storage, "/ext/left.txt", "3 4"));
    });
    ASSERT_TRUE(first.finished) << first.log;

    host_board_fault_set("emmc_transfer_error", true);
    FileOwner changed, left;
    changed.path = "/ext/changed.txt";
    left.path = "/ext/left.txt";
    std::string changed_file, left_file;
    uint32_t mounted_at = 0;
    TizoTestResult r = storage_test::run_storage(image, [&](Storage* storage) {
        TizoPubSubSubscription* sub = tizo_pubsub_subscribe(
            storage_get_pubsub(storage),
            [](const void* message, void* context) {
                if(static_cast<const StorageEvent*>(message)->type == StorageEventTypeCardMount) {
                    *static_cast<uint32_t*>(context) = tizo_get_tick();
                }
            },
            &mounted_at);
        TizoThread* threads[2];
        FileOwner* owners[2] = {&changed, &left};
        for(int i = 0; i < 2; i++) {
            threads[i] = tizo_thread_alloc_ex("Owner", 4096, file_owner_thread, owners[i]);
            tizo_thread_start(threads[i]);
            while(!owners[i]->ready) tizo_delay_ms(1);
            EXPECT_TRUE(saver_is_unread(owners[i]->saver));
        }
        int value = 5;
        saver_wait_begin(changed.saver);
        tizo_message_queue_put(changed.changes, &value, TizoWaitForever);
        // The save reads first, that read fails, and the failure is reported without write_numbers
        // being called.
        EXPECT_FALSE(saver_wait(changed.saver, SAVER_WAIT_MS)) << "not saved while the file is unread";
        EXPECT_EQ(changed.seen_a, 5) << "in force all the same";
        tizo_delay_ms(2 * SAVER_RETRY_MS + 100);
        EXPECT_EQ(changed.writes + left.writes, 0) << "nothing written over a file that was never read";
        /* One load each and a read first in the change's save, then one read a round of them
         * both. */
        EXPECT_GE(changed.reads + left.reads, 4);
        // Two loads, one read in the save and about two rounds make 5; the range allows one either
        // way, as the turns depend on when each attempt began.
        EXPECT_LE(changed.reads + left.reads, 6);

        host_board_fault_set("emmc_transfer_error", false);
        // The mount event wakes both loops. The saver of changed has a save due, so it reads and
        // then writes; the one of left only reads.
        for(uint32_t waited = 0; (!changed.read_at || !left.read_at) && waited < 60000; waited += 10) tizo_delay_ms(10);
        ASSERT_NE(mounted_at, 0u) << "the card is mounted again";
        EXPECT_LT(changed.read_at - mounted_at, 1000u) << "read at once, not at the next round";
        EXPECT_LT(left.read_at - mounted_at, 1000u);
        EXPECT_FALSE(saver_is_unread(changed.saver));
        EXPECT_FALSE(saver_is_unread(left.saver));
        EXPECT_EQ(changed.seen_a, 5) << "the change stays";
        EXPECT_EQ(changed.seen_b, 8) << "the rest comes from the file";
        EXPECT_EQ(left.seen_a, 3);
        EXPECT_EQ(left.seen_b, 4);
        // read_at is set inside the read, before the write that follows it, so the save may still
        // be under way here.
        for(uint32_t waited = 0; saver_is_due(changed.saver) && waited < 10000; waited += 10) tizo_delay_ms(10);
        EXPECT_FALSE(saver_is_due(changed.saver));
        EXPECT_EQ(left.writes, 0) << "an unchanged value that was read needs no write";
        changed_file = storage_test::read_text(storage, changed.path);
        left_file = storage_test::read_text(storage, left.path);
        for(int i = 0; i < 2; i++) {
            int stop = -1;
            tizo_message_queue_put(owners[i]->changes, &stop, TizoWaitForever);
            tizo_thread_join(threads[i]);
            tizo_thread_free(threads[i]);
        }
        tizo_pubsub_unsubscribe(storage_get_pubsub(storage), sub);
    });
    // Cleared again outside the run, so the fault does not stay set if the run ended early.
    host_board_fault_set("emmc_transfer_error", false);
    ASSERT_TRUE(r.finished) << r.log;
    // The file held "7 8": 5 is the change, 8 was taken over by the late read.
    EXPECT_EQ(changed_file, "5 8");
    EXPECT_EQ(left_file, "3 4");
    // The search is case-sensitive, so "Read" does not match within "Could not read".
    for(const char* line : {"Could not read /ext/changed.txt: it is read again before anything is saved",
             "Read /ext/changed.txt after an earlier failure", "Read /ext/left.txt after an earlier failure",
             "Failed to save /ext/changed.txt", "Saved /ext/changed.txt after an earlier failure"}) {
        EXPECT_EQ(count(r.log, line), 1u) << line << "\n" << r.log;
    }
}
