/*
 * Turns console lines about buttons, a switch and an encoder into four-byte messages on channel 0.
 * A key press is sent at once and, for a short or long tap, a timer sends the release; the switch
 * walks to its target one position per timer step. Key and encoder commands are refused until the
 * firmware has opened the channel, while the switch moves regardless and is reported once it
 * opens. One Input, handed to the simulator with the service, holds the state, and reset clears
 * its timers and held buttons.
 */
#include "coproc_sim_input.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr uint8_t kChannel = 0;
constexpr uint8_t kDeviceButton = 0;
constexpr uint8_t kDeviceSwitch = 1;
constexpr uint8_t kDeviceEncoder = 2;
constexpr uint32_t kShortHoldMs = 100;
constexpr uint32_t kLongHoldMs = 1000;
/* The switch passes every position between the old and the new one. */
constexpr uint32_t kSwitchStepMs = 50;

// The index is the button byte of the message and the slot in Input::releases, so order and length
// matter beyond this table.
const char* const kButtons[] = {"ok", "back", "start"};
// The index goes to the firmware and into the state file, so a new order would change what saved
// files mean.
const char* const kPositions[] = {"mivo", "status", "off", "apps", "settings"};
constexpr int kPositionCount = 5;

struct Input;

// Context of one button's release timer, kept inside Input so that its address outlives the timer.
// A plain press leaves held true with timer 0.
struct Release {
    Input* input;
    uint8_t button;
    uint32_t timer;
    bool held;
};

struct Input {
    CoprocSim* sim;
    std::string state_file;
    int position = 0;
    int target = 0;
    uint32_t switch_timer = 0;
    Release releases[3];
};

// For a button, a is its index and b is 0 for a press or 1 for a release; for the encoder, a and b
// are the low and high byte of the delta.
void send_message(Input* input, uint8_t device, uint8_t a, uint8_t b) {
    uint8_t message[4] = {device, 0, a, b};
    coproc_sim_send(input->sim, kChannel, message, sizeof(message));
}

void save_position(Input* input) {
    if(input->state_file.empty()) return;
    std::ofstream out(input->state_file);
    out << input->position << "\n";
}

void report_position(Input* input) {
    send_message(input, kDeviceSwitch, (uint8_t)input->position, 0);
}

void on_switch_step(void* context) {
    Input* input = static_cast<Input*>(context);
    // This timer has fired, so its id is dropped first; left in place it would make control_switch
    // wait for a step that never comes.
    input->switch_timer = 0;
    if(input->position == input->target) return;
    input->position += input->target > input->position ? 1 : -1;
    save_position(input);
    coproc_sim_log(input->sim, "input: switch at %s", kPositions[input->position]);
    if(coproc_sim_is_peer_ready(input->sim, kChannel)) report_position(input);
    if(input->position != input->target) input->switch_timer = coproc_sim_after(input->sim, kSwitchStepMs, on_switch_step, input);
}

void on_release(void* context) {
    Release* release = static_cast<Release*>(context);
    release->timer = 0;
    release->held = false;
    send_message(release->input, kDeviceButton, release->button, 1);
}

int find(const char* word, const char* const* names, int count) {
    for(int i = 0; i < count; i++) {
        if(strcmp(word, names[i]) == 0) return i;
    }
    return -1;
}

// Takes a whole decimal number from low to high; empty text, trailing characters and overflow
// (seen through errno) fail and leave *value alone.
bool parse_int(const char* text, long low, long high, long* value) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if(!*text || *end || errno || v < low || v > high) return false;
    *value = v;
    return true;
}

bool need_channel(Input* input, CoprocSimReply* reply) {
    if(coproc_sim_is_peer_ready(input->sim, kChannel)) return true;
    coproc_sim_reply(reply, "the firmware has not opened its Input channel yet");
    return false;
}

bool control_key(Input* input, int argc, const char* const* argv, CoprocSimReply* reply) {
    int button = argc >= 3 ? find(argv[1], kButtons, 3) : -1;
    std::string action = argc >= 3 ? argv[2] : "";
    long hold = action == "long" ? kLongHoldMs : kShortHoldMs;
    bool timed = action == "short" || action == "long";
    // Only the timed actions take a hold time: "key ok short 250" passes, "key ok press 250" does
    // not.
    bool valid = button >= 0 && (timed || action == "press" || action == "release") && argc <= (timed ? 4 : 3);
    if(valid && argc == 4) valid = parse_int(argv[3], 1, 60000, &hold);
    if(!valid) {
        coproc_sim_reply(reply, "usage: key ok|back|start press|release|short|long [MS]");
        return false;
    }
    if(!need_channel(input, reply)) return false;
    Release* release = &input->releases[button];
    // A pending release would cut the new press short: after a short at 0 ms and a long at 40 ms
    // it would fire at 100 ms, while the long hold should last until 1040 ms.
    if(release->timer) {
        coproc_sim_cancel(input->sim, release->timer);
        release->timer = 0;
    }
    /* A finger presses a held button again only after letting it go: the press still held is
     * released first, so two short presses sent close together are two presses. */
    bool press = action != "release";
    if(press && release->held) send_message(input, kDeviceButton, (uint8_t)button, 1);
    release->held = press;
    send_message(input, kDeviceButton, (uint8_t)button, press ? 0 : 1);
    if(timed) release->timer = coproc_sim_after(input->sim, (uint32_t)hold, on_release, release);
    coproc_sim_log(input->sim, "input: key %s %s", argv[1], action.c_str());
    coproc_sim_reply(reply, "key %s %s", argv[1], action.c_str());
    return true;
}

