/* Start-up of the storage service: first-boot partitioning, the backup checks and the order in
 * which the volumes are mounted. */
#include <gtest/gtest.h>

#include <functional>

#include <hal_testing.h>
#include <host_board.h>
#include <host_emmc.h>
#include <storage_i.h>
#include <tizo_hal_rtc.h>

#include "storage_test_support.h"

using namespace storage_test;

// With no asset directory set, this boot takes the longest path through the mount code:
// storage_first_boot finds the first sector blank and partitions, then the backup volume mounts,
// passes its size check and is locked, and only after that is the external volume mounted.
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
    // read_only is set only once the backup volume has been checked, seeded and rid of leftovers,
    // so the flag also shows that storage_mount_volumes got through its backup half.
    EXPECT_TRUE(bkp_read_only);
    EXPECT_EQ(info.fs_type, FST_EXFAT);
    EXPECT_STREQ(info.product_name, "HEMMC");
    EXPECT_NE(r.log.find("Blank eMMC, creating partitions and filesystems"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Filesystem was successfully created"), std::string::npos) << r.log;

    uint64_t start = 0, count = 0;
    ASSERT_TRUE(partition(image, 0, &start, &count));
    // 0x80000 is 524288 sectors of 512 bytes, or 256 MiB, well below the 513 MiB at which a backup
    // volume is refused.
    EXPECT_EQ(count, 0x80000u);
    ASSERT_TRUE(partition(image, 1, &start, &count));
    // The second partition has to end exactly at the last sector of the image, with no tail left
    // unused.
    EXPECT_EQ(start + count, kSectors);
}

namespace {

/* An image with an MBR of two partitions from sector 2048, each formatted FAT32 by mkfs.fat. */
std::string mbr_image(const std::string& name, uint64_t first_sectors, uint64_t total_sectors) {
    std::string path = make_image(name, false, (uint32_t)total_sectors);
    // The partitions lie back to back: the second starts where the first ends and takes the rest
    // of the card. For 1064960 sectors out of 2097152 it starts at 1067008 and holds 1030144.
    uint64_t starts[2] = {2048, 2048 + first_sectors};
    uint64_t counts[2] = {first_sectors, total_sectors - starts[1]};
    unsigned char mbr[512] = {};
    for(int i = 0; i < 2; i++) {
        // The MBR's four entries start at byte 446 and take 16 bytes each, so these two lie at 446
        // and 462. Byte 4 is the type (0x0C, FAT32 with LBA addressing), bytes 8 to 11 the first
        // sector and 12 to 15 the sector count, lowest byte first: 2048 is stored as 00 08 00 00.
        unsigned char* e = mbr + 446 + i * 16;
        e[4] = 0x0C;
        for(int b = 0; b < 4; b++) {
            e[8 + b] = (unsigned char)(starts[i] >> (8 * b));
            e[12 + b] = (unsigned char)(counts[i] >> (8 * b));
        }
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    // "r+b" overwrites the first 512 bytes in place. Opening with "wb" would cut the image down to
    // that one sector.
    FILE* f = fopen(path.c_str(), "r+b");
    EXPECT_TRUE(f && fwrite(mbr, 1, sizeof(mbr), f) == sizeof(mbr));
    if(f) fclose(f);
    for(int i = 0; i < 2; i++) {
        std::string out;
        // mkfs.fat takes the offset in sectors but the size in blocks of 1024 bytes, hence the
        // division by two: 1048576 sectors are passed as 524288 blocks. Without it the file system
        // would claim twice the space of its partition.
        std::string command = "mkfs.fat -F 32 --offset=" + std::to_string(starts[i]) + " " + quote(path) + " " +
                              std::to_string(counts[i] / 2);
        EXPECT_EQ(shell(command, &out), 0) << out;
    }
    return path;
}

// What one boot left behind, as a client sees it. The errors start as FSE_INTERNAL, which no
// caller of boot() expects, so a body that never ran cannot pass for a mounted or a missing
// volume.
struct Boot {
    FS_Error bkp = FSE_INTERNAL;
    FS_Error ext = FSE_INTERNAL;
    bool bkp_read_only = false;
    TizoTestResult result;
};

// Starts the service once on the image and asks for both volumes through the public calls. The
// service publishes its record after the first mount attempt, so the answers show how that attempt
// ended.
Boot boot(const std::string& image) {
    Boot b;
    b.result = run_storage(image, [&](Storage* storage) {
        b.bkp = storage_sd_status(storage, "/bkp");
        b.ext = storage_sd_status(storage, "/ext");
        storage_common_fs_info(storage, "/bkp", nullptr, nullptr, &b.bkp_read_only);
    });
    return b;
}

// The limit is tried from both sides. Too big a backup volume is mounted, measured and unmounted
// again, and storage_mount_volumes returns before it reaches the external one, which is why /ext
// is not ready either, although its file system is intact.
TEST(StorageBoot, BackupOfAnOlderLayoutKeepsBothVolumesUnmounted) {
    // 1064960 sectors of 512 bytes are 520 MiB, over the limit of 513 MiB.
    Boot big = boot(mbr_image("big.img", 1064960, 2097152));
    ASSERT_TRUE(big.result.finished) << big.result.log;
    EXPECT_EQ(big.bkp, FSE_NOT_READY);
    EXPECT_EQ(big.ext, FSE_NOT_READY);
    // The size in the message is the file system's own total, a little below the 520 MiB of the
    // partition, so only its first digits are compared. As nothing under 513 MiB is refused, "51"
    // stands for 513 to 519 here.
    EXPECT_NE(big.result.log.find("Backup partition is too big, probably old partition table, size: 51"),
        std::string::npos)
        << big.result.log;

    // 1048576 sectors are 512 MiB, just under the limit, so the same layout now mounts in full.
    Boot fits = boot(mbr_image("fits.img", 1048576, 2097152));
    ASSERT_TRUE(fits.result.finished) << fits.result.log;
    EXPECT_EQ(fits.bkp, FSE_OK);
    EXPECT_EQ(fits.ext, FSE_OK);
    EXPECT_TRUE(fits.bkp_read_only);
}

TEST(StorageBoot, ACardWithDataButNoVolumeIsLeftAlone) {
    std::string image = make_image("garbage.img", false);
    std::string out;
    // conv=notrunc keeps the image at its full size while the text replaces its first 21 bytes. A
    // first sector that is not blank must keep storage_first_boot from partitioning.
    ASSERT_EQ(shell("printf 'not a partition table' | dd of=" + quote(image) + " conv=notrunc status=none", &out), 0);
    Boot b = boot(image);
    ASSERT_TRUE(b.result.finished) << b.result.log;
    EXPECT_EQ(b.bkp, FSE_NOT_READY);
    EXPECT_EQ(b.ext, FSE_NOT_READY);
    EXPECT_NE(b.result.log.find("[Storage] \x1b[0mBackup mount failed: not ready"), std::string::npos) << b.result.log;
    EXPECT_EQ(b.result.log.find("Blank eMMC"), std::string::npos);
    // Reads the same 21 bytes back: the log alone would not prove that the owner's data was left
    // untouched.
    ASSERT_EQ(shell("head -c 21 " + quote(image), &out), 0);
    EXPECT_EQ(out, "not a partition table");
}

TEST(StorageBoot, DamagedExternalVolumeStillMountsTheBackup) {
    std::string image = make_image("ext_damaged.img");
    uint64_t start = 0, count = 0;
    ASSERT_TRUE(partition(image, 1, &start, &count));
    std::string out;
    // Zeroes the first 32 sectors of the external partition. That covers the main and backup boot
    // regions of exFAT (24 sectors together) as well as the spare boot sector FAT32 usually keeps
    // at sector 6, so neither copy can rescue the mount. The partition table in sector 0 stays as
    // it was.
    ASSERT_EQ(shell("dd if=/dev/zero of=" + quote(image) + " bs=512 count=32 seek=" + std::to_string(start) +
                        " conv=notrunc status=none",
                  &out),
        0);
    Boot b = boot(image);
    ASSERT_TRUE(b.result.finished) << b.result.log;
    EXPECT_EQ(b.bkp, FSE_OK);
    EXPECT_TRUE(b.bkp_read_only);
    // Had the card been laid out afresh, /ext would be mounted here; its failure also shows that
    // one damaged volume does not bring on a new format.
    EXPECT_EQ(b.ext, FSE_NOT_READY);
    EXPECT_NE(b.result.log.find("External mount failed: not ready"), std::string::npos) << b.result.log;
}

// When storage_ext_init_bsp fails, no mount is tried and both volumes keep the status they got at
// allocation. The record is published all the same, so requests are answered with an error instead
// of leaving the callers waiting.
TEST(StorageBoot, WithoutACardNothingIsMountedAndEveryRequestIsNotReady) {
    std::string image = make_image("nocard.img");
    host_emmc_set_fault(HostEmmcFaultNoCard, 0);
    // These start as FSE_OK, so a request that was never made fails the checks below.
    FS_Error stat = FSE_OK, open = FSE_OK, format = FSE_OK;
    HalTestDataDir board_dir;
    TizoTestResult r = tizo_test_run([&] {
        hal_test_board_up();
        tizo_hal_rtc_init();
        TizoThread* thread = tizo_thread_alloc_service(STORAGE_THREAD_NAME, 8192, storage_srv, nullptr);
        tizo_thread_start(thread);
        Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
        tizo_test_heap_mark();
        stat = storage_common_stat(storage, "/ext/x", nullptr);
        File* file = storage_file_alloc(storage);
        storage_file_open(file, "/bkp/x", FSAM_READ, FSOM_OPEN_EXISTING);
        open = storage_file_get_error(file);
        storage_file_free(file);
        format = storage_sd_format(storage, "/ext");
    });
    // The fault outlives the run, so it is cleared before the first ASSERT, which would leave the
    // function and hand the missing card to the next test.
    host_emmc_set_fault(HostEmmcFaultNone, 0);
    ASSERT_TRUE(r.finished) << r.log;
    EXPECT_EQ(stat, FSE_NOT_READY);
    EXPECT_EQ(open, FSE_NOT_READY);
    // Only success is ruled out: which error a format without a card gives is left open.
    EXPECT_NE(format, FSE_OK);
    EXPECT_NE(r.log.find("[E][Storage] \x1b[0mStorage bsp init failed: 1"), std::string::npos) << r.log;
}

/* A boot whose medium fails for good from data transfer `after` on, as a power cut would; body
 * (if any) runs with the service once it is up. *transfers gets the number of transfers. */
TizoTestResult boot_failing_after(const std::string& image, uint64_t after, uint64_t* transfers,
    const std::function<void(Storage*)>& body = {}) {
    host_emmc_set_fault(HostEmmcFaultNone, 0);
    EXPECT_TRUE(host_emmc_open(image.c_str(), kSectors));
    HalTestDataDir board_dir;
    // The transfer counter is not reset between boots, so the number for this one is taken as a
    // difference.
    const uint64_t start = host_emmc_transfer_count();
    TizoTestResult r = tizo_test_run([&] {
        hal_test_board_up();
        tizo_hal_rtc_init();
        // Armed after the board and the clock are up but before the service thread exists, so that
        // the whole start-up of the service, beginning with its first look at the card, runs under
        // the fault.
        host_emmc_set_fault_after(HostEmmcFaultTransferError, (uint32_t)after, 0);
        TizoThread* thread = tizo_thread_alloc_service(STORAGE_THREAD_NAME, 8192, storage_srv, nullptr);
        tizo_thread_start(thread);
        // The service creates its record after storage_app_alloc has returned, so body meets the
        // volumes as the first mount attempt left them.
        Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
        if(body) body(storage);
        tizo_record_close(RECORD_STORAGE);
        tizo_test_heap_mark();
    });
    // Clearing the fault and closing the image here lets the caller boot the same image again on a
    // healthy medium.
    host_emmc_set_fault(HostEmmcFaultNone, 0);
    host_emmc_close();
    if(transfers) *transfers = host_emmc_transfer_count() - start;
    return r;
}

/* The same as a power cut: the number of transfers the boot made. */
uint64_t boot_cut_after(const std::string& image, uint64_t after) {
    uint64_t transfers = 0;
    TizoTestResult r = boot_failing_after(image, after, &transfers);
    EXPECT_TRUE(r.finished) << r.log;
    return transfers;
}

TEST(StorageBoot, AFirstLayoutCutOffAnywhereIsMadeAgainAtTheNextBoot) {
    const std::string probe = make_image("layout_probe.img", false);
    // UINT32_MAX is a limit the boot does not reach, so this run is a complete first boot and
    // gives the length over which the cuts are spread.
    const uint64_t total = boot_cut_after(probe, UINT32_MAX);
    ASSERT_GT(total, 20u);
    /* Cuts spread over the whole first boot: in the partition table, in either volume's
     * format, and after it. */
    for(uint64_t step = 0; step < 24; step++) {
        // The 24 steps divide the boot evenly, and step % 3 shifts them by 0 to 2 transfers so
        // that they do not all fall on multiples of the same distance. With a total of 240, step 5
        // cuts at 50 + 2 = 52 and step 23 at 230 + 2 = 232; step 0 fails the very first transfer.
        const uint64_t cut = step * total / 24 + (step % 3);
        SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(total) + " transfers");
        const std::string image = make_image("layout_cut.img", false);
        boot_cut_after(image, cut);
        // Depending on the cut, this boot finds a blank card, a partition table without volumes,
        // or a finished layout. Whichever it is, both volumes must end up mounted.
        Boot b = boot(image);
        ASSERT_TRUE(b.result.finished) << b.result.log;
        EXPECT_EQ(b.bkp, FSE_OK) << b.result.log;
        EXPECT_EQ(b.ext, FSE_OK) << b.result.log;
        EXPECT_TRUE(b.bkp_read_only);
        // EXPECT does not end the loop, so it is left at the first bad cut, which keeps the output
        // to a single log.
        if(HasFailure()) break;
    }
}

TEST(StorageBoot, APartitionTableWithoutVolumesIsLaidOutAgain) {
    /* Our partitions, written by a first boot that got no further. */
    const std::string image = make_image("table_only.img", false);
    const std::string formatted = make_image("table_source.img");
    std::string out;
    // count=1 copies sector 0 alone: the blank image gets a valid partition table, with nothing
    // formatted in the places it points to.
    ASSERT_EQ(shell("dd if=" + quote(formatted) + " of=" + quote(image) + " bs=512 count=1 conv=notrunc status=none", &out), 0)
        << out;
    Boot b = boot(image);
    ASSERT_TRUE(b.result.finished) << b.result.log;
    EXPECT_EQ(b.bkp, FSE_OK);
    EXPECT_EQ(b.ext, FSE_OK);
    EXPECT_NE(b.result.log.find("eMMC layout was not finished, creating partitions and filesystems again..."),
        std::string::npos)
        << b.result.log;
    /* An external volume with files is never laid out again, whatever the backup holds. */
    const std::string used = make_image("used.img");
    TizoTestResult r = run_storage(used, [](Storage* storage) { ASSERT_TRUE(write_text(storage, "/ext/keep", "me")); });
    ASSERT_TRUE(r.finished) << r.log;
    // The image is closed before dd changes it from outside.
    host_emmc_close();
    uint64_t start = 0, count = 0;
    ASSERT_TRUE(partition(used, 0, &start, &count));
    // Now only the backup volume is wiped. The external one still holds a file system, so
    // storage_ext_card_layout must report the card as in use.
    ASSERT_EQ(shell("dd if=/dev/zero of=" + quote(used) + " bs=512 count=32 seek=" + std::to_string(start) +
                        " conv=notrunc status=none",
                  &out),
        0);
    Boot kept = boot(used);
    ASSERT_TRUE(kept.result.finished) << kept.result.log;
    EXPECT_EQ(kept.bkp, FSE_NOT_READY);
    // Both layout messages, the one for a blank card and the one for an unfinished layout, contain
    // these words, so one search rules out either.
    EXPECT_EQ(kept.result.log.find("creating partitions"), std::string::npos) << kept.result.log;
}

TEST(StorageBoot, AssetsMissingAfterACutAreCopiedAgainAtBoot) {
    HalTestDataDir assets;
    std::string out;
    // The font is random data, so a copy that is cut short or has blocks out of place cannot
    // compare equal to it.
    ASSERT_EQ(shell("mkdir -p " + quote(assets.path() + "/fonts") + " && head -c 50000 /dev/urandom > " +
                        quote(assets.path() + "/fonts/big.font") + " && printf small > " + quote(assets.path() + "/a.txt"),
                  &out),
        0)
        << out;
    host_board_set_assets_dir(assets.path().c_str());
    std::string expected;
    ASSERT_EQ(shell("cat " + quote(assets.path() + "/fonts/big.font"), &expected), 0);
    const uint64_t total = boot_cut_after(make_image("assets_probe.img", false), UINT32_MAX);
    /* The first boot is cut at each of its last transfers, where it copies the assets. */
    bool restored = false;
    for(uint64_t back = 1; back <= 16 && !HasFailure(); back++) {
        SCOPED_TRACE("cut " + std::to_string(back) + " transfers before the end");
        const std::string image = make_image("assets.img", false);
        // back = 1 loses just the last transfer of the first boot, back = 16 the last sixteen.
        boot_cut_after(image, total - back);
        std::string big, small;
        // The second boot runs without a fault. When it finds the layout finished, it does not
        // format, and storage_port_seed_assets is asked only for what is missing.
        TizoTestResult r = run_storage(image, [&](Storage* storage) {
            big = read_text(storage, "/ext/fonts/big.font");
            small = read_text(storage, "/ext/a.txt");
            // An asset that was half written under its temporary name must be gone as well, not
            // merely joined by the complete file.
            EXPECT_FALSE(storage_common_exists(storage, "/ext/fonts/big.font.~asset"));
            EXPECT_FALSE(storage_common_exists(storage, "/ext/a.txt.~asset"));
        });
        host_emmc_close();
        ASSERT_TRUE(r.finished) << r.log;
        EXPECT_EQ(big, expected);
        EXPECT_EQ(small, "small");
        // Not every cut costs an asset: a late one may fall after both files are complete. When
        // one was restored, the summary line of storage_mount_external must appear too, which it
        // logs only for a card it did not just format.
        if(r.log.find("Restored missing asset \"/ext/") != std::string::npos) {
            restored = true;
            EXPECT_NE(r.log.find("missing assets"), std::string::npos) << r.log;
        }
    }
    host_board_set_assets_dir("");
    // Without this the loop could pass although none of its cuts had hit the copying.
    EXPECT_TRUE(restored);
}

TEST(StorageBoot, ACardThatRefusesTheAssetsIsAFailedVolume) {
    /* A host whose disk fills up once the layout is made refuses every later write to the image:
     * the copy stops at the first refused asset, and the external volume is not served as if it
     * were whole, so that the supervisor reports it as a failed card. */
    const uint64_t layout = boot_cut_after(make_image("refusing_probe.img", false), UINT32_MAX);
    HalTestDataDir assets;
    std::string out;
    // Two files are needed: with only one, stopping at the first refusal would look the same as
    // trying them all.
    ASSERT_EQ(shell("mkdir -p " + quote(assets.path() + "/fonts") + " && head -c 50000 /dev/urandom > " +
                        quote(assets.path() + "/fonts/a.font") + " && cp " + quote(assets.path() + "/fonts/a.font") +
                        " " + quote(assets.path() + "/fonts/b.font"),
                  &out),
        0)
        << out;
    host_board_set_assets_dir(assets.path().c_str());
    // Each value starts as something other than what is expected below.
    FS_Error bkp = FSE_INTERNAL, ext = FSE_OK, stat = FSE_OK;
    TizoTestResult r = boot_failing_after(make_image("refusing.img", false), layout, nullptr, [&](Storage* storage) {
        bkp = storage_sd_status(storage, "/bkp");
        ext = storage_sd_status(storage, "/ext");
        stat = storage_common_stat(storage, "/ext/fonts", nullptr);
    });
    host_board_set_assets_dir("");
    ASSERT_TRUE(r.finished) << r.log;
    EXPECT_EQ(bkp, FSE_OK);
    // storage_volume_failed unmounts the volume and marks it as not accessible. The status call
    // reports that as an internal error, while a request for a path on it gets "not ready". The
    // backup volume was finished earlier and stays in use.
    EXPECT_EQ(ext, FSE_INTERNAL);
    EXPECT_EQ(stat, FSE_NOT_READY);
    EXPECT_NE(r.log.find("Assets could not be copied"), std::string::npos) << r.log;
    size_t refused = 0;
    // Counts each "Failed to " in the whole log. A failed format logs the same words, so a count
    // of one also depends on the layout having gone through.
    for(size_t at = r.log.find("Failed to "); at != std::string::npos; at = r.log.find("Failed to ", at + 1)) refused++;
    EXPECT_EQ(refused, 1u) << r.log;
}

TEST(StorageBoot, AFirstBootLaysTheFactoryResourcesOnTheBackupVolume) {
    HalTestDataDir build;
    std::string out;
    // Only the assets folder is handed to the board below; the backup volume's files are expected
    // to be picked up from bkp_assets beside it.
    ASSERT_EQ(shell("mkdir -p " + quote(build.path() + "/assets") + " " + quote(build.path() + "/bkp_assets/recovery") +
                        " && printf ext > " + quote(build.path() + "/assets/a.txt") + " && printf bkp > " +
                        quote(build.path() + "/bkp_assets/recovery/screen.anim"),
                  &out),
        0)
        << out;
    host_board_set_assets_dir((build.path() + "/assets").c_str());
    const std::string image = make_image("factory.img", false);
    std::string bkp, ext;
    TizoTestResult first = run_storage(image, [&](Storage* storage) {
        bkp = read_text(storage, "/bkp/recovery/screen.anim");
        ext = read_text(storage, "/ext/a.txt");
        /* The backup volume stays read-only for the system. */
        EXPECT_FALSE(write_text(storage, "/bkp/recovery/other.anim", "x"));
    });
    host_emmc_close();
    ASSERT_TRUE(first.finished) << first.log;
    EXPECT_EQ(bkp, "bkp");
    EXPECT_EQ(ext, "ext");
    /* Later boots leave the backup volume alone. */
    ASSERT_EQ(shell("printf changed > " + quote(build.path() + "/bkp_assets/recovery/later.anim"), &out), 0) << out;
    // Starts as true so that a second boot that never ran its body cannot pass.
    bool later = true;
    // The card is already laid out, so storage_first_boot returns false and the step that seeds
    // the backup volume is skipped. The file added since must therefore not appear.
    TizoTestResult second = run_storage(image, [&](Storage* storage) {
        later = storage_common_exists(storage, "/bkp/recovery/later.anim");
    });
    host_emmc_close();
    host_board_set_assets_dir("");
    ASSERT_TRUE(second.finished) << second.log;
    EXPECT_FALSE(later);
}

} // namespace

/* A card that fails through the start-up and answers again ten seconds later: the volumes are
 * mounted by themselves, the supervisor hears of it, and files are written and read as ever. */
TEST(StorageBoot, ACardThatFailsAtStartIsMountedOnceItAnswersAgain) {
    std::string image = make_image("late.img");
    host_board_fault_set("emmc_transfer_error", true);
    FS_Error at_start = FSE_OK;
    FS_Error after_fault[2] = {FSE_INTERNAL, FSE_INTERNAL};
    uint32_t mounted_after = 0;
    int mount_events = 0;
    std::string text;
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        // The subscription comes after the start-up attempt, so only an event from a later retry
        // is counted.
        TizoPubSubSubscription* sub = tizo_pubsub_subscribe(
            storage_get_pubsub(storage),
            [](const void* message, void* context) {
                if(static_cast<const StorageEvent*>(message)->type == StorageEventTypeCardMount) {
                    ++*static_cast<int*>(context);
                }
            },
            &mount_events);
        at_start = storage_sd_status(storage, "/ext");
        // The waits between tries double from one second: leaving out the time the tries take,
        // they come 1, 3 and 7 seconds after the failure, all within the fault. The next is due at
        // 15 seconds, about five after the card answers again.
        tizo_delay_ms(10000);
        host_board_fault_set("emmc_transfer_error", false);
        const uint32_t fault_end = tizo_get_tick();
        // The unsigned difference stays right when the tick counter wraps. Two minutes is far
        // above the longest wait between tries, so the loop ends even if the card never returns.
        while(storage_sd_status(storage, "/ext") != FSE_OK && tizo_get_tick() - fault_end < 120000) {
            tizo_delay_ms(100);
        }
        mounted_after = tizo_get_tick() - fault_end;
        after_fault[0] = storage_sd_status(storage, "/bkp");
        after_fault[1] = storage_sd_status(storage, "/ext");
        write_text(storage, "/ext/after.txt", "the card is back");
        text = read_text(storage, "/ext/after.txt");
        tizo_pubsub_unsubscribe(storage_get_pubsub(storage), sub);
    });
    // Set again here in case the body stopped before it reached its own call.
    host_board_fault_set("emmc_transfer_error", false);
    ASSERT_TRUE(r.finished) << r.log;
    EXPECT_EQ(at_start, FSE_NOT_READY);
    EXPECT_EQ(after_fault[0], FSE_OK) << r.log;
    EXPECT_EQ(after_fault[1], FSE_OK) << r.log;
    /* The tries come at most half a minute apart. */
    EXPECT_LE(mounted_after, 31000u) << r.log;
    // Two volumes came back but one event is expected: storage_retry_mount publishes once for a
    // recovery, after it has tried both.
    EXPECT_EQ(mount_events, 1) << r.log;
    EXPECT_EQ(text, "the card is back");
    EXPECT_NE(r.log.find("[Storage] \x1b[0mStorage mounted after an earlier failure"), std::string::npos) << r.log;
}
