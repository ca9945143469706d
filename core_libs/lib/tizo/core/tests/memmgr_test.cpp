/*
 * Exercises the firmware heap and the layers above it: block layout, splitting and merging, crash
 * texts, tracing, budgets, and the guard that lets caches give memory back before refusing. Most
 * tests compare the free figure before and after a step, so a block counts with its header and
 * rounding, not just the bytes asked for. Budgets nest per thread and must end innermost first.
 * Some cases need the address sanitizer and skip without it. The order of allocations matters
 * throughout, because holes and live neighbours are placed on purpose.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <sanitizer/lsan_interface.h>

#include <core/memmgr_harness.h>
#include <host_sanitizers.h>
#include <tizo.h>
#include <tizo_test.h>

namespace {

/* Bytes a block of this request takes from the free figure. */
size_t taken_by(size_t request) {
    // Measures by difference, so nothing else may allocate or free between the two readings. The
    // block is given back before returning, and the heap ends as it was.
    size_t before = memmgr_get_free_heap();
    void* p = tizo_malloc(request);
    size_t after = memmgr_get_free_heap();
    tizo_free(p);
    return before - after;
}

constexpr bool kAddressSanitizer = HOST_ADDRESS_SANITIZER;

/* Each touches one byte that the heap did not hand out; the line after it names its own line. */
[[gnu::noinline]] void write_at(volatile char* block, long index) { block[index] = 1; }
constexpr int kWriteLine = __LINE__ - 1;
// Kept out of line so that the sanitizer's top frame is this function, and volatile so that a read
// whose result is unused still happens. Nothing may come between an accessor and the constant
// after it, which subtracts one from its own line.
[[gnu::noinline]] char read_at(volatile char* block, long index) { return block[index]; }
constexpr int kReadLine = __LINE__ - 1;

/* The leak check runs at the end of every sanitized test program unless ASAN_OPTIONS turns it
 * off. */
bool leak_check_on() {
    if(!kAddressSanitizer) return false;
    const char* options = getenv("ASAN_OPTIONS");
    const std::string text = options ? options : "";
    // Takes the last mention, so a later setting overrides an earlier one. The 14 characters
    // compared are the 13 of the option with its equals sign and one digit: "detect_leaks=1"
    // differs and means on, as does no mention at all.
    const size_t at = text.rfind("detect_leaks=");
    return at == std::string::npos || text.compare(at, 14, "detect_leaks=0") != 0;
}

/* The leak check now, as it runs at the end: 1 when it found a leak (and printed it). */
int check_for_leaks() {
#if HOST_ADDRESS_SANITIZER
    // The recoverable form reports and returns instead of ending the process, so a test can check,
    // clean up and go on.
    return __lsan_do_recoverable_leak_check();
#else
    return 0;
#endif
}

/* An object on the firmware heap that holds blocks of the C++ heap. */
struct Holder {
    // Filled with 100 characters or more by its users, too long to be stored inside the string
    // object, so the text is a separate block that only the destructor gives back.
    std::string text;
    std::vector<int> numbers;
};

} // namespace

