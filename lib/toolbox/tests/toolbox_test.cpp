/*
 * Checks the toolbox helpers for colours, checksums, hex, paths, integers, run-length coding,
 * property output, lookups, filtering and JSON, largely by tables of inputs and expected results.
 * Bodies pass through run, which executes them in a test runtime and reports its log if they don't
 * finish; the JSON test calls the helpers directly. Checks that expect a crash stand outside run,
 * after the body has ended. Outputs are filled with marker values beforehand, so a test can tell a
 * result that was written from one left alone. The run-length tests share a small reader of the
 * encoded form, which lets them check the encoder without trusting the decoder.
 */
#include <gtest/gtest.h>
#include <cJSON.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <tizo_test.h>
#include <toolbox.h>

namespace {

// ASSERT_TRUE returns from this helper only, so a test goes on with the statements after run even
// when the body didn't finish.
void run(const std::function<void()>& body) {
    TizoTestResult r = tizo_test_run(body);
    ASSERT_TRUE(r.finished) << r.log;
}

std::string text_of(TizoString* s) {
    return tizo_string_get_cstr(s);
}

} // namespace

// Accepted text is exactly nine characters: one mark and eight hex digits, in the order red,
// green, blue, alpha. The near misses hold prefixes, signs and spaces that a general number parser
// would accept, so the digits have to be checked one by one. Rows with ok false leave the channels
// out, as they aren't compared.
TEST(Color, ParsesOnlyEightHexDigitsAfterTheMark) {
    struct Case {
        const char* text;
        bool ok;
        uint8_t r, g, b, a;
    };
    const Case cases[] = {
        {"#FF000080", true, 255, 0, 0, 128},
        {"#a1b2c3d4", true, 0xa1, 0xb2, 0xc3, 0xd4},
        {"X00ff00FF", true, 0, 255, 0, 255}, /* the mark itself is not examined */
        {"#0b0000FF", true, 0x0b, 0, 0, 255}, /* digits that look like a binary prefix */
        {"FF000080", false},
        {"#FF0000800", false},
        {"#0x000080", false},
        {"#0X000080", false},
        {"# FF00008", false},
        {"#FF00008 ", false},
        {"#+F000080", false},
        {"#-F000080", false},
        {"#FF00008g", false},
        {"", false},
    };
    run([&] {
        for(const Case& c : cases) {
            // The members start with b, so this list puts 1 into b. That is the value looked for
            // after a failed parse.
            Color color = {1, 2, 3, 4};
            EXPECT_EQ(color_parse_hexa_string(c.text, &color), c.ok) << c.text;
            if(c.ok) {
                EXPECT_EQ(color.r, c.r) << c.text;
                EXPECT_EQ(color.g, c.g) << c.text;
                EXPECT_EQ(color.b, c.b) << c.text;
                EXPECT_EQ(color.a, c.a) << c.text;
            } else {
                EXPECT_EQ(color.b, 1) << "untouched on failure: " << c.text;
            }
        }
    });
}

