/* Themes read from the eMMC through the storage service, and the theme picker's list. */
#include <gtest/gtest.h>

#include <string>

#include <mivo_theme.h>
#include <storage.h>

#include "toolbox_storage_fixture.h"

using namespace toolbox_test;

namespace {

// Copies the characters without a terminating zero, so "x" becomes a file of one byte.
Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Makes the folders one level at a time from the top. A test calls this for several themes in one
// storage, so making a folder that is already there must succeed too. With an empty json the
// folder is made but theme.json is not. A failed ASSERT leaves only this helper; the calling test
// goes on.
void make_theme(Storage* storage, const std::string& name, const std::string& json) {
    std::string folder = std::string(MIVO_THEMES_PATH) + "/" + name;
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/apps_assets"));
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/apps_assets/mivo"));
    ASSERT_TRUE(storage_simply_mkdir(storage, MIVO_THEMES_PATH));
    ASSERT_TRUE(storage_simply_mkdir(storage, folder.c_str()));
    if(!json.empty()) {
        ASSERT_TRUE(put_file(storage, (folder + "/theme.json").c_str(), text(json)));
    }
}

// Uses EXPECT for all three fields, so one wrong field does not hide the others.
void expect_theme(const MivoTheme* theme, const char* name, const char* path, MivoThemeFileType type) {
    MivoThemeInfo info;
    mivo_theme_get_info(theme, &info);
    EXPECT_STREQ(info.name, name);
    EXPECT_STREQ(info.bg_path, path);
    EXPECT_EQ(info.bg_type, type);
}

} // namespace

TEST(MivoTheme, ExtensionTableOnlyTakesWhatTheDecodersRead) {
    // For rows with ok false the type is only a filler and is not compared.
    struct Case {
        const char* path;
        bool ok;
        MivoThemeFileType type;
    } cases[] = {
        {"/ext/a/bg.image", true, MivoThemeFileTypeImage},
        {"/ext/a/bg.png", true, MivoThemeFileTypeImage},
        {"/ext/a/bg.anim", true, MivoThemeFileTypeAnim},
        /* No decoder claims these. */
        {"/ext/a/bg.bin", false, MivoThemeFileTypeImage},
        {"/ext/a/bg.gif", false, MivoThemeFileTypeImage},
        {"/ext/a/bg.json", false, MivoThemeFileTypeImage},
        /* The extension must follow a dot. */
        {"/ext/a/bganim", false, MivoThemeFileTypeImage},
        {"anim", false, MivoThemeFileTypeImage},
        {".png", true, MivoThemeFileTypeImage},
        {"", false, MivoThemeFileTypeImage},
    };
    for(const Case& c : cases) {
        // Starts at a value no row expects, so a parser that returns true without setting the type
        // fails the comparison.
        MivoThemeFileType type = MivoThemeFileTypeMax;
        EXPECT_EQ(mivo_theme_parse_file_type(c.path, &type), c.ok) << c.path;
        if(c.ok) {
            EXPECT_EQ(type, c.type) << c.path;
        }
    }
}

