/*
 * Checks how a simulated board reports its identity: OTP blocks, unique id, USB MAC, flash option
 * bits and the key/value device report. Each test opens a HalTestDataDir and runs lambdas on the
 * board through hal_test_run_on_board. Board state kept in that folder, such as uid.bin and
 * otp.bin, carries over between runs, so a second run acts as a restart of the same board. That is
 * why a block is programmed in one run and read as valid in the next. Logs, crash messages and
 * saved files are checked outside the lambdas.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include <host_board_flash.h>
#include <tizo.h>
#include <tizo_hal.h>
#include <version.h>

#include "hal_testing.h"

namespace {

// A file that cannot be opened gives an empty vector, so callers assert the size before they index
// the result.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The index goes into the header as given, whatever block the data is later written to, so a test
// can also build a block that claims the wrong place.
Otp1Data block1(uint8_t index) {
    Otp1Data d;
    // The struct is programmed and compared as raw bytes, so padding and unset fields need a fixed
    // value too.
    memset(&d, 0, sizeof(d));
    d.header = {TIZO_HAL_OTP_MAGIC, index, 1};
    d.hw_timestamp = 1767225600;
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(d.u5_usb_mac, mac, 6);
    memcpy(d.hw_model, "TVK-0001", 8);
    d.hw_version = 3;
    d.hw_target = 40;
    d.hw_body = 2;
    d.hw_connect = 1;
    return d;
}

struct Pair {
    std::string key, value;
    bool last;
};

// The callback captures nothing and reaches the vector through the context pointer. Keys and
// values are copied into strings, so the checks do not depend on how long the reported pointers
// stay valid.
std::vector<Pair> report(char separator) {
    std::vector<Pair> pairs;
    tizo_hal_info_get(
        [](const char* key, const char* value, bool last, void* context) {
            static_cast<std::vector<Pair>*>(context)->push_back({key, value, last});
        },
        separator, &pairs);
    return pairs;
}

} // namespace

TEST(HalVersion, BlankOtpGivesDefaultsAndAMacFromTheUniqueId) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run_on_board([] {
        for(int b = 1; b <= 4; b++) EXPECT_FALSE(tizo_hal_version_is_otp_valid((TizoHalFlashOtpBlock)b));
        // A number past the last block is answered with false here, while the block address lookup
        // in flash crashes on the same value.
        EXPECT_FALSE(tizo_hal_version_is_otp_valid((TizoHalFlashOtpBlock)5));
        EXPECT_STREQ(tizo_hal_version_get_model_code(), "Unknown");
        EXPECT_STREQ(tizo_hal_version_get_name_ptr(), "Unknown");
        EXPECT_STREQ(tizo_hal_version_get_hw_version_code(), "Unknown");
        // Without a programmed target the general getter falls back to the firmware's own target,
        // and the OTP getter shows the gap as 0.
        EXPECT_EQ(tizo_hal_version_get_hw_target(), version_get_target(nullptr));
        EXPECT_EQ(tizo_hal_version_get_hw_target_otp(), 0);
        EXPECT_EQ(tizo_hal_version_get_sign_pubkey(), nullptr);
        uint8_t registers[12];
        tizo_hal_flash_read(0x0BFA0700u, registers, 12);
        const uint8_t* uid = tizo_hal_version_uid();
        // The id is the register bytes in reverse: uid[0] is registers[11] and uid[11] is
        // registers[0].
        for(int i = 0; i < 12; i++) EXPECT_EQ(uid[i], registers[11 - i]);
        uint32_t w0, w1;
        memcpy(&w0, registers, 4);
        memcpy(&w1, registers + 4, 4);
        const uint8_t* mac = tizo_hal_version_get_usb_mac();
        // On a little-endian host these three MAC bytes are registers[2], registers[0] and
        // registers[6].
        EXPECT_EQ(mac[3], (uint8_t)(w0 >> 16));
        EXPECT_EQ(mac[4], (uint8_t)w0);
        EXPECT_EQ(mac[5], (uint8_t)(w1 >> 16));
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("OTP1: empty, OTP2: empty, OTP3: empty, OTP4: empty"), std::string::npos);
    /* The data folder keeps the unique id. */
    std::vector<uint8_t> uid = read_file(dir.file("uid.bin"));
    ASSERT_EQ(uid.size(), 12u);
    TizoTestResult again = hal_test_run_on_board([&] {
        // The file holds register order, so the same reversal applies. A fresh id in the second
        // run would fail here.
        for(int i = 0; i < 12; i++) EXPECT_EQ(tizo_hal_version_uid()[i], uid[11 - i]);
    });
    EXPECT_TRUE(again.finished);
}

