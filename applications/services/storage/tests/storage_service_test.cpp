/* The storage service through its client: routing, aliases per application, the open-list
 * conflict rule, the read-only backup volume, busy volumes, timestamps, close events, the
 * shutdown gate and the error results. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <host_emmc.h>
#include <storage_i.h>

#include "storage_test_support.h"

using namespace storage_test;

namespace {

// Hands back the error of a single open attempt made on a handle of its own. The error lives in
// the handle, so it has to be read before the free. The free also gives up the path: a refused
// open can go on holding it, and a leftover handle would turn the caller's next open of that path
// into FSE_ALREADY_OPEN.
FS_Error open_error(Storage* storage, const char* path, FS_AccessMode access, FS_OpenMode mode) {
    File* file = storage_file_alloc(storage);
    storage_file_open(file, path, access, mode);
    FS_Error error = storage_file_get_error(file);
    storage_file_free(file);
    return error;
}

TEST(StorageService, PathsRouteToTheTwoVolumesOnly) {
    std::string image = make_image("routes.img");
    struct Case {
        const char* path;
        FS_Error status;
    };
    // The first component has to match as a whole and with its case: "/extra/x" starts with "/ext"
    // and "/ex" is a piece of it, yet both are refused, and so is "/EXT/x". Names inside a volume
    // follow another rule and ignore case.
    const Case cases[] = {
        {"/ext", FSE_OK},
        {"/bkp", FSE_OK},
        {"/ext/x", FSE_OK},
        {"/extra/x", FSE_INVALID_NAME},
        {"/EXT/x", FSE_INVALID_NAME},
        {"/", FSE_INVALID_NAME},
        {"", FSE_INVALID_NAME},
        {"/ex", FSE_INVALID_NAME},
        {"ext/x", FSE_INVALID_NAME},
    };
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        for(const Case& c : cases) {
            EXPECT_EQ(storage_sd_status(storage, c.path), c.status) << c.path;
            // The stat result is compared for refused paths only. For the good ones it says
            // nothing about routing: "/ext/x" is simply absent, and a bare root answers
            // FSE_INVALID_NAME although its status is FSE_OK.
            FS_Error stat = storage_common_stat(storage, c.path, nullptr);
            if(c.status == FSE_INVALID_NAME) {
                EXPECT_EQ(stat, FSE_INVALID_NAME) << c.path;
            }
        }
        /* A volume root exists but has no information of its own. */
        EXPECT_EQ(storage_common_stat(storage, "/ext", nullptr), FSE_INVALID_NAME);
        uint64_t total = 0;
        EXPECT_EQ(storage_common_fs_info(storage, "/ext", &total, nullptr, nullptr), FSE_OK);
        // 700 << 20 is 734003200, so the bound is 700 MiB counted in bytes; a total reported in
        // kilobytes would fall far below it.
        EXPECT_GT(total, 700ull << 20);
    });
    // A failed ASSERT inside the body leaves only the lambda, not the test, so the code after
    // run_storage still runs. The outcome of the run is therefore checked here, with the log as
    // the explanation.
    ASSERT_TRUE(r.finished) << r.log;
}

// The same alias is used under two application names and the results are then read through full
// paths, which do not depend on the caller. Two different texts under one alias path show that
// neither application reached the other's file.
TEST(StorageService, AliasesResolveToTheCallingApplicationsFolders) {
    std::string image = make_image("aliases.img");
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        run_as("clock", [&] {
            EXPECT_EQ(storage_common_stat(storage, "/data/x", nullptr), FSE_NOT_EXIST);
            /* A stat creates nothing. */
            EXPECT_FALSE(storage_dir_exists(storage, "/ext/apps_data/clock"));
            // No one has made /ext/apps_data/clock at this point, as the check above proves, so
            // the write succeeds only because opening through the alias creates the application's
            // folder first.
            EXPECT_TRUE(write_text(storage, "/data/settings.json", "clock"));
            // The bare alias stands for the folder itself, which cannot be opened as a file.
            EXPECT_TRUE(write_text(storage, "/data", "not a file") == false);
        });
        run_as("mivo", [&] {
            // An empty text here means the file was not found for this application, although
            // "clock" has just written one under the same alias path.
            EXPECT_EQ(read_text(storage, "/data/settings.json"), "");
            EXPECT_TRUE(write_text(storage, "/data/settings.json", "mivo"));
            // The resolver rewrites the string in place, so the same object is given a new path
            // and used again for the second alias.
            TizoString* path = tizo_string_alloc_set_str("/data/state.json");
            storage_common_resolve_path_and_ensure_app_directory(storage, path);
            EXPECT_STREQ(tizo_string_get_cstr(path), "/ext/apps_data/mivo/state.json");
            tizo_string_set_str(path, "/assets/theme.json");
            storage_common_resolve_path_and_ensure_app_directory(storage, path);
            EXPECT_STREQ(tizo_string_get_cstr(path), "/ext/apps_assets/mivo/theme.json");
            tizo_string_free(path);
        });
        EXPECT_EQ(read_text(storage, "/ext/apps_data/clock/settings.json"), "clock");
        EXPECT_EQ(read_text(storage, "/ext/apps_data/mivo/settings.json"), "mivo");
        // Resolving an /assets path above changed the text but made no folder, unlike /data. That
        // is why the test creates the assets folders by hand next, parent before child.
        EXPECT_FALSE(storage_dir_exists(storage, "/ext/apps_assets/mivo"));
        ASSERT_EQ(storage_common_mkdir(storage, "/ext/apps_assets"), FSE_OK);
        ASSERT_EQ(storage_common_mkdir(storage, "/ext/apps_assets/clock"), FSE_OK);
        ASSERT_TRUE(write_text(storage, "/ext/apps_assets/clock/face.image", "face"));
        run_as("clock", [&] {
            EXPECT_EQ(read_text(storage, "/assets/face.image"), "face");
            // The comparison works on resolved paths and ignores case: the alias becomes
            // /ext/apps_data/clock/settings.json, which equals the spelling with CLOCK.
            EXPECT_TRUE(storage_common_equivalent_path(storage, "/data/settings.json", "/ext/apps_data/CLOCK/settings.json"));
        });
    });
    ASSERT_TRUE(r.finished) << r.log;
}

