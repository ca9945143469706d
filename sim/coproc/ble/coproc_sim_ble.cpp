#include "coproc_sim_ble.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kChannel = 5;
constexpr size_t kHeader = 12;
constexpr size_t kMaxMessage = 499;

constexpr uint8_t kSourceSystem = 1, kSourceService = 2;
constexpr uint8_t kRequest = 1, kResponse = 2;
constexpr uint8_t kInit = 1, kEnable = 2, kDisable = 3, kGetStatus = 4, kSetStatus = 5, kForget = 6, kSetName = 7;
constexpr uint8_t kServiceInit = 1, kServiceUpdate = 3;
constexpr uint8_t kReady = 2, kAdvertising = 3, kConnected = 5;
constexpr size_t kServices = 5;
constexpr size_t kAddressField = 18;
constexpr size_t kNameMax = 20;

/* The value sizes of the GATT database it serves, by service: what a phone write may carry. */
const std::vector<uint8_t> kValueSizes[kServices] = {{64, 64, 64}, {1, 3}, {237, 237, 4}, {100, 100}, {4}};

/* How long the radio takes to answer. */
constexpr uint32_t kAnswerMs = 5;
constexpr uint32_t kInitMs = 20;

struct Frame {
    uint8_t source, type, command;
    uint16_t service;
    bool result;
    std::string data;
    /* Header byte 3: a system request's tag, echoed in its answer (0 in what the radio says
     * unasked). */
    uint8_t tag = 0;
};

struct Ble;

struct Pending {
    Ble* ble;
    Frame frame;
};

struct Ble {
    CoprocSim* sim = nullptr;
    CoprocSimBleInfo info;
    bool muted = false;
    bool tx_done = true;
    /* Delivery reports kept back while "ble txdone off", sent when it is turned on again. */
    std::vector<std::string> held_reports;
    int fail_status_queries = 0;
    /* Answers waiting for their time; a reset or the end of the simulator drops them with their
     * timers. */
    std::list<Pending> later;
};

std::string frame_bytes(const Frame& f) {
    std::string out(kHeader, '\0');
    out[0] = (char)f.source;
    out[1] = (char)f.type;
    out[2] = (char)f.command;
    out[3] = (char)f.tag;
    out[4] = (char)(f.service & 0xFF);
    out[5] = (char)(f.service >> 8);
    out[6] = f.result ? 1 : 0;
    uint32_t size = (uint32_t)f.data.size();
    memcpy(&out[8], &size, 4);
    return out + f.data;
}

void send(Ble* ble, const Frame& f) {
    std::string bytes = frame_bytes(f);
    if(bytes.size() > kMaxMessage || !coproc_sim_send(ble->sim, kChannel, bytes.data(), bytes.size())) {
        coproc_sim_log(ble->sim, "ble: frame (source %u, command %u) not sent", f.source, f.command);
    }
}

void on_later(void* context) {
    Pending* p = static_cast<Pending*>(context);
    Ble* ble = p->ble;
    send(ble, p->frame);
    ble->later.remove_if([p](const Pending& q) { return &q == p; });
}

/* Answers keep their order: every one waits the same time. */
void send_later(Ble* ble, const Frame& f, uint32_t ms) {
    ble->later.push_back(Pending{ble, f});
    coproc_sim_after(ble->sim, ms, on_later, &ble->later.back());
}

std::string status_data(Ble* ble) {
    std::string data(1 + kAddressField + 1, '\0');
    data[0] = (char)ble->info.status;
    if(ble->info.phone_connected) memcpy(&data[1], ble->info.phone_address.data(), ble->info.phone_address.size());
    data[1 + kAddressField] = ble->info.phone_connected && ble->info.phone_bonded ? 1 : 0;
    return data;
}

void notify_status(Ble* ble) {
    send(ble, Frame{kSourceSystem, kRequest, kSetStatus, 0, true, status_data(ble)});
}

std::string bonds_path(Ble* ble) {
    const char* dir = coproc_sim_state_dir(ble->sim);
    return dir ? std::string(dir) + "/ble_bonds.txt" : "";
}

void save_bonds(Ble* ble) {
    std::string path = bonds_path(ble);
    if(path.empty()) return;
    std::ofstream out(path, std::ios::trunc);
    out << "# Phones bonded with the simulated co-processor, one address a line.\n";
    for(const std::string& b : ble->info.bonds) out << b << '\n';
    out.close();
    chmod(path.c_str(), 0600);
}

