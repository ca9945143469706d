/*
 * Runs the file calls (open, read, write, seek, truncate, unlink, rename, reclaim) against freshly
 * formatted image volumes and compares results, sizes, contents and free cluster counts. The two
 * suites are aliases of one fixture, so each test starts with an empty volume mounted as 0: and,
 * if nothing failed, ends with the image being handed to the external checker. A test therefore
 * also vouches for the on-disk structures it leaves behind, not just for what the calls returned.
 * Many tests read back through a new open or a remount, so that the data has to come through the
 * directory entry and cluster chain rather than an open handle. The last suite goes below the
 * public calls to plant a stray chain link.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "fat_fixture.h"
#include "fat_i.h"

namespace fat_test {
namespace {

using FatFile = FatVolume;

// The length comes from strlen, so the terminator is left out and the data would end at the first
// zero byte.
std::vector<uint8_t> bytes(const char* s) {
    return std::vector<uint8_t>(s, s + strlen(s));
}

// Each row starts from a missing file or one holding "hello", opens it with the row's mode, writes
// "!" if the mode allows it and compares the whole content. The content shows where the pointer
// began: FA_OPEN_ALWAYS starts at 0, so "!" replaces the h and gives "!ello", while FA_OPEN_APPEND
// starts at 5 and gives "hello!".
TEST_P(FatFile, OpenModes) {
    struct Case {
        const char* what;
        bool exists;
        BYTE mode;
        FRESULT result;
        FSIZE_t size_after_open;
        FSIZE_t pointer_after_open;
        const char* content; /* after writing "!" when writable */
    };
    const Case cases[] = {
        {"read missing", false, FA_READ, FR_NO_FILE, 0, 0, nullptr},
        {"existing only, missing", false, FA_WRITE | FA_OPEN_EXISTING, FR_NO_FILE, 0, 0, nullptr},
        {"create new", false, FA_WRITE | FA_CREATE_NEW, FR_OK, 0, 0, "!"},
        {"create new on existing", true, FA_WRITE | FA_CREATE_NEW, FR_EXIST, 0, 0, nullptr},
        {"create always empties", true, FA_WRITE | FA_CREATE_ALWAYS, FR_OK, 0, 0, "!"},
        {"open always keeps", true, FA_READ | FA_WRITE | FA_OPEN_ALWAYS, FR_OK, 5, 0, "!ello"},
        {"open always creates", false, FA_WRITE | FA_OPEN_ALWAYS, FR_OK, 0, 0, "!"},
        {"append goes to the end", true, FA_READ | FA_WRITE | FA_OPEN_APPEND, FR_OK, 5, 5, "hello!"},
        {"append creates", false, FA_WRITE | FA_OPEN_APPEND, FR_OK, 0, 0, "!"},
        {"read existing", true, FA_READ, FR_OK, 5, 0, "hello"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The result is ignored because rows whose open failed, and the first row, have no file to
        // remove.
        f_unlink("0:/f.txt");
        if(c.exists) {
            ASSERT_EQ(write_file("0:/f.txt", bytes("hello")), FR_OK);
        }
        FIL f;
        ASSERT_EQ(f_open(&f, "0:/f.txt", c.mode), c.result);
        // A refused open leaves no handle to close, and these rows have a null content that must
        // not reach the string comparison below.
        if(c.result != FR_OK) continue;
        EXPECT_EQ(f_size(&f), c.size_after_open);
        EXPECT_EQ(f_tell(&f), c.pointer_after_open);
        if(c.mode & FA_WRITE) {
            UINT bw;
            ASSERT_EQ(f_write(&f, "!", 1, &bw), FR_OK);
        }
        ASSERT_EQ(f_close(&f), FR_OK);
        std::vector<uint8_t> data;
        ASSERT_EQ(read_file("0:/f.txt", &data), FR_OK);
        EXPECT_EQ(std::string(data.begin(), data.end()), c.content);
    }
}

