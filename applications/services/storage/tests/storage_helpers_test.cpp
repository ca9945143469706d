/* The client helpers: whole-file read and write, copy, rename, recursive remove and free names. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <storage_i.h>

#include "storage_test_support.h"

#include <host_emmc.h>

using namespace storage_test;

namespace {

// Reads the folder until storage_dir_read returns false and adds "/" to the names of folders, so
// one comparison checks both name and kind. The names are sorted, so expected lists must be in
// byte order whatever order the volume returns. A folder that cannot be opened gives an empty
// list, just as an empty folder does.
std::vector<std::string> list(Storage* storage, const char* path) {
    std::vector<std::string> names;
    File* dir = storage_file_alloc(storage);
    if(storage_dir_open(dir, path)) {
        // The longest name these tests list is 255 characters of three UTF-8 bytes each: 765
        // bytes, plus the terminator makes 766.
        char name[766];
        FileInfo info;
        while(storage_dir_read(dir, &info, name, sizeof(name))) {
            names.push_back(std::string(name) + (file_info_is_dir(&info) ? "/" : ""));
        }
    }
    // Freeing the handle also ends its hold on the folder, so a listing does not get in the way of
    // a later rename or remove.
    storage_file_free(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Builds files at three depths plus an empty folder, so a walk over the tree has to descend, come
// back and handle a folder without entries. Parents are made before children. The root must not
// exist yet. A fatal assertion in here leaves this helper only, and the caller carries on.
void make_tree(Storage* storage, const std::string& root) {
    ASSERT_EQ(storage_common_mkdir(storage, root.c_str()), FSE_OK);
    ASSERT_EQ(storage_common_mkdir(storage, (root + "/sub").c_str()), FSE_OK);
    ASSERT_EQ(storage_common_mkdir(storage, (root + "/sub/deeper").c_str()), FSE_OK);
    ASSERT_EQ(storage_common_mkdir(storage, (root + "/empty").c_str()), FSE_OK);
    ASSERT_TRUE(write_text(storage, (root + "/a.txt").c_str(), "a"));
    ASSERT_TRUE(write_text(storage, (root + "/sub/b.txt").c_str(), "bb"));
    ASSERT_TRUE(write_text(storage, (root + "/sub/deeper/A long name with spaces.json").c_str(), "{}"));
}

TEST(StorageHelpers, WholeFileReadAndWrite) {
    std::string image = make_image("whole.img");
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        std::string hundred(100, 'x');
        ASSERT_TRUE(write_text(storage, "/ext/100", hundred));
        char buffer[16];
        // The buffer size includes the terminator: of the 100 bytes in the file, 16 - 1 = 15 are
        // read and buffer[15] becomes 0. The cut is not reported as an error, so a caller sees it
        // only by comparing sizes.
        EXPECT_EQ(storage_simply_read_entire_file(storage, "/ext/100", buffer, sizeof(buffer)), 15u);
        EXPECT_EQ(buffer[15], 0);
        EXPECT_EQ(std::string(buffer), std::string(15, 'x'));
        // A missing file also returns 0, but the buffer is still terminated. Without that, the 15
        // characters of the previous read would show through as if they were content.
        EXPECT_EQ(storage_simply_read_entire_file(storage, "/ext/none", buffer, sizeof(buffer)), 0u);
        EXPECT_EQ(buffer[0], 0);
        /* Length 0 creates an empty file but reports false. */
        EXPECT_FALSE(storage_simply_write_entire_file(storage, "/ext/empty", "", 0));
        FileInfo info;
        ASSERT_EQ(storage_common_stat(storage, "/ext/empty", &info), FSE_OK);
        EXPECT_EQ(info.size, 0u);
        // Both calls are about the end state: making a folder that is there and removing one that
        // is gone report true, so the second call of each pair succeeds too.
        EXPECT_TRUE(storage_simply_mkdir(storage, "/ext/d"));
        EXPECT_TRUE(storage_simply_mkdir(storage, "/ext/d"));
        EXPECT_TRUE(storage_simply_remove(storage, "/ext/d"));
        EXPECT_TRUE(storage_simply_remove(storage, "/ext/d"));
        // The file and folder checks look at the kind of entry, while storage_common_exists
        // accepts either. An empty file counts as existing.
        EXPECT_TRUE(storage_file_exists(storage, "/ext/empty"));
        EXPECT_FALSE(storage_dir_exists(storage, "/ext/empty"));
        EXPECT_TRUE(storage_common_exists(storage, "/ext/empty"));
    });
    ASSERT_TRUE(r.finished) << r.log;
    // A null storage, null buffer and zero size are a programming error, so this is expected to
    // stop in a tizo_check instead of returning 0 as a missing file does.
    EXPECT_TIZO_CRASH(storage_simply_read_entire_file(nullptr, "/ext/x", nullptr, 0), "tizo_check failed");
}

