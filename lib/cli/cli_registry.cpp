/*
 * Keeps a map from command name to a plain command record, guarded by one recursive mutex so that
 * shells on several threads can look commands up while others add or remove them. An exclusive
 * command gets a semaphore when it is added, and a lookup hands out a copy of the record with the
 * same semaphore pointer, which is how sessions compete for a single token. For a walk over the
 * map the caller must take the lock first and hold it throughout.
 */
#include <string>
#include <unordered_map>

#include <core/mutex_guard.h>

#include "cli.h"

struct CliRegistry {
    std::unordered_map<std::string, CliRegistryCommand> commands;
    TizoMutex* mutex;
};

namespace {

/* A token that a shell holds is given back after the command ends, so a semaphore in use is left
 * allocated instead of being freed under that shell. */
void free_command(CliRegistryCommand& command) {
    if(command.run_semaphore && tizo_semaphore_get_count(command.run_semaphore) == 1) {
        tizo_semaphore_free(command.run_semaphore);
    }
    command.run_semaphore = nullptr;
}

} // namespace

extern "C" {

CliRegistry* cli_registry_alloc(void) {
    // The map needs its constructor run on the allocated memory, so cli_registry_free has to call
    // the destructor by hand before tizo_free.
    CliRegistry* registry = new(tizo_malloc(sizeof(CliRegistry))) CliRegistry();
    // Recursive, so that a visitor running with the lock held can still call
    // cli_registry_get_command.
    registry->mutex = tizo_mutex_alloc(TizoMutexTypeRecursive);
    return registry;
}

void cli_registry_free(CliRegistry* registry) {
    tizo_check(registry);
    tizo_check(tizo_mutex_acquire(registry->mutex, TizoWaitForever) == TizoStatusOk);
    for(auto& entry : registry->commands) free_command(entry.second);
    registry->commands.clear();
    // The mutex must outlive the struct that points to it, so the pointer is saved before the
    // registry is destroyed.
    TizoMutex* mutex = registry->mutex;
    registry->~CliRegistry();
    tizo_free(registry);
    tizo_mutex_release(mutex);
    tizo_mutex_free(mutex);
}

void cli_registry_add_command_ex(
    CliRegistry* registry,
    const char* name,
    CliCommandFlag flags,
    CliCommandExecuteCallback callback,
    void* context,
    size_t stack_size) {
    tizo_check(registry);
    tizo_check(name);
    tizo_check(callback);
    tizo_check(!((flags & CliCommandFlagUseShellThread) && (flags & CliCommandFlagDontAttachStdio)));
    std::string key(name);
    // The shell cuts the command name at the first space, so a name containing one could never be
    // found.
    tizo_check(key.find(' ') == std::string::npos);

    CliRegistryCommand command = {};
    command.context = context;
    command.execute_callback = callback;
    command.flags = flags;
    command.stack_depth = stack_size;
    if(flags & CliCommandFlagExclusive) command.run_semaphore = tizo_semaphore_alloc(1, 1);

    TizoMutexGuard lock(registry->mutex);
    auto found = registry->commands.find(key);
    if(found != registry->commands.end()) {
        // The record has no destructor, so its semaphore must be dealt with before the record is
        // overwritten.
        free_command(found->second);
        found->second = command;
    } else {
        registry->commands.emplace(std::move(key), command);
    }
}

void cli_registry_add_command(
    CliRegistry* registry, const char* name, CliCommandFlag flags, CliCommandExecuteCallback callback, void* context) {
    cli_registry_add_command_ex(registry, name, flags, callback, context, CLI_COMMAND_STACK_SIZE_DEFAULT);
}

void cli_registry_delete_command(CliRegistry* registry, const char* name) {
    tizo_check(registry);
    tizo_check(name);
    TizoString* key = tizo_string_alloc_set_str(name);
    // Trimming comes first, or outer spaces would become underscores: " led on " must turn into
    // "led_on", not "_led_on_".
    tizo_string_trim(key, " \n\r\t");
    tizo_string_replace_all_str(key, " ", "_");
    {
        TizoMutexGuard lock(registry->mutex);
        auto found = registry->commands.find(tizo_string_get_cstr(key));
        if(found != registry->commands.end()) {
            free_command(found->second);
            registry->commands.erase(found);
        }
    }
    tizo_string_free(key);
}

bool cli_registry_get_command(CliRegistry* registry, const TizoString* name, CliRegistryCommand* result) {
    tizo_check(registry);
    tizo_check(name);
    tizo_check(result);
    TizoMutexGuard lock(registry->mutex);
    auto found = registry->commands.find(tizo_string_get_cstr(name));
    // A miss leaves result untouched, so the shell can try its second registry with the same
    // record.
    if(found == registry->commands.end()) return false;
    *result = found->second;
    return true;
}

void cli_registry_lock(CliRegistry* registry) {
    tizo_check(registry);
    tizo_check(tizo_mutex_acquire(registry->mutex, TizoWaitForever) == TizoStatusOk);
}

void cli_registry_unlock(CliRegistry* registry) {
    tizo_check(registry);
    tizo_check(tizo_mutex_release(registry->mutex) == TizoStatusOk);
}

void cli_registry_get_commands(CliRegistry* registry, CliRegistryVisitor visitor, void* context) {
    tizo_check(registry);
    tizo_check(visitor);
    // Adding or deleting during the walk could invalidate the map's iterators. The lock keeps
    // other threads from doing so, but being recursive it does not stop the visitor itself.
    tizo_check(tizo_mutex_get_owner(registry->mutex) == tizo_thread_get_current_id());
    for(const auto& entry : registry->commands) {
        if(!visitor(entry.first.c_str(), &entry.second, context)) break;
    }
}

} // extern "C"
