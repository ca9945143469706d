/* The setting types on JSON nodes, without files: round trips, what loading refuses, what saving
 * refuses, and the descriptor rules that are crashes. */
#include <gtest/gtest.h>

#include <string>

#include <tizo_test.h>
#include <toolbox.h>

#include "sample_settings.h"

using namespace sample;

namespace {

// Comparisons on this text are exact, so member order and number formatting count as much as the
// values. cJSON returns NULL when printing fails; that becomes an empty string, because
// constructing std::string from NULL is undefined. The text is copied before being released
// through cJSON_free, which follows the allocator hooks in force.
std::string print(const cJSON* node) {
    char* text = cJSON_PrintUnformatted(node);
    std::string result = text ? text : "";
    cJSON_free(text);
    return result;
}

/* Runs fn in a fresh runtime with cJSON on the firmware heap. */
void run(const std::function<void()>& fn) {
    TizoTestResult r = tizo_test_run([&] {
        // Has to come before fn creates its first node: a block allocated under one set of cJSON
        // hooks and freed under another would go back to the wrong heap.
        json_use_firmware_heap();
        fn();
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

const char* const kDefaultsJson =
    "{\"enabled\":false,\"level\":5,\"gain\":1,\"name\":\"device\",\"wake\":\"07:30\",\"color\":\"Red\",\"mode\":\"auto\","
    "\"range\":{\"min\":0,\"max\":0},\"shape\":{\"kind\":\"Circle\",\"radius\":3},\"origin\":{\"x\":1,\"y\":2}}";

const char* const kCustomJson =
    "{\"enabled\":true,\"level\":9,\"gain\":0.5,\"name\":\"twenty characters!!!\",\"wake\":\"22:05\",\"color\":\"Green\","
    "\"mode\":\"manual\",\"range\":{\"min\":-4,\"max\":12},\"shape\":{\"kind\":\"Label\",\"text\":\"hello\"},"
    "\"origin\":{\"x\":-7,\"y\":8}}";

} // namespace

TEST(SettingTypes, EveryTypeRoundTripsThroughItsJsonForm) {
    run([] {
        cJSON* node = cJSON_CreateObject();
        const Sample written = custom();
        ASSERT_TRUE(setting_provider_internal_save(node, &kRoot, &written));
        EXPECT_EQ(print(node), kCustomJson);
        Sample read = {};
        // The return value says whether the node had to be changed. False here means that each
        // member was present and valid, so there is nothing to store again.
        EXPECT_FALSE(setting_provider_internal_load(node, &kRoot, &read));
        EXPECT_TRUE(same(read, written));
        EXPECT_TRUE(setting_provider_internal_validate(&kRoot, &read));

        // Starts from the custom values so that a member the reset skipped would show up in the
        // comparison with defaults().
        Sample reset = custom();
        cJSON* fresh = cJSON_CreateObject();
        setting_provider_internal_reset(fresh, &kRoot, &reset);
        EXPECT_EQ(print(fresh), kDefaultsJson);
        EXPECT_TRUE(same(reset, defaults()));
        cJSON_Delete(fresh);
        cJSON_Delete(node);
    });
}

TEST(SettingTypes, WritingKeepsForeignKeysAndMovesMembersOfAnotherKindToTheEnd) {
    run([] {
        // One member of the wrong kind, one foreign key and one valid member; the remaining
        // settings are missing altogether.
        cJSON* node = cJSON_Parse("{\"level\":\"high\",\"extra\":[1],\"enabled\":true}");
        Sample read = {};
        EXPECT_TRUE(setting_provider_internal_load(node, &kRoot, &read));
        std::string text = print(node);
        // rfind with position 0 is a starts-with test. The string "high" cannot be kept, so level
        // leaves the front and is appended with its default 5, followed by the missing members
        // from gain on. The foreign array and the valid enabled stay where they were.
        EXPECT_EQ(text.rfind("{\"extra\":[1],\"enabled\":true,\"level\":5,\"gain\":1,", 0), 0u) << text;

        const Sample written = defaults();
        ASSERT_TRUE(setting_provider_internal_save(node, &kRoot, &written));
        text = print(node);
        // True and false are different node types in cJSON, yet enabled changes in place here
        // instead of moving to the end.
        EXPECT_EQ(text.rfind("{\"extra\":[1],\"enabled\":false,\"level\":5,", 0), 0u) << text;
        cJSON_Delete(node);
    });
}

TEST(SettingTypes, AKeyNamedTwiceIsWrittenOnceSoTheNextLoadReadsWhatWasWritten) {
    run([] {
        /* The second "enabled" was the one read next time when only the first was replaced. */
        cJSON* node = cJSON_Parse("{\"enabled\":1,\"gain\":\"x\",\"enabled\":1,\"gain\":2}");
        Sample read = {};
        EXPECT_TRUE(setting_provider_internal_load(node, &kRoot, &read));
        Sample again = custom();
        // Beginning from custom() shows that the second load really read the values from the node,
        // and its false result shows that the first load left nothing to repair.
        EXPECT_FALSE(setting_provider_internal_load(node, &kRoot, &again)) << print(node);
        EXPECT_TRUE(same(again, read));
        const std::string text = print(node);
        // Equal first and last positions mean a single occurrence; absence is ruled out by the
        // load above, which would have reported a missing member.
        EXPECT_EQ(text.find("\"enabled\""), text.rfind("\"enabled\"")) << text;
        cJSON_Delete(node);
    });
}

namespace {

// One edit to a member of kCustomJson and its outcome. The expect function changes just what
// should differ from custom(), so all other members are checked to have survived.
struct LoadCase {
    const char* key;
    const char* json; /* the member's new value; NULL removes it */
    // Expected result of the load: true when the node had to be corrected.
    bool rewrite;
    std::function<void(Sample&)> expect; /* from custom() */
};

} // namespace

TEST(SettingTypes, LoadDefaultsWhatIsMissingWrongOrOutOfRange) {
    // Fractions are cut, not refused: 3.7 loads as 3 without a rewrite, while 1e30 falls back to
    // 5. Names match by exact case. For structures the depth of the fault matters: a bad min alone
    // gives {0, 9}, keeping max, but {8, 2} is refused as a whole and gives {0, 0}. Likewise an
    // unknown kind resets the whole union to a circle of radius 3, while a bad text keeps the
    // Label kind and empties the text.
    const LoadCase cases[] = {
        {"enabled", "1", true, [](Sample& s) { s.enabled = false; }},
        {"level", "11", true, [](Sample& s) { s.level = 5; }},
        {"level", "-1", true, [](Sample& s) { s.level = 5; }},
        {"level", "\"9\"", true, [](Sample& s) { s.level = 5; }},
        {"level", "3.7", false, [](Sample& s) { s.level = 3; }},
        {"level", "1e30", true, [](Sample& s) { s.level = 5; }},
        {"level", nullptr, true, [](Sample& s) { s.level = 5; }},
        {"gain", "2.5", true, [](Sample& s) { s.gain = 1.0f; }},
        {"gain", "null", true, [](Sample& s) { s.gain = 1.0f; }},
        {"name", "\"twenty-one characters\"", true, [](Sample& s) { strcpy(s.name, "device"); }},
        {"name", "[\"x\"]", true, [](Sample& s) { strcpy(s.name, "device"); }},
        {"wake", "\"25:00\"", true, [](Sample& s) { s.wake = kDefaultWake; }},
        {"wake", "730", true, [](Sample& s) { s.wake = kDefaultWake; }},
        {"color", "\"green\"", true, [](Sample& s) { s.color = ColorRed; }},
        {"color", "1", true, [](Sample& s) { s.color = ColorRed; }},
        {"mode", "\"MANUAL\"", true, [](Sample& s) { s.mode = 1; }},
        {"range", "5", true, [](Sample& s) { s.range = Range{0, 0}; }},
        {"range", "{\"min\":8,\"max\":2}", true, [](Sample& s) { s.range = Range{0, 0}; }},
        {"range", "{\"min\":\"x\",\"max\":9}", true, [](Sample& s) { s.range = Range{0, 9}; }},
        {"shape", "{\"kind\":\"Triangle\",\"text\":\"hello\"}", true,
            [](Sample& s) {
                s.shape.kind = ShapeKindCircle;
                s.shape.radius = 3;
            }},
        {"shape", "{\"kind\":\"Label\",\"text\":5}", true, [](Sample& s) { strcpy(s.shape.text, ""); }},
        {"shape", "{\"kind\":\"Circle\",\"radius\":4}", false,
            [](Sample& s) {
                s.shape.kind = ShapeKindCircle;
                s.shape.radius = 4;
            }},
        {"origin", "\"1,2\"", true, [](Sample& s) { s.origin = kDefaultOrigin; }},
        {"origin", "{\"x\":5,\"y\":6}", false, [](Sample& s) { s.origin = Point{5, 6}; }},
    };
    for(const LoadCase& c : cases) {
        // A fresh runtime for each case keeps a crash in one from hiding the results of the
        // others.
        run([&] {
            cJSON* node = cJSON_Parse(kCustomJson);
            // cJSON_AddItemToObject appends without looking for an existing key, so the old member
            // has to go first or the object would hold the key twice. With a NULL json the member
            // simply stays missing.
            cJSON_DeleteItemFromObjectCaseSensitive(node, c.key);
            if(c.json) cJSON_AddItemToObject(node, c.key, cJSON_Parse(c.json));
            Sample read = {};
            EXPECT_EQ(setting_provider_internal_load(node, &kRoot, &read), c.rewrite) << c.key << " " << (c.json ? c.json : "-");
            Sample expected = custom();
            c.expect(expected);
            EXPECT_TRUE(same(read, expected)) << c.key << " " << (c.json ? c.json : "-");
            /* What was defaulted is in the node too, so a rewrite stores it. */
            Sample again = {};
            EXPECT_FALSE(setting_provider_internal_load(node, &kRoot, &again)) << c.key;
            EXPECT_TRUE(same(again, expected)) << c.key;
            cJSON_Delete(node);
        });
    }
}

TEST(SettingTypes, SaveRefusesInvalidValuesAndWritesNothing) {
    // Each edit spoils one member of the otherwise valid custom(). Filling all of name leaves no
    // terminator, so the check has to stop at the array's size.
    const std::pair<const char*, std::function<void(Sample&)>> cases[] = {
        {"int above its range", [](Sample& s) { s.level = 11; }},
        {"float below its range", [](Sample& s) { s.gain = -0.1f; }},
        {"string of max_size characters", [](Sample& s) { memset(s.name, 'x', sizeof(s.name)); }},
        {"enum beyond its names", [](Sample& s) { s.color = (sample::Color)2; }},
        {"negative four-byte enum", [](Sample& s) { s.mode = -1; }},
        {"custom its serializer refuses", [](Sample& s) { s.wake.hour = 24; }},
        {"struct its callback refuses", [](Sample& s) { s.range = Range{3, 1}; }},
        {"union with an invalid tag", [](Sample& s) { s.shape.kind = (ShapeKind)7; }},
    };
    for(const auto& c : cases) {
        run([&] {
            // The node holds defaults while the value is built from custom(), so a partial write
            // would be visible. With a bad shape, for instance, enabled and level come earlier and
            // are valid, yet they must not have been written either.
            cJSON* node = cJSON_Parse(kDefaultsJson);
            Sample value = custom();
            c.second(value);
            EXPECT_FALSE(setting_provider_internal_save(node, &kRoot, &value)) << c.first;
            EXPECT_EQ(print(node), kDefaultsJson) << c.first;
            cJSON_Delete(node);
        });
    }
}

TEST(SettingTypes, NamedAndUnnamedStructuresAndTheTwentyCharacterLimit) {
    run([] {
        // The same structure as under kRoot, but with a key: its members are nested under "sample"
        // instead of lying directly in the node.
        const SettingProviderSetting named = {"sample", &kSample, nullptr, 0, SettingProviderSettingTypeStruct};
        cJSON* node = cJSON_CreateObject();
        Sample value = defaults();
        ASSERT_TRUE(setting_provider_internal_save(node, &named, &value));
        EXPECT_EQ(print(node), std::string("{\"sample\":") + kDefaultsJson + "}");

        /* A named structure whose key holds a number is replaced by an object of all defaults. */
        cJSON_ReplaceItemInObjectCaseSensitive(node, "sample", cJSON_CreateNumber(4));
        Sample read = custom();
        EXPECT_TRUE(setting_provider_internal_load(node, &named, &read));
        EXPECT_TRUE(same(read, defaults()));
        EXPECT_EQ(print(node), std::string("{\"sample\":") + kDefaultsJson + "}");

        // Twenty characters plus the terminator at index 20 is the largest valid name.
        memset(value.name, 'n', 20);
        value.name[20] = '\0';
        EXPECT_TRUE(setting_provider_internal_validate(&kRoot, &value));
        cJSON_Delete(node);
    });
}

TEST(SettingTypes, StringValuesNeverReachTheLog) {
    TizoTestOptions options;
    // Captures trace output too, so that a value leaked at a verbose level is caught as well.
    options.log_level = TizoLogLevelTrace;
    TizoTestResult r = tizo_test_run(
        [] {
            json_use_firmware_heap();
            cJSON* node = cJSON_Parse(kCustomJson);
            Sample value = custom();
            // Exactly 20 characters, so this save succeeds and checks the log of the successful
            // path.
            strcpy(value.name, "secret-token-0123456");
            EXPECT_TRUE(setting_provider_internal_save(node, &kRoot, &value));
            value.name[0] = 'S';
            // Overwrites indexes 1 to 20, including the terminator, which makes the name invalid.
            // The leading S gives the refused value a pattern of its own to search for.
            memset(value.name + 1, 'k', 20);
            EXPECT_FALSE(setting_provider_internal_save(node, &kRoot, &value));
            // At 29 characters this is too long to load, which covers the refusal on the loading
            // side.
            cJSON_ReplaceItemInObjectCaseSensitive(node, "name", cJSON_CreateString("secret-token-too-long-to-keep"));
            Sample read = {};
            EXPECT_TRUE(setting_provider_internal_load(node, &kRoot, &read));
            cJSON_Delete(node);
        },
        options);
    EXPECT_TRUE(r.finished);
    // Finding both refusal messages proves that the failing paths ran and were logged; without
    // that, the absence of the values below would mean little.
    EXPECT_NE(r.log.find("Invalid \"name\" string save attempt."), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Invalid \"name\" string value."), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("secret-token"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("Skkkk"), std::string::npos) << r.log;
}

namespace {

const uint8_t kByteDefault = 0;
const char* const kOneName[] = {"one"};
const char* const kNoNames[] = {nullptr};
// From here on each descriptor carries a single fault, so a crash can be put down to it.
const SettingProviderEnumInterface kTooWide = {kOneName, 1, 5, &kByteDefault};
const SettingProviderEnumInterface kNoMap = {nullptr, 1, 1, &kByteDefault};
const SettingProviderEnumInterface kNullName = {kNoNames, 1, 1, &kByteDefault};
// The default has six characters and cannot fit a size of 4.
const SettingProviderStringInterface kLongDefault = {nullptr, "longer", 4};
// A default has to pass the setting's own validator, and 50 does not.
const SettingProviderIntInterface kBadDefault = {level_valid, 50};
const SettingProviderCustomInterface kNoSerializer = {nullptr, nullptr, clock_deserialize, &kDefaultWake, sizeof(Clock)};
// An integer setting used as a union tag; the variants beside it are the regular ones, leaving the
// tag's type as the fault.
const SettingProviderSetting kIntTag = {"kind", &kBound, nullptr, 0, SettingProviderSettingTypeInt};
const SettingProviderUnionInterface kIntTagUnion = {&kIntTag, kShapeVariants};

// Selects the heap itself because it does not go through run(). The node is not deleted, since the
// reset is expected to crash before returning.
void crash_on_reset(const SettingProviderSetting& setting) {
    json_use_firmware_heap();
    cJSON* node = cJSON_CreateObject();
    uint8_t value[64] = {};
    setting_provider_internal_reset(node, &setting, value);
}

} // namespace

TEST(SettingTypes, FaultyDescriptorsCrash) {
    // The first six entries and the last have a faulty interface. The three between them are wrong
    // in the setting itself: a boolean without a key, a missing interface, and a type value of 9.
    const SettingProviderSetting cases[] = {
        {"wide", &kTooWide, nullptr, 0, SettingProviderSettingTypeEnum},
        {"nomap", &kNoMap, nullptr, 0, SettingProviderSettingTypeEnum},
        {"nullname", &kNullName, nullptr, 0, SettingProviderSettingTypeEnum},
        {"long", &kLongDefault, nullptr, 0, SettingProviderSettingTypeString},
        {"bad", &kBadDefault, nullptr, 0, SettingProviderSettingTypeInt},
        {"noser", &kNoSerializer, nullptr, 0, SettingProviderSettingTypeCustom},
        {nullptr, &kEnabled, nullptr, 0, SettingProviderSettingTypeBool},
        {"nointerface", nullptr, nullptr, 0, SettingProviderSettingTypeBool},
        {"type", &kEnabled, nullptr, 0, (SettingProviderSettingType)9},
        {"inttag", &kIntTagUnion, nullptr, 0, SettingProviderSettingTypeUnion},
    };
    for(const SettingProviderSetting& setting : cases) {
        // Expecting the check's message separates a deliberate refusal from an accidental fault
        // such as a null dereference.
        EXPECT_TIZO_CRASH(crash_on_reset(setting), "tizo_check failed");
    }
}