bool valid_address(const std::string& a) {
    if(a.size() != 17) return false;
    for(size_t i = 0; i < a.size(); i++) {
        if(i % 3 == 2 ? a[i] != ':' : !isxdigit((unsigned char)a[i])) return false;
    }
    return true;
}

void load_bonds(Ble* ble) {
    std::string path = bonds_path(ble);
    if(path.empty()) return;
    std::ifstream in(path);
    std::string line;
    while(std::getline(in, line)) {
        if(valid_address(line)) ble->info.bonds.push_back(line);
    }
}

bool is_bonded(Ble* ble, const std::string& address) {
    for(const std::string& b : ble->info.bonds) {
        if(b == address) return true;
    }
    return false;
}

/* A pack of (index, size, value) entries; false when it does not fill data exactly. */
bool parse_pack(const std::string& data, std::vector<std::pair<uint8_t, std::string>>* entries) {
    if(data.empty()) return false;
    size_t count = (uint8_t)data[0], at = 1;
    for(size_t i = 0; i < count; i++) {
        if(data.size() - at < 2) return false;
        uint8_t index = (uint8_t)data[at];
        size_t size = (uint8_t)data[at + 1];
        at += 2;
        if(data.size() - at < size) return false;
        entries->push_back({index, data.substr(at, size)});
        at += size;
    }
    return at == data.size();
}

void store_values(Ble* ble, uint16_t service, const std::vector<std::pair<uint8_t, std::string>>& entries) {
    std::vector<std::string>& values = ble->info.values[service];
    for(const auto& [index, value] : entries) {
        if(index >= values.size()) values.resize(index + 1);
        values[index] = value;
    }
}

void receive_service(Ble* ble, const Frame& f) {
    if(f.service >= kServices) {
        ble->info.ignored_frames++;
        return;
    }
    if(f.type == kResponse && f.command == kServiceUpdate) {
        /* The firmware's answer to a phone write. */
        ble->info.writes_answered++;
        if(!f.result) ble->info.writes_refused++;
        ble->info.last_write_count = f.data.empty() ? 0 : (uint8_t)f.data[0];
        return;
    }
    std::vector<std::pair<uint8_t, std::string>> entries;
    if(f.type != kRequest || (f.command != kServiceInit && f.command != kServiceUpdate) || !parse_pack(f.data, &entries)) {
        ble->info.ignored_frames++;
        coproc_sim_log(ble->sim, "ble: service %u frame (type %u, command %u) ignored", f.service, f.type, f.command);
        return;
    }
    store_values(ble, f.service, entries);
    if(f.command == kServiceInit) {
        ble->info.services_initialised[f.service] = true;
        send_later(ble, Frame{kSourceService, kResponse, kServiceInit, f.service, true, ""}, kAnswerMs);
        return;
    }
    ble->info.updates[f.service]++;
    for(const auto& [index, value] : entries) {
        bool delivered = ble->info.phone_connected;
        if(delivered) ble->info.notifications.push_back({(uint8_t)f.service, index, value, ble->info.phone_address});
        if(!delivered) continue;
        std::string report = {(char)1, (char)index};
        Frame answer{kSourceService, kResponse, kServiceUpdate, f.service, true, report};
        if(ble->tx_done) {
            send_later(ble, answer, kAnswerMs);
        } else {
            ble->held_reports.push_back(frame_bytes(answer));
        }
    }
}

void receive_system(Ble* ble, const Frame& f) {
    if(f.type != kRequest || f.command < kInit || f.command > kSetName || f.command == kSetStatus) {
        ble->info.ignored_frames++;
        return;
    }
    ble->info.requests[f.command]++;
    Frame answer{kSourceSystem, kResponse, f.command, 0, true, "", f.tag};
    uint32_t delay = kAnswerMs;
    switch(f.command) {
    case kInit:
        if(ble->info.status < kReady) ble->info.status = kReady;
        delay = kInitMs;
        break;
    case kEnable:
        if(ble->info.status < kAdvertising) ble->info.status = kAdvertising;
        answer.data = std::string(1, (char)ble->info.status);
        coproc_sim_log(ble->sim, "ble: advertising as \"%s\"", ble->info.device_name.c_str());
        break;
    case kDisable:
        ble->info.phone_connected = false;
        ble->info.phone_bonded = false;
        ble->info.status = kReady;
        break;
    case kGetStatus:
        if(ble->fail_status_queries > 0) {
            ble->fail_status_queries--;
            answer.result = false;
        } else {
            answer.data = status_data(ble);
        }
        break;
    case kForget:
        ble->info.bonds.clear();
        ble->info.phone_bonded = false;
        save_bonds(ble);
        break;
    case kSetName: {
        size_t end = f.data.find('\0');
        if(end == std::string::npos || end > kNameMax) {
            answer.result = false;
        } else {
            ble->info.device_name = f.data.substr(0, end);
        }
        break;
    }
    }
    send_later(ble, answer, delay);
}

