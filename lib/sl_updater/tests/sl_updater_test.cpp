/* The flasher against the co-processor's simulated boot loader on the board's second serial
 * port, on virtual time: installs at each line rate, the answers that end a flash (a NAK,
 * silence, a failed installation), the probe, and the progress the caller sees. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <coproc_link.h>
#include <coproc_sim_standard.h>
#include <hal_testing.h>
#include <sl_updater.h>
#include <tizo_hal.h>
#include <tizo_hal_power.h>
#include <tizo_hal_serial_control.h>
#include <version.h>

#include "toolbox_storage_fixture.h"

using namespace toolbox_test;

namespace {

/* An image with a header whose version fields read "1711.2.11.3.0.4.9": chip 0x17, ROM 0x11,
 * major 2, minor 11, security 3, patch 0, customer 4, build 9. */
Bytes image(size_t size, uint8_t fill_seed = 1) {
    Bytes b(size);
    for(size_t i = 0; i < size; i++) b[i] = (uint8_t)(i * 31 + fill_seed + i / 251);
    if(size >= 48) {
        b[12] = 9, b[13] = 3, b[14] = 11, b[15] = 2;
        b[44] = 0, b[45] = 4, b[46] = 0x11, b[47] = 0x17;
    }
    return b;
}

struct Progress {
    std::vector<std::pair<int, int>> seen;
    static void callback(SlUpdaterProgressPhase phase, uint8_t percent, void* context) {
        static_cast<Progress*>(context)->seen.emplace_back((int)phase, (int)percent);
    }
    int last(int phase) const {
        int value = -1;
        for(auto& [p, v] : seen) {
            if(p == phase) value = v;
        }
        return value;
    }
};

struct Bench {
    CoprocLink* link = nullptr;
    CoprocSim* sim = nullptr;
};

/* The clocks as the firmware runs them (the port rates come from them) and the co-processor. */
void wire(Bench* bench) {
    tizo_hal_clock_init();
    tizo_hal_serial_control_init();
    tizo_hal_serial_control_set_logging_config(TizoHalSerialIdMax, 230400);
    CoprocSimConfig config = {version_get_githash(nullptr), nullptr, COPROC_LINK_BOOT_MS, COPROC_LINK_BAUD_RATE};
    bench->link = coproc_link_alloc();
    coproc_link_set_simulator_log(bench->link, [](const char*, void*) {}, nullptr);
    bench->sim = coproc_link_attach_simulator(
        bench->link, &config, [](CoprocSim* sim, void*) { coproc_sim_standard_add(sim); }, nullptr);
    tizo_test_heap_mark();
}

std::string bootloader(Bench* bench, std::vector<const char*> words) {
    char reply[512];
    EXPECT_TRUE(coproc_link_bootloader_control(bench->link, (int)words.size(), words.data(), reply, sizeof(reply)));
    return reply;
}

std::string property(Bench* bench, const char* key) {
    std::string value;
    {
        TizoCriticalSection guard;
        const char* v = coproc_sim_property(bench->sim, key);
        value = v ? v : "";
    }
    return value;
}

/* A flash of the file on a fresh device; fault words for the boot loader first. */
struct Flash {
    bool ok = false;
    Si917BootloaderState state = Si917BootloaderStateInit;
    CoprocBootLoaderStats stats{};
    std::string nwp, m4;
    Progress progress;
    uint32_t ticks = 0;
    TizoTestResult result;
};

