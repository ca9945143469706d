/*
 * Brings up the simulated co-processor, the storage service and the Matter service for one test
 * body, and tears the simulator down afterwards. run() keeps a strict order: the CD files and the
 * console lines have to be in place before "MatterSrv" starts, because its start reads the first
 * and meets the effect of the second. The other functions work on the Rig that run() hands to the
 * body: some ask the simulator, some the service's switch cell, so a test can compare both ends of
 * the link. The waiting ones poll until a time-out and return whether the state was reached.
 */
#include "matter_rig.h"

#include <gtest/gtest.h>

#include <host_emmc.h>
#include <storage_test_support.h>
#include <tizo_hal_rtc.h>

namespace matter_test {

namespace {

void start(const char* name, uint32_t stack, TizoThreadCallback entry, const char* appid) {
    TizoThread* thread = tizo_thread_alloc_service(name, stack, entry, nullptr);
    tizo_thread_set_appid(thread, appid);
    tizo_thread_start(thread);
}

} // namespace

void lay_files(Storage* storage, const Files& files) {
    // Parents come before their children, as each call makes one folder.
    for(const char* dir : {"/ext/apps_assets", "/ext/apps_assets/matter", "/ext/apps_data", "/ext/apps_data/matter"}) {
        EXPECT_TRUE(storage_simply_mkdir(storage, dir)) << dir;
    }
    for(const auto& [path, content] : files) {
        File* file = storage_file_alloc(storage);
        EXPECT_TRUE(storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS)) << path;
        // Empty content still leaves a file of zero length, which the case of an empty CD file
        // relies on.
        if(!content.empty()) {
            EXPECT_EQ(storage_file_write(file, content.data(), content.size()), content.size()) << path;
        }
        storage_file_free(file);
    }
}

std::string cd_path(const char* name) {
    return std::string("/ext/apps_assets/matter/cd-") + name + ".der";
}

std::string cd_bytes(size_t size, uint8_t seed) {
    std::string bytes(size, '\0');
    // Each byte is 7 more than the last, modulo 256: seed 5 gives 5, 12, 19 and, at index 36, 257
    // - 256 = 1.
    for(size_t i = 0; i < size; i++) bytes[i] = (char)(uint8_t)(seed + i * 7);
    return bytes;
}

TizoTestResult run(const Files& files, const std::function<void(Rig&)>& body, const std::vector<std::string>& console) {
    std::string image = storage_test::make_image("matter.img");
    // Clears a fault that an earlier test may have set, before the image is opened.
    host_emmc_set_fault(HostEmmcFaultNone, 0);
    if(!host_emmc_open(image.c_str(), storage_test::kSectors)) ADD_FAILURE() << "cannot open " << image;
    Rig rig;
    TizoTestResult r = tizo_test_run([&] {
        coproc_rig_start(&rig.coproc, {});
        tizo_hal_rtc_init();
        start("StorageSrv", 8192, storage_srv, "storage");
        rig.storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
        lay_files(rig.storage, files);
        for(const std::string& line : console) {
            std::string reply = coproc_rig_control(&rig.coproc, line);
            // The simulator's console starts a refusal with "error"; rfind() from position 0
            // matches there and nowhere later.
            EXPECT_EQ(reply.rfind("error", 0), std::string::npos) << line << ": " << reply;
        }
        start("MatterSrv", 4096, matter_srv, "matter");
        rig.matter = static_cast<Matter*>(tizo_record_open(RECORD_MATTER));
        tizo_test_heap_mark();
        body(rig);
    });
    coproc_rig_free(&rig.coproc);
    return r;
}

CoprocSimMatterInfo sim(Rig& rig) {
    CoprocSimMatterInfo info{};
    // The result is a copy, so a poll has to call sim() again each time to see a change.
    coproc_rig_with_sim(&rig.coproc, [&](CoprocSim* s) { EXPECT_TRUE(coproc_sim_matter_get(s, &info)); });
    return info;
}

std::string control(Rig& rig, const std::string& line) {
    return coproc_rig_control(&rig.coproc, line);
}

MatterSwitchState switch_state(Rig& rig) {
    MatterSwitchState state = MatterSwitchStateUnknown;
    tizo_state_get(matter_get_switch_state(rig.matter), &state);
    return state;
}

bool wait_switch_state(Rig& rig, MatterSwitchState state, uint32_t timeout_ms) {
    return coproc_rig_wait_until([&] { return switch_state(rig) == state; }, timeout_ms);
}

bool wait_ready(Rig& rig) {
    // The cell leaves Unknown with the first report. Without a CD, or with a muted back end, none
    // comes and this returns false after 3 s.
    return coproc_rig_wait_until([&] { return switch_state(rig) != MatterSwitchStateUnknown; }, 3000);
}

} // namespace matter_test
