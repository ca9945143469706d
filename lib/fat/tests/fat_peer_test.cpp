/*
 * Checks that the layer and independent tools understand each other's volumes, in both directions.
 * One side builds a shared sample tree, the other lists or reads it, and the contents are compared
 * byte for byte; fsck then judges the images. The tools open the image file directly, so the layer
 * must have unmounted the volume before they run. The partition tests put two logical drives on
 * one image through the global VolToPart table, read the partition table raw, and cut each
 * partition out into its own image for the checkers.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "fat_fixture.h"

namespace fat_test {
namespace {

// Prefix for each mtools command. The UTF-8 locale is needed for the non-ASCII names in the sample
// tree to pass through unchanged.
const std::string kMtools = "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 ";

// Builds the value byte by byte, so neither the alignment of the field nor the host's byte order
// matters; partition table fields are not aligned.
uint32_t ld_le32(const BYTE* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A file that cannot be opened gives an empty vector, the same as an empty file, so callers check
// the tool's exit code as well.
std::vector<uint8_t> host_read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void host_write(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

/* Every path on a FAT image as mdir lists it, directories ending in "/". */
std::set<std::string> mtools_paths(const std::string& image_spec) {
    std::string out;
    // The listing is recursive (-/) and bare (-b), one full path to a line.
    EXPECT_EQ(run(kMtools + "mdir -/ -b -i " + quote(image_spec) + " ::", &out), 0) << out;
    std::set<std::string> paths;
    std::istringstream lines(out);
    for(std::string line; std::getline(lines, line);) {
        // Keeps only path lines and drops the drive part: "::/sub dir/" becomes "/sub dir/". Other
        // output of the tool is skipped.
        if(line.rfind("::/", 0) == 0) paths.insert(line.substr(2));
    }
    return paths;
}

std::vector<uint8_t> mtools_read(const std::string& image_spec, const std::string& path) {
    // The same host file name is asked for on each call, and -n lets mcopy overwrite it without a
    // prompt.
    std::string host = temp_path("mcopy.out");
    std::string out;
    EXPECT_EQ(run(kMtools + "mcopy -n -i " + quote(image_spec) + " " + quote("::" + path) + " " + quote(host), &out), 0)
        << out;
    return host_read(host);
}

/* The tree both directions use: directories, long and non-ASCII names, sizes around sectors. */
const std::map<std::string, std::vector<uint8_t>>& sample_tree() {
    // Built once and shared. The map holds files only, so the tests must create the two
    // directories before writing. Sizes of 512, 513 and 4096 * 3 + 1 end on a sector or one byte
    // past it, and the empty file has no data at all.
    static const std::map<std::string, std::vector<uint8_t>> tree = {
        {"/README.TXT", pattern(100, 1)},
        {"/Long file name with spaces.data", pattern(70000, 2)},
        {"/Ünïcödé файл.bin", pattern(512, 3)},
        {"/sub dir/deeper/Hello World.txt", pattern(513, 4)},
        {"/sub dir/empty.txt", {}},
        {"/sub dir/lower.txt", pattern(4096 * 3 + 1, 5)},
    };
    return tree;
}

std::set<std::string> sample_paths() {
    // Must be kept in step with the sample tree: its six files plus the two directories, which
    // need the trailing slash that the listing gives them.
    return {"/README.TXT", "/Long file name with spaces.data", "/Ünïcödé файл.bin", "/sub dir/",
        "/sub dir/deeper/", "/sub dir/deeper/Hello World.txt", "/sub dir/empty.txt", "/sub dir/lower.txt"};
}

using FatPeerWrite = FatVolume;

