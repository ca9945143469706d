/* The volumes the storage service makes and writes, checked by independent tools: fsck.exfat and
 * fsck.fat find them sound, and mtools reads what the service wrote and writes what it reads. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <exfat_allocation.h>
#include <host_emmc.h>
#include <storage_i.h>

#include "storage_test_support.h"

using namespace storage_test;

namespace {

// Copies one partition out of the image into a file of its own, since the fsck tools are given a
// bare volume here. The output path depends only on image and index, so a second call for the same
// partition returns the same path: finish checking one copy before taking the next.
std::string volume_image(const std::string& image, int index) {
    uint64_t start = 0, count = 0;
    EXPECT_TRUE(partition(image, index, &start, &count));
    std::string out = image + ".p" + std::to_string(index);
    extract(image, start, count, out);
    return out;
}

// Builds a command line without running it. mtools takes the volume's place as a byte offset after
// "@@", so the start sector is multiplied by 512: sector 2048 becomes "@@1048576". The UTF-8
// locale is needed for the accented file name. args goes in as it stands, so callers quote any
// path holding spaces.
std::string mtools(const std::string& tool, const std::string& image, int index, const std::string& args) {
    uint64_t start = 0, count = 0;
    EXPECT_TRUE(partition(image, index, &start, &count));
    return "MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 " + tool + " -i " + quote(image + "@@" + std::to_string(start * 512)) +
           " " + args;
}

std::string pattern(size_t size) {
    std::string s(size, 0);
    // Bytes 0 to 4 are a, h, o, v, c. The i / 251 term shifts the sequence by one letter every 251
    // bytes, so it repeats after 26 * 251 = 6526 bytes instead of 26, and a 512-byte sector stored
    // in its neighbour's place shows up in a comparison.
    for(size_t i = 0; i < size; i++) s[i] = (char)('a' + (i * 7 + i / 251) % 26);
    return s;
}

// A failed ASSERT here returns from this helper only; the calling test carries on, marked as
// failed. The tests further down read these names and texts back, so change them together.
void write_sample(Storage* storage, const std::string& root) {
    ASSERT_EQ(storage_common_mkdir(storage, (root + "/apps_data").c_str()), FSE_OK);
    ASSERT_EQ(storage_common_mkdir(storage, (root + "/apps_data/A folder with a long name").c_str()), FSE_OK);
    ASSERT_TRUE(write_text(storage, (root + "/apps_data/A folder with a long name/settings.json").c_str(), "{\"version\":1}"));
    ASSERT_TRUE(write_text(storage, (root + "/big.bin").c_str(), pattern(1 << 20)));
    ASSERT_TRUE(write_text(storage, (root + "/Ünïcödé naïve.txt").c_str(), "utf-8"));
    // Each name needs several directory entries (on FAT, "file number 10.dat" takes two long-name
    // entries and a short one, 96 bytes), so forty files push the folder well past one sector.
    for(int i = 0; i < 40; i++) {
        std::string name = root + "/apps_data/file number " + std::to_string(i) + ".dat";
        ASSERT_TRUE(write_text(storage, name.c_str(), std::to_string(i)));
    }
    // Leaves a gap in the middle of the folder's entries, which the checkers and mdir must cope
    // with.
    ASSERT_TRUE(storage_simply_remove(storage, (root + "/apps_data/file number 7.dat").c_str()));
}

TEST(StoragePeers, FirstBootVolumesPassFsckExfatAfterWrites) {
    std::string image = make_image("exfat.img", false);
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        write_sample(storage, "/ext");
        // The backup volume refuses writes until this is lifted.
        storage_backup_set_readonly(storage, false);
        write_sample(storage, "/bkp");
    });
    ASSERT_TRUE(r.finished) << r.log;
    for(int index : {0, 1}) {
        std::string out;
        const std::string volume = volume_image(image, index);
        EXPECT_EQ(shell("fsck.exfat -n " + quote(volume), &out), 0) << out;
        // The cross-check answers with a description of what it found, so an empty string means
        // the allocation agrees.
        EXPECT_EQ(exfat_check::allocation_problems(volume), "") << index;
    }
}

/* Writes cut off by a power loss leave clusters no file owns: the next mount gives them back,
 * so the volume passes its checkers again (on exFAT the allocation cross-check, which
 * fsck.exfat does not make). */