// Each path is tried by read, write, stat, remove and the resolver, since a check missing from one
// of them would be enough to reach another application's folder. Afterwards the target file and
// the neighbouring folder are inspected for side effects.
TEST(StorageService, PathsThatLeaveTheirFolderAreRefused) {
    std::string image = make_image("escape.img");
    const char* refused[] = {
        "/data/../mivo/settings.json",
        "/data/..",
        "/ext/apps_data/clock/../mivo/settings.json",
        "/assets/../../apps_data/mivo/settings.json",
        "/data/./x",
        "/data/\\..\\mivo\\settings.json",
        "/data/.. /x",
        /* Only "/data" as a whole word is the alias: this is not the folder of "clockbase". */
        "/database/x",
        "/assetsx",
    };
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        // The file that the escaping paths aim at really exists. Without it, a path that slipped
        // through could fail for the plain reason that nothing was there.
        run_as("mivo", [&] { ASSERT_TRUE(write_text(storage, "/data/settings.json", "secret")); });
        // This folder is where a bare text replacement of the alias would lead: "/database/x" with
        // "/data" swapped for "/ext/apps_data/clock" gives "/ext/apps_data/clockbase/x". It must
        // exist, or such a mistake would end in a missing directory and leave no trace.
        ASSERT_EQ(storage_common_mkdir(storage, "/ext/apps_data/clockbase"), FSE_OK);
        run_as("clock", [&] {
            for(const char* path : refused) {
                EXPECT_EQ(open_error(storage, path, FSAM_READ, FSOM_OPEN_EXISTING), FSE_INVALID_NAME) << path;
                // FSOM_CREATE_ALWAYS would create or empty the file if the path were let through,
                // which the two checks after the loop would then reveal.
                EXPECT_EQ(open_error(storage, path, FSAM_WRITE, FSOM_CREATE_ALWAYS), FSE_INVALID_NAME) << path;
                EXPECT_EQ(storage_common_stat(storage, path, nullptr), FSE_INVALID_NAME) << path;
                EXPECT_EQ(storage_common_remove(storage, path), FSE_INVALID_NAME) << path;
                TizoString* resolved = tizo_string_alloc_set_str(path);
                storage_common_resolve_path_and_ensure_app_directory(storage, resolved);
                // The resolver has no result to report a refusal with, so it leaves the string as
                // it was. The unchanged path is refused again by whichever request it is passed
                // to.
                EXPECT_STREQ(tizo_string_get_cstr(resolved), path);
                tizo_string_free(resolved);
            }
        });
        EXPECT_EQ(read_text(storage, "/ext/apps_data/mivo/settings.json"), "secret");
        File* dir = storage_file_alloc(storage);
        ASSERT_TRUE(storage_dir_open(dir, "/ext/apps_data/clockbase"));
        // A false on the first read means the folder is empty, so none of the attempts created an
        // "x" in it.
        EXPECT_FALSE(storage_dir_read(dir, nullptr, nullptr, 0));
        storage_file_free(dir);
    });
    ASSERT_TRUE(r.finished) << r.log;
}

// One row of the conflict table: what is held first, what is asked for second, and the answer to
// the second. The access fields are plain ints so that they can carry 0 and -1 beside the
// FS_AccessMode values, which works only while no access mode used here has either value.
struct ConflictCase {
    const char* first;
    int first_access; /* 0: directory */
    const char* second;
    int second_access; /* 0: directory, -1: remove */
    FS_Error expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ConflictCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const ConflictCase& c, std::ostream* os) {
    *os << c.first << " " << c.first_access << " then " << c.second << " " << c.second_access;
}

class StorageConflict : public ::testing::TestWithParam<ConflictCase> {};

TEST_P(StorageConflict, SecondOpenOfAPath) {
    const ConflictCase& c = GetParam();
    std::string image = make_image("conflict.img");
    // No row expects FSE_INTERNAL, so a body that stops before the second request cannot pass by
    // accident.
    FS_Error result = FSE_INTERNAL;
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        ASSERT_EQ(storage_common_mkdir(storage, "/ext/d"), FSE_OK);
        ASSERT_TRUE(write_text(storage, "/ext/d/a", "a"));
        // The names are spelled as UTF-8 bytes to be independent of the source encoding. A hex
        // escape takes in every hex digit that follows; "\xA4" ends correctly here because "p" is
        // not one.
        ASSERT_TRUE(write_text(storage, "/ext/d/\xC3\xA4pfel", "a"));
        ASSERT_TRUE(write_text(storage, "/ext/d/\xD0\xB6\xD0\xB0\xD1\x80", "a"));
        File* holder = storage_file_alloc(storage);
        if(c.first_access == 0) {
            ASSERT_TRUE(storage_dir_open(holder, c.first));
        } else {
            ASSERT_TRUE(storage_file_open(holder, c.first, (FS_AccessMode)c.first_access, FSOM_OPEN_EXISTING));
        }
        // The second request is made under another application name, so the rule is shown to hold
        // between applications. The holder is freed only after this block, which means a
        // conflicting open can end in no other way than by giving up.
        run_as("other", [&] {
            if(c.second_access < 0) {
                result = storage_common_remove(storage, c.second);
                return;
            }
            File* file = storage_file_alloc(storage);
            bool ok = c.second_access == 0 ? storage_dir_open(file, c.second)
                                           : storage_file_open(file, c.second, (FS_AccessMode)c.second_access,
                                                 FSOM_OPEN_EXISTING);
            result = ok ? FSE_OK : storage_file_get_error(file);
            storage_file_free(file);
        });
        storage_file_free(holder);
    });
    ASSERT_TRUE(r.finished) << r.log;
    EXPECT_EQ(result, c.expected);
}

