/* Start-up of the storage service: first-boot partitioning, the backup checks and the order in
 * which the volumes are mounted. */
#include <gtest/gtest.h>

#include <hal_testing.h>
#include <host_emmc.h>
#include <storage_i.h>
#include <tizo_hal_rtc.h>

#include "storage_test_support.h"

using namespace storage_test;

TEST(StorageBoot, BlankCardIsPartitionedFormattedAndMounted) {
    std::string image = make_image("blank.img", false);
    FS_Error bkp = FSE_INTERNAL;
    FS_Error ext = FSE_INTERNAL;
    bool bkp_read_only = false;
    SDInfo info = {};
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        bkp = storage_sd_status(storage, "/bkp");
        ext = storage_sd_status(storage, "/ext");
        storage_common_fs_info(storage, "/bkp", nullptr, nullptr, &bkp_read_only);
        storage_sd_info(storage, "/ext", &info);
    });
    ASSERT_TRUE(r.finished) << r.log;
    EXPECT_EQ(bkp, FSE_OK);
    EXPECT_EQ(ext, FSE_OK);
    EXPECT_TRUE(bkp_read_only);
    EXPECT_EQ(info.fs_type, FST_EXFAT);
    EXPECT_STREQ(info.product_name, "HEMMC");
    EXPECT_NE(r.log.find("Blank eMMC, creating partitions and filesystems"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Filesystem was successfully created"), std::string::npos) << r.log;

    uint64_t start = 0, count = 0;
    ASSERT_TRUE(partition(image, 0, &start, &count));
    EXPECT_EQ(count, 0x80000u);
    ASSERT_TRUE(partition(image, 1, &start, &count));
    EXPECT_EQ(start + count, kSectors);
}

namespace {

/* An image with an MBR of two partitions from sector 2048, each formatted FAT32 by mkfs.fat. */
std::string mbr_image(const std::string& name, uint64_t first_sectors, uint64_t total_sectors) {
    std::string path = make_image(name, false, (uint32_t)total_sectors);
    uint64_t starts[2] = {2048, 2048 + first_sectors};
    uint64_t counts[2] = {first_sectors, total_sectors - starts[1]};
    unsigned char mbr[512] = {};
    for(int i = 0; i < 2; i++) {
        unsigned char* e = mbr + 446 + i * 16;
        e[4] = 0x0C;
        for(int b = 0; b < 4; b++) {
            e[8 + b] = (unsigned char)(starts[i] >> (8 * b));
            e[12 + b] = (unsigned char)(counts[i] >> (8 * b));
        }
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    FILE* f = fopen(path.c_str(), "r+b");
    EXPECT_TRUE(f && fwrite(mbr, 1, sizeof(mbr), f) == sizeof(mbr));
    if(f) fclose(f);
    for(int i = 0; i < 2; i++) {
        std::string out;
        std::string command = "mkfs.fat -F 32 --offset=" + std::to_string(starts[i]) + " " + quote(path) + " " +
                              std::to_string(counts[i] / 2);
        EXPECT_EQ(shell(command, &out), 0) << out;
    }
    return path;
}

struct Boot {
    FS_Error bkp = FSE_INTERNAL;
    FS_Error ext = FSE_INTERNAL;
    bool bkp_read_only = false;
    TizoTestResult result;
};

Boot boot(const std::string& image) {
    Boot b;
    b.result = run_storage(image, [&](Storage* storage) {
        b.bkp = storage_sd_status(storage, "/bkp");
        b.ext = storage_sd_status(storage, "/ext");
        storage_common_fs_info(storage, "/bkp", nullptr, nullptr, &b.bkp_read_only);
    });
    return b;
}

TEST(StorageBoot, BackupOfAnOlderLayoutKeepsBothVolumesUnmounted) {
    Boot big = boot(mbr_image("big.img", 1064960, 2097152));
    ASSERT_TRUE(big.result.finished) << big.result.log;
    EXPECT_EQ(big.bkp, FSE_NOT_READY);
    EXPECT_EQ(big.ext, FSE_NOT_READY);
    EXPECT_NE(big.result.log.find("Backup partition is too big, probably old partition table, size: 51"),
        std::string::npos)
        << big.result.log;

    Boot fits = boot(mbr_image("fits.img", 1048576, 2097152));
    ASSERT_TRUE(fits.result.finished) << fits.result.log;
    EXPECT_EQ(fits.bkp, FSE_OK);
    EXPECT_EQ(fits.ext, FSE_OK);
    EXPECT_TRUE(fits.bkp_read_only);
}

TEST(StorageBoot, ACardWithDataButNoVolumeIsLeftAlone) {
    std::string image = make_image("garbage.img", false);
    std::string out;
    ASSERT_EQ(shell("printf 'not a partition table' | dd of=" + quote(image) + " conv=notrunc status=none", &out), 0);
    Boot b = boot(image);
    ASSERT_TRUE(b.result.finished) << b.result.log;
    EXPECT_EQ(b.bkp, FSE_NOT_READY);
    EXPECT_EQ(b.ext, FSE_NOT_READY);
    EXPECT_NE(b.result.log.find("[Storage] \x1b[0mBackup mount failed: not ready"), std::string::npos) << b.result.log;
    EXPECT_EQ(b.result.log.find("Blank eMMC"), std::string::npos);
    ASSERT_EQ(shell("head -c 21 " + quote(image), &out), 0);
    EXPECT_EQ(out, "not a partition table");
}

TEST(StorageBoot, DamagedExternalVolumeStillMountsTheBackup) {
    std::string image = make_image("ext_damaged.img");
    uint64_t start = 0, count = 0;
    ASSERT_TRUE(partition(image, 1, &start, &count));
    std::string out;
    ASSERT_EQ(shell("dd if=/dev/zero of=" + quote(image) + " bs=512 count=32 seek=" + std::to_string(start) +
                        " conv=notrunc status=none",
                  &out),
        0);
    Boot b = boot(image);
    ASSERT_TRUE(b.result.finished) << b.result.log;
    EXPECT_EQ(b.bkp, FSE_OK);
    EXPECT_TRUE(b.bkp_read_only);
    EXPECT_EQ(b.ext, FSE_NOT_READY);
    EXPECT_NE(b.result.log.find("External mount failed: not ready"), std::string::npos) << b.result.log;
}

TEST(StorageBoot, WithoutACardNothingIsMountedAndEveryRequestIsNotReady) {
    std::string image = make_image("nocard.img");
    host_emmc_set_fault(HostEmmcFaultNoCard, 0);
    FS_Error stat = FSE_OK, open = FSE_OK, format = FSE_OK;
    HalTestDataDir board_dir;
    TizoTestResult r = tizo_test_run([&] {
        hal_test_board_up();
        tizo_hal_rtc_init();
        TizoThread* thread = tizo_thread_alloc_service(STORAGE_THREAD_NAME, 8192, storage_srv, nullptr);
        tizo_thread_start(thread);
        Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
        stat = storage_common_stat(storage, "/ext/x", nullptr);
        File* file = storage_file_alloc(storage);
        storage_file_open(file, "/bkp/x", FSAM_READ, FSOM_OPEN_EXISTING);
        open = storage_file_get_error(file);
        storage_file_free(file);
        format = storage_sd_format(storage, "/ext");
    });
    host_emmc_set_fault(HostEmmcFaultNone, 0);
    ASSERT_TRUE(r.finished) << r.log;
    EXPECT_EQ(stat, FSE_NOT_READY);
    EXPECT_EQ(open, FSE_NOT_READY);
    EXPECT_NE(format, FSE_OK);
    EXPECT_NE(r.log.find("[E][Storage] \x1b[0mStorage bsp init failed: 1"), std::string::npos) << r.log;
}

} // namespace
