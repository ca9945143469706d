/*
 * Tests formatting, mounting and free space counting through the public FatFs calls. Formatting is
 * compared with a table of sizes and options, mounting is taken through one chain of disk states
 * in which each step builds on the last, and the free count is compared with a recount after each
 * change.
 */
#include <gtest/gtest.h>

#include "fat_fixture.h"

namespace fat_test {
namespace {

TEST(FatFormat, AutomaticTypeAndClusterSize) {
    struct Case {
        uint64_t sectors;
        BYTE fmt;
        DWORD au;
        FRESULT result;
        BYTE fs_type;
        WORD csize;
        DWORD system; /* clusters the new volume uses */
    };
    // au is in bytes and csize in sectors, so 4096 gives 8. system counts clusters in use on an
    // empty volume: the root directory on FAT32; allocation bitmap, up-case table and root on
    // exFAT. The 67108864-sector volume has about 2^20 clusters of 32 KiB, so its bitmap needs 128
    // KiB or 4 clusters, 6 in all.
    const Case cases[] = {
        {4096, FM_ANY, 0, FR_OK, FS_FAT12, 1, 0},
        {65536, FM_ANY, 0, FR_OK, FS_FAT16, 1, 0},
        {524288, FM_ANY, 0, FR_OK, FS_FAT16, 8, 0},
        {1048576, FM_ANY, 0, FR_OK, FS_FAT32, 8, 1},
        {67108864, FM_ANY, 0, FR_OK, FS_EXFAT, 64, 6},
        {16384, FM_EXFAT, 0, FR_OK, FS_EXFAT, 8, 3},
        {1048576, FM_EXFAT, 0, FR_OK, FS_EXFAT, 64, 3},
        {81920, FM_FAT32, 0, FR_OK, FS_FAT32, 1, 1},
        {16384, FM_ANY, 4096, FR_OK, FS_FAT12, 8, 0},
        {16384, FM_FAT32, 0, FR_MKFS_ABORTED, 0, 0, 0},
        {1024, FM_EXFAT, 0, FR_MKFS_ABORTED, 0, 0, 0},
        {16384, FM_ANY, 3000, FR_INVALID_PARAMETER, 0, 0, 0},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sectors) + " sectors, format " + std::to_string(c.fmt));
        const std::string image = temp_path("format.img");
        {
            ImageDisk disk(image, c.sectors);
            MKFS_PARM opt = {c.fmt, 0, 0, 0, c.au};
            ASSERT_EQ(f_mkfs("0:", &opt, nullptr, 0), c.result);
            if(c.result != FR_OK) continue;
            FATFS fs;
            ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
            EXPECT_EQ(fs.fs_type, c.fs_type);
            EXPECT_EQ(fs.csize, c.csize);
            DWORD n;
            FATFS* pfs;
            ASSERT_EQ(f_getfree("0:", &n, &pfs), FR_OK);
            // n_fatent is the cluster count plus 2, because cluster numbers start at 2.
            EXPECT_EQ(n, fs.n_fatent - 2 - c.system);
            ASSERT_EQ(write_file("0:/probe.txt", pattern(1000, 1)), FR_OK);
            ASSERT_EQ(f_unmount("0:"), FR_OK);
        }
        // Outside the inner block, so the disk is unlinked and its file closed before the checkers
        // read it.
        EXPECT_EQ(check_volume(image, c.fs_type == FS_EXFAT), "");
    }
}

