/* Key events from the co-processor simulator's buttons, switch and encoder, timed on virtual
 * time; the "input" command. */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <coproc_testing.h>
#include <tizo.h>
#include <tizo_hal_power.h>
#include <tizo_test.h>

#include "input_i.h"

namespace {

// Equality looks at key and type alone. Expected lists can then leave out the sequence and the
// tick, which the tests check separately where they matter.
struct Seen {
    InputKey key;
    InputType type;
    uint32_t sequence;
    uint32_t tick;
    bool operator==(const Seen& o) const { return key == o.key && type == o.type; }
};

// record runs on the publisher's thread while the test reads on its own, hence the mutex around
// each access to events.
struct Recorder {
    std::mutex mutex;
    std::vector<Seen> events;
};

void record(const void* message, void* context) {
    const InputEvent* e = static_cast<const InputEvent*>(message);
    Recorder* r = static_cast<Recorder*>(context);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->events.push_back(Seen{(InputKey)e->key, (InputType)e->type, e->sequence_number, tizo_get_tick()});
}

// Returns a copy, so the caller can walk it without the lock while more events arrive.
std::vector<Seen> events_of(Recorder* r) {
    std::lock_guard<std::mutex> lock(r->mutex);
    return r->events;
}

void clear(Recorder* r) {
    std::lock_guard<std::mutex> lock(r->mutex);
    r->events.clear();
}

// Subscribes to "input_events" before opening "input", in the order the service creates the two.
// Events of the switch report at boot are therefore recorded too, and tests that do not want them
// wait and then call clear.
Input* start_input(CoprocRig* rig, Recorder* recorder, const CoprocRigOptions& options = {}) {
    coproc_rig_start(rig, options);
    TizoThread* thread = tizo_thread_alloc_service("InputSrv", 1024, input_srv, nullptr);
    tizo_thread_set_appid(thread, "input");
    tizo_thread_start(thread);
    TizoPubSub* events = static_cast<TizoPubSub*>(tizo_record_open("input_events"));
    tizo_pubsub_subscribe(events, record, recorder);
    Input* opened = static_cast<Input*>(tizo_record_open("input"));
    tizo_test_heap_mark();
    return opened;
}

uint8_t switch_position(Input* input) {
    // One byte, the size input_srv allocates the cell with.
    uint8_t position = 0;
    tizo_state_get(input_get_switch_pos(input), &position);
    return position;
}

// Gives each call a fresh rig and recorder. Both are declared outside the test run, so they are
// still there when it has ended, and the simulator's log can be printed on failure before the rig
// is freed.
template <typename F>
void run(F body) {
    CoprocRig rig;
    Recorder recorder;
    TizoTestResult r = tizo_test_run([&] { body(&rig, &recorder); }, TizoTestOptions{.timeout_ms = 60000});
    EXPECT_TRUE(r.finished) << r.log << "\n--- simulator ---\n" << rig.sim_log;
    coproc_rig_free(&rig);
}

} // namespace

TEST(Input, HeldButtonsGiveLongAndRepeatsAndShortPressesGiveShort) {
    struct Case {
        const char* key;
        const char* action;
        InputKey expected_key;
        // With the 150 ms timer, "ok" has its Long at 2 * 150 = 300 and Repeats at 450, 600, 750
        // and 900. The next would be due at 1050, after the release at 1000. "back" is released at
        // 200 after one tick and "start" at 100 after none, so both give a Short.
        std::vector<std::pair<InputType, uint32_t>> expected; /* type and ticks after the Press */
    } cases[] = {
        {"ok", "long 1000", InputKeyOk,
            {{InputTypePress, 0}, {InputTypeLong, 300}, {InputTypeRepeat, 450}, {InputTypeRepeat, 600},
                {InputTypeRepeat, 750}, {InputTypeRepeat, 900}, {InputTypeRelease, 1000}}},
        {"back", "short 200", InputKeyBack, {{InputTypePress, 0}, {InputTypeShort, 200}, {InputTypeRelease, 200}}},
        {"start", "short 100", InputKeyStart, {{InputTypePress, 0}, {InputTypeShort, 100}, {InputTypeRelease, 100}}},
    };
    for(const Case& c : cases) {
        run([&](CoprocRig* rig, Recorder* recorder) {
            start_input(rig, recorder);
            // Lets the switch report from boot go by, so that the record starts with the button's
            // own events.
            tizo_delay_ms(100);
            clear(recorder);
            std::string reply = coproc_rig_control(rig, std::string("key ") + c.key + " " + c.action);
            // Searching backwards from position 0 tests for a prefix: the reply must not begin
            // with "error".
            EXPECT_EQ(reply.rfind("error", 0), std::string::npos) << reply;
            // Longer than the longest press, so a stray Repeat at 1050 would be recorded and break
            // the count.
            tizo_delay_ms(1500);
            std::vector<Seen> events = events_of(recorder);
            // Stops here on a mismatch, since the loop below indexes both lists by the same i.
            ASSERT_EQ(events.size(), c.expected.size()) << c.key;
            for(size_t i = 0; i < events.size(); i++) {
                EXPECT_EQ(events[i].key, c.expected_key) << c.key << " " << i;
                EXPECT_EQ(events[i].type, c.expected[i].first) << c.key << " " << i;
                // Times are relative to the Press, as its own tick depends on the start of the
                // rig. One tick of tolerance covers rounding.
                EXPECT_NEAR(events[i].tick - events[0].tick, c.expected[i].second, 1) << c.key << " " << i;
                EXPECT_EQ(events[i].sequence, events[0].sequence) << "one press, one number";
            }
        });
    }
}