// In memory the word reads alpha, red, green, blue from its top byte down, whatever the order of
// the argument. 0x123456 has no alpha and gets 0xFF, giving 0xFF123456. 0x11223344 carries its
// alpha last, so 0x44 moves to the top and gives 0x44112233.
TEST(Color, ValuesAndMemoryLayout) {
    run([] {
        Color c = color_hex_to_rgb(0x123456);
        uint32_t word;
        // The copies below move four bytes, so the type must have no padding or further members.
        static_assert(sizeof(Color) == 4);
        memcpy(&word, &c, 4);
        EXPECT_EQ(word, 0xFF123456u);
        c = color_hexa_to_rgb(0x11223344);
        memcpy(&word, &c, 4);
        EXPECT_EQ(word, 0x44112233u);
        EXPECT_EQ(c.r, 0x11);
        EXPECT_EQ(c.a, 0x44);

        // Each pixel keeps its upper four bits, and the first of a pair goes into the lower half
        // of the byte. 0x10 and 0xF0 give 1 and F, packed as 0xF1; 0x2F and 0x3F give 2 and 3,
        // packed as 0x32, with the low bits cut off and not rounded. The fifth pixel has no
        // partner, so the third byte keeps its 0xAA.
        const uint8_t grey[5] = {0x10, 0xF0, 0x2F, 0x3F, 0x99};
        uint8_t packed[3] = {0xAA, 0xAA, 0xAA};
        color_buf_l8_to_l4(packed, grey, 5);
        EXPECT_EQ(packed[0], 0xF1);
        EXPECT_EQ(packed[1], 0x32);
        EXPECT_EQ(packed[2], 0xAA) << "an odd last pixel is not packed";
    });
    // The argument needs 25 bits, one more than three colour bytes hold, and is refused by a crash
    // instead of being masked.
    EXPECT_TIZO_CRASH(color_hex_to_rgb(0x1000000), "tizo_check failed");
}

TEST(Crc32, MatchesTheStandardAndZlibPiecewise) {
    // The fixed seed makes the data the same on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<uint8_t> data(10007);
    for(auto& b : data) b = (uint8_t)rng();
    uint32_t expected = (uint32_t)crc32(0, data.data(), (uInt)data.size());
    run([&] {
        // 0xCBF43926 is the published check value of the common CRC-32 for these nine digits. It
        // catches an error that a comparison of the function with itself would miss.
        EXPECT_EQ(crc32_calc_buffer(0, "123456789", 9), 0xCBF43926u);
        EXPECT_EQ(crc32_calc_buffer(0, "", 0), 0u);
        EXPECT_EQ(crc32_calc_buffer(0, data.data(), data.size()), expected);
        uint32_t crc = 0;
        // Each result is the start value of the next call, so pieces must give the same sum as one
        // pass. 10007 bytes make 30 pieces of 333 and a last one of 17, which is why the length is
        // limited by what remains.
        for(size_t at = 0; at < data.size(); at += 333) {
            crc = crc32_calc_buffer(crc, data.data() + at, std::min<size_t>(333, data.size() - at));
        }
        EXPECT_EQ(crc, expected);
    });
}

TEST(Hex, LowerCaseAndReset) {
    run([] {
        // Old text in the string shows that the conversion replaces the content and doesn't
        // append. With a length of 0 the string must still be emptied.
        TizoString* s = tizo_string_alloc_set_str("stale");
        const uint8_t bytes[] = {0x00, 0xab, 0x0f, 0xff};
        hex_bytes_to_string(bytes, 4, s);
        EXPECT_EQ(text_of(s), "00ab0fff");
        hex_bytes_to_string(bytes, 0, s);
        EXPECT_EQ(text_of(s), "");
        tizo_string_free(s);
    });
}

TEST(Path, CleanupAppendAndConcat) {
    struct Case {
        const char* path;
        const char* suffix; /* NULL: cleanup only */
        const char* result;
    };
    // White space goes from both ends before the trailing slashes do, so " /ext/dir/// \n" ends as
    // "/ext/dir". Joining leaves exactly one slash between the parts, whether they bring several
    // or none. An empty base still gets the slash, so "" and "x" give "/x", and a path made of
    // slashes alone becomes empty.
    const Case cases[] = {
        {" /ext/dir/// \n", nullptr, "/ext/dir"},
        {"///", nullptr, ""},
        {"\t/ext\r", nullptr, "/ext"},
        {"/ext/", "/dir/ ", "/ext/dir"},
        {"/ext", "a/b", "/ext/a/b"},
        {" /ext ", "\t//x//\n", "/ext/x"},
        {"", "x", "/x"},
    };
    run([&] {
        TizoString* s = tizo_string_alloc();
        for(const Case& c : cases) {
            tizo_string_set_str(s, c.path);
            if(c.suffix) {
                path_append(s, c.suffix);
                EXPECT_EQ(text_of(s), c.result) << c.path << " + " << c.suffix;
                // path_concat has to give the same text as cleaning and appending in place, but
                // from a string whose old content must vanish. Its result is compared by the check
                // shared with the cleanup rows.
                tizo_string_set_str(s, "old");
                path_concat(c.path, c.suffix, s);
            } else {
                path_cleanup(s);
            }
            EXPECT_EQ(text_of(s), c.result) << c.path;
        }
        tizo_string_free(s);
    });
}

