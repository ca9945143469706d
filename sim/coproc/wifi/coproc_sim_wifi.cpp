/*
 * Simulates a radio through two services that share one Wifi object, one for control requests and
 * one for Ethernet frames. A control request changes the state at once and prepares its answer in
 * a shared buffer; a timer sends it later, and until then further requests are ignored. Console
 * commands edit and save the list of access points, and taking away the joined one starts a retry
 * timer that ends in a rejoin or a disconnect. The joined network is remembered by name and looked
 * up when needed, because the list can change under it.
 */
#include "coproc_sim_wifi.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kControlChannel = 1;
constexpr uint8_t kDataChannel = 2;
// Type, SSID field, pass-phrase field and security: 1 + 34 + 64 + 1 = 100.
constexpr size_t kRequestSize = 100;
constexpr size_t kResponseSize = 1016;
// The SSID field starts at byte 1, so its last byte is 1 + 33 = 34.
constexpr size_t kRequestTagOffset = 34;
constexpr size_t kResponseTagOffset = 2;
constexpr size_t kSsidField = 34;
constexpr size_t kPassphraseField = 64;
constexpr size_t kMaxSsid = 32;
constexpr size_t kScanEntries = 28;
// The 34-byte SSID field, then one byte of security and one of signal.
constexpr size_t kScanEntrySize = 36;
// Follows the entries: 4 + 28 * 36 = 1012.
constexpr size_t kScanCountOffset = 1012;

// Also the indexes of CoprocSimWifiInfo::requests, which has five places; a new type needs a
// larger array and a new upper bound in receive_control().
constexpr uint8_t kInit = 0, kScan = 1, kConnect = 2, kDisconnect = 3, kBackendInfo = 4;
constexpr uint8_t kOk = 0, kAlreadyConnected = 3, kAlreadyDisconnected = 4, kScanNotPossible = 5, kNotFound = 6,
                  kAuthFailed = 7;
constexpr uint8_t kBackendDown = 0, kBackendUp = 1, kBackendLost = 2;

constexpr uint32_t kInitMs = 20;
constexpr uint32_t kScanMs = 300;
constexpr uint32_t kJoinMs = 200;
constexpr uint32_t kLeaveMs = 50;
/* Its own reconnection after a loss: one try a second for ten seconds. */
constexpr uint32_t kRetryMs = 1000;
constexpr int kRetries = 10;

constexpr size_t kEthHeader = 14;
constexpr uint8_t kLeaseRequest = 1, kLeaseGrant = 2;

// The position is the value sent in a scan, and the word is what the file and the console use, so
// the order must not change.
const char* const kSecurity[] = {
    "open", "wpa", "wpa2", "wep", "wpa_wpa2_mixed", "wpa3", "wpa3_transition", "unsupported"};
constexpr uint8_t kSecurityOpen = 0;
constexpr uint8_t kSecurityCount = sizeof(kSecurity) / sizeof(kSecurity[0]);

// The defaults are what a console "wifi ap" gives when it names no signal or channel. The BSSID is
// not saved but derived again from the name.
struct AccessPoint {
    std::string ssid;
    uint8_t security = kSecurityOpen;
    std::string passphrase;
    int rssi = -50;
    uint16_t channel = 6;
    bool up = true;
    bool dhcp = true;
    uint8_t bssid[6] = {};
};

// A timer field is nonzero while that timer is pending. "lost" has a meaning only while
// info.connected is true: the network is still counted as joined during the retries.
struct Wifi {
    CoprocSim* sim = nullptr;
    std::vector<AccessPoint> aps;
    bool muted = false;
    /* The answer being prepared: one request at a time, as the radio serves them. */
    uint32_t answer_timer = 0;
    uint8_t answer[kResponseSize] = {};
    uint32_t retry_timer = 0;
    int retries_left = 0;
    bool lost = false;
    CoprocSimWifiInfo info = {};
};

// A 32-bit FNV-1a hash of the SSID, so a name keeps its address across restarts. The first byte,
// 0x02, marks a locally administered unicast address. A hash of 0x11223344 gives
// 02:5A:44:33:22:11.
void make_bssid(AccessPoint* ap) {
    uint32_t h = 2166136261u;
    for(unsigned char c : ap->ssid) h = (h ^ c) * 16777619u;
    ap->bssid[0] = 0x02;
    ap->bssid[1] = 0x5A;
    for(int i = 2; i < 6; i++) ap->bssid[i] = (uint8_t)(h >> (8 * (i - 2)));
}

