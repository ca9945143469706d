/* The two profiles' settings files on a real volume, written and read as the Mivo timer service
 * does it: on a thread of the application "mivo_timer". */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <host_emmc.h>
#include <mivo_timer_documents.h>
#include <mivo_timer_engine.h>
#include <settings_fixture.h>

using namespace settings_test;

namespace {

// The two paths below are built from kDir during start-up, in the order written, so kDir has to
// stay above them.
const std::string kDir = "/ext/apps_data/mivo_timer";
const std::string kMivoFile = kDir + "/settings_mivo.json";
const std::string kCustomFile = kDir + "/settings_custom.json";

// An image keeps its files between calls: two calls with the same one imitate a restart, while a
// new fresh_image() starts with no settings files.
TizoTestResult run_as_timer(const std::string& image, const std::function<void(Storage*)>& body) {
    return run_on_image(image, body, TizoTestOptions{}, "mivo_timer");
}

// Asks the code under test for its defaults instead of spelling them out, so the comparisons
// follow when a default changes.
MivoTimerSettings builtin(MivoTimerProfileId id) {
    MivoTimerSettings settings;
    mivo_timer_settings_get_default(id, &settings);
    return settings;
}

// Compares the serialized text of both profiles, so a difference in a field the serializer leaves
// out would go unseen. The demo flag sits outside the profile and is compared by itself.
bool same(const MivoTimerSettings& a, const MivoTimerSettings& b) {
    char* x = mivo_timer_profile_serialize(&a.profile);
    char* y = mivo_timer_profile_serialize(&b.profile);
    const bool equal = strcmp(x, y) == 0 && a.is_demo_mode_enabled == b.is_demo_mode_enabled;
    tizo_free(x);
    tizo_free(y);
    return equal;
}

/* A stored profile of the custom id as the service would have written it. */
MivoTimerSettings stored() {
    MivoTimerSettings settings = builtin(MivoTimerProfileIdCustom);
    settings.profile.timer_config.mode = MivoTimerModeInterval;
    // UnusableStoredProfilesFallBackToTheBuiltInOne searches the file for the work time of 1500000
    // ms (25 minutes) and the 4 cycles, so a change here needs the same change in its cases; the
    // card id and the timestamp below are tied to it likewise.
    settings.profile.timer_config.interval = {1500000, 600000, 4, true};
    // Differs from the custom profile's built-in "keep_out", so a load that fell back can be told
    // from one that read the file.
    strcpy(settings.profile.app_config.theme_name, "forest");
    strcpy(settings.profile.metadata.title, "Deep work");
    strcpy(settings.profile.metadata.card_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
    settings.profile.metadata.sort_order = 3;
    settings.profile.timestamp_ms = 1767225600123;
    settings.is_demo_mode_enabled = true;
    return settings;
}

/* The stored profile's file with one text replaced. */
void tamper(Storage* storage, const std::string& from, const std::string& to) {
    std::string text = read_text(storage, kCustomFile);
    const size_t at = text.find(from);
    // Only the first match is replaced. A missing one fails the test, since a change in the file's
    // format would otherwise leave the file whole and the case would prove nothing.
    ASSERT_NE(at, std::string::npos) << from << " in " << text;
    ASSERT_TRUE(write_text(storage, kCustomFile, text.replace(at, from.size(), to)));
}

} // namespace

TEST(MivoTimerSettings, AFirstBootWritesBothBuiltInProfilesAndTheySurviveARestart) {
    const std::string image = fresh_image();
    TizoTestResult first = run_as_timer(image, [](Storage* storage) {
        // No settings file exists yet, so each id takes the path that loads the built-in profile
        // and writes it out.
        for(int id = 0; id < MivoTimerProfileIdMax; id++) {
            MivoTimerSettings settings;
            mivo_timer_settings_load(&settings, (MivoTimerProfileId)id);
            EXPECT_TRUE(same(settings, builtin((MivoTimerProfileId)id))) << id;
        }
        // The timer config is stored as JSON text inside a JSON string, hence the escaped quotes;
        // an outer key is followed by a colon and a tab.
        EXPECT_NE(read_text(storage, kMivoFile).find("\"timer_config\":\t\"{\\\"type\\\":\\\"INTERVAL\\\""), std::string::npos)
            << read_text(storage, kMivoFile);
        EXPECT_NE(read_text(storage, kCustomFile).find("\"theme_name\":\t\"keep_out\""), std::string::npos);
        // Leaves a profile unlike the built-in one behind, so the second run can tell a value read
        // from the file from a default.
        MivoTimerSettings changed = stored();
        EXPECT_TRUE(mivo_timer_settings_save(&changed, MivoTimerProfileIdCustom));
    });
    EXPECT_TRUE(first.finished) << first.crash_message << first.log;

    TizoTestResult second = run_as_timer(image, [](Storage* storage) {
        // Taken before the load to show that loading a good file does not rewrite it.
        const std::string before = read_text(storage, kCustomFile);
        MivoTimerSettings settings;
        mivo_timer_settings_load(&settings, MivoTimerProfileIdCustom);
        EXPECT_TRUE(same(settings, stored()));
        EXPECT_EQ(read_text(storage, kCustomFile), before);
        // Saving the custom profile in the first run must not have touched the other profile.
        mivo_timer_settings_load(&settings, MivoTimerProfileIdMivo);
        EXPECT_TRUE(same(settings, builtin(MivoTimerProfileIdMivo)));
    });
    EXPECT_TRUE(second.finished) << second.crash_message << second.log;
}

TEST(MivoTimerSettings, UnusableStoredProfilesFallBackToTheBuiltInOne) {
    // Each pair is a text in the saved file and what takes its place: a cycle count of 0, a work
    // time of one minute, an empty and a malformed card id, a timestamp that is no number, an
    // unknown timer type and a missing "profile" key.
    const std::pair<const char*, const char*> cases[] = {
        {"\\\"interval_work_cycles_count\\\":4", "\\\"interval_work_cycles_count\\\":0"},
        {"\\\"interval_work_ms\\\":1500000", "\\\"interval_work_ms\\\":60000"},
        {"\"0f8fad5b-d9cb-469f-a165-70867728950e\"", "\"\""},
        {"\"0f8fad5b-d9cb-469f-a165-70867728950e\"", "\"not-a-card-id\""},
        {"\"timestamp_ms\":\t\"1767225600123\"", "\"timestamp_ms\":\t\"soon\""},
        {"\"{\\\"type\\\":\\\"INTERVAL\\\"", "\"{\\\"type\\\":\\\"LOOP\\\""},
        {"\"profile\":", "\"profiles\":"},
    };
    for(const auto& c : cases) {
        TizoTestResult r = run_as_timer(fresh_image(), [&](Storage* storage) {
            MivoTimerSettings settings = stored();
            ASSERT_TRUE(mivo_timer_settings_save(&settings, MivoTimerProfileIdCustom));
            tamper(storage, c.first, c.second);
            mivo_timer_settings_load(&settings, MivoTimerProfileIdCustom);
            if(std::string(c.first).find("timestamp_ms") != std::string::npos) {
                /* A bad timestamp is defaulted on its own; the profile stays. */
                MivoTimerSettings expected = stored();
                // 0 takes the place of "soon", while the title, theme, intervals and demo mode
                // still come from the file.
                expected.profile.timestamp_ms = 0;
                EXPECT_TRUE(same(settings, expected));
                return;
            }
            EXPECT_TRUE(same(settings, builtin(MivoTimerProfileIdCustom))) << c.second;
            /* Saved at once: the next load reads the built-in profile without falling back again. */
            const std::string text = read_text(storage, kCustomFile);
            MivoTimerSettings again;
            mivo_timer_settings_load(&again, MivoTimerProfileIdCustom);
            EXPECT_TRUE(same(again, builtin(MivoTimerProfileIdCustom)));
            EXPECT_EQ(read_text(storage, kCustomFile), text);
        });
        EXPECT_TRUE(r.finished) << c.second << r.crash_message << r.log;
    }
}

TEST(MivoTimerSettings, AProfileWithoutAThemeKeepsEverythingElse) {
    TizoTestResult r = run_as_timer(fresh_image(), [](Storage* storage) {
        MivoTimerSettings settings = stored();
        settings.profile.app_config.theme_name[0] = '\0';
        // A second app_config value, changed to show that only the empty theme name is replaced
        // and not the whole app_config.
        settings.profile.app_config.is_smart_home_enabled = false;
        ASSERT_TRUE(mivo_timer_settings_save(&settings, MivoTimerProfileIdCustom));
        mivo_timer_settings_load(&settings, MivoTimerProfileIdCustom);
        MivoTimerSettings expected = stored();
        strcpy(expected.profile.app_config.theme_name, "keep_out");
        expected.profile.app_config.is_smart_home_enabled = false;
        EXPECT_TRUE(same(settings, expected));
        // Nothing here saves after the load, yet the file must name the default theme as well.
        EXPECT_NE(read_text(storage, kCustomFile).find("\"theme_name\":\t\"keep_out\""), std::string::npos);
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

/* A file the card could not read: the built-in profile for now and nothing written over the
 * file; read again once the card answers, a profile changed since stays over an older one of the
 * file, and so does a demo mode changed since, the rest coming from the file. */
TEST(MivoTimerSettings, AFileTheCardCouldNotReadIsLeftAsItIsAndReadAgainOverWhatChangedSince) {
    /* The built-in profile's demo mode is off; the file's is on, but where the change turns it
     * on. */
    struct Case {
        const char* what;
        // Plays the part of whatever alters the settings in memory between the failed load and the
        // next one.
        void (*change)(MivoTimerSettings* settings);
        bool file_demo;
        // Which parts of the changed settings must win over the file; the rest is expected from
        // the file.
        bool keeps_profile, keeps_demo;
    };
    const Case cases[] = {
        {"nothing changed", [](MivoTimerSettings*) {}, true, false, false},
        {"a newer profile",
            [](MivoTimerSettings* s) {
                strcpy(s->profile.metadata.title, "Later");
                // One millisecond decides: 1767225600124 in memory beats 1767225600123 in the
                // file, so "Later" stays while the demo mode comes from the file.
                s->profile.timestamp_ms = stored().profile.timestamp_ms + 1;
            },
            true, true, false},
        {"a profile older than the file's",
            [](MivoTimerSettings* s) {
                strcpy(s->profile.metadata.title, "Stale");
                // With 1767225600122 in memory the file is the newer one, so "Stale" is dropped
                // although the profile did change.
                s->profile.timestamp_ms = stored().profile.timestamp_ms - 1;
            },
            true, false, false},
        {"the demo mode", [](MivoTimerSettings* s) { s->is_demo_mode_enabled = true; }, false, false, true},
    };
    for(const Case& c : cases) {
        TizoTestResult r = run_as_timer(fresh_image(), [&](Storage* storage) {
            SCOPED_TRACE(c.what);
            ASSERT_FALSE(builtin(MivoTimerProfileIdCustom).is_demo_mode_enabled);
            MivoTimerSettings file = stored();
            file.is_demo_mode_enabled = c.file_demo;
            ASSERT_TRUE(mivo_timer_settings_save(&file, MivoTimerProfileIdCustom));
            const std::string text = read_text(storage, kCustomFile);
            host_emmc_set_fault(HostEmmcFaultTransferError, 0);
            // Filled with other values first, so the comparison below proves that the failed load
            // put the built-in profile there.
            MivoTimerSettings settings = stored();
            EXPECT_FALSE(mivo_timer_settings_load(&settings, MivoTimerProfileIdCustom));
            EXPECT_TRUE(same(settings, builtin(MivoTimerProfileIdCustom)));
            // A copy of what the failed load gave, against which the later calls can tell what
            // changed since.
            const MivoTimerSettings base = settings;
            c.change(&settings);
            const MivoTimerSettings mine = settings;
            // While the card still fails, a retry returns false and must leave the changes alone.
            EXPECT_FALSE(mivo_timer_settings_load_over(&settings, &base, MivoTimerProfileIdCustom));
            EXPECT_TRUE(same(settings, mine));
            host_emmc_set_fault(HostEmmcFaultNone, 0);
            EXPECT_EQ(read_text(storage, kCustomFile), text) << "the built-in profile is not written over the file";
            EXPECT_TRUE(mivo_timer_settings_load_over(&settings, &base, MivoTimerProfileIdCustom));
            MivoTimerSettings expected = file;
            if(c.keeps_profile) expected.profile = mine.profile;
            if(c.keeps_demo) expected.is_demo_mode_enabled = mine.is_demo_mode_enabled;
            EXPECT_TRUE(same(settings, expected));
        });
        // Repeated outside the body, because a failed ASSERT or a crash in there skips its own
        // reset and the fault could reach the next case.
        host_emmc_set_fault(HostEmmcFaultNone, 0);
        EXPECT_TRUE(r.finished) << c.what << r.crash_message << r.log;
    }
}

// MivoTimerProfileIdMax is the first value past the valid ids, the same bound the first test's
// loop stops at.
TEST(MivoTimerSettings, AProfileIdBeyondTheTwoCrashes) {
    EXPECT_TIZO_CRASH(
        {
            MivoTimerSettings settings;
            mivo_timer_settings_load(&settings, MivoTimerProfileIdMax);
        },
        "tizo_check failed");
}
