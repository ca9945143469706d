/*
 * Checks what a FAT or exFAT volume keeps when its writes stop partway. An uncut run first counts
 * the sectors an operation writes; the operation is then repeated on a freshly formatted image
 * with a smaller budget, the limit is lifted, and the volume is mounted again and compared with
 * what the completed calls promised. This needs repeats that write the same sectors, so data,
 * sizes and choices come from fixed seeds. The fixture's one disk and one FATFS serve all steps,
 * and the checkers read the image only while it is unmounted.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "fat_durability.h"
#include "fat_fixture.h"

namespace fat_test {
namespace {

/* A fixed sequence of creates, overwrites, renames, removals and synced appends to a log. It
 * stops at the first failing call and keeps what every completed call promised. */
struct Workload {
    // Contents by name, for files whose last call succeeded. A name is in synced or in removed, or
    // in neither while a call on it is under way, since a cut may then leave either state.
    std::map<std::string, std::vector<uint8_t>> synced;
    std::set<std::string> removed;
    // The records f_write accepted; log_synced is the length at the last successful f_sync. They
    // differ by at most one record, because run stops when a sync fails.
    std::vector<uint8_t> log;
    size_t log_synced = 0;

    // The constant seed makes a cut run repeat the calls and data of the full run up to its
    // failure. An early return leaves lf unclosed, and the caller unmounts right after.
    void run() {
        std::mt19937 rng(77);
        if(f_mkdir("0:/d") != FR_OK) return;
        FIL lf;
        if(f_open(&lf, "0:/log.txt", FA_WRITE | FA_OPEN_APPEND) != FR_OK) return;
        for(int i = 0; i < 40; i++) {
            if(!step(i, rng)) return;
            std::vector<uint8_t> rec = pattern(1 + rng() % 700, 5000 + i);
            UINT bw;
            if(f_write(&lf, rec.data(), UINT(rec.size()), &bw) != FR_OK || bw != rec.size()) return;
            // Recorded before the sync: a sync that fails may still have put the new length on
            // disk, so verify accepts a log longer than log_synced but not longer than this.
            log.insert(log.end(), rec.begin(), rec.end());
            if(f_sync(&lf) != FR_OK) return;
            log_synced = log.size();
        }
        f_close(&lf);
    }

    // Of the ten values of op, 0 to 4 create, 5 and 6 remove, 7 and 8 overwrite and 9 renames.
    // With no file to act on, it creates whatever op says.
    bool step(int i, std::mt19937& rng) {
        unsigned op = rng() % 10;
        if(synced.empty() || op < 5) {
            // i is used once per run, so the name is new and FA_CREATE_NEW can succeed: step 3
            // makes "0:/d/file number 3", step 4 "0:/file number 4".
            std::string name = std::string(i % 2 ? "0:/d/" : "0:/") + "file number " + std::to_string(i);
            return write(name, pattern(rng() % 12000, i), FA_WRITE | FA_CREATE_NEW, rng);
        }
        auto victim = synced.begin();
        std::advance(victim, rng() % synced.size());
        std::string name = victim->first;
        std::vector<uint8_t> data = victim->second;
        // Dropped before the call, not after: if the call is cut, neither the old nor the new
        // state is promised and verify must not look for the name. Name and data are copied first
        // because erase invalidates the iterator.
        synced.erase(victim);
        if(op < 7) {
            if(f_unlink(name.c_str()) != FR_OK) return false;
            removed.insert(name);
            return true;
        }
        // Creates use seeds 0 to 39 and overwrites 100 to 139, so old contents left under the name
        // show as a mismatch.
        if(op < 9) return write(name, pattern(rng() % 12000, 100 + i), FA_WRITE | FA_CREATE_ALWAYS, rng);
        std::string to = name + " renamed";
        if(f_rename(name.c_str(), to.c_str()) != FR_OK) return false;
        // The new name needs no erase from removed: each number is created once and a rename only
        // lengthens the name, so the target has not existed before.
        removed.insert(name);
        synced[to] = data;
        return true;
    }

