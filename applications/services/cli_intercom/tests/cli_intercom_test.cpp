/* The shell relay against the simulator's shell, and against a scripted co-processor end of
 * channel 4 for the messages a good one never sends. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <coproc_testing.h>
#include <tizo.h>
#include <tizo_test.h>

#include "cli_intercom_i.h"

namespace {

using Bytes = std::vector<uint8_t>;

/* The co-processor's end of channels 4 and 10: keeps the shell messages it gets. */
struct Script {
    CoprocSim* sim = nullptr;
    // Filled by script_receive on the simulator's side; tests read it through messages(), which
    // takes a copy inside coproc_rig_with_sim.
    std::vector<Bytes> messages;
};
// The setup lambda in scripted() captures nothing and finds its script here, so one script can be
// prepared at a time.
Script* g_script = nullptr;

void script_receive(void* service, const uint8_t* data, size_t size) {
    static_cast<Script*>(service)->messages.emplace_back(data, data + size);
}

const CoprocSimServiceDescriptor kShellScript = {
    "script", IntercomChannelIdCli, nullptr, nullptr, nullptr, nullptr, script_receive, nullptr, nullptr};
const CoprocSimServiceDescriptor kDebugEnd = {
    "debug", IntercomChannelIdDebug, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The simulator keeps the script's address as the service context, so the script must outlive the
// rig's simulator.
CoprocRigOptions scripted(Script* script) {
    g_script = script;
    CoprocRigOptions options;
    options.setup = [](CoprocSim* sim) {
        g_script->sim = sim;
        coproc_sim_add_service(sim, &kShellScript, g_script);
        coproc_sim_add_service(sim, &kDebugEnd, nullptr);
    };
    return options;
}

std::vector<Bytes> messages(CoprocRig* rig, Script* script) {
    std::vector<Bytes> copy;
    coproc_rig_with_sim(rig, [&](CoprocSim*) { copy = script->messages; });
    return copy;
}

void coproc_sends(CoprocRig* rig, const Bytes& message) {
    coproc_rig_with_sim(rig, [&](CoprocSim* sim) { coproc_sim_send(sim, IntercomChannelIdCli, message.data(), message.size()); });
}

// The registry record comes first because the service opens it while starting. The heap mark comes
// last, after the relay's channel is ready, so that the service's lasting allocations lie before
// it.
CliIntercom* start_relay(CoprocRig* rig, const CoprocRigOptions& options) {
    tizo_record_create(CLI_RECORD, cli_registry_alloc());
    coproc_rig_start(rig, options);
    TizoThread* thread = tizo_thread_alloc_service("CliIntercomSrv", 2048, cli_intercom_srv, nullptr);
    tizo_thread_set_appid(thread, "cli_intercom");
    tizo_thread_start(thread);
    CliIntercom* cli = static_cast<CliIntercom*>(tizo_record_open("cli_intercom"));
    EXPECT_TRUE(coproc_rig_wait_peer_ready(rig, IntercomChannelIdCli, 100));
    tizo_test_heap_mark();
    return cli;
}

struct Joiner {
    CliIntercom* cli;
    bool returned = false;
};

// cli_intercom_join blocks, so a test that wants to watch it needs a second thread. The Joiner
// usually lives on the test's stack and must stay valid until returned is true, the last access to
// it.
void join_on_thread(Joiner* joiner) {
    TizoThread* thread = tizo_thread_alloc_ex(
        "Joiner", 2048,
        [](void* context) -> int32_t {
            Joiner* j = static_cast<Joiner*>(context);
            cli_intercom_join(j->cli);
            j->returned = true;
            return 0;
        },
        joiner);
    // Nobody joins this thread, so it is freed from its own state callback once it has stopped.
    tizo_thread_set_state_callback(thread, [](TizoThread* t, TizoThreadState state, void*) {
        if(state == TizoThreadStateStopped) tizo_thread_free(t);
    });
    tizo_thread_start(thread);
}

/* A pipe the relay no longer holds (or never did), both ends. */
void free_pipe(PipeSideBundle pipe) {
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
}

/* Ends a session as its local user leaving does: the relay lets go of its end, then both go. */
void end_session(CliIntercom* cli, PipeSideBundle pipe) {
    // The order matters: freeing the local end breaks the pipe, which makes the relay end the
    // session; the join returns after the relay has detached; only then may the relay's end be
    // freed. If the session is already over, the join returns at once.
    pipe_free(pipe.alices_side);
    cli_intercom_join(cli);
    pipe_free(pipe.bobs_side);
}

std::string drain(PipeSide* side) {
    std::string out;
    char buffer[256];
    // Asks only for what is there, so it does not wait for more: 600 waiting bytes come out as
    // 256, 256 and 88.
    while(size_t n = std::min(pipe_bytes_available(side), sizeof(buffer))) {
        pipe_receive(side, buffer, n);
        out.append(buffer, n);
    }
    return out;
}

template <typename F>
TizoTestResult run(CoprocRig* rig, F body) {
    // The body gets 60 s; if it does not finish, both the device log and the simulator log are
    // printed. The rig is freed before returning, so callers check only the result and their own
    // copies afterwards.
    TizoTestResult r = tizo_test_run(body, TizoTestOptions{.timeout_ms = 60000, .log_level = TizoLogLevelDebug});
    EXPECT_TRUE(r.finished) << r.log << "\n--- simulator ---\n" << rig->sim_log;
    coproc_rig_free(rig);
    return r;
}

} // namespace