Flash flash(const Bytes& file, bool stack, uint8_t throttle, std::vector<std::vector<const char*>> faults = {},
    uint8_t install_timeout = 15, bool real_time = false) {
    Flash f;
    Bench bench;
    TizoTestOptions options;
    options.virtual_time = !real_time;
    f.result = run_with_storage([&](Storage* storage) {
        wire(&bench);
        ASSERT_TRUE(put_file(storage, "/ext/image.rps", file));
        for(auto& words : faults) bootloader(&bench, words);
        SlUpdater* updater = sl_updater_alloc();
        sl_updater_set_progress_callback(updater, Progress::callback, &f.progress);
        uint32_t start = tizo_get_tick();
        f.ok = sl_updater_run(updater, "/ext/image.rps", stack, install_timeout, throttle);
        f.ticks = tizo_get_tick() - start;
        f.state = sl_updater_get_state(updater);
        EXPECT_FALSE(tizo_hal_power_917_in_boot_loader()) << "restarted normally whatever the result";
        sl_updater_free(updater);
        f.stats = coproc_link_bootloader_stats(bench.link);
        f.nwp = property(&bench, "sl_nwp_firmware");
        f.m4 = property(&bench, "sl_m4_firmware");
    }, options);
    coproc_link_free(bench.link);
    return f;
}

