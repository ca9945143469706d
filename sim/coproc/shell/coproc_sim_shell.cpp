/*
 * Plays an interactive text console over channel 4, with a main prompt and two radio test modes
 * that report made-up packet counts. Incoming messages pass through receive to feed, which echoes
 * characters and gathers a line, and execute hands the finished line to the current mode. Output
 * collects in one buffer until flush cuts it into messages, so code that ends a session must flush
 * first whatever should still arrive. A running test is a timer that re-arms itself and writes
 * between the user's lines. The simulator's own console can inspect the state, inject text and
 * change what the test modes answer.
 */
#include "coproc_sim_shell.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kChannel = 4;
constexpr uint8_t kTypeSpawn = 0;
constexpr uint8_t kTypeDisconnect = 1;
constexpr uint8_t kTypeData = 2;
// The first byte of a message holds the type in its upper two bits and the length in the lower
// six, so 63 is the most a message can carry.
constexpr size_t kMaxPayload = 63;
constexpr uint32_t kCounterPeriodMs = 1000;
constexpr uint32_t kPacketsPerPeriod = 1000;
const char* const kPrompt = "\r\n917>: ";

enum class Mode { Main, BlePer, WifiRf };

struct Shell {
    CoprocSim* sim = nullptr;
    bool session = false;
    Mode mode = Mode::Main;
    std::string line;
    // Kept between messages, so a CR and LF that arrive in separate messages still count as one
    // line end.
    bool last_was_cr = false;
    std::string pending_output;
    // 0 means that no test runs; the status text relies on this too.
    uint32_t counter_timer = 0;
    bool receiving = false;
    uint32_t counter = 0;
    // Stored as typed and shown by status; the test reports do not depend on them. They outlast
    // the session and are cleared on entering a test mode.
    std::map<std::string, std::string> parameters;
    /* Console: whether entering a test mode answers "start_app: 1", and the rssi it reports. */
    bool answer_start = true;
    int rssi = -42;
};

// Sends the buffer in pieces: 130 bytes become messages of 63, 63 and 4, with first bytes 0xBF,
// 0xBF and 0x84. An empty buffer sends nothing, so no data message of length 0 arises, which
// receive would itself reject.
void flush(Shell* shell) {
    const std::string& text = shell->pending_output;
    for(size_t at = 0; at < text.size(); at += kMaxPayload) {
        size_t n = std::min(kMaxPayload, text.size() - at);
        uint8_t message[1 + kMaxPayload];
        message[0] = (uint8_t)((kTypeData << 6) | n);
        memcpy(message + 1, text.data() + at, n);
        coproc_sim_send(shell->sim, kChannel, message, n + 1);
    }
    shell->pending_output.clear();
}

void out(Shell* shell, const std::string& text) {
    shell->pending_output += text;
}

void stop_test(Shell* shell) {
    if(shell->counter_timer) coproc_sim_cancel(shell->sim, shell->counter_timer);
    shell->counter_timer = 0;
}

const char* test_prefix(const Shell* shell) {
    return shell->mode == Mode::BlePer ? "ble_per" : "wifi_rf";
}

/* Output that comes by itself breaks the prompt's line first and gives the prompt again after,
 * as the co-processor's console does. */
void out_async(Shell* shell, const std::string& text) {
    // Output still waiting in the buffer goes out ahead of this text, in the same flush.
    out(shell, "\r\n" + text);
    out(shell, kPrompt);
    flush(shell);
}

/* Each report counts the packets since the one before. */
void on_counter_tick(void* context) {
    Shell* shell = static_cast<Shell*>(context);
    shell->counter += kPacketsPerPeriod;
    char text[200];
    // The figures are fixed: each receiving report gives 1000 good and 10 bad packets, with the
    // rssi set from the console.
    if(shell->receiving) {
        snprintf(text, sizeof(text), "%s crc_pass_cnt: %u\r\n%s crc_fail_cnt: %u\r\n%s rssi: %d\r\n", test_prefix(shell),
            kPacketsPerPeriod, test_prefix(shell), kPacketsPerPeriod / 100, test_prefix(shell), shell->rssi);
    } else {
        snprintf(text, sizeof(text), "%s tx_dones: %u\r\n", test_prefix(shell), kPacketsPerPeriod);
    }
    out_async(shell, text);
    // The timer fires once, so each report arms the next. Storing the new id lets stop_test cancel
    // the one now pending.
    shell->counter_timer = coproc_sim_after(shell->sim, kCounterPeriodMs, on_counter_tick, shell);
}