TEST(Path, DirnameAndFilename) {
    struct Case {
        const char* path;
        const char* dirname;
        const char* filename;
        // The result of path_extract_filename with its last argument true, while no_ext comes from
        // path_extract_filename_no_ext. The two disagree on ".hidden": the first keeps the name,
        // the second takes the leading dot as the start of an extension and returns nothing.
        const char* trimmed;
        const char* no_ext;
    };
    // The last slash divides folder and name. A path without one is returned whole as its own
    // dirname, and a path ending in one has an empty filename. Only the last dot counts, so
    // "a.tar.gz" loses just ".gz", and the dot in the folder "a.d" doesn't affect "noext".
    const Case cases[] = {
        {"/ext/dir/file.txt", "/ext/dir", "file.txt", "file", "file"},
        {"/ext", "", "ext", "ext", "ext"},
        {"/x", "", "x", "x", "x"},
        {"/ext/dir/", "/ext", "", "", ""},
        {"file", "file", "file", "file", "file"},
        {"a.tar.gz", "a.tar.gz", "a.tar.gz", "a.tar", "a.tar"},
        {"/ext/.hidden", "/ext", ".hidden", ".hidden", ""},
        {"/ext/a.d/noext", "/ext/a.d", "noext", "noext", "noext"},
        {"/", "", "", "", ""},
    };
    run([&] {
        TizoString* s = tizo_string_alloc();
        for(const Case& c : cases) {
            // Refilled before each call, so an empty expected result proves that the function
            // cleared the string.
            tizo_string_set_str(s, "stale");
            path_extract_dirname(c.path, s);
            EXPECT_EQ(text_of(s), c.dirname) << c.path;
            tizo_string_set_str(s, "stale");
            path_extract_filename(c.path, s, false);
            EXPECT_EQ(text_of(s), c.filename) << c.path;
            tizo_string_set_str(s, "stale");
            path_extract_filename(c.path, s, true);
            EXPECT_EQ(text_of(s), c.trimmed) << c.path;
            tizo_string_set_str(s, "stale");
            path_extract_filename_no_ext(c.path, s);
            EXPECT_EQ(text_of(s), c.no_ext) << c.path;
        }
        tizo_string_free(s);
    });
}

