/* The eMMC block device of the host target: the SD/MMC host driver over the simulated card, and
 * the FAT disk glue over the driver. */
#include <fcntl.h>
#include <sys/file.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <host_emmc.h>
#include <sd_diskio.h>
#include <tizo.h>
#include <tizo_hal_sdmmc.h>
#include <tizo_test.h>

namespace {

// Valid sector numbers therefore run from 0 to 8191.
constexpr uint32_t kSectors = 8192; /* 4 MiB */

// Gives each test a new card image in a temporary folder of its own. The image is opened out here,
// while the driver calls run inside tizo_test_run and hand their results out through captured
// locals.
class SdDiskio : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sd_diskio.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        image_ = dir_ + "/emmc.img";
        // The fault setting is not part of the fixture object, so it is cleared here and again in
        // TearDown to keep one test's fault out of the next.
        host_emmc_set_fault(HostEmmcFaultNone, 0);
        ASSERT_TRUE(host_emmc_open(image_.c_str(), kSectors));
    }
    void TearDown() override {
        host_emmc_set_fault(HostEmmcFaultNone, 0);
        host_emmc_close();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Reads the image file directly, past the driver, to show what really reached it. Sector 100
    // starts at byte 51200.
    std::vector<uint8_t> raw(uint64_t sector, size_t count) {
        std::vector<uint8_t> data(count * 512);
        int fd = open(image_.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, data.data(), data.size(), (off_t)(sector * 512)), (ssize_t)data.size());
        close(fd);
        return data;
    }
    std::string dir_;
    std::string image_;
};

// Neighbouring bytes differ by 7 modulo 256 (seed 3 gives 3, 10, 17), so data shifted by one byte
// no longer matches.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> v(size);
    for(size_t i = 0; i < size; i++) v[i] = (uint8_t)(i * 7 + seed);
    return v;
}

TEST_F(SdDiskio, BringUpReportsTheCardAndItsSize) {
    TizoHalSdInfo info = {};
    bool up = false;
    TizoTestResult r = tizo_test_run([&] {
        tizo_hal_sdmmc_init(false);
        up = tizo_hal_sdmmc_init_card();
        tizo_hal_sdmmc_get_card_info(&info);
    });
    // Checked before the results: if the run broke off, the captured locals may still hold their
    // starting values.
    ASSERT_TRUE(r.finished) << r.log;
    EXPECT_TRUE(up) << r.log;
    EXPECT_EQ(info.logical_block_count, kSectors);
    EXPECT_EQ(info.logical_block_size, 512u);
    EXPECT_EQ(info.type, TizoHalSdTypeMMCHighCapacity);
    EXPECT_EQ(info.manufacturer_id, 0x54);
    EXPECT_STREQ(info.oem_id, "TV");
    EXPECT_STREQ(info.product_name, "HEMMC");
    EXPECT_EQ(info.product_revision_major, 1);
    EXPECT_EQ(info.product_revision_minor, 0);
    EXPECT_EQ(info.product_serial_number, 0x5A17C0DEu);
    EXPECT_EQ(info.manufacturing_month, 6);
    EXPECT_EQ(info.manufacturing_year, 2025);
    // The log keeps its terminal colour codes, so a reset sequence stands between the tag and the
    // message.
    EXPECT_NE(r.log.find("[TizoHalSDMMC] \x1b[0mInit OK"), std::string::npos) << r.log;
}