TEST_P(FatPeerWrite, MtoolsReadsWhatTheLayerWrote) {
    ASSERT_EQ(f_mkdir("0:/sub dir"), FR_OK);
    ASSERT_EQ(f_mkdir("0:/sub dir/deeper"), FR_OK);
    for(const auto& [path, data] : sample_tree()) {
        ASSERT_EQ(write_file("0:" + path, data), FR_OK) << path;
    }
    // A file that was written and removed must not appear in the peer's listing.
    ASSERT_EQ(write_file("0:/gone.txt", pattern(3000, 9)), FR_OK);
    ASSERT_EQ(f_unlink("0:/gone.txt"), FR_OK);
    // Unmounting comes first so that mtools sees the finished volume in the image file.
    ASSERT_EQ(f_unmount("0:"), FR_OK);

    EXPECT_EQ(mtools_paths(image_), sample_paths());
    for(const auto& [path, data] : sample_tree()) {
        EXPECT_EQ(mtools_read(image_, path), data) << path;
    }
    ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
}

// Exfat is left out because mtools handles only the FAT types.
INSTANTIATE_TEST_SUITE_P(Types, FatPeerWrite, ::testing::Values(Kind::Fat12, Kind::Fat16, Kind::Fat32), kind_name);

TEST(FatPeer, LayerReadsWhatMtoolsWrote) {
    struct Case {
        const char* fat;
        int kib;
        BYTE fs_type;
    };
    // The FAT type is forced on mkfs.fat by option, and each size is picked to suit it. The mount
    // below must then arrive at the same type on its own.
    for(const Case& c : {Case{"12", 2048, FS_FAT12}, Case{"16", 16384, FS_FAT16}, Case{"32", 65536, FS_FAT32}}) {
        SCOPED_TRACE(c.fat);
        const std::string image = temp_path(std::string("mkfs") + c.fat + ".img");
        std::string out;
        const std::string mkfs = std::string("/usr/sbin/mkfs.fat -C -F ") + c.fat + " -n PEERVOL ";
        // An image from an earlier run is removed first, because -C creates the file and refuses
        // one that exists.
        ASSERT_EQ(run("rm -f " + quote(image) + " && " + mkfs + quote(image) + " " + std::to_string(c.kib), &out), 0)
            << out;
        ASSERT_EQ(run(kMtools + "mmd -i " + quote(image) + " '::/sub dir' '::/sub dir/deeper'", &out), 0) << out;
        // Each file goes through one host file that is rewritten every time, and mcopy gives it
        // its name on the volume.
        for(const auto& [path, data] : sample_tree()) {
            std::string host = temp_path("host.bin");
            host_write(host, data);
            ASSERT_EQ(run(kMtools + "mcopy -i " + quote(image) + " " + quote(host) + " " + quote("::" + path), &out), 0)
                << out;
        }

        // The image already holds the peer's volume, so no sector count is given, unlike where a
        // new image is made.
        ImageDisk disk(image, 0);
        FATFS fs;
        ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
        EXPECT_EQ(fs.fs_type, c.fs_type);
        char label[34];
        ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
        EXPECT_STREQ(label, "PEERVOL");
        for(const auto& [path, data] : sample_tree()) {
            std::vector<uint8_t> back;
            ASSERT_EQ(read_file("0:" + path, &back), FR_OK) << path;
            EXPECT_EQ(back, data) << path;
        }
        const std::vector<std::string> names = list_dir("0:/sub dir");
        // Compared as a multiset: the order of the listing does not matter, but an entry listed
        // twice would fail.
        EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()),
            (std::multiset<std::string>{"deeper", "empty.txt", "lower.txt"}));

        /* Changes made here keep the peer's volume sound. */
        ASSERT_EQ(f_unlink("0:/Long file name with spaces.data"), FR_OK);
        ASSERT_EQ(write_file("0:/sub dir/added by layer.txt", pattern(5000, 11)), FR_OK);
        ASSERT_EQ(f_unmount("0:"), FR_OK);
        // The volume is unmounted but the disk object is still alive; the checker and mtools work
        // on the image file beside it.
        EXPECT_EQ(check_volume(image, false), "");
        EXPECT_EQ(mtools_read(image, "/sub dir/added by layer.txt"), pattern(5000, 11));
    }
}