// Two readers of one file are the only pair that may share a path. A writer excludes readers and
// other writers, and an open directory excludes even a second listing of itself. The Cyrillic row
// needs real decoding: from "р" to "Р" the bytes go from D1 80 to D0 A0, so the lead byte changes
// too and folding single bytes would miss it.
INSTANTIATE_TEST_SUITE_P(Rule, StorageConflict,
    ::testing::Values(ConflictCase{"/ext/d/a", FSAM_READ, "/ext/d/a", FSAM_READ, FSE_OK},
        ConflictCase{"/ext/d/a", FSAM_READ, "/ext/d/a", FSAM_WRITE, FSE_ALREADY_OPEN},
        ConflictCase{"/ext/d/a", FSAM_WRITE, "/ext/d/a", FSAM_READ, FSE_ALREADY_OPEN},
        ConflictCase{"/ext/d/a", FSAM_READ_WRITE, "/ext/d/a", FSAM_READ, FSE_ALREADY_OPEN},
        ConflictCase{"/ext/d/a", FSAM_READ, "/ext/d/a", 0, FSE_ALREADY_OPEN},
        ConflictCase{"/ext/d/a", FSAM_READ, "/ext/d/a", -1, FSE_ALREADY_OPEN},
        ConflictCase{"/ext/d", 0, "/ext/d", FSAM_READ, FSE_ALREADY_OPEN},
        ConflictCase{"/ext/d", 0, "/ext/d", 0, FSE_ALREADY_OPEN},
        /* A directory and a file inside it are different paths. */
        ConflictCase{"/ext/d", 0, "/ext/d/a", FSAM_WRITE, FSE_OK},
        /* The FAT layer's names ignore case, doubled separators, backslashes and trailing dots. */
        ConflictCase{"/ext/d/a", FSAM_WRITE, "/ext/D/A", FSAM_WRITE, FSE_ALREADY_OPEN},
        ConflictCase{"/ext/d/a", FSAM_WRITE, "/ext//d///a", FSAM_READ, FSE_ALREADY_OPEN},
        ConflictCase{"/ext/d/a", FSAM_WRITE, "/ext/d\\a", FSAM_READ, FSE_ALREADY_OPEN},
        ConflictCase{"/ext/d/a", FSAM_WRITE, "/ext/d/a.", FSAM_READ, FSE_ALREADY_OPEN},
        ConflictCase{"/ext/d", 0, "/ext/D/", -1, FSE_ALREADY_OPEN},
        /* Beyond ASCII: "äpfel" and "ÄPFEL", Cyrillic "жар" and "ЖАР". */
        ConflictCase{"/ext/d/\xC3\xA4pfel", FSAM_WRITE, "/ext/d/\xC3\x84PFEL", FSAM_WRITE, FSE_ALREADY_OPEN},
        ConflictCase{"/ext/d/\xD0\xB6\xD0\xB0\xD1\x80", FSAM_READ, "/ext/d/\xD0\x96\xD0\x90\xD0\xA0", FSAM_WRITE,
            FSE_ALREADY_OPEN}));

// The second open runs in its own thread because it blocks until the holder closes. The main body
// checks twice that it is still blocked, then closes the holder and joins. The two spellings,
// log.txt and LOG.txt, make the wait depend on the comparison that ignores case.
TEST(StorageService, WaitingOpenReturnsOnceTheHolderCloses) {
    std::string image = make_image("wait.img");
    uint32_t closed_at = 0;
    uint32_t opened_at = 0;
    bool opened = false;
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        File* holder = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(holder, "/ext/log.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        // The thread gets a pointer to this local object, so the body must not return before the
        // join below. The inner pointers lead to variables outside the lambda, where the results
        // outlive the run.
        std::pair<Storage*, std::pair<bool*, uint32_t*>> args(storage, {&opened, &opened_at});
        TizoThread* waiter = tizo_thread_alloc_ex(
            "Waiter", 16384,
            [](void* context) -> int32_t {
                auto* args = static_cast<std::pair<Storage*, std::pair<bool*, uint32_t*>>*>(context);
                File* file = storage_file_alloc(args->first);
                *args->second.first = storage_file_open(file, "/ext/LOG.txt", FSAM_WRITE, FSOM_OPEN_EXISTING);
                *args->second.second = tizo_get_tick();
                storage_file_free(file);
                return 0;
            },
            &args);
        tizo_thread_start(waiter);
        // Both delays together, 4000 ms, have to stay below STORAGE_OPEN_WAIT_MS. Beyond that
        // limit the waiter would give up with an error and the test would fail at the state
        // checks.
        tizo_delay_ms(3000);
        EXPECT_EQ(tizo_thread_get_state(waiter), TizoThreadStateRunning);
        /* Any close wakes the waiter for another try; it keeps waiting while the path is held. */
        File* other = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(other, "/ext/other", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        storage_file_close(other);
        storage_file_free(other);
        tizo_delay_ms(1000);
        EXPECT_EQ(tizo_thread_get_state(waiter), TizoThreadStateRunning);
        // Taken before the close on purpose. The close can let the waiter run at once, and a tick
        // read afterwards could be later than the waiter's own, breaking the comparison at the
        // end.
        closed_at = tizo_get_tick();
        storage_file_close(holder);
        // The join comes before the free and before "opened" is read, so the thread has finished
        // writing its results.
        tizo_thread_join(waiter);
        tizo_thread_free(waiter);
        storage_file_free(holder);
    });
    ASSERT_TRUE(r.finished) << r.log;
    EXPECT_TRUE(opened);
    EXPECT_GE(opened_at, closed_at);
}