TEST(StorageHelpers, CopyReproducesATreeAndNeverOverwrites) {
    std::string image = make_image("copy.img");
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        make_tree(storage, "/ext/src");
        ASSERT_EQ(storage_common_copy(storage, "/ext/src", "/ext/dst"), FSE_OK);
        EXPECT_EQ(list(storage, "/ext/dst"), (std::vector<std::string>{"a.txt", "empty/", "sub/"}));
        EXPECT_EQ(read_text(storage, "/ext/dst/sub/deeper/A long name with spaces.json"), "{}");
        EXPECT_EQ(read_text(storage, "/ext/dst/sub/b.txt"), "bb");
        // An existing target folder is refused, not merged into, even though its contents match
        // the source. The next check shows the same for a single file, whose old text "bb" must
        // survive.
        EXPECT_EQ(storage_common_copy(storage, "/ext/src", "/ext/dst"), FSE_EXIST);
        EXPECT_EQ(storage_common_copy(storage, "/ext/src/a.txt", "/ext/dst/sub/b.txt"), FSE_EXIST);
        EXPECT_EQ(read_text(storage, "/ext/dst/sub/b.txt"), "bb");
        EXPECT_EQ(storage_common_copy(storage, "/ext/none", "/ext/x"), FSE_NOT_EXIST);
        /* A copy that cannot finish leaves no partial tree behind, and a rename leaves its source. */
        File* writer = storage_file_alloc(storage);
        // The held file lies one level down, so the refusal comes from inside the tree and not
        // from its root. FSOM_OPEN_EXISTING keeps the content, which is copied again further down.
        ASSERT_TRUE(storage_file_open(writer, "/ext/src/sub/b.txt", FSAM_WRITE, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_common_copy(storage, "/ext/src", "/ext/partial"), FSE_ALREADY_OPEN);
        EXPECT_FALSE(storage_common_exists(storage, "/ext/partial"));
        EXPECT_EQ(storage_common_rename(storage, "/ext/src", "/ext/partial"), FSE_ALREADY_OPEN);
        EXPECT_FALSE(storage_common_exists(storage, "/ext/partial"));
        // The writer has to be released before the copy to /bkp below, since that copy reads the
        // same b.txt and would also end in FSE_ALREADY_OPEN.
        storage_file_free(writer);
        EXPECT_EQ(list(storage, "/ext/src"), (std::vector<std::string>{"a.txt", "empty/", "sub/"}));
        /* Across volumes. */
        storage_backup_set_readonly(storage, false);
        ASSERT_EQ(storage_common_copy(storage, "/ext/src", "/bkp/src"), FSE_OK);
        EXPECT_EQ(read_text(storage, "/bkp/src/sub/b.txt"), "bb");
    });
    ASSERT_TRUE(r.finished) << r.log;
}

TEST(StorageHelpers, ATreeIsNeverCopiedOrRenamedIntoItself) {
    std::string image = make_image("self.img");
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        make_tree(storage, "/ext/src");
        // The target is inside the source, so a copy would keep meeting its own output. It is
        // refused by name, and the listing of /ext/src/sub below shows that no "copy" entry was
        // made.
        EXPECT_EQ(storage_common_copy(storage, "/ext/src", "/ext/src/sub/copy"), FSE_INVALID_NAME);
        // Paths are compared without regard to letter case: /ext/SRC is the folder /ext/src, so
        // "inner" would be inside the source.
        EXPECT_EQ(storage_common_rename(storage, "/ext/src", "/ext/SRC/inner"), FSE_INVALID_NAME);
        // A folder renamed to its own name in another letter case counts as a move into itself and
        // is refused. A file renamed that way succeeds and stays as it is.
        EXPECT_EQ(storage_common_rename(storage, "/ext/src", "/ext/Src"), FSE_INVALID_NAME);
        EXPECT_EQ(list(storage, "/ext/src/sub"), (std::vector<std::string>{"b.txt", "deeper/"}));
        /* A sibling whose name starts with the source's is not inside it. */
        EXPECT_EQ(storage_common_copy(storage, "/ext/src", "/ext/src2"), FSE_OK);
    });
    ASSERT_TRUE(r.finished) << r.log;
}

