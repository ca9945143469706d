/* Fixture of the command tests: a command run as the shell runs it, on a thread of its own whose
 * standard streams are a pipe session, with what the person typed ahead already in the session. */
#pragma once

#include <cli.h>

#include <string>

namespace cli_test {

/* Runs command with args and returns what the terminal received once it ended; with hang_up
 * the person's side closes after typing. Call inside a running kernel; a command that prints
 * more than 64 KiB waits for ever. */
std::string run_command(
    CliCommandExecuteCallback command, const std::string& args, const std::string& typed = "", bool hang_up = false);

} // namespace cli_test
