/* The crypto_backup command against the simulated co-processor's user-data area on channel 6,
 * with the storage service on a fresh eMMC and the session as a pipe. Virtual time. */
#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

#include <coproc_sim_crypto_backup.h>
#include <coproc_testing.h>
#include <crypto_backup_cli.h>
#include <crypto_backup_frame.h>
#include <host_emmc.h>
#include <storage_test_support.h>
#include <tizo_hal_rtc.h>

#include "../crypto_backup_cli_i.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What a test body works with. storage stays null until run() has started the storage service, so
// it is usable only inside the body.
struct Rig {
    CoprocRig coproc;
    Storage* storage = nullptr;
};

// Handed to the command thread by address from command()'s stack, which is sound because command()
// joins the thread before it returns.
struct Run {
    PipeSide* side;
    std::string args;
};

// Runs one command line on a thread of its own with a pipe as its stdio, and returns all it
// printed. It belongs inside a test body, where the simulator and the storage service are up.
std::string command(const std::string& args) {
    // Read before the command runs: the heap mark at the end is then renewed only by the command
    // that created the record, and later commands are still measured against the older mark.
    const bool had_link = tizo_record_exists("crypto_backup");
    PipeSideBundle pipe = pipe_alloc(1 << 16, 1);
    Run run = {pipe.bobs_side, args};
    TizoThread* thread = tizo_thread_alloc_ex(
        "crypto_backup",
        4096,
        [](void* context) -> int32_t {
            Run* r = static_cast<Run*>(context);
            pipe_install_as_stdio(r->side);
            TizoString* text = tizo_string_alloc_set_str(r->args.c_str());
            crypto_backup_client_command(r->side, text, nullptr);
            tizo_string_free(text);
            return 0;
        },
        &run);
    tizo_thread_start(thread);
    std::string out;
    char buffer[4096];
    /* The pipe is drained while the command runs: a stalled read prints for 15 s. */
    while(tizo_thread_get_state(thread) != TizoThreadStateStopped || pipe_bytes_available(pipe.alices_side)) {
        // The loop ends only when the thread has stopped and the pipe is empty, so what is printed
        // just before the thread ends, such as the RET line, is still collected.
        const size_t available = pipe_bytes_available(pipe.alices_side);
        if(!available) {
            // Sleeping lets the command thread get on while there is nothing to read.
            tizo_delay_ms(10);
            continue;
        }
        // Asks for no more than is already there, at most one buffer: 5000 waiting bytes come out
        // as 4096 and then 904.
        out.append(buffer, pipe_receive(pipe.alices_side, buffer, available < sizeof(buffer) ? available : sizeof(buffer)));
    }
    // The thread uses one end of the pipe as its stdio, so both ends are freed only after the
    // join.
    tizo_thread_join(thread);
    tizo_thread_free(thread);
    pipe_free(pipe.bobs_side);
    pipe_free(pipe.alices_side);
    /* The link to the co-processor, made by the first command that needs it, stays for good. */
    if(!had_link && tizo_record_exists("crypto_backup")) tizo_test_heap_mark();
    return out;
}

// Runs body inside a test runtime with a newly made eMMC image, the simulated co-processor and the
// storage service. With backup_writable false the backup volume is set read-only first. The result
// carries the log, which the tests search after the run.
TizoTestResult run(const std::function<void(Rig&)>& body, bool backup_writable = true) {
    std::string image = storage_test::make_image("crypto_backup.img");
    host_emmc_set_fault(HostEmmcFaultNone, 0);
    if(!host_emmc_open(image.c_str(), storage_test::kSectors)) ADD_FAILURE() << "cannot open " << image;
    Rig rig;
    TizoTestOptions options;
    // Well above the 15 s a stalled read takes, and shared by all the commands of one body.
    options.timeout_ms = 240000;
    TizoTestResult r = tizo_test_run(
        [&] {
            CoprocRigOptions coproc;
            coproc.setup = [](CoprocSim* sim) { coproc_sim_crypto_backup_add(sim); };
            coproc_rig_start(&rig.coproc, coproc);
            tizo_hal_rtc_init();
            TizoThread* thread = tizo_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
            tizo_thread_set_appid(thread, "storage");
            tizo_thread_start(thread);
            rig.storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
            storage_backup_set_readonly(rig.storage, !backup_writable);
            // Marked once the services are up, so that their own allocations are not put down to
            // the body.
            tizo_test_heap_mark();
            body(rig);
        },
        options);
    coproc_rig_free(&rig.coproc);
    return r;
}

