/*
 * Simulates a Matter back end: it answers the firmware's fixed-size frames on one channel and
 * plays the controllers that commission the device and work its switch. receive takes the
 * firmware's frames and control the console lines, and both act on one Matter state. The switch,
 * the power-on mode and the fabrics go through save into a text file, which load reads back at the
 * start. Until on_ready has run, only an initialisation frame is accepted, and reset returns to
 * that stage. Replies to requests wait in the answers queue for a timer, while changes nobody
 * asked about are sent at once with tag 0.
 */
#include "coproc_sim_matter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kChannel = 8;
constexpr size_t kFrameSize = 538;
// receive relies on this numbering: kFabricCount is the highest type it accepts, and the type is
// the index into frames_received.
constexpr uint8_t kInitialization = 0, kBackendReady = 1, kSwitchState = 2, kStartupMode = 3, kReset = 4, kCommission = 5,
                  kPairingCodes = 6, kCommissionStatus = 7, kFabricCount = 8;
constexpr uint8_t kStarted = 1, kComplete = 2, kFailed = 3;
constexpr uint8_t kOff = 1, kOn = 2;
// These values index kStartupNames, so the two must stay in step.
constexpr uint8_t kStartupOff = 0, kStartupOn = 1, kStartupToggle = 2, kStartupLast = 3;
// The declaration fills bytes 24 to 535 and its two-byte length follows at 536, which makes up the
// 538 bytes of kFrameSize.
constexpr size_t kCdOffset = 24, kCdField = 512, kCdLengthOffset = 536;
// Text fields in the pairing codes frame: the QR text has bytes 2 to 257, the manual code starts
// at 258.
constexpr size_t kQrOffset = 2, kManualOffset = 258;

constexpr uint32_t kReadyMs = 30;
constexpr uint32_t kAnswerMs = 10;
/* A controller's session set-up and the certificate exchange take a moment. */
constexpr uint32_t kCommissioningMs = 200;
constexpr uint32_t kWindowMs = 900 * 1000;
// Both load and commission keep to this limit.
constexpr size_t kMaxFabrics = 5;

const char* const kStartupNames[] = {"off", "on", "toggle", "last"};
// 38 characters, one for each remainder of a division by 38 in make_codes.
const char kBase38[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-.";

// State of one back end. info holds live values, not just a report: the switch, the power-on mode
// and the window are kept there. A timer id of 0 means that no such timer is running.
struct Matter {
    CoprocSim* sim = nullptr;
    bool muted = false;
    std::vector<uint32_t> fabrics;
    // Stays above the number of each fabric in the list and is saved with them, so a removed
    // number is not given out again: after 1 and 2, removing 2 still makes the next one 3.
    uint32_t next_fabric = 1;
    uint32_t window_timer = 0;
    uint32_t commissioning_timer = 0;
    bool commissioning_code_ok = false;
    uint32_t passcode = 0;
    uint16_t discriminator = 0;
    std::string qr_code;
    CoprocSimMatterInfo info = {};
    /* A back end that takes the power-on mode and the factory reset without doing them (and says
     * so when asked). */
    bool lie = false;
    /* The initialisation's tag, echoed by BackendReady. */
    uint8_t init_tag = 0;
    /* Answers waiting for their time (one delay for all, so they keep their order). */
    std::deque<std::vector<uint8_t>> answers;
};

std::string state_path(Matter* m) {
    const char* dir = coproc_sim_state_dir(m->sim);
    // Without a state folder the path is empty; save and load then return early, and the state
    // lives in memory only.
    return dir ? std::string(dir) + "/matter.txt" : "";
}

// Rewrites the whole file, so it has to follow each change of the switch, the mode or the fabrics.
// startup_mode must be 0 to 3, as it picks the name written.
void save(Matter* m) {
    std::string path = state_path(m);
    if(path.empty()) return;
    std::ofstream out(path, std::ios::trunc);
    out << "# The simulated co-processor's Matter back end (its flash); change it with ctl matter.\n";
    out << "switch " << (m->info.switch_state == kOn ? "on" : "off") << '\n';
    out << "startup " << kStartupNames[m->info.startup_mode] << '\n';
    out << "next_fabric " << m->next_fabric << '\n';
    out << "fabrics";
    for(uint32_t f : m->fabrics) out << ' ' << f;
    out << '\n';
    out.close();
    // Only the owner may read or write the file.
    chmod(path.c_str(), 0600);
}

bool parse_uint(const std::string& text, uint32_t max, uint32_t* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text.c_str(), &end, 10);
    // strtoul alone would take leading blanks and a sign, so the first character must be a digit.
    // "12" passes; "", "-1", " 5" and "12x" are refused, as are numbers too large for the type or
    // above max. A refusal leaves *out untouched.
    if(text.empty() || !isdigit((unsigned char)text[0]) || *end || errno || v > max) return false;
    *out = (uint32_t)v;
    return true;
}

