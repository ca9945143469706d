/* The provider on real files: the storage service on a formatted eMMC image, and a thread of a
 * test application whose "/data" is its own folder. */
#include <gtest/gtest.h>

#include <host_emmc.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sample_settings.h"
#include "settings_fixture.h"

using namespace sample;
using namespace settings_test;

namespace {

const std::string kFile = std::string(kDataDir) + "/settings.json";

/* Writes the settings file as another writer (an older firmware, a torn write) left it. */
bool put(Storage* storage, const std::string& path, const std::string& text) {
    storage_simply_mkdir(storage, "/ext/apps_data");
    storage_simply_mkdir(storage, kDataDir);
    return write_text(storage, path, text);
}

cJSON* parse_file(Storage* storage) {
    return cJSON_Parse(read_text(storage, kFile).c_str());
}

bool load(Sample* value, int version = 1, const SettingProviderMigration* migrations = nullptr, size_t count = 0) {
    SettingProvider* provider = setting_provider_alloc("/data/settings.json", version, migrations, count);
    const bool ok = setting_provider_load(provider, &kRoot, value);
    setting_provider_free(provider);
    return ok;
}

bool save(const Sample& value) {
    SettingProvider* provider = setting_provider_alloc("/data/settings.json", 1, nullptr, 0);
    const bool ok = setting_provider_save(provider, &kRoot, &value);
    setting_provider_free(provider);
    return ok;
}

std::string document(int version, const std::string& values) {
    return "{\"version\":" + std::to_string(version) + ",\"values\":" + values + "}";
}

/* The names in the test application's data folder. */
std::vector<std::string> data_folder(Storage* storage) {
    std::vector<std::string> names;
    File* dir = storage_file_alloc(storage);
    if(storage_dir_open(dir, kDataDir)) {
        char name[256];
        while(storage_dir_read(dir, nullptr, name, sizeof(name))) names.push_back(name);
    }
    storage_file_free(dir);
    return names;
}

void expect_run(const TizoTestResult& r) {
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

} // namespace

TEST(SettingProvider, AMissingFileLoadsDefaultsAndIsCreatedComplete) {
    expect_run(run_with_storage([](Storage* storage) {
        Sample value = custom();
        EXPECT_TRUE(load(&value));
        EXPECT_TRUE(same(value, defaults()));
        cJSON* root = parse_file(storage);
        ASSERT_TRUE(cJSON_IsObject(root));
        EXPECT_EQ(cJSON_GetObjectItem(root, "version")->valueint, 1);
        const cJSON* values = cJSON_GetObjectItem(root, "values");
        for(const SettingProviderSetting& member : kMembers) {
            EXPECT_NE(cJSON_GetObjectItemCaseSensitive(values, member.name), nullptr) << member.name;
        }
        cJSON_Delete(root);
        EXPECT_FALSE(storage_file_exists(storage, (kFile + ".tmp").c_str()));
    }));
}

TEST(SettingProvider, SavedValuesRoundTripAndACompleteFileIsNotRewritten) {
    expect_run(run_with_storage([](Storage* storage) {
        ASSERT_TRUE(save(custom()));
        Sample value = {};
        EXPECT_TRUE(load(&value));
        EXPECT_TRUE(same(value, custom()));

        /* Written by hand, compact: a rewrite would show as the printer's own layout. */
        cJSON* root = parse_file(storage);
        char* values = cJSON_PrintUnformatted(cJSON_GetObjectItem(root, "values"));
        const std::string compact = document(1, values) + "\n";
        cJSON_free(values);
        cJSON_Delete(root);
        ASSERT_TRUE(put(storage, kFile, compact));
        EXPECT_TRUE(load(&value));
        EXPECT_TRUE(same(value, custom()));
        EXPECT_EQ(read_text(storage, kFile), compact);
    }));
}

TEST(SettingProvider, DocumentsWithoutTheSettingsShapeBehaveAsAMissingFile) {
    /* Within the file cap, but more values than the heap gives one file. */
    std::string many = "{\"version\":1,\"values\":{\"a\":[0";
    while(many.size() < 64 * 1024 - 3) many += ",0";
    many += "]}}";
    const std::pair<std::string, const char*> cases[] = {
        {many, "is too large to take: its 65536 bytes of JSON need more than"},
        {"", "File is empty: \""},
        {"not json at all", "Missing or invalid JSON root object."},
        {"[1,2]", "Missing or invalid JSON root object."},
        {"{\"version\":\"1\",\"values\":{}}", "Missing or invalid \"version\" field."},
        {"{\"version\":1,\"values\":[]}", "Missing or invalid \"values\" field."},
        {"{\"values\":{\"level\":9}}", "Missing or invalid \"version\" field."},
        {"{\"version\":1,\"values\":{\"level\":9}", "Missing or invalid JSON root object."},
    };
    for(const auto& c : cases) {
        TizoTestResult r = run_with_storage([&](Storage* storage) {
            put(storage, kFile, c.first);
            Sample value = custom();
            EXPECT_TRUE(load(&value));
            EXPECT_TRUE(same(value, defaults())) << c.first.substr(0, 80);
            Sample again = custom();
            EXPECT_TRUE(load(&again));
            EXPECT_TRUE(same(again, defaults())) << c.first.substr(0, 80);
        });
        expect_run(r);
        EXPECT_NE(r.log.find(c.second), std::string::npos) << c.first.substr(0, 80) << r.log;
    }
}

TEST(SettingProvider, AFileWithOneBadValueKeepsTheOthersAndIsRewritten) {
    expect_run(run_with_storage([](Storage* storage) {
        ASSERT_TRUE(save(custom()));
        cJSON* root = parse_file(storage);
        cJSON* values = cJSON_GetObjectItem(root, "values");
        cJSON_ReplaceItemInObjectCaseSensitive(values, "level", cJSON_CreateString("nine"));
        cJSON_AddStringToObject(values, "unknown_key", "kept");
        char* text = cJSON_Print(root);
        ASSERT_TRUE(put(storage, kFile, text));
        cJSON_free(text);
        cJSON_Delete(root);

        Sample value = {};
        EXPECT_TRUE(load(&value));
        Sample expected = custom();
        expected.level = 5;
        EXPECT_TRUE(same(value, expected));
        root = parse_file(storage);
        values = cJSON_GetObjectItem(root, "values");
        EXPECT_EQ(cJSON_GetObjectItem(values, "level")->valueint, 5);
        /* Keys the settings do not describe survive a load, not a save. */
        EXPECT_STREQ(cJSON_GetObjectItem(values, "unknown_key")->valuestring, "kept");
        cJSON_Delete(root);
        ASSERT_TRUE(save(value));
        root = parse_file(storage);
        EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(root, "values"), "unknown_key"), nullptr);
        cJSON_Delete(root);
    }));
}