void start_test(Shell* shell, bool receiving) {
    // Stopping first keeps a second "rx" from leaving two timers that both re-arm themselves, of
    // which only the later could be cancelled.
    stop_test(shell);
    shell->receiving = receiving;
    shell->counter = 0;
    shell->counter_timer = coproc_sim_after(shell->sim, kCounterPeriodMs, on_counter_tick, shell);
    out(shell, receiving ? "receiving\r\n" : "transmitting\r\n");
}

// Discards unsent output and tells the firmware nothing; a caller that wants either must send it
// before. The answer and rssi settings stay, as they belong to the simulator's console.
void end_session(Shell* shell) {
    stop_test(shell);
    shell->session = false;
    shell->mode = Mode::Main;
    shell->line.clear();
    shell->pending_output.clear();
}

// Expects at least one word. "exit" does not get here, since execute handles it.
void run_main(Shell* shell, const std::vector<std::string>& words) {
    const std::string& command = words[0];
    if(command == "help") {
        out(shell, "help            this list\r\ndevice_info     the co-processor's properties\r\n"
                   "ble_per_test    Bluetooth LE packet-error-rate test mode\r\n"
                   "wifi_rf_test    Wi-Fi radio test mode\r\nexit            end the session\r\n");
    } else if(command == "device_info") {
        for(size_t i = 0; i < coproc_sim_property_count(shell->sim); i++) {
            out(shell, std::string(coproc_sim_property_key(shell->sim, i)) + ": " + coproc_sim_property_value(shell->sim, i) + "\r\n");
        }
    } else if(command == "ble_per_test" || command == "wifi_rf_test") {
        // Set before the answer is written, because test_prefix picks its text by the mode.
        shell->mode = command == "ble_per_test" ? Mode::BlePer : Mode::WifiRf;
        shell->parameters.clear();
        // When set to silent, the mode is still entered and the prompt still follows; just this
        // line is missing.
        if(shell->answer_start) out(shell, std::string(test_prefix(shell)) + " start_app: 1\r\n");
    } else {
        out(shell, "Unknown command: " + command + "\r\n");
    }
}

// The words depend on the mode: BLE takes "tx", "rx" and "stop", Wi-Fi "tx_start", "rx" and
// "tx_stop". So "stop" is unknown in Wi-Fi mode, where "tx_stop" ends receiving as well.
void run_test_mode(Shell* shell, const std::vector<std::string>& words) {
    static const char* const kBleParameters[] = {"channel", "phy_rate", "payload_len", "payload_type", "mode", "hopping", "tx_power"};
    static const char* const kWifiParameters[] = {"set_power", "set_rate", "set_channel", "set_mode"};
    const std::string& command = words[0];
    bool ble = shell->mode == Mode::BlePer;
    // Leaves the test mode alone; the session stays open and a second "exit" at the main prompt
    // ends it.
    if(command == "exit") {
        stop_test(shell);
        out(shell, std::string(test_prefix(shell)) + " exit\r\n");
        shell->mode = Mode::Main;
        return;
    }
    if((ble && (command == "tx" || command == "rx")) || (!ble && (command == "tx_start" || command == "rx"))) {
        start_test(shell, command == "rx");
        return;
    }
    if((ble && command == "stop") || (!ble && command == "tx_stop")) {
        stop_test(shell);
        out(shell, "stopped\r\n");
        return;
    }
    // The two arrays differ in length and so in type; copying each into a vector gives both
    // branches a common one.
    for(const char* p : ble ? std::vector<const char*>(std::begin(kBleParameters), std::end(kBleParameters))
                            : std::vector<const char*>(std::begin(kWifiParameters), std::end(kWifiParameters))) {
        if(command == p) {
            if(words.size() != 2) {
                out(shell, "usage: " + command + " VALUE\r\n");
            } else {
                shell->parameters[command] = words[1];
                out(shell, "ok\r\n");
            }
            return;
        }
    }
    out(shell, "Unknown command: " + command + "\r\n");
}

