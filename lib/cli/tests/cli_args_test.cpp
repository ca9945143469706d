/*
 * Checks the helpers that commands use on their argument string and their pipe. The readers take a
 * leading word or number off the string and trim what remains, so the tests compare the result,
 * the value and the rest together; after a failure the rest must be unchanged. Results are copied
 * into host variables inside the kernel run and compared once it has finished.
 */
#include <gtest/gtest.h>

#include <string>

#include <cli.h>
#include <tizo_test.h>

namespace {

struct WordCase {
    const char* args;
    bool quoted_reader;
    bool ok;
    const char* word;
    const char* rest;
};

struct IntCase {
    const char* args;
    bool ok;
    int32_t value;
    const char* rest;
};

} // namespace

TEST(CliArgs, ReadsWordsPlainAndQuoted) {
    // The plain reader refuses a leading space instead of skipping it. In the quoted reader an
    // empty pair of quotes is a valid empty word, a lone quote is an ordinary word, and an
    // unclosed quote fails.
    const WordCase cases[] = {
        {"list /ext", false, true, "list", "/ext"},
        {"list   /ext  \r\n", false, true, "list", "/ext"},
        {"alone", false, true, "alone", ""},
        {"", false, false, "", ""},
        {" lead", false, false, "", " lead"},
        {"\"my app\" rest", true, true, "my app", "rest"},
        {"\"my app\"", true, true, "my app", ""},
        {"\"\" rest", true, true, "", "rest"},
        {"\"", true, true, "\"", ""},
        {"\"open without close", true, false, "", "\"open without close"},
        {"plain rest", true, true, "plain", "rest"},
    };
    for(const WordCase& c : cases) {
        std::string word, rest;
        bool ok = false;
        TizoTestResult r = tizo_test_run([&] {
            TizoString* args = tizo_string_alloc_set_str(c.args);
            TizoString* out = tizo_string_alloc();
            ok = c.quoted_reader ? args_read_probably_quoted_string_and_trim(args, out) : args_read_string_and_trim(args, out);
            word = tizo_string_get_cstr(out);
            rest = tizo_string_get_cstr(args);
            tizo_string_free(out);
            tizo_string_free(args);
        });
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(ok, c.ok) << c.args;
        EXPECT_EQ(word, c.word) << c.args;
        EXPECT_EQ(rest, c.rest) << c.args;
    }
}

TEST(CliArgs, ReadsSignedDecimalsByTheToolboxRules) {
    // Digits count up to the first other character and the rest of that word is dropped, so "12abc
    // 5" gives 12 and leaves "5". A leading zero does not mean octal, and one past INT32_MAX fails
    // instead of wrapping.
    const IntCase cases[] = {
        {"12abc 5", true, 12, "5"},
        {"abc", false, 0, "abc"},
        {"", false, 0, ""},
        {"-7 x", true, -7, "x"},
        {"+3", true, 3, ""},
        {"2147483647", true, 2147483647, ""},
        {"-2147483648", true, INT32_MIN, ""},
        {"2147483648", false, 0, "2147483648"},
        {"--1", false, 0, "--1"},
        {"0", true, 0, ""},
        {"010", true, 10, ""},
    };
    for(const IntCase& c : cases) {
        // A marker that no row expects as a result, to show that a failed read leaves the value
        // alone.
        uint32_t value = 0xDEADBEEF;
        std::string rest;
        bool ok = false;
        TizoTestResult r = tizo_test_run([&] {
            TizoString* args = tizo_string_alloc_set_str(c.args);
            ok = args_read_int_and_trim(args, &value);
            rest = tizo_string_get_cstr(args);
            tizo_string_free(args);
        });
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(ok, c.ok) << c.args;
        // The reader stores the signed number's bits in an unsigned variable: -7 arrives as
        // 4294967289 and needs the cast back.
        EXPECT_EQ((int32_t)value, c.ok ? c.value : (int32_t)0xDEADBEEF) << c.args;
        EXPECT_EQ(rest, c.rest) << c.args;
    }
}

TEST(CliArgs, EtxAndBrokenPipeStopCommands) {
    TizoTestResult r = tizo_test_run([] {
        PipeSideBundle p = pipe_alloc(16, 1);
        pipe_install_as_stdio(p.bobs_side);
        // An open pipe with nothing in it gives false at once, without waiting for a byte.
        EXPECT_FALSE(cli_is_pipe_broken_or_is_etx_next_char(p.bobs_side));
        pipe_send(p.alices_side, "x\x03", 2);
        // Each call takes one byte: this one consumes the 'x', the next one finds the ETX, and
        // then the pipe is empty.
        EXPECT_FALSE(cli_is_pipe_broken_or_is_etx_next_char(p.bobs_side));
        EXPECT_TRUE(cli_is_pipe_broken_or_is_etx_next_char(p.bobs_side));
        EXPECT_EQ(pipe_bytes_available(p.bobs_side), 0u);
        // Freeing one side breaks the pipe, while the other stays allocated and can still be
        // asked.
        pipe_free(p.alices_side);
        EXPECT_TRUE(cli_is_pipe_broken_or_is_etx_next_char(p.bobs_side));
        // The thread's standard streams still lead to this side, so they are taken off it before
        // it is freed.
        tizo_thread_set_stdout_callback(nullptr, nullptr);
        tizo_thread_set_stdin_callback(nullptr, nullptr);
        pipe_free(p.bobs_side);
    });
    EXPECT_TRUE(r.finished);
}

TEST(CliArgs, UsageLine) {
    std::string out;
    TizoTestResult r = tizo_test_run([&] {
        tizo_thread_set_stdout_callback(
            [](const char* data, size_t size, void* context) { static_cast<std::string*>(context)->append(data, size); },
            &out);
        cli_print_usage("sysctl debug", "<1|0>", "2");
        // Pushes buffered text out to the callback while the kernel still runs.
        fflush(stdout);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(out, "sysctl debug: illegal option -- 2\r\nusage: sysctl debug <1|0>");
    EXPECT_TIZO_CRASH(cli_print_usage("a", nullptr, "b"), "tizo_check failed");
}