TEST(Memmgr, BlockSizesIncludeTheHeaderRoundedToEight) {
    TizoTestResult r = tizo_test_run([] {
        // The header takes 8 bytes and the sum is rounded up to a multiple of 8: 1 + 8 = 9 becomes
        // 16, 8 + 8 stays 16, 9 + 8 = 17 becomes 24, and 100 + 8 = 108 becomes 112.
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
        // Read after the hole is freed, so the difference below is what the new request takes out
        // of it. With a and b still live, the hole cannot merge with a neighbour and stays at 64
        // bytes.
        size_t before = memmgr_get_free_heap();
        void* whole = tizo_malloc(40); /* wants 48; the rest of 16 is not split off */
        // The same address proves that the hole served the request. Without that, the 64 bytes
        // counted next would say nothing about splitting.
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
        // The two guards stay live, so a and b can merge with each other but not with the free
        // memory around them.
        void* guard_low = tizo_malloc(8);
        void* a = tizo_malloc(1000);
        void* b = tizo_malloc(1000);
        void* guard_high = tizo_malloc(8);
        size_t largest = memmgr_heap_get_max_free_block();
        tizo_free(a);
        tizo_free(b);
        // Wants 2008 bytes. Each freed block has 1008, too few alone, but merged they have 2016
        // and can serve it at the address of a.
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
        // Growing clears the added part as well: bytes 10 to 99 were not part of the first block
        // and must still read as zero.
        for(int i = 10; i < 100; i++) ASSERT_EQ(grown[i], 0);
        char* shrunk = static_cast<char*>(tizo_realloc(grown, 4));
        EXPECT_EQ(memcmp(shrunk, "0123", 4), 0);
        // Resizing to zero returns null, and nothing frees shrunk after this, so the pointer must
        // be treated as gone.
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
        // Holds only if the 100000 bytes reach below the lowest point so far, which is why the
        // request is large.
        EXPECT_LT(lower, low);
        tizo_free(p);
        EXPECT_EQ(memmgr_get_minimum_free_heap(), lower);
        EXPECT_EQ(memmgr_get_total_heap(), 2272696u);
    });
    EXPECT_TRUE(r.finished);
}

TEST(Memmgr, FailuresCrashWithTheirTexts) {
    // The first request is refused for its size of zero. 3000000 is more than the whole heap of
    // 2272696 bytes, so it fails whatever else is allocated. The calloc product is 2 to the power
    // of 65, which wraps to 0 in a 64-bit size_t. The text expected there is "out of memory" and
    // not "malloc(0)", so the overflow has to be noticed before the product is used.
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
        void* kept = nullptr;
        TizoThread* t = tizo_thread_alloc_ex(
            "Leaky",
            2048,
            [](void* kept) -> int32_t {
                *static_cast<void**>(kept) = tizo_malloc(100);
                // Freed on the same thread, so it cancels out of the balance. The 100 reported
                // below is the size asked for, not the 112 bytes that the block takes.
                void* freed = tizo_malloc(50);
                tizo_free(freed);
                return 0;
            },
            &kept);
        // Switched on before the start, so the thread's allocations are counted from its first
        // one.
        tizo_thread_enable_heap_trace(t);
        tizo_thread_start(t);
        tizo_thread_join(t);
        tizo_thread_free(t);
        /* Reported at the thread's end; the test itself leaves nothing. */
        tizo_free(kept);
        // Tracing was not enabled here for the thread running the body, and the query then gives
        // this marker instead of a byte count. The cast keeps it at 32 bits in a wider size_t, so
        // it is not SIZE_MAX.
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
    // A second run is the real check: a heap lock or free list left half changed by the stopped
    // run would make this one hang or crash.
    TizoTestResult next = tizo_test_run([] { tizo_free(tizo_malloc(64)); });
    EXPECT_TRUE(next.finished) << next.log;
    EXPECT_FALSE(next.timed_out);
}