TEST(StorageService, OpenOfAPathHeldForGoodGivesUpAfterTheWaitLimit) {
    std::string image = make_image("held.img");
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        /* A refused back-end open still holds its path until the handle is closed. */
        File* holder = storage_file_alloc(storage);
        EXPECT_FALSE(storage_file_open(holder, "/ext/missing", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_get_error(holder), FSE_NOT_EXIST);
        uint32_t start = tizo_get_tick();
        File* file = storage_file_alloc(storage);
        // FSOM_CREATE_ALWAYS would succeed on a missing file, so the refusal can come only from
        // the handle that still holds the path. The same call succeeds below once that handle is
        // freed.
        EXPECT_FALSE(storage_file_open(file, "/ext/missing", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        EXPECT_EQ(storage_file_get_error(file), FSE_ALREADY_OPEN);
        // Unsigned subtraction gives the right span even if the tick counter wraps between the two
        // readings. The lower bound shows that the full wait took place, and the upper one allows
        // a second for everything else.
        uint32_t waited = tizo_get_tick() - start;
        EXPECT_GE(waited, STORAGE_OPEN_WAIT_MS);
        EXPECT_LT(waited, STORAGE_OPEN_WAIT_MS + 1000);
        /* The refused handle can be used again. */
        storage_file_free(holder);
        EXPECT_TRUE(storage_file_open(file, "/ext/missing", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        storage_file_free(file);
    });
    ASSERT_TRUE(r.finished) << r.log;
}

TEST(StorageService, BackupVolumeIsReadOnlyUntilUnlocked) {
    std::string image = make_image("bkp.img");
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        bool read_only = false;
        ASSERT_EQ(storage_common_fs_info(storage, "/bkp", nullptr, nullptr, &read_only), FSE_OK);
        EXPECT_TRUE(read_only);
        EXPECT_EQ(open_error(storage, "/bkp/a", FSAM_WRITE, FSOM_CREATE_ALWAYS), FSE_DENIED);
        EXPECT_EQ(open_error(storage, "/bkp/a", FSAM_READ_WRITE, FSOM_OPEN_ALWAYS), FSE_DENIED);
        EXPECT_EQ(storage_common_mkdir(storage, "/bkp/d"), FSE_DENIED);
        // There is no /bkp/a, yet the answer is FSE_DENIED and not FSE_NOT_EXIST: the lock is
        // checked before the path is looked up.
        EXPECT_EQ(storage_common_remove(storage, "/bkp/a"), FSE_DENIED);
        EXPECT_EQ(storage_sd_format(storage, "/bkp"), FSE_DENIED);
        // The path "/" means the whole card, backup volume included, so the lock on /bkp covers
        // this command as well.
        EXPECT_EQ(storage_sd_make_filesystem(storage, "/"), FSE_DENIED);

        storage_backup_set_readonly(storage, false);
        ASSERT_TRUE(write_text(storage, "/bkp/recovery.bin", "backup"));
        File* writer = storage_file_alloc(storage);
        // This handle is left open across the change of the lock. It shows that the lock is tested
        // at each write or truncate and not only at the open.
        ASSERT_TRUE(storage_file_open(writer, "/bkp/later", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        storage_backup_set_readonly(storage, true);
        /* Handles opened before the lock are refused from then on. */
        EXPECT_EQ(storage_file_write(writer, "x", 1), 0u);
        EXPECT_EQ(storage_file_get_error(writer), FSE_DENIED);
        EXPECT_FALSE(storage_file_truncate(writer));
        EXPECT_EQ(storage_file_get_error(writer), FSE_DENIED);
        storage_file_free(writer);
        // Reading is untouched by the lock, and the file written while the volume was unlocked is
        // still complete.
        EXPECT_EQ(read_text(storage, "/bkp/recovery.bin"), "backup");
        EXPECT_EQ(storage_common_remove(storage, "/bkp/recovery.bin"), FSE_DENIED);
    });
    ASSERT_TRUE(r.finished) << r.log;
}

TEST(StorageService, VolumeCommandsRefuseAVolumeWithOpenFiles) {
    std::string image = make_image("busy.img");
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        ASSERT_TRUE(write_text(storage, "/ext/keep", "keep"));
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/keep", FSAM_READ, FSOM_OPEN_EXISTING));
        SAData data;
        // These commands are sent as raw messages, with the path and the calling thread's id
        // filled in by hand. An unmount or a format under an open file would pull the volume from
        // beneath it, so all three are refused, even the mount.
        for(StorageCommand command : {StorageCommandSDFormat, StorageCommandSDUnmount, StorageCommandSDMount}) {
            data.path = {"/ext", tizo_thread_get_current_id()};
            SAReturn ret = {};
            storage_send(storage, command, &data, &ret);
            EXPECT_EQ(ret.error_value, FSE_ALREADY_OPEN) << (int)command;
        }
        // The backup volume is unlocked first so that the open file is the sole reason left to
        // refuse; while locked, the same call answers FSE_DENIED.
        storage_backup_set_readonly(storage, false);
        EXPECT_EQ(storage_sd_make_filesystem(storage, "/"), FSE_ALREADY_OPEN);
        // Partitions are made for the whole card, so any path but "/" is a wrong name, and that is
        // reported even though /ext also has an open file.
        EXPECT_EQ(storage_sd_make_filesystem(storage, "/ext"), FSE_INVALID_NAME);
        char buffer[8] = {};
        // The file holds 4 bytes, so a request for 8 comes back short at the end of the file. The
        // zeroed buffer supplies the terminator for the comparison. The handle working at all
        // shows that the refused commands left the mount alone.
        EXPECT_EQ(storage_file_read(file, buffer, sizeof(buffer)), 4u);
        EXPECT_STREQ(buffer, "keep");
        storage_file_free(file);
        /* Closed, the volume can be formatted; the data is gone and the label set. */
        EXPECT_EQ(storage_sd_format(storage, "/ext"), FSE_OK);
        EXPECT_FALSE(storage_common_exists(storage, "/ext/keep"));
        SDInfo info;
        ASSERT_EQ(storage_sd_info(storage, "/ext", &info), FSE_OK);
        EXPECT_EQ(info.fs_type, FST_FAT32);
        EXPECT_STREQ(info.label, "TAVRIK SD");
        EXPECT_EQ(info.sector_size, 512);
        EXPECT_EQ(info.kb_total % 512, 0u);
        EXPECT_GT(info.kb_free, 0u);
    });
    ASSERT_TRUE(r.finished) << r.log;
}

// One volume is taken through the error results in order: names and existence, handles used in the
// wrong state, an unmounted volume, and a failed format with its recovery. The order matters,
// because the unmount needs every handle freed and the steps after it rely on the volume being
// down.
TEST(StorageService, EveryErrorResult) {
    std::string image = make_image("errors.img");
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        EXPECT_EQ(storage_common_mkdir(storage, "/ext/d"), FSE_OK);
        EXPECT_EQ(storage_common_mkdir(storage, "/ext/d"), FSE_EXIST);
        ASSERT_TRUE(write_text(storage, "/ext/d/f", "f"));
        EXPECT_EQ(open_error(storage, "/ext/d/f", FSAM_WRITE, FSOM_CREATE_NEW), FSE_EXIST);
        EXPECT_EQ(open_error(storage, "/ext/none", FSAM_READ, FSOM_OPEN_EXISTING), FSE_NOT_EXIST);
        // A missing parent folder gives the same error as a missing file; opening for creation
        // does not make folders outside the aliases.
        EXPECT_EQ(open_error(storage, "/ext/no/dir/f", FSAM_WRITE, FSOM_CREATE_ALWAYS), FSE_NOT_EXIST);
        EXPECT_EQ(open_error(storage, "/ext/bad*name", FSAM_WRITE, FSOM_CREATE_ALWAYS), FSE_INVALID_NAME);
        // The folder still contains "f", and a directory that is not empty is not removed.
        EXPECT_EQ(storage_common_remove(storage, "/ext/d"), FSE_DENIED);
        EXPECT_EQ(storage_common_remove(storage, "/ext/none"), FSE_NOT_EXIST);

        File* file = storage_file_alloc(storage);
        char byte;
        // This handle has been allocated but not opened. The read returns 0, the same count as at
        // the end of a file, so a caller can tell the two apart only by the error.
        EXPECT_EQ(storage_file_read(file, &byte, 1), 0u);
        EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);
        EXPECT_FALSE(storage_file_close(file));
        EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);
        ASSERT_TRUE(storage_dir_open(file, "/ext/d"));
        /* File requests on a directory handle never reach the directory object. */
        EXPECT_EQ(storage_file_read(file, &byte, 1), 0u);
        EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);
        // Zero is a valid size too, which is why the error is checked next to it.
        EXPECT_EQ(storage_file_size(file), 0u);
        EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);
        storage_dir_close(file);

        ASSERT_TRUE(storage_file_open(file, "/ext/d/f", FSAM_READ, FSOM_OPEN_EXISTING));
        FileInfo info;
        // The reverse mix-up: a directory read on a file handle is refused in the same way, and
        // the info structure is not looked at here.
        EXPECT_FALSE(storage_dir_read(file, &info, nullptr, 0));
        EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);
        // The handle has to go before the unmount below, which is refused with FSE_ALREADY_OPEN
        // while a file on the volume is open.
        storage_file_free(file);

        /* An unmounted volume: every request but status, mount and format is not ready. */
        SAData data;
        data.path = {"/ext", tizo_thread_get_current_id()};
        SAReturn ret = {};
        storage_send(storage, StorageCommandSDUnmount, &data, &ret);
        ASSERT_EQ(ret.error_value, FSE_OK);
        EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_NOT_READY);
        EXPECT_EQ(storage_common_stat(storage, "/ext/d", nullptr), FSE_NOT_READY);
        EXPECT_EQ(open_error(storage, "/ext/d/f", FSAM_READ, FSOM_OPEN_EXISTING), FSE_NOT_READY);
        EXPECT_EQ(storage_common_mkdir(storage, "/ext/e"), FSE_NOT_READY);
        uint32_t stamp = 0;
        EXPECT_EQ(storage_common_timestamp(storage, "/ext", &stamp), FSE_NOT_READY);
        SDInfo sd;
        EXPECT_EQ(storage_sd_info(storage, "/ext", &sd), FSE_NOT_READY);

        /* A format that fails part-way leaves the volume damaged: internal, and not ready. */
        host_emmc_set_fault(HostEmmcFaultTransferError, 1);
        // Only the failure is required, not a particular code. The state left behind is pinned
        // down by the next two checks: the status names the damage as FSE_INTERNAL, while ordinary
        // requests get FSE_NOT_READY.
        EXPECT_NE(storage_sd_format(storage, "/ext"), FSE_OK);
        EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_INTERNAL);
        EXPECT_EQ(storage_common_stat(storage, "/ext/d", nullptr), FSE_NOT_READY);
        /* A new format brings the card back up and the volume with it. */
        FS_Error again = storage_sd_format(storage, "/ext");
        EXPECT_EQ(again, FSE_OK) << storage_error_get_desc(again);
        EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_OK);
    });
    ASSERT_TRUE(r.finished) << r.log;
}