TEST(FatMount, MountStates) {
    ImageDisk disk(temp_path("mount.img"), 8192);
    FATFS fs;
    FIL f;
    EXPECT_EQ(f_open(&f, "0:/x", FA_READ), FR_NOT_ENABLED);
    EXPECT_EQ(f_mount(&fs, "0:", 1), FR_NO_FILESYSTEM);
    /* Deferred: registering succeeds, the first call that needs the volume reports. */
    ASSERT_EQ(f_mount(&fs, "0:", 0), FR_OK);
    EXPECT_EQ(f_open(&f, "0:/x", FA_READ), FR_NO_FILESYSTEM);
    ASSERT_EQ(f_mkfs("0:", nullptr, nullptr, 0), FR_OK);
    // The volume stayed registered across the format, so this call mounts the new file system by
    // itself; only the file is missing.
    EXPECT_EQ(f_open(&f, "0:/x", FA_READ), FR_NO_FILE);
    ASSERT_EQ(write_file("0:/x", pattern(100, 1)), FR_OK);

    disk.set_ready(false);
    EXPECT_EQ(f_stat("0:/x", nullptr), FR_NOT_READY);
    EXPECT_EQ(f_mount(&fs, "0:", 1), FR_NOT_READY);
    disk.set_ready(true);
    ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);

    disk.set_protected(true);
    std::vector<uint8_t> data;
    EXPECT_EQ(read_file("0:/x", &data), FR_OK);
    EXPECT_EQ(f_open(&f, "0:/x", FA_WRITE), FR_WRITE_PROTECTED);
    EXPECT_EQ(f_mkdir("0:/d"), FR_WRITE_PROTECTED);
    EXPECT_EQ(f_mkfs("0:", nullptr, nullptr, 0), FR_WRITE_PROTECTED);
    disk.set_protected(false);

    ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
    ASSERT_EQ(f_open(&f, "0:/x", FA_READ), FR_OK);
    disk.fail_reads(true);
    UINT br;
    BYTE buf[16];
    EXPECT_EQ(f_read(&f, buf, sizeof buf, &br), FR_DISK_ERR);
    disk.fail_reads(false);
    // The error stays with the open file: reading and closing must still report it although the
    // disk works again.
    EXPECT_EQ(f_read(&f, buf, sizeof buf, &br), FR_DISK_ERR);
    EXPECT_EQ(f_close(&f), FR_DISK_ERR);

    ASSERT_EQ(f_unmount("0:"), FR_OK);
    EXPECT_EQ(f_stat("0:/x", nullptr), FR_NOT_ENABLED);
}

}
}

namespace fat_test {
class FatFreeCount : public FatVolume {};
// Names f0 to f6 repeat every 7 steps and removals come every third, so within 21 steps each name
// is both appended to and removed. The count FatFs keeps up to date must equal a fresh one after
// each step.
TEST_P(FatFreeCount, TheFreeCountKeptInMemoryMatchesARecount) {
    DWORD n = 0;
    FATFS* fs;
    ASSERT_EQ(f_getfree("0:", &n, &fs), FR_OK);
    for(int i = 0; i < 30; i++) {
        const std::string p = "0:/f" + std::to_string(i % 7);
        // The result is ignored because the file may not exist yet: step 2 removes f2 before
        // anything has created it.
        if(i % 3 == 2) f_unlink(p.c_str());
        else {
            FIL f;
            ASSERT_EQ(f_open(&f, p.c_str(), FA_WRITE | FA_OPEN_APPEND), FR_OK);
            std::vector<uint8_t> d = pattern(1000 + i * 777, i);
            UINT bw;
            ASSERT_EQ(f_write(&f, d.data(), UINT(d.size()), &bw), FR_OK);
            ASSERT_EQ(f_close(&f), FR_OK);
        }
        if(i == 10) { ASSERT_EQ(f_mkdir("0:/dir"), FR_OK); }
        ASSERT_EQ(f_getfree("0:", &n, &fs), FR_OK);
        const DWORD trusted = n;
        // This value marks the count as unknown, which makes the next f_getfree scan the volume
        // instead of returning the kept number.
        fs->free_clst = 0xFFFFFFFF;
        ASSERT_EQ(f_getfree("0:", &n, &fs), FR_OK);
        ASSERT_EQ(trusted, n) << "after step " << i;
    }
}
INSTANTIATE_TEST_SUITE_P(Types, FatFreeCount, ::testing::Values(Kind::Fat12, Kind::Fat16, Kind::Fat32, Kind::Exfat), kind_name);
}