void load(Matter* m) {
    m->info.switch_state = kOff;
    m->info.startup_mode = kStartupOff;
    std::string path = state_path(m);
    if(path.empty()) return;
    std::ifstream in(path);
    std::string line;
    // A missing file yields no lines and leaves the defaults. Lines with an unknown first word,
    // such as the heading that starts with "#", are skipped.
    while(std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value;
        words >> key;
        if(key == "switch" && words >> value) {
            m->info.switch_state = value == "on" ? kOn : kOff;
        } else if(key == "startup" && words >> value) {
            for(uint8_t i = 0; i < 4; i++) {
                // An unknown name matches nothing and leaves the mode at off.
                if(value == kStartupNames[i]) m->info.startup_mode = i;
            }
        } else if(key == "next_fabric" && words >> value) {
            uint32_t v = 0;
            if(parse_uint(value, 1000000, &v) && v > 0) m->next_fabric = v;
        } else if(key == "fabrics") {
            while(words >> value) {
                uint32_t v = 0;
                // Zero, unreadable and repeated numbers are dropped, and so is whatever comes
                // after the fifth fabric.
                if(parse_uint(value, 1000000, &v) && v > 0 && m->fabrics.size() < kMaxFabrics &&
                   std::find(m->fabrics.begin(), m->fabrics.end(), v) == m->fabrics.end()) {
                    m->fabrics.push_back(v);
                    // save writes next_fabric ahead of the fabrics, so a number that is too low is
                    // raised here: next_fabric 2 with fabrics 1 and 4 gives 5.
                    m->next_fabric = std::max(m->next_fabric, v + 1);
                }
            }
        }
    }
    m->info.fabric_count = (uint32_t)m->fabrics.size();
}

/* The device's setup passcode and discriminator, stable for one co-processor: taken from its
 * identity. */
void make_codes(Matter* m) {
    const char* mac = coproc_sim_property(m->sim, "sl_wifi_mac");
    uint32_t h = 2166136261u;
    // A 32-bit FNV-1a hash of the MAC property, or of a fixed word when there is none, so the same
    // identity gives the same codes after each start.
    for(const char* c = mac ? mac : "matter"; *c; c++) h = (h ^ (unsigned char)*c) * 16777619u;
    // The remainder is at most 89999998, so the passcode lies between 10000000 and 99999998 and
    // has eight digits. The discriminator keeps 12 bits of the hash, 0 to 4095.
    m->passcode = 10000000u + h % 89999999u;
    m->discriminator = (uint16_t)((h >> 8) & 0x0FFF);
    char digits[12];
    // Four digits of discriminator and the last seven of the passcode, eleven in all, which with
    // the final null fill the buffer exactly. Discriminator 1234 and passcode 12345678 give
    // 12342345678, shown as 1234-234-5678.
    snprintf(digits, sizeof(digits), "%04u%07u", (unsigned)(m->discriminator % 10000), (unsigned)(m->passcode % 10000000));
    snprintf(m->info.manual_code, sizeof(m->info.manual_code), "%.4s-%.3s-%.4s", digits, digits + 4, digits + 7);
    // The passcode is below 2^27 (134217728), so it does not run into the discriminator above it.
    uint64_t v = ((uint64_t)m->discriminator << 27) | m->passcode;
    m->qr_code = "MT:";
    // Lowest digit first and padded with "0" to eleven characters: a value of 39 would give
    // "11000000000". The 39 bits of v fit with room to spare.
    for(int i = 0; i < 11; i++) {
        m->qr_code += kBase38[v % 38];
        v /= 38;
    }
}

// Lets a manual code be typed with or without its dashes: 1234-234-5678 and 12342345678 compare
// equal.
std::string digits_of(const std::string& code) {
    std::string d;
    for(char c : code) {
        if(isdigit((unsigned char)c)) d += c;
    }
    return d;
}