// Takes the area straight from the simulator rather than over channel 6, so a fault in the
// command's own reading cannot hide in the comparison.
Bytes area(Rig& rig) {
    Bytes bytes(COPROC_SIM_CRYPTO_BACKUP_AREA_SIZE);
    coproc_rig_with_sim(&rig.coproc, [&](CoprocSim* sim) { EXPECT_TRUE(coproc_sim_crypto_backup_get_area(sim, bytes.data())); });
    return bytes;
}

// The text is only a carrier: std::string keeps zero bytes, so the whole file can be compared with
// area().
Bytes file(Rig& rig) {
    const std::string text = storage_test::read_text(rig.storage, CRYPTO_BACKUP_FILE_PATH);
    return Bytes(text.begin(), text.end());
}

bool has(const std::string& out, const std::string& text) {
    return out.find(text) != std::string::npos;
}

// Takes the last "RET: " and the one digit after it, 6 characters in all. Output without a result
// gives an empty string, which matches neither "RET: 0" nor "RET: 1".
std::string result_line(const std::string& out) {
    const size_t at = out.rfind("RET: ");
    return at == std::string::npos ? "" : out.substr(at, 6);
}

// Sends a console line to the simulator. rfind with position 0 looks only at the start of the
// reply, so "error" further on does not count as a refusal.
void control(Rig& rig, const std::string& line) {
    const std::string reply = coproc_rig_control(&rig.coproc, line);
    EXPECT_EQ(reply.rfind("error", 0), std::string::npos) << line << ": " << reply;
}

void expect_finished(const TizoTestResult& r) {
    EXPECT_TRUE(r.finished) << r.crash_message << "\n" << r.log;
}

} // namespace