TEST(SettingProvider, SavingAnInvalidValueLeavesTheFileAsItWas) {
    expect_run(run_with_storage([](Storage* storage) {
        ASSERT_TRUE(save(custom()));
        const std::string before = read_text(storage, kFile);
        Sample bad = custom();
        bad.range = Range{5, 1};
        EXPECT_FALSE(save(bad));
        EXPECT_EQ(read_text(storage, kFile), before);

        SettingProvider* provider = setting_provider_alloc("/data/settings.json", 1, nullptr, 0);
        Sample reset = custom();
        EXPECT_TRUE(setting_provider_reset(provider, &kRoot, &reset));
        setting_provider_free(provider);
        EXPECT_TRUE(same(reset, defaults()));
        Sample value = custom();
        EXPECT_TRUE(load(&value));
        EXPECT_TRUE(same(value, defaults()));
    }));
}

namespace {

/* v2 renamed "lvl" to "level"; v3 doubled it. */
bool migrate_to_2(SettingProvider* provider) {
    cJSON* values = setting_provider_get_values(provider);
    cJSON* old = cJSON_DetachItemFromObjectCaseSensitive(values, "lvl");
    if(!cJSON_IsNumber(old)) {
        cJSON_Delete(old);
        return false;
    }
    cJSON_AddNumberToObject(values, "level", old->valuedouble);
    cJSON_Delete(old);
    return true;
}

bool migrate_to_3(SettingProvider* provider) {
    /* A load made from a migration reads the document in hand and writes nothing. */
    Sample current = {};
    EXPECT_TRUE(setting_provider_load(provider, &kRoot, &current));
    cJSON* level = cJSON_GetObjectItem(setting_provider_get_values(provider), "level");
    cJSON_SetNumberHelper(level, level->valuedouble * 2);
    return true;
}

bool refuse(SettingProvider*) {
    return false;
}

const SettingProviderMigration kMigrations[] = {{3, migrate_to_3}, {2, migrate_to_2}};
const SettingProviderMigration kOnlyTo3[] = {{3, migrate_to_3}};
const SettingProviderMigration kFailing[] = {{2, refuse}, {3, migrate_to_3}};

struct VersionCase {
    const char* name;
    std::string file;
    int version;
    const SettingProviderMigration* migrations;
    size_t count;
    int level; /* what loads */
    const char* log; /* a line the load must log */
};

} // namespace

