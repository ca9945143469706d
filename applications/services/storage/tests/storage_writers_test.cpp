/* Every writer of a file with the card failing at each data transfer of its write in turn, once
 * for good (a power cut) and once for that transfer only: the next boot finds the old content or
 * the new one, the new one whenever the writer said it succeeded, and nothing else that the write
 * made, under any name, on either volume. */
#include <gtest/gtest.h>

#include <host_emmc.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <cli_testing.h>
#include <fetch.h>
#include <setting_provider.h>
#include <settings_fixture.h>
#include <storage_cli.h>
#include <tar_cli.h>
#include <toolbox.h>
#include <update.h>

using namespace settings_test;

namespace {

const char* const kFolder = "/ext/w";

/* Content of a file, or nullopt-like absence. */
struct Content {
    bool exists;
    std::string bytes;
    bool operator==(const Content& other) const {
        return exists == other.exists && (!exists || bytes == other.bytes);
    }
};

Content content(Storage* storage, const std::string& path) {
    if(!storage_file_exists(storage, path.c_str())) return {false, ""};
    return {true, read_text(storage, path)};
}

std::string describe(const Content& c) {
    if(!c.exists) return "(none)";
    return std::to_string(c.bytes.size()) + " bytes \"" + c.bytes.substr(0, 24) + "\"";
}

std::string pattern(char seed, size_t size) {
    std::string text(size, ' ');
    for(size_t i = 0; i < size; i++) text[i] = (char)('a' + (seed + i * 7) % 26);
    return text;
}

/* One writer: what is there before (made without faults), the write, which says whether it
 * reported success, and the file it writes. */
struct Writer {
    const char* name;
    std::string path;
    std::function<void(Storage*)> prepare;
    std::function<bool(Storage*)> write;
};

bool put(Storage* storage, const std::string& path, const std::string& text) {
    return storage_simply_mkdir(storage, kFolder) && write_text(storage, path, text);
}

std::string cli(CliCommandExecuteCallback command, const std::string& args, const std::string& typed = "") {
    return cli_test::run_command(command, args, typed);
}

bool tar_ok(const std::string& out) {
    return out.rfind("RET: 0") != std::string::npos && out.find("RET: 1") == std::string::npos;
}

const std::string kOld = pattern(1, 3000);
const std::string kNew = pattern(2, 9000);

/* A settings file of one text. */
struct Note {
    char text[10000];
};
const SettingProviderStringInterface kNoteText = {nullptr, "", sizeof(Note::text)};
const SettingProviderSetting kNoteMembers[] = {
    {"text", &kNoteText, nullptr, offsetof(Note, text), SettingProviderSettingTypeString}};
const SettingProviderStructInterface kNoteStruct = {nullptr, kNoteMembers, 1};
const SettingProviderSetting kNote = {nullptr, &kNoteStruct, nullptr, 0, SettingProviderSettingTypeStruct};

bool save_note(const std::string& path, const std::string& text) {
    Note note = {};
    memcpy(note.text, text.data(), std::min(text.size(), sizeof(note.text) - 1));
    SettingProvider* provider = setting_provider_alloc(path.c_str(), 1, nullptr, 0);
    const bool saved = setting_provider_save(provider, &kNote, &note);
    setting_provider_free(provider);
    return saved;
}

std::vector<Writer> writers() {
    std::vector<Writer> list;
    const std::string file = std::string(kFolder) + "/file.txt";
    list.push_back({"whole-file write", file, [file](Storage* s) { ASSERT_TRUE(put(s, file, kOld)); },
        [file](Storage* s) { return storage_simply_write_entire_file(s, file.c_str(), kNew.data(), kNew.size()); }});
    list.push_back({"storage copy", file,
        [](Storage* s) { ASSERT_TRUE(put(s, std::string(kFolder) + "/source.txt", kNew)); },
        [file](Storage*) { return cli(storage_command, "copy /ext/w/source.txt " + file).empty(); }});
    list.push_back({"storage write_chunk", file, [file](Storage* s) { ASSERT_TRUE(put(s, file, kOld)); },
        [file](Storage*) {
            return cli(storage_command, "write_chunk " + file + " " + std::to_string(kNew.size()), kNew) == "Ready\r\n";
        }});
    list.push_back({"download sink", file, [file](Storage* s) { ASSERT_TRUE(put(s, file, kOld)); },
        [file](Storage*) {
            FetchFileSave* sink = fetch_file_save_alloc(file.c_str());
            if(!sink) return false;
            bool ok = fetch_file_save_write(sink, reinterpret_cast<const uint8_t*>(kNew.data()), kNew.size());
            ok = ok && fetch_file_save_commit(sink);
            fetch_file_save_free(sink);
            return ok;
        }});
    const std::string archive = std::string(kFolder) + "/pack.tar";
    list.push_back({"tar c", archive,
        [archive](Storage* s) {
            ASSERT_TRUE(put(s, archive, kOld));
            ASSERT_TRUE(storage_simply_mkdir(s, "/ext/w/src"));
            ASSERT_TRUE(write_text(s, "/ext/w/src/a.txt", kNew));
            ASSERT_TRUE(write_text(s, "/ext/w/src/b.txt", kOld));
        },
        [archive](Storage*) { return tar_ok(cli(tar_command, "c " + archive + " /ext/w/src")); }});
    const std::string entry = std::string(kFolder) + "/out/file.txt";
    list.push_back({"tar x", entry,
        [entry](Storage* s) {
            ASSERT_TRUE(storage_simply_mkdir(s, kFolder));
            ASSERT_TRUE(storage_simply_mkdir(s, "/ext/w/src"));
            ASSERT_TRUE(write_text(s, "/ext/w/src/file.txt", kNew));
            ASSERT_TRUE(tar_ok(cli(tar_command, "c /ext/w/in.tar /ext/w/src")));
            ASSERT_TRUE(storage_simply_mkdir(s, "/ext/w/out"));
            ASSERT_TRUE(write_text(s, entry, kOld));
        },
        [](Storage*) { return tar_ok(cli(tar_command, "x /ext/w/in.tar /ext/w/out")); }});
    const std::string json = std::string(kFolder) + "/config.json";
    list.push_back({"JSON config", json,
        [json](Storage* s) {
            ASSERT_TRUE(storage_simply_mkdir(s, kFolder));
            ASSERT_EQ(json_config_write_single_str(json.c_str(), "value", kOld.c_str()), JsonConfigStatusOk);
        },
        [json](Storage*) { return json_config_write_single_str(json.c_str(), "value", kNew.c_str()) == JsonConfigStatusOk; }});
    const std::string settings = std::string(kFolder) + "/settings.json";
    list.push_back({"settings file", settings,
        [settings](Storage* s) {
            ASSERT_TRUE(storage_simply_mkdir(s, kFolder));
            ASSERT_TRUE(save_note(settings, kOld));
        },
        [settings](Storage*) { return save_note(settings, kNew); }});
    /* The backup volume, writable only while a writer unlocks it. */
    const std::string backup = "/bkp/w.bin";
    list.push_back({"whole-file write on the backup volume", backup,
        [backup](Storage* s) {
            storage_backup_set_readonly(s, false);
            ASSERT_TRUE(write_text(s, backup, kOld));
        },
        [backup](Storage* s) {
            storage_backup_set_readonly(s, false);
            const bool ok = storage_simply_write_entire_file(s, backup.c_str(), kNew.data(), kNew.size());
            storage_backup_set_readonly(s, true);
            return ok;
        }});
    list.push_back({"update pointer", UPDATE_POINTER_FILE_PATH,
        [](Storage* s) {
            ASSERT_TRUE(put(s, "/ext/w/old_manifest.json", "{}"));
            ASSERT_TRUE(put(s, "/ext/w/a_much_longer_name_of_the_new_manifest.json", "{}"));
            ASSERT_TRUE(update_config_write_pointer_file(s, "/ext/w/old_manifest.json"));
        },
        [](Storage* s) { return update_config_write_pointer_file(s, "/ext/w/a_much_longer_name_of_the_new_manifest.json"); }});
    return list;
}

/* Every file and folder on both volumes. */
void walk(Storage* storage, const std::string& folder, std::set<std::string>* found) {
    File* dir = storage_file_alloc(storage);
    std::vector<std::pair<std::string, bool>> entries;
    if(storage_dir_open(dir, folder.c_str())) {
        FileInfo info;
        char name[256];
        while(storage_dir_read(dir, &info, name, sizeof(name))) entries.push_back({name, file_info_is_dir(&info)});
    }
    storage_file_free(dir);
    for(const auto& [name, is_dir] : entries) {
        found->insert(folder + "/" + name);
        if(is_dir) walk(storage, folder + "/" + name, found);
    }
}

std::set<std::string> everything(Storage* storage) {
    std::set<std::string> found;
    walk(storage, "/ext", &found);
    walk(storage, "/bkp", &found);
    return found;
}

struct Case {
    size_t writer;
    bool cut;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << writers()[c.writer].name << (c.cut ? ", cut" : ", one failed transfer");
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name = writers()[info.param.writer].name;
    for(char& c : name) {
        if(!isalnum((unsigned char)c)) c = '_';
    }
    return name + (info.param.cut ? "_cut" : "_transient");
}

class StorageWriters : public ::testing::TestWithParam<Case> {};

/* Prepares, then runs the write with the card failing from transfer fail_at on; the transfers
 * the write took and whether it reported success. */
uint64_t faulty_write(const std::string& image, const Writer& w, bool cut, uint64_t fail_at, bool* reported) {
    uint64_t transfers = 0;
    TizoTestOptions options;
    options.timeout_ms = 60000;
    TizoTestResult r = run_on_image(image, [&](Storage* storage) {
        w.prepare(storage);
        if(::testing::Test::HasFatalFailure()) return;
        const uint64_t start = host_emmc_transfer_count();
        host_emmc_set_fault_after(HostEmmcFaultTransferError, (uint32_t)fail_at, cut ? 0 : 1);
        *reported = w.write(storage);
        transfers = host_emmc_transfer_count() - start;
        if(!cut) host_emmc_set_fault(HostEmmcFaultNone, 0);
    }, options);
    host_emmc_set_fault(HostEmmcFaultNone, 0);
    EXPECT_TRUE(r.finished) << w.name << " at " << fail_at << ": " << r.crash_message << r.log;
    return transfers;
}

/* What a fault-free boot finds: the writer's file, and whatever else is on the volumes that was
 * not there before the write (before), under any name: a leftover. */
Content after_boot(const std::string& image, const Writer& w, const std::set<std::string>& before,
    std::vector<std::string>* leftovers) {
    Content found;
    TizoTestResult r = run_on_image(image, [&](Storage* storage) {
        found = content(storage, w.path);
        for(const std::string& path : everything(storage)) {
            if(path != w.path && !before.count(path)) leftovers->push_back(path);
        }
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
    return found;
}

} // namespace

TEST_P(StorageWriters, AFailureAtAnyTransferLeavesTheOldOrTheNewFileAndSaysWhich) {
    const Writer w = writers()[GetParam().writer];
    const bool cut = GetParam().cut;
    /* Without a fault: the old and the new content, and the transfers a write takes. */
    Content old_content, new_content;
    std::set<std::string> before;
    const std::string probe = fresh_image();
    TizoTestResult r = run_on_image(probe, [&](Storage* storage) {
        w.prepare(storage);
        old_content = content(storage, w.path);
        before = everything(storage);
    });
    ASSERT_TRUE(r.finished) << r.crash_message << r.log;
    unlink(probe.c_str());
    bool reported = false;
    const std::string clean = fresh_image();
    const uint64_t total = faulty_write(clean, w, cut, UINT32_MAX, &reported);
    std::vector<std::string> leftovers;
    new_content = after_boot(clean, w, before, &leftovers);
    unlink(clean.c_str());
    ASSERT_TRUE(reported) << w.name;
    ASSERT_FALSE(new_content == old_content) << w.name;
    ASSERT_TRUE(new_content.exists);
    ASSERT_TRUE(leftovers.empty()) << w.name << ": " << leftovers[0];
    ASSERT_GT(total, 3u);

    for(uint64_t fail_at = 0; fail_at < total; fail_at++) {
        const std::string image = fresh_image();
        reported = false;
        faulty_write(image, w, cut, fail_at, &reported);
        leftovers.clear();
        const Content found = after_boot(image, w, before, &leftovers);
        unlink(image.c_str());
        const std::string where = std::string(w.name) + (cut ? ", cut" : ", failed") + " at transfer " +
                                  std::to_string(fail_at) + " of " + std::to_string(total) +
                                  (reported ? ", reported saved" : ", reported failed");
        EXPECT_TRUE(found == new_content || (!reported && found == old_content))
            << where << ": found " << describe(found) << ", old " << describe(old_content) << ", new "
            << describe(new_content);
        EXPECT_TRUE(leftovers.empty()) << where << ": " << (leftovers.empty() ? "" : leftovers[0]);
        if(HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryWriter, StorageWriters,
    ::testing::ValuesIn([] {
        std::vector<Case> cases;
        for(size_t i = 0; i < writers().size(); i++) {
            cases.push_back({i, true});
            cases.push_back({i, false});
        }
        return cases;
    }()),
    case_name);