    // Writes pieces of 1 to 3000 bytes, so calls end at odd places within sectors. Empty data
    // skips the loop and leaves an empty file. The promise is recorded only once f_close has
    // succeeded.
    bool write(const std::string& name, const std::vector<uint8_t>& data, BYTE mode, std::mt19937& rng) {
        FIL f;
        if(f_open(&f, name.c_str(), mode) != FR_OK) return false;
        for(size_t pos = 0; pos < data.size();) {
            UINT n = UINT(std::min<size_t>(1 + rng() % 3000, data.size() - pos)), bw;
            if(f_write(&f, &data[pos], n, &bw) != FR_OK || bw != n) return false;
            pos += n;
        }
        if(f_close(&f) != FR_OK) return false;
        removed.erase(name);
        synced[name] = data;
        return true;
    }
};

// run_workload makes a fresh disk and leaves it unmounted with the limit lifted. verify and
// reclaim_and_check each mount it and, when they run to their end, unmount it again, so one can
// follow the other.
class FatPowerCut : public ::testing::TestWithParam<Kind> {
protected:
    /* A fresh volume with writes cut after budget sectors; returns the sectors the workload
     * wrote. */
    uint64_t run_workload(int64_t budget, Workload* w) {
        const KindInfo& k = kind_info(GetParam());
        // The old disk has to go first: with the assignment alone, the new ImageDisk would be
        // built while the old one still held its drive slot.
        disk_.reset();
        disk_ = std::make_unique<ImageDisk>(temp_path(std::string("cut_") + k.name + ".img"), k.sectors);
        MKFS_PARM opt = {k.fmt, 0, 0, 0, 0};
        EXPECT_EQ(f_mkfs("0:", &opt, nullptr, 0), FR_OK);
        EXPECT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
        // Counted from here, so formatting and mounting are outside both the budget and the total.
        uint64_t base = disk_->sectors_written();
        disk_->cut_after(budget);
        w->run();
        // Unmounted while the limit still holds, so nothing written here gets past the cut.
        // Lifting the limit afterwards does not reset was_cut.
        f_unmount("0:");
        disk_->cut_after(-1);
        return disk_->sectors_written() - base;
    }

    void verify(const Workload& w) {
        ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
        for(const auto& [name, data] : w.synced) {
            std::vector<uint8_t> back;
            ASSERT_EQ(read_file(name, &back), FR_OK) << name;
            ASSERT_EQ(back, data) << name;
        }
        for(const std::string& name : w.removed) {
            EXPECT_EQ(f_stat(name.c_str(), nullptr), FR_NO_FILE) << name;
        }
        std::vector<uint8_t> log;
        // Before the first successful sync the log may not exist, so it is not opened.
        if(w.log_synced) {
            ASSERT_EQ(read_file("0:/log.txt", &log), FR_OK);
            ASSERT_GE(log.size(), w.log_synced);
            ASSERT_LE(log.size(), w.log.size());
            ASSERT_TRUE(std::equal(log.begin(), log.end(), w.log.begin()));
        }
        /* Space the volume reports free must really be free: new data over more than the workload
         * ever held must leave every synced file as it was. */
        DWORD n;
        FATFS* fs;
        ASSERT_EQ(f_getfree("0:", &n, &fs), FR_OK);
        // Three quarters of the free space, at most 1 MiB: 2000 free clusters of one sector are
        // 1,024,000 bytes and give 768,000; 1000 clusters of eight sectors would give 3,072,000
        // and are capped at 1,048,576.
        const size_t room = size_t(n) * fs->csize * 512 * 3 / 4;
        const std::vector<uint8_t> filler = pattern(std::min<size_t>(room, 1 << 20), 99);
        ASSERT_EQ(write_file("0:/after the cut.bin", filler), FR_OK);
        for(const auto& [name, data] : w.synced) {
            std::vector<uint8_t> back;
            ASSERT_EQ(read_file(name, &back), FR_OK) << name;
            ASSERT_EQ(back, data) << name;
        }
        std::vector<uint8_t> back;
        ASSERT_EQ(read_file("0:/after the cut.bin", &back), FR_OK);
        ASSERT_EQ(back, filler);
        f_unmount("0:");
    }