// Runs the gathered line and gives the prompt again. A blank line yields just a new prompt.
void execute(Shell* shell) {
    out(shell, "\r\n");
    std::vector<std::string> words;
    std::istringstream in(shell->line);
    std::string w;
    while(in >> w) words.push_back(w);
    shell->line.clear();
    if(!words.empty()) {
        if(shell->mode == Mode::Main && words[0] == "exit") {
            // The line break after the typed "exit" is still in the buffer: it must leave before
            // the disconnect message, and end_session would discard it.
            flush(shell);
            uint8_t disconnect = (uint8_t)(kTypeDisconnect << 6);
            coproc_sim_send(shell->sim, kChannel, &disconnect, 1);
            end_session(shell);
            return;
        }
        if(shell->mode == Mode::Main) {
            run_main(shell, words);
        } else {
            run_test_mode(shell, words);
        }
    }
    out(shell, kPrompt);
}

void feed(Shell* shell, char c) {
    if(c == '\r' || c == '\n') {
        // The LF of a CR LF pair is swallowed, so "\r\n" runs one line, while "\n\n" and "\r\r"
        // run two.
        bool pair = c == '\n' && shell->last_was_cr;
        shell->last_was_cr = c == '\r';
        if(!pair) execute(shell);
        return;
    }
    shell->last_was_cr = false;
    // Ctrl-C drops the typed line and stops a running test, but keeps the mode.
    if(c == 3) {
        shell->line.clear();
        stop_test(shell);
        out(shell, "^C");
        out(shell, kPrompt);
    } else if(c == 8 || c == 127) {
        // The echo steps back, overwrites the character with a space and steps back again. On an
        // empty line nothing is sent, or the prompt itself would be erased.
        if(!shell->line.empty()) {
            shell->line.pop_back();
            out(shell, "\b \b");
        }
    } else if((unsigned char)c >= 32) {
        shell->line += c;
        out(shell, std::string(1, c));
    }
}

void receive(void* service, const uint8_t* data, size_t size) {
    Shell* shell = static_cast<Shell*>(service);
    // An empty message gets a type that no check below accepts, so it is dropped without reading
    // data[0].
    uint8_t type = size ? (uint8_t)(data[0] >> 6) : 0xFF;
    size_t length = size ? (size_t)(data[0] & 0x3F) : 0;
    // The length in the first byte must match the size exactly: 0x83 needs 4 bytes in all. Spawn
    // and disconnect are a single byte with length 0, and type 3 is refused.
    bool valid = size == length + 1 && (type == kTypeData ? length > 0 : type <= kTypeDisconnect && length == 0);
    if(!valid) {
        coproc_sim_log(shell->sim, "shell: invalid message of %zu bytes dropped", size);
        return;
    }
    if(type == kTypeSpawn) {
        // A spawn during an open session starts afresh: the test stops, the mode returns to main
        // and the half-typed line is gone.
        end_session(shell);
        shell->session = true;
        coproc_sim_log(shell->sim, "shell: session opened");
        out(shell, kPrompt);
    } else if(type == kTypeDisconnect) {
        if(shell->session) coproc_sim_log(shell->sim, "shell: session closed by the firmware");
        end_session(shell);
        return;
    } else if(!shell->session) {
        coproc_sim_log(shell->sim, "shell: %zu bytes without a session dropped", length);
        return;
    } else {
        // The session is checked before each character, because an "exit" line inside the message
        // closes it; what follows is dropped.
        for(size_t i = 1; i < size && shell->session; i++) feed(shell, (char)data[i]);
    }
    // Flushed once per message, so echoes and answers share messages instead of each taking its
    // own.
    if(shell->session) flush(shell);
}