TEST(StorageService, OneTransferErrorCostsOnlyTheRequestItHit) {
    std::string image = make_image("transient.img");
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        ASSERT_TRUE(write_text(storage, "/ext/before", "kept"));
        const std::string big(20000, 'x');
        // Armed only after the first file is complete, so the error can strike nothing but the
        // large write. Its 20000 bytes are 39 full sectors of 512 and 32 bytes more.
        host_emmc_set_fault(HostEmmcFaultTransferError, 1);
        EXPECT_FALSE(write_text(storage, "/ext/during", big));
        // The fault clears itself once it has struck. Still armed, it would mean that the write
        // failed for some other reason, and it would then spoil the reads below.
        EXPECT_EQ(host_emmc_get_fault(), HostEmmcFaultNone) << "the fault was not used";
        /* The card is brought up again at the next request: reads and writes work. */
        EXPECT_EQ(read_text(storage, "/ext/before"), "kept");
        EXPECT_TRUE(write_text(storage, "/ext/after", big));
        EXPECT_EQ(read_text(storage, "/ext/after"), big);
        EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_OK);
    });
    ASSERT_TRUE(r.finished) << r.log;
    /* The next boot sees the same. */
    r = run_storage(image, [&](Storage* storage) {
        // The same image is started a second time without being made anew, so these texts come
        // from the card and not from anything kept in memory.
        EXPECT_EQ(read_text(storage, "/ext/after"), std::string(20000, 'x'));
        EXPECT_EQ(read_text(storage, "/ext/before"), "kept");
    });
    ASSERT_TRUE(r.finished) << r.log;
}