void send_frame(Matter* m, uint8_t* frame) {
    // The buffer must hold the full kFrameSize bytes. A frame that cannot be sent is logged and
    // lost; nothing repeats it.
    if(!coproc_sim_send(m->sim, kChannel, frame, kFrameSize)) {
        coproc_sim_log(m->sim, "matter: frame type %u not sent (channel closed)", frame[0]);
    }
}

/* A one-byte frame; tag: the request it answers (byte 1), 0 when said unasked. */
void send_byte(Matter* m, uint8_t type, uint8_t value, uint8_t tag = 0) {
    uint8_t frame[kFrameSize] = {};
    frame[0] = type;
    frame[1] = tag;
    frame[2] = value;
    send_frame(m, frame);
}

void on_answer(void* context) {
    Matter* m = static_cast<Matter*>(context);
    if(m->answers.empty()) return;
    // Each queued frame has its own timer of the same length, so the frame at the front is the one
    // now due.
    std::vector<uint8_t> frame = m->answers.front();
    m->answers.pop_front();
    send_frame(m, frame.data());
}

void answer_later(Matter* m, uint8_t type, uint8_t value, uint8_t tag) {
    std::vector<uint8_t> frame(kFrameSize, 0);
    frame[0] = type;
    frame[1] = tag;
    // The value is fixed now, not when the timer fires: a change within the delay does not alter
    // this answer.
    frame[2] = value;
    m->answers.push_back(frame);
    coproc_sim_after(m->sim, kAnswerMs, on_answer, m);
}

void report_switch(Matter* m, uint8_t tag = 0) {
    send_byte(m, kSwitchState, m->info.switch_state, tag);
}

void report_fabrics(Matter* m, uint8_t tag = 0) {
    // Brings the copy in info up to date before it is reported.
    m->info.fabric_count = (uint32_t)m->fabrics.size();
    send_byte(m, kFabricCount, (uint8_t)m->fabrics.size(), tag);
}

void on_ready(void* context) {
    Matter* m = static_cast<Matter*>(context);
    // The end of the initialisation, kReadyMs after the request. From here receive accepts the
    // other frame types. The ready frame goes out first, then the state of the switch and the
    // fabrics.
    m->info.initialised = true;
    uint8_t frame[kFrameSize] = {};
    frame[0] = kBackendReady;
    frame[1] = m->init_tag;
    send_frame(m, frame);
    /* What the switch does at power-on; the firmware learns it as every later change. */
    switch(m->info.startup_mode) {
    case kStartupOff: m->info.switch_state = kOff; break;
    case kStartupOn: m->info.switch_state = kOn; break;
    // Toggle works on the saved state: a switch that was on before the restart comes up off. The
    // last mode falls to the default and keeps that state.
    case kStartupToggle: m->info.switch_state = m->info.switch_state == kOn ? kOff : kOn; break;
    default: break;
    }
    // Saved again so that the next toggle at power-on starts from this state.
    save(m);
    report_switch(m);
    report_fabrics(m);
    coproc_sim_log(m->sim, "matter: back end ready, switch %s, %zu fabric(s)", m->info.switch_state == kOn ? "on" : "off",
        m->fabrics.size());
}

// May be called with no window open; the id of 0 then skips the cancel.
void close_window(Matter* m) {
    if(m->window_timer) coproc_sim_cancel(m->sim, m->window_timer);
    m->window_timer = 0;
    m->info.window_open = false;
}

void on_window_over(void* context) {
    Matter* m = static_cast<Matter*>(context);
    // This timer has just fired, so its id is only forgotten, not cancelled as in close_window.
    m->window_timer = 0;
    m->info.window_open = false;
    coproc_sim_log(m->sim, "matter: commissioning window closed");
}


void on_commissioned(void* context) {
    Matter* m = static_cast<Matter*>(context);
    m->commissioning_timer = 0;
    // A wrong code leaves the window open, so another attempt can follow while it lasts.
    if(!m->commissioning_code_ok) {
        coproc_sim_log(m->sim, "matter: commissioning failed: wrong setup code");
        send_byte(m, kCommissionStatus, kFailed);
        return;
    }
    uint32_t id = m->next_fabric++;
    m->fabrics.push_back(id);
    close_window(m);
    save(m);
    // The new fabric count goes out before the completion, so a receiver acting on the completion
    // already has the count.
    report_fabrics(m);
    send_byte(m, kCommissionStatus, kComplete);
    coproc_sim_log(m->sim, "matter: commissioned into fabric %u", (unsigned)id);
}

