/* The writers' sweep (storage_writers_sweep.h) over every writer of a file below the web server:
 * the storage command, the archives, the download sink, the JSON configs, the settings files, the
 * backup volume and the update pointer. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <cli_testing.h>
#include <fetch.h>
#include <setting_provider.h>
#include <settings_fixture.h>
#include <storage_cli.h>
#include <storage_writers_sweep.h>
#include <tar_cli.h>
#include <toolbox.h>
#include <update.h>

using namespace settings_test;
using storage_writers::pattern;
using storage_writers::Writer;

namespace {

// Several writers below spell this path out in their commands and file names, so both must change
// together.
const char* const kFolder = "/ext/w";

bool put(Storage* storage, const std::string& path, const std::string& text) {
    // Some prepare steps call put twice, so making a folder that exists must count as success.
    return storage_simply_mkdir(storage, kFolder) && write_text(storage, path, text);
}

std::string cli(CliCommandExecuteCallback command, const std::string& args, const std::string& typed = "") {
    return cli_test::run_command(command, args, typed);
}

// Needs a line with result 0 and none with result 1, so output without a result counts as a
// failure.
bool tar_ok(const std::string& out) {
    return out.rfind("RET: 0") != std::string::npos && out.find("RET: 1") == std::string::npos;
}

// The two contents differ in both letters and length, so a cut-off or mixed file equals neither.
// Both stay below the 64 KiB that read_text returns.
const std::string kOld = pattern(1, 3000);
const std::string kNew = pattern(2, 9000);

/* A settings file of one text. */
struct Note {
    // Must hold the 9000 letters of kNew and the closing null.
    char text[10000];
};
const SettingProviderStringInterface kNoteText = {nullptr, "", sizeof(Note::text)};
const SettingProviderSetting kNoteMembers[] = {
    {"text", &kNoteText, nullptr, offsetof(Note, text), SettingProviderSettingTypeString}};
// The 1 is the number of entries in kNoteMembers and must grow with it. kNote below wraps this
// struct at offset 0, which makes the whole Note the value that is saved.
const SettingProviderStructInterface kNoteStruct = {nullptr, kNoteMembers, 1};
const SettingProviderSetting kNote = {nullptr, &kNoteStruct, nullptr, 0, SettingProviderSettingTypeStruct};

// The note starts zeroed and at most 9999 bytes are copied, so the text always ends in a null; a
// longer text is cut.
bool save_note(const std::string& path, const std::string& text) {
    Note note = {};
    memcpy(note.text, text.data(), std::min(text.size(), sizeof(note.text) - 1));
    SettingProvider* provider = setting_provider_alloc(path.c_str(), 1, nullptr, 0);
    const bool saved = setting_provider_save(provider, &kNote, &note);
    setting_provider_free(provider);
    return saved;
}

