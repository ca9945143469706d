/* The command `matter` as a terminal drives it: its nested shell on the command's pipe, the
 * commands' output and what reaches the co-processor, and the notifications above the prompt. */
#include <gtest/gtest.h>

#include <string>

#include <matter_cli.h>
#include <pipe.h>
#include <storage_test_support.h>

#include "matter_rig.h"

using namespace matter_test;

namespace {

// What `switch` prints when its state is absent or not one it knows. The closing line end belongs
// to this text: run() cuts off only the one that leads the prompt.
const char* const kUsage = "Usage: switch <state>\r\n  state: on|off\r\n";
// `reset` and `cd` with a valid name answer with the same words.
const char* const kDone = "Done. Please do a manual hardware reset of both chips.\r\n";

/* The command on a thread of its own with the session as its standard streams, as the device's
 * shell runs it. */
struct Session {
    // The test types and reads on alices_side, the command has bobs_side. Both are freed in
    // leave(), after the thread has ended.
    PipeSideBundle pipe{};
    TizoThread* thread = nullptr;
    std::string received;

    Session() {
        pipe = pipe_alloc(1 << 14, 1);
        thread = tizo_thread_alloc_ex(
            "matter", 2048,
            [](void* context) -> int32_t {
                PipeSide* side = static_cast<PipeSide*>(context);
                // Done on the command's own thread and before the command runs, so that its first
                // output, the banner, already goes into the pipe.
                pipe_install_as_stdio(side);
                TizoString* args = tizo_string_alloc();
                matter_cli_command(side, args, nullptr);
                tizo_string_free(args);
                return 0;
            },
            pipe.bobs_side);
        tizo_thread_start(thread);
    }

    void drain() {
        char buffer[512];
        // Asks for no more than is already there: 1300 waiting bytes come as 512, 512 and 276, and
        // the loop ends when nothing is left.
        while(size_t n = pipe_bytes_available(pipe.alices_side)) {
            received.append(buffer, pipe_receive(pipe.alices_side, buffer, n < sizeof(buffer) ? n : sizeof(buffer)));
        }
    }

    /* Waits until text has arrived after from; returns what arrived from there on. */
    std::string until(const std::string& text, size_t from, uint32_t timeout_ms = 7000) {
        bool found = coproc_rig_wait_until(
            [&] {
                // Drained anew at each poll, as the output comes in pieces. The search starts at
                // from, so the same text in earlier output does not count.
                drain();
                return received.find(text, from) != std::string::npos;
            },
            timeout_ms);
        // A text that never came fails the test without ending it: the caller still gets what did
        // arrive.
        EXPECT_TRUE(found) << "never saw " << text << " in " << received.substr(from);
        return received.substr(from);
    }

    /* Types a command line and returns its output up to the next prompt. */
    std::string run(const std::string& line) {
        // Taken before the line is typed, so that neither the echo nor the prompt of an earlier
        // command can match.
        size_t from = received.size();
        pipe_send(pipe.alices_side, line.data(), line.size());
        pipe_send(pipe.alices_side, "\r", 1);
        const std::string echo = line + "\r\n";
        // find() counts from the start of what until() returned, that is from `from`. With 500
        // characters received before `switch off` and the echo coming at once, the output starts
        // at 500 + 0 + 12 = 512.
        size_t output = from + until(echo, from).find(echo) + echo.size();
        std::string out = until("\r\nmatter>: ", output);
        // A command that prints nothing leaves the prompt's line end right behind the echo, which
        // gives an empty string.
        return out.substr(0, out.find("\r\nmatter>: "));
    }

    /* Leaves the nested shell; true once the command has ended. */
    bool leave() {
        pipe_send(pipe.alices_side, "exit\r", 5);
        // Nothing is freed while the thread still runs: the command reads and writes through
        // bobs_side until it returns. After a time-out thread and pipe are left alone and the
        // caller gets false.
        bool ended = coproc_rig_wait_until([&] { return tizo_thread_get_state(thread) == TizoThreadStateStopped; }, 2000);
        if(ended) {
            tizo_thread_join(thread);
            tizo_thread_free(thread);
            pipe_free(pipe.bobs_side);
            pipe_free(pipe.alices_side);
        }
        return ended;
    }
};

} // namespace