// One story in which each step relies on the state the one before it left: the file made by create
// is what verify, restore and remove then work on.
TEST(CryptoBackupCli, CreateVerifyRestoreAndRemoveRoundTheUserDataThroughTheBackupFile) {
    TizoTestResult r = run([](Rig& rig) {
        std::string out = command("create");
        EXPECT_TRUE(has(out, "\rProgress: 100% \r")) << out;
        EXPECT_TRUE(has(out, "Data successfully created to /bkp/crypto_backup.bin\r\n")) << out;
        EXPECT_EQ(result_line(out), "RET: 0") << out;
        const Bytes original = area(rig);
        EXPECT_EQ(file(rig), original);
        /* Nothing of the write is left beside the file. */
        File* dir = storage_file_alloc(rig.storage);
        ASSERT_TRUE(storage_dir_open(dir, "/bkp"));
        char name[256];
        while(storage_dir_read(dir, nullptr, name, sizeof(name))) {
            // Accepts the backup itself and any name that does not begin with its 17 characters; a
            // leftover such as "crypto_backup.bin.tmp" would fail.
            EXPECT_TRUE(strcmp(name, "crypto_backup.bin") == 0 || strncmp(name, "crypto_backup.bin", 17) != 0) << name;
        }
        storage_file_free(dir);

        // The backup already exists, so a second create must refuse rather than overwrite it.
        out = command("create");
        EXPECT_TRUE(has(out, "Error: Failed to create to /bkp/crypto_backup.bin\r\n")) << out;
        EXPECT_EQ(result_line(out), "RET: 1");

        out = command("verify");
        EXPECT_TRUE(has(out, "Data verification successful to /bkp/crypto_backup.bin")) << out;
        EXPECT_EQ(result_line(out), "RET: 0");

        // Changes the area behind the file's back, so verify has a real difference to find and
        // restore has something to undo.
        control(rig, "crypto_backup fill 99");
        EXPECT_NE(area(rig), original);
        out = command("verify");
        EXPECT_TRUE(has(out, "Error: Data verification failed to /bkp/crypto_backup.bin")) << out;
        EXPECT_EQ(result_line(out), "RET: 1");

        out = command("restore");
        EXPECT_TRUE(has(out, "\rProgress: 100%, write: 20480 bytes\r\n")) << out;
        EXPECT_TRUE(has(out, "Data successfully restored to /bkp/crypto_backup.bin")) << out;
        EXPECT_EQ(result_line(out), "RET: 0");
        EXPECT_EQ(area(rig), original);

        // The confirmation is case-sensitive: "yes" only brings the warning and leaves the file,
        // "Yes" removes it.
        out = command("remove yes");
        EXPECT_TRUE(has(out, "Deleting this file in the future may result in the device not functioning properly.")) << out;
        EXPECT_EQ(result_line(out), "RET: 1");
        EXPECT_TRUE(storage_file_exists(rig.storage, CRYPTO_BACKUP_FILE_PATH));
        out = command("remove Yes");
        EXPECT_TRUE(has(out, "File /bkp/crypto_backup.bin removed successfully")) << out;
        EXPECT_EQ(result_line(out), "RET: 0");
        EXPECT_FALSE(storage_file_exists(rig.storage, CRYPTO_BACKUP_FILE_PATH));

        out = command("restore");
        EXPECT_TRUE(has(out, "Error: Failed to read data from /bkp/crypto_backup.bin")) << out;
        EXPECT_EQ(result_line(out), "RET: 1");
        EXPECT_EQ(area(rig), original) << "nothing was wiped without an image to write";
    });
    expect_finished(r);
    EXPECT_TRUE(has(r.log, "File already exists")) << r.log;
    EXPECT_TRUE(has(r.log, "Failed to open file")) << r.log;
}

TEST(CryptoBackupCli, RefusalsSilenceAndStallsEndInTheirErrorsAndAFailure) {
    // console sets the simulator's behaviour, line is the command run against it, and expected
    // lists texts that must all appear in its output.
    struct Case {
        const char* console;
        const char* line;
        std::vector<std::string> expected;
    };
    // The stall comes at 60% of the 20480-byte area, which is 12288 bytes or 24 whole chunks of
    // 512.
    const Case cases[] = {
        {"crypto_backup nack", "create", {"Error: NWP initialization failed\r\n", "Error: Failed to create to /bkp/crypto_backup.bin"}},
        {"crypto_backup silent", "verify", {"Error: NWP initialization timeout\r\n", "Error: Failed to read user data\r\n"}},
        {"crypto_backup stall 60", "create",
            {"\rProgress: 60%, timeout: 1 s ", "Error: Failed to receive all data, received only 12288 bytes\r\n",
                "Error: Failed to create to /bkp/crypto_backup.bin"}},
    };
    // Each case gets its own simulator and image, so one case's refusal or stall cannot carry over
    // into the next.
    for(const Case& c : cases) {
        TizoTestResult r = run([&](Rig& rig) {
            control(rig, c.console);
            const std::string out = command(c.line);
            for(const std::string& text : c.expected) EXPECT_TRUE(has(out, text)) << c.console << "\n" << out;
            EXPECT_EQ(result_line(out), "RET: 1") << c.console;
            // After the stall this also shows that the 12288 bytes received were not left behind
            // as a backup.
            EXPECT_FALSE(storage_common_exists(rig.storage, CRYPTO_BACKUP_FILE_PATH)) << c.console;
        });
        expect_finished(r);
    }
}