void reset(void* service) {
    Shell* shell = static_cast<Shell*>(service);
    // Forgotten before end_session, whose stop_test then asks for no cancel.
    shell->counter_timer = 0;
    end_session(shell);
}

const char* const kUsage = "usage: shell [status] | shell say TEXT | shell answer on|off | shell rssi DBM";

// Without a verb this is "status". A known verb with the wrong number of arguments falls through
// to the usage text and false.
bool control(void* service, int argc, const char* const* argv, CoprocSimReply* reply) {
    Shell* shell = static_cast<Shell*>(service);
    const std::string verb = argc > 1 ? argv[1] : "status";
    if(verb == "status" && argc <= 2) {
        const char* mode = shell->mode == Mode::Main ? "main" : shell->mode == Mode::BlePer ? "ble_per_test" : "wifi_rf_test";
        std::string parameters;
        for(const auto& [key, value] : shell->parameters) parameters += " " + key + "=" + value;
        coproc_sim_reply(reply, "session: %s, mode: %s, test: %s, start answered: %s, rssi: %d, parameters:%s",
            shell->session ? "open" : "none", mode,
            shell->counter_timer ? (shell->receiving ? "receiving" : "transmitting") : "stopped",
            shell->answer_start ? "yes" : "no", shell->rssi, parameters.c_str());
        return true;
    }
    if(verb == "say" && argc == 3) {
        // The escaped text's length is enough room, as an escape such as \r shrinks to one byte;
        // the true length comes back separately and trims the string below.
        std::string text(strlen(argv[2]), '\0');
        size_t length = 0;
        if(!coproc_sim_unescape(argv[2], text.data(), &length)) {
            coproc_sim_reply(reply, "TEXT is text with \\r \\n \\e \\s \\xHH escapes");
            return false;
        }
        if(!shell->session) {
            coproc_sim_reply(reply, "no session");
            return false;
        }
        text.resize(length);
        // Sent as given, with no line break or prompt around it, unlike the test reports.
        out(shell, text);
        flush(shell);
        coproc_sim_reply(reply, "%zu bytes sent", length);
        return true;
    }
    if(verb == "answer" && argc == 3 && (strcmp(argv[2], "on") == 0 || strcmp(argv[2], "off") == 0)) {
        shell->answer_start = strcmp(argv[2], "on") == 0;
        coproc_sim_reply(reply, "test modes %s", shell->answer_start ? "answer start_app" : "stay silent");
        return true;
    }
    if(verb == "rssi" && argc == 3) {
        char* end = nullptr;
        const long rssi = strtol(argv[2], &end, 10);
        // Refuses empty text, trailing characters such as "-40x" and values outside -127 to 20. A
        // number too big for long is clamped by strtol and so fails the range too.
        if(*end || end == argv[2] || rssi < -127 || rssi > 20) {
            coproc_sim_reply(reply, "%s", kUsage);
            return false;
        }
        shell->rssi = (int)rssi;
        coproc_sim_reply(reply, "rssi %d", shell->rssi);
        return true;
    }
    coproc_sim_reply(reply, "%s", kUsage);
    return false;
}

const char* const kWords[] = {"shell", nullptr};

// The callbacks cast their service pointer to Shell without a check, so this descriptor may be
// registered only with a Shell.
const CoprocSimServiceDescriptor kDescriptor = {
    "shell",
    kChannel,
    kWords,
    "shell [status] | say TEXT | answer on|off | rssi DBM: the console on channel 4 (TEXT with \\r \\n \\e \\s \\xHH)",
    reset,
    nullptr,
    receive,
    control,
    coproc_sim_delete_service<Shell>,
};

} // namespace

extern "C" void coproc_sim_shell_add(CoprocSim* sim) {
    Shell* shell = new Shell();
    // Set before registration, since the callbacks send, log and time through this pointer.
    shell->sim = sim;
    coproc_sim_add_service(sim, &kDescriptor, shell);
}