/* Every writer of a file, the file (and the archive, the entry) named name. */
std::vector<Writer> writers(const std::string& name = "file.txt") {
    // The callbacks run after this function has returned, so they capture their paths by value.
    // The order must be the same for every call, since Case and the name test pick writers by
    // index.
    std::vector<Writer> list;
    const std::string file = std::string(kFolder) + "/" + name;
    list.push_back({"whole-file write", file, [file](Storage* s) { ASSERT_TRUE(put(s, file, kOld)); },
        [file](Storage* s) { return storage_simply_write_entire_file(s, file.c_str(), kNew.data(), kNew.size()); }});
    // Here the target does not exist before the write, so the old content is an absent file. The
    // command prints nothing on success, and any output counts as a failure.
    list.push_back({"storage copy", file,
        [](Storage* s) { ASSERT_TRUE(put(s, std::string(kFolder) + "/source.txt", kNew)); },
        [file](Storage*) { return cli(storage_command, "copy /ext/w/source.txt " + file).empty(); }});
    list.push_back({"storage write_chunk", file, [file](Storage* s) { ASSERT_TRUE(put(s, file, kOld)); },
        [file](Storage*) {
            // The byte count goes in the arguments and the data in as typed input. The output must
            // be exactly the prompt, so an error message after it makes the write a reported
            // failure.
            return cli(storage_command, "write_chunk " + file + " " + std::to_string(kNew.size()), kNew) == "Ready\r\n";
        }});
    list.push_back({"download sink", file, [file](Storage* s) { ASSERT_TRUE(put(s, file, kOld)); },
        [file](Storage*) {
            FetchFileSave* sink = fetch_file_save_alloc(file.c_str());
            if(!sink) return false;
            bool ok = fetch_file_save_write(sink, reinterpret_cast<const uint8_t*>(kNew.data()), kNew.size());
            // Commit is tried only after a full write, and its result is part of the answer. The
            // sink is freed on either outcome.
            ok = ok && fetch_file_save_commit(sink);
            fetch_file_save_free(sink);
            return ok;
        }});
    const std::string archive = std::string(kFolder) + "/" + name;
    // Packs a folder over an existing file. The archive lies beside src, not in it, so it is not
    // among its own input.
    list.push_back({"tar c", archive,
        [archive](Storage* s) {
            ASSERT_TRUE(put(s, archive, kOld));
            ASSERT_TRUE(storage_simply_mkdir(s, "/ext/w/src"));
            ASSERT_TRUE(write_text(s, "/ext/w/src/a.txt", kNew));
            ASSERT_TRUE(write_text(s, "/ext/w/src/b.txt", kOld));
        },
        [archive](Storage*) { return tar_ok(cli(tar_command, "c " + archive + " /ext/w/src")); }});
    const std::string entry = std::string(kFolder) + "/out/" + name;
    // The source file carries the tested name, because the entry is unpacked under the name it had
    // when packed. The archive is built in prepare, before the card can fail, so the sweep hits
    // only the unpacking, which replaces an old file.
    list.push_back({"tar x", entry,
        [entry, name](Storage* s) {
            ASSERT_TRUE(storage_simply_mkdir(s, kFolder));
            ASSERT_TRUE(storage_simply_mkdir(s, "/ext/w/src"));
            ASSERT_TRUE(write_text(s, "/ext/w/src/" + name, kNew));
            ASSERT_TRUE(tar_ok(cli(tar_command, "c /ext/w/in.tar /ext/w/src")));
            ASSERT_TRUE(storage_simply_mkdir(s, "/ext/w/out"));
            ASSERT_TRUE(write_text(s, entry, kOld));
        },
        [](Storage*) { return tar_ok(cli(tar_command, "x /ext/w/in.tar /ext/w/out")); }});
    const std::string json = std::string(kFolder) + "/" + name;
    // Both steps go through the same config call with the same key, so prepare leaves a valid
    // config for the write to change.
    list.push_back({"JSON config", json,
        [json](Storage* s) {
            ASSERT_TRUE(storage_simply_mkdir(s, kFolder));
            ASSERT_EQ(json_config_write_single_str(json.c_str(), "value", kOld.c_str()), JsonConfigStatusOk);
        },
        [json](Storage*) { return json_config_write_single_str(json.c_str(), "value", kNew.c_str()) == JsonConfigStatusOk; }});
    const std::string settings = std::string(kFolder) + "/" + name;
    list.push_back({"settings file", settings,
        [settings](Storage* s) {
            ASSERT_TRUE(storage_simply_mkdir(s, kFolder));
            ASSERT_TRUE(save_note(settings, kOld));
        },
        [settings](Storage*) { return save_note(settings, kNew); }});
    /* The backup volume, writable only while a writer unlocks it. */
    const std::string backup = "/bkp/" + name;
    list.push_back({"whole-file write on the backup volume", backup,
        [backup](Storage* s) {
            storage_backup_set_readonly(s, false);
            ASSERT_TRUE(write_text(s, backup, kOld));
        },
        [backup](Storage* s) {
            // Unlocks again although prepare did, so the write does not depend on the state
            // prepare left. The result is taken before the lock goes back on, and the lock returns
            // after a failed write too.
            storage_backup_set_readonly(s, false);
            const bool ok = storage_simply_write_entire_file(s, backup.c_str(), kNew.data(), kNew.size());
            storage_backup_set_readonly(s, true);
            return ok;
        }});
    // The path is fixed, so name has no effect on this writer. Both manifests are made in prepare,
    // and the second has a much longer name, so the new pointer differs from the old in length as
    // well.
    list.push_back({"update pointer", UPDATE_POINTER_FILE_PATH,
        [](Storage* s) {
            ASSERT_TRUE(put(s, "/ext/w/old_manifest.json", "{}"));
            ASSERT_TRUE(put(s, "/ext/w/a_much_longer_name_of_the_new_manifest.json", "{}"));
            ASSERT_TRUE(update_config_write_pointer_file(s, "/ext/w/old_manifest.json"));
        },
        [](Storage* s) { return update_config_write_pointer_file(s, "/ext/w/a_much_longer_name_of_the_new_manifest.json"); }});
    return list;
}

// Holds an index into writers() rather than a Writer; each use builds the list again and picks
// from it.
struct Case {
    size_t writer;
    bool cut;
};

// GoogleTest finds this by its name and argument type and uses it to print the parameter in
// messages.
void PrintTo(const Case& c, std::ostream* os) {
    *os << writers()[c.writer].name << (c.cut ? ", cut" : ", one failed transfer");
}

// Test names may hold only letters, digits and underscores: "tar c" with a cut becomes tar_c_cut.
// Two writers whose names differ only in other characters would clash.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name = writers()[info.param.writer].name;
    for(char& c : name) {
        if(!isalnum((unsigned char)c)) c = '_';
    }
    return name + (info.param.cut ? "_cut" : "_transient");
}