TEST(CryptoBackupCli, ARestoreThatFailsPartWayIsReportedAndTheReadOnlyVolumeRefusesCreate) {
    TizoTestResult r = run([](Rig& rig) {
        EXPECT_EQ(result_line(command("create")), "RET: 0");
        const Bytes original = area(rig);
        /* The co-processor refuses the restore from its first step: nothing is wiped. */
        control(rig, "crypto_backup nack");
        const std::string out = command("restore");
        EXPECT_EQ(area(rig), original);
        EXPECT_TRUE(has(out, "Error: NWP initialization failed")) << out;
        EXPECT_TRUE(has(out, "Error: Failed to restore data to /bkp/crypto_backup.bin")) << out;
        EXPECT_EQ(result_line(out), "RET: 1");
    });
    expect_finished(r);

    // The same checks on a read-only backup volume: create fails and leaves no file, and remove
    // fails even with the right confirmation.
    r = run(
        [](Rig& rig) {
            const std::string out = command("create");
            EXPECT_TRUE(has(out, "Error: Failed to create to /bkp/crypto_backup.bin")) << out;
            EXPECT_EQ(result_line(out), "RET: 1");
            EXPECT_FALSE(storage_common_exists(rig.storage, CRYPTO_BACKUP_FILE_PATH));
            EXPECT_EQ(result_line(command("remove Yes")), "RET: 1");
        },
        false);
    expect_finished(r);
}

TEST(CryptoBackupCli, StrayFramesAreDroppedWithAWarningAndTheUsageListsTheCommands) {
    TizoTestResult r = run([](Rig& rig) {
        std::string out = command("");
        EXPECT_TRUE(has(out, "Usage:\r\ncrypto_backup <cmd> <args>\r\nCmd list:\r\n\tcreate\t\t - create user_data NWP\r\n"
                             "\tremove\t\t - remove user_data NWP\r\n\trestore\t\t - restore user_data NWP\r\n"
                             "\tverify\t\t - verify user_data NWP\r\n"))
            << out;
        EXPECT_TRUE(has(command("backup"), "Usage:"));

        /* A run leaves the channel open; what comes after it never reaches a run. */
        EXPECT_EQ(result_line(command("verify")), "RET: 1");
        // An Ask of the right size with address 0. During a run an answer without an address is
        // taken as the one awaited, so only the link being inactive keeps this one out.
        uint8_t frame[524] = {};
        frame[0] = 5;
        coproc_rig_with_sim(&rig.coproc, [&](CoprocSim* sim) {
            coproc_sim_send_raw_frame(sim, IntercomChannelIdCryptoBackup, frame, sizeof(frame), false);
            // The same bytes cut to 100, which is refused for its size.
            coproc_sim_send_raw_frame(sim, IntercomChannelIdCryptoBackup, frame, 100, false);
        });
        // Gives both frames time to arrive before create starts; the Ask arriving later could be
        // taken for the answer to one of its requests.
        tizo_delay_ms(200);
        EXPECT_EQ(result_line(command("create")), "RET: 0");
        EXPECT_EQ(result_line(command("verify")), "RET: 0");
    });
    expect_finished(r);
    EXPECT_TRUE(has(r.log, "Frame outside a run dropped")) << r.log;
    EXPECT_TRUE(has(r.log, "Frame of 100 bytes dropped")) << r.log;
}

/* The co-processor says everything twice: each copy of an answer is dropped rather than taken for
 * the next request's, each copy of a chunk rather than laid into the backup after the chunk, so
 * the backup and its read-back are the user data as they are. */
TEST(CryptoBackupCli, CopiedAnswersAndChunksNeverReachTheNextRequestOrTheBackup) {
    TizoTestResult r = run([](Rig& rig) {
        control(rig, "fault dup CryptoBackup on");
        const Bytes original = area(rig);
        EXPECT_EQ(result_line(command("create")), "RET: 0");
        EXPECT_EQ(file(rig), original);
        EXPECT_EQ(result_line(command("verify")), "RET: 0");
        EXPECT_EQ(result_line(command("restore")), "RET: 0");
        EXPECT_EQ(area(rig), original);
    });
    expect_finished(r);
    // With copies the second chunk is again at 0 and is held. The third, at 512, shows that it was
    // a copy of the first, for 512 bytes had come by then.
    EXPECT_TRUE(has(r.log, "Chunk at 0 while 512 came, dropped (late, or a copy)")) << r.log;
    EXPECT_TRUE(has(r.log, "to a request no longer waiting dropped")) << r.log;
}