TEST(StorageService, ErrorTexts) {
    const std::pair<int, const char*> texts[] = {{FSE_OK, "OK"}, {FSE_NOT_READY, "filesystem not ready"},
        {FSE_EXIST, "file/dir already exist"}, {FSE_NOT_EXIST, "file/dir not exist"},
        {FSE_INVALID_PARAMETER, "invalid parameter"}, {FSE_DENIED, "access denied"},
        {FSE_INVALID_NAME, "invalid name/path"}, {FSE_INTERNAL, "internal error"},
        {FSE_NOT_IMPLEMENTED, "function not implemented"}, {FSE_ALREADY_OPEN, "file is already open"},
        {10, "unknown error"}, {255, "unknown error"}};
    // The last two codes, 10 and 255, lie outside the known errors and must still give a text. The
    // table keeps plain ints for that reason and casts here.
    for(const auto& t : texts) EXPECT_STREQ(storage_error_get_desc((FS_Error)t.first), t.second) << t.first;
    EXPECT_STREQ(sd_api_get_fs_type_text(FST_EXFAT), "EXFAT");
    EXPECT_STREQ(sd_api_get_fs_type_text(FST_FAT16), "FAT16");
    EXPECT_STREQ(sd_api_get_fs_type_text((SDFsType)9), "UNKNOWN");
}