TEST(FatPeer, ExfatMadeByMkfsExfat) {
    const std::string image = temp_path("mkfs_exfat.img");
    {
        // Creates an empty 16 MiB image (32768 sectors). The inner scope closes it again before
        // mkfs.exfat formats the file.
        ImageDisk blank(image, 32768);
    }
    std::string out;
    ASSERT_EQ(run("/usr/sbin/mkfs.exfat -L 'Peer Vol' " + quote(image), &out), 0) << out;
    ImageDisk disk(image, 0);
    FATFS fs;
    ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
    EXPECT_EQ(fs.fs_type, FS_EXFAT);
    char label[34];
    ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
    EXPECT_STREQ(label, "Peer Vol");
    EXPECT_TRUE(list_dir("0:/").empty());
    DWORD free_before;
    FATFS* pfs;
    ASSERT_EQ(f_getfree("0:", &free_before, &pfs), FR_OK);

    ASSERT_EQ(f_mkdir("0:/sub dir"), FR_OK);
    ASSERT_EQ(f_mkdir("0:/sub dir/deeper"), FR_OK);
    for(const auto& [path, data] : sample_tree()) {
        ASSERT_EQ(write_file("0:" + path, data), FR_OK) << path;
    }
    // Makes the directory grow well past one sector. Each name has at most 15 characters and so
    // takes three 32-byte entries, which comes to 9600 bytes for the hundred files.
    for(int i = 0; i < 100; i++) {
        ASSERT_EQ(write_file("0:/sub dir/deeper/entry number " + std::to_string(i), {}), FR_OK);
    }
    ASSERT_EQ(f_unmount("0:"), FR_OK);
    EXPECT_EQ(check_volume(image, true), "");

    ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
    for(const auto& [path, data] : sample_tree()) {
        std::vector<uint8_t> back;
        ASSERT_EQ(read_file("0:" + path, &back), FR_OK) << path;
        EXPECT_EQ(back, data) << path;
    }
    /* Lookups fold case through the up-case table mkfs.exfat wrote. */
    std::vector<uint8_t> back;
    ASSERT_EQ(read_file("0:/ÜNÏCÖDÉ ФАЙЛ.BIN", &back), FR_OK);
    EXPECT_EQ(back, pattern(512, 3));
    // The hundred empty files plus "Hello World.txt" from the sample tree.
    EXPECT_EQ(list_dir("0:/sub dir/deeper").size(), 101u);
    // The removal releases its clusters by itself, so the reclaim below must still find nothing
    // lost.
    ASSERT_EQ(f_unlink("0:/Long file name with spaces.data"), FR_OK);
    /* The lost-space check reads the peer's own entries (bitmap, up-case table) as owners. */
    DWORD reclaimed = 1;
    ASSERT_EQ(f_reclaim("0:", &reclaimed), FR_OK);
    EXPECT_EQ(reclaimed, 0u);
    ASSERT_EQ(f_unmount("0:"), FR_OK);
    EXPECT_EQ(check_volume(image, true), "");
}

/* The firmware's layout: an MBR with a 256 MiB first partition and the rest in a second, each
 * its own logical drive. */
class FatPartitions : public ::testing::Test {
protected:
    // Maps drives 0: and 1: to the first and second partition of physical drive 0. The table is
    // global and the other tests use 0: too, so the old entries are kept for TearDown.
    void SetUp() override {
        saved_[0] = VolToPart[0];
        saved_[1] = VolToPart[1];
        VolToPart[0] = {0, 1};
        VolToPart[1] = {0, 2};
    }
    void TearDown() override {
        // Both drives are unmounted while the mapping still describes them; results are ignored
        // since a test may have done it already.
        f_unmount("0:");
        f_unmount("1:");
        VolToPart[0] = saved_[0];
        VolToPart[1] = saved_[1];
    }
    PARTITION saved_[2];
};