TEST(StorageHelpers, RenameMovesFilesAndTrees) {
    std::string image = make_image("rename.img");
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        make_tree(storage, "/ext/src");
        // The target does not exist yet, so the whole tree moves. Reading a file from the
        // subfolder at the new path shows that the contents came along, not just the top folder.
        EXPECT_EQ(storage_common_rename(storage, "/ext/src", "/ext/moved"), FSE_OK);
        EXPECT_FALSE(storage_common_exists(storage, "/ext/src"));
        EXPECT_EQ(read_text(storage, "/ext/moved/sub/b.txt"), "bb");
        /* A file onto itself, in any letter case, is left alone. */
        EXPECT_EQ(storage_common_rename(storage, "/ext/moved/a.txt", "/ext/MOVED/A.TXT"), FSE_OK);
        EXPECT_EQ(read_text(storage, "/ext/moved/a.txt"), "a");
        /* A file replaces an existing file. */
        ASSERT_TRUE(write_text(storage, "/ext/config.json", "old"));
        ASSERT_TRUE(write_text(storage, "/ext/config.tmp", "new"));
        // This is the pattern for replacing a settings file: write the new content beside it, then
        // rename over the old one. The listing that follows proves that neither the .tmp file nor
        // any helper file is left.
        EXPECT_EQ(storage_common_rename(storage, "/ext/config.tmp", "/ext/config.json"), FSE_OK);
        EXPECT_EQ(read_text(storage, "/ext/config.json"), "new");
        EXPECT_FALSE(storage_common_exists(storage, "/ext/config.tmp"));
        EXPECT_EQ(list(storage, "/ext"), (std::vector<std::string>{"config.json", "moved/"}));
        /* A directory never replaces a file; a missing source is an invalid name. */
        EXPECT_EQ(storage_common_rename(storage, "/ext/moved", "/ext/config.json"), FSE_INVALID_NAME);
        // Callers that tell errors apart should note the difference from storage_common_copy,
        // which reports a missing source as FSE_NOT_EXIST.
        EXPECT_EQ(storage_common_rename(storage, "/ext/none", "/ext/x"), FSE_INVALID_NAME);
    });
    ASSERT_TRUE(r.finished) << r.log;
}

TEST(StorageHelpers, AFailedRenameLeavesTheTargetAsItWas) {
    std::string image = make_image("rename_fail.img");
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        ASSERT_TRUE(write_text(storage, "/ext/config.json", "old"));
        ASSERT_TRUE(write_text(storage, "/ext/config.tmp", "new"));
        /* The source is held by a writer: its copy cannot start. */
        File* writer = storage_file_alloc(storage);
        // Opened for writing but never written to, so the source must still read "new" after the
        // refusal.
        ASSERT_TRUE(storage_file_open(writer, "/ext/config.tmp", FSAM_WRITE, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_common_rename(storage, "/ext/config.tmp", "/ext/config.json"), FSE_ALREADY_OPEN);
        storage_file_free(writer);
        // Three things are checked after the refusal: the target keeps its old text, the source
        // keeps its new text, and the listing holds no third entry such as a temporary copy.
        EXPECT_EQ(read_text(storage, "/ext/config.json"), "old");
        EXPECT_EQ(read_text(storage, "/ext/config.tmp"), "new");
        EXPECT_EQ(list(storage, "/ext"), (std::vector<std::string>{"config.json", "config.tmp"}));
        /* The target is held by a reader: it cannot be replaced, and stays. */
        File* reader = storage_file_alloc(storage);
        // Even a reader is enough to block replacement of the target, although the source itself
        // is free now.
        ASSERT_TRUE(storage_file_open(reader, "/ext/config.json", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_common_rename(storage, "/ext/config.tmp", "/ext/config.json"), FSE_ALREADY_OPEN);
        storage_file_free(reader);
        EXPECT_EQ(read_text(storage, "/ext/config.json"), "old");
        EXPECT_EQ(list(storage, "/ext"), (std::vector<std::string>{"config.json", "config.tmp"}));
    });
    ASSERT_TRUE(r.finished) << r.log;
}

TEST(StorageHelpers, RecursiveRemoveEndsWhenSomethingInsideIsHeld) {
    std::string image = make_image("rmrf.img");
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        make_tree(storage, "/ext/tree");
        EXPECT_TRUE(storage_simply_remove_recursive(storage, "/ext/tree"));
        EXPECT_FALSE(storage_common_exists(storage, "/ext/tree"));
        // Removing a tree that is already gone reports true, like storage_simply_remove, so
        // cleanup code need not check for existence first.
        EXPECT_TRUE(storage_simply_remove_recursive(storage, "/ext/tree"));

        make_tree(storage, "/ext/held");
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/held/sub/b.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_FALSE(storage_file_is_dir(file));
        // One open file makes the whole removal report false. What else of the tree is gone by
        // then is not checked here, apart from the held file itself, which is read through a
        // second reader while the first is still open.
        EXPECT_FALSE(storage_simply_remove_recursive(storage, "/ext/held"));
        EXPECT_EQ(read_text(storage, "/ext/held/sub/b.txt"), "bb");
        storage_file_free(file);

        /* An emptied directory that another client holds open cannot go: the walk ends. */
        File* dir = storage_file_alloc(storage);
        // The refused removal above must have left this empty folder in place, because opening it
        // is asserted.
        ASSERT_TRUE(storage_dir_open(dir, "/ext/held/empty"));
        EXPECT_TRUE(storage_file_is_dir(dir));
        EXPECT_FALSE(storage_simply_remove_recursive(storage, "/ext/held"));
        EXPECT_TRUE(storage_dir_exists(storage, "/ext/held/empty"));
        storage_file_free(dir);
        // With both holders released, the same call finishes the job on whatever the two refused
        // attempts left behind.
        EXPECT_TRUE(storage_simply_remove_recursive(storage, "/ext/held"));
        EXPECT_TRUE(list(storage, "/ext").empty());
    });
    ASSERT_TRUE(r.finished) << r.log;
}

