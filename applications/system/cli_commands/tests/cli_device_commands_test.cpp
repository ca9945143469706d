/*
 * Runs the device's commands as a session would and compares their printed text, and in places the
 * board's state, with what is expected. A Session holds a pipe whose one side is the command's
 * standard input and output; its run method feeds in typed characters, calls the command on the
 * same thread and collects the output from the other side. The tests cover the local-session rule
 * for debug mode, programming of one-time memory, and arguments out of range. Steps within a test
 * build on each other, as the debug flag, the registry and the programmed block carry over from
 * one call to the next.
 */
#include <gtest/gtest.h>

#include <string>

#include <applications.h>
#include <cli_commands.h>
#include <hal_testing.h>
#include <tizo_hal_flash.h>
#include <tizo_hal_nvm.h>

namespace {

/* A session: its pipe installed as this thread's standard streams, local or not. */
struct Session {
    PipeSideBundle pipe = pipe_alloc(4096, 1);
    explicit Session(bool local) {
        pipe_install_as_stdio(pipe.bobs_side);
        if(local) cli_session_set_local(pipe.bobs_side, true);
    }
    ~Session() {
        // Takes the local mark off while the side it was set on still exists.
        cli_session_set_local(pipe.bobs_side, false);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    }
    /* Runs the command with what the person typed ahead, and returns what it printed. */
    std::string run(CliCommandExecuteCallback command, const char* args, void* context = nullptr, const char* typed = "") {
        // Sent before the command starts, so a command that asks a question finds the answer
        // waiting; nothing could type it later, since the command runs on this thread.
        if(*typed) pipe_send(pipe.alices_side, typed, strlen(typed));
        TizoString* text = tizo_string_alloc_set_str(args);
        command(pipe.bobs_side, text, context);
        tizo_string_free(text);
        // Without this, text still in the stdout buffer would be missing from the count on the
        // next line.
        fflush(stdout);
        // Sized to what is waiting, so the receive asks for no more than is there. Output is
        // collected only after the command returns, so all of it has to fit in the pipe.
        std::string out(pipe_bytes_available(pipe.alices_side), '\0');
        pipe_receive(pipe.alices_side, out.data(), out.size());
        return out;
    }
};

bool registered(CliRegistry* registry, const char* name) {
    TizoString* text = tizo_string_alloc_set_str(name);
    CliRegistryCommand command;
    const bool found = cli_registry_get_command(registry, text, &command);
    tizo_string_free(text);
    return found;
}

} // namespace

extern "C" {
// One blank row because C++ has no arrays of length zero; the count of 0 keeps it from being used.
const TavrikInternalCommandApplication TAVRIK_CLI_COMMANDS[1] = {};
const size_t TAVRIK_CLI_COMMANDS_COUNT = 0;
}