/* The release of a key held while the co-processor is flashed is lost with its boot loader: the
 * key is released when the link is back, and repeats no more. */
TEST(Input, AKeyHeldAcrossAFlashOfTheCoprocessorIsReleasedWhenTheLinkIsBack) {
    run([](CoprocRig* rig, Recorder* recorder) {
        start_input(rig, recorder);
        tizo_delay_ms(100);
        clear(recorder);
        std::string reply = coproc_rig_control(rig, "key ok press");
        ASSERT_EQ(reply.rfind("error", 0), std::string::npos) << reply;
        // Past the Long at 300 ms and the first Repeat at 450 ms, so the key is repeating when the
        // reset comes.
        tizo_delay_ms(500);
        tizo_hal_power_reset_917(true);
        // Waits for the link to be seen as down before the reset is lifted. Otherwise the wait for
        // IntercomStatusOk below could succeed on the old status.
        ASSERT_TRUE(coproc_rig_wait_until([&] { return coproc_rig_status(rig) != IntercomStatusOk; }, 15000));
        tizo_hal_power_reset_917(false);
        ASSERT_TRUE(coproc_rig_wait_status(rig, IntercomStatusOk, 5000));
        // Takes a new copy of the events at each poll, as the Release is recorded on another
        // thread.
        auto released = [&] {
            for(const Seen& e : events_of(recorder)) {
                if(e.key == InputKeyOk && e.type == InputTypeRelease) return true;
            }
            return false;
        };
        ASSERT_TRUE(coproc_rig_wait_until(released, 1000));
        // The record is only appended to, so entries from this index on came after the Release.
        // One second would hold several 150 ms periods. Only InputKeyOk is looked at, so events of
        // other keys after the restart do no harm.
        size_t count = events_of(recorder).size();
        tizo_delay_ms(1000);
        std::vector<Seen> events = events_of(recorder);
        for(size_t i = count; i < events.size(); i++) EXPECT_NE(events[i].key, InputKeyOk) << "no repeat after the release";
        EXPECT_EQ(events.front(), (Seen{InputKeyOk, InputTypePress}));
    });
}

TEST(Input, ASecondPressOfAHeldButtonFirstReleasesIt) {
    run([](CoprocRig* rig, Recorder* recorder) {
        start_input(rig, recorder);
        tizo_delay_ms(100);
        clear(recorder);
        coproc_rig_control(rig, "key back short");
        tizo_delay_ms(30);
        coproc_rig_control(rig, "key back short");
        tizo_delay_ms(300);
        std::vector<Seen> events = events_of(recorder);
        // The first press must be complete, Release included, before the second Press appears; the
        // two may not run into each other.
        EXPECT_EQ(events, (std::vector<Seen>{{InputKeyBack, InputTypePress}, {InputKeyBack, InputTypeShort},
                              {InputKeyBack, InputTypeRelease}, {InputKeyBack, InputTypePress},
                              {InputKeyBack, InputTypeShort}, {InputKeyBack, InputTypeRelease}}));
        // The comparison above does not stop the test on failure, so the length is asserted before
        // events[3] is read. That entry is the second Press, which takes the next number.
        ASSERT_EQ(events.size(), 6u);
        EXPECT_EQ(events[3].sequence, events[0].sequence + 1);
    });
}

