/* A fresh volume of each type, made by the layer, checked by the peer checker after each test. */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "exfat_allocation.h"
#include "fat_test_support.h"

namespace fat_test {

/* The values index the table in kind_info, so both must keep the same order. */
enum class Kind { Fat12, Fat16, Fat32, Exfat };

struct KindInfo {
    const char* name;
    uint64_t sectors;
    BYTE fmt;
    BYTE fs_type;
};

inline const KindInfo& kind_info(Kind k) {
    static const KindInfo kInfo[] = {
        {"Fat12", 4096, FM_FAT, FS_FAT12},
        {"Fat16", 32768, FM_FAT, FS_FAT16},
        {"Fat32", 81920, FM_FAT32, FS_FAT32},
        {"Exfat", 16384, FM_EXFAT, FS_EXFAT},
    };
    return kInfo[int(k)];
}

inline std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
    return kind_info(info.param).name;
}

/* Runs the file system checker on a whole-volume image, and on exFAT the allocation
 * cross-check the checker lacks; "" when it is clean. */
inline std::string check_volume(const std::string& image, bool exfat) {
    std::string out;
    int rc = run(std::string(exfat ? "/usr/sbin/fsck.exfat -n " : "/usr/sbin/fsck.fat -n ") + quote(image), &out);
    if(rc != 0) return out.empty() ? "checker failed" : out;
    return exfat ? exfat_check::allocation_problems(image) : std::string();
}

class FatVolume : public ::testing::TestWithParam<Kind> {
protected:
    /* The disk must exist before formatting. FAT12 and FAT16 share the same format option, so the
       volume size decides between them and the final check confirms the choice. */
    void SetUp() override {
        const KindInfo& k = kind_info(GetParam());
        image_ = temp_path(std::string(k.name) + ".img");
        disk_ = std::make_unique<ImageDisk>(image_, k.sectors);
        MKFS_PARM opt = {k.fmt, 0, 0, 0, 0};
        ASSERT_EQ(f_mkfs("0:", &opt, nullptr, 0), FR_OK);
        ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
        ASSERT_EQ(fs_.fs_type, k.fs_type);
    }

    /* The volume is unmounted and the disk released before the checker opens the image. The
       unmount result is ignored, as a test may have unmounted already. After a failure the check
       is skipped, since a test that stopped halfway may leave files open. */
    void TearDown() override {
        f_unmount("0:");
        disk_.reset();
        if(!HasFailure()) {
            EXPECT_EQ(check_volume(image_, exfat()), "");
        }
    }

    bool exfat() const { return GetParam() == Kind::Exfat; }
    /* The cluster size is held in sectors, and sectors are 512 bytes here. */
    DWORD cluster_bytes() const { return DWORD(fs_.csize) * 512; }
    DWORD free_clusters() {
        DWORD n = 0;
        FATFS* fs;
        /* A fatal assertion cannot be used in a function that returns a value, so a failure is
           recorded and 0 returned. */
        EXPECT_EQ(f_getfree("0:", &n, &fs), FR_OK);
        return n;
    }
    void remount() {
        ASSERT_EQ(f_unmount("0:"), FR_OK);
        ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
    }

    std::string image_;
    std::unique_ptr<ImageDisk> disk_;
    /* The mounted volume works in this object, so it has to outlive the mount. */
    FATFS fs_;
};

}