TEST_F(FatPartitions, FdiskMkfsAndTwoMountedVolumes) {
    // 786432 sectors are 384 MiB, of which 0x80000 sectors (256 MiB) go to the first partition.
    const LBA_t total = 786432;
    const std::string image = temp_path("emmc.img");
    ImageDisk disk(image, total);
    // Entries above 100 are sector counts and smaller ones percentages of the drive; a zero ends
    // the list. The second entry does not allow for the 2048 sectors in front of the first
    // partition.
    const LBA_t table[] = {0x80000, total - 0x80000, 0};
    ASSERT_EQ(f_fdisk(0, table, nullptr), FR_OK);
    BYTE mbr[512];
    ASSERT_EQ(disk.read(mbr, 0, 1), RES_OK);
    // The partition table starts at byte 446 of the sector with 16 bytes to an entry, so the
    // second is at 462 and the third at 478. Within an entry the type is at 4, the first sector at
    // 8 and the sector count at 12.
    EXPECT_EQ(ld_le32(mbr + 446 + 8), 2048u);
    EXPECT_EQ(ld_le32(mbr + 446 + 12), 0x80000u);
    EXPECT_EQ(ld_le32(mbr + 462 + 8), 2048u + 0x80000u);
    /* The second partition was asked for more than the space after the first: it is cut. */
    EXPECT_EQ(ld_le32(mbr + 462 + 12), total - 2048 - 0x80000);
    // A type of zero marks the third entry as unused.
    EXPECT_EQ(mbr[478 + 4], 0);

    MKFS_PARM exfat = {FM_EXFAT, 0, 0, 0, 0};
    BYTE work[512];
    ASSERT_EQ(f_mkfs("0:/", &exfat, work, sizeof work), FR_OK);
    ASSERT_EQ(f_mkfs("1:/", &exfat, work, sizeof work), FR_OK);
    FATFS fs0, fs1;
    ASSERT_EQ(f_mount(&fs0, "0:/", 1), FR_OK);
    ASSERT_EQ(f_mount(&fs1, "1:/", 1), FR_OK);
    ASSERT_EQ(f_setlabel("0:Tavrik SD"), FR_OK);
    ASSERT_EQ(write_file("0:/on backup.txt", pattern(10000, 1)), FR_OK);
    ASSERT_EQ(write_file("1:/on external.txt", pattern(20000, 2)), FR_OK);
    DWORD n;
    FATFS* fs;
    ASSERT_EQ(f_getfree("0:", &n, &fs), FR_OK);
    // The returned pointer shows which mounted volume answered, so a mix-up of the two drives
    // would be caught here.
    EXPECT_EQ(fs, &fs0);
    EXPECT_EQ(fs->fs_type, FS_EXFAT);
    // The FAT entry count includes two reserved entries. Without them it must equal the whole
    // clusters that fit between the start of the data area and the end of the partition.
    EXPECT_EQ(fs->n_fatent - 2, (0x80000u - (fs0.database - fs0.volbase)) / fs0.csize);
    ASSERT_EQ(f_getfree("1:", &n, &fs), FR_OK);
    EXPECT_EQ(fs, &fs1);
    char label[34];
    ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
    EXPECT_STREQ(label, "Tavrik SD");
    ASSERT_EQ(f_getlabel("1:", label, nullptr), FR_OK);
    EXPECT_STREQ(label, "");
    EXPECT_EQ(list_dir("0:/"), std::vector<std::string>{"on backup.txt"});
    EXPECT_EQ(list_dir("1:/"), std::vector<std::string>{"on external.txt"});
    ASSERT_EQ(f_unmount("0:"), FR_OK);
    ASSERT_EQ(f_unmount("1:"), FR_OK);
    // The sector is read again because formatting sets the partition type, 0x07 for exFAT, which
    // was not known when the drive was partitioned.
    ASSERT_EQ(disk.read(mbr, 0, 1), RES_OK);
    EXPECT_EQ(mbr[446 + 4], 0x07);
    EXPECT_EQ(mbr[462 + 4], 0x07);
    for(int p = 0; p < 2; p++) {
        const std::string part = temp_path("part.img");
        // The checkers expect a whole-volume image, so each partition is cut out by the start and
        // length in its table entry.
        extract(image, ld_le32(mbr + 446 + p * 16 + 8), ld_le32(mbr + 446 + p * 16 + 12), part);
        EXPECT_EQ(check_volume(part, true), "") << "partition " << p + 1;
    }

    /* The automatic type on the second partition; mtools finds it at its offset. */
    ASSERT_EQ(f_mkfs("1:", nullptr, nullptr, 0), FR_OK);
    ASSERT_EQ(f_mount(&fs1, "1:", 1), FR_OK);
    // The second partition has 786432 - 2048 - 524288 = 260096 sectors, about 127 MiB, for which
    // the automatic choice is FAT16.
    EXPECT_EQ(fs1.fs_type, FS_FAT16);
    ASSERT_EQ(write_file("1:/after reformat.txt", pattern(3000, 3)), FR_OK);
    ASSERT_EQ(f_unmount("1:"), FR_OK);
    ASSERT_EQ(disk.read(mbr, 0, 1), RES_OK);
    EXPECT_EQ(mbr[462 + 4], 0x06);
    // mtools takes a byte offset after "@@". The partition starts at sector 2048 + 524288 =
    // 526336, which gives 269484032.
    const std::string spec = image + "@@" + std::to_string(uint64_t(ld_le32(mbr + 462 + 8)) * 512);
    EXPECT_EQ(mtools_paths(spec), std::set<std::string>{"/after reformat.txt"});
    EXPECT_EQ(mtools_read(spec, "/after reformat.txt"), pattern(3000, 3));
    const std::string part = temp_path("part.img");
    extract(image, ld_le32(mbr + 462 + 8), ld_le32(mbr + 462 + 12), part);
    EXPECT_EQ(check_volume(part, false), "");
    // Reformatting the second partition must have left the first one's files alone.
    ASSERT_EQ(f_mount(&fs0, "0:", 1), FR_OK);
    std::vector<uint8_t> back;
    ASSERT_EQ(read_file("0:/on backup.txt", &back), FR_OK);
    EXPECT_EQ(back, pattern(10000, 1));
}

