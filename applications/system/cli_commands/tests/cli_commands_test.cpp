#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <applications.h>
#include <cli_commands.h>
#include <cli_shell.h>
#include <tizo_test.h>

namespace {

void command_first(PipeSide*, TizoString*, void*) {}
void command_second(PipeSide*, TizoString*, void*) {}

} // namespace

extern "C" {
const TavrikInternalCommandApplication TAVRIK_CLI_COMMANDS[] = {
    {command_first, "first", 4096, CliCommandFlagDefault},
    {command_second, "second", 2048, CliCommandFlagExclusive},
};
const size_t TAVRIK_CLI_COMMANDS_COUNT = COUNT_OF(TAVRIK_CLI_COMMANDS);
}

TEST(CliCommands, StartupHookPublishesTheRegistryWithTheCommandTable) {
    TizoTestResult r = tizo_test_run([] {
        EXPECT_FALSE(tizo_record_exists(CLI_RECORD));
        cli_on_system_start();
        tizo_test_heap_mark();
        CliRegistry* registry = static_cast<CliRegistry*>(tizo_record_open(CLI_RECORD));
        CliRegistryCommand command = {};
        TizoString* name = tizo_string_alloc_set_str("second");
        ASSERT_TRUE(cli_registry_get_command(registry, name, &command));
        EXPECT_EQ(command.execute_callback, command_second);
        EXPECT_EQ(command.stack_depth, 2048u);
        EXPECT_NE(command.run_semaphore, nullptr);
        tizo_string_set_str(name, "first");
        ASSERT_TRUE(cli_registry_get_command(registry, name, &command));
        EXPECT_EQ(command.stack_depth, 4096u);
        tizo_string_free(name);
        tizo_record_close(CLI_RECORD);
    });
    EXPECT_TRUE(r.finished) << r.crash_message;
}

TEST(CliCommands, GreetingShowsLogoWelcomeAndVersion) {
    std::string out;
    TizoTestResult r = tizo_test_run([&] {
        tizo_thread_set_stdout_callback(
            [](const char* data, size_t size, void* context) { static_cast<std::string*>(context)->append(data, size); },
            &out);
        cli_main_motd(nullptr);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(out.rfind("\r\n\033[38;2;255;130;0m+---", 0), 0u);
    /* Seven lines of artwork of at most 37 visible columns. */
    const size_t art_end = out.find("\r\n\r\n");
    ASSERT_NE(art_end, std::string::npos);
    const std::string art = out.substr(2, art_end - 2 + 2);
    const std::string visible = std::regex_replace(art, std::regex("\033\\[[0-9;]*m"), "");
    size_t lines = 0;
    for(size_t start = 0, end; (end = visible.find("\r\n", start)) != std::string::npos; start = end + 2) {
        EXPECT_LE(end - start, 37u);
        lines++;
    }
    EXPECT_EQ(lines, 7u);
    EXPECT_NE(art.find("\033[92m> CLI"), std::string::npos);
    EXPECT_NE(out.find("\r\n\r\n\033[97mWelcome to MIVO Bar \033[93mU5\033[97m Command Line Interface!\r\n"
                       "Read the manual: [insert docs link here]\r\n"
                       "Run `help` or `?` to list available commands\r\n\r\n\033[0m"
                       "Firmware version: "),
        std::string::npos);
    EXPECT_TRUE(std::regex_search(out, std::regex("Firmware version: \\S+ \\S+ \\([0-9a-f]+(-dirty)? built on [^)]+\\)\r\n$")))
        << out;
}
