/*
 * Exercises directories and names through the f_ calls: listing, lookup, renaming, removal,
 * timestamps and labels. The tests share one fixture class under two aliases. Googletest names a
 * suite after the alias, so each alias can be given its own volume kinds at the end. The listing
 * and naming tests write a file's own name into it, so that reading it back shows which file a
 * path led to. The tests count on starting with an empty root directory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "fat_fixture.h"

namespace fat_test {
namespace {

using FatDir = FatVolume;

std::vector<uint8_t> bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Listing order is left open by this comparison, but a name listed twice still fails it, which a
// plain set would hide.
std::multiset<std::string> as_set(const std::vector<std::string>& v) {
    return std::multiset<std::string>(v.begin(), v.end());
}

TEST_P(FatDir, ListingGrowsAndRewinds) {
    ASSERT_EQ(f_mkdir("0:/a"), FR_OK);
    ASSERT_EQ(f_mkdir("0:/a/b"), FR_OK);
    // The last part of a path that exists gives FR_EXIST, while a missing parent gives FR_NO_PATH
    // before the new name matters.
    EXPECT_EQ(f_mkdir("0:/a/b"), FR_EXIST);
    EXPECT_EQ(f_mkdir("0:/x/y"), FR_NO_PATH);
    EXPECT_TRUE(list_dir("0:/a/b").empty());
    std::multiset<std::string> expect;
    /* Enough long names to take several clusters of directory entries. */
    for(int i = 0; i < 150; i++) {
        // The name has 37 to 39 characters. On FAT that takes three long-name entries of 13
        // characters and a short one, 128 bytes in all, so 150 files need 19200 bytes of
        // directory.
        std::string name = "a rather long file name number " + std::to_string(i) + ".data";
        ASSERT_EQ(write_file("0:/a/b/" + name, bytes(name)), FR_OK) << name;
        expect.insert(name);
    }
    EXPECT_EQ(as_set(list_dir("0:/a/b")), expect);
    // Removing the even numbers leaves gaps all through the directory. The 75 odd ones must still
    // be found by name and keep their content.
    for(int i = 0; i < 150; i += 2) {
        std::string name = "a rather long file name number " + std::to_string(i) + ".data";
        ASSERT_EQ(f_unlink(("0:/a/b/" + name).c_str()), FR_OK);
        expect.erase(name);
    }
    for(const std::string& name : expect) {
        std::vector<uint8_t> data;
        ASSERT_EQ(read_file("0:/a/b/" + name, &data), FR_OK);
        EXPECT_EQ(data, bytes(name));
    }

    DIR d;
    ASSERT_EQ(f_opendir(&d, "0:/a/b"), FR_OK);
    FILINFO fi;
    std::vector<std::string> first, second;
    while(f_readdir(&d, &fi) == FR_OK && fi.fname[0]) first.push_back(fi.fname);
    // Reading on past the end is not an error: it gives FR_OK and an empty name again, which is
    // also how the loops here stop.
    ASSERT_EQ(f_readdir(&d, &fi), FR_OK);
    EXPECT_EQ(fi.fname[0], 0);
    ASSERT_EQ(f_rewinddir(&d), FR_OK);
    while(f_readdir(&d, &fi) == FR_OK && fi.fname[0]) second.push_back(fi.fname);
    ASSERT_EQ(f_closedir(&d), FR_OK);
    EXPECT_EQ(as_set(first), expect);
    // Compared as vectors, so the rewound pass must give the same names in the same order.
    EXPECT_EQ(first, second);
    EXPECT_EQ(f_opendir(&d, "0:/a/b/missing"), FR_NO_PATH);
    // Opening a file as a directory gives the same result as a directory that does not exist.
    EXPECT_EQ(f_opendir(&d, ("0:/a/b/" + *expect.begin()).c_str()), FR_NO_PATH);
    EXPECT_EQ(list_dir("0:/a"), std::vector<std::string>{"b"});
}

using FatFixedRoot = FatVolume;