// The pointer goes into the vector, so adding or erasing an access point can invalidate it. Names
// are unique there: load() skips repeats and add_ap() overwrites.
AccessPoint* find(Wifi* wifi, const std::string& ssid) {
    for(AccessPoint& ap : wifi->aps) {
        if(ap.ssid == ssid) return &ap;
    }
    return nullptr;
}

// Empty when there is no state folder; load() and save() then do nothing.
std::string aps_path(Wifi* wifi) {
    const char* dir = coproc_sim_state_dir(wifi->sim);
    return dir ? std::string(dir) + "/wifi_aps.txt" : "";
}

/* The world's access points, one a line: ssid, security, rssi, channel, up, dhcp, pass-phrase
 * (the rest of the line), tab-separated. */
void save(Wifi* wifi) {
    std::string path = aps_path(wifi);
    if(path.empty()) return;
    // The whole file is rewritten from memory, so lines that load() skipped and comments added by
    // hand disappear.
    std::ofstream out(path, std::ios::trunc);
    out << "# Access points in range of the simulated co-processor; change them with ctl wifi.\n";
    for(const AccessPoint& ap : wifi->aps) {
        out << ap.ssid << '\t' << kSecurity[ap.security] << '\t' << ap.rssi << '\t' << ap.channel << '\t' << (ap.up ? 1 : 0)
            << '\t' << (ap.dhcp ? 1 : 0) << '\t' << ap.passphrase << '\n';
    }
    out.close();
    chmod(path.c_str(), 0600);
}

bool parse_security(const std::string& word, uint8_t* out) {
    for(uint8_t i = 0; i < kSecurityCount; i++) {
        if(word == kSecurity[i]) {
            *out = i;
            return true;
        }
    }
    return false;
}

// The whole text must be a number in range: "-60" passes, "-60dBm" fails on the rest. strtol
// returns 0 for empty text and sets errno only on overflow, hence the separate test and the
// clearing beforehand.
bool parse_int(const std::string& text, long min, long max, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text.c_str(), &end, 10);
    if(text.empty() || *end || errno || v < min || v > max) return false;
    *out = v;
    return true;
}