TEST(SettingProvider, VersionsFallBackOrMigrate) {
    const VersionCase cases[] = {
        {"newer file", document(2, "{\"level\":9}"), 1, nullptr, 0, 5, "Stored version: v2 is newer than supported: v.1."},
        {"older without migrations", document(0, "{\"level\":9}"), 1, nullptr, 0, 5, "Missing migration from: v.0 to: v.1."},
        {"current", document(3, "{\"level\":9}"), 3, kMigrations, 2, 9, "Version is up to date: v.3..."},
        {"two steps", document(1, "{\"lvl\":2}"), 3, kMigrations, 2, 4, "Migrating from: v.1 to: v.2..."},
        {"one step", document(2, "{\"level\":3}"), 3, kMigrations, 2, 6, "Migrating from: v.2 to: v.3..."},
        {"missing step", document(1, "{\"lvl\":2}"), 3, kOnlyTo3, 1, 5, "Missing migration from: v.1 to: v.2."},
        {"failing step", document(1, "{\"lvl\":2}"), 3, kFailing, 2, 5, "Migration from: v.1 to: v.2 failed."},
    };
    for(const VersionCase& c : cases) {
        TizoTestOptions options;
        options.log_level = TizoLogLevelTrace;
        TizoTestResult r = run_with_storage(
            [&](Storage* storage) {
                ASSERT_TRUE(put(storage, kFile, c.file));
                Sample value = {};
                EXPECT_TRUE(load(&value, c.version, c.migrations, c.count));
                EXPECT_EQ(value.level, c.level) << c.name;
                cJSON* root = parse_file(storage);
                EXPECT_EQ(cJSON_GetObjectItem(root, "version")->valueint, c.version) << c.name;
                EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(root, "values"), "level")->valueint, c.level) << c.name;
                EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(root, "values"), "lvl"), nullptr) << c.name;
                cJSON_Delete(root);
            },
            options);
        expect_run(r);
        EXPECT_NE(r.log.find(c.log), std::string::npos) << c.name << "\n" << r.log;
    }
}

