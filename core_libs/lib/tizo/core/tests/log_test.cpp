/*
 * Checks the log from the receiving end: handlers registered with a context pointer collect what
 * is written, and the tests compare those pieces exactly. Most bodies run inside tizo_test_run,
 * whose result is checked afterwards to confirm that the body reached its end. A handler's context
 * is a local of the body, so it is removed again before that local goes away.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tizo.h>
#include <tizo_test.h>

namespace {

struct Capture {
    std::vector<std::string> writes;
};

void record(const uint8_t* data, size_t size, void* context) {
    // Keeps each call as an entry of its own, so a test sees how a line was cut into writes and
    // not just the joined text. The length is passed along because the data need not end in a
    // zero.
    static_cast<Capture*>(context)->writes.emplace_back(reinterpret_cast<const char*>(data), size);
}

} // namespace

TEST(Log, LineIsTickColourLevelTagMessageInThreeWrites) {
    TizoTestResult r = tizo_test_run([] {
        Capture c;
        tizo_log_add_handler(record, &c);
        tizo_delay_ms(1233); /* the tick is now 1234 */
        tizo_log_print_format(TizoLogLevelInfo, "SvcStartup", "Starting %d services", 31);
        // Removed before the ASSERT, which returns from the lambda on failure and would otherwise
        // leave a handler pointing at the dead Capture.
        tizo_log_remove_handler(record, &c);
        ASSERT_EQ(c.writes.size(), 3u);
        EXPECT_EQ(c.writes[0], "1234 \033[0;32m[I][SvcStartup] \033[0m");
        EXPECT_EQ(c.writes[1], "Starting 31 services");
        EXPECT_EQ(c.writes[2], "\r\n");
    });
    EXPECT_TRUE(r.finished);
}

TEST(Log, LevelsDecorateAndFilter) {
    struct Row {
        TizoLogLevel level;
        const char* decoration;
    };
    const Row rows[] = {
        {TizoLogLevelError, "\033[0;31m[E]"},
        {TizoLogLevelWarn, "\033[0;33m[W]"},
        {TizoLogLevelInfo, "\033[0;32m[I]"},
        {TizoLogLevelDebug, "\033[0;34m[D]"},
        {TizoLogLevelTrace, "\033[0;35m[T]"},
    };
    TizoTestResult r = tizo_test_run([&] {
        Capture c;
        tizo_log_add_handler(record, &c);
        // No level has been set yet, so the default, Info, is in force and Debug is filtered out
        // before any handler runs.
        tizo_log_print_format(TizoLogLevelDebug, "T", "hidden");
        EXPECT_TRUE(c.writes.empty());
        tizo_log_set_level(TizoLogLevelTrace);
        for(const Row& row : rows) {
            c.writes.clear();
            tizo_log_print_format(row.level, "T", "x");
            ASSERT_EQ(c.writes.size(), 3u);
            // Searches instead of comparing, since the tick stands in front of the decoration.
            EXPECT_NE(c.writes[0].find(row.decoration), std::string::npos) << c.writes[0];
        }
        // Default is a request, not a level that is kept: reading it back gives Info.
        tizo_log_set_level(TizoLogLevelDefault);
        EXPECT_EQ(tizo_log_get_level(), TizoLogLevelInfo);
        tizo_log_remove_handler(record, &c);
    });
    EXPECT_TRUE(r.finished);
}

TEST(Log, HandlersAreKeptOncePerPairAndCalledNewestFirst) {
    TizoTestResult r = tizo_test_run([] {
        std::string order;
        auto a = [](const uint8_t*, size_t, void* ctx) { *static_cast<std::string*>(ctx) += "a"; };
        auto b = [](const uint8_t*, size_t, void* ctx) { *static_cast<std::string*>(ctx) += "b"; };
        EXPECT_TRUE(tizo_log_add_handler(a, &order));
        // Refused because function and context both match. The "ba" below shows that a was still
        // registered just once.
        EXPECT_FALSE(tizo_log_add_handler(a, &order));
        EXPECT_TRUE(tizo_log_add_handler(b, &order));
        tizo_log_puts("x");
        EXPECT_EQ(order, "ba");
        EXPECT_TRUE(tizo_log_remove_handler(a, &order));
        EXPECT_FALSE(tizo_log_remove_handler(a, &order));
        tizo_log_remove_handler(b, &order);
    });
    EXPECT_TRUE(r.finished);
}

TEST(Log, NumberWritersAndLevelNames) {
    TizoTestResult r = tizo_test_run([] {
        Capture c;
        tizo_log_add_handler(record, &c);
        tizo_log_putu32(4294967295u);
        tizo_log_puthex32(255);
        tizo_log_putu32(0);
        tizo_log_remove_handler(record, &c);
        EXPECT_EQ(c.writes, (std::vector<std::string>{"4294967295", "ff", "0"}));
        TizoLogLevel level;
        EXPECT_TRUE(tizo_log_level_from_string("info", &level));
        EXPECT_EQ(level, TizoLogLevelInfo);
        EXPECT_FALSE(tizo_log_level_from_string("Info", &level));
        const char* name;
        EXPECT_TRUE(tizo_log_level_to_string(TizoLogLevelTrace, &name));
        EXPECT_STREQ(name, "trace");
        // An unknown value makes the name lookup return false, while setting one crashes.
        EXPECT_FALSE(tizo_log_level_to_string((TizoLogLevel)9, &name));
    });
    EXPECT_TRUE(r.finished);
    EXPECT_TIZO_CRASH(tizo_log_set_level((TizoLogLevel)7), "tizo_check failed");
}

TEST(Log, OutputFromMaskedContextIsDroppedWhileAThreadHoldsTheLog) {
    TizoTestResult r = tizo_test_run([] {
        Capture c;
        tizo_log_add_handler(record, &c);
        {
            TizoCriticalSection masked;
            tizo_log_puts("through");
        }
        EXPECT_EQ(c.writes, (std::vector<std::string>{"through"}));
        /* A handler runs with the log mutex held: masked output from inside it is lost. */
        auto nested = [](const uint8_t* data, size_t size, void*) {
            // Without this test a delivered "inner" would call the handler again without end.
            // Being newest, it runs before record, so "inner" would also show up ahead of "outer"
            // in the capture.
            if(std::string(reinterpret_cast<const char*>(data), size) != "outer") return;
            TizoCriticalSection masked;
            tizo_log_puts("inner");
        };
        tizo_log_add_handler(nested, nullptr);
        c.writes.clear();
        tizo_log_puts("outer");
        EXPECT_EQ(c.writes, (std::vector<std::string>{"outer"}));
        tizo_log_remove_handler(nested, nullptr);
        tizo_log_remove_handler(record, &c);
    });
    EXPECT_TRUE(r.finished);
}