bool control_switch(Input* input, int argc, const char* const* argv, CoprocSimReply* reply) {
    long target = argc == 2 ? find(argv[1], kPositions, kPositionCount) : -1;
    if(target < 0 && argc == 2 && !parse_int(argv[1], 0, kPositionCount - 1, &target)) target = -1;
    if(target < 0) {
        coproc_sim_reply(reply, "usage: switch mivo|status|off|apps|settings (now at %s)", kPositions[input->target]);
        return false;
    }
    input->target = (int)target;
    // A pending step picks up the new target by itself, even if the switch has to turn back.
    // Otherwise the first step is immediate: from 0 to 3 it is at 1 at once, at 2 after 50 ms and
    // at 3 after 100 ms.
    if(!input->switch_timer) on_switch_step(input);
    coproc_sim_reply(reply, "switch moves to %s", kPositions[target]);
    return true;
}

bool control_encoder(Input* input, int argc, const char* const* argv, CoprocSimReply* reply) {
    long delta = 0;
    if(argc != 2 || !parse_int(argv[1], -32768, 32767, &delta)) {
        coproc_sim_reply(reply, "usage: encoder DELTA (-32768..32767; one report: one step, up when positive)");
        return false;
    }
    if(!need_channel(input, reply)) return false;
    // Two's complement, low byte first: -2 becomes 0xFFFE and is sent as FE, FF.
    uint16_t bits = (uint16_t)(int16_t)delta;
    send_message(input, kDeviceEncoder, (uint8_t)(bits & 0xFF), (uint8_t)(bits >> 8));
    coproc_sim_log(input->sim, "input: encoder %ld", delta);
    coproc_sim_reply(reply, "encoder %ld", delta);
    return true;
}

// Whatever is neither key nor switch counts as encoder, so another entry in kWords needs its own
// branch here.
bool control(void* service, int argc, const char* const* argv, CoprocSimReply* reply) {
    Input* input = static_cast<Input*>(service);
    if(strcmp(argv[0], "key") == 0) return control_key(input, argc, argv, reply);
    if(strcmp(argv[0], "switch") == 0) return control_switch(input, argc, argv, reply);
    return control_encoder(input, argc, argv, reply);
}

void peer_ready(void* service) {
    report_position(static_cast<Input*>(service));
}

void receive(void* service, const uint8_t* data, size_t size) {
    coproc_sim_log(static_cast<Input*>(service)->sim, "input: %zu unexpected bytes from the firmware dropped", size);
    (void)data;
}

void reset(void* service) {
    Input* input = static_cast<Input*>(service);
    /* Timers are gone: the switch is where it was going, no button is held. */
    input->switch_timer = 0;
    // Saved but not sent: peer_ready reports the position when the channel opens again.
    if(input->position != input->target) {
        input->position = input->target;
        save_position(input);
    }
    for(Release& r : input->releases) {
        r.timer = 0;
        r.held = false;
    }
}

const char* const kWords[] = {"key", "switch", "encoder", nullptr};

const CoprocSimServiceDescriptor kDescriptor = {
    "input",
    kChannel,
    kWords,
    "key ok|back|start press|release|short|long [MS]\n"
    "switch mivo|status|off|apps|settings\n"
    "encoder DELTA       one encoder report: one step, up when positive\n",
    reset,
    peer_ready,
    receive,
    control,
    coproc_sim_delete_service<Input>,
};

} // namespace

extern "C" void coproc_sim_input_add(CoprocSim* sim) {
    Input* input = new Input();
    input->sim = sim;
    for(uint8_t b = 0; b < 3; b++) input->releases[b] = Release{input, b, 0, false};
    if(const char* dir = coproc_sim_state_dir(sim)) {
        input->state_file = std::string(dir) + "/switch.txt";
        std::ifstream in(input->state_file);
        int saved = 0;
        // A missing file, or a value that is no number from 0 to 4, leaves the switch at 0.
        if(in >> saved && saved >= 0 && saved < kPositionCount) input->position = saved;
    }
    input->target = input->position;
    coproc_sim_add_service(sim, &kDescriptor, input);
}