TEST(StorageHelpers, NextFreeFileName) {
    std::string image = make_image("names.img");
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        TizoString* name = tizo_string_alloc();
        // The result is the name without folder or extension. The plain name is tried first, so an
        // unused log.txt gives "log" with no number.
        storage_get_next_filename(storage, "/ext", "log", ".txt", name, 255);
        EXPECT_STREQ(tizo_string_get_cstr(name), "log");
        ASSERT_TRUE(write_text(storage, "/ext/log.txt", "0"));
        ASSERT_TRUE(write_text(storage, "/ext/log1.txt", "1"));
        // Now log.txt and log1.txt are taken. Numbering starts at 1 and goes up to the first gap,
        // which gives "log2".
        storage_get_next_filename(storage, "/ext", "log", ".txt", name, 255);
        EXPECT_STREQ(tizo_string_get_cstr(name), "log2");
        // With a limit of 3 characters "log2" is too long, and the result falls back to "log"
        // although log.txt exists. A caller with a tight limit must therefore not assume that the
        // returned name is unused.
        storage_get_next_filename(storage, "/ext", "log", ".txt", name, 3);
        EXPECT_STREQ(tizo_string_get_cstr(name), "log");
        tizo_string_free(name);
    });
    ASSERT_TRUE(r.finished) << r.log;
}

} // namespace

/* What failed writes left ("NAME.N.part~" files and folders, ".unpack~N") goes when the volume
 * is mounted and when a client asks once the card works again; names that only look alike stay,
 * as do the temporaries of writes still running (claimed or open). */