namespace {

/* One save of new settings over old ones on a volume of either kind, with the medium failing
 * from data transfer `fail_at` of the save on (cut: for good, like a power cut; else that one
 * transfer only), and the device restarted after it; the loads after it may fail the same way.
 * The boot after that must still find the old or the new settings, never the defaults. */
struct SaveFault {
    bool fat32;
    bool cut;
};

void PrintTo(const SaveFault& c, std::ostream* os) {
    *os << (c.fat32 ? "FAT32" : "exFAT") << (c.cut ? " cut" : " transient");
}

class SettingProviderSaveFault : public ::testing::TestWithParam<SaveFault> {};

/* Every value away from its default and from custom(). */
Sample changed() {
    Sample s = custom();
    s.level = 3;
    strcpy(s.name, "changed");
    return s;
}

void set_fault(const SaveFault& c, uint64_t fail_at) {
    host_emmc_set_fault_after(HostEmmcFaultTransferError, (uint32_t)fail_at, c.cut ? 0 : 1);
}

/* Runs the save on a new image; its transfer count, and whether save() said it succeeded. */
uint64_t faulty_save(const std::string& image, const SaveFault& c, uint64_t fail_at, bool* saved) {
    uint64_t transfers = 0;
    TizoTestResult r = run_on_image(image, [&](Storage* storage) {
        if(c.fat32) {
            ASSERT_EQ(storage_sd_format(storage, "/ext"), FSE_OK);
        }
        ASSERT_TRUE(save(custom()));
        const uint64_t start = host_emmc_transfer_count();
        set_fault(c, fail_at);
        *saved = save(changed());
        transfers = host_emmc_transfer_count() - start;
        if(!c.cut) host_emmc_set_fault(HostEmmcFaultNone, 0);
    });
    host_emmc_set_fault(HostEmmcFaultNone, 0);
    expect_run(r);
    return transfers;
}

/* One boot whose load fails from transfer fail_at on; the transfers the load took. */
uint64_t faulty_load(const std::string& image, const SaveFault& c, uint64_t fail_at) {
    uint64_t transfers = 0;
    TizoTestResult r = run_on_image(image, [&](Storage*) {
        const uint64_t start = host_emmc_transfer_count();
        set_fault(c, fail_at);
        Sample value = {};
        load(&value);
        transfers = host_emmc_transfer_count() - start;
        host_emmc_set_fault(HostEmmcFaultNone, 0);
    });
    host_emmc_set_fault(HostEmmcFaultNone, 0);
    expect_run(r);
    return transfers;
}

/* A fault-free boot: the settings are the new ones, or the old ones when the save was not
 * reported done, and the load left them in the file. */
void expect_old_or_new(const std::string& image, bool saved, const std::string& where) {
    TizoTestResult r = run_on_image(image, [&](Storage* storage) {
        Sample value = {};
        EXPECT_TRUE(load(&value)) << where;
        const bool is_new = same(value, changed());
        EXPECT_TRUE(is_new || (!saved && same(value, custom()))) << where << (saved ? " saved" : " refused");
        Sample again = {};
        EXPECT_TRUE(load(&again));
        EXPECT_TRUE(same(again, value)) << where;
        /* Nothing of the write is left beside the file, under any name. */
        EXPECT_EQ(data_folder(storage), std::vector<std::string>{"settings.json"}) << where;
    });
    expect_run(r);
}

} // namespace

/* The state a cut can leave between removing the old file and moving the new one into place:
 * only the complete temporary file. */
void leave_only_the_temporary_file(const std::string& image, bool fat32) {
    TizoTestResult r = run_on_image(image, [&](Storage* storage) {
        if(fat32) {
            ASSERT_EQ(storage_sd_format(storage, "/ext"), FSE_OK);
        }
        ASSERT_TRUE(save(changed()));
        ASSERT_EQ(storage_common_rename(storage, kFile.c_str(), (kFile + ".tmp").c_str()), FSE_OK);
    });
    expect_run(r);
}