TEST(CliIntercom, ALongLineTravelsAsDataMessagesOf63BytesAtMost) {
    Script script;
    CoprocRig rig;
    run(&rig, [&] {
        CliIntercom* cli = start_relay(&rig, scripted(&script));
        PipeSideBundle pipe = pipe_alloc(1024, 1);
        ASSERT_EQ(cli_intercom_spawn(cli, pipe.bobs_side, false), CliIntercomSpawnStatusOk);
        std::string line(100, 'x');
        pipe_send(pipe.alices_side, line.data(), line.size());
        // Three messages are due: Spawn, then the 100 bytes split into 63 and 37. With the status
        // byte in front, the data messages are 64 and 38 bytes long.
        ASSERT_TRUE(coproc_rig_wait_until([&] { return messages(&rig, &script).size() == 3; }, 1000));
        std::vector<Bytes> got = messages(&rig, &script);
        EXPECT_EQ(got[0], Bytes{0x00}) << "Spawn";
        EXPECT_EQ(got[1].size(), 64u);
        EXPECT_EQ(got[1][0], 0x80 + 63);
        EXPECT_EQ(got[2].size(), 38u);
        EXPECT_EQ(got[2][0], 0x80 + 37);
        EXPECT_EQ(std::string(got[1].begin() + 1, got[1].end()) + std::string(got[2].begin() + 1, got[2].end()), line);
        end_session(cli, pipe);
    });
}

TEST(CliIntercom, ASecondSpawnIsRefusedWithoutTraffic) {
    Script script;
    CoprocRig rig;
    run(&rig, [&] {
        CliIntercom* cli = start_relay(&rig, scripted(&script));
        PipeSideBundle first = pipe_alloc(256, 1);
        PipeSideBundle second = pipe_alloc(256, 1);
        ASSERT_EQ(cli_intercom_spawn(cli, first.bobs_side, false), CliIntercomSpawnStatusOk);
        // Lets the first session's Spawn reach the script before counting; arriving later, it
        // would look like traffic caused by the second spawn.
        tizo_delay_ms(20);
        size_t before = messages(&rig, &script).size();
        EXPECT_EQ(cli_intercom_spawn(cli, second.bobs_side, false), CliIntercomSpawnStatusChannelTaken);
        tizo_delay_ms(20);
        EXPECT_EQ(messages(&rig, &script).size(), before);
        end_session(cli, first);
        // The refused pipe was never attached, so it can be freed without a join.
        free_pipe(second);
    });
}

TEST(CliIntercom, TheCoprocessorsDisconnectEndsTheSessionClosesThePipeAndReleasesTheJoin) {
    Script script;
    CoprocRig rig;
    run(&rig, [&] {
        CliIntercom* cli = start_relay(&rig, scripted(&script));
        PipeSideBundle pipe = pipe_alloc(256, 1);
        ASSERT_EQ(cli_intercom_spawn(cli, pipe.bobs_side, true), CliIntercomSpawnStatusOk);
        coproc_sends(&rig, Bytes{0x80 + 5, 'h', 'e', 'l', 'l', 'o'});
        Joiner joiner{cli};
        join_on_thread(&joiner);
        // Time for the text to arrive and for the joiner to block; returned must still be false,
        // since a session is attached.
        tizo_delay_ms(20);
        EXPECT_FALSE(joiner.returned);
        EXPECT_EQ(drain(pipe.alices_side), "hello");
        coproc_sends(&rig, Bytes{0x40});
        ASSERT_TRUE(coproc_rig_wait_until([&] { return joiner.returned; }, 1000));
        EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateBroken);
        // Sent by the transmit thread on its way out. It is polled for, as the script may record
        // it a little after the join has returned.
        ASSERT_TRUE(coproc_rig_wait_until([&] { return !messages(&rig, &script).empty() && messages(&rig, &script).back() == Bytes{0x40}; }, 1000))
            << "the relay sends its own Disconnect";
        PipeSideBundle again = pipe_alloc(256, 1);
        EXPECT_EQ(cli_intercom_spawn(cli, again.bobs_side, false), CliIntercomSpawnStatusOk) << "free for the next session";
        free_pipe(pipe);
        end_session(cli, again);
    });
}