TEST(Strint, TableOfCases) {
    enum Kind { I32, U32, I64 };
    struct Case {
        Kind kind;
        const char* text;
        uint8_t base;
        StrintParseError error;
        int64_t value; /* the uint32 value for U32 */
        int consumed; /* characters up to the end pointer */
    };
    // Base 0 lets the prefix choose: 0x for 16, 0b for 2, a leading 0 for 8. Thus "09" yields 0
    // after one character, as 9 is no octal digit, while "0b12" in base 16 is read as the digits
    // B12 after the zero. Parsing stops at the first foreign character without an error, but needs
    // at least one digit after a sign or prefix. "4294967300" would wrap to 4 in 32 bits, so
    // overflow can't be found by looking for a negative or larger result.
    const Case cases[] = {
        {I32, " -2147483648", 0, StrintParseNoError, INT32_MIN, 12},
        {I32, "2147483647", 10, StrintParseNoError, INT32_MAX, 10},
        {I32, "2147483648", 0, StrintParseOverflowError},
        {I32, "-2147483649", 0, StrintParseOverflowError},
        {I32, "0", 0, StrintParseNoError, 0, 1},
        {I32, "", 0, StrintParseAbsentError},
        {I32, "   ", 0, StrintParseAbsentError},
        {I32, "--1", 0, StrintParseSignError},
        {I32, "+-1", 0, StrintParseSignError},
        {I32, "- 1", 0, StrintParseAbsentError},
        {I32, "+5x", 0, StrintParseNoError, 5, 2},
        {I32, "\t\n\v\f\r 12 ", 10, StrintParseNoError, 12, 8},
        {I32, "0x1F", 0, StrintParseNoError, 31, 4},
        {I32, "-0X1f", 0, StrintParseNoError, -31, 5},
        {I32, "0b101", 0, StrintParseNoError, 5, 5},
        {I32, "0B1012", 2, StrintParseNoError, 5, 5},
        {I32, "017", 0, StrintParseNoError, 15, 3},
        {I32, "09", 0, StrintParseNoError, 0, 1},
        {I32, "0x", 0, StrintParseAbsentError},
        {I32, "0xg", 16, StrintParseAbsentError},
        {I32, "0x10", 16, StrintParseNoError, 16, 4},
        {I32, "0b12", 16, StrintParseNoError, 0xB12, 4},
        {I32, "zz", 36, StrintParseNoError, 1295, 2},
        {I32, "12ab", 10, StrintParseNoError, 12, 2},
        {I32, "7fffffff", 16, StrintParseNoError, INT32_MAX, 8},
        {I32, "80000000", 16, StrintParseOverflowError},
        {U32, "-1", 0, StrintParseSignError},
        {U32, "+1", 0, StrintParseNoError, 1, 2},
        {U32, "4294967295", 0, StrintParseNoError, 4294967295LL, 10},
        {U32, "4294967296", 0, StrintParseOverflowError},
        {U32, "4294967300", 0, StrintParseOverflowError},
        {U32, "42949672950", 0, StrintParseOverflowError},
        {U32, "0xFFFFFFFF", 0, StrintParseNoError, 4294967295LL, 10},
        {U32, "0x100000000", 0, StrintParseOverflowError},
        {U32, "11111111111111111111111111111111", 2, StrintParseNoError, 4294967295LL, 32},
        {U32, "100000000000000000000000000000000", 2, StrintParseOverflowError},
        {I64, "9223372036854775807", 0, StrintParseNoError, INT64_MAX, 19},
        {I64, "9223372036854775808", 0, StrintParseOverflowError},
        {I64, "-9223372036854775808", 0, StrintParseNoError, INT64_MIN, 20},
        {I64, "-9223372036854775809", 0, StrintParseOverflowError},
        {I64, "18446744073709551616", 0, StrintParseOverflowError},
    };
    run([&] {
        for(const Case& c : cases) {
            // A marker address that no parse can produce; it is compared but not dereferenced. On
            // an error both it and the 99 in the value must survive, so callers may keep a default
            // there.
            char* end = reinterpret_cast<char*>(1);
            StrintParseError error;
            int64_t value;
            if(c.kind == I32) {
                int32_t v = 99;
                error = strint_to_int32(c.text, &end, &v, c.base);
                // The three widths are widened to int64_t so that one comparison serves them. The
                // unsigned value stays positive, as 4294967295 fits.
                value = v;
            } else if(c.kind == U32) {
                uint32_t v = 99;
                error = strint_to_uint32(c.text, &end, &v, c.base);
                value = v;
            } else {
                int64_t v = 99;
                error = strint_to_int64(c.text, &end, &v, c.base);
                value = v;
            }
            EXPECT_EQ(error, c.error) << c.text;
            if(c.error == StrintParseNoError) {
                EXPECT_EQ(value, c.value) << c.text;
                EXPECT_EQ(end, c.text + c.consumed) << c.text;
            } else {
                EXPECT_EQ(value, 99) << "untouched on an error: " << c.text;
                EXPECT_EQ(end, reinterpret_cast<char*>(1)) << c.text;
            }
        }
        // Both outputs are optional: a caller may ask only whether the text is a number.
        EXPECT_EQ(strint_to_int32("42", nullptr, nullptr, 0), StrintParseNoError);
    });
    // An impossible base is a programming error and crashes, unlike bad text, which returns an
    // error code. 1 and 37 lie just outside the range 2 to 36.
    EXPECT_TIZO_CRASH(strint_to_int32("1", nullptr, nullptr, 1), "tizo_check failed");
    EXPECT_TIZO_CRASH(strint_to_int32("1", nullptr, nullptr, 37), "tizo_check failed");
}

