/* The updater service on an eMMC image against a real update server on 127.0.0.1 (Python's
 * http.server over a folder of bundles made by GNU tar). The world beyond storage and the network
 * (battery, clock, co-processor, the restart) is played through the platform rows. Real time:
 * the peers are the computer's own. */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fetch_peers.h>
#include <network.h>
#include <tizo_hal_nvm.h>
#include <tizo_hal_version.h>
#include <version.h>
#include <toolbox_storage_fixture.h>

#include "updater_i.h"

using namespace toolbox_test;

namespace {

/* The world the platform rows report. */
struct World {
    // 80 is well over the 40 that the battery test finds to be enough, so a test that says nothing
    // about power can open a session. The clock counts minutes after midnight: 3 * 60 is 03:00.
    uint8_t charge = 80;
    bool usb = false;
    int minutes = 3 * 60;
    // No signature and no encryption. Against these values a manifest with "security_flags":2 is
    // refused as a mismatch, while one without that field goes through; the refusal tests rest on
    // the difference.
    std::map<std::string, std::string> sl_info = {{"sl_nwp_signature", "false"}, {"sl_m4_signature", "false"},
        {"sl_nwp_encrypt", "none"}, {"sl_m4_encrypt", "false"}};
    // Read together with sl_info_coming_ms: false with 0 plays a co-processor that stays away,
    // false with 300 one that reports after 300 ms of waiting.
    bool sl_info_ready = true;
    /* Not ready yet but on its way: in after this long. */
    uint32_t sl_info_coming_ms = 0;
    // The version line stands between two others, so a reader has to pick it out of the answer and
    // cannot take the whole text for the version.
    std::string console_answer = "device_info\r\nsl_nwp_firmware: 1711.2.9.0.0.4.1\r\nother: x\r\n";
    int console_calls = 0;
    // Copied into the version record by play(), so a test that wants another running version sets
    // it before that call or calls version_set_installed_text itself.
    std::string running = "1.2.0";
    // Raised by whichever thread asks for the restart while the test's thread polls it, hence
    // atomic.
    std::atomic<int> resets{0};
    /* The played restart waits while this is set, as a restart still writing out would. */
    std::atomic<bool> reset_held{false};
    // Holds the boot mode as it was when the restart was asked for, which lets a test show that
    // the update mode had been set before the restart and not after it.
    TizoHalNvmBootMode boot_mode_at_reset = TizoHalNvmBootModeNormal;
};

// The rows are plain function pointers, so the lambdas put into them cannot capture anything; they
// reach the test's world through this pointer.
World* g_world = nullptr;

// Points the rows at one world. Call it before the service starts. The lambdas read the world
// afresh at each call, so a test may change the battery, the clock or the console answer in the
// middle of a run; the running version is the exception, as it is copied here once. The world has
// to outlive the run, and updater_platform_restore puts the firmware's rows back.
void play(World* world) {
    g_world = world;
    updater_platform.battery_charge = [](Updater*) { return g_world->charge; };
    updater_platform.usb_connected = [](Updater*) { return g_world->usb; };
    updater_platform.local_minutes = [] { return g_world->minutes; };
    updater_platform.sl_info_value = [](const char* key, char* value, size_t size) {
        // Readiness comes before the lookup: while it is false even a key that is in the map
        // answers NotReady, so a caller that did not wait first cannot see the value.
        if(!g_world->sl_info_ready) return SlInfoStatusNotReady;
        auto it = g_world->sl_info.find(key);
        if(it == g_world->sl_info.end()) return SlInfoStatusNotFound;
        snprintf(value, size, "%s", it->second.c_str());
        return SlInfoStatusOk;
    };
    updater_platform.sl_info_settled = [] {
        // The wait runs on the caller's own thread and makes the world ready for good: with
        // sl_info_coming_ms at 300 the first call takes 300 ms and later ones return at once. With
        // 0 the answer is Away without any wait.
        if(!g_world->sl_info_ready && g_world->sl_info_coming_ms) {
            tizo_delay_ms(g_world->sl_info_coming_ms);
            g_world->sl_info_ready = true;
        }
        return g_world->sl_info_ready ? SlInfoReadinessReady : SlInfoReadinessAway;
    };
    updater_platform.coproc_console = [](PipeSide* out, const char*) {
        g_world->console_calls++;
        const std::string& a = g_world->console_answer;
        // A send that takes fewer bytes than the answer has counts as a failure, as the row
        // promises false on any failure.
        return pipe_send(out, a.data(), a.size()) == a.size();
    };
    // This restart returns to its caller, which a real one does not. An installation that went
    // through therefore ends with InstallationApply and UnknownFailure; the tests take that pair,
    // together with the count in resets, as success.
    updater_platform.shutdown_and_reset = [] {
        while(g_world->reset_held) tizo_delay_ms(1);
        // The mode is stored before the count goes up, so a test that has waited for resets can
        // read it.
        g_world->boot_mode_at_reset = tizo_hal_nvm_get_boot_mode();
        g_world->resets++;
    };
    /* The running version as the board reports it, not replaced for the updater. */
    version_set_installed_text(world->running.c_str());
}

// For runs that talk to real sockets. The limit of 90 s for the run lies above the 30 s of one
// wait_for, so a single stuck wait can still report itself before the whole run is cut off.
TizoTestOptions real_time() {
    TizoTestOptions options;
    options.virtual_time = false;
    options.timeout_ms = 90000;
    options.log_level = TizoLogLevelDebug;
    return options;
}

// The folder is emptied first: make_bundle packs everything it finds in its source folder, and a
// file left by an earlier run would get into the archive.
std::string folder(const std::string& name) {
    const std::string path = temp_dir() + "/" + name;
    storage_test::shell("rm -rf " + quote(path) + " && mkdir -p " + quote(path));
    return path;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement; the shell
// command or the server that reads the file next finds it whole.
void write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// sha256sum prints the 64 hex digits and then the file's name. The cut keeps the digits, and
// substr drops the newline that cut leaves after them.
std::string sha256_of(const std::string& path) {
    std::string out;
    storage_test::shell("sha256sum " + quote(path) + " | cut -c1-64", &out);
    return out.substr(0, 64);
}

struct Bundle {
    std::string url;
    std::string sha256;
};

/* A bundle made by GNU tar: a manifest, a stage image with its CRC-32, and the extra files
 * (name -> content). */
Bundle make_bundle(const std::string& root, const std::string& name, const std::string& manifest_extra = "",
    const std::map<std::string, std::string>& files = {}, const std::string& tar_options = "czf") {
    const std::string dir = folder("src-" + name);
    const std::string stage = "stage program " + name;
    write(dir + "/stage.bin", stage);
    // Taken over exactly the bytes written to stage.bin and put into the manifest as a decimal
    // number. One changed bit in the image makes the manifest fail to validate, which the factory
    // reset test uses.
    const uint32_t crc = crc32_calc_buffer(0, stage.data(), stage.size());
    // manifest_extra is pasted in before the closing brace, so it has to begin with a comma, as in
    // ,"security_flags":2. The target is this build's own, so the bundle is one for this device.
    write(dir + "/update.json",
        "{\"version\":1,\"target\":" + std::to_string(tizo_hal_version_get_hw_target()) +
            ",\"updater_stage\":\"stage.bin\",\"updater_stage_crc32\":" + std::to_string(crc) +
            ",\"updater_dfu\":\"fw.dfu\",\"update_name\":\"" + name + "\"" + manifest_extra + "}");
    write(dir + "/fw.dfu", "firmware " + name);
    for(const auto& [file, content] : files) write(dir + "/" + file, content);
    const std::string archive = root + "/" + name;
    // The archive is written to root and not to the packed folder, so tar does not meet its own
    // output. The options go behind a dash: "czf" gives a gzipped bundle, "cf" a plain tar.
    EXPECT_EQ(storage_test::shell("tar -C " + quote(dir) + " -" + tar_options + " " + quote(archive) + " ."), 0);
    return {"", sha256_of(archive)};
}

// Starts the service as the system would and returns once its record could be opened. The tests of
// start-up work (a restart asked for, leftovers removed) look at the results right after this
// call, without a wait, so that work has to be done before the service creates its record.
Updater* start_updater() {
    static int dummy_power;
    // Checked first, as a record can be created once per run. The integer only gives the record an
    // address to hold, since play() has replaced the battery and USB rows; it is static because
    // the record keeps the pointer after this function has returned.
    if(!tizo_record_exists("power")) tizo_record_create("power", &dummy_power);
    network_on_system_start();
    TizoThread* thread = tizo_thread_alloc_service("UpdaterSvc", 4096, updater_srv, nullptr);
    tizo_thread_set_appid(thread, "updater");
    tizo_thread_start(thread);
    Updater* opened = static_cast<Updater*>(tizo_record_open(RECORD_UPDATER));
    tizo_test_heap_mark();
    return opened;
}

/* Every update state the service sets from now on, in order (the value the cell holds when the
 * trace begins, delivered at once, is left out). */
struct Trace {
    std::vector<UpdaterUpdateState> states;
    bool skipped_current = false;
    // Ready before the constructor's body subscribes, because the callback is called during the
    // subscription and takes this mutex. It guards states, which the service's side fills while
    // the test reads.
    TizoMutex* mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    TizoStateSub* sub = nullptr;
    explicit Trace(Updater* updater) {
        sub = tizo_state_subscribe(updater_get_update_state(updater),
            [](const void* item, void* context) {
                Trace* t = static_cast<Trace*>(context);
                tizo_mutex_acquire(t->mutex, TizoWaitForever);
                // The first delivery is noted and not stored. In a second installation it would be
                // the SessionStop of the one before, and stopped() would be true before anything
                // had begun.
                if(t->skipped_current) t->states.push_back(*static_cast<const UpdaterUpdateState*>(item));
                t->skipped_current = true;
                tizo_mutex_release(t->mutex);
            },
            this);
    }
    ~Trace() {
        // Unsubscribed before the mutex is freed; a state set in between would otherwise run the
        // callback on a freed mutex.
        tizo_state_unsubscribe(sub);
        tizo_mutex_free(mutex);
    }
    // Returns a copy taken under the mutex, so the caller can walk it at leisure while the service
    // goes on adding states.
    std::vector<UpdaterUpdateState> snapshot() {
        tizo_mutex_acquire(mutex, TizoWaitForever);
        auto copy = states;
        tizo_mutex_release(mutex);
        return copy;
    }
    /* The (action, status) of each ActionDone. */
    std::vector<std::pair<UpdaterUpdateAction, UpdaterStatus>> done() {
        std::vector<std::pair<UpdaterUpdateAction, UpdaterStatus>> out;
        for(const auto& s : snapshot()) {
            // Progress and start events are left out, so a pipeline that stops early shows as a
            // short list whose last pair names the step that failed and its reason.
            if(s.event == UpdaterUpdateEventActionDone) out.emplace_back(s.action, s.status);
        }
        return out;
    }
    bool stopped() {
        auto all = snapshot();
        // Judged by the newest state alone: a SessionStop in the middle no longer counts once the
        // next session has reported something. An empty trace is not stopped.
        return !all.empty() && all.back().event == UpdaterUpdateEventSessionStop;
    }
};

// Polls every 20 ms, up to 1500 sleeps with the default limit; time spent inside the condition is
// not counted. The condition is asked once more for the assertion after it came true, so it has to
// hold when asked again. A failed ASSERT_TRUE leaves this helper and not the test that called it.
void wait_for(const std::function<bool()>& condition, uint32_t limit_ms = 30000) {
    for(uint32_t waited = 0; !condition() && waited < limit_ms; waited += 20) tizo_delay_ms(20);
    ASSERT_TRUE(condition()) << "gave up after " << limit_ms << " ms";
}

using Done = std::vector<std::pair<UpdaterUpdateAction, UpdaterStatus>>;

// Expectations inside a run report by themselves; this catches the run that crashed or timed out,
// and prints its log, without which the cause would be hard to find.
void expect_finished(const TizoTestResult& r) {
    EXPECT_TRUE(r.finished) << r.crash_message << "\n" << r.log;
}

} // namespace

// Calls the functions directly, with no service, storage or network, so the tables can hold many
// cases at little cost.
TEST(Updater, VersionsWindowsAndTexts) {
    /* A running git hash is unordered whatever its characters; a running release takes only a
     * later one. */
    const struct {
        const char* offered;
        const char* running;
        // Has to be given beside the text, because a hash can consist of digits alone: 3.2.0 is
        // older than 12573212 read as a release, but newer once that text is known to be a hash.
        bool running_is_githash;
        bool newer;
    } versions[] = {
        {"1.2.1", "1.2.0", false, true}, {"1.10.0", "1.9.9", false, true}, {"2", "1.99.99", false, true},
        {"v1.3", "1.2.9", false, true}, {"1.2.0", "1.2.0", false, false}, {"1.2", "1.2.0", false, false},
        {"1.1.9", "1.2.0", false, false}, {"0.9.0", "1.0.0", false, false},
        {"1.3.0", "a1b2c3d", true, true}, {"0.0.1", "cd699037", true, true},
        {"3.2.0", "12573212", true, true}, {"3.2.0", "12573212", false, false}, {"12573213", "12573212", false, true},
        {"deadbeef", "1.0.0", false, false}, {"deadbeef", "a1b2c3d", true, false}, {"12573213", "12573212", true, true},
        {"", "a1b2c3d", true, false}, {"1.3.0-rc1", "1.2.0", false, false}, {"", "1.0", false, false},
        {"1..2", "1.0", false, false}, {"99999999999.0", "1.0", false, false}, {"1.0", "unknown", false, true},
    };
    // Fields compare as numbers, so 1.10.0 beats 1.9.9 (10 against 9), and a missing field counts
    // as 0, so 1.2 equals 1.2.0. An offer that does not read as dotted numbers is not newer:
    // "1.3.0-rc1", "1..2", the empty text, or 99999999999.0, whose first field is more than 32
    // bits hold. A running text that cannot be read, "unknown", gives way to a readable offer.
    for(const auto& v : versions) {
        EXPECT_EQ(updater_version_is_newer(v.offered, v.running, v.running_is_githash), v.newer)
            << v.offered << " vs " << v.running << (v.running_is_githash ? " (a git hash)" : "");
    }
    /* The running version from the record: the build's hash as its text, a release, a text that
     * stands for the hash. */
    const struct {
        const char* text;
        bool githash;
    } running[] = {{version_get_githash(nullptr), true}, {"3.2.0", false}, {"r641", true}};
    for(const auto& c : running) {
        // Changes the version record for the whole program. The last text does not reach the other
        // tests, as each of them calls play(), which sets the text again.
        version_set_installed_text(c.text);
        EXPECT_EQ(updater_active_version_is_githash(), c.githash) << c.text;
    }
    /* 23:00 to 01:00 wraps past midnight; equal ends make no window. */
    const struct {
        int minutes, start, end;
        bool in;
    } windows[] = {
        {1410, 1380, 60, true}, {30, 1380, 60, true}, {60, 1380, 60, false}, {1379, 1380, 60, false},
        {120, 120, 300, true}, {299, 120, 300, true}, {300, 120, 300, false}, {119, 120, 300, false},
        {500, 500, 500, false},
    };
    // The start belongs to the window and the end does not: for 120 to 300, minute 120 is in, 299
    // is in and 300 is out. For 1380 to 60 the window is what lies from 1380 on or before 60, so
    // 30 is in while 60 and 1379 are out.
    for(const auto& w : windows) {
        EXPECT_EQ(updater_is_in_window(w.minutes, w.start, w.end), w.in) << w.minutes << " in " << w.start << ".." << w.end;
    }
    EXPECT_STREQ(updater_get_status_string(UpdaterStatusMivo), "Operation already in progress");
    EXPECT_STREQ(updater_get_status_string(UpdaterStatusUnknownFailure), "Unknown error");
    EXPECT_STREQ(updater_get_status_string(UpdaterStatusDownloadNoSpace), "Not enough free space for the update bundle");
    // A number without a status of its own still gives a text and not null, so a caller may print
    // whatever status it was handed.
    EXPECT_STREQ(updater_get_status_string((UpdaterStatus)17), "Unknown error code");
}

/* The bundle kind asked of the directory follows the co-processor's signature flag; an
 * information not ready or without the key falls back to the plain bundle. */
TEST(Updater, TheBundleKindFollowsTheCoprocessorSignatureFlag) {
    const struct {
        bool ready;
        const char* value; /* nullptr: the key is missing */
        const char* kind;
        uint32_t coming_ms = 0;
    } cases[] = {
        {true, "true", UPDATE_FILE_TYPE_SIGNED}, {true, "false", UPDATE_FILE_TYPE_PLAIN},
        {true, "TRUE", UPDATE_FILE_TYPE_PLAIN}, {true, nullptr, UPDATE_FILE_TYPE_PLAIN},
        {false, "true", UPDATE_FILE_TYPE_PLAIN},
        /* Still on its way as the device starts: waited for. */
        {false, "true", UPDATE_FILE_TYPE_SIGNED, 300},
    };
    for(const auto& c : cases) {
        // A world and a run for each case: the wait for a late report leaves the world ready for
        // good, and that must not reach the next case.
        World world;
        world.sl_info_ready = c.ready;
        world.sl_info_coming_ms = c.coming_ms;
        // A null value takes the key out of the map, so the row answers NotFound and not an empty
        // text. The case "TRUE" gives the plain bundle, which shows that the flag is compared with
        // its letter case.
        if(c.value) world.sl_info["sl_m4_signature"] = c.value;
        else world.sl_info.erase("sl_m4_signature");
        play(&world);
        TizoTestResult r = tizo_test_run([&c] {
            EXPECT_STREQ(update_parser_get_file_type(), c.kind) << c.ready << " " << (c.value ? c.value : "(missing)");
        });
        EXPECT_TRUE(r.finished) << r.log;
    }
    // The rows are global to the test program. Without this, a later test could call lambdas that
    // still point at a world whose scope has ended.
    updater_platform_restore();
}

TEST(Updater, SessionsFollowTheBatteryRuleAndOpenOneAtATime) {
    World world;
    play(&world);
    expect_finished(run_with_storage([&](Storage*) {
        // Clears the flags and the boot mode first, so that a debug flag or an update boot left by
        // an earlier run cannot decide this one.
        tizo_hal_nvm_reset();
        Updater* u = start_updater();
        // 39 is the last value refused; 40, set further down, is enough by itself. In between the
        // charge stays at 39, and a session opens only when USB power and the debug flag come
        // together.
        world.charge = 39;
        EXPECT_EQ(updater_session_start(u), UpdaterStatusBatteryLow);
        world.usb = true;
        EXPECT_EQ(updater_session_start(u), UpdaterStatusBatteryLow) << "USB power alone is not enough";
        tizo_hal_nvm_set_flag(TizoHalNvmFlagDebug);
        EXPECT_EQ(updater_get_allowance_status(u), UpdaterStatusOk);
        EXPECT_EQ(updater_session_start(u), UpdaterStatusOk);
        // The refused start takes nothing: the single stop that follows is enough for the next
        // start to succeed, so sessions are not counted.
        EXPECT_EQ(updater_session_start(u), UpdaterStatusMivo);
        updater_session_stop(u);
        world.charge = 40;
        world.usb = false;
        tizo_hal_nvm_reset_flag(TizoHalNvmFlagDebug);
        EXPECT_EQ(updater_session_start(u), UpdaterStatusOk);
        updater_session_stop(u);
    }, real_time()));
    // A run of its own, as the expected outcome is a crash that ends it. The pipeline steps insist
    // on an open session, and the message shows that this check stopped the run and not the null
    // arguments.
    TizoTestResult outside = run_with_storage([&](Storage*) { updater_unpack(start_updater(), nullptr, nullptr, nullptr, true); });
    EXPECT_TRUE(outside.crashed);
    EXPECT_EQ(outside.crash_message, "Updater step outside an update session");
    updater_platform_restore();
}

TEST(Updater, AnInstallationFromTheServerStagesTheBundleAndRestartsIntoTheUpdate) {
    const std::string root = folder("www-install");
    // The image is 48 bytes long: filler, with four bytes set at offset 12 and four at offset 44,
    // from which the service reads the version named further down. The lengths are passed to
    // std::string because the first group begins with zero bytes, at which a plain literal would
    // end.
    Bundle bundle = make_bundle(root, "good.tgz", ",\"updater_sil_radio_fw\":\"radio.rps\"",
        {{"radio.rps", std::string(12, 'h') + std::string("\x00\x00\x09\x02", 4) + std::string(28, 'h') + std::string("\x01\x04\x17\x11", 4)}});
    fetch_test::HttpServer server(root);
    World world;
    world.console_answer = "sl_nwp_firmware: 1117.2.9.0.1.4.0\r\n";
    play(&world);
    expect_finished(run_with_storage([&](Storage* storage) {
        tizo_hal_nvm_reset();
        Updater* u = start_updater();
        // Subscribed before the session opens, so that no state of the installation is missed.
        Trace trace(u);
        ASSERT_EQ(updater_session_start(u), UpdaterStatusOk);
        /* The directory may publish the hash in capitals. */
        std::string upper = bundle.sha256;
        for(char& c : upper) c = (char)toupper((unsigned char)c);
        // Only hands the work over and returns. The end shows as the SessionStop that the trace
        // waits for, and the service closes the session by itself, which is why no
        // updater_session_stop follows here.
        updater_install_from_url(u, server.url("/good.tgz").c_str(), upper.c_str());
        wait_for([&] { return trace.stopped(); });
        EXPECT_EQ(trace.done(), (Done{{UpdaterUpdateActionDownload, UpdaterStatusOk},
                                    {UpdaterUpdateActionShaVerification, UpdaterStatusOk},
                                    {UpdaterUpdateActionUnpack, UpdaterStatusOk},
                                    {UpdaterUpdateActionInstallationPrepare, UpdaterStatusOk},
                                    {UpdaterUpdateActionInstallationApply, UpdaterStatusUnknownFailure}}))
            << "the played restart returns; a real one never does";
        EXPECT_EQ(world.resets, 1);
        EXPECT_EQ(world.boot_mode_at_reset, TizoHalNvmBootModeUpdate);
        // The pointer file names the manifest to install from: the staged one here, the recovery
        // copy's after a factory reset.
        EXPECT_EQ(get_text(storage, "/ext/.sys_update.txt"), "/ext/update/staging/update.json");
        const std::string session = get_text(storage, UPDATER_SESSION_FILE_PATH);
        // The session file is searched as printed text, so the tab after each colon is part of
        // what has to match.
        EXPECT_NE(session.find("\"do_update_u5_firmware\":\ttrue"), std::string::npos) << session;
        // The manifest names fw.dfu and a radio image but no application for the co-processor, so
        // this part stays off.
        EXPECT_NE(session.find("\"do_update_917_firmware\":\tfalse"), std::string::npos) << session;
        EXPECT_NE(session.find("\"do_update_917_radio_stack\":\tfalse"), std::string::npos)
            << "the image's version (1117.2.9.0.1.4.0) is the running one: " << session;
        // The running radio version is asked for once, and the answer equals the image's, which
        // keeps the radio stack out of the session.
        EXPECT_EQ(world.console_calls, 1);
        EXPECT_EQ(get_text(storage, "/ext/update/staging/fw.dfu"), "firmware good.tgz");
        bool progressed = false;
        for(const auto& s : trace.snapshot()) {
            // total_size must be above 0: with no length known yet, 0 received of 0 would pass for
            // a finished download.
            if(s.event == UpdaterUpdateEventActionProgress && s.total_size > 0 && s.received_size == s.total_size) progressed = true;
        }
        EXPECT_TRUE(progressed) << "the download's figures reach the state";
        EXPECT_EQ(updater_session_start(u), UpdaterStatusOk) << "the installation closed its session";
        updater_session_stop(u);
    }, real_time()));
    updater_platform_restore();
}

TEST(Updater, EachRefusalStopsThePipelineBeforeAnythingIsStaged) {
    const std::string root = folder("www-refusals");
    Bundle good = make_bundle(root, "good.tar", "", {}, "cf");
    Bundle flagged = make_bundle(root, "flagged.tgz", ",\"security_flags\":2");
    Bundle radio = make_bundle(root, "radio.tgz", ",\"updater_sil_radio_fw\":\"radio.rps\"", {{"radio.rps", std::string(48, 'r')}});
    /* GNU tar keeps a "../" name only when told to (-P). */
    const std::string evil = folder("src-evil");
    write(evil + "/update.json", "{}");
    // The transform renames the file inside the archive alone. The manifest's content does not
    // matter, as the name is to be refused while unpacking, before anything reads it.
    storage_test::shell("tar -C " + quote(evil) + " -P -czf " + quote(root + "/evil.tgz") + " --transform='s|update.json|../../escape.json|' update.json");
    const std::string evil_sha = sha256_of(root + "/evil.tgz");
    fetch_test::HttpServer server(root);
    World world;
    play(&world);
    expect_finished(run_with_storage([&](Storage* storage) {
        tizo_hal_nvm_reset();
        Updater* u = start_updater();
        /* The detail the failed step left, as the status reply and the progress screen show it. */
        std::string detail;
        // One whole attempt under a trace of its own. The detail is read from the state cell after
        // SessionStop, so it is also shown that the reason outlives the session. The finished
        // steps are returned for comparison.
        const auto install = [&](const std::string& name, const std::string& sha) {
            Trace trace(u);
            EXPECT_EQ(updater_session_start(u), UpdaterStatusOk);
            updater_install_from_url(u, server.url("/" + name).c_str(), sha.c_str());
            wait_for([&] { return trace.stopped(); });
            UpdaterUpdateState last;
            tizo_state_get(updater_get_update_state(u), &last);
            detail = last.detail;
            return trace.done();
        };
        // Compared as a full list, which shows that nothing ran after the failed check. Where only
        // back() is compared, the steps before the refusal are left open.
        const Done shaFailed = {{UpdaterUpdateActionDownload, UpdaterStatusOk}, {UpdaterUpdateActionShaVerification, UpdaterStatusShaMismatch}};
        EXPECT_EQ(install("good.tar", std::string(64, '0')), shaFailed);
        EXPECT_EQ(detail, "SHA256 checksum verification failed");
        EXPECT_EQ(install("good.tar", ""), shaFailed) << "an empty hash is never a skip";
        // One digit short, 63 instead of 64: the rest of a correct hash does not pass for the
        // whole.
        EXPECT_EQ(install("good.tar", good.sha256.substr(1)), shaFailed);
        EXPECT_EQ(install("missing.tgz", good.sha256), (Done{{UpdaterUpdateActionDownload, UpdaterStatusDownloadFailure}}));
        // rfind with position 0 asks whether the text begins this way; what the client adds behind
        // it is left open.
        EXPECT_EQ(detail.rfind("Error: HTTP status 404", 0), 0u) << "the client's own word on it: " << detail;
        EXPECT_EQ(install("evil.tgz", evil_sha).back(), std::make_pair(UpdaterUpdateActionUnpack, UpdaterStatusUnpackArchiveUnpackFailure));
        EXPECT_EQ(detail, "Failed to unpack tar file");
        // Seen from /ext/update/staging the name ../../escape.json leads to /ext/escape.json. The
        // path checked next is where it would land after one step up instead of two.
        EXPECT_FALSE(storage_file_exists(storage, "/ext/escape.json"));
        EXPECT_FALSE(storage_file_exists(storage, "/ext/update/escape.json"));
        // Its hash is right and it unpacks, so it gets as far as the preparation, where
        // security_flags 2 meets a co-processor that reports no signature and no encryption.
        EXPECT_EQ(install("flagged.tgz", flagged.sha256).back(),
            std::make_pair(UpdaterUpdateActionInstallationPrepare, UpdaterStatusInstallationPrepareSecurityMismatch));
        EXPECT_EQ(detail, "Bundle security mismatch");
        EXPECT_FALSE(storage_file_exists(storage, "/ext/.sys_update.txt"));
        EXPECT_EQ(world.resets, 0);
        EXPECT_EQ(tizo_hal_nvm_get_boot_mode(), TizoHalNvmBootModeNormal);
        /* A co-processor that never reports its flags cannot hold back the bundle that would
         * repair it: the check is skipped with a warning, at once. */
        world.sl_info_ready = false;
        EXPECT_EQ(install("flagged.tgz", flagged.sha256).back(),
            std::make_pair(UpdaterUpdateActionInstallationApply, UpdaterStatusUnknownFailure));
        EXPECT_NE(tizo_test_log_so_far().find("SL info not ready, skipping security check"), std::string::npos);
        world.sl_info_ready = true;
        EXPECT_EQ(world.resets, 1);
        // Counted from 0 again, so that the next refusal can be shown to ask for no restart.
        world.resets = 0;
        /* One whose report is still on its way as the bundle comes: waited for, and the bundle
         * judged by it as it would be a minute later. */
        world.sl_info_ready = false;
        world.sl_info_coming_ms = 300;
        EXPECT_EQ(install("flagged.tgz", flagged.sha256).back(),
            std::make_pair(UpdaterUpdateActionInstallationPrepare, UpdaterStatusInstallationPrepareSecurityMismatch));
        // Only the row sl_info_settled sets this to true, so it proves that the service waited for
        // the report before it judged the bundle.
        EXPECT_TRUE(world.sl_info_ready);
        world.sl_info_coming_ms = 0;
        EXPECT_EQ(world.resets, 0);
        /* A radio stack image whose version differs, and a console that never answers: both
         * flash the radio stack. */
        world.console_answer = "sl_nwp_firmware: 1.0.0\r\n";
        // The version read from the image of 48 'r' is not 1.0.0, so here the difference alone
        // turns the radio stack on; in the installation test above, equal versions left it off.
        EXPECT_EQ(install("radio.tgz", radio.sha256).back(), std::make_pair(UpdaterUpdateActionInstallationApply, UpdaterStatusUnknownFailure));
        EXPECT_NE(get_text(storage, UPDATER_SESSION_FILE_PATH).find("\"do_update_917_radio_stack\":\ttrue"), std::string::npos);
        EXPECT_EQ(world.resets, 1);
    }, real_time()));
    updater_platform_restore();
}

/* The update directory in root/directory.json: one version of the "release" channel with one
 * bundle of this device's target, name as the server serves it. */
void write_directory(const std::string& root, const fetch_test::HttpServer& server, const std::string& version,
    const std::string& name, const std::string& sha) {
    // The directory names a target by the letter f and the number, while the manifest in
    // make_bundle has the bare number. The array has room for the f, six digits and the
    // terminator.
    char target[8];
    snprintf(target, sizeof(target), "f%u", (unsigned)tizo_hal_version_get_hw_target());
    // Replaces the file the server hands out, so the next check sees the new offer without a new
    // server. The bundle's address is built from the running server, which therefore has to exist
    // before this is called.
    write(root + "/directory.json",
        std::string("{\"channels\":[{\"id\":\"release\",\"versions\":[{\"version\":\"") + version +
            "\",\"changelog\":\"notes " + version + "\",\"files\":[{\"target\":\"" + target + "\",\"type\":\"update_tgz\",\"url\":\"" +
            server.url("/" + name) + "\",\"sha256\":\"" + sha + "\"}]}]}]}");
}

/* A check run to its end, its result. */
UpdaterCheckResult check_now(Updater* u, UpdaterCheckState* state) {
    EXPECT_EQ(updater_check_for_update(u), UpdaterStatusOk);
    wait_for([&] {
        tizo_state_get(updater_get_check_state(u), state);
        // Any Stop ends the wait, so the loop counts on the start above having moved the event on
        // from the Stop of an earlier check.
        return state->event == UpdaterCheckEventStop;
    });
    return state->result;
}

TEST(Updater, ChecksReportTheDirectoryAndTheAutomaticUpdateNeverGoesBack) {
    const std::string root = folder("www-check");
    Bundle newer = make_bundle(root, "newer.tgz");
    Bundle older = make_bundle(root, "older.tgz");
    fetch_test::HttpServer server(root);
    const auto directory = [&](const std::string& version, const std::string& name, const std::string& sha) {
        write_directory(root, server, version, name, sha);
    };
    World world;
    play(&world);
    expect_finished(run_with_storage([&](Storage*) {
        tizo_hal_nvm_reset();
        Updater* u = start_updater();
        UpdaterSettings settings;
        updater_get_settings(u, &settings);
        EXPECT_STREQ(settings.check_channel_id, "release");
        // Minute 120 is 02:00. The times set further down are chosen against this default window:
        // 02:30 is inside and 05:00 is past its end.
        EXPECT_EQ(settings.autoupdate_interval_start, 120);
        snprintf(settings.check_url, sizeof(settings.check_url), "%s", server.url("/directory.json").c_str());
        ASSERT_TRUE(updater_set_settings(u, &settings));
        UpdaterSettings bad = settings;
        // A copy of the settings just accepted with one field spoiled, so the refusal can only
        // come from the interval.
        bad.check_interval = 60000;
        EXPECT_FALSE(updater_set_settings(u, &bad)) << "below the shortest interval";

        // Unlike check_now, it asks for a second check while the first is under way and expects
        // that one to be turned away.
        const auto check = [&]() {
            EXPECT_EQ(updater_check_for_update(u), UpdaterStatusOk);
            EXPECT_EQ(updater_check_for_update(u), UpdaterStatusMivo) << "one check at a time";
            UpdaterCheckState state;
            wait_for([&] {
                tizo_state_get(updater_get_check_state(u), &state);
                return state.event == UpdaterCheckEventStop;
            });
            return state.result;
        };
        directory("1.2.0", "newer.tgz", newer.sha256);
        EXPECT_EQ(check(), UpdaterCheckResultNotAvailable) << "the running version";
        // With the file gone the server answers 404. That is reported as a failure and kept apart
        // from the answer that there is no update.
        storage_test::shell("rm " + quote(root + "/directory.json"));
        EXPECT_EQ(check(), UpdaterCheckResultFailure);

        /* An older version is offered and may be installed by a person, never automatically. */
        directory("1.1.0", "older.tgz", older.sha256);
        // Available means a version other than the running one: 1.2.0 was not available, yet 1.1.0
        // is. Whether it is later is asked by the automatic update alone.
        EXPECT_EQ(check(), UpdaterCheckResultAvailable);
        TizoString* version = tizo_string_alloc();
        TizoString* changelog = tizo_string_alloc();
        // Null marks the texts the test does not ask for; the version and the changelog are copied
        // into its own strings, which it frees at the end.
        UpdateCheckInfo info = {version, nullptr, nullptr, nullptr, changelog};
        updater_get_check_info(u, &info);
        EXPECT_STREQ(tizo_string_get_cstr(version), "1.1.0");
        EXPECT_STREQ(tizo_string_get_cstr(changelog), "notes 1.1.0");
        // Called by hand, so the test need not wait for autoupdate_period_ms. A skipped tick
        // starts no session, so its reason is looked for in the log.
        updater_autoupdate_tick(u);
        EXPECT_NE(tizo_test_log_so_far().find("Autoupdate: skipped, 1.1.0 is not newer than the running 1.2.0"), std::string::npos);

        directory("1.3.0", "newer.tgz", newer.sha256);
        EXPECT_EQ(check(), UpdaterCheckResultAvailable);
        world.minutes = 5 * 60;
        updater_autoupdate_tick(u);
        EXPECT_NE(tizo_test_log_so_far().find("Autoupdate: skipped, outside time window (05:00)"), std::string::npos);
        // 2 * 60 + 30 is minute 150, inside the window that starts at 120, so from here on only
        // the pauses can hold the update back.
        world.minutes = 2 * 60 + 30;
        // Two pauses and one resume leave a count of one. Pauses add up, so one holder's resume
        // cannot end another holder's pause.
        updater_pause_autoupdates(u);
        updater_pause_autoupdates(u);
        updater_resume_autoupdates(u);
        updater_autoupdate_tick(u);
        EXPECT_NE(tizo_test_log_so_far().find("Autoupdate: skipped, on pause"), std::string::npos) << "one pause still holds";
        updater_resume_autoupdates(u);
        Trace trace(u);
        updater_autoupdate_tick(u);
        EXPECT_NE(tizo_test_log_so_far().find("Autoupdate: installation started"), std::string::npos);
        wait_for([&] { return trace.stopped(); });
        EXPECT_EQ(trace.done().back(), std::make_pair(UpdaterUpdateActionInstallationApply, UpdaterStatusUnknownFailure));
        EXPECT_EQ(world.resets, 1);

        /* A development build runs under its git hash, which cannot be ordered: the release on
         * offer, even an old one, is taken. */
        directory("1.1.0", "older.tgz", older.sha256);
        EXPECT_EQ(check(), UpdaterCheckResultAvailable);
        const std::string hash = version_get_githash(nullptr);
        version_set_installed_text(hash.c_str());
        Trace dev_trace(u);
        updater_autoupdate_tick(u);
        // The log holds everything since the run began, the earlier skip of 1.1.0 included. The
        // hash is part of the search because a skip in this section would name it as the running
        // version.
        EXPECT_EQ(tizo_test_log_so_far().find("is not newer than the running " + hash), std::string::npos);
        wait_for([&] { return dev_trace.stopped(); });
        EXPECT_EQ(dev_trace.done().back(), std::make_pair(UpdaterUpdateActionInstallationApply, UpdaterStatusUnknownFailure));
        // The second restart of this run: the first came from 1.3.0 on top of 1.2.0, this one from
        // 1.1.0 on top of the hash.
        EXPECT_EQ(world.resets, 2);
        tizo_string_free(version);
        tizo_string_free(changelog);
    }, real_time()));
    updater_platform_restore();
}

/* A bundle that fails its checks is not fetched again by the automatic update while the same
 * directory offers the same version and hash: only another offer or the hold's end lets it try
 * again, and the check's detail says why nothing is taken. A person's own install tries at once. */
TEST(Updater, ARefusedBundleIsNotFetchedAgainForNothing) {
    const std::string root = folder("www-refused");
    Bundle bundle = make_bundle(root, "next.tgz");
    Bundle other = make_bundle(root, "other.tgz");
    fetch_test::HttpServer server(root);
    World world;
    play(&world);
    // Cut down so that the test can wait it out. It still has to outlast the three rounds of
    // checks and the personal install below: if the hold ran out among them, a tick would start an
    // installation and the count of starts would be wrong.
    updater_platform.refusal_hold_ms = 3000;
    expect_finished(run_with_storage([&](Storage*) {
        tizo_hal_nvm_reset();
        Updater* u = start_updater();
        UpdaterSettings settings;
        updater_get_settings(u, &settings);
        snprintf(settings.check_url, sizeof(settings.check_url), "%s", server.url("/directory.json").c_str());
        ASSERT_TRUE(updater_set_settings(u, &settings));
        world.minutes = 2 * 60 + 30;
        /* The directory's hash is another bundle's: the download fails its check. */
        write_directory(root, server, "1.3.0", "next.tgz", other.sha256);
        UpdaterCheckState check;
        ASSERT_EQ(check_now(u, &check), UpdaterCheckResultAvailable);
        EXPECT_STREQ(check.detail, "");
        Trace trace(u);
        const auto downloads = [&] {
            int n = 0;
            // Adds one for each download that ended, whatever its status. A tick that fetches
            // nothing leaves the number as it was.
            for(const auto& [action, status] : trace.done()) n += action == UpdaterUpdateActionDownload;
            return n;
        };
        const auto starts = [] {
            const std::string log = tizo_test_log_so_far();
            size_t n = 0;
            // Counts the matches in the whole log, moving one character on after each find. Ticks
            // that start nothing leave no state behind, so the number of starts is taken from here
            // and not from the trace.
            for(size_t at = log.find("Autoupdate: installation started"); at != std::string::npos;
                at = log.find("Autoupdate: installation started", at + 1)) {
                n++;
            }
            return n;
        };
        const auto tick_and_finish = [&] {
            // The trace is still stopped from the session before. Asking for more states than
            // there were before the tick keeps the wait from ending before the new session has
            // said anything.
            const size_t before = trace.snapshot().size();
            updater_autoupdate_tick(u);
            wait_for([&] { auto all = trace.snapshot(); return all.size() > before && trace.stopped(); });
        };
        tick_and_finish();
        ASSERT_EQ(starts(), 1u);
        EXPECT_EQ(trace.done().back(), std::make_pair(UpdaterUpdateActionShaVerification, UpdaterStatusShaMismatch));
        EXPECT_EQ(downloads(), 1);
        // Made of the offered version, the reason the step gave and the two ways out. The wording
        // is fixed: it speaks of a day while the row is set to 3 s here.
        const char* why = "1.3.0 refused: SHA256 checksum verification failed; tried again once another is offered or after a day";
        tizo_state_get(updater_get_check_state(u), &check);
        EXPECT_STREQ(check.detail, why);

        /* Ticks and checks that find the same offer take nothing; the detail stays. */
        for(int i = 0; i < 3; i++) {
            updater_autoupdate_tick(u);
            EXPECT_EQ(starts(), 1u);
            // A new check sets the check state afresh, and the detail is there again: the refusal
            // is remembered for the offer and not just for the last check.
            EXPECT_EQ(check_now(u, &check), UpdaterCheckResultAvailable);
            EXPECT_STREQ(check.detail, why);
        }
        // This session is not closed by the test; the install that follows uses it and ends it.
        EXPECT_EQ(updater_session_start(u), UpdaterStatusOk) << "no session was left open";
        /* A person's own install of the same bundle is tried at once. */
        updater_install_from_url(u, server.url("/next.tgz").c_str(), other.sha256.c_str());
        // The number of downloads is asked for as well, because stopped() is still true from the
        // earlier session and would end the wait at once.
        wait_for([&] { return downloads() == 2 && trace.stopped(); });
        EXPECT_EQ(trace.done().back(), std::make_pair(UpdaterUpdateActionShaVerification, UpdaterStatusShaMismatch));
        // A personal attempt that fails does not lift the hold, so the automatic update still
        // takes nothing.
        updater_autoupdate_tick(u);
        EXPECT_EQ(starts(), 1u);

        /* Once the hold has passed the offer is taken at its word once more. */
        tizo_delay_ms(updater_platform.refusal_hold_ms);
        // The full hold was slept after the last refusal, so it has run out whichever of the two
        // refusals it is counted from.
        tick_and_finish();
        EXPECT_EQ(starts(), 2u);
        // One download from the first tick, one from the personal install and one from the tick
        // after the hold.
        EXPECT_EQ(downloads(), 3);
        tizo_state_get(updater_get_check_state(u), &check);
        EXPECT_STREQ(check.detail, why) << "refused again";

        /* The directory offers another: taken at once, and this one installs. */
        write_directory(root, server, "1.3.0", "next.tgz", bundle.sha256);
        // The version is still 1.3.0 and only the hash has changed. That is enough to make it
        // another offer: the detail is empty again and the next tick installs, although the new
        // hold of 3 s may still be running.
        EXPECT_EQ(check_now(u, &check), UpdaterCheckResultAvailable);
        EXPECT_STREQ(check.detail, "");
        tick_and_finish();
        EXPECT_EQ(starts(), 3u);
        EXPECT_EQ(downloads(), 4);
        EXPECT_EQ(trace.done().back(), std::make_pair(UpdaterUpdateActionInstallationApply, UpdaterStatusUnknownFailure));
        EXPECT_EQ(world.resets, 1);
    }, real_time()));
    updater_platform_restore();
}

TEST(Updater, AnAbortEndsARunningDownload) {
    /* A server that announces a large body and sends it slowly. */
    fetch_test::RawServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", 0}, {std::string(1000, 'x'), 20000}});
    World world;
    play(&world);
    expect_finished(run_with_storage([&](Storage* storage) {
        tizo_hal_nvm_reset();
        Updater* u = start_updater();
        Trace trace(u);
        ASSERT_EQ(updater_session_start(u), UpdaterStatusOk);
        // A hash of the right length that is not reached, as the download is aborted before its
        // end.
        updater_install_from_url(u, server.url("/slow.tgz").c_str(), std::string(64, 'a').c_str());
        wait_for([&] {
            for(const auto& s : trace.snapshot()) {
                // Waits until part of the body has arrived, so the abort meets a transfer in
                // progress and not a request still waiting to be handled.
                if(s.event == UpdaterUpdateEventActionProgress && s.received_size > 0) return true;
            }
            return false;
        });
        updater_abort_download(u);
        wait_for([&] { return trace.stopped(); });
        // The download is the one step on the list: an abort ends the session there, and no hash
        // is checked.
        EXPECT_EQ(trace.done(), (Done{{UpdaterUpdateActionDownload, UpdaterStatusDownloadAbort}}));
        EXPECT_FALSE(storage_file_exists(storage, UPDATER_BUNDLE_PATH)) << "an aborted download leaves no bundle";
    }, real_time()));
    updater_platform_restore();
}

TEST(Updater, AServerCannotFillHoldOrOutlastTheDevice) {
    // The pauses add up to 12 s, while each one, 3 s, is shorter than the deadline of 4 s set
    // below. A limit on silence between two pieces would let this server go on; a limit on the
    // whole transfer stops it.
    const std::vector<fetch_test::Step> slow = {{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", 0}, {"{", 3000},
        {" ", 3000}, {" ", 3000}, {" ", 3000}};
    fetch_test::RawServer trickle(slow);
    /* 300 MiB announced, and a directory of 70 KiB sent without a length. */
    fetch_test::RawServer huge({{"HTTP/1.1 200 OK\r\nContent-Length: 314572800\r\n\r\n", 0}, {std::string(8192, ' '), 20000}});
    // Without a length there is nothing to refuse in advance, so the 71,680 bytes have to be
    // caught by counting what arrives.
    fetch_test::RawServer unannounced({{"HTTP/1.1 200 OK\r\n\r\n" + std::string(70 * 1024, ' '), 0}});
    // 4,194,304,000 bytes are 4000 MiB, just below what 32 bits hold. Against 3 MiB free this can
    // be refused from the announced length.
    fetch_test::RawServer bundle_4000({{"HTTP/1.1 200 OK\r\nContent-Length: 4194304000\r\n\r\n", 0}, {std::string(8192, 'b'), 20000}});
    // 3 MiB with no length given: as much as the volume is said to have free, so it runs into the
    // margin while the body is coming in.
    fetch_test::RawServer bundle_unannounced({{"HTTP/1.1 200 OK\r\n\r\n" + std::string(3 << 20, 'b'), 0}});
    /* A directory with a bundle for this device, once whole and once under a length that stops
     * it short; and one for another device. */
    const auto directory_for = [](unsigned target) {
        // The bundle's address is only read here. These checks end with the directory, and nothing
        // is fetched from it.
        return "{\"channels\":[{\"id\":\"release\",\"versions\":[{\"version\":\"3.2.0\",\"changelog\":\"\",\"files\":"
               "[{\"target\":\"f" + std::to_string(target) + "\",\"type\":\"update_tgz\",\"url\":\"http://127.0.0.1:9/b\","
               "\"sha256\":\"" + std::string(64, 'a') + "\"}]}]}]}";
    };
    const std::string mine = directory_for(tizo_hal_version_get_hw_target());
    fetch_test::RawServer whole({{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(mine.size()) + "\r\n\r\n" + mine, 0}});
    fetch_test::RawServer lying({{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(mine.size() / 2) + "\r\n\r\n" + mine, 0}});
    // The next target number: the directory is well formed and complete, but nothing in it fits
    // this device.
    const std::string others = directory_for(tizo_hal_version_get_hw_target() + 1);
    fetch_test::RawServer other({{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(others.size()) + "\r\n\r\n" + others, 0}});
    World world;
    play(&world);
    // Long enough for the servers that answer at once and well under the 12 s of the slow one.
    // Both limits are needed, as the slow server is asked once for a directory and once for a
    // bundle.
    updater_platform.check_deadline_ms = 4000;
    updater_platform.download_deadline_ms = 4000;
    /* 3 MiB free: room for 1 MiB beside the margin. */
    updater_platform.ext_free_space = [](Updater*, uint64_t* bytes) {
        *bytes = 3u << 20;
        return true;
    };
    expect_finished(run_with_storage([&](Storage* storage) {
        tizo_hal_nvm_reset();
        Updater* u = start_updater();
        // Sets the address, runs one check to its end and returns the detail as a string, since
        // the state it comes from is local. Failure is the default expectation, and with it goes
        // the demand that no directory file remains.
        const auto check = [&](const std::string& url, UpdaterCheckResult expected = UpdaterCheckResultFailure) {
            UpdaterSettings settings;
            updater_get_settings(u, &settings);
            snprintf(settings.check_url, sizeof(settings.check_url), "%s", url.c_str());
            EXPECT_TRUE(updater_set_settings(u, &settings));
            EXPECT_EQ(updater_check_for_update(u), UpdaterStatusOk);
            UpdaterCheckState state;
            wait_for([&] {
                tizo_state_get(updater_get_check_state(u), &state);
                return state.event == UpdaterCheckEventStop;
            });
            EXPECT_EQ(state.result, expected) << url;
            if(expected == UpdaterCheckResultFailure) {
                EXPECT_FALSE(storage_file_exists(storage, UPDATE_DIRECTORY_PATH)) << url << ": a failed check keeps no directory";
            }
            return std::string(state.detail);
        };
        EXPECT_EQ(check(whole.url("/directory.json"), UpdaterCheckResultAvailable), "");
        EXPECT_EQ(check(lying.url("/directory.json")), "The update directory could not be downloaded whole");
        EXPECT_EQ(check(other.url("/directory.json")), "No update for this device in the update directory");
        EXPECT_EQ(check(huge.url("/directory.json")), "The update directory is too large");
        EXPECT_EQ(check(unannounced.url("/directory.json")), "The update directory is too large");
        EXPECT_EQ(check(trickle.url("/directory.json")), "The update server took too long");

        // The hash given is made up, which does no harm: none of these downloads gets as far as
        // the hash check. The steps come back together with the detail, so one comparison covers
        // both.
        const auto install = [&](const std::string& url) {
            Trace trace(u);
            EXPECT_EQ(updater_session_start(u), UpdaterStatusOk);
            updater_install_from_url(u, url.c_str(), std::string(64, 'a').c_str());
            wait_for([&] { return trace.stopped(); });
            EXPECT_FALSE(storage_file_exists(storage, UPDATER_BUNDLE_PATH)) << url;
            UpdaterUpdateState last;
            tizo_state_get(updater_get_update_state(u), &last);
            return std::make_pair(trace.done(), std::string(last.detail));
        };
        const Done no_space = {{UpdaterUpdateActionDownload, UpdaterStatusDownloadNoSpace}};
        EXPECT_EQ(install(bundle_4000.url("/big.tgz")), std::make_pair(no_space, std::string("Not enough free space for the update bundle")));
        EXPECT_EQ(install(bundle_unannounced.url("/big.tgz")).first, no_space);
        EXPECT_EQ(install(trickle.url("/slow.tgz")),
            std::make_pair(Done{{UpdaterUpdateActionDownload, UpdaterStatusDownloadTimeout}}, std::string("Update bundle download took too long")));
    }, real_time()));
    updater_platform_restore();
}

namespace {

/* What the factory put on the backup volume: the recovery copy's files by name. */
void lay_recovery(Storage* storage, const std::map<std::string, std::string>& files) {
    // The volume is writable only for the exchange, so the service later meets it read-only. The
    // old folder is removed first; otherwise a file left out of the map would still be there from
    // the case before. An empty map gives an empty folder.
    storage_backup_set_readonly(storage, false);
    storage_simply_remove_recursive(storage, "/bkp/recovery");
    ASSERT_EQ(storage_common_mkdir(storage, "/bkp/recovery"), FSE_OK);
    for(const auto& [name, content] : files) {
        ASSERT_TRUE(put_file(storage, ("/bkp/recovery/" + name).c_str(), Bytes(content.begin(), content.end())));
    }
    storage_backup_set_readonly(storage, true);
}

// Returns the files as a map, so a test can damage or drop one before laying them out. The
// manifest is already written by then and keeps the checksum and the names of the undamaged set.
std::map<std::string, std::string> recovery_files(const std::string& manifest_extra = "") {
    const std::string stage = "recovery stage";
    const uint32_t crc = crc32_calc_buffer(0, stage.data(), stage.size());
    return {{"stage.bin", stage}, {"fw.dfu", "factory firmware"}, {"radio.rps", std::string(48, 'r')},
        {"update.json", "{\"version\":1,\"target\":" + std::to_string(tizo_hal_version_get_hw_target()) +
                            ",\"updater_stage\":\"stage.bin\",\"updater_stage_crc32\":" + std::to_string(crc) +
                            ",\"updater_dfu\":\"fw.dfu\",\"updater_sil_radio_fw\":\"radio.rps\"" + manifest_extra + "}"}};
}

/* factory_reset_perform inside a session, with its standard output captured. */
std::string factory_reset(Updater* u, bool shipping_mode) {
    // The text is read only after the reset has returned, so the pipe has to hold all of it; a
    // longer output would find the pipe full with nobody reading.
    PipeSideBundle pipe = pipe_alloc(4096, 1);
    pipe_install_as_stdio(pipe.bobs_side);
    // The session is still open on return. The caller closes it, after it has waited for the
    // restart where one is expected.
    EXPECT_EQ(updater_session_start(u), UpdaterStatusOk);
    factory_reset_perform(u, shipping_mode);
    // Pushes text still held in the stdout buffer into the pipe; the next line sizes the string by
    // what has arrived there.
    fflush(stdout);
    std::string out(pipe_bytes_available(pipe.alices_side), '\0');
    pipe_receive(pipe.alices_side, out.data(), out.size());
    // The thread's output and input are taken off the pipe before it is freed, or the next print
    // would go to freed memory.
    tizo_thread_set_stdout_callback(nullptr, nullptr);
    tizo_thread_set_stdin_callback(nullptr, nullptr);
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
    return out;
}

} // namespace

TEST(Updater, AFactoryResetWipesOnlyWhenTheRecoveryCopyWouldInstall) {
    World world;
    play(&world);
    expect_finished(run_with_storage([&](Storage* storage) {
        tizo_hal_nvm_reset();
        Updater* u = start_updater();
        // The witness: as long as it reads "mine" the volume has not been formatted.
        ASSERT_TRUE(put_file(storage, "/ext/notes.txt", Bytes{'m', 'i', 'n', 'e'}));
        const std::string refused = "Performing factory reset...\r\nFactory reset prepare install failed: ";
        auto broken_crc = recovery_files();
        // Flips one bit of the image. CRC-32 finds any single changed bit, and the manifest still
        // holds the checksum of the original.
        broken_crc["stage.bin"][0] ^= 1;
        auto no_firmware = recovery_files();
        // The manifest still names fw.dfu, so a missing image is found before anything is erased
        // and not in the middle of the installation.
        no_firmware.erase("fw.dfu");
        const struct {
            const char* what;
            std::map<std::string, std::string> files;
            const char* status;
        } refusals[] = {
            {"no recovery copy", {}, "Manifest not found"},
            {"a damaged stage image", broken_crc, "Failed to validate manifest"},
            {"a named image missing", no_firmware, "Failed to validate manifest"},
            {"other security settings", recovery_files(",\"security_flags\":2"), "Bundle security mismatch"},
        };
        for(const auto& c : refusals) {
            lay_recovery(storage, c.files);
            // Shipping mode is asked for on purpose: that its flag is still clear afterwards shows
            // that a refused reset leaves no part of the request behind.
            EXPECT_EQ(factory_reset(u, true), refused + c.status + "\r\nNothing was erased\r\n") << c.what;
            updater_session_stop(u);
            EXPECT_EQ(get_text(storage, "/ext/notes.txt"), "mine") << c.what << ": nothing is wiped";
            EXPECT_FALSE(tizo_hal_nvm_is_flag_set(TizoHalNvmFlagRebootIntoShippingMode)) << c.what;
        }
        EXPECT_EQ(world.resets, 0);

        /* The running radio stack is the image's, yet a factory reset installs everything anew.
         * A file held open keeps the running firmware from formatting: the stage is asked to. */
        world.console_answer = "sl_nwp_firmware: 7272.114.114.114.114.114.114\r\n";
        // The image is 48 bytes of 'r', which is 0x72 or 114; the console's 7272 and six times 114
        // is the same version. By the rule for ordinary bundles the radio stack would be left out.
        lay_recovery(storage, recovery_files());
        const std::string reboot = "Resetting firmware to factory default...\r\n"
                                   "Preparation for the installation is complete, device will reboot...\r\n";
        // Opened for reading only, which is already enough to block the formatting. It stays open
        // until the restart has been seen.
        File* held = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(held, "/ext/notes.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(factory_reset(u, false), "Performing factory reset...\r\nFormatting EMMC...\r\n"
                                           "EMMC formatting error: file is already open\r\n"
                                           "The EMMC will be formatted by the update stage\r\n" + reboot);
        // The reset returns before the restart is carried out, so the count is waited for and not
        // read at once.
        wait_for([&] { return world.resets == 1; });
        updater_session_stop(u);
        storage_file_close(held);
        storage_file_free(held);
        EXPECT_NE(get_text(storage, UPDATER_SESSION_FILE_PATH).find("\"do_format_external\":\ttrue"), std::string::npos);

        /* A co-processor that never reports cannot keep the device from its factory state. */
        world.sl_info_ready = false;
        lay_recovery(storage, recovery_files(",\"security_flags\":2"));
        // The manifest has the security_flags 2 that was refused above. With the co-processor
        // silent there is nothing to compare it with, and the reset goes on.
        EXPECT_EQ(factory_reset(u, true),
            "Performing factory reset...\r\nFormatting EMMC...\r\nEMMC was successfully formatted\r\n" + reboot);
        // The second restart in this world, counted on from the one with the held file.
        wait_for([&] { return world.resets == 2; });
        updater_session_stop(u);
        EXPECT_EQ(world.boot_mode_at_reset, TizoHalNvmBootModeUpdate);
        EXPECT_TRUE(tizo_hal_nvm_is_flag_set(TizoHalNvmFlagRebootIntoShippingMode));
        EXPECT_FALSE(storage_file_exists(storage, "/ext/notes.txt"));
        EXPECT_EQ(get_text(storage, "/ext/.sys_update.txt"), UPDATE_RECOVERY_MANIFEST_PATH);
        const std::string session = get_text(storage, UPDATER_SESSION_FILE_PATH);
        EXPECT_NE(session.find("\"do_update_u5_firmware\":\ttrue"), std::string::npos) << session;
        EXPECT_NE(session.find("\"do_update_917_radio_stack\":\ttrue"), std::string::npos) << session;
        // The volume was formatted before the restart this time, so the stage is not told to do it
        // again; with the file held open it was the other way round.
        EXPECT_NE(session.find("\"do_format_external\":\tfalse"), std::string::npos) << session;
        EXPECT_EQ(world.console_calls, 0) << "a forced installation does not ask what runs";
    }, real_time()));
    updater_platform_restore();
}

/* A factory reset asks for the restart without waiting and its caller closes the session at
 * once: no other session (an upload, an install from the cloud) may start before the restart,
 * whose "done" it would never see come true. */
TEST(Updater, ASessionThatAskedForTheRestartStaysTakenUntilTheRestartIsHandled) {
    World world;
    play(&world);
    expect_finished(run_with_storage([&](Storage* storage) {
        tizo_hal_nvm_reset();
        Updater* u = start_updater();
        lay_recovery(storage, recovery_files());
        // Set before the reset is asked for, as the restart may begin as soon as it is requested.
        world.reset_held = true;
        const std::string said = factory_reset(u, false);
        EXPECT_NE(said.find("device will reboot..."), std::string::npos) << said;
        updater_session_stop(u);
        EXPECT_EQ(updater_session_start(u), UpdaterStatusMivo) << "taken while the restart is on its way";
        // Shows that the refusal above was seen while the restart was still pending and not after
        // it had returned.
        EXPECT_EQ(world.resets, 0);
        world.reset_held = false;
        wait_for([&] { return world.resets == 1; });
        /* The played restart returns: the service gives the session back after it. */
        bool given_back = false;
        // given_back remembers the success, because wait_for asks its condition again once it was
        // true. A second updater_session_start would then find the session taken by the first and
        // answer Mivo.
        wait_for([&] { return given_back = given_back || updater_session_start(u) == UpdaterStatusOk; });
        updater_session_stop(u);
        EXPECT_EQ(updater_session_start(u), UpdaterStatusOk) << "a session that asked for no restart is free at once";
        updater_session_stop(u);
    }, real_time()));
    updater_platform_restore();
}

TEST(Updater, AFactoryResetCutOffAfterItsMarkStartsAgainAndItsEndRemovesTheMark) {
    World world;
    play(&world);
    // Lays the mark that a begun reset keeps on the backup volume, where formatting /ext cannot
    // reach it. Its text carries the wish for shipping mode over the cut: "shipping" leads to the
    // shipping flag being set again.
    const auto mark = [](Storage* storage, const std::string& text) {
        storage_backup_set_readonly(storage, false);
        ASSERT_TRUE(put_file(storage, "/bkp/.factory_reset", Bytes(text.begin(), text.end())));
        storage_backup_set_readonly(storage, true);
    };
    /* Cut after the volume was formatted: no session, no pointer file, only the mark. */
    expect_finished(run_with_storage([&](Storage* storage) {
        tizo_hal_nvm_reset();
        lay_recovery(storage, recovery_files());
        mark(storage, "shipping");
        start_updater();
        EXPECT_EQ(world.resets, 1);
        EXPECT_EQ(world.boot_mode_at_reset, TizoHalNvmBootModeUpdate);
        EXPECT_TRUE(tizo_hal_nvm_is_flag_set(TizoHalNvmFlagRebootIntoShippingMode));
        EXPECT_EQ(get_text(storage, "/ext/.sys_update.txt"), UPDATE_RECOVERY_MANIFEST_PATH);
        const std::string session = get_text(storage, UPDATER_SESSION_FILE_PATH);
        // The mark does not tell how far the formatting had come, so the resumed reset has the
        // stage format the volume.
        EXPECT_NE(session.find("\"do_format_external\":\ttrue"), std::string::npos) << session;
        EXPECT_NE(session.find("\"do_update_917_radio_stack\":\ttrue"), std::string::npos) << session;
        EXPECT_TRUE(storage_file_exists(storage, "/bkp/.factory_reset")) << "kept until the installation has ended";
    }));
    /* The recovery's installation has ended: said, and the mark goes. */
    expect_finished(run_with_storage([&](Storage* storage) {
        tizo_hal_nvm_reset();
        // The world is shared by both runs, so the restart counted in the first one is cleared.
        world.resets = 0;
        // The recovery copy is complete here too. That no restart follows is therefore due to the
        // session's "done" and not to a copy that could not be installed.
        lay_recovery(storage, recovery_files());
        mark(storage, "normal");
        const std::string text = R"({"stage_state":"done","stage_result":"ok","stage_attempts":1})";
        ASSERT_TRUE(put_file(storage, UPDATER_SESSION_FILE_PATH, Bytes(text.begin(), text.end())));
        start_updater();
        EXPECT_EQ(world.resets, 0);
        EXPECT_FALSE(storage_file_exists(storage, "/bkp/.factory_reset"));
    }));
    updater_platform_restore();
}

TEST(Updater, WhatAnInstallationLeavesIsRemovedAtStartAndAfterARefusal) {
    World world;
    play(&world);
    // The part files carry a number of one digit and of two, so they have to be matched by pattern
    // and not by fixed names.
    const std::vector<std::string> leftovers = {"/ext/update/bundle.tar", "/ext/update/bundle.tar.7.part~",
        "/ext/update/bundle.tar.12.part~", "/ext/update/staging/update.json", "/ext/update/resources/a.txt",
        "/ext/.sys_update.txt", "/ext/update/directory.json"};
    // The folders are made with the parent first, then a file of one byte at each path, so a path
    // that is gone later was removed by the service.
    const auto lay = [&](Storage* storage) {
        for(const char* dir : {"/ext/update", "/ext/update/staging", "/ext/update/resources"}) storage_simply_mkdir(storage, dir);
        for(const std::string& path : leftovers) ASSERT_TRUE(put_file(storage, path.c_str(), Bytes{'x'}));
    };
    /* A cut before the restart: the session was prepared, the boot is a normal one. */
    expect_finished(run_with_storage([&](Storage* storage) {
        tizo_hal_nvm_reset();
        lay(storage);
        // Not one of the updater's names. It has to survive, so the clean-up may not simply remove
        // /ext/update as a whole.
        ASSERT_TRUE(put_file(storage, "/ext/update/notes.txt", Bytes{'k'}));
        const std::string text = R"({"stage_state":"prepared"})";
        ASSERT_TRUE(put_file(storage, UPDATER_SESSION_FILE_PATH, Bytes(text.begin(), text.end())));
        lay_recovery(storage, recovery_files());
        start_updater();
        for(const std::string& path : leftovers) EXPECT_FALSE(storage_common_exists(storage, path.c_str())) << path;
        EXPECT_TRUE(storage_file_exists(storage, "/ext/update/notes.txt")) << "only the updater's own files";
        EXPECT_TRUE(storage_file_exists(storage, UPDATE_RECOVERY_MANIFEST_PATH)) << "the recovery copy stays";
    }));
    /* A refused bundle: the session stops without a restart and takes its files with it. */
    const std::string root = folder("www-leftovers");
    // Refused late on purpose: it is downloaded, its hash is right and it is unpacked, so both the
    // bundle and the staging folder exist when the preparation turns it down.
    Bundle wrong = make_bundle(root, "wrong.tgz", ",\"security_flags\":2");
    fetch_test::HttpServer server(root);
    expect_finished(run_with_storage([&](Storage* storage) {
        tizo_hal_nvm_reset();
        Updater* u = start_updater();
        Trace trace(u);
        ASSERT_EQ(updater_session_start(u), UpdaterStatusOk);
        updater_install_from_url(u, server.url("/wrong.tgz").c_str(), wrong.sha256.c_str());
        wait_for([&] { return trace.stopped(); });
        EXPECT_EQ(trace.done().back(), std::make_pair(UpdaterUpdateActionInstallationPrepare, UpdaterStatusInstallationPrepareSecurityMismatch));
        EXPECT_FALSE(storage_file_exists(storage, UPDATER_BUNDLE_PATH));
        EXPECT_FALSE(storage_dir_exists(storage, UPDATER_STAGING_PATH));
    }, real_time()));
    updater_platform_restore();
}

TEST(Updater, AStageCutOffBeforeItCouldSayUpdateAgainIsStartedAgain) {
    World world;
    play(&world);
    expect_finished(run_with_storage([&](Storage* storage) {
        tizo_hal_nvm_reset();
        /* However many starts it has had: those that got further do not count against it. */
        const std::string text = R"({"do_update_u5_firmware":true,"stage_state":"running","stage_attempts":4})";
        ASSERT_TRUE(put_file(storage, UPDATER_SESSION_FILE_PATH, Bytes(text.begin(), text.end())));
        start_updater();
        EXPECT_EQ(world.resets, 1);
        EXPECT_EQ(world.boot_mode_at_reset, TizoHalNvmBootModeUpdate);
        // The session had no such field, which counts as 0, so the first restart writes 1. The
        // next run begins at 3 and gets no further restart.
        EXPECT_NE(get_text(storage, UPDATER_SESSION_FILE_PATH).find("\"stage_restarts\":\t1"), std::string::npos);
    }));
    /* A stage that never gets to count its start (its image unreadable, say) is restarted a few
     * times, never for ever. */
    expect_finished(run_with_storage([&](Storage* storage) {
        tizo_hal_nvm_reset();
        // Few attempts and many restarts, the reverse of the case above: together they show that
        // stage_restarts sets the limit and stage_attempts does not.
        const std::string text = R"({"stage_state":"running","stage_attempts":1,"stage_restarts":3})";
        ASSERT_TRUE(put_file(storage, UPDATER_SESSION_FILE_PATH, Bytes(text.begin(), text.end())));
        world.resets = 0;
        start_updater();
        EXPECT_EQ(world.resets, 0);
        EXPECT_NE(tizo_test_log_so_far().find("The last update was interrupted: its stage could not be finished"),
            std::string::npos);
    }));
    updater_platform_restore();
}

TEST(Updater, WhatBecameOfTheLastInstallationIsSaidOnceAtStartUp) {
    const struct {
        // The session file as the stage left it, beside the line the service has to log. Where the
        // line begins with [I] or [E] the level is checked too; the escape sequence is the colour
        // reset that stands before the text in the log.
        const char* session;
        const char* said; /* "" for nothing */
    } cases[] = {
        {R"({"stage_state":"done","stage_result":"ok","stage_attempts":1})", "[I][Updater] \x1b[0mThe last update was installed\r\n"},
        {R"({"stage_state":"done","stage_result":"ok","stage_attempts":2})",
            "The last update was installed after it was interrupted (2 starts of its stage)"},
        /* A result left by a stage that kept no state. */
        {R"({"stage_result":"ok"})", "The last update was installed\r\n"},
        {R"({"stage_state":"done","stage_result":"the co-processor application failed to install"})",
            "[E][Updater] \x1b[0mThe last update failed: the co-processor application failed to install"},
        {R"({"stage_state":"interrupted","stage_result":"the update stage was cut off 3 times; not installed: the resources"})",
            "[E][Updater] \x1b[0mThe last update was interrupted: the update stage was cut off 3 times; not installed: the resources"},
        {R"({"stage_state":"running","stage_attempts":3,"stage_done":"firmware","stage_restarts":3})",
            "The last update was interrupted: its stage could not be finished"},
        {R"({"stage_state":"applied","stage_result":""})", "The last update was interrupted: its stage never started"},
        {R"({"stage_state":"prepared","stage_result":""})", ""},
        {R"({"stage_state":"reported","stage_result":""})", ""},
    };
    // Each case has its own world and run, because a report rewrites the session file and the log
    // has to begin empty.
    for(const auto& c : cases) {
        World world;
        play(&world);
        expect_finished(run_with_storage([&](Storage* storage) {
            tizo_hal_nvm_reset();
            const std::string text = c.session;
            ASSERT_TRUE(put_file(storage, UPDATER_SESSION_FILE_PATH, Bytes(text.begin(), text.end())));
            start_updater();
            /* The log reaches its sinks a little after the line is made. */
            const auto said = [&] { return tizo_test_log_so_far().find(c.said) != std::string::npos; };
            for(int waited = 0; *c.said && !said() && waited < 2000; waited += 20) tizo_delay_ms(20);
            // The cases with nothing to say have no line to wait for, so this pause gives an
            // unwanted one time to reach the log before it is read.
            tizo_delay_ms(100);
            const std::string log = tizo_test_log_so_far();
            const std::string session = get_text(storage, UPDATER_SESSION_FILE_PATH);
            if(*c.said) {
                EXPECT_NE(log.find(c.said), std::string::npos) << c.session << "\n" << log;
                // The state becomes "reported" and the result is emptied. That is the table's last
                // row, for which nothing is logged, so the next start-up is silent.
                EXPECT_NE(session.find("\"stage_state\":\t\"reported\""), std::string::npos) << "said once: " << session;
                EXPECT_NE(session.find("\"stage_result\":\t\"\""), std::string::npos) << session;
            } else {
                EXPECT_EQ(log.find("The last update"), std::string::npos) << c.session << "\n" << log;
                // Compared whole: the text laid down has no tab after its colon, so even a rewrite
                // with the same values would show.
                EXPECT_EQ(session, text) << "nothing to say, nothing written";
            }
        }));
        updater_platform_restore();
    }
}