void receive(void* service, const uint8_t* data, size_t size) {
    Ble* ble = static_cast<Ble*>(service);
    uint32_t data_size = 0;
    if(size >= kHeader) memcpy(&data_size, data + 8, 4);
    if(size < kHeader || size > kMaxMessage || data_size != size - kHeader || ble->muted) {
        ble->info.ignored_frames++;
        coproc_sim_log(ble->sim, "ble: message of %zu bytes ignored", size);
        return;
    }
    Frame f{data[0], data[1], data[2], (uint16_t)(data[4] | (data[5] << 8)), data[6] != 0,
        std::string((const char*)data + kHeader, data_size), data[3]};
    if(f.source == kSourceSystem) {
        receive_system(ble, f);
    } else if(f.source == kSourceService) {
        receive_service(ble, f);
    } else {
        ble->info.ignored_frames++;
    }
}

void reset(void* service) {
    Ble* ble = static_cast<Ble*>(service);
    std::vector<std::string> bonds = ble->info.bonds;
    ble->info = CoprocSimBleInfo();
    ble->info.bonds = bonds;
    ble->held_reports.clear();
    ble->later.clear();
}

bool unescape(const std::string& in, std::string* out) {
    std::vector<char> bytes(in.size() + 1);
    size_t length = 0;
    if(!coproc_sim_unescape(in.c_str(), bytes.data(), &length)) return false;
    out->append(bytes.data(), length);
    return true;
}

struct Target {
    const char* name;
    uint8_t service;
    uint8_t characteristic;
};

const Target kTargets[] = {{"uart_rx", 2, 0}, {"uart_cnt", 2, 2}, {"hm10_rx", 3, 0}, {"battery_level", 1, 0}};

/* The phone writes value to a characteristic: one Update frame per write, as many writes as the
 * characteristic's size needs. */
void phone_write(Ble* ble, uint8_t service, uint8_t characteristic, const std::string& value) {
    size_t chunk = kValueSizes[service][characteristic];
    size_t at = 0;
    do {
        std::string part = value.substr(at, chunk);
        std::string pack = {(char)1, (char)characteristic, (char)part.size()};
        send(ble, Frame{kSourceService, kRequest, kServiceUpdate, service, true, pack + part});
        at += chunk;
    } while(at < value.size());
}

void status(Ble* ble, CoprocSimReply* reply) {
    static const char* const kNames[] = {"reset", "initialization", "disabled", "advertising", "connectable", "connected", "error"};
    const CoprocSimBleInfo& i = ble->info;
    coproc_sim_reply(reply, "radio: %s%s, name \"%s\"\n", i.status < 7 ? kNames[i.status] : "?", ble->muted ? " (muted)" : "",
        i.device_name.c_str());
    if(i.phone_connected) {
        coproc_sim_reply(reply, "phone: %s %s\n", i.phone_address.c_str(), i.phone_bonded ? "bonded" : "not bonded");
    } else {
        coproc_sim_reply(reply, "phone: none\n");
    }
    coproc_sim_reply(reply, "bonds: %zu, notifications received: %zu, writes answered: %u (refused %u)\n", i.bonds.size(),
        i.notifications.size(), i.writes_answered, i.writes_refused);
}

/* What the phone connected now (or last) received on the UART's Tx, as text with escapes for
 * what is not printable. */
void received(Ble* ble, CoprocSimReply* reply, uint8_t service) {
    std::string text;
    for(const auto& n : ble->info.notifications) {
        if(n.service != service || n.characteristic != 1 || n.phone != ble->info.phone_address) continue;
        for(unsigned char c : n.value) {
            if(c == '\n' || (c >= 0x20 && c < 0x7F)) {
                text.push_back((char)c);
            } else if(c != '\r') {
                char hex[8];
                snprintf(hex, sizeof(hex), "\\x%02X", c);
                text += hex;
            }
        }
    }
    coproc_sim_reply(reply, "%s", text.c_str());
}

const char* const kUsage = "usage: ble [status] | ble connect [ADDRESS] | ble pair | ble disconnect | "
                           "ble write uart_rx|uart_cnt|hm10_rx|battery_level DATA... | ble received [uart|hm10] | "
                           "ble clear | ble txdone on|off | ble mute on|off | ble fail status [N]";