uint32_t crc32_of(const Bytes& b) {
    uint32_t crc = 0xFFFFFFFFu;
    for(uint8_t c : b) {
        crc ^= c;
        for(int i = 0; i < 8; i++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

} // namespace

TEST(SlUpdater, InstallsAtEachLineRateAndTheVersionChanges) {
    struct Case {
        uint8_t throttle;
        bool stack;
        size_t size;
        bool all_prefixed; /* every byte after the header needs the control prefix */
    } cases[] = {{0, true, 60000, false}, {0, false, 20000, true}, {1, false, 20000, false}, {2, true, 9000, false},
        {9, false, 3000, false}};
    for(const Case& c : cases) {
        Bytes file = image(c.size, c.throttle);
        if(c.all_prefixed) std::fill(file.begin() + 48, file.end(), 0x01);
        Flash f = flash(file, c.stack, c.throttle);
        ASSERT_TRUE(f.result.finished) << f.result.crash_message << "\n" << f.result.log;
        EXPECT_TRUE(f.ok) << (int)c.throttle << "\n" << f.result.log;
        EXPECT_EQ(f.state, Si917BootloaderStateInstallSuccess);
        EXPECT_EQ(f.stats.installs_ok, 1u);
        EXPECT_EQ(f.stats.naks_sent, 0u);
        EXPECT_EQ(f.stats.last_image_size, c.size);
        EXPECT_EQ(f.stats.last_image_crc32, crc32_of(file));
        EXPECT_EQ(f.stats.last_image_stack, c.stack);
        EXPECT_EQ(f.stats.last_image_slot, c.stack ? 0 : 1);
        EXPECT_EQ(c.stack ? f.nwp : f.m4, "1711.2.11.3.0.4.9");
        uint32_t rate = sl_updater_baudrate[c.throttle < 6 ? c.throttle : 5].baud;
        const std::string& log = f.result.log;
        EXPECT_NE(log.find("BL baud rate set to " + std::to_string(rate)), std::string::npos) << log;
        /* The port measured the boot loader's first 'U' at the new rate. */
        EXPECT_NE(log.find("Baud rate auto set "), std::string::npos) << log;
        EXPECT_EQ(log.find("Baud rate auto set failed"), std::string::npos) << log;
        EXPECT_LT(log.find("Kermit upload complete"), log.find("Install success"));
        EXPECT_EQ(f.progress.last(SL_UPDATER_PROGRESS_PHASE_UPLOADING), (int)(c.size * 100 / (c.size + 1)));
    }
}

TEST(SlUpdater, TheBootLoadersFirstAnswerAtTheNewRateIsMeasuredWhenItComesAtOnce) {
    /* The boot loader answers the 'U' at the new rate in the instant it has arrived, before the
     * flasher's thread runs again after sending it: the detection must be armed before the 'U'
     * is sent, or the answer passes unmeasured and the attempt fails. */
    for(uint8_t throttle : {0, 1, 2, 4}) {
        Flash f = flash(image(3000), false, throttle, {{"eager"}});
        ASSERT_TRUE(f.result.finished) << f.result.crash_message << "\n" << f.result.log;
        EXPECT_TRUE(f.ok) << (int)throttle << "\n" << f.result.log;
        EXPECT_NE(f.result.log.find("Baud rate auto set "), std::string::npos) << (int)throttle;
        EXPECT_EQ(f.result.log.find("Baud rate auto set failed"), std::string::npos) << (int)throttle;
    }
}

TEST(SlUpdater, ANakSilenceOrAFailureAt921600EndsTheFlashAsAFailure) {
    struct Case {
        const char* name;
        std::vector<std::vector<const char*>> faults;
        Si917BootloaderState state;
        const char* log;
    } cases[] = {
        {"a NAK on the third data packet", {{"nak", "3"}}, Si917BootloaderStateKermitSend, "NAK received"},
        {"silence in the transfer", {{"silent", "4"}}, Si917BootloaderStateKermitSend, "Watchdog expired"},
        {"a failed installation", {{"fail"}}, Si917BootloaderStateInstallFail, "Install failed"},
    };
    for(const Case& c : cases) {
        Flash f = flash(image(30000), true, 0, c.faults);
        ASSERT_TRUE(f.result.finished) << f.result.crash_message << "\n" << f.result.log;
        EXPECT_FALSE(f.ok) << c.name;
        EXPECT_EQ(f.state, c.state) << c.name;
        EXPECT_NE(f.result.log.find(c.log), std::string::npos) << c.name << "\n" << f.result.log;
        EXPECT_EQ(f.nwp, "1711.2.10.1.0.0.7") << c.name << ": the old version stays";
    }
}

TEST(SlUpdater, WaitsForTheVerdictUpToTheInstallTimeOut) {
    /* The boot loader takes the image (Send-Init, name, two data packets, end of file, break)
     * and then says nothing: 3 s of silence arm the install
     * time-out, whose progress then runs to 100 before the flash fails. */
    Flash f = flash(image(5000), false, 0, {{"silent", "6"}}, 15);
    ASSERT_TRUE(f.result.finished) << f.result.crash_message << "\n" << f.result.log;
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.state, Si917BootloaderStateWaitInstall);
    EXPECT_NE(f.result.log.find("Setting install timeout to 15 seconds"), std::string::npos) << f.result.log;
    EXPECT_NE(f.result.log.find("Watchdog expired"), std::string::npos);
    EXPECT_GE(f.progress.last(SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL), 99);
    EXPECT_GE(f.ticks, 18000u);
    EXPECT_LE(f.ticks, 19500u);
}

TEST(SlUpdater, AMissingImageIsRefusedAndTheProbeReadsTheVersion) {
    Bench bench;
    TizoTestResult r = run_with_storage([&](Storage*) {
        wire(&bench);
        SlUpdater* updater = sl_updater_alloc();
        EXPECT_FALSE(sl_updater_run(updater, "/ext/none.rps", true, 15, 0));
        EXPECT_FALSE(tizo_hal_power_917_in_boot_loader());
        TizoString* version = tizo_string_alloc();
        EXPECT_TRUE(sl_update_probe(updater, 0, version));
        EXPECT_STREQ(tizo_string_get_cstr(version), "BootLoader Version " COPROC_BOOTLOADER_VERSION);
        /* Silent from the start: the probe gives up after the watchdog's 3 s. */
        bootloader(&bench, {"silent"});
        uint32_t start = tizo_get_tick();
        EXPECT_FALSE(sl_update_probe(updater, 0, version));
        EXPECT_GE(tizo_get_tick() - start, 3000u);
        tizo_string_free(version);
        sl_updater_free(updater);
    });
    coproc_link_free(bench.link);
    EXPECT_TRUE(r.finished) << r.crash_message << "\n" << r.log;
    EXPECT_NE(r.log.find("Failed to open firmware file"), std::string::npos);
    EXPECT_NE(r.log.find("Probe success"), std::string::npos);
}