namespace {

/* Independent reading of the run format, for checking the encoder's choices. */
struct RleRun {
    bool literal;
    size_t blocks;
};

// The top bit of the leading byte marks a literal run and the low seven bits count blocks, so a
// run holds at most 127. A literal is followed by that many blocks, a repeat by one. For block
// size 1, 08 'a' 83 'b' 'c' 'd' reads as a repeat of 8 and a literal of 3. Lengths aren't checked,
// so the input must be complete encoder output.
std::vector<RleRun> runs_of(const std::vector<uint8_t>& encoded, size_t block_size) {
    std::vector<RleRun> runs;
    for(size_t at = 0; at < encoded.size();) {
        uint8_t op = encoded[at++];
        bool literal = op & 0x80;
        size_t n = op & 0x7F;
        runs.push_back({literal, n});
        at += literal ? n * block_size : block_size;
    }
    return runs;
}

std::vector<uint8_t> compress(const std::vector<uint8_t>& in, size_t block, size_t capacity, bool* ok) {
    // The extra byte lies behind the capacity told to the encoder and must keep its 0xEE. The odd
    // start value of length shows that a failure sets it to 0, and the caller then gets an empty
    // vector.
    std::vector<uint8_t> out(capacity + 1, 0xEE);
    size_t length = 12345;
    *ok = rle_compress(in.data(), in.size(), out.data(), capacity, block, &length);
    EXPECT_EQ(out[capacity], 0xEE) << "wrote beyond the capacity";
    out.resize(*ok ? length : 0);
    if(!*ok) {
        EXPECT_EQ(length, 0u);
    }
    return out;
}

} // namespace

TEST(Rle, RunChoiceAndExactFit) {
    run([] {
        // Eight equal bytes cost two and the three single ones cost four, six in all. A capacity
        // of 6 is therefore the smallest that works, and 5 must fail.
        std::vector<uint8_t> in = {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'b', 'c', 'd'};
        bool ok;
        std::vector<uint8_t> out = compress(in, 1, 64, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(out, (std::vector<uint8_t>{0x08, 'a', 0x83, 'b', 'c', 'd'}));
        out = compress(in, 1, 6, &ok);
        EXPECT_TRUE(ok) << "an output that fills the capacity exactly fits";
        out = compress(in, 1, 5, &ok);
        EXPECT_FALSE(ok);

        /* Groups of three or more equal blocks become repeats, shorter ones stay literal; a
         * partial last block is dropped. */
        std::vector<uint8_t> mixed = {1, 2, 2, 3, 3, 3, 4, 5, 5, 5, 5, 6, 7};
        out = compress(mixed, 1, 64, &ok);
        ASSERT_TRUE(ok);
        // The pair of 2s joins the 1 before it in a literal of three blocks, since a repeat of two
        // would only split the literal. The lone 4 between two repeats needs a literal of its own.
        std::vector<RleRun> runs = runs_of(out, 1);
        ASSERT_EQ(runs.size(), 5u);
        EXPECT_TRUE(runs[0].literal && runs[0].blocks == 3);
        EXPECT_TRUE(!runs[1].literal && runs[1].blocks == 3);
        EXPECT_TRUE(runs[2].literal && runs[2].blocks == 1);
        EXPECT_TRUE(!runs[3].literal && runs[3].blocks == 4);
        EXPECT_TRUE(runs[4].literal && runs[4].blocks == 2);

        // Seven bytes hold two blocks of three and a remainder, so the 9 is lost. Equality is
        // judged on whole blocks: 1 1 1 is one block and not a repeat of three.
        std::vector<uint8_t> partial = {1, 1, 1, 2, 2, 2, 9};
        out = compress(partial, 3, 64, &ok);
        EXPECT_EQ(out, (std::vector<uint8_t>{0x82, 1, 1, 1, 2, 2, 2}));

        // 300 blocks exceed the count of one run. The first takes the full 127, and how the other
        // 173 are shared between the remaining two is left open.
        std::vector<uint8_t> long_repeat(300 * 2, 7);
        out = compress(long_repeat, 2, 64, &ok);
        runs = runs_of(out, 2);
        ASSERT_EQ(runs.size(), 3u);
        EXPECT_EQ(runs[0].blocks + runs[1].blocks + runs[2].blocks, 300u);
        EXPECT_EQ(runs[0].blocks, 127u);

        // Literals have the same limit: 200 blocks split into 127 and 73, and two leading bytes
        // make 202 bytes of output.
        std::vector<uint8_t> distinct(200);
        for(size_t i = 0; i < distinct.size(); i++) distinct[i] = (uint8_t)i;
        out = compress(distinct, 1, 512, &ok);
        runs = runs_of(out, 1);
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[0].blocks, 127u);
        EXPECT_EQ(runs[1].blocks, 73u);
        EXPECT_EQ(out.size(), 202u);
    });
}