TEST(StorageHelpers, LeftoversOfFailedWritesGoAtMountAndOnRequest) {
    std::string image = make_image("leftovers.img");
    TizoTestOptions options;
    // These options go to the second run, whose log is searched at the end for the line that
    // counts the removed leftovers.
    options.log_level = TizoLogLevelInfo;
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        // Two of these are real leftovers: a.txt.3.part~ and .unpack~0. The others each miss one
        // detail of the pattern: no number (b.part~, .unpack~), a letter in its place (c.x.part~),
        // no tilde (keep.3.part), or something after the tilde or the number (e.part~1,
        // .unpack~1x).
        for(const char* name : {"/ext/a.txt.3.part~", "/ext/b.part~", "/ext/c.x.part~", "/ext/keep.3.part",
                "/ext/e.part~1", "/ext/d/.unpack~0", "/ext/d/.unpack~", "/ext/d/.unpack~1x"}) {
            // The first 7 characters are "/ext/d/". Three names match and the folder is asked for
            // each time, which works because storage_simply_mkdir accepts an existing folder.
            if(strncmp(name, "/ext/d/", 7) == 0) {
                ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/d"));
            }
            ASSERT_TRUE(write_text(storage, name, "partial")) << name;
        }
        // The third leftover is a folder with a subfolder and a file in it, so the cleanup has to
        // remove a tree and not just single files.
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/tree.12.part~"));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/tree.12.part~/sub"));
        ASSERT_TRUE(write_text(storage, "/ext/tree.12.part~/sub/x.txt", "x"));
    });
    ASSERT_TRUE(r.finished) << r.log;
    // The same image is mounted again, which is when the cleanup runs. The listings come first,
    // before this run creates temporaries of its own.
    r = run_storage(image, [&](Storage* storage) {
        EXPECT_EQ(list(storage, "/ext"), (std::vector<std::string>{"b.part~", "c.x.part~", "d/", "e.part~1", "keep.3.part"}));
        EXPECT_EQ(list(storage, "/ext/d"), (std::vector<std::string>{".unpack~", ".unpack~1x"}));

        /* On request: a claimed temporary and an open one stay until their writers are done. */
        ASSERT_TRUE(write_text(storage, "/ext/f.txt.7.part~", "left"));
        // storage_temporary_alloc picks a name beside g.txt and claims it until
        // storage_temporary_free. The claim is what keeps this file from the cleanup below.
        TizoString* claimed = storage_temporary_alloc(storage, "/ext/g.txt");
        ASSERT_TRUE(write_text(storage, tizo_string_get_cstr(claimed), "running"));
        ASSERT_TRUE(write_text(storage, "/ext/h.txt.9.part~", "open"));
        // This one has a leftover's name but no claim. The open handle alone has to protect it.
        File* open = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(open, "/ext/h.txt.9.part~", FSAM_READ, FSOM_OPEN_EXISTING));
        // Skipping temporaries still in use is not an error: the call returns FSE_OK although two
        // matching names remain.
        EXPECT_EQ(storage_common_remove_leftovers(storage, "/ext"), FSE_OK);
        EXPECT_FALSE(storage_common_exists(storage, "/ext/f.txt.7.part~"));
        EXPECT_TRUE(storage_common_exists(storage, tizo_string_get_cstr(claimed)));
        EXPECT_TRUE(storage_common_exists(storage, "/ext/h.txt.9.part~"));

        /* While the card fails nothing goes and the error says so; once it works, all goes. */
        const std::string name = tizo_string_get_cstr(claimed);
        storage_temporary_free(storage, claimed);
        storage_file_free(open);
        ASSERT_TRUE(write_text(storage, "/ext/other.txt", "x"));
        host_emmc_set_fault(HostEmmcFaultTransferError, 0);
        const FS_Error failing = storage_common_remove_leftovers(storage, "/ext");
        // The fault is cleared before the result is examined, so the checks and calls that follow
        // run on a working card whatever the outcome was.
        host_emmc_set_fault(HostEmmcFaultNone, 0);
        EXPECT_TRUE(failing == FSE_INTERNAL || failing == FSE_NOT_READY) << storage_error_get_desc(failing);
        EXPECT_EQ(storage_common_remove_leftovers(storage, "/ext"), FSE_OK);
        EXPECT_FALSE(storage_common_exists(storage, name.c_str()));
        EXPECT_FALSE(storage_common_exists(storage, "/ext/h.txt.9.part~"));
        EXPECT_EQ(list(storage, "/ext"),
            (std::vector<std::string>{"b.part~", "c.x.part~", "d/", "e.part~1", "keep.3.part", "other.txt"}));
        // The backup volume refuses the request; this run never calls storage_backup_set_readonly
        // to make it writable.
        EXPECT_EQ(storage_common_remove_leftovers(storage, "/bkp"), FSE_DENIED);
    }, options);
    ASSERT_TRUE(r.finished) << r.log;
    // The count belongs to the mount: a.txt.3.part~, .unpack~0 and tree.12.part~ make 3, the
    // folder counting once with all its contents. The requests cannot produce this number, as the
    // first removes one file and the last removes two.
    EXPECT_NE(r.log.find("Removed 3 leftovers of failed writes on /ext"), std::string::npos) << r.log;
}

namespace {

/* What holds a file or folder under a tree while it is renamed, and lets it go again. */
struct TreeHolder {
    // Shown in failure messages through SCOPED_TRACE, so it should say which kind of hold is in
    // play.
    const char* name;
    // Returns an untyped handle, either a File or a TizoString. Only the give_back of the same
    // entry knows which, so the two must be changed together.
    std::function<void*(Storage*)> take;
    std::function<void(Storage*, void*)> give_back;
};

// A writer opens in append mode so that the file keeps its content. EXPECT is used because a fatal
// gtest assertion cannot stand in a function that returns a value; the handle is therefore
// returned even if the open failed, and the caller must free it either way.
void* open_file(Storage* storage, const char* path, FS_AccessMode mode) {
    File* file = storage_file_alloc(storage);
    EXPECT_TRUE(storage_file_open(file, path, mode, mode == FSAM_READ ? FSOM_OPEN_EXISTING : FSOM_OPEN_APPEND));
    return file;
}

// Takes an unused Storage parameter to fit give_back. It serves file and folder handles alike,
// since both are File objects.
void close_file(Storage*, void* file) {
    storage_file_free(static_cast<File*>(file));
}

// The paths here must match what make_rn creates. Each entry holds the tree differently: readers
// at two depths, a writer, an open folder, and a claimed temporary beside new.bin, a file that
// does not exist. The last shows that a claim alone makes the folder count as in use.
const std::vector<TreeHolder>& tree_holders() {
    static const std::vector<TreeHolder> holders = {
        {"a reader of a file in it", [](Storage* s) { return open_file(s, "/ext/rn/a.bin", FSAM_READ); }, close_file},
        {"a reader in a subfolder", [](Storage* s) { return open_file(s, "/ext/rn/sub/c.bin", FSAM_READ); }, close_file},
        {"a writer of a file in it", [](Storage* s) { return open_file(s, "/ext/rn/b.bin", FSAM_WRITE); }, close_file},
        {"a listing of its subfolder",
            [](Storage* s) -> void* {
                File* dir = storage_file_alloc(s);
                EXPECT_TRUE(storage_dir_open(dir, "/ext/rn/sub"));
                return dir;
            },
            close_file},
        {"a writer's hold in it", [](Storage* s) -> void* { return storage_temporary_alloc(s, "/ext/rn/sub/new.bin"); },
            [](Storage* s, void* name) { storage_temporary_free(s, static_cast<TizoString*>(name)); }},
    };
    return holders;
}

// Builds the tree anew for each holder. The names are tied to the paths in tree_holders and to the
// listings the rename test expects.
void make_rn(Storage* storage) {
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/rn"));
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/rn/sub"));
    ASSERT_TRUE(write_text(storage, "/ext/rn/a.bin", "aaaa"));
    ASSERT_TRUE(write_text(storage, "/ext/rn/b.bin", "bbbb"));
    ASSERT_TRUE(write_text(storage, "/ext/rn/sub/c.bin", "cccc"));
}

} // namespace