class StorageWriters : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(StorageWriters, AFailureAtAnyTransferLeavesTheOldOrTheNewFileAndSaysWhich) {
    storage_writers::sweep(writers()[GetParam().writer], GetParam().cut);
}

INSTANTIATE_TEST_SUITE_P(EveryWriter, StorageWriters,
    ::testing::ValuesIn([] {
        std::vector<Case> cases;
        // Two cases for each writer, so one added to the list is swept without a change here. The
        // ten writers above give 20 tests.
        for(size_t i = 0; i < writers().size(); i++) {
            cases.push_back({i, true});
            cases.push_back({i, false});
        }
        return cases;
    }()),
    case_name);

namespace {

/* Every entry under folder, with its content for files (at most 64 KiB). */
void tree(Storage* storage, const std::string& folder, std::map<std::string, std::string>* found) {
    File* dir = storage_file_alloc(storage);
    std::vector<std::pair<std::string, bool>> entries;
    if(storage_dir_open(dir, folder.c_str())) {
        FileInfo info;
        // Must have room for the 255-character name of the test below and its null.
        char name[766];
        while(storage_dir_read(dir, &info, name, sizeof(name))) entries.push_back({name, file_info_is_dir(&info)});
    }
    // Freed before the files are read and the subfolders entered, so the listing's handle is not
    // held during either.
    storage_file_free(dir);
    for(const auto& [name, is_dir] : entries) {
        const std::string path = folder + "/" + name;
        (*found)[path] = is_dir ? "(folder)" : read_text(storage, path);
        if(is_dir) tree(storage, path, found);
    }
}

/* What a writer leaves on both volumes, fault-free, with the name put back to short. */
std::map<std::string, std::string> written(const Writer& w, bool fat32, const std::string& name, bool* reported) {
    std::map<std::string, std::string> found;
    TizoTestResult r = run_with_storage([&](Storage* storage) {
        if(fat32) {
            // Only the external volume is formatted anew; the backup volume stays as the run set
            // it up. It comes before prepare, as it wipes what is there.
            ASSERT_EQ(storage_sd_format(storage, "/ext"), FSE_OK);
        }
        w.prepare(storage);
        // After a failed prepare the write is skipped and reported keeps the caller's false.
        if(::testing::Test::HasFatalFailure()) return;
        *reported = w.write(storage);
        tree(storage, "/ext", &found);
        tree(storage, "/bkp", &found);
    });
    EXPECT_TRUE(r.finished) << w.name << ": " << r.crash_message << r.log;
    std::map<std::string, std::string> renamed;
    for(const auto& [path, data] : found) {
        std::string p = path;
        // Puts the short name in place of the first match, so both runs give the same keys:
        // /ext/w/out/ followed by the long name becomes /ext/w/out/file.txt. Paths without the
        // name stay as they are.
        const size_t at = p.find(name);
        if(at != std::string::npos) p.replace(at, name.size(), "file.txt");
        renamed[p] = data;
    }
    return renamed;
}

} // namespace

/* A name of 255 characters, the longest either volume takes, is written by every writer as a
 * short one is: the same answer, the same files, nothing left beside them. */
TEST(StorageWriterNames, EveryWriterWritesTheLongestNameAsAShortOne) {
    // 251 letters and the 4 characters of the ending make 255.
    const std::string longest = std::string(251, 'n') + ".txt";
    const std::vector<Writer> short_writers = writers();
    const std::vector<Writer> long_writers = writers(longest);
    for(bool fat32 : {false, true}) {
        SCOPED_TRACE(fat32 ? "FAT32" : "exFAT");
        // Both lists come from the same function, so index i is the same writer with the two
        // names. Each call of written starts its own run, so no writer sees another's files.
        for(size_t i = 0; i < short_writers.size(); i++) {
            SCOPED_TRACE(short_writers[i].name);
            bool short_ok = false, long_ok = false;
            const auto expected = written(short_writers[i], fat32, "file.txt", &short_ok);
            const auto found = written(long_writers[i], fat32, longest, &long_ok);
            EXPECT_TRUE(short_ok);
            // The short name must have succeeded as well, so the two checks together require
            // success for both; equality alone would also pass two failures.
            EXPECT_EQ(long_ok, short_ok);
            // Gathers every difference of a writer into one message instead of stopping at the
            // first.
            std::string diff;
            for(const auto& [path, data] : found) {
                auto it = expected.find(path);
                if(it == expected.end()) diff += " extra " + path.substr(0, 40) + "...";
                /* The archive the entry is unpacked from holds the entry's own name. */
                else if(it->second != data && path != "/ext/w/in.tar") diff += " differs " + path;
            }
            // The loop above finds extra and changed entries only; a file the long name failed to
            // produce shows up just from this side.
            for(const auto& [path, data] : expected) {
                if(!found.count(path)) diff += " missing " + path;
            }
            EXPECT_EQ(diff, "");
        }
    }
}