    /* What the cut left allocated without an owner is reclaimed, and then the checkers find
     * the volume sound; every synced file is as it was. */
    void reclaim_and_check(const Workload& w) {
        ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
        DWORD reclaimed = 0;
        ASSERT_EQ(f_reclaim("0:", &reclaimed), FR_OK);
        // Starts at 1 so that the check for 0 passes only if the second call stores a result.
        DWORD again = 1;
        ASSERT_EQ(f_reclaim("0:", &again), FR_OK);
        EXPECT_EQ(again, 0u);
        for(const auto& [name, data] : w.synced) {
            std::vector<uint8_t> back;
            ASSERT_EQ(read_file(name, &back), FR_OK) << name;
            ASSERT_EQ(back, data) << name;
        }
        f_unmount("0:");
        EXPECT_EQ(check_volume(disk_->path(), GetParam() == Kind::Exfat), "") << reclaimed << " reclaimed";
    }

    std::unique_ptr<ImageDisk> disk_;
    // FatFs keeps a pointer to this from f_mount to f_unmount, so it must outlive the helper that
    // mounted it.
    FATFS fs_;
};

TEST_P(FatPowerCut, FilesSyncedBeforeTheCutSurvive) {
    Workload full;
    const uint64_t total = run_workload(-1, &full);
    // Creates and renames add one to this sum; removals and overwrites leave it unchanged. About
    // six steps in ten count, some 24 of 40, so a workload that stopped early fails here.
    ASSERT_EQ(full.synced.size() + full.removed.size() > 20, true);
    ASSERT_EQ(full.log_synced, full.log.size());
    verify(full);

    std::mt19937 rng(1234 + int(GetParam()));
    for(int round = 0; round < 25; round++) {
        // Stays below total, so some write must go over the budget. A budget equal to total would
        // let the run finish uncut.
        const int64_t budget = int64_t(rng() % total);
        SCOPED_TRACE("cut after " + std::to_string(budget) + " of " + std::to_string(total) + " sectors");
        Workload w;
        run_workload(budget, &w);
        ASSERT_TRUE(disk_->was_cut());
        reclaim_and_check(w);
        verify(w);
        // An ASSERT in a helper returns only from that helper, so the loop has to look for the
        // failure itself.
        if(HasFatalFailure()) return;
    }
}

/* Two files grown in turns, so each one's chain jumps over the other's clusters; then an append
 * to the first, cut at every sector it writes. After the next mount's reclaim, new files take
 * the space the cut freed and the first file grows again: none of that may reach another
 * file's data. */
