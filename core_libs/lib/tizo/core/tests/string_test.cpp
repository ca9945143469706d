/*
 * Runs string and standard output checks inside tizo_test_run, then tests finished outside it to
 * see that the body reached its end. The string tests reuse a few objects by setting new text and
 * free them at the end. The output tests route the running thread's stdout into a std::string
 * declared outside the run, so it outlives the callback that appends to it.
 */
#include <gtest/gtest.h>

#include <tizo.h>
#include <tizo_test.h>

TEST(TizoString, EditingAndSearching) {
    TizoTestResult r = tizo_test_run([] {
        TizoString* s = tizo_string_alloc_printf("%s-%d", "abc", 42);
        EXPECT_STREQ(tizo_string_get_cstr(s), "abc-42");
        EXPECT_EQ(tizo_string_search_char(s, 'z', 0), TIZO_STRING_FAILURE);
        EXPECT_EQ(tizo_string_search_char(s, '-', 0), 3u);
        EXPECT_EQ(tizo_string_search_str(s, "42", 0), 4u);
        tizo_string_cat_printf(s, "/%c", 'x');
        EXPECT_TRUE(tizo_string_end_with_str(s, "/x"));
        // The replacement contains the text being searched for, so the search has to go on behind
        // what was inserted: one dash becomes two and no more.
        tizo_string_replace_all_str(s, "-", "--");
        EXPECT_STREQ(tizo_string_get_cstr(s), "abc--42/x");
        // A start beyond the end (100 in a string of 9 characters) leaves an empty string.
        tizo_string_mid(s, 100, 3);
        EXPECT_TRUE(tizo_string_empty(s));
        tizo_string_set_str(s, "  trim me \t");
        // The second argument is a set of characters, taken off both ends in any mix; the space
        // inside "trim me" stays.
        tizo_string_trim(s, " \t");
        EXPECT_STREQ(tizo_string_get_cstr(s), "trim me");
        tizo_string_set_str(s, "a/b/c");
        // The last slash of "a/b/c" is at index 3. With a start of 4 only "c" is left to look at,
        // so the next search fails.
        EXPECT_EQ(tizo_string_search_rchar(s, '/', 0), 3u);
        EXPECT_EQ(tizo_string_search_rchar(s, '/', 4), TIZO_STRING_FAILURE);
        // C3 A9 is one two-byte UTF-8 character, so these 6 bytes count as 5 characters. Those two
        // bytes are alike in both strings compared below, where only the ASCII letters differ in
        // case.
        tizo_string_set_str(s, "h\xC3\xA9llo");
        EXPECT_EQ(tizo_string_utf8_length(s), 5u);
        EXPECT_EQ(tizo_string_cmpi_str(s, "H\xC3\xA9LLO"), 0);
        TizoString* other = tizo_string_alloc_set_str("moved");
        tizo_string_move(s, other);
        EXPECT_STREQ(tizo_string_get_cstr(s), "moved");
        tizo_string_free(s);
    });
    EXPECT_TRUE(r.finished);
}

/* Byte order, prefixes and suffixes between two strings, and a hash that is the same in every run
 * (FNV-1a), so that what is stored keyed by it stays findable after a restart. */
TEST(TizoString, ComparingAndHashing) {
    TizoTestResult r = tizo_test_run([] {
        TizoString* a = tizo_string_alloc_set_str("abc");
        TizoString* b = tizo_string_alloc_set_str("abd");
        TizoString* suffix = tizo_string_alloc_set_str("bc");
        EXPECT_LT(tizo_string_cmp(a, b), 0);
        EXPECT_GT(tizo_string_cmp(b, a), 0);
        EXPECT_TRUE(tizo_string_start_with_str(a, "ab"));
        EXPECT_FALSE(tizo_string_start_with_str(a, "abcd"));
        EXPECT_TRUE(tizo_string_end_with(a, suffix));
        EXPECT_FALSE(tizo_string_end_with(b, suffix));
        // Two separate objects with equal text must compare equal and hash alike.
        tizo_string_set_str(b, "abc");
        EXPECT_EQ(tizo_string_cmp(a, b), 0);
        EXPECT_EQ(tizo_string_hash(a), tizo_string_hash(b));
        tizo_string_set_str(a, "a");
        // The 32-bit FNV-1a value of the single byte 0x61: (0x811C9DC5 ^ 0x61) * 0x01000193, cut
        // to 32 bits.
        EXPECT_EQ(tizo_string_hash(a), 0xE40C292Cu);
        tizo_string_free(a);
        tizo_string_free(b);
        tizo_string_free(suffix);
    });
    EXPECT_TRUE(r.finished);
}

TEST(Stdio, PrintfWaitsForANewlineOrFlush) {
    std::string out;
    TizoTestResult r = tizo_test_run([&] {
        tizo_thread_set_stdout_callback(
            [](const char* data, size_t size, void* ctx) { static_cast<std::string*>(ctx)->append(data, size); }, &out);
        printf("no newline %d", 1);
        EXPECT_EQ(out, "");
        fflush(stdout);
        EXPECT_EQ(out, "no newline 1");
        putchar('!');
        // puts adds the newline that completes the pending "!", and its result of 1 counts only
        // that newline.
        EXPECT_EQ(puts(""), 1);
        EXPECT_EQ(out, "no newline 1!\n");
        // Detaches the callback while the string it appends to still exists.
        tizo_thread_set_stdout_callback(nullptr, nullptr);
    });
    EXPECT_TRUE(r.finished);
}

namespace {

int print_through_vprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vprintf(format, args);
    va_end(args);
    return n;
}

} // namespace

TEST(Stdio, VprintfReachesTheThreadsOutput) {
    std::string out;
    TizoTestResult r = tizo_test_run([&] {
        tizo_thread_set_stdout_callback(
            [](const char* data, size_t size, void* ctx) { static_cast<std::string*>(ctx)->append(data, size); }, &out);
        // Three characters are counted: 'a', '1' and the newline, which also pushes the line out
        // without a flush.
        EXPECT_EQ(print_through_vprintf("a%d\n", 1), 3);
        tizo_thread_set_stdout_callback(nullptr, nullptr);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(out, "a1\n");
}