TEST_P(FatFile, AccessChecks) {
    ASSERT_EQ(write_file("0:/f.txt", bytes("hello")), FR_OK);
    ASSERT_EQ(f_mkdir("0:/d"), FR_OK);
    FIL f;
    UINT n;
    char buf[8];
    ASSERT_EQ(f_open(&f, "0:/f.txt", FA_READ), FR_OK);
    EXPECT_EQ(f_write(&f, "x", 1, &n), FR_DENIED);
    EXPECT_EQ(f_truncate(&f), FR_DENIED);
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(f_open(&f, "0:/f.txt", FA_WRITE), FR_OK);
    EXPECT_EQ(f_read(&f, buf, 1, &n), FR_DENIED);
    ASSERT_EQ(f_close(&f), FR_OK);
    // The first close made the object invalid, so a second one is refused instead of releasing
    // something twice.
    EXPECT_EQ(f_close(&f), FR_INVALID_OBJECT);
    // A directory is reported as a missing file when the mode only opens what exists, but as
    // denied when the mode could create a file, because the name is already taken.
    EXPECT_EQ(f_open(&f, "0:/d", FA_READ), FR_NO_FILE);
    EXPECT_EQ(f_open(&f, "0:/d", FA_WRITE | FA_OPEN_ALWAYS), FR_DENIED);
    // Creation modes make only the last part of a path, so a missing directory before it is still
    // FR_NO_PATH. The next line gets the same answer for a file used as a directory.
    EXPECT_EQ(f_open(&f, "0:/missing/f.txt", FA_WRITE | FA_CREATE_ALWAYS), FR_NO_PATH);
    EXPECT_EQ(f_open(&f, "0:/f.txt/x", FA_READ), FR_NO_PATH);
    EXPECT_EQ(f_open(&f, "0:/", FA_READ), FR_INVALID_NAME);
}

TEST_P(FatFile, DataAcrossClustersAndSectors) {
    const DWORD bcs = cluster_bytes();
    const std::vector<uint8_t> data = pattern(bcs * 3 + 1234, 7);
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/data.bin", FA_WRITE | FA_READ | FA_CREATE_NEW), FR_OK);
    // The sizes are chosen to hit and miss sector ends: 1 + 511 fills a sector exactly, 513 then
    // ends one byte into another, and the following 512 stays off by that byte.
    const UINT chunks[] = {1, 511, 513, 512, 4096, 7, 1000, 3000};
    size_t pos = 0;
    for(int i = 0; pos < data.size(); i++) {
        UINT n = UINT(std::min<size_t>(chunks[i % 8], data.size() - pos)), bw;
        ASSERT_EQ(f_write(&f, &data[pos], n, &bw), FR_OK);
        ASSERT_EQ(bw, n);
        pos += n;
        // By now 1 + 511 + 513 + 512 = 1537 bytes are written, one byte past three sectors, so the
        // sync happens with a partly filled sector that the next write must continue.
        if(i == 3) {
            ASSERT_EQ(f_sync(&f), FR_OK);
        }
    }
    EXPECT_EQ(f_size(&f), data.size());
    EXPECT_TRUE(f_eof(&f));
    /* Read back through the same handle, then overwrite a span that straddles a cluster end. */
    ASSERT_EQ(f_lseek(&f, bcs - 3), FR_OK);
    uint8_t buf[600];
    UINT br;
    // Starting three bytes before a cluster end, the 600 bytes are made of 3 bytes, one whole
    // sector and 85 bytes of the next, so partial and full sector reads have to join up.
    ASSERT_EQ(f_read(&f, buf, sizeof buf, &br), FR_OK);
    ASSERT_EQ(br, sizeof buf);
    EXPECT_TRUE(std::equal(buf, buf + br, data.begin() + (bcs - 3)));
    std::vector<uint8_t> expect = data;
    // The patch of 20 bytes puts ten on each side of the end of the second cluster. It lies inside
    // the file, so the size stays and the pointer is not at the end afterwards.
    ASSERT_EQ(f_lseek(&f, 2 * bcs - 10), FR_OK);
    const std::vector<uint8_t> patch = pattern(20, 9);
    UINT bw;
    ASSERT_EQ(f_write(&f, patch.data(), 20, &bw), FR_OK);
    std::copy(patch.begin(), patch.end(), expect.begin() + (2 * bcs - 10));
    EXPECT_FALSE(f_eof(&f));
    ASSERT_EQ(f_close(&f), FR_OK);

    remount();
    ASSERT_EQ(f_open(&f, "0:/data.bin", FA_READ), FR_OK);
    std::vector<uint8_t> back(expect.size() + 10);
    size_t got = 0;
    // The steps add up to 106213 bytes and must cover the whole file. Clusters of 32 KiB still fit
    // (3 * 32768 + 1234 = 99538); a larger cluster size would need larger steps. A step that asks
    // for more than is left gets a short count.
    for(UINT step : {700u, 512u, 1u, 5000u, 100000u}) {
        ASSERT_EQ(f_read(&f, back.data() + got, step, &br), FR_OK);
        got += br;
    }
    EXPECT_EQ(got, expect.size());
    back.resize(got);
    EXPECT_EQ(back, expect);
    // Reading at the end succeeds with a count of zero; it is not an error.
    ASSERT_EQ(f_read(&f, buf, 10, &br), FR_OK);
    EXPECT_EQ(br, 0u);
    ASSERT_EQ(f_close(&f), FR_OK);
}