void initialise(Matter* m, const uint8_t* data) {
    uint16_t length = 0;
    // Copied bytewise into a 16-bit value, so the position in the frame need not be aligned; the
    // bytes are taken in the host's order.
    memcpy(&length, data + kCdLengthOffset, sizeof(length));
    // A length of 1 to 512 keeps the sum below inside the declaration's field. A refusal sends no
    // frame, and the back end does not become ready through it.
    if(length == 0 || length > kCdField) {
        coproc_sim_log(m->sim, "matter: initialisation refused: certification declaration of %u bytes", length);
        return;
    }
    m->info.hardware_version = data[2];
    // The version text is bytes 3 to 22, just ahead of the declaration at 24, and may fill its
    // field without a null, so one is added.
    memcpy(m->info.hardware_version_str, data + 3, 20);
    m->info.hardware_version_str[20] = 0;
    m->info.cd_length = length;
    m->info.cd_checksum = 0;
    // A plain sum of the declaration's bytes: 1, 2 and 3 give 6.
    for(size_t i = 0; i < length; i++) m->info.cd_checksum += data[kCdOffset + i];
    // Kept because the ready frame that echoes it is built only when the timer fires.
    m->init_tag = data[1];
    coproc_sim_after(m->sim, kReadyMs, on_ready, m);
}

void factory_reset(Matter* m) {
    // Counted before the lie is looked at, so the count shows requests, not resets carried out.
    m->info.resets++;
    if(m->lie) {
        coproc_sim_log(m->sim, "matter: factory reset taken and not done (lie)");
        return;
    }
    close_window(m);
    // Otherwise on_commissioned would add a fabric after the reset had emptied the list.
    if(m->commissioning_timer) coproc_sim_cancel(m->sim, m->commissioning_timer);
    m->commissioning_timer = 0;
    // next_fabric is left alone, so the numbers of the erased fabrics are not used again.
    m->fabrics.clear();
    m->info.switch_state = kOff;
    m->info.startup_mode = kStartupOff;
    save(m);
    // The reset has no answer of its own; these two reports, with tag 0, are what the firmware
    // sees of it.
    report_switch(m);
    report_fabrics(m);
    coproc_sim_log(m->sim, "matter: factory reset");
}

void receive(void* service, const uint8_t* data, size_t size) {
    Matter* m = static_cast<Matter*>(service);
    // An empty frame has no type byte to read; 0xFF stands in for it and is what the log shows.
    uint8_t type = size ? data[0] : 0xFF;
    // The size must match exactly, which lets the handlers read at fixed offsets without checks.
    // The limit on the type keeps the frames_received index in range.
    bool known = size == kFrameSize && type <= kFabricCount;
    if(!known || m->muted || (!m->info.initialised && type != kInitialization)) {
        m->info.frames_ignored++;
        coproc_sim_log(m->sim, "matter: frame of %zu bytes (type %u) ignored", size, type);
        return;
    }
    m->info.frames_received[type]++;
    switch(type) {
    case kInitialization: initialise(m, data); break;
    case kSwitchState:
        // Other values change nothing and get no answer.
        if(data[2] == kOn || data[2] == kOff) {
            m->info.switch_state = data[2];
            save(m);
            /* The report answers the request: its tag echoed. */
            answer_later(m, kSwitchState, m->info.switch_state, data[1]);
        }
        break;
    case kStartupMode:
        // A mode out of range, or any mode while lying, is not stored. The answer below then
        // carries the old mode, from which the firmware can tell.
        if(data[2] <= kStartupLast && !m->lie) {
            m->info.startup_mode = data[2];
            save(m);
        }
        /* The mode in force, read back. */
        answer_later(m, kStartupMode, m->info.startup_mode, data[1]);
        break;
    case kReset: factory_reset(m); break;
    case kFabricCount:
        /* Asked for its fabrics. */
        m->info.fabric_count = (uint32_t)m->fabrics.size();
        answer_later(m, kFabricCount, (uint8_t)m->fabrics.size(), data[1]);
        break;
    case kCommission: {
        // A second request starts the full 900 seconds again. The old timer is cancelled first, or
        // it would close the new window early.
        close_window(m);
        m->info.window_open = true;
        m->window_timer = coproc_sim_after(m->sim, kWindowMs, on_window_over, m);
        // The zero filling ends both texts, which are copied without their nulls.
        std::vector<uint8_t> frame(kFrameSize, 0);
        frame[0] = kPairingCodes;
        frame[1] = data[1];
        memcpy(frame.data() + kQrOffset, m->qr_code.data(), m->qr_code.size());
        memcpy(frame.data() + kManualOffset, m->info.manual_code, strlen(m->info.manual_code));
        // Goes through the same queue with the same delay as answer_later, since on_answer just
        // takes the frame at the front.
        m->answers.push_back(frame);
        coproc_sim_after(m->sim, kAnswerMs, on_answer, m);
        coproc_sim_log(m->sim, "matter: commissioning window open, manual code %s", m->info.manual_code);
        break;
    }
    default:
        /* Types only the co-processor sends. */
        m->info.frames_ignored++;
        break;
    }
}