/* A folder with anything in use under it is refused at once and whole: no copy at the new name,
 * the folder as it was, and the same rename done once the holder is gone. */
TEST(StorageHelpers, AFolderInUseIsRefusedWholeByARename) {
    std::string image = make_image("rename_in_use.img");
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        for(const TreeHolder& holder : tree_holders()) {
            SCOPED_TRACE(holder.name);
            make_rn(storage);
            void* held = holder.take(storage);
            // The answer must be the same for each kind of hold. The root listing below also rules
            // out a temporary folder left under some other name.
            EXPECT_EQ(storage_common_rename(storage, "/ext/rn", "/ext/rn2"), FSE_ALREADY_OPEN);
            EXPECT_FALSE(storage_common_exists(storage, "/ext/rn2"));
            EXPECT_EQ(list(storage, "/ext"), (std::vector<std::string>{"rn/"}));
            EXPECT_EQ(list(storage, "/ext/rn"), (std::vector<std::string>{"a.bin", "b.bin", "sub/"}));
            holder.give_back(storage, held);
            // The identical call succeeds right after the release, so the refusal left no hold or
            // mark on the folder.
            EXPECT_EQ(storage_common_rename(storage, "/ext/rn", "/ext/rn2"), FSE_OK);
            EXPECT_EQ(read_text(storage, "/ext/rn2/sub/c.bin"), "cccc");
            EXPECT_EQ(list(storage, "/ext"), (std::vector<std::string>{"rn2/"}));
            // Without this, rn2 would still be there in the next round, where its absence after
            // the refused rename is checked.
            ASSERT_TRUE(storage_simply_remove_recursive(storage, "/ext/rn2"));
        }
    });
    ASSERT_TRUE(r.finished) << r.log;
}

/* A move across volumes copies; a source that cannot go (read-only, in use), or a target that
 * cannot be replaced, takes its copy away again, keeps the source and a file replaced at the
 * target as they were, and names the reason. */
TEST(StorageHelpers, AMoveAcrossVolumesThatCannotFinishLeavesNoCopy) {
    std::string image = make_image("rename_across.img");
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        // The backup volume is made writable just long enough to create the sources, then locked
        // again so that they can be read but not removed.
        storage_backup_set_readonly(storage, false);
        ASSERT_TRUE(storage_simply_mkdir(storage, "/bkp/tree"));
        ASSERT_TRUE(write_text(storage, "/bkp/tree/a.bin", "aaaa"));
        ASSERT_TRUE(write_text(storage, "/bkp/one.bin", "new"));
        ASSERT_TRUE(write_text(storage, "/ext/one.bin", "old"));
        storage_backup_set_readonly(storage, true);
        EXPECT_EQ(storage_common_rename(storage, "/bkp/tree", "/ext/tree"), FSE_DENIED);
        // Here the target already exists, so a failed move must also bring back the old one.bin
        // and not merely delete the new copy.
        EXPECT_EQ(storage_common_rename(storage, "/bkp/one.bin", "/ext/one.bin"), FSE_DENIED);
        EXPECT_EQ(list(storage, "/ext"), (std::vector<std::string>{"one.bin"}));
        EXPECT_EQ(read_text(storage, "/ext/one.bin"), "old");

        // From here on the volume no longer stands in the way, so the errors below come from open
        // handles alone.
        storage_backup_set_readonly(storage, false);
        File* reader = storage_file_alloc(storage);
        // A reader lets the source be copied but not removed, so the move fails at a late step and
        // its copy has to be undone.
        ASSERT_TRUE(storage_file_open(reader, "/bkp/tree/a.bin", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_common_rename(storage, "/bkp/tree", "/ext/tree"), FSE_ALREADY_OPEN);
        EXPECT_EQ(list(storage, "/ext"), (std::vector<std::string>{"one.bin"}));
        storage_file_free(reader);
        reader = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(reader, "/bkp/one.bin", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_common_rename(storage, "/bkp/one.bin", "/ext/one.bin"), FSE_ALREADY_OPEN);
        EXPECT_EQ(read_text(storage, "/ext/one.bin"), "old");
        storage_file_free(reader);
        /* The target open for reading: the copy cannot move into place, and the source stays
         * (it was removed first, and its only copy taken away with the refused move). */
        reader = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(reader, "/ext/one.bin", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_common_rename(storage, "/bkp/one.bin", "/ext/one.bin"), FSE_ALREADY_OPEN);
        storage_file_free(reader);
        EXPECT_EQ(read_text(storage, "/bkp/one.bin"), "new");
        EXPECT_EQ(read_text(storage, "/ext/one.bin"), "old");
        EXPECT_EQ(list(storage, "/ext"), (std::vector<std::string>{"one.bin"}));

        // With the handles released and the volume writable, both moves go through. This also
        // shows that the refused attempts left nothing that blocks a later one.
        EXPECT_EQ(storage_common_rename(storage, "/bkp/tree", "/ext/tree"), FSE_OK);
        EXPECT_EQ(storage_common_rename(storage, "/bkp/one.bin", "/ext/one.bin"), FSE_OK);
        EXPECT_EQ(read_text(storage, "/ext/tree/a.bin"), "aaaa");
        EXPECT_EQ(read_text(storage, "/ext/one.bin"), "new");
        EXPECT_FALSE(storage_common_exists(storage, "/bkp/tree"));
        EXPECT_FALSE(storage_common_exists(storage, "/bkp/one.bin"));
        EXPECT_EQ(list(storage, "/ext"), (std::vector<std::string>{"one.bin", "tree/"}));
    });
    ASSERT_TRUE(r.finished) << r.log;
}