TEST_P(SettingProviderSaveFault, AFailureAtAnyTransferLeavesTheOldOrTheNewSettings) {
    const SaveFault& c = GetParam();
    bool saved = false;
    const std::string probe = fresh_image();
    /* Without a fault: how many transfers a save takes, and a load that recovers. */
    const uint64_t total = faulty_save(probe, c, UINT32_MAX, &saved);
    leave_only_the_temporary_file(probe, c.fat32);
    const uint64_t load_total = faulty_load(probe, c, UINT32_MAX);
    unlink(probe.c_str());
    ASSERT_TRUE(saved);
    ASSERT_GT(total, 3u);
    ASSERT_GT(load_total, 3u);
    for(uint64_t fail_at = 0; fail_at < total; fail_at++) {
        const std::string image = fresh_image();
        faulty_save(image, c, fail_at, &saved);
        const std::string where = "save failed at " + std::to_string(fail_at);
        expect_old_or_new(image, saved, where);
        /* And once more with the load after the save failing as well, at a transfer that moves
         * with each case. */
        const std::string again = fresh_image();
        faulty_save(again, c, fail_at, &saved);
        const uint64_t load_fail_at = (fail_at * 7) % load_total;
        faulty_load(again, c, load_fail_at);
        expect_old_or_new(again, saved, where + ", load at " + std::to_string(load_fail_at));
        unlink(image.c_str());
        unlink(again.c_str());
        if(HasFailure()) break;
    }
}

/* A load that finds only the temporary file, failing at each of its transfers in turn: the
 * settings survive for the load after it. */
