// The font registry over the fonts the build made: one load per path, reference counts, the
// built-in font for its own path and as the fallback.
#include <gtest/gtest.h>

#include <font_registry.h>
#include <lvgl_testing.h>
#include <tizo.h>
#include <tizo_test.h>

#include <functional>
#include <string>

namespace {

// Neither path is the built-in one, so a first load of either has to open a file.
const char* const kRegular9 = "/ext/shared/fonts/mivo_regular_9.font";
const char* const kBold10 = "/ext/shared/fonts/mivo_bold_10.font";

TizoTestOptions trace_options() {
    TizoTestOptions options;
    // The reference-count messages are logged at trace level, and the tests search for them.
    options.log_level = TizoLogLevelTrace;
    return options;
}

/* A runtime with the library on the build's assets and the registry made by its hook. */
TizoTestResult run_registry(const std::function<void(FontRegistry*)>& body) {
    return tizo_test_run(
        [&] {
            lvgl_test_library_start();
            // The drive has to be mapped before the body runs, since the font paths all start with
            // /ext.
            lvgl_test_host_drive("/ext", lvgl_test_assets_dir());
            font_registry_startup();
            FontRegistry* registry = static_cast<FontRegistry*>(tizo_record_open(RECORD_FONT_REGISTRY));
            tizo_test_heap_mark();
            body(registry);
            lvgl_test_library_stop();
        },
        trace_options());
}

// Counts the places where the needle starts. The search resumes one character after each hit, so
// overlapping matches count too: "aa" occurs twice in "aaa".
size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for(size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

} // namespace

// Follows one font through counts 1, 2, 1, 0 and then a fresh load, while a second font stays
// loaded beside it.
TEST(FontRegistry, SharesOneLoadAndDestroysAtTheLastUnload) {
    TizoTestResult r = run_registry([](FontRegistry* registry) {
        const lv_font_t* a = font_registry_load_font(registry, kRegular9);
        const lv_font_t* b = font_registry_load_font(registry, kRegular9);
        EXPECT_EQ(a, b);
        EXPECT_NE(a, &lv_font_mivo_regular_5);
        // Two loads but one file open: the second was answered from the map.
        EXPECT_EQ(lvgl_test_host_drive_opens(), 1);
        EXPECT_GT(lv_font_get_line_height(a), 9);
        const lv_font_t* other = font_registry_load_font(registry, kBold10);
        EXPECT_NE(other, a);

        font_registry_unload_font(registry, a);
        // One user is left, so the first unload only lowers the count from 2 to 1.
        EXPECT_EQ(count(tizo_test_log_so_far(), "unloading"), 0u);
        font_registry_unload_font(registry, b);
        EXPECT_EQ(count(tizo_test_log_so_far(), "Font \"/ext/shared/fonts/mivo_regular_9.font\": unloading"), 1u);

        /* Gone from the registry: the next load reads the file again. */
        const lv_font_t* again = font_registry_load_font(registry, kRegular9);
        // The three opens are the regular font, the bold one, and the regular one again after its
        // destruction.
        EXPECT_EQ(lvgl_test_host_drive_opens(), 3);
        font_registry_unload_font(registry, again);
        font_registry_unload_font(registry, other);
    });
    // Stops here if the run did not reach its end, as the log checks below would then only add
    // noise; the log is printed to show why.
    ASSERT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("Font \"/ext/shared/fonts/mivo_regular_9.font\": references=1 (newly loaded)"),
        std::string::npos);
    EXPECT_NE(r.log.find("Font \"/ext/shared/fonts/mivo_regular_9.font\": references=2 (+1)"), std::string::npos);
    EXPECT_NE(r.log.find("Font \"/ext/shared/fonts/mivo_regular_9.font\": references=1 (-1)"), std::string::npos);
    EXPECT_NE(r.log.find("Font \"/ext/shared/fonts/mivo_regular_9.font\": references=0 (-1)"), std::string::npos);
    // Regular, bold and regular again; the shared second load logs "(+1)" instead.
    EXPECT_EQ(count(r.log, "(newly loaded)"), 3u);
}

// Both requests end in the same static object, one by matching the path and one by failing to
// load, so the test compares addresses.
TEST(FontRegistry, BuiltInFontForItsPathAndAsFallback) {
    TizoTestResult r = run_registry([](FontRegistry* registry) {
        const lv_font_t* baked = font_registry_load_font(registry, FONT_REGISTRY_BUILTIN_PATH);
        EXPECT_EQ(baked, &lv_font_mivo_regular_5);
        EXPECT_EQ(lvgl_test_host_drive_opens(), 0) << "the built-in font never touches the file system";

        const lv_font_t* missing = font_registry_load_font(registry, "/ext/shared/fonts/none.font");
        EXPECT_EQ(missing, &lv_font_mivo_regular_5);
        /* Both are given back without effect. */
        font_registry_unload_font(registry, missing);
        // The second return of the same pointer does not crash, because the built-in font is
        // recognised before the map is searched and has no count to run out.
        font_registry_unload_font(registry, baked);
    });
    ASSERT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("Font \"/ext/shared/fonts/mivo_regular_5.font\": baked"), std::string::npos);
    // Matches the level letter and the tag as well, so the message must come out as a warning and
    // not as a trace line.
    EXPECT_NE(r.log.find("[W][FontRegistry] \033[0mFont \"/ext/shared/fonts/none.font\" failed to load, using default"),
        std::string::npos)
        << r.log;
}

// Each case needs its own run, since a crash ends the run it happens in.
TEST(FontRegistry, MisuseCrashes) {
    EXPECT_LVGL_CRASH(run_registry([](FontRegistry* registry) {
        // Created directly through the library, so it is a real font that has no entry in the
        // registry's map.
        lv_font_t* stranger = lv_binfont_create(kRegular9);
        // A null here would stop at the argument check in unload and give a different crash
        // message from the one expected.
        ASSERT_NE(stranger, nullptr);
        font_registry_unload_font(registry, stranger);
    }),
        "Font provided to `unload` is not loaded in this FontRegistry");
    EXPECT_LVGL_CRASH(run_registry([](FontRegistry* registry) { font_registry_load_font(registry, nullptr); }),
        "tizo_check failed");
    // The path is valid, so only the null registry can trigger the check.
    EXPECT_LVGL_CRASH(run_registry([](FontRegistry*) { font_registry_load_font(nullptr, kRegular9); }),
        "tizo_check failed");
    EXPECT_LVGL_CRASH(run_registry([](FontRegistry* registry) { font_registry_unload_font(registry, nullptr); }),
        "tizo_check failed");
}
