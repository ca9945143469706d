/* The board with the simulated co-processor (its standard set, Matter back end included), the
 * storage service on a fresh eMMC holding the given CD files and selection, and "MatterSrv". */
#pragma once

#include <functional>
#include <map>
#include <string>

#include <coproc_sim_matter.h>
#include <coproc_testing.h>
#include <storage.h>
#include <tizo_test.h>

#include "../matter_i.h"

namespace matter_test {

struct Rig {
    CoprocRig coproc;
    Storage* storage = nullptr;
    Matter* matter = nullptr;
};

/* Files laid on the eMMC before the service starts: path -> content. */
using Files = std::map<std::string, std::string>;

/* Makes the asset and data folders and writes the files. */
void lay_files(Storage* storage, const Files& files);
std::string cd_path(const char* name);
/* A CD of size bytes, its bytes depending on seed. */
std::string cd_bytes(size_t size, uint8_t seed);

/* Runs body once "MatterSrv" has published its record; console lines go to the simulator first. */
TizoTestResult run(const Files& files, const std::function<void(Rig&)>& body, const std::vector<std::string>& console = {});

CoprocSimMatterInfo sim(Rig& rig);
std::string control(Rig& rig, const std::string& line);
MatterSwitchState switch_state(Rig& rig);
bool wait_switch_state(Rig& rig, MatterSwitchState state, uint32_t timeout_ms);
/* Waits until the back end has answered the start (the first switch report arrived). */
bool wait_ready(Rig& rig);

} // namespace matter_test