TEST(DeviceCommands, DebugModeAndWhatItUnlocksAnswerOnlyALocalSession) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run_on_board([] {
        // A registry of the test's own, passed as the context of sysctl, so what "debug" adds and
        // deletes can be looked up.
        CliRegistry* registry = cli_registry_alloc();
        {
            Session remote(false);
            EXPECT_EQ(remote.run(cli_command_sysctl, "debug 1", registry),
                "Only available in a local session (the terminal or the local host)\r\n");
            EXPECT_FALSE(tizo_hal_nvm_is_flag_set(TizoHalNvmFlagDebug));
            EXPECT_FALSE(registered(registry, "gpio"));
        }
        {
            Session local(true);
            // rfind with position 0 returning 0 means "starts with": the help goes on after these
            // lines.
            EXPECT_EQ(local.run(cli_command_sysctl, "storage_bkp_unlock 1", registry).rfind("Usage:\r\nsysctl <cmd>\r\n", 0), 0u)
                << "without debug mode the backup volume stays locked";
            EXPECT_EQ(local.run(cli_command_sysctl, "debug 2", registry), "sysctl debug: illegal option -- 2\r\nusage: sysctl debug <1|0>");
            EXPECT_EQ(local.run(cli_command_sysctl, "debug 1", registry), "Debug enabled.\r\n");
            EXPECT_TRUE(tizo_hal_nvm_is_flag_set(TizoHalNvmFlagDebug));
            EXPECT_TRUE(registered(registry, "gpio"));
            EXPECT_TRUE(registered(registry, "factory_reset"));
            EXPECT_TRUE(registered(registry, "otp"));
            const std::string help = "Usage: factory_reset [options]\r\nOptions:\r\n"
                                     "  -s, --shipping-mode    Enter shipping mode after performing reset\r\n"
                                     "  -h, --help             Show this help message\r\n";
            EXPECT_EQ(local.run(cli_command_factory_reset, "--help"), help);
            EXPECT_EQ(local.run(cli_command_factory_reset, "-s --wipe"), "Unknown argument: --wipe\r\n" + help);
        }
        {
            /* The flag outlives the session that set it; the unlocked commands still refuse a
             * session over the network. */
            Session remote(false);
            const std::string refused = "Only available in a local session (the terminal or the local host)\r\n";
            EXPECT_EQ(remote.run(cli_command_otp, "dump otp1"), refused);
            EXPECT_EQ(remote.run(cli_command_gpio, "en_audio 1"), refused);
            EXPECT_EQ(remote.run(cli_command_factory_reset, ""), refused);
            EXPECT_EQ(remote.run(cli_command_sysctl, "storage_bkp_unlock 1", registry), refused);
            // Switching off is open to a session over the network, and it takes the debug-only
            // commands out of the registry again.
            EXPECT_EQ(remote.run(cli_command_sysctl, "debug 0", registry), "Debug disabled.\r\n");
            EXPECT_FALSE(registered(registry, "gpio"));
            EXPECT_FALSE(registered(registry, "factory_reset"));
            EXPECT_FALSE(registered(registry, "otp"));
        }
        cli_registry_free(registry);
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

TEST(DeviceCommands, OtpProgrammingChecksTheHeaderAndAsksFirst) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run_on_board([] {
        Session local(true);
        // Each row has to be refused before the question is asked, so no typed answer is supplied.
        // In turn they have three bytes of data, a digit that is not hex, an odd number of digits,
        // an unknown block, a wrong magic, an index for another block, and missing words. The
        // magic is stored low byte first: "1234" reads as 0x3412, so a correct header starts
        // "1337".
        const struct {
            const char* args;
            const char* out;
        } refusals[] = {
            {"program otp1 371301", "Error: Data too short for OTP header (min 4 bytes)\r\n"},
            {"program otp1 37130101zz", "Usage:\r\notp program <OTP1/OTP2/OTP3/OTP4> <data>\r\n"},
            {"program otp1 3713011", "Usage:\r\notp program <OTP1/OTP2/OTP3/OTP4> <data>\r\n"},
            {"program otp5 37130501", "Usage:\r\notp program <OTP1/OTP2/OTP3/OTP4> <data>\r\n"},
            {"program otp1 12340101", "Error: Invalid magic value 0x3412, expected 0x3713\r\n"},
            {"program otp1 13370201", "Error: OTP index mismatch - data contains index 2, but writing to OTP1\r\n"},
            {"dump", "Usage:\r\notp dump <OTP1/OTP2/OTP3/OTP4>\r\n"},
            {"", "Usage:\r\notp <cmd>\r\nCmd list:\r\n\tdump - dump OTP content\r\n\tprogram - program OTP\r\n"},
        };
        for(const auto& c : refusals) EXPECT_EQ(local.run(cli_command_otp, c.args), c.out) << c.args;

        const std::string header = "OTP header validated: magic=0x3713, index=3, version=7\r\n"
                                   "Warning! This operation is irreversible! Are you sure? y/n\r\n";
        // The "x" is passed over and the "n" cancels. The header bytes 13 37 03 07 read as magic
        // 0x3713, index 3 and version 7.
        EXPECT_EQ(local.run(cli_command_otp, "program OTP3 13370307aabb", nullptr, "xn"), header + "\r\nCancelled.\r\n");
        uint8_t blank[4];
        tizo_hal_flash_read(tizo_hal_flash_otp_get_block_address(TizoHalOtpBlockOtp3), blank, sizeof(blank));
        // Erased flash reads as 0xFF, so a first byte of 0x13 would mean that the header had been
        // written.
        EXPECT_EQ(blank[0], 0xFF) << "nothing written when cancelled";

        // The command word, the block name and the answer are all accepted in either case.
        EXPECT_EQ(local.run(cli_command_otp, "PROGRAM otp3 13370307aabb", nullptr, "Y"),
            header + "Programming OTP...\r\nDone\r\n");
        // Six bytes were programmed, 12 hex digits; with 244 digits of "f" for the blank rest, the
        // dump is 256 digits, or 128 bytes.
        EXPECT_EQ(local.run(cli_command_otp, "dump Otp3"), "13370307aabb" + std::string(244, 'f') + "\r\n");
        EXPECT_EQ(local.run(cli_command_otp, "program otp3 13370307", nullptr, "y"),
            "OTP header validated: magic=0x3713, index=3, version=7\r\n"
            "Warning! This operation is irreversible! Are you sure? y/n\r\nProgramming OTP...\r\nProgramming error\r\n")
            << "a block is written once";
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

TEST(DeviceCommands, ArgumentsOutOfRangePrintTheUsage) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run_on_board([] {
        Session local(true);
        const std::string lights = "Usage:\r\nstatus_lights <0-255> <0-255> <0-255>\r\n";
        // In turn: the last value is over 255, one value is missing, one is left over, a sign is
        // not a digit, and letters are not digits.
        for(const char* args : {"255 0 256", "255 0", "1 2 3 4", "-1 0 0", "a b c"}) {
            EXPECT_EQ(local.run(cli_command_status_lights, args), lights) << args;
        }
        const std::string gpio = "Usage:\r\ngpio <pin_name> <0|1>\t - Set gpio value\r\nPins: en_back_disp, en_front_disp, en_audio\r\n";
        for(const char* args : {"en_audio 2", "en_nothing 1", ""}) EXPECT_EQ(local.run(cli_command_gpio, args), gpio) << args;
        EXPECT_EQ(local.run(cli_command_gpio, "en_audio 1"), "Pin en_audio => 1\r\n");
        EXPECT_EQ(local.run(cli_command_echo, "one two"), "one two\r\n");
        // "middle" is neither front nor back, so the usage comes before the path is looked at.
        EXPECT_EQ(local.run(cli_command_display, "show middle /ext/a.png").rfind("Incorect arguments\r\n", 0), 0u);
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}