bool usage(CoprocSimReply* reply) {
    coproc_sim_reply(reply, "%s", kUsage);
    return false;
}

/* "on" or "off" as the command's only argument into the flag. */
bool on_off(int argc, const char* const* argv, bool* flag) {
    if(argc != 3 || (strcmp(argv[2], "on") != 0 && strcmp(argv[2], "off") != 0)) return false;
    *flag = strcmp(argv[2], "on") == 0;
    return true;
}

bool control_status(Ble* ble, int, const char* const*, CoprocSimReply* reply) {
    status(ble, reply);
    return true;
}

bool control_connect(Ble* ble, int argc, const char* const* argv, CoprocSimReply* reply) {
    CoprocSimBleInfo& i = ble->info;
    std::string address = argc == 3 ? argv[2] : "5A:0B:0C:0D:0E:0F";
    if(!valid_address(address)) {
        coproc_sim_reply(reply, "an address is six hexadecimal pairs: AA:BB:CC:DD:EE:FF");
        return false;
    }
    if(i.phone_connected || i.status != kAdvertising) {
        coproc_sim_reply(reply, "%s", i.phone_connected ? "a phone is connected already" : "the device is not advertising");
        return false;
    }
    i.phone_connected = true;
    i.phone_address = address;
    i.phone_bonded = is_bonded(ble, address);
    i.status = kConnected;
    notify_status(ble);
    coproc_sim_reply(reply, "phone %s connected (%s)", address.c_str(), i.phone_bonded ? "bonded" : "not bonded");
    return true;
}

bool control_pair(Ble* ble, int, const char* const*, CoprocSimReply* reply) {
    CoprocSimBleInfo& i = ble->info;
    if(!i.phone_connected) {
        coproc_sim_reply(reply, "no phone connected");
        return false;
    }
    if(!is_bonded(ble, i.phone_address)) i.bonds.push_back(i.phone_address);
    i.phone_bonded = true;
    save_bonds(ble);
    notify_status(ble);
    coproc_sim_reply(reply, "phone %s paired and bonded", i.phone_address.c_str());
    return true;
}

bool control_disconnect(Ble* ble, int, const char* const*, CoprocSimReply* reply) {
    CoprocSimBleInfo& i = ble->info;
    if(!i.phone_connected) {
        coproc_sim_reply(reply, "no phone connected");
        return false;
    }
    i.phone_connected = false;
    i.phone_bonded = false;
    i.status = kAdvertising;
    notify_status(ble);
    coproc_sim_reply(reply, "phone %s disconnected", i.phone_address.c_str());
    return true;
}

bool control_write(Ble* ble, int argc, const char* const* argv, CoprocSimReply* reply) {
    const Target* target = nullptr;
    for(const Target& t : kTargets) {
        if(strcmp(argv[2], t.name) == 0) target = &t;
    }
    if(!target) return usage(reply);
    if(!ble->info.phone_connected) {
        coproc_sim_reply(reply, "no phone connected");
        return false;
    }
    std::string text;
    for(int a = 3; a < argc; a++) text += std::string(a > 3 ? " " : "") + argv[a];
    std::string value;
    if(strcmp(target->name, "uart_cnt") == 0) {
        char* end = nullptr;
        unsigned long n = strtoul(text.c_str(), &end, 10);
        if(*end || n > 0xFFFFFFFFul) {
            coproc_sim_reply(reply, "uart_cnt takes a number");
            return false;
        }
        uint32_t v = (uint32_t)n;
        value.assign((const char*)&v, 4);
    } else if(!unescape(text, &value)) {
        coproc_sim_reply(reply, "DATA is text with \\r \\n \\t \\s \\\\ \\xHH escapes");
        return false;
    }
    phone_write(ble, target->service, target->characteristic, value);
    coproc_sim_reply(reply, "phone wrote %zu bytes to %s", value.size(), target->name);
    return true;
}

bool control_received(Ble* ble, int argc, const char* const* argv, CoprocSimReply* reply) {
    bool hm10 = argc == 3 && strcmp(argv[2], "hm10") == 0;
    if(argc == 3 && !hm10 && strcmp(argv[2], "uart") != 0) return usage(reply);
    received(ble, reply, hm10 ? 3 : 2);
    return true;
}

bool control_clear(Ble* ble, int, const char* const*, CoprocSimReply* reply) {
    ble->info.notifications.clear();
    coproc_sim_reply(reply, "notifications cleared");
    return true;
}