TEST_F(SdDiskio, BlocksMoveAtAnyBufferAlignmentUpToTheLastBlock) {
    bool ok[5] = {};
    bool alive_after_range = false;
    std::vector<uint8_t> odd_back(2 * 512);
    std::vector<uint8_t> data = pattern(3 * 512, 3);
    TizoTestResult r = tizo_test_run([&] {
        ASSERT_TRUE(tizo_hal_sdmmc_init_card());
        std::vector<uint8_t> odd(3 * 512 + 1);
        // Starting one byte into the vector gives the driver an address that is not word-aligned.
        memcpy(odd.data() + 1, data.data(), data.size());
        ok[0] = tizo_hal_sdmmc_write_blocks(odd.data() + 1, 100, 3, 10000);
        std::vector<uint8_t> buffer(2 * 512 + 1);
        // Starts at the second of the three blocks written, which is why the result is compared
        // with data from byte 512 on.
        ok[1] = tizo_hal_sdmmc_read_blocks(buffer.data() + 1, 101, 2, 10000);
        memcpy(odd_back.data(), buffer.data() + 1, odd_back.size());
        ok[2] = tizo_hal_sdmmc_read_blocks(buffer.data(), kSectors - 1, 1, 10000);
        // One past the last block. The request must be refused without marking the card dead,
        // unlike a transfer that fails.
        ok[3] = tizo_hal_sdmmc_read_blocks(buffer.data(), kSectors, 1, 10000);
        alive_after_range = tizo_hal_sd_alive();
        // A request for zero blocks counts as a success.
        ok[4] = tizo_hal_sdmmc_read_blocks(buffer.data(), 0, 0, 10000);
    });
    ASSERT_TRUE(r.finished) << r.log;
    EXPECT_TRUE(ok[0]);
    EXPECT_TRUE(ok[1]);
    EXPECT_EQ(0, memcmp(odd_back.data(), data.data() + 512, odd_back.size()));
    EXPECT_EQ(raw(100, 3), data);
    EXPECT_TRUE(ok[2]);
    EXPECT_FALSE(ok[3]);
    EXPECT_NE(r.log.find("Address out of range"), std::string::npos);
    EXPECT_TRUE(alive_after_range);
    EXPECT_TRUE(ok[4]);
}

// One injected fault and what must follow from it. The transfer's result and the card's liveness
// are separate expectations, and log is a part of the text that must appear in the run's log.
struct FaultCase {
    HostEmmcFault fault;
    bool write;
    bool result;
    bool alive;
    const char* log;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FaultCase; without it a failing case would be shown as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << "fault " << (int)c.fault << (c.write ? " write" : " read");
}

// WithParamInterface adds only the parameter; the test base class already comes with SdDiskio.
class SdDiskioFault : public SdDiskio, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SdDiskioFault, TransferOutcome) {
    const FaultCase& c = GetParam();
    // Both start as the opposite of what is expected, so a value that was never assigned cannot
    // pass.
    bool result = !c.result;
    bool alive = !c.alive;
    TizoTestResult r = tizo_test_run([&] {
        ASSERT_TRUE(tizo_hal_sdmmc_init_card());
        // Set after the bring-up, so the card initialises normally and the fault meets the
        // transfer alone.
        host_emmc_set_fault(c.fault, 0);
        std::vector<uint8_t> buffer = pattern(4 * 512, 9);
        result = c.write ? tizo_hal_sdmmc_write_blocks(buffer.data(), 8, 4, 10000)
                         : tizo_hal_sdmmc_read_blocks(buffer.data(), 8, 4, 10000);
        alive = tizo_hal_sd_alive();
    });
    ASSERT_TRUE(r.finished) << r.log;
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(alive, c.alive);
    EXPECT_NE(r.log.find(c.log), std::string::npos) << r.log;
}

// The transfers cover 4 blocks from sector 8, hence the 0x00000008 in the messages. Stuck
// programming is the one case that still succeeds and leaves the card alive: the wait after the
// DMA fails, not the transfer itself.
INSTANTIATE_TEST_SUITE_P(Faults, SdDiskioFault,
    ::testing::Values(FaultCase{HostEmmcFaultTransferError, false, false, false,
                          "DMA operation error 0x00000002 for 4 blocks at 0x00000008"},
        FaultCase{HostEmmcFaultTransferError, true, false, false, "DMA operation error 0x00000002 for 4 blocks"},
        FaultCase{HostEmmcFaultTimeout, false, false, false, "DMA operation timeout for 4 blocks at 0x00000008"},
        FaultCase{HostEmmcFaultStuckProgramming, true, true, true,
            "sdmmc_wait_for_transfer_state failed after DMA for 4 blocks at 0x00000008"},
        FaultCase{HostEmmcFaultNoCard, false, false, false, "sdmmc_read_blocks_dma call failed for 4 blocks"}));