TEST(HalVersion, ProgrammedBlocksAreValidOnlyWithTheirOwnIndex) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run_on_board([] {
        Otp1Data good = block1(1);
        ASSERT_TRUE(tizo_hal_flash_otp_program(TizoHalOtpBlockOtp1, reinterpret_cast<uint8_t*>(&good), sizeof(good)));
    });
    ASSERT_TRUE(r.finished) << r.log;
    /* Visible after the next start. */
    TizoTestResult after = hal_test_run_on_board([] {
        EXPECT_TRUE(tizo_hal_version_is_otp_valid(TizoHalOtpBlockOtp1));
        EXPECT_FALSE(tizo_hal_version_is_otp_valid(TizoHalOtpBlockOtp2));
        EXPECT_STREQ(tizo_hal_version_get_model_code(), "TVK-0001");
        EXPECT_STREQ(tizo_hal_version_get_name_ptr(), "TVK-0001");
        // Version 3, target 40, body 2 and connect 1 from block1 are joined into this one code.
        EXPECT_STREQ(tizo_hal_version_get_hw_version_code(), "3.F40.B2.C1");
        EXPECT_EQ(tizo_hal_version_get_hw_target(), 40);
        // 0x55 is the last byte stored by block1, so a valid block takes precedence over the MAC
        // derived from the unique id.
        EXPECT_EQ(tizo_hal_version_get_usb_mac()[5], 0x55);
        EXPECT_EQ(tizo_hal_version_get_hw_timestamp(), 1767225600u);
        EXPECT_EQ(tizo_hal_version_get_hw_timestamp_qc(), 0u);
    });
    EXPECT_TRUE(after.finished) << after.log;
    EXPECT_NE(after.log.find("OTP1: valid, OTP2: empty"), std::string::npos);

    // A second folder gives a blank board, needed because block 1 of the first one is already
    // written.
    HalTestDataDir other;
    TizoTestResult wrong = hal_test_run_on_board([] {
        // The content is well formed but carries index 2, so writing it to block 1 succeeds and
        // validation after the restart refuses it.
        Otp1Data misplaced = block1(2);
        ASSERT_TRUE(tizo_hal_flash_otp_program(TizoHalOtpBlockOtp1, reinterpret_cast<uint8_t*>(&misplaced), sizeof(misplaced)));
    });
    ASSERT_TRUE(wrong.finished) << wrong.log;
    TizoTestResult invalid = hal_test_run_on_board([] {
        EXPECT_FALSE(tizo_hal_version_is_otp_valid(TizoHalOtpBlockOtp1));
        EXPECT_STREQ(tizo_hal_version_get_model_code(), "Unknown");
    });
    EXPECT_TRUE(invalid.finished) << invalid.log;
}

TEST(HalFlash, OtpQuadWordsAreWrittenOnceAndPaddedWithFF) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run_on_board([] {
        Otp1Data good = block1(1);
        const uint8_t* bytes = reinterpret_cast<uint8_t*>(&good);
        // 26 bytes fill one 16-byte quad-word and 10 bytes of the next. Bytes 26 to 31 are
        // padding, and 32 to 47 belong to a quad-word that was not written.
        ASSERT_TRUE(tizo_hal_flash_otp_program(TizoHalOtpBlockOtp1, bytes, 26));
        uint8_t back[48];
        tizo_hal_flash_read(0x0BFA0000u, back, sizeof(back));
        EXPECT_EQ(memcmp(back, bytes, 26), 0);
        for(int i = 26; i < 48; i++) EXPECT_EQ(back[i], 0xFF) << i;
        // Even identical data is refused, since its quad-words have been written once.
        EXPECT_FALSE(tizo_hal_flash_otp_program(TizoHalOtpBlockOtp1, bytes, 26));
        // Blocks are 128 bytes apart: block 4 starts at 3 * 128 = 0x180, and four blocks make the
        // 512 bytes of otp.bin.
        EXPECT_EQ(tizo_hal_flash_otp_get_block_address(TizoHalOtpBlockOtp4), 0x0BFA0180u);
        // The flash must be locked again after the successful write and the refused one.
        EXPECT_TRUE(host_flash_read(HostFlashRegNSCR) & HOST_FLASH_NSCR_LOCK);
    });
    EXPECT_TRUE(r.finished) << r.log;
    std::vector<uint8_t> otp = read_file(dir.file("otp.bin"));
    ASSERT_EQ(otp.size(), 512u);
    EXPECT_EQ(otp[0], 0x13);
    EXPECT_EQ(otp[32], 0xFF);
    TizoTestResult misuse =
        hal_test_run_on_board([] { tizo_hal_flash_otp_get_block_address((TizoHalFlashOtpBlock)5); });
    EXPECT_EQ(misuse.crash_message, "Flash: invalid OTP block");
    TizoTestResult unlocked = hal_test_run_on_board([] {
        tizo_hal_flash_unlock();
        tizo_hal_flash_unlock();
    });
    EXPECT_EQ(unlocked.crash_message, "Flash: already unlocked");
}