TEST_F(FatPartitions, MissingPartitionAndBadTables) {
    ImageDisk disk(temp_path("small.img"), 65536);
    FATFS fs;
    // The image is new and blank, so there is neither a partition table nor a volume to find.
    EXPECT_EQ(f_mount(&fs, "0:", 1), FR_NO_FILESYSTEM);
    // One partition taking 50 percent of the drive. Drive 1: is mapped to a second partition,
    // which does not exist, so both formatting and mounting it must fail.
    const LBA_t one[] = {50, 0};
    ASSERT_EQ(f_fdisk(0, one, nullptr), FR_OK);
    EXPECT_EQ(f_mkfs("1:", nullptr, nullptr, 0), FR_MKFS_ABORTED);
    ASSERT_EQ(f_mkfs("0:", nullptr, nullptr, 0), FR_OK);
    EXPECT_EQ(f_mount(&fs, "1:", 1), FR_NO_FILESYSTEM);
    EXPECT_EQ(f_mount(&fs, "0:", 1), FR_OK);
    EXPECT_EQ(fs.fs_type, FS_FAT16);
    // A list that ends at once asks for no partitions at all and is refused as a bad parameter.
    const LBA_t none[] = {0};
    EXPECT_EQ(f_fdisk(0, none, nullptr), FR_INVALID_PARAMETER);
    /* Repartitioning unmounts what was on the drive. */
    FIL f;
    // The handle is left open on purpose, to see what becomes of it when the drive is partitioned
    // again.
    ASSERT_EQ(f_open(&f, "0:/open.txt", FA_WRITE | FA_CREATE_NEW), FR_OK);
    const LBA_t two[] = {50, 50, 0};
    ASSERT_EQ(f_fdisk(0, two, nullptr), FR_OK);
    UINT bw;
    EXPECT_EQ(f_write(&f, "x", 1, &bw), FR_INVALID_OBJECT);
}

}
}
