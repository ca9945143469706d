/* Test support: the simulator's console as a person types at it, for the tests of the
 * simulator's services. Links GoogleTest; the checks it makes are the calling test's.
 *
 *     coproc_console_run([](CoprocRig* rig) {
 *         coproc_console_expect_refused(rig, {{"ble fly", "usage: ble"}});
 *     });
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <coproc_testing.h>

/* A line the console must refuse, and a piece of the reason it gives. */
struct CoprocRefusal {
    const char* line;
    const char* reply;
};

/* True where the console refused the line: the reply starts with "error: ". */
bool coproc_console_failed(const std::string& reply);
/* Inside a run: sends each line and expects each refused with its reason. */
void coproc_console_expect_refused(CoprocRig* rig, const std::vector<CoprocRefusal>& cases);
/* Starts a rig with options in a harness run, runs body on it, expects the run to finish and
 * frees the rig. */
void coproc_console_run(const std::function<void(CoprocRig*)>& body, const CoprocRigOptions& options = {});
/* The whole text of a file of the simulator's state folder; empty where there is none. */
std::string coproc_console_read_file(const std::string& path);