// A FAT12 or FAT16 root directory has a fixed size. Empty files with short upper-case names take
// one entry each and no data clusters, so the entries run out and not the space.
TEST_P(FatFixedRoot, FillsUp) {
    FRESULT res = FR_OK;
    int made = 0;
    // made also counts the write that fails: F0 to F511 succeed, F512 is denied and made ends at
    // 513, hence the 1 taken off below. The bound of 600 ends the loop if the root never fills.
    for(; made < 600 && res == FR_OK; made++) res = write_file("0:/F" + std::to_string(made), {});
    EXPECT_EQ(res, FR_DENIED);
    EXPECT_EQ(made - 1, 512);
}

TEST_P(FatDir, NamesAreLongUnicodeAndCaseInsensitive) {
    const std::vector<std::string> names = {
        "Mixed Case Name.txt", "Ünïcödé файл.bin", "ПРИВЕТ мир", "emoji \xF0\x9F\x98\x80 name",
        "README.TXT", "lower.txt", ".hidden", "many.dots.in.name", std::string(255, 'n'),
    };
    for(const std::string& n : names) {
        ASSERT_EQ(write_file("0:/" + n, bytes(n)), FR_OK) << n;
    }
    EXPECT_EQ(as_set(list_dir("0:/")), as_set(names));
    remount();
    struct Alias {
        const char* other;
        const char* original;
    };
    // Lookup ignores case beyond ASCII too, drops trailing dots and spaces, and takes extra
    // leading backslashes as separators.
    const Alias aliases[] = {
        {"mixed case NAME.TXT", "Mixed Case Name.txt"},
        {"üNÏCÖDÉ ФАЙЛ.BIN", "Ünïcödé файл.bin"},
        {"привет МИР", "ПРИВЕТ мир"},
        {"readme.txt", "README.TXT"},
        {"LOWER.TXT", "lower.txt"},
        {"lower.txt. . ", "lower.txt"},
        {"\\\\lower.txt", "lower.txt"},
    };
    for(const Alias& a : aliases) {
        std::vector<uint8_t> data;
        ASSERT_EQ(read_file(std::string("0:/") + a.other, &data), FR_OK) << a.other;
        EXPECT_EQ(data, bytes(a.original));
    }
    EXPECT_EQ(write_file("0:/MIXED case name.TXT", {}, FA_WRITE | FA_CREATE_NEW), FR_EXIST);
    // 255 characters, as in the list above, is the longest name accepted; one more is refused.
    EXPECT_EQ(write_file("0:/" + std::string(256, 'n'), {}), FR_INVALID_NAME);

    FILINFO fi;
    ASSERT_EQ(f_stat("0:/Mixed Case Name.txt", &fi), FR_OK);
    // exFAT has no short names. On FAT the alias drops the spaces, keeps six upper-case characters
    // and adds a number, and it must open the same file.
    if(exfat()) {
        EXPECT_STREQ(fi.altname, "");
    } else {
        EXPECT_STREQ(fi.altname, "MIXEDC~1.TXT");
        std::vector<uint8_t> data;
        ASSERT_EQ(read_file(std::string("0:/") + fi.altname, &data), FR_OK);
        EXPECT_EQ(data, bytes("Mixed Case Name.txt"));
    }
}