/* A folder that is there is made, a volume's root too; only a file in the way is not. */
TEST(StorageHelpers, AFolderThatExistsIsMade) {
    std::string image = make_image("ensure_dir.img");
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        ASSERT_TRUE(write_text(storage, "/ext/file", "x"));
        struct Row {
            const char* path;
            FS_Error made;
        };
        // The rows run in order and build on each other: the first creates /ext/new, the second
        // finds it, and the third finds it under another letter case. Missing parents are not
        // created, so /ext/none/deeper fails.
        for(const Row& row : {Row{"/ext/new", FSE_OK}, Row{"/ext/new", FSE_OK}, Row{"/ext/NEW", FSE_OK},
                Row{"/ext/file", FSE_EXIST}, Row{"/ext/none/deeper", FSE_NOT_EXIST}, Row{"/ext", FSE_OK}}) {
            EXPECT_EQ(storage_common_ensure_dir(storage, row.path), row.made) << row.path;
            // Runs after storage_common_ensure_dir on the same path, so in the FSE_OK rows the
            // folder is already there. The boolean call must agree with the error code in each
            // row.
            EXPECT_EQ(storage_simply_mkdir(storage, row.path), row.made == FSE_OK) << row.path;
        }
        EXPECT_EQ(list(storage, "/ext"), (std::vector<std::string>{"file", "new/"}));
    });
    ASSERT_TRUE(r.finished) << r.log;
}