TEST(StorageService, FilesReadWriteSeekAndGrowInChunks) {
    std::string image = make_image("files.img");
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        std::vector<uint8_t> data(200000);
        // The value wraps at 256: index 9 gives 286, stored as 30. As 31 is odd, any 256
        // neighbouring bytes are all different, so a piece that is shifted by a few bytes shows up
        // in the comparison.
        for(size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 31 + 7);
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/big.bin", FSAM_READ_WRITE, FSOM_CREATE_ALWAYS));
        // 200000 does not fit in 16 bits; a count cut to that width would come back as 3392.
        EXPECT_EQ(storage_file_write(file, data.data(), data.size()), data.size());
        EXPECT_EQ(storage_file_size(file), data.size());
        EXPECT_TRUE(storage_file_eof(file));
        ASSERT_TRUE(storage_file_seek(file, 0, true));
        // Ten bytes more than the file holds, so the read has to stop at the end and report the
        // true count. The vector is cut back before the comparison, since vector equality includes
        // the length.
        std::vector<uint8_t> back(data.size() + 10);
        EXPECT_EQ(storage_file_read(file, back.data(), back.size()), data.size());
        back.resize(data.size());
        EXPECT_EQ(back, data);
        /* Forward from the current position; beyond the end a file open for writing grows. */
        ASSERT_TRUE(storage_file_seek(file, 100, true));
        // With false the offset counts from the current position: 100 + 50 gives 150. The truncate
        // then cuts the file at that position, from 200000 bytes to 150, and the seek to 1000
        // lengthens it again.
        ASSERT_TRUE(storage_file_seek(file, 50, false));
        EXPECT_EQ(storage_file_tell(file), 150u);
        EXPECT_TRUE(storage_file_truncate(file));
        EXPECT_EQ(storage_file_size(file), 150u);
        ASSERT_TRUE(storage_file_seek(file, 1000, true));
        EXPECT_EQ(storage_file_size(file), 1000u);
        EXPECT_EQ(storage_file_read(file, back.data(), 0), 0u);
        storage_file_free(file);

        File* append = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(append, "/ext/big.bin", FSAM_READ_WRITE, FSOM_OPEN_APPEND));
        // Append mode places the position at the end on opening, here 1000; three more bytes make
        // the 1003 seen after reopening.
        EXPECT_EQ(storage_file_tell(append), 1000u);
        EXPECT_EQ(storage_file_write(append, "end", 3), 3u);
        storage_file_close(append);
        /* The handle is reusable after a close. */
        ASSERT_TRUE(storage_file_open(append, "/ext/big.bin", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_size(append), 1003u);
        storage_file_free(append);

        File* dir = storage_file_alloc(storage);
        ASSERT_TRUE(storage_dir_open(dir, "/ext"));
        std::vector<std::string> names;
        FileInfo info;
        char name[64];
        while(storage_dir_read(dir, &info, name, sizeof(name))) names.push_back(name);
        // The loop ends on a false that also stands for failure. FSE_NOT_EXIST is what marks the
        // plain end of the listing.
        EXPECT_EQ(storage_file_get_error(dir), FSE_NOT_EXIST);
        EXPECT_EQ(names, std::vector<std::string>{"big.bin"});
        /* A rewind starts the listing again; a short buffer cuts the name. */
        SAData data_rewind;
        data_rewind.file.file = dir;
        SAReturn ret = {};
        storage_send(storage, StorageCommandDirRewind, &data_rewind, &ret);
        EXPECT_TRUE(ret.bool_value);
        // The size counts the terminator, so 4 leaves room for three characters of "big.bin". The
        // info still describes the whole entry.
        ASSERT_TRUE(storage_dir_read(dir, &info, name, 4));
        EXPECT_STREQ(name, "big");
        EXPECT_EQ(info.size, 1003u);
        EXPECT_FALSE(file_info_is_dir(&info));
        storage_file_free(dir);
    });
    ASSERT_TRUE(r.finished) << r.log;
}

TEST(StorageService, TimestampsMoveWithChangesOnly) {
    std::string image = make_image("stamps.img");
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        uint32_t start = 0, after_read = 0, after_write = 0, bkp = 0;
        // The file named here does not exist. The path only selects the volume, and the stamp
        // belongs to the volume as a whole.
        ASSERT_EQ(storage_common_timestamp(storage, "/ext/any", &start), FSE_OK);
        ASSERT_EQ(storage_common_timestamp(storage, "/bkp", &bkp), FSE_OK);
        // Stamps count whole seconds, so the pause must be long enough to be visible: 5000 ms
        // appear as at least 5 below. Without it, an unchanged stamp after the reads would prove
        // nothing.
        tizo_delay_ms(5000);
        EXPECT_EQ(read_text(storage, "/ext/none"), "");
        storage_common_stat(storage, "/ext/none", nullptr);
        ASSERT_EQ(storage_common_timestamp(storage, "/ext", &after_read), FSE_OK);
        EXPECT_EQ(after_read, start);
        ASSERT_TRUE(write_text(storage, "/ext/x", "x"));
        ASSERT_EQ(storage_common_timestamp(storage, "/ext", &after_write), FSE_OK);
        EXPECT_GE(after_write, start + 5);
        uint32_t bkp_after = 0;
        ASSERT_EQ(storage_common_timestamp(storage, "/bkp", &bkp_after), FSE_OK);
        // A change on one volume leaves the stamp of the other alone, although both are on the
        // same card.
        EXPECT_EQ(bkp_after, bkp);
    });
    ASSERT_TRUE(r.finished) << r.log;
}

/* The web server's file cache tells a changed volume by its stamp: every change made on a file
 * already open for writing (an append, a truncate, a sync) stamps it as the open did. */
TEST(StorageService, EveryChangeOfAnOpenFileStampsTheVolume) {
    std::string image = make_image("stamps_open.img");
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        // The change is a plain function pointer, so the lambdas in the table cannot capture
        // anything. The sync entry takes the storage from the handle for that reason.
        struct Change {
            const char* name;
            bool (*change)(File* file);
        };
        const Change changes[] = {
            {"append", [](File* f) { return storage_file_write(f, "more", 4) == 4; }},
            {"truncate",
                [](File* f) { return storage_file_seek(f, 2, true) && storage_file_truncate(f); }},
            {"sync",
                [](File* f) {
                    SAData data;
                    data.file = {f};
                    SAReturn ret = {};
                    storage_send(f->storage, StorageCommandFileSync, &data, &ret);
                    return ret.bool_value;
                }},
        };
        for(const Change& c : changes) {
            SCOPED_TRACE(c.name);
            // Written afresh for each entry, so that the truncate to 2 bytes does not leave a
            // shorter file to the next one.
            ASSERT_TRUE(write_text(storage, "/ext/open.txt", "some text"));
            File* file = storage_file_alloc(storage);
            ASSERT_TRUE(storage_file_open(file, "/ext/open.txt", FSAM_WRITE, FSOM_OPEN_APPEND));
            uint32_t opened = 0, changed = 0;
            // Read after the open, because the open stamps the volume as well. Only the change
            // made after the pause can then account for the 3 seconds.
            ASSERT_EQ(storage_common_timestamp(storage, "/ext", &opened), FSE_OK);
            tizo_delay_ms(3000);
            EXPECT_TRUE(c.change(file));
            ASSERT_EQ(storage_common_timestamp(storage, "/ext", &changed), FSE_OK);
            EXPECT_GE(changed, opened + 3);
            storage_file_free(file);
        }
    });
    ASSERT_TRUE(r.finished) << r.log;
}