TEST(MatterCli, TheNestedShellSwitchesCommissionsAndShowsTheEventsAboveItsPrompt) {
    TizoTestResult r = run({{cd_path("production"), cd_bytes(100, 5)}}, [](Rig& rig) {
        // Before the session opens: the banner shows the switch as it is at that moment, and it
        // would be UNKNOWN before the first report.
        ASSERT_TRUE(wait_ready(rig));
        Session session;
        std::string banner = session.until("matter>: ", 0);
        EXPECT_NE(banner.find("\r\n\033[30m\033[107m   \xE2\x86\x93  Matter  \033[0m\r\n"
                              "\033[30m\033[107m  \xE2\x86\x97 \xE2\x86\x96 CLI     \033[0m\r\n\r\n"
                              "  Switch: \033[31mOFF\033[0m\r\n"),
            std::string::npos)
            << banner;

        // The rows build on each other. The first three are refused and leave the switch off,
        // `onn` showing that a matching beginning is not enough; `ON` and `On` show that case does
        // not matter.
        const struct {
            const char* line;
            const char* output;
            MatterSwitchState state;
        } switches[] = {
            {"switch", kUsage, MatterSwitchStateOff},
            {"switch unknown", kUsage, MatterSwitchStateOff},
            {"switch onn", kUsage, MatterSwitchStateOff},
            {"switch ON", "", MatterSwitchStateOn},
            {"switch off", "", MatterSwitchStateOff},
            {"switch On", "", MatterSwitchStateOn},
        };
        for(const auto& c : switches) {
            SCOPED_TRACE(c.line);
            EXPECT_EQ(session.run(c.line), c.output);
            EXPECT_TRUE(wait_switch_state(rig, c.state, 1000));
        }
        /* Each change the co-processor reported came above the prompt. */
        EXPECT_NE(session.until("[matter]\033[0m Switch: \033[32mON\033[0m", 0).find("Switch: \033[31mOFF"), std::string::npos);

        // The refused `sometimes` expects Last, the mode the row before it set: a wrong argument
        // leaves the co-processor's mode as it was.
        const struct {
            const char* line;
            const char* output;
            uint8_t mode;
        } startups[] = {
            {"startup toggle", "", MatterSwitchStartupModeToggle},
            {"startup LAST", "", MatterSwitchStartupModeLast},
            {"startup sometimes", "Usage: startup <mode>\r\n  mode: off|on|toggle|last\r\n", MatterSwitchStartupModeLast},
            {"startup On", "", MatterSwitchStartupModeOn},
        };
        for(const auto& c : startups) {
            SCOPED_TRACE(c.line);
            EXPECT_EQ(session.run(c.line), c.output);
            EXPECT_TRUE(coproc_rig_wait_until([&] { return sim(rig).startup_mode == c.mode; }, 1000));
        }

        EXPECT_EQ(session.run("fabrics"), "device is not commissioned to any fabric\r\n");
        std::string comm = session.run("comm");
        // The simulator's own code is the measure, so the test holds no fixed pairing code.
        const std::string code = sim(rig).manual_code;
        EXPECT_NE(comm.find("Manual pairing code : " + code + "\r\n"), std::string::npos) << comm;
        EXPECT_NE(comm.find("QR code payload     : MT:"), std::string::npos) << comm;
        EXPECT_NE(comm.find("Ready to pair for   : 900 seconds\r\n"), std::string::npos) << comm;

        // Events from here on count, not the switch notifications received earlier.
        size_t from = session.received.size();
        // The reply says only that the controller has begun; how it ends arrives later as events.
        EXPECT_EQ(control(rig, "matter commission " + code), "a controller is commissioning the device");
        std::string events = session.until("Commissioning status: complete", from);
        EXPECT_NE(events.find("\033[96m[matter]\033[0m Commissioning status: started"), std::string::npos) << events;
        EXPECT_LT(events.find("started"), events.find("complete"));
        EXPECT_EQ(session.run("fabrics"), "device is commissioned to 1 fabrics\r\n");

        /* The co-processor reports a switch change while a command waits for the service: the
         * command ends by its time-out, and the notification follows at the prompt. */
        EXPECT_EQ(control(rig, "matter mute on"), "Matter frames go unanswered");
        from = session.received.size();
        // Typed without run(), which would wait for the next prompt, while the report has to be
        // sent with the command still waiting.
        pipe_send(session.pipe.alices_side, "comm\r", 5);
        // An ignored frame proves that the request has gone out and that the command is now
        // waiting for its answer.
        ASSERT_TRUE(coproc_rig_wait_until([&] { return sim(rig).frames_ignored > 0; }, 1000));
        MatterIntercomFrame report = {};
        // The last row above left the switch on, so Off is a change and gets a notification. The
        // raw frame is sent although the simulator is muted.
        report.type = MatterIntercomFrameTypeSwitchState;
        report.switch_state = MatterSwitchStateOff;
        coproc_rig_with_sim(&rig.coproc, [&](CoprocSim* s) { coproc_sim_send_raw_frame(s, IntercomChannelIdMatter, &report, sizeof(report), false); });
        std::string waited = session.until("Switch: \033[31mOFF", from);
        // The report came in during the wait, yet it has to show after the command's error. Were
        // the error absent, find() would give npos, which is not less than a position, and the
        // check would fail.
        EXPECT_LT(waited.find("failed to enable commissioning"), waited.find("Switch: \033[31mOFF")) << waited;
        // Frames have to be answered again before `reset`, which needs the back end to confirm it.
        EXPECT_EQ(control(rig, "matter mute off"), "Matter frames are answered");

        EXPECT_EQ(session.run("reset"), kDone);
        EXPECT_EQ(sim(rig).resets, 1u);
        EXPECT_TRUE(coproc_rig_wait_until([&] {
            MatterCommissionedFabrics f = {};
            return matter_get_commissioned_fabrics(rig.matter, &f) == MatterStatusOk && f.count == 0;
        }, 1000));
        EXPECT_EQ(session.run("fabrics"), "device is not commissioned to any fabric\r\n");
        EXPECT_TRUE(session.leave());
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

TEST(MatterCli, TheCdCommandTakesTheShellsNamesAndShowsTheChoiceOtherwise) {
    // The selection names production but only the dev file exists, so the configured and the
    // effective CD differ in the output.
    TizoTestResult r = run({{cd_path("dev"), cd_bytes(100, 5)}, {"/ext/apps_data/matter/cd_selection.txt", "production"}}, [](Rig& rig) {
        ASSERT_TRUE(wait_ready(rig));
        Session session;
        session.until("matter>: ", 0);
        const std::string usage =
            "configured CD : production\r\n"
            "effective  CD : development\r\n"
            "\r\nuse `cd <certificate_name>` to configure new CD\r\n"
            "\r\navailable CDs:\r\n"
            "\tproduction:\tfor end users\r\n"
            "\tdevelopment:\tfor in-house development and testing\r\n"
            "\tcertification:\tfor performing certification testing\r\n";
        // `dev` is the name in the files, not the shell's; `Development` fails because case
        // matters here, unlike for `switch`; a second word is refused too. Each is answered like a
        // bare `cd`.
        for(const char* line : {"cd", "cd dev", "cd Development", "cd production x"}) {
            SCOPED_TRACE(line);
            EXPECT_EQ(session.run(line), usage);
        }
        // The shell's `development` is stored as `dev`, the name the CD file carries; the other
        // two are stored as typed.
        const struct {
            const char* line;
            const char* stored;
        } choices[] = {{"cd development", "dev"}, {"cd certification", "certification"}, {"cd production", "production"}};
        for(const auto& c : choices) {
            SCOPED_TRACE(c.line);
            EXPECT_EQ(session.run(c.line), kDone);
            EXPECT_EQ(storage_test::read_text(rig.storage, "/ext/apps_data/matter/cd_selection.txt"), c.stored);
        }
        EXPECT_TRUE(session.leave());
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

TEST(MatterCli, WithoutABackEndTheCommandsSayTheyFailed) {
    TizoTestResult r = run({}, [](Rig& rig) {
        /* No CD: the start failed at once, and the muted co-processor answers nothing. */
        EXPECT_EQ(control(rig, "matter mute on"), "Matter frames go unanswered");
        Session session;
        std::string banner = session.until("matter>: ", 0);
        // No report has ever reached the cell, so it still holds its first value.
        EXPECT_NE(banner.find("  Switch: \033[33mUNKNOWN\033[0m\r\n"), std::string::npos) << banner;
        // The colour is reset after the line end, so the reset sequence is the last thing before
        // the prompt and part of the output.
        EXPECT_EQ(session.run("comm"), "\033[31mfailed to enable commissioning\r\n\033[0m");
        std::string cd = session.run("cd");
        // With neither a selection nor a CD file there is nothing to show on either line.
        EXPECT_NE(cd.find("configured CD : (not set)\r\neffective  CD : (not set)\r\n"), std::string::npos) << cd;
        EXPECT_TRUE(session.leave());
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}