TEST(HalFlash, TheCc1PullUpOptionIsClearedOnceWithAReset) {
    HalTestDataDir dir;
    TizoTestResult first = hal_test_run_on_board([] {
        EXPECT_TRUE(host_flash_read(HostFlashRegOPTR) & HOST_FLASH_OPTR_PA15_PUPEN);
        tizo_hal_flash_init();
        // Reached only if the init returns, which it must not do on the run that changes the
        // option bit.
        ADD_FAILURE() << "no reset";
    });
    EXPECT_EQ(hal_test_board_event(), "reset");
    TizoTestResult second = hal_test_run_on_board([] {
        // The cleared bit outlives the reset, so this init has nothing to change and returns
        // normally.
        EXPECT_FALSE(host_flash_read(HostFlashRegOPTR) & HOST_FLASH_OPTR_PA15_PUPEN);
        tizo_hal_flash_init();
    });
    EXPECT_TRUE(second.finished) << second.log;
    EXPECT_EQ(hal_test_board_event(), "");
}

TEST(HalInfo, TheReportHas31PairsInOrder) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run_on_board([] {
        std::vector<Pair> pairs = report('_');
        ASSERT_EQ(pairs.size(), 31u);
        EXPECT_EQ(pairs[0].key, "u5_firmware_commit");
        EXPECT_EQ(pairs[0].value, version_get_githash(nullptr));
        EXPECT_EQ(pairs[2].key, "u5_firmware_commit_dirty");
        EXPECT_EQ(pairs[10].key, "u5_usb_mac");
        // Six bytes as two hex digits each plus five separators make 17 characters. The unique id
        // below has no separators: 12 * 2 = 24.
        EXPECT_EQ(pairs[10].value.size(), 17u);
        EXPECT_EQ(pairs[11].key, "u5_hardware_uid");
        EXPECT_EQ(pairs[11].value.size(), 24u);
        EXPECT_EQ(pairs[12].key, "u5_otp1_valid");
        EXPECT_EQ(pairs[12].value, "false");
        EXPECT_EQ(pairs[13].value, "Unknown");
        EXPECT_EQ(pairs[26].key, "u5_otp3_pubkey");
        // Missing keys and signatures are reported as the text "null", not as a null pointer.
        EXPECT_EQ(pairs[26].value, "null");
        EXPECT_EQ(pairs[30].key, "u5_otp4_otp2_sig");
        EXPECT_EQ(pairs[30].value, "null");
        for(size_t i = 0; i < pairs.size(); i++) EXPECT_EQ(pairs[i].last, i == 30) << i;

        std::vector<Pair> dotted = report('.');
        ASSERT_EQ(dotted.size(), 31u);
        // The separator also selects the wording: the first key ends in "commit.hash" here but in
        // "commit" with underscores, so one form cannot be made from the other by swapping
        // characters.
        EXPECT_EQ(dotted[0].key, "u5.firmware.commit.hash");
        EXPECT_EQ(dotted[1].key, "u5.firmware.branch.name");
        EXPECT_EQ(dotted[2].key, "u5.firmware.commit.dirty");
        EXPECT_EQ(dotted[15].key, "u5.otp1.target");
    });
    EXPECT_TRUE(r.finished) << r.log;
}
