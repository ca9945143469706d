#include <gtest/gtest.h>

#include <cstring>

#include <tizo.h>
#include <tizo_test.h>

namespace {

/* Bytes a block of this request takes from the free figure. */
size_t taken_by(size_t request) {
    size_t before = memmgr_get_free_heap();
    void* p = tizo_malloc(request);
    size_t after = memmgr_get_free_heap();
    tizo_free(p);
    return before - after;
}

} // namespace

TEST(Memmgr, BlockSizesIncludeTheHeaderRoundedToEight) {
    TizoTestResult r = tizo_test_run([] {
        EXPECT_EQ(taken_by(1), 16u);
        EXPECT_EQ(taken_by(8), 16u);
        EXPECT_EQ(taken_by(9), 24u);
        EXPECT_EQ(taken_by(100), 112u);
    });
    EXPECT_TRUE(r.finished);
}

TEST(Memmgr, SplitsOnlyWhenTheRestIsLargerThanSixteen) {
    TizoTestResult r = tizo_test_run([] {
        /* Carve a hole of a known size between two live blocks. */
        void* a = tizo_malloc(64);
        void* hole = tizo_malloc(56); /* 64-byte block */
        void* b = tizo_malloc(64);
        tizo_free(hole);
        size_t before = memmgr_get_free_heap();
        void* whole = tizo_malloc(40); /* wants 48; the rest of 16 is not split off */
        EXPECT_EQ(whole, hole);
        EXPECT_EQ(before - memmgr_get_free_heap(), 64u);
        tizo_free(whole);
        before = memmgr_get_free_heap();
        void* split = tizo_malloc(32); /* wants 40; the rest of 24 becomes a free block */
        EXPECT_EQ(split, hole);
        EXPECT_EQ(before - memmgr_get_free_heap(), 40u);
        tizo_free(split);
        tizo_free(a);
        tizo_free(b);
    });
    EXPECT_TRUE(r.finished);
}

TEST(Memmgr, NeighboursMergeWhenFreed) {
    TizoTestResult r = tizo_test_run([] {
        void* guard_low = tizo_malloc(8);
        void* a = tizo_malloc(1000);
        void* b = tizo_malloc(1000);
        void* guard_high = tizo_malloc(8);
        size_t largest = memmgr_heap_get_max_free_block();
        tizo_free(a);
        tizo_free(b);
        void* both = tizo_malloc(2000);
        EXPECT_EQ(both, a) << "the two freed blocks must have merged";
        tizo_free(both);
        EXPECT_EQ(memmgr_heap_get_max_free_block(), largest);
        tizo_free(guard_low);
        tizo_free(guard_high);
    });
    EXPECT_TRUE(r.finished);
}

TEST(Memmgr, BlocksAreZeroedAndReallocKeepsTheContents) {
    TizoTestResult r = tizo_test_run([] {
        char* p = static_cast<char*>(tizo_malloc(10));
        memcpy(p, "0123456789", 10);
        char* grown = static_cast<char*>(tizo_realloc(p, 100));
        EXPECT_EQ(memcmp(grown, "0123456789", 10), 0);
        for(int i = 10; i < 100; i++) ASSERT_EQ(grown[i], 0);
        char* shrunk = static_cast<char*>(tizo_realloc(grown, 4));
        EXPECT_EQ(memcmp(shrunk, "0123", 4), 0);
        EXPECT_EQ(tizo_realloc(shrunk, 0), nullptr);
        char* copy = tizo_strdup("text");
        EXPECT_STREQ(copy, "text");
        tizo_free(copy);
        int* zeroed = static_cast<int*>(tizo_calloc(4, sizeof(int)));
        EXPECT_EQ(zeroed[3], 0);
        tizo_free(zeroed);
    });
    EXPECT_TRUE(r.finished);
}

TEST(Memmgr, MinimumEverFreeNeverRises) {
    TizoTestResult r = tizo_test_run([] {
        size_t low = memmgr_get_minimum_free_heap();
        void* p = tizo_malloc(100000);
        size_t lower = memmgr_get_minimum_free_heap();
        EXPECT_LT(lower, low);
        tizo_free(p);
        EXPECT_EQ(memmgr_get_minimum_free_heap(), lower);
        EXPECT_EQ(memmgr_get_total_heap(), 2272696u);
    });
    EXPECT_TRUE(r.finished);
}

TEST(Memmgr, FailuresCrashWithTheirTexts) {
    EXPECT_TIZO_CRASH(tizo_malloc(0), "malloc(0)");
    EXPECT_TIZO_CRASH(tizo_malloc(3000000), "out of memory");
    /* count x size wraps around to a small number: must not hand out a small block. */
    EXPECT_TIZO_CRASH(tizo_calloc((size_t)1 << 62, 8), "out of memory");
    EXPECT_TIZO_CRASH(
        {
            void* p = tizo_malloc(16);
            tizo_free(p);
            tizo_free(p);
        },
        "FreeRTOS Assert");
    EXPECT_TIZO_CRASH(tizo_strdup(nullptr), "tizo_check failed");
}

TEST(Memmgr, TracedThreadReportsWhatItLeftAllocated) {
    TizoTestResult r = tizo_test_run([] {
        TizoThread* t = tizo_thread_alloc_ex(
            "Leaky",
            2048,
            [](void*) -> int32_t {
                void* kept = tizo_malloc(100);
                void* freed = tizo_malloc(50);
                tizo_free(freed);
                (void)kept;
                return 0;
            },
            nullptr);
        tizo_thread_enable_heap_trace(t);
        tizo_thread_start(t);
        tizo_thread_join(t);
        tizo_thread_free(t);
        EXPECT_EQ(memmgr_heap_get_thread_memory(tizo_thread_get_current_id()), (size_t)0xFFFFFFFF);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("\033[0;31m[E][TizoThread] \033[0mLeaky allocation balance: 100"), std::string::npos) << r.log;
}

TEST(Memmgr, RunStoppedWhileAllocatingLeavesTheHeapUsable) {
    TizoTestOptions options;
    options.timeout_ms = 300;
    /* The body allocates until the run's time-out stops it, inside the heap more often than not. */
    TizoTestResult stopped = tizo_test_run(
        [] {
            for(;;) tizo_free(tizo_malloc(64));
        },
        options);
    EXPECT_TRUE(stopped.timed_out);
    TizoTestResult next = tizo_test_run([] { tizo_free(tizo_malloc(64)); });
    EXPECT_TRUE(next.finished) << next.log;
    EXPECT_FALSE(next.timed_out);
}