TEST(CliIntercom, AFramingErrorEndsTheSessionAndReleasesTheJoin) {
    Script script;
    CoprocRig rig;
    TizoTestResult r = run(&rig, [&] {
        CliIntercom* cli = start_relay(&rig, scripted(&script));
        PipeSideBundle pipe = pipe_alloc(256, 1);
        ASSERT_EQ(cli_intercom_spawn(cli, pipe.bobs_side, false), CliIntercomSpawnStatusOk);
        Joiner joiner{cli};
        join_on_thread(&joiner);
        tizo_delay_ms(20);
        // Breaks the link itself rather than sending a Disconnect, so the session has to end
        // through on_link_status; the log check after the run confirms that route.
        coproc_rig_control(&rig, "fault crc");
        ASSERT_TRUE(coproc_rig_wait_until([&] { return joiner.returned; }, 3000));
        EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateOpen) << "not asked to close it";
        // The relay detached before it released the join, so both ends can go without another one.
        free_pipe(pipe);
    });
    EXPECT_NE(r.log.find("Intercom lost sync, signaling death"), std::string::npos);
}

/* Shell output the relay has no room for, without a session or with one whose reader does not
 * read, is dropped at once: the receive thread serves every channel. */
TEST(CliIntercom, ShellOutputWithoutRoomNeverStopsTheOtherChannels) {
    for(bool attached : {false, true}) {
        Script script;
        CoprocRig rig;
        TizoTestResult r = run(&rig, [&] {
            CliIntercom* cli = start_relay(&rig, scripted(&script));
            PipeSideBundle pipe = pipe_alloc(256, 1);
            if(attached) {
                ASSERT_EQ(cli_intercom_spawn(cli, pipe.bobs_side, false), CliIntercomSpawnStatusOk);
            }
            struct Seen {
                uint32_t at = 0;
            } seen;
            // The probe: its ping is sent behind all the shell frames, so the tick of its arrival
            // tells when the receive thread had got through them.
            IntercomChannel* debug = intercom_channel_open(rig.intercom, IntercomChannelIdDebug,
                [](const uint8_t*, size_t, void* context) { static_cast<Seen*>(context)->at = tizo_get_tick(); }, &seen);
            (void)debug;
            tizo_delay_ms(10);
            /* Far more than the stream and the pipe hold. */
            const uint32_t start = tizo_get_tick();
            coproc_rig_with_sim(&rig, [](CoprocSim* sim) {
                Bytes chunk(64, 'y');
                chunk[0] = 0x80 + 63;
                // 200 frames of 63 bytes make 12600 bytes, against 4096 in the stream and 256 in
                // the pipe, so more than 8000 must be dropped.
                for(int i = 0; i < 200; i++) coproc_sim_send(sim, IntercomChannelIdCli, chunk.data(), chunk.size());
                uint8_t ping = 1;
                coproc_sim_send(sim, IntercomChannelIdDebug, &ping, 1);
            });
            // The long wait leaves a slow link to be reported by the 1000-tick limit below, with
            // the measured time, instead of by a bare timeout.
            ASSERT_TRUE(coproc_rig_wait_until([&] { return seen.at != 0; }, 20000)) << "attached " << attached;
            /* What the link itself takes for 200 frames, with no wait for room on top. */
            EXPECT_LT(seen.at - start, 1000u) << "attached " << attached;
            EXPECT_EQ(coproc_rig_status(&rig), IntercomStatusOk);
            if(attached) {
                end_session(cli, pipe);
            } else {
                free_pipe(pipe);
            }
        });
        EXPECT_NE(r.log.find("bytes of the co-processor's output"), std::string::npos) << "attached " << attached;
    }
}