TEST_P(SettingProviderSaveFault, ARecoveringLoadFailingAtAnyTransferKeepsTheSettings) {
    const SaveFault& c = GetParam();
    const std::string probe = fresh_image();
    leave_only_the_temporary_file(probe, c.fat32);
    const uint64_t total = faulty_load(probe, c, UINT32_MAX);
    unlink(probe.c_str());
    ASSERT_GT(total, 3u);
    for(uint64_t fail_at = 0; fail_at < total; fail_at++) {
        const std::string image = fresh_image();
        leave_only_the_temporary_file(image, c.fat32);
        faulty_load(image, c, fail_at);
        expect_old_or_new(image, true, "load failed at " + std::to_string(fail_at));
        unlink(image.c_str());
        if(HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryTransfer, SettingProviderSaveFault,
    ::testing::Values(SaveFault{false, true}, SaveFault{false, false}, SaveFault{true, true}, SaveFault{true, false}));

TEST(SettingProvider, AFileTooLargeToBeSettingsIsKeptAsideAndDefaultsTakeItsPlace) {
    const std::string big(64 * 1024 + 1, ' ');
    TizoTestResult r = run_with_storage([&](Storage* storage) {
        ASSERT_TRUE(put(storage, kFile, big));
        Sample value = custom();
        EXPECT_TRUE(load(&value));
        EXPECT_TRUE(same(value, defaults()));
        FileInfo info;
        ASSERT_EQ(storage_common_stat(storage, (kFile + ".too_large").c_str(), &info), FSE_OK);
        EXPECT_EQ(info.size, big.size());
        cJSON* root = parse_file(storage);
        EXPECT_TRUE(cJSON_IsObject(root));
        cJSON_Delete(root);
    });
    expect_run(r);
    EXPECT_NE(r.log.find("File is too large: \"" + kFile + "\" (65537 bytes, at most 65536)."), std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("Kept the file aside as \"" + kFile + ".too_large\"."), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("Failed to read file"), std::string::npos) << r.log;
}

/* A folder where the settings file belongs (or, from an earlier firmware, its temporary file)
 * is moved aside whole, on the load or on the save that meets it, and the save that follows puts
 * the file in place. */
TEST(SettingProvider, AFolderInTheWayOfTheFileIsKeptAsideAndTheSaveSucceeds) {
    struct Case {
        const char* name;
        std::string folder;
        bool load_first;
    };
    const Case cases[] = {
        {"file, load", kFile, true},
        {"file, save", kFile, false},
        {"temporary file, load", kFile + ".tmp", true},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TizoTestResult r = run_with_storage([&](Storage* storage) {
            storage_simply_remove(storage, kFile.c_str());
            storage_simply_mkdir(storage, "/ext/apps_data");
            storage_simply_mkdir(storage, kDataDir);
            ASSERT_TRUE(storage_simply_mkdir(storage, c.folder.c_str()));
            ASSERT_TRUE(put(storage, c.folder + "/inside.txt", "kept"));
            if(c.load_first) {
                Sample value = custom();
                EXPECT_TRUE(load(&value));
                EXPECT_TRUE(same(value, defaults()));
            }
            EXPECT_TRUE(save(custom()));
            Sample back = {};
            EXPECT_TRUE(load(&back));
            EXPECT_TRUE(same(back, custom()));
            EXPECT_EQ(read_text(storage, c.folder + ".in_the_way/inside.txt"), "kept");
            FileInfo info;
            ASSERT_EQ(storage_common_stat(storage, kFile.c_str(), &info), FSE_OK);
            EXPECT_FALSE(info.flags & FSF_DIRECTORY);
            EXPECT_FALSE(storage_common_exists(storage, (kFile + ".tmp").c_str()));
            storage_simply_remove_recursive(storage, (c.folder + ".in_the_way").c_str());
        });
        expect_run(r);
        EXPECT_NE(r.log.find("A folder is in the way of the settings file \"" + c.folder + "\"."), std::string::npos)
            << r.log;
        EXPECT_NE(r.log.find("Kept the folder aside as \"" + c.folder + ".in_the_way\"."), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("Failed to write file"), std::string::npos) << r.log;
    }
}

TEST(SettingProvider, AWriteCutOffBeforeItsFileWasReplacedIsRecovered) {
    TizoTestResult r = run_with_storage([](Storage* storage) {
        ASSERT_TRUE(save(custom()));
        const std::string complete = read_text(storage, kFile);
        /* Power went while the settings file itself was being replaced: it is cut short, the
         * temporary file beside it is whole. */
        ASSERT_TRUE(put(storage, kFile + ".tmp", complete));
        ASSERT_TRUE(put(storage, kFile, complete.substr(0, complete.size() / 2)));
        Sample value = {};
        EXPECT_TRUE(load(&value));
        EXPECT_TRUE(same(value, custom()));
        EXPECT_EQ(read_text(storage, kFile), complete);
        EXPECT_FALSE(storage_file_exists(storage, (kFile + ".tmp").c_str()));
    });
    expect_run(r);
    EXPECT_NE(r.log.find("Recovered settings from \"" + kFile + ".tmp\"."), std::string::npos) << r.log;
}

/* A load the card failed, a change of one member while it fails, then the card back: the load over
 * the value keeps that member and takes every other from the file, which it leaves as it was. */
struct LoadOverCase {
    const char* member;
    void (*change)(Sample* value);
    bool with_base; /* the load's defaults were replaced by the owner's own fallback (a name) */
};

void PrintTo(const LoadOverCase& c, std::ostream* os) {
    *os << c.member << (c.with_base ? ", over a fallback of the owner's" : "");
}

TEST(SettingProvider, ALoadOverAFileThatCouldNotBeReadKeepsWhatChangedSinceAndTakesTheRest) {
    const LoadOverCase cases[] = {
        {"nothing", [](Sample*) {}, false},
        {"level", [](Sample* v) { v->level = 3; }, false},
        {"gain", [](Sample* v) { v->gain = 1.5f; }, false},
        {"name", [](Sample* v) { strcpy(v->name, "changed"); }, false},
        {"wake", [](Sample* v) { v->wake = Clock{6, 45}; }, false},
        {"mode", [](Sample* v) { v->mode = 0; }, false},
        {"range, one of its members", [](Sample* v) { v->range = Range{custom().range.min, 40}; }, false},
        {"shape, its variant", [](Sample* v) { v->shape.kind = ShapeKindCircle; v->shape.radius = 11; }, false},
        {"origin", [](Sample* v) { v->origin = Point{30, -30}; }, false},
        {"nothing", [](Sample*) {}, true},
        {"level", [](Sample* v) { v->level = 3; }, true},
    };
    expect_run(run_with_storage([&](Storage* storage) {
        ASSERT_TRUE(save(custom()));
        const std::string saved = read_text(storage, kFile);
        for(const LoadOverCase& c : cases) {
            SCOPED_TRACE(::testing::PrintToString(c));
            host_emmc_set_fault(HostEmmcFaultTransferError, 0);
            SettingProvider* provider = setting_provider_alloc("/data/settings.json", 1, nullptr, 0);
            Sample value = changed();
            EXPECT_FALSE(setting_provider_load(provider, &kRoot, &value));
            EXPECT_TRUE(setting_provider_file_unread(provider));
            EXPECT_TRUE(same(value, defaults()));
            Sample base = value;
            if(c.with_base) strcpy(base.name, "fallback");
            value = base;
            c.change(&value);
            const Sample mine = value;
            EXPECT_FALSE(setting_provider_load_over(provider, &kRoot, &value, c.with_base ? &base : nullptr));
            EXPECT_TRUE(setting_provider_file_unread(provider));
            EXPECT_TRUE(same(value, mine)) << "untouched while the file cannot be read";

            host_emmc_set_fault(HostEmmcFaultNone, 0);
            EXPECT_TRUE(setting_provider_load_over(provider, &kRoot, &value, c.with_base ? &base : nullptr));
            EXPECT_FALSE(setting_provider_file_unread(provider));
            setting_provider_free(provider);
            Sample expected = custom();
            c.change(&expected);
            EXPECT_TRUE(same(value, expected));
            EXPECT_EQ(read_text(storage, kFile), saved) << "a whole file is not rewritten";
        }
    }));
}

/* Settings read while the heap is short of memory for them (their text, or their tree) are
 * settings not read yet: the load fails as for a card that could not be read, nothing is moved
 * aside or written over, and the next load with room takes every saved value. */
TEST(SettingProvider, ALoadWhileTheHeapIsShortKeepsTheFileForALaterLoad) {
    expect_run(run_with_storage([&](Storage* storage) {
        ASSERT_TRUE(save(custom()));
        const std::string saved = read_text(storage, kFile);
        const std::vector<std::string> names = data_folder(storage);
        MemmgrBudget tree;
        memmgr_budget_begin(&tree, SIZE_MAX);
        cJSON_Delete(parse_file(storage));
        memmgr_budget_end(&tree);
        ASSERT_GT(tree.peak, 1024u);
        for(size_t spare : {(size_t)64, saved.size() + tree.peak / 2}) {
            SCOPED_TRACE(spare);
            SettingProvider* provider = setting_provider_alloc("/data/settings.json", 1, nullptr, 0);
            void* held = tizo_malloc(memmgr_get_free_heap() - memmgr_budget_reserve() - spare);
            Sample value = changed();
            EXPECT_FALSE(setting_provider_load(provider, &kRoot, &value));
            EXPECT_TRUE(setting_provider_file_unread(provider));
            tizo_free(held);
            EXPECT_EQ(read_text(storage, kFile), saved);
            EXPECT_EQ(data_folder(storage), names) << "nothing kept aside";
            EXPECT_TRUE(setting_provider_load(provider, &kRoot, &value));
            EXPECT_TRUE(same(value, custom()));
            setting_provider_free(provider);
            EXPECT_EQ(read_text(storage, kFile), saved);
        }
    }));
}

TEST(SettingProvider, MisuseCrashes) {
    EXPECT_TIZO_CRASH(setting_provider_alloc(nullptr, 1, nullptr, 0), "tizo_check failed");
    EXPECT_TIZO_CRASH(setting_provider_alloc("/data/x.json", 0, nullptr, 0), "tizo_check failed");
    EXPECT_TIZO_CRASH(setting_provider_alloc("/data/x.json", 1, nullptr, 2), "tizo_check failed");
    EXPECT_TIZO_CRASH(setting_provider_free(nullptr), "tizo_check failed");
}