TEST(Input, EachPressHasTheNextNumber) {
    run([](CoprocRig* rig, Recorder* recorder) {
        Input* input = start_input(rig, recorder);
        tizo_delay_ms(100);
        // Read after the wait, so the switch report at boot has already taken its number.
        uint32_t before = input->sequence;
        input_key_toggle(input, InputKeyLeft);
        // Gives the loop time to handle Left before Right is marked. If both were pending in one
        // call, Right, key 2, would be served before Left, key 3.
        tizo_delay_ms(10);
        input_key_toggle(input, InputKeyRight);
        tizo_delay_ms(10);
        std::vector<Seen> events = events_of(recorder);
        // Guards the iterator arithmetic below. The record was not cleared and may begin with
        // events from boot, so only the last six are compared.
        ASSERT_GE(events.size(), 6u);
        std::vector<Seen> last(events.end() - 6, events.end());
        EXPECT_EQ(last, (std::vector<Seen>{{InputKeyLeft, InputTypePress}, {InputKeyLeft, InputTypeShort},
                            {InputKeyLeft, InputTypeRelease}, {InputKeyRight, InputTypePress},
                            {InputKeyRight, InputTypeShort}, {InputKeyRight, InputTypeRelease}}));
        EXPECT_EQ(last[0].sequence, before + 1);
        EXPECT_EQ(last[3].sequence, before + 2);
    });
}

TEST(Input, TheSwitchIsReportedAtBootAndEveryPositionItPassesOnTheWay) {
    run([](CoprocRig* rig, Recorder* recorder) {
        Input* input = start_input(rig, recorder);
        // The default rig starts with the switch at Mivo, which arrives as an ordinary toggle of
        // InputKeyMivo.
        ASSERT_TRUE(coproc_rig_wait_until([&] { return switch_position(input) == InputSwitchPositionMivo; }, 100));
        EXPECT_EQ(events_of(recorder), (std::vector<Seen>{{InputKeyMivo, InputTypePress}, {InputKeyMivo, InputTypeShort},
                                           {InputKeyMivo, InputTypeRelease}}));
        clear(recorder);
        coproc_rig_control(rig, "switch settings");
        ASSERT_TRUE(coproc_rig_wait_until([&] { return switch_position(input) == InputSwitchPositionSettings; }, 1000));
        std::vector<Seen> expected;
        // Going from position 0 to 4 passes 1, 2 and 3, and each is reported with its own three
        // events. The cell ends at the last one, InputSwitchPositionSettings.
        for(InputKey key : {InputKeyCustom, InputKeyOff, InputKeyApps, InputKeySettings}) {
            expected.push_back({key, InputTypePress});
            expected.push_back({key, InputTypeShort});
            expected.push_back({key, InputTypeRelease});
        }
        EXPECT_EQ(events_of(recorder), expected);
    });
}

TEST(Input, TheSwitchCellIsUnknownUntilReported) {
    run([](CoprocRig* rig, Recorder* recorder) {
        CoprocRigOptions options;
        // An empty setup takes the place of the default one, and with it no switch position is
        // reported.
        options.setup = [](CoprocSim*) {};
        Input* input = start_input(rig, recorder, options);
        tizo_delay_ms(100);
        // This is the value input_srv stores before it opens the channel.
        EXPECT_EQ(switch_position(input), InputSwitchPositionMAX);
    });
}

TEST(Input, AnEncoderReportIsOneToggleWhateverItsSizeAndNoneWithoutATurn) {
    run([](CoprocRig* rig, Recorder* recorder) {
        start_input(rig, recorder);
        tizo_delay_ms(100);
        const std::vector<Seen> up = {{InputKeyUp, InputTypePress}, {InputKeyUp, InputTypeShort}, {InputKeyUp, InputTypeRelease}};
        const std::vector<Seen> down = {
            {InputKeyDown, InputTypePress}, {InputKeyDown, InputTypeShort}, {InputKeyDown, InputTypeRelease}};
        // Three steps up must give the same three events as one step. -32768 and 32767 are the
        // ends of the 16-bit delta, where a mistake in sign or width would pick the wrong key.
        const struct {
            const char* steps;
            std::vector<Seen> events;
        } cases[] = {{"3", up}, {"0", {}}, {"-2", down}, {"1", up}, {"0", {}}, {"-32768", down}, {"32767", up}};
        for(const auto& c : cases) {
            // Cleared for each case, so that events of an earlier turn cannot make up for missing
            // ones.
            clear(recorder);
            coproc_rig_control(rig, std::string("encoder ") + c.steps);
            tizo_delay_ms(20);
            EXPECT_EQ(events_of(recorder), c.events) << c.steps;
        }
    });
}