TEST_P(FatPowerCut, AppendToAFragmentedFileCutAtEverySector) {
    const KindInfo& k = kind_info(GetParam());
    auto setup = [&]() {
        disk_.reset();
        disk_ = std::make_unique<ImageDisk>(temp_path(std::string("frag_") + k.name + ".img"), k.sectors);
        MKFS_PARM opt = {k.fmt, 0, 0, 0, 0};
        ASSERT_EQ(f_mkfs("0:", &opt, nullptr, 0), FR_OK);
        ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
        const size_t cb = size_t(fs_.csize) * 512;
        // Each pass appends exactly one cluster to each file and closes it, so the two files take
        // clusters alternately. name[3] is 'f' or 's', which gives the eight parts the seeds 0 to
        // 7.
        for(int i = 0; i < 4; i++) {
            for(const char* name : {"0:/first.log", "0:/second.log"}) {
                FIL f;
                ASSERT_EQ(f_open(&f, name, FA_WRITE | FA_OPEN_APPEND), FR_OK);
                const std::vector<uint8_t> part = pattern(cb, uint32_t(i * 2 + (name[3] == 's')));
                UINT bw;
                ASSERT_EQ(f_write(&f, part.data(), UINT(part.size()), &bw), FR_OK);
                ASSERT_EQ(f_close(&f), FR_OK);
            }
        }
    };
    auto read_all = [](const char* name) {
        std::vector<uint8_t> data;
        EXPECT_EQ(read_file(name, &data), FR_OK) << name;
        return data;
    };
    // Closes the file even after a failed write and reports the earlier of the two errors.
    auto append = [](const char* name, const std::vector<uint8_t>& data) {
        FIL f;
        FRESULT res = f_open(&f, name, FA_WRITE | FA_OPEN_APPEND);
        if(res != FR_OK) return res;
        UINT bw = 0;
        res = f_write(&f, data.data(), UINT(data.size()), &bw);
        FRESULT closed = f_close(&f);
        return res == FR_OK ? closed : res;
    };

    setup();
    if(HasFatalFailure()) return;
    const std::vector<uint8_t> first = read_all("0:/first.log");
    const std::vector<uint8_t> second = read_all("0:/second.log");
    // Three whole clusters and a tail, so the chain gains several links: 12,988 bytes with
    // 4096-byte clusters. first.log ends on a cluster boundary, so the append begins in a new
    // cluster.
    const std::vector<uint8_t> more = pattern(size_t(fs_.csize) * 512 * 3 + 700, 40);
    uint64_t base = disk_->sectors_written();
    ASSERT_EQ(append("0:/first.log", more), FR_OK);
    const int64_t total = int64_t(disk_->sectors_written() - base);
    f_unmount("0:");

    for(int64_t budget = 0; budget < total; budget++) {
        SCOPED_TRACE("cut after " + std::to_string(budget) + " of " + std::to_string(total) + " sectors");
        setup();
        if(HasFatalFailure()) return;
        disk_->cut_after(budget);
        // The result is ignored because the cut is expected to make this fail; the volume is
        // judged after the next mount.
        append("0:/first.log", more);
        f_unmount("0:");
        disk_->cut_after(-1);
        ASSERT_TRUE(disk_->was_cut());

        ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
        ASSERT_EQ(f_reclaim("0:", nullptr), FR_OK);
        f_unmount("0:");
        // Checked here and again after the new writes, which tells damage left by the cut from
        // damage done by reusing the space.
        ASSERT_EQ(check_volume(disk_->path(), GetParam() == Kind::Exfat), "");

        ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
        std::vector<uint8_t> grown = read_all("0:/first.log");
        // Part of the append may have survived, but the old contents must be whole. Whatever
        // length is found becomes the base for the second append.
        ASSERT_GE(grown.size(), first.size());
        ASSERT_TRUE(std::equal(first.begin(), first.end(), grown.begin()));
        const std::vector<uint8_t> third = pattern(more.size(), 41);
        // Written before first.log grows again, so that it can take the freed clusters. A link
        // left over from the cut would then show as two files sharing data.
        ASSERT_EQ(write_file("0:/third.log", third), FR_OK);
        ASSERT_EQ(append("0:/first.log", more), FR_OK);
        grown.insert(grown.end(), more.begin(), more.end());
        EXPECT_EQ(read_all("0:/first.log"), grown);
        EXPECT_EQ(read_all("0:/second.log"), second);
        EXPECT_EQ(read_all("0:/third.log"), third);
        f_unmount("0:");
        EXPECT_EQ(check_volume(disk_->path(), GetParam() == Kind::Exfat), "");
        // EXPECT failures are not fatal, so HasFailure is what stops the loop at the first bad
        // budget.
        if(HasFailure()) return;
    }
}

/* A file replaced by another one from a different directory, cut at every sector the
 * replacing rename writes: after the next mount's reclaim the target holds the old or the new
 * data, and the new data is at the target or still at its source. */