bool control_txdone(Ble* ble, int argc, const char* const* argv, CoprocSimReply* reply) {
    if(!on_off(argc, argv, &ble->tx_done)) return usage(reply);
    size_t released = 0;
    if(ble->tx_done) {
        for(const std::string& report : ble->held_reports) {
            if(coproc_sim_send(ble->sim, kChannel, report.data(), report.size())) released++;
        }
        ble->held_reports.clear();
    }
    coproc_sim_reply(reply, "notifications %s reported delivered", ble->tx_done ? "are" : "are not");
    if(released > 0) coproc_sim_reply(reply, " (%zu held reports sent)", released);
    return true;
}

bool control_mute(Ble* ble, int argc, const char* const* argv, CoprocSimReply* reply) {
    if(!on_off(argc, argv, &ble->muted)) return usage(reply);
    coproc_sim_reply(reply, "Bluetooth LE frames %s", ble->muted ? "go unanswered" : "are answered");
    return true;
}

bool control_fail(Ble* ble, int argc, const char* const* argv, CoprocSimReply* reply) {
    if(strcmp(argv[2], "status") != 0) return usage(reply);
    int n = argc == 4 ? atoi(argv[3]) : 1;
    if(n < 1 || n > 1000) {
        coproc_sim_reply(reply, "usage: ble fail status [N] (1..1000)");
        return false;
    }
    ble->fail_status_queries = n;
    coproc_sim_reply(reply, "the next %d status queries fail", n);
    return true;
}

/* A command word of "ble", the argument counts it takes (the word "ble" counted) and what it does;
 * any other count gets the usage. */
struct ControlWord {
    const char* word;
    int min_argc;
    int max_argc;
    bool (*run)(Ble* ble, int argc, const char* const* argv, CoprocSimReply* reply);
};

constexpr int kAnyArgc = INT_MAX;

const ControlWord kControlWords[] = {
    {"status", 1, 2, control_status},
    {"connect", 2, 3, control_connect},
    {"pair", 2, 2, control_pair},
    {"disconnect", 2, 2, control_disconnect},
    {"write", 4, kAnyArgc, control_write},
    {"received", 2, 3, control_received},
    {"clear", 2, 2, control_clear},
    {"txdone", 2, kAnyArgc, control_txdone},
    {"mute", 2, kAnyArgc, control_mute},
    {"fail", 3, 4, control_fail},
};

bool control(void* service, int argc, const char* const* argv, CoprocSimReply* reply) {
    const char* verb = argc > 1 ? argv[1] : "status";
    for(const ControlWord& w : kControlWords) {
        if(strcmp(verb, w.word) != 0) continue;
        if(argc < w.min_argc || argc > w.max_argc) break;
        return w.run(static_cast<Ble*>(service), argc, argv, reply);
    }
    return usage(reply);
}

const char* const kWords[] = {"ble", nullptr};

const CoprocSimServiceDescriptor kDescriptor = {
    "ble",
    kChannel,
    kWords,
    "ble                 the radio's state, the phone and its bond\n"
    "ble connect [ADDRESS], ble pair, ble disconnect\n"
    "                    a phone connects (while advertising), pairs and bonds, goes away\n"
    "ble write uart_rx|uart_cnt|hm10_rx|battery_level DATA...\n"
    "                    the phone writes a characteristic (text with \\r \\n \\s \\xHH escapes; uart_cnt a number)\n"
    "ble received [uart|hm10], ble clear\n"
    "                    what the phone connected now (or last) received on the UART's Tx;\n"
    "                    forget what every phone received\n"
    "ble txdone on|off   notifications are reported delivered, or the reports are held\n"
    "                    until txdone on\n"
    "ble mute on|off     the radio stops (or resumes) answering\n"
    "ble fail status [N] the next N status queries fail\n",
    reset,
    nullptr,
    receive,
    control,
    coproc_sim_delete_service<Ble>,
};

} // namespace

bool coproc_sim_ble_get(CoprocSim* sim, CoprocSimBleInfo* out) {
    Ble* ble = static_cast<Ble*>(coproc_sim_get_service(sim, kDescriptor.name));
    if(!ble) return false;
    *out = ble->info;
    return true;
}

extern "C" void coproc_sim_ble_add(CoprocSim* sim) {
    Ble* ble = new Ble();
    ble->sim = sim;
    load_bonds(ble);
    coproc_sim_add_service(sim, &kDescriptor, ble);
}