TEST(Input, ValuesOutsideTheirRangesAndOtherSizesAreDroppedWithAWarning) {
    // Does not use run, because the warnings are looked up in the log after the test run has
    // ended.
    CoprocRig rig;
    Recorder recorder;
    TizoTestResult r = tizo_test_run([&] {
        Input* input = start_input(&rig, &recorder);
        tizo_delay_ms(100);
        clear(&recorder);
        coproc_rig_with_sim(&rig, [](CoprocSim* sim) {
            // The bytes are device, reserved, then the two of the payload. Button 3 and position 5
            // are the first values past their ranges.
            const uint8_t button_3[4] = {InputDeviceButton, 0, 3, 0};
            const uint8_t switch_5[4] = {InputDeviceSwitch, 0, 5, 0};
            // 12 + 7 is 19, and bit 19 is also the release bit of key 7, InputKeyMivo.
            const uint8_t switch_12[4] = {InputDeviceSwitch, 0, 12, 0};
            // The content would be a valid press of button 0; only the length is wrong.
            const uint8_t five[5] = {InputDeviceButton, 0, 0, 0, 0};
            const uint8_t device_9[4] = {9, 0, 0, 0};
            for(const uint8_t* m : {button_3, switch_5, switch_12, device_9}) coproc_sim_send(sim, IntercomChannelIdInput, m, 4);
            coproc_sim_send(sim, IntercomChannelIdInput, five, 5);
        });
        tizo_delay_ms(100);
        EXPECT_TRUE(events_of(&recorder).empty());
        // Still the position from boot: a refused message does not touch the cell.
        EXPECT_EQ(switch_position(input), InputSwitchPositionMivo);
    });
    // Four warnings for five messages: an unknown device such as 9 is ignored without a log line.
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("Dropping unknown button 3"), std::string::npos);
    EXPECT_NE(r.log.find("Dropping unknown switch position 5"), std::string::npos);
    EXPECT_NE(r.log.find("Dropping unknown switch position 12"), std::string::npos);
    EXPECT_NE(r.log.find("Dropping a message of 5 bytes"), std::string::npos);
    coproc_rig_free(&rig);
}

TEST(Input, NamesOfUnknownKeysAndTypesCrash) {
    EXPECT_TIZO_CRASH(input_get_key_name(InputKeyMAX), "Invalid InputKey");
    EXPECT_TIZO_CRASH(input_get_type_name(InputTypeMAX), "Invalid InputType");
    // The instance is checked in mark before its event loop is used, so the crash is the check and
    // not a stray memory access.
    EXPECT_TIZO_CRASH(input_key_press(nullptr, InputKeyOk), "tizo_check failed");
    EXPECT_STREQ(input_get_key_name(InputKeySettings), "InputKeySettings");
    EXPECT_STREQ(input_get_type_name(InputTypeRepeat), "InputTypeRepeat");
}