// One theme object goes through all the reads, so that a refused read can be checked against what
// the last good one left in it.
TEST(MivoTheme, ReadsThemesAndLeavesTheOldOneOnEveryFailure) {
    TizoTestResult r = run_with_storage([](Storage* storage) {
        // The background only has to exist: a single byte is enough for the read to succeed, so
        // the picture is not decoded at this point.
        make_theme(storage, "sea", "{\"bg_path\": \"/ext/apps_assets/mivo/themes/sea/bg.png\"}");
        ASSERT_TRUE(put_file(storage, "/ext/apps_assets/mivo/themes/sea/bg.png", text("x")));
        make_theme(storage, "moss", "{\"bg_path\": \"/ext/apps_assets/mivo/themes/moss/bg.anim\"}");
        ASSERT_TRUE(put_file(storage, "/ext/apps_assets/mivo/themes/moss/bg.anim", text("x")));
        // The background is there and theme.json is well formed, so the extension alone must cause
        // the refusal.
        make_theme(storage, "gif", "{\"bg_path\": \"/ext/apps_assets/mivo/themes/gif/bg.gif\"}");
        ASSERT_TRUE(put_file(storage, "/ext/apps_assets/mivo/themes/gif/bg.gif", text("x")));
        // The reverse case: the extension is accepted, but no background file is put in the
        // folder.
        make_theme(storage, "lost", "{\"bg_path\": \"/ext/apps_assets/mivo/themes/lost/bg.png\"}");
        // Valid JSON whose bg_path is not a string.
        make_theme(storage, "number", "{\"bg_path\": 3}");
        make_theme(storage, "nofile", "");
        /* A theme.json outside the theme folder that a crafted name would reach. */
        ASSERT_TRUE(put_file(storage, "/ext/apps_assets/mivo/theme.json",
            text("{\"bg_path\": \"/ext/apps_assets/mivo/themes/sea/bg.png\"}")));

        MivoTheme* theme = mivo_theme_alloc_default();
        EXPECT_TRUE(mivo_theme_is_default(theme));
        ASSERT_TRUE(mivo_theme_read(theme, "sea"));
        expect_theme(theme, "sea", "/ext/apps_assets/mivo/themes/sea/bg.png", MivoThemeFileTypeImage);
        EXPECT_FALSE(mivo_theme_is_default(theme));
        ASSERT_TRUE(mivo_theme_read(theme, "moss"));
        expect_theme(theme, "moss", "/ext/apps_assets/mivo/themes/moss/bg.anim", MivoThemeFileTypeAnim);

        // The first four have a folder with something wrong in it and "absent" has none; the
        // others are not plain folder names. "../themes/sea" and "sea/" would lead to the good sea
        // theme if simply joined to the themes path, so the name itself has to be refused.
        const char* refused[] = {"gif", "lost", "number", "nofile", "absent", "", ".", "..", "../themes/sea", "sea/",
            "a\\b", "/ext"};
        for(const char* name : refused) {
            EXPECT_FALSE(mivo_theme_read(theme, name)) << name;
            // The moss theme was read last and differs from sea in name, path and type, so a
            // half-done update shows in any of the three.
            expect_theme(theme, "moss", "/ext/apps_assets/mivo/themes/moss/bg.anim", MivoThemeFileTypeAnim);
        }

        /* The built-in name needs no folder. */
        ASSERT_TRUE(mivo_theme_read(theme, "mivo"));
        // No folder of this name was made in this test, so the values can only come from the
        // built-in theme.
        expect_theme(theme, "mivo", MIVO_THEME_DEFAULT_BG_PATH, MivoThemeFileTypeAnim);

        /* Reading never writes a theme's file. */
        EXPECT_FALSE(storage_common_exists(storage, "/ext/apps_assets/mivo/themes/nofile/theme.json"));
        mivo_theme_free(theme);
    });
    // A run that breaks off leaves finished false; the crash message and the log are then printed
    // with the failure.
    EXPECT_TRUE(r.finished) << r.crash_message << "\n" << r.log;
}

TEST(MivoTheme, CopiesAndThePickerModel) {
    TizoTestResult r = run_with_storage([](Storage*) {
        MivoTheme* a = mivo_theme_alloc_default();
        MivoTheme* b = mivo_theme_alloc();
        EXPECT_STREQ(mivo_theme_get_name(b), "");
        EXPECT_FALSE(mivo_theme_is_equal(a, b));
        mivo_theme_set(b, a);
        EXPECT_TRUE(mivo_theme_is_equal(a, b));
        // Allocates and copies in one step, giving a second object equal to the default theme for
        // the picker checks below.
        MivoTheme* c = mivo_theme_alloc_set(a);
        expect_theme(c, "mivo", MIVO_THEME_DEFAULT_BG_PATH, MivoThemeFileTypeAnim);

        MivoTheme* other = mivo_theme_alloc();
        ThemePickerModel* model = theme_picker_model_alloc();
        EXPECT_EQ(theme_picker_model_get_item_count(model), 0u);
        // Asking an empty model is allowed and gives the no-item value, not a crash.
        EXPECT_EQ(theme_picker_model_get_item_index(model, a), THEME_PICKER_MODEL_NO_ITEM);
        // Put first so that the default theme stands at index 1: a lookup that wrongly answered 0
        // would be noticed.
        theme_picker_model_add_item(model, other);
        theme_picker_model_add_item(model, a);
        theme_picker_model_add_item(model, c);
        EXPECT_EQ(theme_picker_model_get_item_count(model), 3u);
        // The same pointer comes back, so the model refers to the themes it is given and does not
        // copy them.
        EXPECT_EQ(theme_picker_model_get_item(model, 1), a);
        /* The first item of that name, whichever object holds it. */
        EXPECT_EQ(theme_picker_model_get_item_index(model, c), 1u);
        // The model goes before the themes it points to. It does not own them, so the test frees
        // each one itself.
        theme_picker_model_free(model);
        mivo_theme_free(other);
        mivo_theme_free(c);
        mivo_theme_free(b);
        mivo_theme_free(a);
    });
    EXPECT_TRUE(r.finished) << r.crash_message << "\n" << r.log;
}

// Pins the number behind the no-item value, the largest 32-bit one, by writing it out instead of
// using the constant. No real index can be mistaken for it.
TEST(MivoTheme, PickerIndexOfAnUnlistedNameIsAllBits) {
    TizoTestResult r = run_with_storage([](Storage*) {
        MivoTheme* a = mivo_theme_alloc_default();
        MivoTheme* b = mivo_theme_alloc();
        ThemePickerModel* model = theme_picker_model_alloc();
        theme_picker_model_add_item(model, a);
        EXPECT_EQ(theme_picker_model_get_item_index(model, b), 0xFFFFFFFFu);
        theme_picker_model_free(model);
        mivo_theme_free(b);
        mivo_theme_free(a);
    });
    EXPECT_TRUE(r.finished) << r.crash_message << "\n" << r.log;
}