namespace {

// Counts the UTF-16 units a UTF-8 name needs, which is how the 255 limit on names is measured
// here. Continuation bytes (binary 10xxxxxx) add nothing. A lead byte from 0xF0 up starts a
// four-byte character, which needs a surrogate pair and counts 2; other characters count 1. So C3
// A9 gives 1 and F0 9F 99 82 gives 2. The input must be valid UTF-8.
size_t utf16_units(const std::string& name) {
    size_t units = 0;
    // The unsigned type matters: where char is signed, a lead byte such as 0xF0 would be negative,
    // fail the comparison below and count 1 instead of 2.
    for(unsigned char c : name) {
        if((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

// The count is in pieces, not bytes or UTF-16 units: 127 four-byte characters make 508 bytes and
// 254 units.
std::string repeat(const std::string& piece, size_t times) {
    std::string out;
    for(size_t i = 0; i < times; i++) out += piece;
    return out;
}

} // namespace

/* The temporary beside a file of any name the volume takes is a name the volume takes too, one
 * of its own for each writer, and a leftover's name that the next mount takes away; on both
 * kinds of volume. */
TEST(StorageHelpers, EveryNameTheVolumeTakesCanBeWrittenBesideIt) {
    // Most of these sit at the limit of 255 units in different ways: plain letters, two-byte and
    // three-byte characters, and 127 * 2 + 1 with surrogate pairs. A suffix such as ".3.part~"
    // takes 8 units, so 247 just has room for one digit, 240 for more, and 255 for no suffix at
    // all unless the name is shortened.
    const std::vector<std::string> names = {repeat("n", 255), repeat("n", 247), repeat("n", 240), "n",
        repeat("\xC3\xA9", 255), repeat("\xF0\x9F\x99\x82", 127) + "x", repeat("\xE2\x82\xAC", 255)};
    for(bool fat32 : {false, true}) {
        SCOPED_TRACE(fat32 ? "FAT32" : "exFAT");
        std::string image = make_image("long_names.img");
        // Filled by the first run through the reference capture and read by the second, after the
        // remount.
        std::vector<std::string> left;
        TizoTestResult r = run_storage(image, [&](Storage* storage) {
            if(fat32) {
                // A fresh image mounts as exFAT, and formatting it through the service gives
                // FAT32. The type check below makes sure the two rounds really cover different
                // file systems.
                ASSERT_EQ(storage_sd_format(storage, "/ext"), FSE_OK);
            }
            SDInfo info = {};
            ASSERT_EQ(storage_sd_info(storage, "/ext", &info), FSE_OK);
            EXPECT_EQ(info.fs_type, fat32 ? FST_FAT32 : FST_EXFAT);
            ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/d"));
            for(const std::string& name : names) {
                // Cutting the label at 12 bytes never splits a character here, because 12 is a
                // multiple of 1, 2, 3 and 4, the byte lengths used in the names.
                SCOPED_TRACE(std::to_string(utf16_units(name)) + " units: " + name.substr(0, 12));
                const std::string path = "/ext/d/" + name;
                ASSERT_EQ(storage_common_ensure_dir(storage, "/ext/d"), FSE_OK);
                EXPECT_TRUE(storage_simply_write_entire_file(storage, path.c_str(), "data", 4));
                EXPECT_EQ(read_text(storage, path), "data");
                EXPECT_EQ(storage_common_copy(storage, path.c_str(), ("/ext/" + name).c_str()), FSE_OK);
                // Moves the copy back over the original, so a replacing rename is tried at this
                // name length as well, and the root is clear again afterwards.
                EXPECT_EQ(storage_common_rename(storage, ("/ext/" + name).c_str(), path.c_str()), FSE_OK);
                EXPECT_EQ(read_text(storage, path), "data");
                /* A tree whose files bear the name is copied whole, under a temporary of its own. */
                EXPECT_EQ(storage_common_copy(storage, "/ext/d", ("/ext/" + repeat("t", 255)).c_str()), FSE_OK);
                EXPECT_EQ(read_text(storage, "/ext/" + repeat("t", 255) + "/" + name), "data");
                // The next name copies to the same 255-letter folder, which would be refused with
                // FSE_EXIST if this one stayed.
                EXPECT_TRUE(storage_simply_remove_recursive(storage, ("/ext/" + repeat("t", 255)).c_str()));

                TizoString* first = storage_temporary_alloc(storage, path.c_str());
                ASSERT_NE(first, nullptr);
                const std::string a = tizo_string_get_cstr(first);
                // The first claim is dropped before the second is taken, so the names must differ
                // even when they are not held at the same time.
                storage_temporary_free(storage, first);
                TizoString* second = storage_temporary_alloc(storage, path.c_str());
                ASSERT_NE(second, nullptr);
                const std::string b = tizo_string_get_cstr(second);
                EXPECT_NE(a, b);
                // Just the part after the last slash is measured, since the limit applies to one
                // name and not to the whole path.
                const std::string own = b.substr(b.rfind('/') + 1);
                EXPECT_LE(utf16_units(own), 255u) << own;
                EXPECT_TRUE(storage_is_leftover_name(own.c_str())) << own;
                // Searching backwards from position 0 is a prefix test: the temporary must lie in
                // the same folder as the file it stands in for.
                EXPECT_EQ(b.rfind("/ext/d/", 0), 0u) << b;
                /* Left as a cut would leave it. */
                EXPECT_TRUE(write_text(storage, b, "partial")) << b;
                // Dropping the claim leaves the written file behind as an ordinary leftover, which
                // the next mount is expected to remove.
                storage_temporary_free(storage, second);
                left.push_back(b);
            }
        });
        ASSERT_TRUE(r.finished) << r.log;
        r = run_storage(image, [&](Storage* storage) {
            for(const std::string& temporary : left) EXPECT_FALSE(storage_common_exists(storage, temporary.c_str())) << temporary;
            std::vector<std::string> expected;
            for(const std::string& name : names) expected.push_back(name);
            std::sort(expected.begin(), expected.end());
            // An exact comparison covers both directions: no temporary survived the mount, and no
            // real file was taken for a leftover, however long its name.
            EXPECT_EQ(list(storage, "/ext/d"), expected);
        });
        ASSERT_TRUE(r.finished) << r.log;
    }
}