TEST(CliIntercom, InvalidMessagesAndBurstsOfEventsDoNotStopTheDevice) {
    Script script;
    CoprocRig rig;
    TizoTestResult r = run(&rig, [&] {
        CliIntercom* cli = start_relay(&rig, scripted(&script));
        coproc_rig_with_sim(&rig, [](CoprocSim* sim) {
            // In turn: a Spawn, the undefined type 3, Data that announces one byte and has none, a
            // Disconnect with a payload, and Data that announces three bytes but has two.
            const Bytes invalid[] = {{0x00}, {0xC0}, {0x81}, {0x41, 'x'}, {0x83, 'a', 'b'}};
            for(const Bytes& m : invalid) coproc_sim_send(sim, IntercomChannelIdCli, m.data(), m.size());
            uint8_t disconnect = 0x40;
            // Twelve events against a queue of four, so some may have to take the custom event
            // bit. With no session attached they have nothing to tear down.
            for(int i = 0; i < 12; i++) coproc_sim_send(sim, IntercomChannelIdCli, &disconnect, 1);
        });
        // Lets the burst be worked off first; a Disconnect handled late would end the session
        // opened next.
        tizo_delay_ms(100);
        PipeSideBundle pipe = pipe_alloc(256, 1);
        EXPECT_EQ(cli_intercom_spawn(cli, pipe.bobs_side, false), CliIntercomSpawnStatusOk);
        end_session(cli, pipe);
    });
    // One byte covers the messages without payload; three bytes is the Data message that is one
    // byte short.
    EXPECT_NE(r.log.find("Dropping an invalid message of 1 bytes"), std::string::npos);
    EXPECT_NE(r.log.find("Dropping an invalid message of 3 bytes"), std::string::npos);
}

TEST(CliIntercom, TheScriptedConsoleReadsTheCoprocessorsAnswer) {
    CoprocRig rig;
    std::string firmware;
    std::string answer;
    run(&rig, [&] {
        // Empty options leave out the script, so the simulator's own shell answers.
        start_relay(&rig, {});
        coproc_rig_with_sim(&rig, [&](CoprocSim* sim) { firmware = coproc_sim_property(sim, "sl_nwp_firmware"); });
        PipeSideBundle out = pipe_alloc(1024, 1);
        EXPECT_TRUE(cli_command_sl_cli_send_command_get_response(out.bobs_side, "device_info"));
        answer = drain(out.alices_side);
        PipeSideBundle again = pipe_alloc(1024, 1);
        // Succeeds only if the first call ended its session; otherwise the spawn would be refused
        // as taken.
        EXPECT_TRUE(cli_command_sl_cli_send_command_get_response(again.bobs_side, "device_info")) << "the relay is free again";
        free_pipe(out);
        free_pipe(again);
    });
    EXPECT_NE(answer.find("sl_nwp_firmware: " + firmware + "\r\n"), std::string::npos) << answer;
    // The prompt marks the end of the answer and must not be copied into it.
    EXPECT_EQ(answer.find("917>"), std::string::npos) << answer;
}

TEST(CliIntercom, TheScriptedConsoleGivesUpOnASilentCoprocessor) {
    Script script;
    CoprocRig rig;
    run(&rig, [&] {
        start_relay(&rig, scripted(&script));
        PipeSideBundle out = pipe_alloc(256, 1);
        uint32_t start = tizo_get_tick();
        EXPECT_FALSE(cli_command_sl_cli_send_command_get_response(out.bobs_side, "device_info"));
        // The answer limit of 5 s plus 100 ms of slack. The script records the messages but sends
        // nothing back.
        EXPECT_LE(tizo_get_tick() - start, 5100u);
        free_pipe(out);
    });
}

TEST(CliIntercom, SlCliIsAPassThroughUntilTheCoprocessorEndsTheSession) {
    CoprocRig rig;
    std::string seen;
    run(&rig, [&] {
        start_relay(&rig, {});
        PipeSideBundle session = pipe_alloc(1024, 1);
        struct Command {
            PipeSide* side;
            bool done = false;
        } command{session.bobs_side};
        TizoThread* thread = tizo_thread_alloc_ex(
            "sl_cli", 4096,
            [](void* context) -> int32_t {
                Command* c = static_cast<Command*>(context);
                pipe_install_as_stdio(c->side);
                cli_command_sl_cli(c->side, nullptr, nullptr);
                c->done = true;
                return 0;
            },
            &command);
        tizo_thread_start(thread);
        tizo_delay_ms(50);
        // The first exit leaves ble_per_test and the second ends the shell session, which lets the
        // command return.
        std::string line = "ble_per_test\rexit\rexit\r";
        pipe_send(session.alices_side, line.data(), line.size());
        ASSERT_TRUE(coproc_rig_wait_until([&] { return command.done; }, 2000));
        seen = drain(session.alices_side);
        tizo_thread_join(thread);
        tizo_thread_free(thread);
        free_pipe(session);
    });
    // Position 0 is required, so nothing may come before the first prompt; text after the last
    // line is not checked.
    EXPECT_EQ(seen.find("\r\n917>: ble_per_test\r\nble_per start_app: 1\r\n\r\n917>: exit\r\nble_per exit\r\n\r\n917>: exit\r\n"), 0u)
        << seen;
}