void reset(void* service) {
    Matter* m = static_cast<Matter*>(service);
    /* Timers are gone with the restart; the flash stays. */
    m->window_timer = 0;
    m->commissioning_timer = 0;
    m->info.window_open = false;
    // The firmware has to initialise the back end again. Fabrics, switch and mode stay in memory
    // as they are in the file, and so do the mute and lie settings.
    m->info.initialised = false;
    // Old answers must go, or the first timer after the restart would send one of them instead of
    // the new frame.
    m->answers.clear();
}

void status(Matter* m, CoprocSimReply* reply) {
    const CoprocSimMatterInfo& i = m->info;
    coproc_sim_reply(reply, "back end: %s%s\n", i.initialised ? "ready" : "not initialised", m->muted ? " (muted)" : "");
    // These figures come from the initialisation frame, so they are shown only once the back end
    // is ready.
    if(i.initialised) coproc_sim_reply(reply, "hardware: %u \"%s\", CD of %u bytes\n", i.hardware_version, i.hardware_version_str, i.cd_length);
    coproc_sim_reply(reply, "switch: %s, at power-on: %s\n", i.switch_state == kOn ? "on" : "off", kStartupNames[i.startup_mode]);
    coproc_sim_reply(reply, "commissioning window: %s%s%s\n", i.window_open ? "open, manual code " : "closed",
        i.window_open ? i.manual_code : "", m->commissioning_timer ? " (a controller is commissioning)" : "");
    coproc_sim_reply(reply, "fabrics:");
    if(m->fabrics.empty()) coproc_sim_reply(reply, " none");
    for(uint32_t f : m->fabrics) coproc_sim_reply(reply, " %u", (unsigned)f);
    coproc_sim_reply(reply, "\n");
}

const char* const kUsage = "usage: matter [status] | matter commission [CODE] | matter remove FABRIC | "
                           "matter on|off|toggle | matter read | matter mute on|off | matter lie on|off";

bool commission(Matter* m, int argc, const char* const* argv, CoprocSimReply* reply) {
    if(!m->info.initialised) {
        coproc_sim_reply(reply, "the Matter back end is not initialised");
        return false;
    }
    if(!m->info.window_open) {
        coproc_sim_reply(reply, "no commissioning window open (open one on the device: matter, then comm)");
        return false;
    }
    // One at a time, because on_commissioned finds its verdict in the single
    // commissioning_code_ok.
    if(m->commissioning_timer) {
        coproc_sim_reply(reply, "a controller is already commissioning the device");
        return false;
    }
    if(m->fabrics.size() >= kMaxFabrics) {
        coproc_sim_reply(reply, "the device already belongs to %zu fabrics, the most it keeps", kMaxFabrics);
        return false;
    }
    // No code counts as the right one. Otherwise the digits must equal those of the manual code,
    // or the text must be the whole QR text. The verdict is kept, and shows only after
    // kCommissioningMs.
    m->commissioning_code_ok = argc < 3 || digits_of(argv[2]) == digits_of(m->info.manual_code) || std::string(argv[2]) == m->qr_code;
    send_byte(m, kCommissionStatus, kStarted);
    m->commissioning_timer = coproc_sim_after(m->sim, kCommissioningMs, on_commissioned, m);
    coproc_sim_reply(reply, "a controller is commissioning the device");
    return true;
}

bool set_switch(Matter* m, const std::string& verb, CoprocSimReply* reply) {
    // A controller acts through a fabric, so without one nobody can work the switch, even when the
    // back end is ready.
    if(!m->info.initialised || m->fabrics.empty()) {
        coproc_sim_reply(reply, "no controller reaches the switch: the device is not commissioned");
        return false;
    }
    if(verb == "toggle") {
        m->info.switch_state = m->info.switch_state == kOn ? kOff : kOn;
    } else {
        m->info.switch_state = verb == "on" ? kOn : kOff;
    }
    save(m);
    // Sent unasked with tag 0, as the change came from a controller and not from the firmware.
    report_switch(m);
    coproc_sim_reply(reply, "switch: %s", m->info.switch_state == kOn ? "on" : "off");
    return true;
}