TEST_P(FatDir, InvalidNamesAndDrives) {
    struct Case {
        const char* path;
        FRESULT result;
    };
    const Case cases[] = {
        {"0:/a*b", FR_INVALID_NAME}, {"0:/a?b", FR_INVALID_NAME}, {"0:/a<b>", FR_INVALID_NAME},
        {"0:/a|b", FR_INVALID_NAME}, {"0:/a\"b", FR_INVALID_NAME}, {"0:/a:b", FR_INVALID_NAME},
        {"0:/tab\there", FR_INVALID_NAME}, {"0:/.", FR_INVALID_NAME}, {"0:/..", FR_INVALID_NAME},
        {"0:/...", FR_INVALID_NAME}, {"0:/bad\xFFutf8", FR_INVALID_NAME}, {"0:/\xC0\xAF", FR_INVALID_NAME},
        {"5:/x", FR_INVALID_DRIVE}, {"ab:/x", FR_INVALID_DRIVE}, {"1:/x", FR_NOT_ENABLED},
    };
    // Each path is tried as a file and as a directory, because both ways of creating a name have
    // to refuse it with the same code.
    for(const Case& c : cases) {
        FIL f;
        EXPECT_EQ(f_open(&f, c.path, FA_WRITE | FA_CREATE_ALWAYS), c.result) << c.path;
        EXPECT_EQ(f_mkdir(c.path), c.result) << c.path;
    }
    // The root has no entry of its own to report, so it is refused as a name and not as a missing
    // file.
    EXPECT_EQ(f_stat("0:/", nullptr), FR_INVALID_NAME);
    EXPECT_EQ(f_stat("0:/missing", nullptr), FR_NO_FILE);
    EXPECT_EQ(f_stat("0:/missing/x", nullptr), FR_NO_PATH);
    // Repeated separators count as one, so this fails just because the directory is not there yet.
    // The same path works once it has been made.
    ASSERT_EQ(write_file("0://double//sep.txt", {}), FR_NO_PATH);
    ASSERT_EQ(f_mkdir("0:/double"), FR_OK);
    EXPECT_EQ(write_file("0://double//sep.txt", {}), FR_OK);
    // A path without a drive goes to drive 0, and a backslash separates like a slash.
    EXPECT_EQ(f_stat("double\\sep.txt", nullptr), FR_OK);
}

TEST_P(FatDir, UnlinkAndRename) {
    ASSERT_EQ(f_mkdir("0:/src"), FR_OK);
    ASSERT_EQ(f_mkdir("0:/src/inner"), FR_OK);
    ASSERT_EQ(f_mkdir("0:/dst"), FR_OK);
    const std::vector<uint8_t> data = pattern(3 * cluster_bytes(), 4);
    ASSERT_EQ(write_file("0:/src/inner/file.bin", data), FR_OK);
    ASSERT_EQ(write_file("0:/src/note.txt", bytes("note")), FR_OK);

    EXPECT_EQ(f_unlink("0:/src"), FR_DENIED);
    EXPECT_EQ(f_unlink("0:/nothing"), FR_NO_FILE);
    EXPECT_EQ(f_unlink("0:/"), FR_INVALID_NAME);
    EXPECT_EQ(f_rename("0:/src/note.txt", "0:/src/inner/file.bin"), FR_EXIST);
    EXPECT_EQ(f_rename("0:/src/none", "0:/x"), FR_NO_FILE);
    EXPECT_EQ(f_rename("0:/src/note.txt", "0:/none/x"), FR_NO_PATH);
    // A directory moved below itself would be cut off from the root.
    EXPECT_EQ(f_rename("0:/src", "0:/src/inner/src"), FR_INVALID_NAME);

    ASSERT_EQ(f_rename("0:/src/note.txt", "0:/src/Renamed Note.txt"), FR_OK);
    // The new name matches the file's own entry when case is ignored, and that must not count as
    // FR_EXIST.
    ASSERT_EQ(f_rename("0:/src/renamed note.txt", "0:/src/RENAMED NOTE.TXT"), FR_OK);
    EXPECT_EQ(as_set(list_dir("0:/src")), as_set({"inner", "RENAMED NOTE.TXT"}));
    /* A directory moved to another parent keeps its contents and a correct parent link. */
    ASSERT_EQ(f_rename("0:/src/inner", "1:/dst/moved"), FR_OK);
    // The rename above names drive 1 in its target, yet the directory arrives on drive 0: the
    // source path alone picks the volume.
    EXPECT_EQ(list_dir("0:/dst"), std::vector<std::string>{"moved"});
    std::vector<uint8_t> back;
    ASSERT_EQ(read_file("0:/dst/moved/file.bin", &back), FR_OK);
    EXPECT_EQ(back, data);
    ASSERT_EQ(f_rename("0:/dst/moved/file.bin", "0:/file.bin"), FR_OK);

    // Taken after the file was moved and before the directory is removed, so that the difference
    // is just the file's 3 clusters.
    const DWORD before = free_clusters();
    ASSERT_EQ(f_unlink("0:/file.bin"), FR_OK);
    EXPECT_EQ(free_clusters() - before, 3u);
    // A directory can be removed once it is empty, which the move of file.bin to the root made
    // sure of.
    ASSERT_EQ(f_unlink("0:/dst/moved"), FR_OK);
    EXPECT_EQ(f_stat("0:/dst/moved", nullptr), FR_NO_FILE);
    EXPECT_EQ(list_dir("0:/dst"), std::vector<std::string>{});
}