namespace {

// Shared with the command's thread through a pointer, so it must live until done is true. The
// thread sets done as its last step, after it has freed its end of the pipe.
struct CommandRun {
    PipeSide* side;
    std::string args;
    bool done = false;
};

/* Runs the command on its own thread with a pipe as its session; returns our end, which the
 * caller frees (the command's end and thread go when it returns). */
PipeSide* run_command(CommandRun* run, PipeSideBundle pipe) {
    run->side = pipe.bobs_side;
    TizoThread* thread = tizo_thread_alloc_ex(
        "input", 2048,
        [](void* context) -> int32_t {
            CommandRun* c = static_cast<CommandRun*>(context);
            // The command prints with puts and printf, so its output reaches the test only once
            // the pipe stands in for stdio on this thread.
            pipe_install_as_stdio(c->side);
            TizoString* args = tizo_string_alloc_set_str(c->args.c_str());
            input_cli_command(c->side, args, nullptr);
            tizo_string_free(args);
            // The order matters: flush while the pipe is still attached, or buffered text is lost;
            // then detach stdio; then free the pipe end, which nothing may write to any more.
            fflush(stdout);
            tizo_thread_set_stdout_callback(nullptr, nullptr);
            tizo_thread_set_stdin_callback(nullptr, nullptr);
            pipe_free(c->side);
            c->done = true;
            return 0;
        },
        run);
    // Nobody joins this thread, so it is freed from its own state callback once it has stopped.
    tizo_thread_set_state_callback(thread, [](TizoThread* t, TizoThreadState state, void*) {
        if(state == TizoThreadStateStopped) tizo_thread_free(t);
    });
    tizo_thread_start(thread);
    return pipe.alices_side;
}

// Takes what is there in pieces of up to 256 bytes and stops when nothing is left. Asking for no
// more than the available count keeps pipe_receive from waiting.
std::string drain(PipeSide* side) {
    std::string out;
    char buffer[256];
    while(size_t n = std::min(pipe_bytes_available(side), sizeof(buffer))) {
        pipe_receive(side, buffer, n);
        out.append(buffer, n);
    }
    return out;
}

// Must match print_usage byte for byte. The strings there end in \r and puts adds the \n.
const char* const kUsage = "Usage: input <command>\r\nCommands:\r\n\tdump - Dumps incoming input events\r\n"
                           "\tsend <key> <type> - Inject input\r\n";

} // namespace

TEST(InputCommand, SendPublishesExactlyOneEventAndBadArgumentsPrintTheUsage) {
    // "Ok Long" fails because the full enumerator names are needed, and "send InputKeyOk" because
    // the type is missing. The empty line and "jump" never reach send.
    struct Case {
        const char* args;
        bool publishes;
    } cases[] = {
        {"send InputKeyOk InputTypeLong", true},
        {"send InputKeyOk", false},
        {"send Ok Long", false},
        {"send InputKeyOk InputTypeHold", false},
        {"", false},
        {"jump", false},
    };
    for(const Case& c : cases) {
        run([&](CoprocRig* rig, Recorder* recorder) {
            start_input(rig, recorder);
            tizo_delay_ms(100);
            clear(recorder);
            CommandRun command{nullptr, c.args};
            PipeSide* ours = run_command(&command, pipe_alloc(1024, 1));
            // Both the events and the output are complete once the command has returned, so
            // nothing is checked before that.
            ASSERT_TRUE(coproc_rig_wait_until([&] { return command.done; }, 1000));
            std::vector<Seen> events = events_of(recorder);
            if(c.publishes) {
                ASSERT_EQ(events.size(), 1u);
                EXPECT_EQ(events[0].key, InputKeyOk);
                EXPECT_EQ(events[0].type, InputTypeLong);
                // "send" publishes with number 0, whereas the service increments its counter
                // before the first press.
                EXPECT_EQ(events[0].sequence, 0u);
                EXPECT_EQ(drain(ours), "");
            } else {
                EXPECT_TRUE(events.empty()) << c.args;
                EXPECT_EQ(drain(ours), kUsage) << c.args;
            }
            // Frees our end only; the command's thread has already freed the other one.
            pipe_free(ours);
        });
    }
}

TEST(InputCommand, DumpPrintsEveryEventUntilCtrlC) {
    run([](CoprocRig* rig, Recorder* recorder) {
        Input* input = start_input(rig, recorder);
        tizo_delay_ms(100);
        CommandRun command{nullptr, "dump"};
        PipeSideBundle pipe = pipe_alloc(1024, 1);
        PipeSide* ours = run_command(&command, pipe);
        // The command must have subscribed before the toggle, as events published earlier would
        // not be printed.
        tizo_delay_ms(50);
        input_key_toggle(input, InputKeyOk);
        // Time for the three events to be queued and printed. They fit the queue of 8, so none is
        // dropped.
        tizo_delay_ms(250);
        // ETX, character 3, is what a terminal sends for CTRL+C. The dump may be waiting on its
        // queue and then sees it after at most 100 ms, well within the second allowed below.
        char etx = 3;
        pipe_send(ours, &etx, 1);
        ASSERT_TRUE(coproc_rig_wait_until([&] { return command.done; }, 1000));
        EXPECT_EQ(drain(ours), "Press CTRL+C to stop\r\nkey: InputKeyOk type: InputTypePress\r\n"
                               "key: InputKeyOk type: InputTypeShort\r\nkey: InputKeyOk type: InputTypeRelease\r\n");
        pipe_free(ours);
    });
}
