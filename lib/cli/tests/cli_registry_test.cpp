/*
 * Checks the command registry: adding, replacing, looking up, visiting and deleting commands, and
 * the misuse that stops the program. Lookups copy an entry into a caller's structure, while visits
 * run a callback under the registry's lock, which the caller takes and releases. Each test
 * allocates its own registry inside a test kernel, so no command carries over from one test to
 * another.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <cli.h>
#include <tizo_test.h>

namespace {

void command_a(PipeSide*, TizoString*, void*) {}
void command_b(PipeSide*, TizoString*, void*) {}

// Returning true asks for the next command, so the whole registry is collected.
bool collect_names(const char* name, const CliRegistryCommand*, void* context) {
    static_cast<std::set<std::string>*>(context)->insert(name);
    return true;
}

std::set<std::string> names(CliRegistry* registry) {
    std::set<std::string> found;
    // The visit has to happen between lock and unlock; cli_registry_get_commands is not called
    // without the lock here.
    cli_registry_lock(registry);
    cli_registry_get_commands(registry, collect_names, &found);
    cli_registry_unlock(registry);
    return found;
}

bool lookup(CliRegistry* registry, const char* name, CliRegistryCommand* command) {
    TizoString* key = tizo_string_alloc_set_str(name);
    bool found = cli_registry_get_command(registry, key, command);
    tizo_string_free(key);
    return found;
}

} // namespace

TEST(CliRegistry, StoresReplacesAndDeletesCommands) {
    TizoTestResult r = tizo_test_run([] {
        CliRegistry* registry = cli_registry_alloc();
        // Only the address of this variable matters: the lookup must hand back the same pointer.
        int context = 0;
        cli_registry_add_command(registry, "echo", CliCommandFlagParallelSafe, command_a, &context);
        cli_registry_add_command_ex(registry, "my_cmd", CliCommandFlagExclusive, command_b, nullptr, 2048);

        CliRegistryCommand command = {};
        ASSERT_TRUE(lookup(registry, "echo", &command));
        EXPECT_EQ(command.execute_callback, command_a);
        EXPECT_EQ(command.context, &context);
        // Added without a stack depth, so the entry gets the default of 4096.
        EXPECT_EQ(command.stack_depth, 4096u);
        // A parallel-safe command has no semaphore, while the exclusive one below has its own,
        // with the single place free.
        EXPECT_EQ(command.run_semaphore, nullptr);
        ASSERT_TRUE(lookup(registry, "my_cmd", &command));
        EXPECT_EQ(command.stack_depth, 2048u);
        ASSERT_NE(command.run_semaphore, nullptr);
        EXPECT_EQ(tizo_semaphore_get_count(command.run_semaphore), 1u);
        // Only the whole name matches, not the beginning of one.
        EXPECT_FALSE(lookup(registry, "ech", &command));

        // Adding an existing name replaces its callback and stack depth and leaves one entry, as
        // the list of names shows.
        cli_registry_add_command_ex(registry, "echo", CliCommandFlagDefault, command_b, nullptr, 1024);
        ASSERT_TRUE(lookup(registry, "echo", &command));
        EXPECT_EQ(command.execute_callback, command_b);
        EXPECT_EQ(command.stack_depth, 1024u);
        EXPECT_EQ(names(registry), (std::set<std::string>{"echo", "my_cmd"}));

        // Deletion tidies the name first: the outer white space goes and the inner space becomes
        // an underscore, so this removes "my_cmd".
        cli_registry_delete_command(registry, " my cmd\r\n");
        EXPECT_FALSE(lookup(registry, "my_cmd", &command));
        // Deleting an unknown name changes nothing and does not crash.
        cli_registry_delete_command(registry, "absent");
        EXPECT_EQ(names(registry), (std::set<std::string>{"echo"}));
        cli_registry_free(registry);
    });
    EXPECT_TRUE(r.finished);
}

TEST(CliRegistry, VisitorMayStopAndCallTheRegistryAgain) {
    TizoTestResult r = tizo_test_run([] {
        CliRegistry* registry = cli_registry_alloc();
        for(const char* name : {"a", "b", "c"}) cli_registry_add_command(registry, name, CliCommandFlagDefault, command_a, nullptr);
        struct Visit {
            CliRegistry* registry;
            int seen;
        } visit = {registry, 0};
        cli_registry_lock(registry);
        cli_registry_get_commands(
            registry,
            [](const char* name, const CliRegistryCommand*, void* context) {
                auto* v = static_cast<Visit*>(context);
                CliRegistryCommand again;
                TizoString* key = tizo_string_alloc_set_str(name);
                // This thread already holds the registry's lock, so the lookup works only if the
                // same thread may take it again.
                EXPECT_TRUE(cli_registry_get_command(v->registry, key, &again));
                tizo_string_free(key);
                // The first command makes seen 1 and goes on; the second makes it 2 and returns
                // false, so the third is never visited.
                return ++v->seen < 2;
            },
            &visit);
        cli_registry_unlock(registry);
        EXPECT_EQ(visit.seen, 2);
        cli_registry_free(registry);
    });
    EXPECT_TRUE(r.finished);
}

TEST(CliRegistry, MisuseCrashes) {
    // Adding does not tidy the name as deletion does: a space in it fails the check.
    EXPECT_TIZO_CRASH(
        {
            CliRegistry* registry = cli_registry_alloc();
            cli_registry_add_command(registry, "my cmd", CliCommandFlagDefault, command_a, nullptr);
        },
        "tizo_check failed");
    // Each of these flags is accepted by itself in principle, but a command may not carry both.
    EXPECT_TIZO_CRASH(
        {
            CliRegistry* registry = cli_registry_alloc();
            cli_registry_add_command(
                registry,
                "both",
                (CliCommandFlag)(CliCommandFlagUseShellThread | CliCommandFlagDontAttachStdio),
                command_a,
                nullptr);
        },
        "tizo_check failed");
    EXPECT_TIZO_CRASH(
        {
            CliRegistry* registry = cli_registry_alloc();
            cli_registry_add_command(registry, "nothing", CliCommandFlagDefault, nullptr, nullptr);
        },
        "tizo_check failed");
    // Freeing a null registry is an error here, unlike free() in C, which ignores null.
    EXPECT_TIZO_CRASH(cli_registry_free(nullptr), "tizo_check failed");
}