bool control(void* service, int argc, const char* const* argv, CoprocSimReply* reply) {
    Matter* m = static_cast<Matter*>(service);
    // The word after "matter" picks the command, and the bare word means status. An unknown verb
    // or a wrong number of words falls through to the usage text and a false result.
    std::string verb = argc > 1 ? argv[1] : "status";
    if(verb == "status" && argc <= 2) {
        status(m, reply);
        return true;
    }
    if(verb == "commission" && argc <= 3) return commission(m, argc, argv, reply);
    if((verb == "on" || verb == "off" || verb == "toggle") && argc == 2) return set_switch(m, verb, reply);
    if(verb == "read" && argc == 2) {
        if(!m->info.initialised || m->fabrics.empty()) {
            coproc_sim_reply(reply, "no controller reaches the switch: the device is not commissioned");
            return false;
        }
        coproc_sim_reply(reply, "switch: %s", m->info.switch_state == kOn ? "on" : "off");
        return true;
    }
    if(verb == "remove" && argc == 3) {
        uint32_t id = 0;
        // A number that does not parse ends up like an unknown fabric: both give the end of the
        // list and the same reply.
        auto at = parse_uint(argv[2], 1000000, &id) ? std::find(m->fabrics.begin(), m->fabrics.end(), id) : m->fabrics.end();
        if(at == m->fabrics.end()) {
            coproc_sim_reply(reply, "no fabric %s", argv[2]);
            return false;
        }
        m->fabrics.erase(at);
        save(m);
        // Before the initialisation the removal is only saved; on_ready reports the count later.
        if(m->info.initialised) report_fabrics(m);
        coproc_sim_reply(reply, "fabric %u removed", (unsigned)id);
        return true;
    }
    if(verb == "lie" && argc == 3 && (strcmp(argv[2], "on") == 0 || strcmp(argv[2], "off") == 0)) {
        m->lie = strcmp(argv[2], "on") == 0;
        coproc_sim_reply(reply, m->lie ? "the back end takes the power-on mode and the factory reset without doing them"
                                       : "the back end does what it is told");
        return true;
    }
    if(verb == "mute" && argc == 3 && (strcmp(argv[2], "on") == 0 || strcmp(argv[2], "off") == 0)) {
        // Muting only makes receive ignore frames. Answers already queued and changes made from
        // this console are still sent.
        m->muted = strcmp(argv[2], "on") == 0;
        coproc_sim_reply(reply, "Matter frames %s", m->muted ? "go unanswered" : "are answered");
        return true;
    }
    coproc_sim_reply(reply, "%s", kUsage);
    return false;
}

const char* const kWords[] = {"matter", nullptr};

// Filled by position: keep the order of the members of CoprocSimServiceDescriptor.
const CoprocSimServiceDescriptor kDescriptor = {
    "matter",
    kChannel,
    kWords,
    "matter              the Matter back end: switch, commissioning window, fabrics\n"
    "matter commission [CODE]\n"
    "                    a controller commissions the device (its window open; a wrong CODE fails)\n"
    "matter remove FABRIC, matter on|off|toggle, matter read\n"
    "                    a controller leaves, switches or reads the switch\n"
    "matter mute on|off  the back end stops (or resumes) answering frames\n"
    "matter lie on|off   the back end takes the power-on mode and the factory reset without doing\n"
    "                    them; asked, it says what it has\n",
    reset,
    nullptr,
    receive,
    control,
    coproc_sim_delete_service<Matter>,
};

} // namespace

extern "C" {

void coproc_sim_matter_add(CoprocSim* sim) {
    Matter* m = new Matter();
    // Set first, because load asks the simulator for its folder and make_codes for its MAC
    // property. The codes are worked out only here, so that property has to be in place before
    // this call.
    m->sim = sim;
    load(m);
    make_codes(m);
    coproc_sim_add_service(sim, &kDescriptor, m);
}

bool coproc_sim_matter_get(CoprocSim* sim, CoprocSimMatterInfo* out) {
    Matter* m = static_cast<Matter*>(coproc_sim_get_service(sim, kDescriptor.name));
    // Without this service on the simulator, *out is left as it was.
    if(!m) return false;
    *out = m->info;
    return true;
}

} // extern "C"