TEST(Rle, RoundTripsFramesOfEveryBlockSize) {
    run([] {
        std::mt19937 rng(3);
        for(size_t block : {1u, 2u, 3u, 5u}) {
            for(int trial = 0; trial < 40; trial++) {
                std::vector<uint8_t> in;
                size_t blocks = rng() % 400;
                std::vector<uint8_t> current(block);
                for(size_t i = 0; i < blocks; i++) {
                    // About one block in three copies the one before it, and the small value range
                    // adds chance matches, so repeats and literals alternate often. A count of 0
                    // blocks covers empty input as well.
                    if(rng() % 3 != 0) {
                        for(auto& b : current) b = (uint8_t)(rng() % 4);
                    }
                    in.insert(in.end(), current.begin(), current.end());
                }
                bool ok;
                std::vector<uint8_t> encoded = compress(in, block, in.size() * 2 + 8, &ok);
                ASSERT_TRUE(ok);
                // The spare byte keeps the buffer non-empty for empty input. The decoder is told
                // only in.size(), so it must succeed with an exact fit.
                std::vector<uint8_t> decoded(in.size() + 1);
                size_t length = 0;
                ASSERT_TRUE(rle_decompress(encoded.data(), encoded.size(), decoded.data(), in.size(), block, &length));
                decoded.resize(length);
                EXPECT_EQ(decoded, in) << "block " << block << " trial " << trial;
                // A correct round trip doesn't show good run choices, so the encoded form is
                // checked too: no empty runs, and no repeat shorter than three blocks.
                for(const RleRun& r : runs_of(encoded, block)) {
                    EXPECT_GE(r.blocks, 1u);
                    if(!r.literal) {
                        EXPECT_GE(r.blocks, 3u);
                    }
                }
            }
        }
    });
}