// The callback cannot capture, so the list is passed as its context and lives outside the run. One
// handle is opened as a file and then as a directory, which gives two closes of different types in
// a fixed order.
TEST(StorageService, EveryCloseIsAnnounced) {
    std::string image = make_image("events.img");
    std::vector<int> events;
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        TizoPubSubSubscription* sub = tizo_pubsub_subscribe(
            storage_get_pubsub(storage),
            [](const void* message, void* context) {
                static_cast<std::vector<int>*>(context)->push_back(static_cast<const StorageEvent*>(message)->type);
            },
            &events);
        File* file = storage_file_alloc(storage);
        // This open fails, but the handle holds its path all the same, so the close that follows
        // is a real one and is announced.
        storage_file_open(file, "/ext/missing", FSAM_READ, FSOM_OPEN_EXISTING);
        storage_file_close(file);
        storage_dir_open(file, "/ext");
        // No explicit close for the directory: the free closes it, and that counts as a close like
        // any other.
        storage_file_free(file);
        /* A handle that was never opened announces nothing. */
        File* idle = storage_file_alloc(storage);
        storage_file_close(idle);
        storage_file_free(idle);
        tizo_pubsub_unsubscribe(storage_get_pubsub(storage), sub);
    });
    ASSERT_TRUE(r.finished) << r.log;
    EXPECT_EQ(events, (std::vector<int>{StorageEventTypeFileClose, StorageEventTypeDirClose}));
}

TEST(StorageService, ShutdownWritesOpenFilesAndThenServesNoOne) {
    std::string image = make_image("shutdown.img");
    bool late_answered = false;
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/journal", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        ASSERT_EQ(storage_file_write(file, "synced", 6), 6u);
        // The file is neither closed nor synced by its owner, so its six bytes reach the card only
        // if the shutdown writes out open files itself.
        storage_common_shutdown(storage);
        std::pair<Storage*, bool*> args(storage, &late_answered);
        // The request gets a thread of its own because it does not return; made directly, it would
        // block the body and the run would not finish.
        TizoThread* late = tizo_thread_alloc_ex(
            "Late", 16384,
            [](void* context) -> int32_t {
                auto* args = static_cast<std::pair<Storage*, bool*>*>(context);
                storage_common_stat(args->first, "/ext/journal", nullptr);
                *args->second = true;
                return 0;
            },
            &args);
        tizo_thread_start(late);
        tizo_delay_ms(60000);
        /* A storage that has shut down serves no one again: the late caller, and the file left
         * open, stay as they are. */
        tizo_test_heap_mark();
        // Still running after a minute means the thread is stuck inside its request. It has not
        // been turned away with an error, which would have let it end.
        EXPECT_EQ(tizo_thread_get_state(late), TizoThreadStateRunning);
    });
    ASSERT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(late_answered);
    // The log text contains the terminal's colour reset between the tag and the message, so the
    // search string has to include it.
    EXPECT_NE(r.log.find("[StorageProcessing] \x1b[0mStorage shutdown done"), std::string::npos) << r.log;
    /* The next boot finds what the open file had written. */
    std::string text;
    TizoTestResult next = run_storage(image, [&](Storage* storage) { text = read_text(storage, "/ext/journal"); });
    ASSERT_TRUE(next.finished) << next.log;
    EXPECT_EQ(text, "synced");
}

TEST(StorageService, MakePartitionsAfterUnlockingLaysOutBothVolumesAnew) {
    std::string image = make_image("mkfs.img");
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        ASSERT_TRUE(write_text(storage, "/ext/old", "old"));
        EXPECT_EQ(storage_sd_make_filesystem(storage, "/"), FSE_DENIED);
        storage_backup_set_readonly(storage, false);
        // Tried after unlocking, so the refusal concerns the name alone and comes before anything
        // on the card is altered.
        EXPECT_EQ(storage_sd_make_filesystem(storage, "/bkp"), FSE_INVALID_NAME);
        EXPECT_EQ(storage_sd_make_filesystem(storage, "/"), FSE_OK);
    });
    ASSERT_TRUE(r.finished) << r.log;
    // The starting value is the failing one: if the second run never got as far as its body, the
    // check below would not pass.
    bool old_exists = true;
    SDInfo bkp = {};
    // The result is examined after a fresh start on the same image, so the new layout has to be
    // readable from the card itself.
    TizoTestResult next = run_storage(image, [&](Storage* storage) {
        old_exists = storage_common_exists(storage, "/ext/old");
        storage_sd_info(storage, "/bkp", &bkp);
    });
    ASSERT_TRUE(next.finished) << next.log;
    EXPECT_FALSE(old_exists);
    EXPECT_EQ(bkp.fs_type, FST_EXFAT);
    // Integer division rounds down, so any total from 261120 to 262143 KB passes: a volume of at
    // least 255 MiB but short of 256.
    EXPECT_EQ(bkp.kb_total / 1024, 255u);
}

} // namespace