TEST_P(FatFile, SeekPastTheEnd) {
    ASSERT_EQ(write_file("0:/s.bin", bytes("abc")), FR_OK);
    const DWORD far = cluster_bytes() * 2 + 100;
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/s.bin", FA_READ), FR_OK);
    // A read-only handle cannot grow the file, so the seek succeeds but stops at the size, 3.
    ASSERT_EQ(f_lseek(&f, far), FR_OK);
    EXPECT_EQ(f_tell(&f), 3u);
    ASSERT_EQ(f_close(&f), FR_OK);

    DWORD free_before = free_clusters();
    ASSERT_EQ(f_open(&f, "0:/s.bin", FA_READ | FA_WRITE), FR_OK);
    // With write access the same seek extends the file at once, and the size follows the pointer
    // before anything is written.
    ASSERT_EQ(f_lseek(&f, far), FR_OK);
    EXPECT_EQ(f_tell(&f), far);
    EXPECT_EQ(f_size(&f), far);
    UINT bw;
    ASSERT_EQ(f_write(&f, "z", 1, &bw), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    // The three bytes already had one cluster. The file now ends 101 bytes into its third, so two
    // were added.
    EXPECT_EQ(free_before - free_clusters(), 2u);

    std::vector<uint8_t> data;
    ASSERT_EQ(read_file("0:/s.bin", &data), FR_OK);
    ASSERT_EQ(data.size(), far + 1);
    EXPECT_EQ(std::string(data.begin(), data.begin() + 3), "abc");
    // The skipped range must read as zeros, from just after "abc" up to the final z.
    EXPECT_TRUE(std::all_of(data.begin() + 3, data.end() - 1, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(data.back(), 'z');

    /* Growing without writing keeps the new size too. */
    ASSERT_EQ(f_open(&f, "0:/t.bin", FA_WRITE | FA_CREATE_NEW), FR_OK);
    ASSERT_EQ(f_lseek(&f, 5000), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(read_file("0:/t.bin", &data), FR_OK);
    EXPECT_EQ(data, std::vector<uint8_t>(5000, 0));
}

TEST_P(FatFile, TruncateFreesClusters) {
    const DWORD bcs = cluster_bytes();
    // Baseline for the cluster counts below. It is taken before the file exists, and the counts
    // hold because the new entry fits in the root directory without another cluster.
    const DWORD empty = free_clusters();
    const std::vector<uint8_t> data = pattern(bcs * 5, 3);
    ASSERT_EQ(write_file("0:/t.bin", data), FR_OK);
    EXPECT_EQ(empty - free_clusters(), 5u);
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/t.bin", FA_READ | FA_WRITE), FR_OK);
    // Cutting at ten bytes into the second cluster keeps two of the five clusters; the partly used
    // one must stay.
    ASSERT_EQ(f_lseek(&f, bcs + 10), FR_OK);
    ASSERT_EQ(f_truncate(&f), FR_OK);
    EXPECT_EQ(f_size(&f), bcs + 10);
    EXPECT_EQ(empty - free_clusters(), 2u);
    UINT bw;
    // The pointer is left at the new end, so this write continues the file there through the
    // shortened chain.
    ASSERT_EQ(f_write(&f, "end", 3, &bw), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    std::vector<uint8_t> back;
    ASSERT_EQ(read_file("0:/t.bin", &back), FR_OK);
    std::vector<uint8_t> expect(data.begin(), data.begin() + bcs + 10);
    expect.insert(expect.end(), {'e', 'n', 'd'});
    EXPECT_EQ(back, expect);

    ASSERT_EQ(f_open(&f, "0:/t.bin", FA_WRITE), FR_OK);
    // A fresh open puts the pointer at 0, so this drops all the content and the last two clusters
    // while the directory entry stays.
    ASSERT_EQ(f_truncate(&f), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    EXPECT_EQ(free_clusters(), empty);
    FILINFO fi;
    ASSERT_EQ(f_stat("0:/t.bin", &fi), FR_OK);
    EXPECT_EQ(fi.fsize, 0u);
    // The file has no chain now, so the append has to allocate a first cluster and record it in
    // the existing entry.
    ASSERT_EQ(write_file("0:/t.bin", data, FA_WRITE | FA_OPEN_APPEND), FR_OK);
    ASSERT_EQ(read_file("0:/t.bin", &back), FR_OK);
    EXPECT_EQ(back, data);
}

TEST_P(FatFile, FullVolume) {
    const DWORD empty = free_clusters();
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/big.bin", FA_WRITE | FA_CREATE_NEW), FR_OK);
    const std::vector<uint8_t> chunk = pattern(64 * 1024, 5);
    UINT bw = 0;
    uint64_t total = 0;
    // The loop ends on the first short write, which may be zero bytes if the free space is a
    // multiple of 64 KiB. The result must be FR_OK even then.
    do {
        ASSERT_EQ(f_write(&f, chunk.data(), UINT(chunk.size()), &bw), FR_OK);
        total += bw;
    } while(bw == chunk.size());
    ASSERT_EQ(f_close(&f), FR_OK);
    EXPECT_EQ(free_clusters(), 0u);
    // Each free cluster must have been filled to its last byte, which holds as long as the root
    // directory needs no cluster of its own. The product is taken in 64 bits.
    EXPECT_EQ(total, uint64_t(empty) * cluster_bytes());
    /* A full volume is a short count, not an error. */
    ASSERT_EQ(f_open(&f, "0:/more.bin", FA_WRITE | FA_CREATE_NEW), FR_OK);
    ASSERT_EQ(f_write(&f, "x", 1, &bw), FR_OK);
    // The new entry still found room in the root directory; only its data has nowhere to go.
    EXPECT_EQ(bw, 0u);
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(f_unlink("0:/big.bin"), FR_OK);
    ASSERT_EQ(f_unlink("0:/more.bin"), FR_OK);
    remount();
    EXPECT_EQ(free_clusters(), empty);
}

// Checks the sharing rule: several readers or a single writer, with removal and renaming refused
// while anything is open. The spellings differ in case on purpose, since the lock must follow the
// file and not the path string.
TEST_P(FatFile, Sharing) {
    ASSERT_EQ(write_file("0:/Shared.txt", bytes("data")), FR_OK);
    FIL r1, r2, w;
    ASSERT_EQ(f_open(&r1, "0:/Shared.txt", FA_READ), FR_OK);
    ASSERT_EQ(f_open(&r2, "0:/shared.TXT", FA_READ), FR_OK);
    EXPECT_EQ(f_open(&w, "0:/SHARED.txt", FA_WRITE), FR_LOCKED);
    EXPECT_EQ(f_unlink("0:/shared.txt"), FR_LOCKED);
    EXPECT_EQ(f_rename("0:/shared.txt", "0:/other.txt"), FR_LOCKED);
    ASSERT_EQ(f_close(&r1), FR_OK);
    ASSERT_EQ(f_close(&r2), FR_OK);
    ASSERT_EQ(f_open(&w, "0:/shared.txt", FA_WRITE), FR_OK);
    EXPECT_EQ(f_open(&r1, "0:/Shared.txt", FA_READ), FR_LOCKED);
    ASSERT_EQ(f_close(&w), FR_OK);

    ASSERT_EQ(f_mkdir("0:/d"), FR_OK);
    DIR d;
    ASSERT_EQ(f_opendir(&d, "0:/D"), FR_OK);
    EXPECT_EQ(f_unlink("0:/d"), FR_LOCKED);
    ASSERT_EQ(f_closedir(&d), FR_OK);
    EXPECT_EQ(f_unlink("0:/d"), FR_OK);

    // Takes as many handles as the lock table has entries, so everything opened above must be
    // closed by now or this loop would run out early.
    std::vector<FIL> many(FF_FS_LOCK);
    for(size_t i = 0; i < many.size(); i++) {
        ASSERT_EQ(f_open(&many[i], ("0:/n" + std::to_string(i)).c_str(), FA_WRITE | FA_CREATE_NEW), FR_OK);
    }
    EXPECT_EQ(f_open(&w, "0:/one too many", FA_WRITE | FA_CREATE_NEW), FR_TOO_MANY_OPEN_FILES);
    // The refused open must not have left a new directory entry behind.
    EXPECT_EQ(f_stat("0:/one too many", nullptr), FR_NO_FILE);
    for(FIL& f : many) {
        ASSERT_EQ(f_close(&f), FR_OK);
    }
    EXPECT_EQ(write_file("0:/one too many", bytes("ok")), FR_OK);
}

TEST_P(FatFile, ObjectsOfAnEarlierMountAreRefused) {
    FIL f;
    DIR d;
    ASSERT_EQ(f_open(&f, "0:/x.txt", FA_WRITE | FA_CREATE_NEW), FR_OK);
    ASSERT_EQ(f_opendir(&d, "0:/"), FR_OK);
    // The same fs_ object is mounted again, so the old handles still point at a mounted volume and
    // must be told apart by more than that pointer.
    remount();
    UINT bw;
    FILINFO fi;
    EXPECT_EQ(f_write(&f, "a", 1, &bw), FR_INVALID_OBJECT);
    EXPECT_EQ(f_close(&f), FR_INVALID_OBJECT);
    EXPECT_EQ(f_readdir(&d, &fi), FR_INVALID_OBJECT);
    /* The remount dropped the old handle's claim on the file. */
    ASSERT_EQ(f_open(&f, "0:/x.txt", FA_WRITE), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
}

// This covers all tests of the suite, including the one defined after it.
INSTANTIATE_TEST_SUITE_P(Types, FatFile,
    ::testing::Values(Kind::Fat12, Kind::Fat16, Kind::Fat32, Kind::Exfat), kind_name);

TEST_P(FatFile, LostSpaceCheckKeepsWhatFilesOwnAndWaitsForOpenFiles) {
    ASSERT_EQ(f_mkdir("0:/d"), FR_OK);
    ASSERT_EQ(f_mkdir("0:/d/e"), FR_OK);
    /* Two files written in turns, so that their chains interleave. */
    FIL a, b;
    ASSERT_EQ(f_open(&a, "0:/d/a.bin", FA_WRITE | FA_CREATE_NEW), FR_OK);
    ASSERT_EQ(f_open(&b, "0:/d/e/b.bin", FA_WRITE | FA_CREATE_NEW), FR_OK);
    const std::vector<uint8_t> da = pattern(cluster_bytes() * 5 + 10, 1), db = pattern(cluster_bytes() * 4 + 3, 2);
    // Each turn writes one cluster to a and then one to b. The first needs six turns, its last
    // write being 10 bytes, and the second five, its last being 3 bytes.
    for(size_t at = 0; at < da.size(); at += cluster_bytes()) {
        UINT bw;
        const UINT n = UINT(std::min<size_t>(cluster_bytes(), da.size() - at));
        ASSERT_EQ(f_write(&a, &da[at], n, &bw), FR_OK);
        if(at < db.size()) {
            const UINT m = UINT(std::min<size_t>(cluster_bytes(), db.size() - at));
            ASSERT_EQ(f_write(&b, &db[at], m, &bw), FR_OK);
        }
    }
    ASSERT_EQ(f_close(&b), FR_OK);
    // One file is still open, and its clusters may not yet be recorded in its directory entry, so
    // the check has to refuse to run.
    EXPECT_EQ(f_reclaim("0:", nullptr), FR_LOCKED);
    ASSERT_EQ(f_close(&a), FR_OK);
    ASSERT_EQ(write_file("0:/empty", {}), FR_OK);
    const DWORD before = free_clusters();
    // Starts at 1 so that the zero expected below must have been stored by the call.
    DWORD reclaimed = 1;
    ASSERT_EQ(f_reclaim("0:", &reclaimed), FR_OK);
    EXPECT_EQ(reclaimed, 0u);
    EXPECT_EQ(free_clusters(), before);
    remount();
    std::vector<uint8_t> back;
    ASSERT_EQ(read_file("0:/d/a.bin", &back), FR_OK);
    EXPECT_EQ(back, da);
    ASSERT_EQ(read_file("0:/d/e/b.bin", &back), FR_OK);
    EXPECT_EQ(back, db);
}

}
}

namespace fat_test {
namespace {

using ExfatLeftoverLink = FatVolume;

/* What an earlier reclaim could leave: the last cluster of a file linked on, past its size,
 * into a cluster that another file owns now. Growing the first file must not go there. */
TEST_P(ExfatLeftoverLink, GrowthPastTheSizeTakesNewClusters) {
    const size_t cb = cluster_bytes();
    const std::vector<uint8_t> a = pattern(2 * cb + 100, 1), b = pattern(cb, 2), more = pattern(2 * cb, 3);
    // The first file gets just one cluster here, so that the second file takes space before the
    // first one grows and the first cannot stay in one run.
    ASSERT_EQ(write_file("0:/a.bin", std::vector<uint8_t>(a.begin(), a.begin() + long(cb))), FR_OK);
    ASSERT_EQ(write_file("0:/b.bin", b), FR_OK);
    FIL f;
    UINT bw;
    ASSERT_EQ(f_open(&f, "0:/a.bin", FA_WRITE | FA_OPEN_APPEND), FR_OK);
    ASSERT_EQ(f_write(&f, a.data() + cb, UINT(a.size() - cb), &bw), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);

    FIL fa, fb;
    ASSERT_EQ(f_open(&fa, "0:/a.bin", FA_READ), FR_OK);
    ASSERT_EQ(f_open(&fb, "0:/b.bin", FA_READ), FR_OK);
    // On exFAT a contiguous file does not use its chain in the FAT, so a planted link would prove
    // nothing. The file must be fragmented.
    ASSERT_EQ(fa.obj.stat & fat::kStatContiguous, 0);
    // Walks from the first cluster until there is no next one; last then holds the file's final
    // cluster.
    DWORD last = fa.obj.sclust, next = 0;
    while(fat::chain_next(&fs_, &fa.obj, last, &next) == FR_OK && next) last = next;
    // Points the end of the first file's chain at the start of the second file. The sync writes
    // this to the image before the remount, so the append below meets it as on-disk state.
    ASSERT_EQ(fat::fat_put(&fs_, last, fb.obj.sclust), FR_OK);
    ASSERT_EQ(fat::sync_fs(&fs_), FR_OK);
    f_close(&fa);
    f_close(&fb);
    remount();

    // The file ends 100 bytes into its third cluster. Adding two clusters' worth fills that one
    // and needs two more, so the append must pass the place where the planted link sits.
    ASSERT_EQ(f_open(&f, "0:/a.bin", FA_WRITE | FA_OPEN_APPEND), FR_OK);
    ASSERT_EQ(f_write(&f, more.data(), UINT(more.size()), &bw), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    std::vector<uint8_t> back, grown = a;
    grown.insert(grown.end(), more.begin(), more.end());
    // The second file is checked first: following the link would have overwritten its only
    // cluster.
    ASSERT_EQ(read_file("0:/b.bin", &back), FR_OK);
    EXPECT_EQ(back, b);
    ASSERT_EQ(read_file("0:/a.bin", &back), FR_OK);
    EXPECT_EQ(back, grown);
}

INSTANTIATE_TEST_SUITE_P(Types, ExfatLeftoverLink, ::testing::Values(Kind::Exfat), kind_name);

}
}