TEST(Rle, DecompressRefusesCutRunsAndSmallOutputs) {
    struct Case {
        std::vector<uint8_t> source; /* the bytes after source_length are still in memory */
        size_t source_length;
        size_t block;
        size_t capacity;
        bool ok;
        std::vector<uint8_t> output;
    };
    // Each run has to fit both the source and the output. 83 promises three blocks, so a source
    // length of 3 leaves only two and fails although 'c' is there in memory. 05 with two-byte
    // blocks yields 10 bytes, exactly the capacity. In the row with two runs, 2 blocks fit but 3
    // more would make 5 in a space of 4, so an earlier good run doesn't save the call.
    const Case cases[] = {
        {{0x83, 'a', 'b', 'c'}, 4, 1, 8, true, {'a', 'b', 'c'}},
        {{0x83, 'a', 'b', 'c'}, 3, 1, 8, false, {}},
        {{0x05, 'x', 'y'}, 3, 2, 10, true, {'x', 'y', 'x', 'y', 'x', 'y', 'x', 'y', 'x', 'y'}},
        {{0x05, 'x', 'y'}, 2, 2, 10, false, {}},
        {{0x04, 'z'}, 1, 1, 8, false, {}},
        {{0x04, 'z'}, 2, 1, 3, false, {}},
        {{0x04, 'z'}, 2, 1, 4, true, {'z', 'z', 'z', 'z'}},
        {{0x82, 'a', 'b', 0x03, 'c'}, 5, 1, 4, false, {}},
        {{}, 0, 1, 4, true, {}},
    };
    run([&] {
        for(const Case& c : cases) {
            std::vector<uint8_t> out(c.capacity + 1, 0xEE);
            size_t length = 999;
            bool ok = rle_decompress(c.source.data(), c.source_length, out.data(), c.capacity, c.block, &length);
            EXPECT_EQ(ok, c.ok);
            EXPECT_EQ(out[c.capacity], 0xEE) << "wrote beyond the capacity";
            // After a refusal only the status and the guard byte are checked; length and any
            // partial output are left unspecified.
            if(ok) {
                out.resize(length);
                EXPECT_EQ(out, c.output);
            }
        }
    });
}

TEST(Misc, PropertyOutputLookupsAndLowPass) {
    struct Got {
        std::vector<std::string> lines;
    } got;
    run([&] {
        PropertyValueContext ctx = {};
        ctx.key = tizo_string_alloc();
        ctx.value = tizo_string_alloc();
        ctx.sep = '.';
        ctx.context = &got;
        // The callback captures nothing, so it can serve as a plain function pointer and reaches
        // the collected lines through context. The "!" makes the last flag visible in the text.
        ctx.out = [](const char* key, const char* value, bool last, void* context) {
            static_cast<Got*>(context)->lines.push_back(std::string(key) + "=" + value + (last ? "!" : ""));
        };
        // 3 counts the key parts, which are joined with sep; the argument after them goes through
        // the format and becomes "87%". With a null format, as in the second call, that argument
        // is taken as a string. The second key is just "name", so the reused strings keep nothing
        // from the first call.
        property_value_out(&ctx, "%u%%", 3, "power", "battery", "level", 87u);
        ctx.last = true;
        property_value_out(&ctx, nullptr, 1, "name", "desk");
        tizo_string_free(ctx.key);
        tizo_string_free(ctx.value);

        // Index 0 doubles as the answer for an unknown name, so it should hold the default entry.
        // A null entry is passed over, and a null search text gives 0, not the index 1 of that
        // entry.
        const char* const names[] = {"off", nullptr, "low", "high"};
        const char* const codes[] = {"0", "?", "1", "2"};
        EXPECT_EQ(value_index_string("high", names, 4), 3u);
        EXPECT_EQ(value_index_string("loud", names, 4), 0u);
        EXPECT_EQ(value_index_string(nullptr, names, 4), 0u);
        EXPECT_STREQ(value_index_map_string(names, codes, 4, "low"), "1");
        EXPECT_STREQ(value_index_map_string(names, codes, 4, "nope"), "0");

        // The last argument is the share of the way to the new value: 10 + 0.25 * (20 - 10) =
        // 12.5. At 0 the old value stays, at 1 the new one replaces it.
        EXPECT_FLOAT_EQ(dsp_low_pass(10.0f, 20.0f, 0.25f), 12.5f);
        EXPECT_FLOAT_EQ(dsp_low_pass(10.0f, 20.0f, 0.0f), 10.0f);
        EXPECT_FLOAT_EQ(dsp_low_pass(10.0f, 20.0f, 1.0f), 20.0f);
    });
    EXPECT_EQ(got.lines, (std::vector<std::string>{"power.battery.level=87%", "name=desk!"}));
}