TEST_P(FatPowerCut, ReplacingRenameCutAtEverySector) {
    const KindInfo& k = kind_info(GetParam());
    const std::vector<uint8_t> old_data = pattern(9000, 1), new_data = pattern(5000, 2);
    auto setup = [&]() {
        disk_.reset();
        disk_ = std::make_unique<ImageDisk>(temp_path(std::string("replace_") + k.name + ".img"), k.sectors);
        MKFS_PARM opt = {k.fmt, 0, 0, 0, 0};
        ASSERT_EQ(f_mkfs("0:", &opt, nullptr, 0), FR_OK);
        ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
        ASSERT_EQ(f_mkdir("0:/d"), FR_OK);
        ASSERT_EQ(write_file("0:/d/settings.json", old_data), FR_OK);
        ASSERT_EQ(write_file("0:/settings.json.tmp", new_data), FR_OK);
    };

    setup();
    if(HasFatalFailure()) return;
    DWORD free_before = 0;
    FATFS* fs;
    ASSERT_EQ(f_getfree("0:", &free_before, &fs), FR_OK);
    FIL held;
    ASSERT_EQ(f_open(&held, "0:/d/settings.json", FA_READ), FR_OK);
    // An open target is refused, and so is a directory below. Both calls must leave the files
    // alone, since the real replace uses them, and they run before base is taken so that they do
    // not count.
    EXPECT_EQ(f_replace("0:/settings.json.tmp", "0:/d/settings.json"), FR_LOCKED);
    ASSERT_EQ(f_close(&held), FR_OK);
    EXPECT_EQ(f_replace("0:/settings.json.tmp", "0:/d"), FR_EXIST);
    const uint64_t base = disk_->sectors_written();
    ASSERT_EQ(f_replace("0:/settings.json.tmp", "0:/d/settings.json"), FR_OK);
    const int64_t total = int64_t(disk_->sectors_written() - base);
    DWORD free_after = 0;
    ASSERT_EQ(f_getfree("0:", &free_after, &fs), FR_OK);
    // The new file keeps its clusters and the old one's are freed, rounded up: 9000 bytes are 18
    // clusters of 512 bytes or 3 of 4096.
    EXPECT_EQ(free_after - free_before, (old_data.size() + fs->csize * 512 - 1) / (fs->csize * 512));
    std::vector<uint8_t> back;
    ASSERT_EQ(read_file("0:/d/settings.json", &back), FR_OK);
    EXPECT_EQ(back, new_data);
    EXPECT_EQ(f_stat("0:/settings.json.tmp", nullptr), FR_NO_FILE);
    f_unmount("0:");
    EXPECT_EQ(check_volume(disk_->path(), GetParam() == Kind::Exfat), "");

    for(int64_t budget = 0; budget < total; budget++) {
        SCOPED_TRACE("cut after " + std::to_string(budget) + " of " + std::to_string(total) + " sectors");
        setup();
        if(HasFatalFailure()) return;
        disk_->cut_after(budget);
        f_replace("0:/settings.json.tmp", "0:/d/settings.json");
        f_unmount("0:");
        disk_->cut_after(-1);
        ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
        ASSERT_EQ(f_reclaim("0:", nullptr), FR_OK);
        std::vector<uint8_t> target, source;
        // The target must be readable after every cut: no budget may leave the name missing.
        ASSERT_EQ(read_file("0:/d/settings.json", &target), FR_OK);
        const FRESULT has_source = read_file("0:/settings.json.tmp", &source);
        // Old data at the target is accepted only while the new data is still whole under its
        // source name.
        EXPECT_TRUE(target == new_data || (target == old_data && has_source == FR_OK && source == new_data));
        f_unmount("0:");
        EXPECT_EQ(check_volume(disk_->path(), GetParam() == Kind::Exfat), "");
        if(HasFailure()) return;
    }
}

/* A directory that grows by a cluster, over clusters a removed file left full of its data: cut
 * at every sector the growing create writes, the next mount reads the directory and every entry
 * made before it (the new cluster is cleared before the chain links to it). */