TEST_P(FatDir, StatAndTimestamps) {
    set_time(2024, 5, 6, 7, 8, 10);
    ASSERT_EQ(write_file("0:/t.txt", bytes("twelve bytes")), FR_OK);
    ASSERT_EQ(f_mkdir("0:/d"), FR_OK);
    set_time(2030, 12, 31, 23, 59, 58);
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/late.txt", FA_WRITE | FA_CREATE_NEW), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    // The clock is moved away from both creation times, so a stat that gave the current time would
    // not pass.
    set_time(2024, 1, 1, 0, 0, 0);
    remount();
    FILINFO fi;
    ASSERT_EQ(f_stat("0:/t.txt", &fi), FR_OK);
    EXPECT_EQ(fi.fsize, 12u);
    // The date packs years since 1980, month and day: 44 << 9 | 5 << 5 | 6 is 22694. The time
    // keeps seconds in steps of two, so 10 is stored as 5, and 58 below as 29.
    EXPECT_EQ(fi.fdate, (2024 - 1980) << 9 | 5 << 5 | 6);
    EXPECT_EQ(fi.ftime, 7 << 11 | 8 << 5 | 5);
    EXPECT_EQ(fi.fattrib, AM_ARC);
    EXPECT_STREQ(fi.fname, "t.txt");
    ASSERT_EQ(f_stat("0:/d", &fi), FR_OK);
    EXPECT_EQ(fi.fattrib & AM_DIR, AM_DIR);
    ASSERT_EQ(f_stat("0:/late.txt", &fi), FR_OK);
    EXPECT_EQ(fi.fdate, (2030 - 1980) << 9 | 12 << 5 | 31);
    EXPECT_EQ(fi.ftime, 23 << 11 | 59 << 5 | 29);
}

TEST_P(FatDir, Labels) {
    char label[34];
    // The two start out different, so the comparison below cannot pass if neither call fills in
    // the serial number.
    DWORD vsn = 0, vsn2 = 1;
    ASSERT_EQ(f_getlabel("0:", label, &vsn), FR_OK);
    EXPECT_STREQ(label, "");
    ASSERT_EQ(f_setlabel("0:Tavrik SD"), FR_OK);
    remount();
    ASSERT_EQ(f_getlabel("0:/", label, &vsn2), FR_OK);
    // FAT stores labels in upper case, while exFAT keeps the case as given.
    EXPECT_STREQ(label, exfat() ? "Tavrik SD" : "TAVRIK SD");
    EXPECT_EQ(vsn, vsn2);
    ASSERT_EQ(f_setlabel("Other"), FR_OK);
    ASSERT_EQ(f_getlabel("", label, nullptr), FR_OK);
    EXPECT_STREQ(label, exfat() ? "Other" : "OTHER");
    // Labels hold at most 11 characters, and this one has 12.
    EXPECT_EQ(f_setlabel("0:twelve chars"), FR_INVALID_NAME);
    EXPECT_EQ(f_setlabel("0:a*b"), FR_INVALID_NAME);
    EXPECT_EQ(f_setlabel("0:no.dots"), exfat() ? FR_OK : FR_INVALID_NAME);
    ASSERT_EQ(f_setlabel("0:"), FR_OK);
    ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
    EXPECT_STREQ(label, "");
    // A label is kept as an entry in the root directory, and the listing must not show one as a
    // file.
    EXPECT_TRUE(list_dir("0:/").empty());
}

// Limited to the kinds with a fixed root, since on FAT32 and exFAT the root is a cluster chain
// that can grow.
INSTANTIATE_TEST_SUITE_P(Types, FatFixedRoot, ::testing::Values(Kind::Fat12, Kind::Fat16), kind_name);

INSTANTIATE_TEST_SUITE_P(Types, FatDir,
    ::testing::Values(Kind::Fat12, Kind::Fat16, Kind::Fat32, Kind::Exfat), kind_name);

}
}
