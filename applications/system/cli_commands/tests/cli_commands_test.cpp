/*
 * Checks that the start-up hook publishes the main registry with the build's command table in it.
 * The table is defined here with two rows, and the test finds both by name through the CLI_RECORD
 * record and compares what was registered with the rows.
 */
#include <gtest/gtest.h>

#include <applications.h>
#include <cli_commands.h>
#include <tizo_test.h>

namespace {

// The bodies stay empty because neither command is run; one address is compared.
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
        // This row carries CliCommandFlagExclusive, hence the semaphore.
        EXPECT_NE(command.run_semaphore, nullptr);
        tizo_string_set_str(name, "first");
        ASSERT_TRUE(cli_registry_get_command(registry, name, &command));
        EXPECT_EQ(command.stack_depth, 4096u);
        tizo_string_free(name);
        tizo_record_close(CLI_RECORD);
    });
    EXPECT_TRUE(r.finished) << r.crash_message;
}