TEST_P(FatPowerCut, DirectoryGrowingOverOldDataCutAtEverySector) {
    const KindInfo& k = kind_info(GetParam());
    auto name = [](int i) { return "0:/d/entry " + std::to_string(i); };
    auto create = [](const std::string& path) {
        FIL f;
        FRESULT res = f_open(&f, path.c_str(), FA_WRITE | FA_CREATE_NEW);
        return res == FR_OK ? f_close(&f) : res;
    };
    /* entries: how many to make first (-1: until the directory takes a new cluster, which returns
     * how many fitted). */
    auto setup = [&](int entries) {
        disk_.reset();
        disk_ = std::make_unique<ImageDisk>(temp_path(std::string("grow_") + k.name + ".img"), k.sectors);
        MKFS_PARM opt = {k.fmt, 0, 0, 0, 0};
        EXPECT_EQ(f_mkfs("0:", &opt, nullptr, 0), FR_OK);
        EXPECT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
        EXPECT_EQ(f_mkdir("0:/d"), FR_OK);
        EXPECT_EQ(write_file("0:/old.bin", pattern(256 * 1024, 3)), FR_OK);
        EXPECT_EQ(f_unlink("0:/old.bin"), FR_OK);
        FATFS* fs;
        DWORD free_before = 0, free_now = 0;
        // Taken after the removal. The entries made below are empty files that own no clusters, so
        // the count changes only when the directory takes one.
        EXPECT_EQ(f_getfree("0:", &free_before, &fs), FR_OK);
        for(int i = 0; entries < 0 || i < entries; i++) {
            EXPECT_EQ(create(name(i)), FR_OK);
            if(entries >= 0) continue;
            EXPECT_EQ(f_getfree("0:", &free_now, &fs), FR_OK);
            // The index of the create that took the cluster equals the number that fitted before
            // it. On FAT, "entry 0" needs two 32-byte slots for its long name; a 512-byte cluster
            // has 14 left beside the two dot entries, so 7 fit and i is 7. The bound ends the loop
            // if the count stays the same.
            if(free_now != free_before || i > 4096) return i;
        }
        return entries;
    };

    const int fitted = setup(-1);
    f_unmount("0:");
    ASSERT_GT(fitted, 2);
    ASSERT_LT(fitted, 4096);
    // The first pass has already grown its directory, so a second volume is built that stops just
    // short, where the next create is the one that grows it.
    setup(fitted);
    const uint64_t base = disk_->sectors_written();
    ASSERT_EQ(create(name(fitted)), FR_OK);
    const int64_t total = int64_t(disk_->sectors_written() - base);
    f_unmount("0:");

    for(int64_t budget = 0; budget < total; budget++) {
        SCOPED_TRACE("cut after " + std::to_string(budget) + " of " + std::to_string(total) + " sectors");
        setup(fitted);
        disk_->cut_after(budget);
        create(name(fitted));
        f_unmount("0:");
        disk_->cut_after(-1);
        ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
        ASSERT_EQ(f_reclaim("0:", nullptr), FR_OK);
        for(int i = 0; i < fitted; i++) ASSERT_EQ(f_stat(name(i).c_str(), nullptr), FR_OK) << name(i);
        DIR dir;
        FILINFO info;
        int listed = 0;
        ASSERT_EQ(f_opendir(&dir, "0:/d"), FR_OK);
        while(f_readdir(&dir, &info) == FR_OK && info.fname[0]) listed++;
        f_closedir(&dir);
        // The cut create may or may not have left its entry, hence one more is allowed. Old file
        // data read as entries would push the count higher.
        EXPECT_GE(listed, fitted);
        EXPECT_LE(listed, fitted + 1);
        f_unmount("0:");
        EXPECT_EQ(check_volume(disk_->path(), GetParam() == Kind::Exfat), "");
        if(HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Types, FatPowerCut,
    ::testing::Values(Kind::Fat12, Kind::Fat16, Kind::Fat32, Kind::Exfat), kind_name);

/* The short form of the storage durability bench: a few dozen SIGKILLs in the workload, on the
 * two volume types the device formats. */
class FatDurability : public ::testing::TestWithParam<Kind> {};

TEST_P(FatDurability, KilledAtAnySectorNoClosedFileIsLost) {
    const DurabilityResult r = run_durability(GetParam(), 30, 99);
    EXPECT_EQ(r.cuts, 30);
    // More than ten files per cut on average, so kills that come before there is anything to lose
    // do not pass as success.
    EXPECT_GT(r.files_checked, 30u * 10);
    EXPECT_EQ(r.failures, 0) << r.first_failure;
}

INSTANTIATE_TEST_SUITE_P(Types, FatDurability, ::testing::Values(Kind::Fat32, Kind::Exfat), kind_name);

}
}