TEST(StoragePeers, SpaceLostToACutIsReclaimedAtTheNextMount) {
    for(bool fat32 : {true, false}) {
        SCOPED_TRACE(fat32 ? "FAT32" : "exFAT");
        std::string image = make_image("cut.img");
        TizoTestResult r = run_storage(image, [&](Storage* storage) {
            // Without the format the volume stays as first boot made it, which is exFAT, so the
            // two rounds cover both file systems.
            if(fat32) {
                ASSERT_EQ(storage_sd_format(storage, "/ext"), FSE_OK);
            }
            ASSERT_TRUE(write_text(storage, "/ext/kept.txt", "kept"));
            File* file = storage_file_alloc(storage);
            ASSERT_TRUE(storage_file_open(file, "/ext/cut.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS));
            const std::string data = pattern(300000);
            ASSERT_EQ(storage_file_write(file, data.data(), data.size()), data.size());
            /* Another file's close puts the allocation of both on the medium; power goes before
             * the first file's entry learns of its clusters. */
            ASSERT_TRUE(write_text(storage, "/ext/other.txt", "other"));
            // Has to come after other.txt is closed and before cut.bin is: earlier, the allocation
            // would not reach the medium and nothing would leak; later, cut.bin's entry would be
            // complete.
            host_emmc_set_fault(HostEmmcFaultTransferError, 0);
            storage_file_close(file);
            storage_file_free(file);
        });
        // Cleared before the ASSERT below, so that a failure there cannot leave the fault set for
        // later tests.
        host_emmc_set_fault(HostEmmcFaultNone, 0);
        ASSERT_TRUE(r.finished) << r.log;
        host_emmc_close();
        std::string out;
        const std::string before = volume_image(image, 1);
        if(fat32) {
            // Proves the setup really lost space. If the volume were sound already, the checks
            // after the second mount would pass without any reclaiming.
            EXPECT_NE(shell("fsck.fat -n " + quote(before), &out), 0) << "the cut leaked nothing:\n" << out;
        } else {
            EXPECT_NE(exfat_check::allocation_problems(before), "") << "the cut leaked nothing";
        }
        // This run exists for its mount, which does the reclaiming; reading kept.txt shows that
        // clusters with an owner were left alone.
        r = run_storage(image, [&](Storage* storage) { EXPECT_EQ(read_text(storage, "/ext/kept.txt"), "kept"); });
        ASSERT_TRUE(r.finished) << r.log;
        host_emmc_close();
        // Ties the repair to the service's own mount, not merely to a volume that happens to check
        // out.
        EXPECT_NE(r.log.find("Reclaimed "), std::string::npos) << r.log;
        const std::string after = volume_image(image, 1);
        EXPECT_EQ(shell(std::string(fat32 ? "fsck.fat -n " : "fsck.exfat -n ") + quote(after), &out), 0) << out;
        if(!fat32) {
            EXPECT_EQ(exfat_check::allocation_problems(after), "");
        }
    }
}

// Goes both ways: the service formats and writes, mtools reads; then mtools writes and a second
// run of the service reads.
TEST(StoragePeers, FatVolumesAreReadAndWrittenByMtools) {
    std::string image = make_image("fat.img");
    SDInfo ext = {}, bkp = {};
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        storage_backup_set_readonly(storage, false);
        ASSERT_EQ(storage_sd_format(storage, "/ext"), FSE_OK);
        ASSERT_EQ(storage_sd_format(storage, "/bkp"), FSE_OK);
        storage_sd_info(storage, "/ext", &ext);
        storage_sd_info(storage, "/bkp", &bkp);
        write_sample(storage, "/ext");
        write_sample(storage, "/bkp");
    });
    ASSERT_TRUE(r.finished) << r.log;
    // The same format call gives FAT32 on /ext and FAT16 on /bkp, so the checks below cover both
    // kinds. Partition 1 is /ext and partition 0 is /bkp.
    EXPECT_EQ(ext.fs_type, FST_FAT32);
    EXPECT_EQ(bkp.fs_type, FST_FAT16);
    for(int index : {0, 1}) {
        std::string out;
        EXPECT_EQ(shell("fsck.fat -n " + quote(volume_image(image, index)), &out), 0) << out;
    }
    std::string out;
    ASSERT_EQ(shell(mtools("mtype", image, 1, quote("::/apps_data/A folder with a long name/settings.json")), &out), 0)
        << out;
    EXPECT_EQ(out, "{\"version\":1}");
    std::string big;
    ASSERT_EQ(shell(mtools("mtype", image, 0, quote("::/big.bin")), &big), 0);
    EXPECT_EQ(big.size(), 1u << 20);
    EXPECT_EQ(big, pattern(1 << 20));
    ASSERT_EQ(shell(mtools("mtype", image, 1, quote("::/Ünïcödé naïve.txt")), &out), 0) << out;
    EXPECT_EQ(out, "utf-8");
    ASSERT_EQ(shell(mtools("mdir", image, 1, "-b ::/apps_data"), &out), 0) << out;
    EXPECT_NE(out.find("file number 39.dat"), std::string::npos) << out;
    // The space before the 7 keeps "file number 17.dat" and its like from matching, so only the
    // removed file could be found.
    EXPECT_EQ(out.find("file number 7.dat"), std::string::npos) << out;

    /* What mtools puts on the volume, the service reads. */
    std::string local = temp_dir() + "/from mtools.txt";
    // printf adds no newline, so the text read back must match exactly.
    ASSERT_EQ(shell("printf 'written by mtools' > " + quote(local)), 0);
    ASSERT_EQ(shell(mtools("mmd", image, 1, quote("::/Made By Peer"))), 0);
    ASSERT_EQ(shell(mtools("mcopy", image, 1, quote(local) + " " + quote("::/Made By Peer/from mtools.txt")), &out), 0)
        << out;
    std::string text;
    r = run_storage(image, [&](Storage* storage) {
        // The case differs on purpose from the names mtools created, as lookups on FAT ignore
        // case.
        text = read_text(storage, "/ext/made by peer/FROM MTOOLS.TXT");
        // A file from the first run must still be intact after mtools has changed the folder tree
        // and the allocation.
        EXPECT_EQ(read_text(storage, "/ext/apps_data/file number 3.dat"), "3");
    });
    ASSERT_TRUE(r.finished) << r.log;
    EXPECT_EQ(text, "written by mtools");
}

} // namespace