// A malformed line is skipped without stopping the rest, and the first of two lines with the same
// SSID wins.
void load(Wifi* wifi) {
    std::string path = aps_path(wifi);
    if(path.empty()) return;
    std::ifstream in(path);
    std::string line;
    while(std::getline(in, line)) {
        if(line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        size_t at = 0;
        // Cuts at the first six tabs only; "at" then points at the pass-phrase, which may itself
        // hold tabs. An open network's line still needs the sixth tab, with nothing after it.
        while(f.size() < 6) {
            size_t tab = line.find('\t', at);
            if(tab == std::string::npos) break;
            f.push_back(line.substr(at, tab - at));
            at = tab + 1;
        }
        if(f.size() != 6) continue;
        AccessPoint ap;
        long rssi = 0, channel = 0;
        ap.ssid = f[0];
        ap.passphrase = line.substr(at);
        // scan() and connect() rely on these limits: a name of 32 bytes at most fits the 34-byte
        // field, and a pass-phrase of 63 at most fits its own.
        if(ap.ssid.empty() || ap.ssid.size() > kMaxSsid || ap.passphrase.size() >= kPassphraseField ||
           !parse_security(f[1], &ap.security) || !parse_int(f[2], -127, 0, &rssi) || !parse_int(f[3], 1, 196, &channel)) {
            continue;
        }
        ap.rssi = (int)rssi;
        ap.channel = (uint16_t)channel;
        ap.up = f[4] == "1";
        ap.dhcp = f[5] == "1";
        make_bssid(&ap);
        if(!find(wifi, ap.ssid)) wifi->aps.push_back(ap);
    }
}

void send_response(Wifi* wifi, const uint8_t* response) {
    if(!coproc_sim_send(wifi->sim, kControlChannel, response, kResponseSize)) {
        coproc_sim_log(wifi->sim, "wifi: response type %u not sent (channel closed)", response[0]);
    }
}

// Expects a zeroed buffer. State is at 4, BSSID at 5 to 10, signal at 12 to 15 and channel at 16
// to 17, both in the host's byte order; without an access point these stay zero.
void fill_backend_info(uint8_t* r, uint8_t state, const AccessPoint* ap) {
    r[0] = kBackendInfo;
    r[4] = state;
    if(ap) {
        memcpy(r + 5, ap->bssid, 6);
        int32_t rssi = ap->rssi;
        uint16_t channel = ap->channel;
        memcpy(r + 12, &rssi, sizeof(rssi));
        memcpy(r + 16, &channel, sizeof(channel));
    }
}

void send_backend_info(Wifi* wifi, uint8_t state, const AccessPoint* ap) {
    /* A muted radio reports nothing, its link included. */
    if(wifi->muted) return;
    // Uses a buffer of its own, because wifi->answer may hold an answer still waiting for its
    // timer.
    uint8_t r[kResponseSize] = {};
    fill_backend_info(r, state, ap);
    send_response(wifi, r);
}

// May be called with no retry pending; the zero timer shows that there is nothing to cancel.
void stop_retries(Wifi* wifi) {
    if(wifi->retry_timer) coproc_sim_cancel(wifi->sim, wifi->retry_timer);
    wifi->retry_timer = 0;
    wifi->lost = false;
}

void set_disconnected(Wifi* wifi) {
    stop_retries(wifi);
    wifi->info.connected = false;
    wifi->info.ssid[0] = 0;
}

void on_answer(void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    // Cleared before sending, so the radio accepts the next request from here on.
    wifi->answer_timer = 0;
    uint8_t r[kResponseSize];
    // The copy keeps the type and status tested below intact even if a new request refills
    // wifi->answer during the send. Muting does not hold back an answer already prepared; it only
    // suppresses the link report after it.
    memcpy(r, wifi->answer, sizeof(r));
    send_response(wifi, r);
    /* A join is followed by the link report with the access point's details. */
    if(r[0] == kConnect && r[1] == kOk) send_backend_info(wifi, kBackendUp, find(wifi, wifi->info.ssid));
}

void answer_later(Wifi* wifi, uint32_t ms) {
    wifi->answer_timer = coproc_sim_after(wifi->sim, ms, on_answer, wifi);
}

// Refused while a lost network is being retried too, since info.connected is still set then.
void scan(Wifi* wifi, uint8_t* r) {
    if(wifi->info.connected) {
        r[1] = kScanNotPossible;
        return;
    }
    std::vector<const AccessPoint*> seen;
    for(const AccessPoint& ap : wifi->aps) {
        if(ap.up) seen.push_back(&ap);
    }
    // Strongest first, so the cut to 28 entries drops the weakest; equal signals keep the list's
    // order.
    std::stable_sort(seen.begin(), seen.end(), [](const AccessPoint* a, const AccessPoint* b) { return a->rssi > b->rssi; });
    size_t n = std::min(seen.size(), kScanEntries);
    for(size_t i = 0; i < n; i++) {
        // Entry 2, for example, starts at 4 + 2 * 36 = 76.
        uint8_t* e = r + 4 + i * kScanEntrySize;
        // No terminator is copied: the buffer was zeroed, and a 32-byte name leaves a zero after
        // it.
        memcpy(e, seen[i]->ssid.data(), seen[i]->ssid.size());
        e[kSsidField] = seen[i]->security;
        // One signed byte: -50 is sent as 0xCE.
        e[kSsidField + 1] = (uint8_t)(int8_t)seen[i]->rssi;
    }
    r[kScanCountOffset] = (uint8_t)n;
}

// Decides the result at once and sets only the status byte; the delay before the firmware hears of
// it comes from the caller.
void connect(Wifi* wifi, const uint8_t* request, uint8_t* r) {
    // One byte longer than the field, so the string ends even if the field is full. The field's
    // last byte is the tag; the zero that follows a name of up to 32 bytes keeps it out of the
    // string.
    char ssid[kSsidField + 1] = {};
    char passphrase[kPassphraseField + 1] = {};
    memcpy(ssid, request + 1, kSsidField);
    memcpy(passphrase, request + 1 + kSsidField, kPassphraseField);
    uint8_t security = request[kRequestSize - 1];
    // Recorded before any check, so a refused join shows up here as well.
    snprintf(wifi->info.last_passphrase, sizeof(wifi->info.last_passphrase), "%s", passphrase);
    if(wifi->info.connected) {
        r[1] = kAlreadyConnected;
        return;
    }
    AccessPoint* ap = find(wifi, ssid);
    if(!ap || !ap->up || strlen(ssid) > kMaxSsid) {
        r[1] = kNotFound;
        coproc_sim_log(wifi->sim, "wifi: join \"%s\": no such network in range", ssid);
        return;
    }
    // An open network ignores both the security and the pass-phrase sent. A secured one wants the
    // right pass-phrase and any security but open; the kinds are not compared, so a wpa2 network
    // accepts a request that says wpa3.
    if(ap->security != kSecurityOpen && (security == kSecurityOpen || ap->passphrase != passphrase)) {
        r[1] = kAuthFailed;
        coproc_sim_log(wifi->sim, "wifi: join \"%s\": authentication failed", ssid);
        return;
    }
    // Visible through coproc_sim_wifi_get() at once, before the answer goes out.
    wifi->info.connected = true;
    snprintf(wifi->info.ssid, sizeof(wifi->info.ssid), "%s", ap->ssid.c_str());
    coproc_sim_log(wifi->sim, "wifi: joined \"%s\"", ap->ssid.c_str());
}

void receive_control(void* service, const uint8_t* data, size_t size) {
    Wifi* wifi = static_cast<Wifi*>(service);
    // The size test comes first, so the type byte is read only when it exists. The pending timer
    // guards wifi->answer, which a second request would overwrite.
    if(size != kRequestSize || data[0] > kBackendInfo || wifi->muted || wifi->answer_timer) {
        wifi->info.ignored_requests++;
        coproc_sim_log(wifi->sim, "wifi: request of %zu bytes (type %u) ignored", size, size ? data[0] : 0);
        return;
    }
    uint8_t type = data[0];
    wifi->info.requests[type]++;
    uint8_t* r = wifi->answer;
    // The branches rely on these zeros: kOk is 0, so a success sets no status, and unused fields
    // need no clearing.
    memset(r, 0, kResponseSize);
    r[0] = type;
    /* The request's tag, the last byte of its SSID field, echoed (what it says unasked has 0). */
    r[kResponseTagOffset] = data[kRequestTagOffset];
    uint32_t delay = kInitMs;
    switch(type) {
    case kInit: {
        // Does not touch the link: a network joined before stays joined.
        wifi->info.initialised = true;
        const char* mac = coproc_sim_property(wifi->sim, "sl_wifi_mac");
        unsigned b[6] = {};
        // Taken only if all six parts parse; otherwise the address in the answer stays zero.
        if(mac && sscanf(mac, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) == 6) {
            for(int i = 0; i < 6; i++) r[4 + i] = (uint8_t)b[i];
        }
        break;
    }
    case kScan:
        scan(wifi, r);
        delay = kScanMs;
        break;
    case kConnect:
        connect(wifi, data, r);
        delay = kJoinMs;
        break;
    case kDisconnect:
        if(!wifi->info.connected) {
            r[1] = kAlreadyDisconnected;
        } else {
            // Logged first, because set_disconnected() clears the name. Leaving during a retry
            // also cancels that timer.
            coproc_sim_log(wifi->sim, "wifi: left \"%s\"", wifi->info.ssid);
            set_disconnected(wifi);
        }
        delay = kLeaveMs;
        break;
    case kBackendInfo:
        /* Asked for its link: the report it would send unasked. */
        fill_backend_info(r, !wifi->info.connected ? kBackendDown : wifi->lost ? kBackendLost : kBackendUp,
            wifi->info.connected ? find(wifi, wifi->info.ssid) : nullptr);
        break;
    }
    answer_later(wifi, delay);
}

// With ten retries the tries come 1 to 10 seconds after the loss; the tenth failure brings the
// counter to 0 and ends the join.
void on_retry(void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    // This timer has fired, so its number is dropped before stop_retries() could try to cancel it.
    wifi->retry_timer = 0;
    // Found by name, so an access point removed and added again within the window is rejoined.
    AccessPoint* ap = find(wifi, wifi->info.ssid);
    if(ap && ap->up) {
        wifi->lost = false;
        coproc_sim_log(wifi->sim, "wifi: rejoined \"%s\"", ap->ssid.c_str());
        send_backend_info(wifi, kBackendUp, ap);
        return;
    }
    if(--wifi->retries_left > 0) {
        wifi->retry_timer = coproc_sim_after(wifi->sim, kRetryMs, on_retry, wifi);
        return;
    }
    coproc_sim_log(wifi->sim, "wifi: gave up on \"%s\"", wifi->info.ssid);
    set_disconnected(wifi);
    send_backend_info(wifi, kBackendDown, nullptr);
}

/* The network joined went out of range. */
void lose(Wifi* wifi, AccessPoint* ap) {
    // The test of "lost" keeps a second "down" or "remove" from starting another timer and
    // refilling the retries.
    if(!wifi->info.connected || wifi->lost || ap->ssid != wifi->info.ssid) return;
    wifi->lost = true;
    wifi->retries_left = kRetries;
    coproc_sim_log(wifi->sim, "wifi: lost \"%s\", trying to rejoin", ap->ssid.c_str());
    send_backend_info(wifi, kBackendLost, ap);
    wifi->retry_timer = coproc_sim_after(wifi->sim, kRetryMs, on_retry, wifi);
}

// Each frame is counted before it is examined; only a well-formed lease request goes further.
void receive_data(void* service, const uint8_t* data, size_t size) {
    Wifi* wifi = static_cast<Wifi*>(service);
    wifi->info.frames_received++;
    wifi->info.last_frame_size = (uint32_t)size;
    wifi->info.last_frame_first_byte = size ? data[0] : 0;
    // The shortest lease request is 14 + 4 + 1 = 19 bytes: header, "TVLS" and operation. The size
    // is tested first, so the later reads stay inside the frame.
    if(size < kEthHeader + 5 || data[12] != (COPROC_SIM_WIFI_LEASE_ETHERTYPE >> 8) ||
       data[13] != (COPROC_SIM_WIFI_LEASE_ETHERTYPE & 0xFF) || memcmp(data + kEthHeader, "TVLS", 4) != 0 ||
       data[kEthHeader + 4] != kLeaseRequest) {
        return;
    }
    // A lost network grants nothing until it is rejoined, though it still counts as connected.
    AccessPoint* ap = wifi->info.connected && !wifi->lost ? find(wifi, wifi->info.ssid) : nullptr;
    if(!ap || !ap->dhcp) {
        coproc_sim_log(wifi->sim, "wifi: address request unanswered");
        return;
    }
    uint8_t grant[kEthHeader + 5 + 12] = {};
    // The requester's source address becomes the destination, and the access point's BSSID the
    // source.
    memcpy(grant, data + 6, 6);
    memcpy(grant + 6, ap->bssid, 6);
    grant[12] = COPROC_SIM_WIFI_LEASE_ETHERTYPE >> 8;
    grant[13] = COPROC_SIM_WIFI_LEASE_ETHERTYPE & 0xFF;
    memcpy(grant + kEthHeader, "TVLS", 4);
    grant[kEthHeader + 4] = kLeaseGrant;
    /* Every network hands out the same loopback lease: the host's sockets are what the firmware
     * really uses, so the address is only shown, never a place traffic goes. */
    const uint8_t lease[12] = {127, 0, 42, 2, 255, 255, 255, 0, 127, 0, 42, 1};
    memcpy(grant + kEthHeader + 5, lease, sizeof(lease));
    // Counts only grants that the channel took.
    if(coproc_sim_send(wifi->sim, kDataChannel, grant, sizeof(grant))) wifi->info.leases_granted++;
}

// Clears the link and the timer numbers, but leaves the access points, muting, counters and last
// pass-phrase as they were.
void reset(void* service) {
    Wifi* wifi = static_cast<Wifi*>(service);
    /* Timers are gone with the restart. */
    wifi->answer_timer = 0;
    wifi->retry_timer = 0;
    wifi->lost = false;
    wifi->info.initialised = false;
    wifi->info.connected = false;
    wifi->info.ssid[0] = 0;
}

void status(Wifi* wifi, CoprocSimReply* reply) {
    const CoprocSimWifiInfo& i = wifi->info;
    coproc_sim_reply(reply, "radio: %s%s\n", i.initialised ? "on" : "off", wifi->muted ? " (muted)" : "");
    if(i.connected) {
        coproc_sim_reply(reply, "joined: %s%s\n", i.ssid, wifi->lost ? " (lost, rejoining)" : "");
    } else {
        coproc_sim_reply(reply, "joined: none\n");
    }
    if(wifi->aps.empty()) coproc_sim_reply(reply, "no access points (add one: wifi ap SSID SECURITY [PASSPHRASE])\n");
    for(const AccessPoint& ap : wifi->aps) {
        /* The pass-phrase is a secret of the world's network: never echoed. */
        coproc_sim_reply(reply, "ap %s %s rssi %d channel %u %s dhcp %s%s\n", ap.ssid.c_str(), kSecurity[ap.security], ap.rssi,
            ap.channel, ap.up ? "up" : "down", ap.dhcp ? "on" : "off", ap.passphrase.empty() ? "" : " (pass-phrase set)");
    }
}

const char* const kUsage = "usage: wifi [status] | wifi ap SSID SECURITY [PASSPHRASE] [rssi DBM] [channel N] | "
                           "wifi remove|up|down SSID | wifi dhcp SSID on|off | wifi rssi SSID DBM | wifi mute on|off";

// Checks everything before touching the list, so a rejected command leaves it unchanged. The SSID
// is argv[2] and the security argv[3].
bool add_ap(Wifi* wifi, int argc, const char* const* argv, CoprocSimReply* reply) {
    AccessPoint ap;
    ap.ssid = argv[2];
    if(ap.ssid.size() > kMaxSsid || !parse_security(argv[3], &ap.security)) {
        coproc_sim_reply(reply, "usage: wifi ap SSID (at most 32 bytes) open|wpa|wpa2|wep|wpa_wpa2_mixed|wpa3|wpa3_transition|"
                                "unsupported [PASSPHRASE] [rssi DBM] [channel N]");
        return false;
    }
    int at = 4;
    // Only a secured network takes a pass-phrase word; for an open one, the next word must already
    // be an option.
    if(ap.security != kSecurityOpen) {
        if(argc <= at || strlen(argv[at]) < 8 || strlen(argv[at]) >= kPassphraseField) {
            coproc_sim_reply(reply, "a secured network needs a pass-phrase of 8 to 63 characters");
            return false;
        }
        ap.passphrase = argv[at++];
    }
    // Options are read in pairs. "wifi ap home wpa2 password1 rssi -60" has 7 words and goes from
    // 5 to 7; a lone or unknown word stops the loop early and gives the usage text.
    for(; at + 1 < argc; at += 2) {
        long v = 0;
        if(strcmp(argv[at], "rssi") == 0 && parse_int(argv[at + 1], -127, 0, &v)) {
            ap.rssi = (int)v;
        } else if(strcmp(argv[at], "channel") == 0 && parse_int(argv[at + 1], 1, 196, &v)) {
            ap.channel = (uint16_t)v;
        } else {
            break;
        }
    }
    if(at != argc) {
        coproc_sim_reply(reply, "%s", kUsage);
        return false;
    }
    make_bssid(&ap);
    AccessPoint* old = find(wifi, ap.ssid);
    // Replaces the whole entry, so signal, channel, up and dhcp return to their defaults unless
    // given again. A network already joined stays joined.
    if(old) {
        *old = ap;
    } else {
        wifi->aps.push_back(ap);
    }
    save(wifi);
    coproc_sim_reply(reply, "access point %s (%s) in range", ap.ssid.c_str(), kSecurity[ap.security]);
    return true;
}

// Commands that change an access point fall through to the save at the end; muting returns
// earlier, so it is not kept in the file.
bool control(void* service, int argc, const char* const* argv, CoprocSimReply* reply) {
    Wifi* wifi = static_cast<Wifi*>(service);
    std::string verb = argc > 1 ? argv[1] : "status";
    if(verb == "status" && argc <= 2) {
        status(wifi, reply);
        return true;
    }
    if(verb == "ap" && argc >= 4) return add_ap(wifi, argc, argv, reply);
    if(verb == "mute" && argc == 3 && (strcmp(argv[2], "on") == 0 || strcmp(argv[2], "off") == 0)) {
        wifi->muted = strcmp(argv[2], "on") == 0;
        coproc_sim_reply(reply, "Wi-Fi requests %s", wifi->muted ? "go unanswered, the link goes unreported" : "are answered");
        return true;
    }
    AccessPoint* ap = argc >= 3 ? find(wifi, argv[2]) : nullptr;
    // Past this test "ap" is not null for the five verbs that use it, since their branches below
    // require at least three words.
    if(argc >= 3 && !ap && (verb == "remove" || verb == "up" || verb == "down" || verb == "dhcp" || verb == "rssi")) {
        coproc_sim_reply(reply, "no access point %s", argv[2]);
        return false;
    }
    long v = 0;
    if((verb == "remove" || verb == "down") && argc == 3) {
        // Copied because erasing destroys the entry or moves another into its place, and the reply
        // still needs the name.
        std::string ssid = ap->ssid;
        ap->up = false;
        // Must come before the erase: the loss report reads the BSSID, signal and channel from the
        // entry.
        lose(wifi, ap);
        if(verb == "remove") {
            wifi->aps.erase(wifi->aps.begin() + (ap - wifi->aps.data()));
        }
        coproc_sim_reply(reply, "access point %s %s", ssid.c_str(), verb == "remove" ? "removed" : "down");
    } else if(verb == "up" && argc == 3) {
        // Sends no report itself. If the network was lost, the pending retry finds it up and
        // rejoins; after the retries have run out, a new Connect is needed.
        ap->up = true;
        coproc_sim_reply(reply, "access point %s up", ap->ssid.c_str());
    } else if(verb == "dhcp" && argc == 4 && (strcmp(argv[3], "on") == 0 || strcmp(argv[3], "off") == 0)) {
        ap->dhcp = strcmp(argv[3], "on") == 0;
        coproc_sim_reply(reply, "access point %s hands out addresses: %s", ap->ssid.c_str(), argv[3]);
    } else if(verb == "rssi" && argc == 4 && parse_int(argv[3], -127, 0, &v)) {
        // The firmware sees the new signal only in the next scan or link report.
        ap->rssi = (int)v;
        coproc_sim_reply(reply, "access point %s at %ld dBm", ap->ssid.c_str(), v);
    } else {
        coproc_sim_reply(reply, "%s", kUsage);
        return false;
    }
    save(wifi);
    return true;
}

// Does nothing because both services hold the same Wifi object, and the control service's
// descriptor is the one that deletes it.
void free_data(void* service) {
    (void)service;
}

const char* const kWords[] = {"wifi", nullptr};

const CoprocSimServiceDescriptor kControlDescriptor = {
    "wifi",
    kControlChannel,
    kWords,
    "wifi                the access points in range and the radio's state\n"
    "wifi ap SSID SECURITY [PASSPHRASE] [rssi DBM] [channel N]\n"
    "                    put an access point in range (SECURITY open|wpa|wpa2|wep|wpa_wpa2_mixed|wpa3|...)\n"
    "wifi remove|up|down SSID, wifi dhcp SSID on|off, wifi rssi SSID DBM\n"
    "                    take it away, switch it off and on, its address service, its signal\n"
    "wifi mute on|off    the radio stops (or resumes) answering requests and reporting its link\n",
    reset,
    nullptr,
    receive_control,
    control,
    coproc_sim_delete_service<Wifi>,
};

// Has no reset hook either: the control service's reset() already covers the shared state.
const CoprocSimServiceDescriptor kDataDescriptor = {
    "wifi_data",
    kDataChannel,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    receive_data,
    nullptr,
    free_data,
};

} // namespace

extern "C" {

void coproc_sim_wifi_add(CoprocSim* sim) {
    Wifi* wifi = new Wifi();
    // Must be set before load(), which asks the simulator for the state folder.
    wifi->sim = sim;
    load(wifi);
    coproc_sim_add_service(sim, &kControlDescriptor, wifi);
    coproc_sim_add_service(sim, &kDataDescriptor, wifi);
}

// Gives a copy of the state at this moment, so a caller has to ask again to see later changes.
bool coproc_sim_wifi_get(CoprocSim* sim, CoprocSimWifiInfo* out) {
    Wifi* wifi = static_cast<Wifi*>(coproc_sim_get_service(sim, kControlDescriptor.name));
    if(!wifi) return false;
    *out = wifi->info;
    return true;
}

} // extern "C"
