/* The profile and snapshot documents: exact forms, round trips and what outside text is refused. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <mivo_timer_documents.h>
#include <mivo_timer_engine.h>
#include <tizo_test.h>
#include <toolbox.h>

namespace {

/* A fresh runtime with JSON on the firmware heap, as at start-up. */
void run(const std::function<void()>& fn) {
    // An ASSERT that fails inside fn leaves that lambda and nothing more, so control still comes
    // back here and the check on the runtime's own result is made as well.
    TizoTestResult r = tizo_test_run([&] {
        // Has to come before fn: take() hands serialized text to tizo_free, so the JSON code must
        // already be allocating from that heap when the first document is written.
        json_use_firmware_heap();
        fn();
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

// Takes ownership of text: the characters are copied into the string first and the buffer is freed
// after, so the result outlives it. A null pointer must not be passed, since std::string cannot be
// built from one.
std::string take(char* text) {
    std::string result = text;
    tizo_free(text);
    return result;
}

// Returns a copy of the profile part of the default settings, which a test may change freely. The
// demo flag lives beside the profile in the settings and is dropped here.
MivoTimerProfile builtin(MivoTimerProfileId id) {
    MivoTimerSettings settings;
    mivo_timer_settings_get_default(id, &settings);
    return settings.profile;
}

// Compares the fields by hand instead of with memcmp, because a freshly read profile may hold
// anything in its padding, behind the end of its strings and in the fields of a mode it does not
// use.
bool same_profile(const MivoTimerProfile& a, const MivoTimerProfile& b) {
    if(a.timer_config.mode != b.timer_config.mode) return false;
    // Stays true for an infinite profile, which has no figures of its own to compare.
    bool config = true;
    if(a.timer_config.mode == MivoTimerModeSimple) config = a.timer_config.simple.total_time_ms == b.timer_config.simple.total_time_ms;
    if(a.timer_config.mode == MivoTimerModeInterval) {
        const auto &x = a.timer_config.interval, &y = b.timer_config.interval;
        config = x.work_time_ms == y.work_time_ms && x.rest_time_ms == y.rest_time_ms && x.cycles_count == y.cycles_count &&
                 x.is_autostart_enabled == y.is_autostart_enabled;
    }
    return config && strcmp(a.app_config.theme_name, b.app_config.theme_name) == 0 &&
           a.app_config.is_smart_home_enabled == b.app_config.is_smart_home_enabled &&
           a.app_config.is_show_work_only_enabled == b.app_config.is_show_work_only_enabled &&
           a.metadata.sort_order == b.metadata.sort_order && strcmp(a.metadata.title, b.metadata.title) == 0 &&
           strcmp(a.metadata.card_id, b.metadata.card_id) == 0 && a.timestamp_ms == b.timestamp_ms;
}

// A well-formed id of 36 characters. The tests lengthen or shorten it to see where the readers cut
// and where they refuse.
const char* const kCard = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The expected bytes, not just the expected content: key order and the lack of blanks count, as
// the serializer's output is compared with this as a string. It is also the template that
// profile_with edits, which relies on a key name appearing once.
const std::string kMivoProfile =
    "{\"sort_order\":-1,\"title\":\"MIVO\",\"id\":\"00000000-0000-0000-0000-000000000000\","
    "\"timer_settings\":{\"type\":\"INTERVAL\",\"interval_work_ms\":1200000,\"interval_rest_ms\":300000,"
    "\"interval_work_cycles_count\":3,\"is_autostart_enabled\":false},"
    "\"mivo_bar_settings\":{\"theme\":\"mivo\",\"show_work_phase_only\":false,\"trigger_smart_home\":true},"
    "\"profile_timestamp_ms\":0}";

// The length goes along explicitly, so the parser is told where the document ends and an empty
// text arrives as length 0.
bool parse_profile(const std::string& text, MivoTimerProfile* profile) {
    return mivo_timer_profile_deserialize(profile, text.data(), text.size());
}

bool parse_snapshot(const std::string& text, MivoTimerSnapshot* snapshot) {
    return mivo_timer_snapshot_deserialize(snapshot, text.data(), text.size());
}

/* The Mivo profile's document with one key's value replaced (NULL removes the key). */
std::string profile_with(const std::string& key, const char* value) {
    // The key must be one the template holds, as the position found is used as it is. The search
    // text includes the quotes and the colon, so a value such as "mivo" is not mistaken for a key.
    std::string text = kMivoProfile;
    const std::string needle = "\"" + key + "\":";
    size_t at = text.find(needle);
    size_t start = at + needle.size();
    int depth = 0;
    size_t end = start;
    // Walks to the end of the old value, which is the first comma or closing bracket at depth 0.
    // For timer_settings the opening brace raises depth to 1, the commas inside are passed over,
    // the closing brace brings it back to 0 and the next comma ends the scan.
    for(; end < text.size(); end++) {
        char c = text[end];
        if(c == '{' || c == '[') depth++;
        if(c == '}' || c == ']') {
            // A closing bracket at depth 0 belongs to the enclosing object, which is how the last
            // key, profile_timestamp_ms, finds its end.
            if(depth == 0) break;
            depth--;
        }
        if(c == ',' && depth == 0) break;
    }
    // The replacement goes in verbatim, so callers supply the quotes of a string themselves and
    // can put in a value of the wrong type.
    if(value) return text.substr(0, start) + value + text.substr(end);
    // Removing a key has to remove one comma with it, the one behind it or, for the last key, the
    // one before it; otherwise the text would be broken JSON and would be refused for the wrong
    // reason.
    if(text[end] == ',') end++;
    else if(text[at - 1] == ',') at--;
    return text.substr(0, at) + text.substr(end);
}

} // namespace

TEST(MivoTimerDocuments, ProfilesHaveTheirExactFormAndRoundTrip) {
    run([] {
        const MivoTimerProfile mivo = builtin(MivoTimerProfileIdMivo);
        EXPECT_EQ(take(mivo_timer_profile_serialize(&mivo)), kMivoProfile);

        MivoTimerProfile simple = builtin(MivoTimerProfileIdCustom);
        simple.timer_config.mode = MivoTimerModeSimple;
        simple.timer_config.simple.total_time_ms = 86400000;
        // Needs more than 32 bits and ends in 123 ms, so both a cut to 32 bits and a rounding to
        // whole seconds would show in the round trip.
        simple.timestamp_ms = 1767225600123;
        strcpy(simple.metadata.card_id, kCard);
        MivoTimerProfile infinite = builtin(MivoTimerProfileIdCustom);
        for(const MivoTimerProfile& profile : {mivo, simple, infinite}) {
            const std::string text = take(mivo_timer_profile_serialize(&profile));
            // This covers the string values too: a title or theme with a blank in one of these
            // three profiles would also trip it.
            EXPECT_EQ(text.find(' '), std::string::npos) << text;
            // Left uninitialised on purpose of the check: whatever same_profile looks at must have
            // been written by the parser.
            MivoTimerProfile read;
            ASSERT_TRUE(parse_profile(text, &read)) << text;
            EXPECT_TRUE(same_profile(read, profile)) << text;
        }
        // The closing brace right after the total shows that a simple timer writes no interval
        // keys.
        EXPECT_NE(take(mivo_timer_profile_serialize(&simple)).find("\"timer_settings\":{\"type\":\"SIMPLE\",\"total_time_ms\":86400000}"),
            std::string::npos);
        EXPECT_NE(take(mivo_timer_profile_serialize(&infinite)).find("\"timer_settings\":{\"type\":\"INFINITE\"}"), std::string::npos);
    });
}

TEST(MivoTimerDocuments, ProfileDocumentsAreReadStrictly) {
    struct Case {
        std::string text;
        bool ok;
    };
    /* A title of many values in a body the web server takes whole: more values than the heap
     * gives one document, refused as no profile. */
    std::string values = "[0";
    while(values.size() < 64000) values += ",0";
    // The text starts with one value in two characters and grows by two for each further one, so
    // the loop stops at 64000 characters holding 32000 zeros.
    values += "]";
    // Apart from the malformed texts at the end, a case alters one key of a good document, so a
    // refusal can be traced to it. mivo_bar_settings may be null or absent, but once it is an
    // object it must be complete: the case without trigger_smart_home is refused. Numbers do not
    // pass for booleans, nor strings for numbers.
    const Case cases[] = {
        {profile_with("title", values.c_str()), false},
        {kMivoProfile, true},
        {profile_with("sort_order", "\"1\""), false},
        {profile_with("title", "7"), false},
        {profile_with("id", nullptr), false},
        {profile_with("timer_settings", "{\"type\":\"SIMPLE\"}"), false},
        {profile_with("timer_settings", "{\"type\":\"FOREVER\"}"), false},
        {profile_with("timer_settings", "{\"type\":\"INTERVAL\",\"interval_work_ms\":1,\"interval_rest_ms\":1,"
                                        "\"interval_work_cycles_count\":2,\"is_autostart_enabled\":1}"),
            false},
        {profile_with("timer_settings", "\"INFINITE\""), false},
        {profile_with("mivo_bar_settings", "5"), false},
        {profile_with("mivo_bar_settings", "{\"theme\":\"x\",\"show_work_phase_only\":true}"), false},
        {profile_with("mivo_bar_settings", "null"), true},
        {profile_with("mivo_bar_settings", nullptr), true},
        {profile_with("profile_timestamp_ms", "\"0\""), false},
        {"[]", false},
        {"", false},
        {"{\"sort_order\":", false},
    };
    for(const Case& c : cases) {
        // A runtime for each case, so memory used up by the huge title cannot decide how the next
        // document is read.
        run([&] {
            MivoTimerProfile profile;
            // Cut to 200 characters because one of the cases is 64 KB long.
            EXPECT_EQ(parse_profile(c.text, &profile), c.ok) << c.text.substr(0, 200);
        });
    }
}

TEST(MivoTimerDocuments, ProfileValuesAreCutAndConvertedWithoutSurprises) {
    run([] {
        MivoTimerProfile profile;
        // Null settings read as an empty theme with both flags off. Snapshot documents differ
        // here: they fall back to the mivo theme.
        ASSERT_TRUE(parse_profile(profile_with("mivo_bar_settings", "null"), &profile));
        EXPECT_STREQ(profile.app_config.theme_name, "");
        EXPECT_FALSE(profile.app_config.is_smart_home_enabled);
        EXPECT_FALSE(profile.app_config.is_show_work_only_enabled);

        // Cutting after 36 characters leaves exactly kCard, so an overlong id still gives a valid
        // profile.
        const std::string long_id = std::string(kCard) + "-and-more";
        const std::string long_theme(80, 't');
        const std::string long_title(200, 'T');
        std::string text = profile_with("id", ("\"" + long_id + "\"").c_str());
        // The 6 is the length of the quoted word, quotes included. The search is case sensitive
        // and the closing quote is part of it, so neither the theme nor the key mivo_bar_settings
        // is hit by mistake.
        text = std::string(text).replace(text.find("\"MIVO\""), 6, "\"" + long_title + "\"");
        text = text.replace(text.find("\"mivo\""), 6, "\"" + long_theme + "\"");
        ASSERT_TRUE(parse_profile(text, &profile));
        EXPECT_STREQ(profile.metadata.card_id, kCard);
        EXPECT_TRUE(mivo_timer_profile_is_valid(&profile));
        EXPECT_EQ(std::string(profile.metadata.title), long_title.substr(0, 128));
        EXPECT_EQ(std::string(profile.app_config.theme_name), long_theme.substr(0, 64));

        // Far below the 32-bit range, so the value is clamped to the lowest one and does not wrap.
        text = profile_with("sort_order", "-3e12");
        ASSERT_TRUE(parse_profile(text, &profile));
        EXPECT_EQ(profile.metadata.sort_order, INT32_MIN);
        // Three conversions at once: -5 becomes 0, 1e20 becomes the largest 32-bit value and 2.9
        // loses its fraction to become 2.
        text = profile_with("timer_settings", "{\"type\":\"INTERVAL\",\"interval_work_ms\":-5,\"interval_rest_ms\":1e20,"
                                              "\"interval_work_cycles_count\":2.9,\"is_autostart_enabled\":true}");
        ASSERT_TRUE(parse_profile(text, &profile));
        EXPECT_EQ(profile.timer_config.interval.work_time_ms, 0u);
        EXPECT_EQ(profile.timer_config.interval.rest_time_ms, UINT32_MAX);
        EXPECT_EQ(profile.timer_config.interval.cycles_count, 2u);
        // Reading and judging are separate steps: the parser clamps and succeeds, and the validity
        // check then turns down a work time of 0 ms.
        EXPECT_FALSE(mivo_timer_profile_is_valid(&profile));

        /* Exactly length bytes are parsed. */
        const std::string padded = kMivoProfile + "garbage";
        EXPECT_TRUE(mivo_timer_profile_deserialize(&profile, padded.data(), kMivoProfile.size()));
        // One byte less cuts off the closing brace, which leaves an unfinished object.
        EXPECT_FALSE(mivo_timer_profile_deserialize(&profile, padded.data(), kMivoProfile.size() - 1));
    });
}

TEST(MivoTimerDocuments, SnapshotsHaveTheirExactFormAndRoundTrip) {
    run([] {
        MivoTimerSnapshot interval = {};
        interval.type = MivoTimerSnapshotTypeInterval;
        strcpy(interval.interval.common.card_id, kCard);
        interval.interval.common.is_paused = true;
        // Positional values in the order index, total, left; the expected text below shows which
        // is which. A new order of the struct's members would have to be followed here.
        interval.interval.state = {3, 300000, 120000};
        interval.interval.config = {1500000, 300000, 4, true};
        strcpy(interval.app_config.theme_name, "keep_out");
        interval.app_config.is_smart_home_enabled = true;
        interval.timestamp_ms = 1767225600000;
        EXPECT_EQ(take(mivo_timer_snapshot_serialize(&interval)),
            std::string("{\"snapshot\":{\"type\":\"INTERVAL\",\"card_id\":\"") + kCard +
                "\",\"is_paused\":true,\"current_interval\":3,\"current_interval_time_total_ms\":300000,"
                "\"current_interval_time_left_ms\":120000,\"interval_settings\":{\"type\":\"INTERVAL\","
                "\"interval_work_ms\":1500000,\"interval_rest_ms\":300000,\"interval_work_cycles_count\":4,"
                "\"is_autostart_enabled\":true},\"mivo_bar_settings\":{\"theme\":\"keep_out\",\"show_work_phase_only\":false,"
                "\"trigger_smart_home\":true}},\"snapshot_timestamp_ms\":1767225600000}");

        // Zeroed memory already is a NotStarted snapshot. Its text has no card id and no pause
        // flag, just the type and the settings.
        MivoTimerSnapshot not_started = {};
        not_started.timestamp_ms = 5;
        strcpy(not_started.app_config.theme_name, "mivo");
        EXPECT_EQ(take(mivo_timer_snapshot_serialize(&not_started)),
            "{\"snapshot\":{\"type\":\"NOT_STARTED\",\"mivo_bar_settings\":{\"theme\":\"mivo\",\"show_work_phase_only\":false,"
            "\"trigger_smart_home\":false}},\"snapshot_timestamp_ms\":5}");

        // The copies keep the card id, pause flag, theme and timestamp of the interval snapshot,
        // so just the type and what belongs to it differ.
        MivoTimerSnapshot simple = interval;
        simple.type = MivoTimerSnapshotTypeSimple;
        simple.simple.time_left_ms = 86400000;
        MivoTimerSnapshot infinite = interval;
        infinite.type = MivoTimerSnapshotTypeInfinite;
        for(const MivoTimerSnapshot& snapshot : {interval, not_started, simple, infinite}) {
            const std::string text = take(mivo_timer_snapshot_serialize(&snapshot));
            MivoTimerSnapshot read;
            ASSERT_TRUE(parse_snapshot(text, &read)) << text;
            // Compares the text of the second writing with the first, which leaves out padding and
            // fields that the type does not use.
            EXPECT_EQ(take(mivo_timer_snapshot_serialize(&read)), text);
        }
    });
    EXPECT_TIZO_CRASH(
        {
            MivoTimerSnapshot bad = {};
            bad.type = MivoTimerSnapshotTypeMax;
            mivo_timer_snapshot_serialize(&bad);
        },
        "tizo_check failed");
}

TEST(MivoTimerDocuments, SnapshotDocumentsAreReadStrictly) {
    // Theme and flags all differ from the fallback, so a result of zen proves that the settings in
    // the document were used.
    const std::string app = "\"mivo_bar_settings\":{\"theme\":\"zen\",\"show_work_phase_only\":true,\"trigger_smart_home\":false}";
    // extra is placed right behind is_paused and inside the snapshot object, so it must be empty
    // or begin with a comma.
    auto simple = [&](const std::string& card, const std::string& extra) {
        return "{\"snapshot\":{\"type\":\"SIMPLE\",\"card_id\":\"" + card + "\",\"is_paused\":false" + extra +
               "},\"snapshot_timestamp_ms\":9}";
    };
    struct Case {
        std::string text;
        bool ok;
        const char* theme; /* when ok */
    };
    const std::string card = kCard;
    // Ids of 35 and 37 characters are both refused here, whereas a profile's overlong id is cut.
    // Unusable bar settings do not spoil a snapshot but bring in the default ones. The type named
    // inside interval_settings has no say: SIMPLE there still reads as an interval.
    const Case cases[] = {
        {simple(card, ",\"time_left_ms\":5," + app), true, "zen"},
        {simple(card, ",\"time_left_ms\":5"), true, "mivo"},
        {simple(card, ",\"time_left_ms\":5,\"mivo_bar_settings\":7"), true, "mivo"},
        {simple(card.substr(0, 35), ",\"time_left_ms\":5"), false, nullptr},
        {simple(card + "a", ",\"time_left_ms\":5"), false, nullptr},
        {simple(card, ""), false, nullptr},
        {simple(card, ",\"time_left_ms\":\"5\""), false, nullptr},
        {"{\"snapshot\":{\"type\":\"NOT_STARTED\"},\"snapshot_timestamp_ms\":1}", true, "mivo"},
        {"{\"snapshot\":{\"type\":\"NOT_STARTED\"}}", false, nullptr},
        {"{\"snapshot\":{\"type\":\"PAUSED\"},\"snapshot_timestamp_ms\":1}", false, nullptr},
        {"{\"snapshot\":{\"type\":\"INFINITE\",\"card_id\":\"" + card + "\"},\"snapshot_timestamp_ms\":1}", false, nullptr},
        {"{\"snapshot\":{\"type\":\"INTERVAL\",\"card_id\":\"" + card +
                "\",\"is_paused\":false,\"current_interval\":1,\"current_interval_time_total_ms\":2,"
                "\"current_interval_time_left_ms\":1,\"interval_settings\":{\"type\":\"SIMPLE\",\"interval_work_ms\":1,"
                "\"interval_rest_ms\":1,\"interval_work_cycles_count\":2,\"is_autostart_enabled\":false}},"
                "\"snapshot_timestamp_ms\":1}",
            true, "mivo"},
        {"{\"snapshot\":{\"type\":\"INTERVAL\",\"card_id\":\"" + card +
                "\",\"is_paused\":false,\"current_interval\":1,\"current_interval_time_total_ms\":2,"
                "\"current_interval_time_left_ms\":1},\"snapshot_timestamp_ms\":1}",
            false, nullptr},
        {"{\"snapshot\":5,\"snapshot_timestamp_ms\":1}", false, nullptr},
        {"nonsense", false, nullptr},
    };
    for(const Case& c : cases) {
        run([&] {
            MivoTimerSnapshot snapshot;
            // A mismatch leaves the lambda at once, so the fields of a snapshot that was not
            // filled in are not examined.
            ASSERT_EQ(parse_snapshot(c.text, &snapshot), c.ok) << c.text;
            if(c.ok) {
                EXPECT_STREQ(snapshot.app_config.theme_name, c.theme) << c.text;
                // The theme mivo stands for the fallback in this table, which also means smart
                // home on and work-only display off.
                if(std::string(c.theme) == "mivo") {
                    EXPECT_TRUE(snapshot.app_config.is_smart_home_enabled);
                    EXPECT_FALSE(snapshot.app_config.is_show_work_only_enabled);
                }
            }
        });
    }
}