TEST(Memmgr, BytesOutsideABlockAreReportedWhereTheyAreTouched) {
    if(!kAddressSanitizer) GTEST_SKIP() << "the heap's bounds are checked in the sanitized build (./tavrik test --sanitize)";
    // Runs the test again in a fresh process for each death check instead of continuing from a
    // fork of this one, which may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        size_t size;
        // Signed, because the header lies before the block: -1 is its last byte and -8 its first.
        long index;
        bool write;
        bool freed;
    };
    /* A block of a multiple of eight ends where the next block's header begins. */
    const Case cases[] = {
        {"one byte past a 16-byte block, into the next header", 16, 16, true, false},
        {"one byte past an 8-byte block, into the next header", 8, 8, true, false},
        {"the last byte of the header before a block", 16, -1, false, false},
        {"the first byte of the header before a block", 24, -8, true, false},
        {"inside a block after it was freed", 16, 0, false, true},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Ties the report to the accessor's own line. The leading ".*" may cross lines of the
        // report, while "[^\n]*" keeps the file name on the line of frame #0, so a match in a
        // deeper frame does not count.
        const std::string where = std::string(c.write ? "WRITE" : "READ") + " of size 1.*#0 [^\n]*memmgr_test\\.cpp:" +
            std::to_string(c.write ? kWriteLine : kReadLine);
        EXPECT_DEATH(tizo_test_run([&] {
            char* block = static_cast<char*>(tizo_malloc(c.size));
            char* after = static_cast<char*>(tizo_malloc(c.size)); /* a live neighbour */
            // The neighbour stays allocated, so in this case only the block under test is freed
            // before it is touched.
            if(c.freed) tizo_free(block);
            if(c.write) {
                write_at(block, c.index);
            } else {
                read_at(block, c.index);
            }
            // Reached only when the access went unnoticed. The body then ends normally and the
            // death check fails.
            tizo_free(after);
        }),
            "use-after-poison.*" + where);
    }
    /* The bytes asked for are all open, an odd size too, and realloc keeps them so. */
    TizoTestResult r = tizo_test_run([] {
        // Each growth by 9 needs a larger rounded block: 7 bytes take 16 with the header, and 16
        // bytes take 24. The reads therefore cover bytes that the first block did not have open.
        for(size_t size : {1, 7, 8, 16, 100}) {
            char* block = static_cast<char*>(tizo_malloc(size));
            for(size_t i = 0; i < size; i++) write_at(block, (long)i);
            block = static_cast<char*>(tizo_realloc(block, size + 9));
            for(size_t i = 0; i < size + 9; i++) read_at(block, (long)i);
            tizo_free(block);
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(Memmgr, AStoppedBoardIsNoLeakButABlockFreedWithoutItsDestructorIs) {
    if(!leak_check_on()) GTEST_SKIP() << "the leak check runs in the sanitized build (./tavrik test --sanitize)";
    TizoTestOptions stopped;
    // The body loops without end, so it is the stop that ends the run, and no destructor in its
    // frame gets to run.
    stopped.stop_after_ticks = 100;
    tizo_test_run(
        [] {
            /* Left on the heap as the board stops, and held by the frame of a task stopped in a wait. */
            new(tizo_malloc(sizeof(Holder))) Holder{std::string(100, 'h'), std::vector<int>(50)};
            std::string in_frame(200, 'f');
            for(;;) tizo_delay_ms(10);
        },
        stopped);
    // Must come before the leak check: it is the start of another run that clears away what the
    // stopped one held.
    EXPECT_TRUE(tizo_test_run([] { tizo_free(tizo_malloc(8)); }).finished) << "a fresh board wipes the stopped one";
    EXPECT_EQ(check_for_leaks(), 0) << "what a stopped board held is abandoned with it";

    /* The lost block's address is kept where the leak check cannot see it, to give it back after. */
    constexpr uintptr_t kHidden = 0x5a5a5a5a5a5a5a5aull;
    // Static, because the captureless lambda can reach it and it outlasts the run. The leak check
    // searches static memory for pointers, so the plain address here would make the block look
    // held. XOR with kHidden masks it, and the same XOR restores it.
    static uintptr_t lost_text = 0;
    EXPECT_TRUE(tizo_test_run([] {
        Holder* holder = new(tizo_malloc(sizeof(Holder))) Holder{std::string(100, 'l'), {}};
        lost_text = reinterpret_cast<uintptr_t>(holder->text.data()) ^ kHidden;
        // Gives back the memory of the Holder without running its destructor. The vector is empty,
        // so the text is the one block lost.
        tizo_free(holder);
    }).finished);
    // After this check the address is unmasked and the text deleted, so the leak check at the end
    // of the program does not find it again.
    EXPECT_EQ(check_for_leaks(), 1) << "the string of a holder given back without its destructor is lost";
    ::operator delete(reinterpret_cast<void*>(lost_text ^ kHidden));
}

TEST(Memmgr, ReleaseSinceMarkFreesOnlyWhatWasAllocatedAfterIt) {
    TizoTestResult r = tizo_test_run([] {
        char* before = static_cast<char*>(tizo_malloc(100));
        memset(before, 'k', 100);
        // Allocated before the mark but freed after it. The release must neither count this block
        // nor be upset that it has gone.
        void* freed_before = tizo_malloc(40);
        memmgr_harness_mark();
        const size_t marked = memmgr_get_free_heap();
        // The address is dropped on purpose, here and for the 1000 bytes below, so only the
        // release can give these blocks back. They take 312 and 1008 bytes, 1320 together, which
        // lies within the bounds checked for released.
        tizo_malloc(300);
        tizo_free(tizo_malloc(50));
        tizo_malloc(1000);
        tizo_free(freed_before);
        // Gives the size that freed_before had, 40 + 8 = 48. Its own trial block is freed before
        // the release and adds nothing to it.
        const size_t freed_before_taken = taken_by(40);
        const size_t released = memmgr_harness_release_since_mark();
        EXPECT_GE(released, 1300u) << "the bytes of the two blocks left";
        EXPECT_LT(released, 1300u + 32u);
        EXPECT_EQ(memmgr_get_free_heap(), marked + freed_before_taken) << "only the blocks allocated after the mark go";
        for(int i = 0; i < 100; i++) ASSERT_EQ(before[i], 'k');
        EXPECT_EQ(memmgr_harness_release_since_mark(), 0u) << "a second release finds nothing";
        tizo_free(before);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

namespace {

/* Takes budgeted blocks of size until one is refused; gives them back and returns how many came. */
size_t fill(MemmgrBudget* budget, size_t size) {
    // The list lives on the C++ heap, so keeping it takes nothing from the budget or the firmware
    // heap being measured. The loop ends at the first refusal, which stays counted in the budget
    // after the blocks are given back.
    std::vector<void*> blocks;
    while(void* p = memmgr_budget_alloc(budget, size)) blocks.push_back(p);
    const size_t count = blocks.size();
    for(void* p : blocks) memmgr_budget_free(budget, p);
    return count;
}

void end_the_outer_first() {
    MemmgrBudget outer;
    MemmgrBudget inner;
    // Both budgets are begun on the same thread, so the second becomes the innermost. Ending the
    // first while the second is open breaks the nesting and must crash.
    memmgr_budget_begin(&outer, 100);
    memmgr_budget_begin(&inner, 100);
    memmgr_budget_end(&outer);
}

} // namespace

TEST(MemmgrBudget, RefusesPastItsLimitAndGivesRoomBackWhenFreed) {
    TizoTestResult r = tizo_test_run([] {
        MemmgrBudget budget;
        memmgr_budget_init(&budget, 1000);
        /* 100 bytes take a block of 112: eight fit in 1000, the ninth is refused. */
        std::vector<void*> blocks;
        for(int i = 0; i < 8; i++) {
            char* p = static_cast<char*>(memmgr_budget_alloc(&budget, 100));
            ASSERT_NE(p, nullptr) << i;
            for(int k = 0; k < 100; k++) ASSERT_EQ(p[k], 0);
            blocks.push_back(p);
        }
        // Charged by block, not by request: 8 times 112 is 896. A ninth would make 1008, past the
        // limit of 1000, although 900 requested bytes would have fitted.
        EXPECT_EQ(budget.used, 8u * 112u);
        const size_t free_before = memmgr_get_free_heap();
        EXPECT_EQ(memmgr_budget_alloc(&budget, 100), nullptr);
        EXPECT_EQ(budget.refused, 1u);
        EXPECT_EQ(memmgr_get_free_heap(), free_before) << "a refusal takes nothing";
        memmgr_budget_free(&budget, blocks.back());
        // Dropped from the list as well, or the loop at the end would free it twice.
        blocks.pop_back();
        EXPECT_EQ(budget.used, 7u * 112u);
        void* again = memmgr_budget_alloc(&budget, 100);
        EXPECT_NE(again, nullptr) << "the freed block's room is the budget's again";
        blocks.push_back(again);
        for(void* p : blocks) memmgr_budget_free(&budget, p);
        EXPECT_EQ(budget.used, 0u);
        // The peak keeps the highest use, 896, even with everything freed.
        EXPECT_EQ(budget.peak, 8u * 112u);
        EXPECT_EQ(memmgr_budget_alloc(&budget, 2000), nullptr) << "larger than the whole budget";
        EXPECT_EQ(memmgr_budget_alloc(&budget, (size_t)1 << 40), nullptr);
        // The ninth block, the 2000 bytes and the huge request make three. The huge one is larger
        // than the heap, yet a budgeted call returns null where tizo_malloc would crash.
        EXPECT_EQ(budget.refused, 3u);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(MemmgrBudget, NoBudgetedRequestTakesTheReserve) {
    TizoTestResult r = tizo_test_run([] {
        const size_t reserve = memmgr_budget_reserve();
        // A sixteenth of the heap, 142043 bytes after integer division. The input limit, an
        // eighth, is 284087.
        EXPECT_EQ(reserve, 2272696u / 16);
        EXPECT_EQ(memmgr_budget_input_limit(), 2272696u / 8);
        /* The rest of the firmware holds most of the heap: what is left above the reserve is
         * all a budget may take, however large its limit, and without one (NULL) the same. */
        void* firmware = tizo_malloc(memmgr_get_free_heap() - reserve - 50000);
        MemmgrBudget unlimited;
        memmgr_budget_init(&unlimited, SIZE_MAX);
        for(MemmgrBudget* budget : {&unlimited, static_cast<MemmgrBudget*>(nullptr)}) {
            std::vector<void*> blocks;
            while(void* p = memmgr_budget_alloc(budget, 1000)) blocks.push_back(p);
            // These two bounds pin the stopping point: the reserve is untouched, and less than one
            // more block of 1008 is left above it. Of about 50000 bytes, 49 blocks take 49392.
            EXPECT_GE(memmgr_get_free_heap(), reserve);
            EXPECT_LT(memmgr_get_free_heap(), reserve + 1008);
            EXPECT_EQ(blocks.size(), 50000u / 1008u);
            /* The firmware's own requests still get the reserve. */
            void* own = tizo_malloc(reserve / 2);
            tizo_free(own);
            for(void* p : blocks) memmgr_budget_free(budget, p);
        }
        // Only the first round counts here. The second passes a null budget, so its refusal has no
        // budget to be counted in.
        EXPECT_EQ(unlimited.refused, 1u);
        tizo_free(firmware);
        /* A request no free block fits is refused, not a crash: the free bytes are there, but in
         * pieces smaller than it. */
        std::vector<void*> pieces;
        while(memmgr_get_free_heap() >= 20008 + 16) pieces.push_back(tizo_malloc(20000));
        // Freeing every second piece leaves live blocks between the holes, so they cannot join
        // into one large enough.
        for(size_t i = 0; i < pieces.size(); i += 2) {
            tizo_free(pieces[i]);
            pieces[i] = nullptr;
        }
        // Rules out the other reason to refuse: 40000 bytes would leave the reserve whole, and the
        // limit is SIZE_MAX. Only the lack of a single fitting block remains.
        EXPECT_GT(memmgr_get_free_heap(), reserve + 60000);
        EXPECT_EQ(memmgr_budget_alloc(&unlimited, 40000), nullptr);
        // The entries set to null above are passed to tizo_free too, so it has to accept null.
        for(void* p : pieces) tizo_free(p);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(MemmgrBudget, HooksChargeTheThreadsBudgetAndTheOnesItIsNestedIn) {
    TizoTestResult r = tizo_test_run([] {
        EXPECT_EQ(memmgr_budget_in_force(), nullptr);
        MemmgrBudget outer, inner;
        memmgr_budget_begin(&outer, 10000);
        memmgr_budget_begin(&inner, 500);
        EXPECT_EQ(memmgr_budget_in_force(), &inner);
        EXPECT_EQ(inner.outer, &outer);
        void* small = memmgr_budget_hook_alloc(100);
        // One block is charged in full to both budgets, not shared between them.
        EXPECT_EQ(inner.used, 112u);
        EXPECT_EQ(outer.used, 112u);
        // Needs 1008 bytes against the inner limit of 500, while the outer budget still has 9888
        // to give.
        EXPECT_EQ(memmgr_budget_hook_alloc(1000), nullptr) << "the inner budget's limit holds";
        EXPECT_EQ(inner.refused, 1u);
        EXPECT_EQ(outer.refused, 1u) << "the request refused inside counts for the outer budget too";
        memmgr_budget_hook_free(small);
        EXPECT_EQ(inner.used, 0u);
        EXPECT_EQ(outer.used, 0u);
        memmgr_budget_end(&inner);
        EXPECT_EQ(memmgr_budget_in_force(), &outer);
        /* A budget with room of its own refuses what would take the one it is nested in past its
         * limit. */
        void* most = memmgr_budget_hook_alloc(9000);
        MemmgrBudget roomy;
        memmgr_budget_begin(&roomy, 5000);
        // The 9000 bytes took 9008 of the outer 10000, leaving 992. The 2008 needed here fit the
        // 5000 of roomy but not that.
        EXPECT_EQ(memmgr_budget_hook_alloc(2000), nullptr) << "the outer budget's limit holds inside";
        EXPECT_EQ(roomy.refused, 1u);
        memmgr_budget_end(&roomy);
        memmgr_budget_hook_free(most);
        // Comes to 89 blocks, 9968 bytes; one more would make 10080. The full count also shows
        // that the nested budgets left no charge behind.
        EXPECT_EQ(fill(memmgr_budget_in_force(), 100), 10000u / 112u) << "the outer budget's limit holds";
        memmgr_budget_end(&outer);
        /* Without a budget the hooks are the plain heap, which never returns NULL. */
        EXPECT_EQ(memmgr_budget_in_force(), nullptr);
        void* plain = memmgr_budget_hook_alloc(20000);
        EXPECT_NE(plain, nullptr);
        memmgr_budget_hook_free(plain);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_TIZO_CRASH(memmgr_budget_hook_alloc(3000000), "out of memory");
    /* Only the innermost budget ends. */
    EXPECT_TIZO_CRASH(end_the_outer_first(), "tizo_check failed");
}

TEST(MemmgrBudget, ABudgetIsInForceOnlyOnTheThreadThatBeganIt) {
    TizoTestResult r = tizo_test_run([] {
        MemmgrBudget budget;
        memmgr_budget_begin(&budget, 200);
        void* other = nullptr;
        // The thread stores null if it finds a budget in force, so a non-null result shows both
        // that it had none and that 5000 bytes were granted, far past the limit of 200 on the
        // first thread.
        TizoThread* t = tizo_thread_alloc_ex(
            "Other",
            2048,
            [](void* out) -> int32_t {
                *static_cast<void**>(out) = memmgr_budget_in_force() ? nullptr : memmgr_budget_hook_alloc(5000);
                return 0;
            },
            &other);
        tizo_thread_start(t);
        tizo_thread_join(t);
        tizo_thread_free(t);
        EXPECT_NE(other, nullptr) << "the other thread has no budget in force";
        EXPECT_EQ(budget.used, 0u);
        memmgr_budget_hook_free(other);
        EXPECT_EQ(memmgr_budget_hook_alloc(5000), nullptr) << "this one has";
        memmgr_budget_end(&budget);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

namespace {

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Goes on one character after each match, so overlapping matches count too: "aa" is found
    // twice in "aaa".
    for(size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

} // namespace

TEST(MemmgrGuard, ARefusalSaysWhetherTheInputIsTooLargeOrTheHeapIsShortNow) {
    struct Case {
        const char* what;
        size_t limit; /* the budget's */
        size_t left_above_reserve; /* what the firmware leaves the heap beyond its reserve */
        size_t size;
        bool refused;
        // Decides which counter must rise on a refusal. When both reasons hold, as in the fourth
        // row, the input's size wins, since waiting would not help it.
        bool too_large;
    };
    const Case cases[] = {
        {"fits both", 100000, 200000, 50000, false, false},
        {"past its limit, the heap roomy", 100000, 200000, 150000, true, true},
        {"within its limit, the heap short", 100000, 30000, 50000, true, false},
        {"past its limit and the heap short", 10000, 3000, 50000, true, true},
        {"within its limit, the heap just enough", 100000, 50100, 50000, false, false},
    };
    for(const Case& c : cases) {
        TizoTestResult r = tizo_test_run([&] {
            // The 8 taken off allow for the header of this block, so about left_above_reserve
            // remains. In the last row 50100 remain and the request takes 50008, which just fits.
            void* firmware = tizo_malloc(memmgr_get_free_heap() - memmgr_budget_reserve() - c.left_above_reserve - 8);
            MemmgrBudget budget;
            memmgr_budget_begin(&budget, c.limit);
            void* block = memmgr_guard_alloc(c.size);
            // Ended before the retry below, so that the retry is judged by the heap alone.
            memmgr_budget_end(&budget);
            EXPECT_EQ(block == nullptr, c.refused) << c.what;
            EXPECT_EQ(budget.too_large, c.refused && c.too_large ? 1u : 0u) << c.what;
            EXPECT_EQ(budget.not_now, c.refused && !c.too_large ? 1u : 0u) << c.what;
            EXPECT_EQ(budget.refused, budget.too_large + budget.not_now) << c.what;
            memmgr_guard_free(block);
            /* Without a budget only the heap decides: a shortage is never the input's size. */
            if(c.refused && !c.too_large) {
                EXPECT_EQ(memmgr_guard_alloc(c.size), nullptr) << c.what;
            }
            tizo_free(firmware);
        });
        EXPECT_TRUE(r.finished) << c.what << r.log;
    }
}

TEST(MemmgrGuard, CachesGiveWayBeforeARequestIsRefused) {
    TizoTestResult r = tizo_test_run([] {
        struct Cache {
            void* held = nullptr;
            int calls = 0;
        } cache;
        void* firmware = tizo_malloc(memmgr_get_free_heap() - memmgr_budget_reserve() - 100000);
        // Taken while about 100000 bytes are spare. Roughly 20000 remain, enough for the small
        // request but not for the 60000 that follow.
        cache.held = memmgr_guard_alloc(80000);
        ASSERT_NE(cache.held, nullptr);
        const MemmgrReclaimer give_back = [](void* context) {
            Cache* c = static_cast<Cache*>(context);
            c->calls++;
            // On the second call held is already null, so the guard's free must accept null as
            // well.
            memmgr_guard_free(c->held);
            c->held = nullptr;
        };
        memmgr_guard_add_reclaimer(give_back, &cache);
        /* The requests come under an input's budget: what the cache frees is not its own. */
        MemmgrBudget budget;
        // The limit of 284087 is far above these requests, so it is the heap and not the budget
        // that forces the reclaim.
        memmgr_budget_begin(&budget, memmgr_budget_input_limit());
        void* small = memmgr_guard_alloc(10000);
        EXPECT_NE(small, nullptr);
        EXPECT_EQ(cache.calls, 0) << "a request the heap can spare leaves the cache alone";
        const size_t used = budget.used;
        void* needing = memmgr_guard_alloc(60000);
        EXPECT_NE(needing, nullptr) << "the cache's block made room";
        EXPECT_EQ(cache.calls, 1);
        // The cache's block was taken before this budget began. Had its 80008 bytes been credited
        // here, use would have fallen instead of rising.
        EXPECT_GE(budget.used, used + 60000) << "the cache's block was not taken off the input's budget";
        memmgr_budget_end(&budget);
        EXPECT_EQ(memmgr_guard_alloc(60000), nullptr) << "nothing left to give back";
        EXPECT_EQ(cache.calls, 2);
        /* A block grown by the guard keeps its bytes; refused, the old one stays. */
        memset(small, 'g', 10000);
        char* grown = static_cast<char*>(memmgr_guard_realloc(small, 20000));
        ASSERT_NE(grown, nullptr);
        EXPECT_EQ(grown[9999], 'g');
        EXPECT_EQ(grown[10000], 0);
        EXPECT_EQ(memmgr_guard_realloc(grown, 200000), nullptr);
        EXPECT_EQ(grown[0], 'g');
        // Read after the refused growth, which may have called the reclaimer too, so the
        // comparison below covers only what follows the removal.
        const int calls = cache.calls;
        memmgr_guard_remove_reclaimer(give_back, &cache);
        memmgr_guard_free(grown);
        memmgr_guard_free(needing);
        EXPECT_EQ(memmgr_guard_alloc(200000), nullptr);
        EXPECT_EQ(cache.calls, calls) << "a removed reclaimer is not called";
        tizo_free(firmware);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(MemmgrGuard, AShortageIsLoggedOnceInTenSecondsWithHowManyWereRefused) {
    TizoTestResult r = tizo_test_run([] {
        void* firmware = tizo_malloc(memmgr_get_free_heap() - memmgr_budget_reserve() - 1000);
        const std::string line = "Not now: 5000 bytes for outside input refused";
        // The first refusal writes the line and the other four are only counted.
        for(int i = 0; i < 5; i++) EXPECT_EQ(memmgr_guard_alloc(5000), nullptr);
        EXPECT_EQ(count_of(tizo_test_log_so_far(), line), 1u);
        tizo_delay_ms(9000);
        // A call without the guard feeds the same count: four silent refusals and this one give
        // the 5 reported a second later.
        EXPECT_EQ(memmgr_budget_alloc(nullptr, 5000), nullptr);
        EXPECT_EQ(count_of(tizo_test_log_so_far(), "Not now:"), 1u) << "within ten seconds of the first";
        tizo_delay_ms(1000);
        EXPECT_EQ(memmgr_guard_alloc(5000), nullptr);
        EXPECT_EQ(count_of(tizo_test_log_so_far(), "(5 more refused since the last such line)"), 1u)
            << tizo_test_log_so_far();
        /* The input's own size is its owner's to tell. */
        MemmgrBudget budget;
        memmgr_budget_begin(&budget, 100);
        tizo_delay_ms(20000);
        // Needs 508 bytes against a limit of 100, so it counts as too large and logs no shortage,
        // even though the ten seconds have long passed.
        EXPECT_EQ(memmgr_guard_alloc(500), nullptr);
        memmgr_budget_end(&budget);
        EXPECT_EQ(count_of(tizo_test_log_so_far(), "Not now:"), 2u);
        tizo_free(firmware);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(Memmgr, LowWaterStartsAgainAtEachMarkWhileTheMinimumNeverRises) {
    TizoTestResult r = tizo_test_run([] {
        // Pushes the minimum well down first, so the later dip of 50008 bytes does not reach it
        // and only the low water moves.
        tizo_free(tizo_malloc(200000));
        const size_t minimum = memmgr_get_minimum_free_heap();
        memmgr_harness_low_water_mark();
        EXPECT_EQ(memmgr_harness_low_water(), memmgr_get_free_heap());
        const size_t free_now = memmgr_get_free_heap();
        tizo_free(tizo_malloc(50000));
        EXPECT_EQ(memmgr_harness_low_water(), free_now - 50008);
        EXPECT_EQ(memmgr_get_minimum_free_heap(), minimum);
        MemmgrBudget budget;
        memmgr_budget_init(&budget, SIZE_MAX);
        // Marked again, or the deeper dip of 50008 would hide the 1008 bytes of the budgeted
        // block.
        memmgr_harness_low_water_mark();
        memmgr_budget_free(&budget, memmgr_budget_alloc(&budget, 1000));
        EXPECT_EQ(memmgr_harness_low_water(), free_now - 1008) << "budgeted blocks count too";
    });
    EXPECT_TRUE(r.finished) << r.log;
}