/* Both kinds of co-processor: one whose read chunks give their offset and one that sends them
 * without (address 0 each, in order); each backs up whole and verifies, also with every frame said
 * twice where the chunks carry what tells a copy from the next one. */
TEST(CryptoBackupCli, ChunksWithAndWithoutTheirOffsetBackUpWhole) {
    struct Case {
        const char* chunks;
        bool twice;
    };
    // Plain chunks sent twice are left out: with address 0 on each, nothing tells a copy from the
    // next chunk.
    const Case cases[] = {{"offset", false}, {"plain", false}, {"offset", true}};
    for(const Case& c : cases) {
        TizoTestResult r = run([&c](Rig& rig) {
            control(rig, std::string("crypto_backup chunks ") + c.chunks);
            if(c.twice) control(rig, "fault dup CryptoBackup on");
            const Bytes original = area(rig);
            const std::string made = command("create");
            EXPECT_EQ(result_line(made), "RET: 0") << c.chunks << "\n" << made;
            EXPECT_EQ(file(rig), original) << c.chunks;
            EXPECT_EQ(result_line(command("verify")), "RET: 0") << c.chunks;
            // Without this change the area would equal the original even if restore wrote nothing.
            control(rig, "crypto_backup fill 42");
            EXPECT_EQ(result_line(command("restore")), "RET: 0") << c.chunks;
            EXPECT_EQ(area(rig), original) << c.chunks;
        });
        expect_finished(r);
    }
}

/* A co-processor that gives offsets and sends its first chunk three times looks, at first, like
 * one that gives none: the copies are taken in order. The next real chunk, at its own offset,
 * shows the guess wrong, and the run is marked void rather than filled with copies. */
TEST(CryptoBackupCli, AChunkAtItsOffsetAfterChunksTakenInOrderVoidsTheRead) {
    // Feeds the receive callback directly, with no simulator, channel or command, so the exact
    // order of chunks is under the test's control.
    TizoTestResult r = tizo_test_run([] {
        CryptoBackupLink* link = crypto_backup_link_alloc();
        // Stands in for a command's run; an inactive link would drop every chunk.
        link->active = true;
        // Builds a full Read frame: three header words, then 512 bytes of one fill value that
        // tells the chunks apart.
        auto chunk = [&](uint32_t address, uint8_t fill) {
            uint8_t frame[CRYPTO_BACKUP_FRAME_SIZE] = {};
            const uint32_t words[3] = {CryptoBackupCmdRead, address, CRYPTO_BACKUP_CHUNK_SIZE};
            memcpy(frame, words, sizeof(words));
            memset(frame + 12, fill, CRYPTO_BACKUP_CHUNK_SIZE);
            crypto_backup_link_receive(frame, sizeof(frame), link);
        };
        // The first is taken, the second at address 0 is held, and the third at 0 settles the read
        // as one without offsets.
        for(int copy = 0; copy < 3; copy++) chunk(0, 1);
        EXPECT_FALSE(link->chunks_misread) << "copies alone cannot be told from chunks in order";
        // Three chunks taken in order make 1536 bytes, so an offset of 512 is neither 0 nor the
        // one due.
        chunk(CRYPTO_BACKUP_CHUNK_SIZE, 2);
        EXPECT_TRUE(link->chunks_misread);
        // This link was never put in the record and no channel calls back into it, so it can be
        // freed here.
        crypto_backup_link_free(link);
    });
    expect_finished(r);
    EXPECT_TRUE(has(r.log, "A chunk came at its offset after chunks taken in order: the read is void")) << r.log;
}