TEST(Json, StringsAreTakenWholeOrNotAsCStrings) {
    // A string holding a NUL has no usable C form, so json_text returns null while
    // json_string_length still counts its UTF-8 bytes: 2 + 4 + 1 = 7 for the accented letter, the
    // emoji and the NUL. A doubled backslash is no escape for NUL, hence 8 plain characters. Of
    // two equal keys the first is found, and the NUL in the second must not affect it.
    const struct {
        const char* doc;
        JsonParseStatus status;
        const char* text; /* json_text of "s"; nullptr: none */
        size_t length; /* json_string_length of "s" */
    } cases[] = {
        {R"({"s":"a\u0000b"})", JsonParseStatusOk, nullptr, 3},
        {R"({"s":"\u0000"})", JsonParseStatusOk, nullptr, 1},
        {R"({"x":["\u0000",{"y":"\u0000z"}],"s":"a\u0000"})", JsonParseStatusOk, nullptr, 2},
        {R"({"s":"a\\u0000b"})", JsonParseStatusOk, "a\\u0000b", 8},
        {R"({"s":"\u00e9\ud83d\ude00\u0000"})", JsonParseStatusOk, nullptr, 7},
        {R"({"s":"plain","s":"\u0000"})", JsonParseStatusOk, "plain", 5},
        {"\xef\xbb\xbf{\"s\":\"a\\u0000\"}", JsonParseStatusOk, nullptr, 2},
        {R"({"s":"\uffff"})", JsonParseStatusOk, "\xef\xbf\xbf", 3},
        {R"({"s":1})", JsonParseStatusOk, nullptr, 0},
        /* A key that a C string would read as another one's. */
        {R"({"s\u0000x":"taken for s"})", JsonParseStatusInvalid, nullptr, 0},
        /* The library refuses a lone surrogate itself. */
        {R"({"s":"\ud800"})", JsonParseStatusInvalid, nullptr, 0},
    };
    json_use_firmware_heap();
    for(const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        // Starts null so that a refused document can go through the same lookups: cJSON finds no
        // item in a null root, and deleting null does nothing.
        cJSON* root = nullptr;
        EXPECT_EQ(json_parse(c.doc, strlen(c.doc), nullptr, &root), c.status);
        const cJSON* s = cJSON_GetObjectItemCaseSensitive(root, "s");
        if(c.text) {
            EXPECT_STREQ(json_text(s), c.text);
        } else {
            EXPECT_EQ(json_text(s), nullptr);
        }
        EXPECT_EQ(json_string_length(s), c.length);
        cJSON_Delete(root);
    }
    /* The library takes every byte up to the space as white space, a NUL too: the walk beside it
     * does the same, and ends whatever the text holds. */
    const std::string raw_cases[] = {
        std::string("[\0\0 1]", 7),
        std::string("{\"s\":\x01\"a\\u0000\"}", 16),
        std::string("{\"s\"\0:\0\"a\\u0000\"\0}", 18),
    };
    for(const std::string& doc : raw_cases) {
        SCOPED_TRACE(testing::PrintToString(doc));
        cJSON* root = nullptr;
        EXPECT_EQ(json_parse(doc.data(), doc.size(), nullptr, &root), JsonParseStatusOk);
        const cJSON* s = cJSON_GetObjectItemCaseSensitive(root, "s");
        // The array has no member "s" and is tested only for being accepted. In the two objects
        // the value is 'a' and a NUL, 2 bytes, which must still be noticed after the unusual white
        // space.
        if(s) {
            EXPECT_EQ(json_text(s), nullptr);
            EXPECT_EQ(json_string_length(s), 2u);
        }
        cJSON_Delete(root);
    }
}