TEST_F(SdDiskio, MissingCardFallsBackToTheSdPathAndFails) {
    host_emmc_set_fault(HostEmmcFaultNoCard, 0);
    bool up = true;
    TizoTestResult r = tizo_test_run([&] { up = tizo_hal_sdmmc_init_card(); });
    ASSERT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(up);
    EXPECT_FALSE(tizo_hal_sd_alive());
    size_t mmc = r.log.find("MMC init failed, trying SD card");
    size_t sd = r.log.find("SD card init failed");
    ASSERT_NE(mmc, std::string::npos) << r.log;
    // Needed beside the order check: npos is the largest size_t, so a missing SD message would
    // pass EXPECT_LT.
    EXPECT_NE(sd, std::string::npos);
    EXPECT_LT(mmc, sd);
}

// Goes through the FAT layer's disk calls, which reach sd_fatfs_driver once fatfs_init has linked
// it as drive 0. The locals start with values other than the expected ones.
TEST_F(SdDiskio, GlueReportsTheCardAndFollowsItsLiveness) {
    LBA_t sectors = 0;
    WORD sector_size = 0;
    DWORD block = 0;
    DRESULT sync = RES_ERROR, bad = RES_OK, dead_ioctl = RES_OK, read_back = RES_ERROR;
    DSTATUS before = 0, alive = 1, dead = 0;
    std::vector<uint8_t> data = pattern(512, 1);
    std::vector<uint8_t> back(512);
    TizoTestResult r = tizo_test_run([&] {
        char drive[4] = {};
        fatfs_init(drive, 0);
        EXPECT_STREQ(drive, "0:/");
        // Linking does not bring the card up, so the drive must still report itself as not
        // initialised.
        before = disk_status(0);
        ASSERT_TRUE(tizo_hal_sdmmc_init_card());
        alive = disk_status(0);
        disk_ioctl(0, GET_SECTOR_COUNT, &sectors);
        disk_ioctl(0, GET_SECTOR_SIZE, &sector_size);
        disk_ioctl(0, GET_BLOCK_SIZE, &block);
        // An unknown command gets RES_PARERR only while the card is alive, because sd_ioctl checks
        // that first.
        bad = disk_ioctl(0, 99, &block);
        EXPECT_EQ(disk_write(0, data.data(), 5, 1), RES_OK);
        sync = disk_ioctl(0, CTRL_SYNC, nullptr);
        read_back = disk_read(0, back.data(), 5, 1);
        host_emmc_set_fault(HostEmmcFaultTransferError, 1);
        // The failed transfer marks the card dead, which the status and ioctl calls below must
        // then report.
        EXPECT_EQ(disk_read(0, back.data(), 5, 1), RES_ERROR);
        dead = disk_status(0);
        // sd_ioctl returns before it writes to the buffer, so sectors keeps the count from the
        // earlier call.
        dead_ioctl = disk_ioctl(0, GET_SECTOR_COUNT, &sectors);
    });
    ASSERT_TRUE(r.finished) << r.log;
    EXPECT_EQ(before, STA_NOINIT);
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(sectors, kSectors);
    EXPECT_EQ(sector_size, 512);
    EXPECT_EQ(block, 512u);
    EXPECT_EQ(bad, RES_PARERR);
    EXPECT_EQ(sync, RES_OK);
    EXPECT_EQ(read_back, RES_OK);
    EXPECT_EQ(back, data);
    EXPECT_EQ(dead, STA_NOINIT);
    EXPECT_EQ(dead_ioctl, RES_NOTRDY);
}

TEST_F(SdDiskio, ImageIsHeldByOneOwnerAtATime) {
    int fd = open(image_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // A flock belongs to the open file description, so a second open in the same process is
    // refused just as another process would be.
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
    host_emmc_close();
    fd = open(image_.c_str(), O_RDWR);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // The roles are swapped: with the lock held through fd, the card must refuse to open the
    // image.
    EXPECT_FALSE(host_emmc_open(image_.c_str(), kSectors));
    close(fd);
    // Closing fd released the lock, so the image can be opened again, and TearDown finds it open
    // as usual.
    EXPECT_TRUE(host_emmc_open(image_.c_str(), kSectors));
}

} // namespace
