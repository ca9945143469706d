/*
 * Simulates a co-processor at the far end of a serial link: it echoes a hash as the handshake,
 * then exchanges 1024-byte frames whose channel number picks a registered service. Incoming bytes
 * run from coproc_sim_receive through consume and process_frame to the service; answers run from
 * coproc_sim_send through queue_frame into tx_queue, which pump drains while CTS is low. The link
 * state, queues, timers and injected faults sit unlocked in CoprocSim, so calls must not overlap
 * between threads. A reset drops queues and timers and boots afresh, while identity, boot fault
 * and muted channels are kept in the state folder.
 */
#include "coproc_sim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Grows by appending, so a command handler can build its answer from several coproc_sim_reply
// calls; coproc_sim_control cuts it to the caller's buffer at the end.
struct CoprocSimReply {
    std::string text;
};

namespace {

constexpr size_t kFrameSize = 1024;
// What is left of 1024 bytes after the 3-byte header (channel, size low, size high) and the 2-byte
// check value.
constexpr size_t kFrameDataSize = 1019;
// One past the last service channel (0 to 10). The per-channel arrays have no slot for it, so a
// channel number from a frame must be tested against kChannelCount before it is used as an index.
constexpr uint8_t kMetaChannel = 11;
constexpr uint8_t kChannelCount = 11;
constexpr uint8_t kMetaChannelReady = 0;
constexpr uint8_t kMetaHeartbeat = 1;
constexpr uint32_t kHeartbeatPeriodMs = 5000;
/* The chunk the transmitter commits to the wire at once; flow control acts between chunks. */
constexpr size_t kTxChunk = 1024;

// The index is the channel number on the wire. The names are also what the fault commands accept
// and what the muted-channels file stores, so renaming one makes an existing file's entry go
// unrecognised.
const char* const kChannelNames[kChannelCount] = {
    "Input", "Wifi", "WifiData", "StatusLights", "Cli", "Ble", "CryptoBackup", "TlsCrypto", "Matter", "SlInfo", "Debug",
};

// control_status indexes this with the link state's numeric value, so the order must follow that
// enumeration.
const char* const kStateNames[] = {"booting", "in its boot loader", "waiting for the handshake", "linked"};

struct Timer {
    uint32_t id;
    uint64_t at_ns;
    CoprocSimTimerCallback callback;
    void* context;
};

struct Service {
    const CoprocSimServiceDescriptor* descriptor;
    void* instance;
};

// A message waiting for its time. Its timer carries the address of this element, which is why the
// messages live in a std::list: adding or removing others does not move it.
struct DelayedMessage {
    CoprocSim* sim;
    uint8_t channel;
    std::vector<uint8_t> data;
    uint64_t due_ns;
};

} // namespace

// The whole state of one simulated part. Configuration and faults come first and outlive a reset;
// the link, receive and transmit fields below them are put back to their start by
// coproc_sim_reset.
struct CoprocSim {
    std::string git_hash;
    std::string state_dir;
    uint32_t boot_ms = 0;
    uint32_t baud_rate = 0;
    /* A broken part's boot, kept in the state folder: presence this much later, or never. */
    uint32_t late_ms = 0;
    bool silent = false;
    /* A channel whose service has hung: it takes nothing and says nothing (kept in the state
     * folder, so that it holds from the firmware's next start). */
    bool muted[kChannelCount] = {};
    /* What each channel's service says reaches the wire this much later, or twice (not kept). */
    uint32_t delay_ms[kChannelCount] = {};
    bool duplicated[kChannelCount] = {};
    std::list<DelayedMessage> delayed;
    CoprocSimHost host{};
    void* host_context = nullptr;

    CoprocSimLinkState state = CoprocSimLinkStateBooting;
    // How many bytes of git_hash have been matched and echoed so far.
    size_t hash_position = 0;
    // The level last given to the host, so that update_rts reports changes only. It starts true to
    // agree with the level coproc_sim_alloc sets directly.
    bool rts_high = true;
    bool cts_high = false;
    bool stalled = false;
    bool corrupt_next_check = false;
    bool peer_ready[kChannelCount] = {};

    /* The frame being received (its first rx_frame_size bytes). */
    uint8_t rx_frame[kFrameSize];
    size_t rx_frame_size = 0;
    // Bytes that arrive during a stall; on_stall_end replays them in order.
    std::vector<uint8_t> held_rx;
    std::vector<uint8_t> tx_queue; /* storage kept: the steady traffic allocates nothing */
    std::vector<uint8_t> tx_chunk; /* the chunk handed to the host, reused */
    bool tx_chunk_in_use = false;
    // Bytes at the front of tx_queue whose pacing timer is running. They stay in the queue until
    // it fires, and a value other than 0 keeps pump from starting a second chunk.
    size_t tx_in_flight = 0;

    std::vector<Timer> timers;
    uint32_t timer_ids = 0;
    // 0 means that no host event is outstanding; host_wake_at has a meaning only while this is
    // set.
    uint32_t host_wake_id = 0;
    uint64_t host_wake_at = 0;

    std::vector<Service> services;
    std::vector<std::pair<std::string, std::string>> properties;
    CoprocSimStats stats{};
};

namespace {

// A CRC of polynomial 0x0007, start value 0, high bit first, taken a byte at a time without a
// table. That works because a byte times the polynomial fits in 10 bits and needs no further
// reduction. The single byte 0x01 gives 1 ^ 2 ^ 4 = 0x0007; a zero byte after it gives 0x0700.
uint16_t crc16(const uint8_t* data, size_t size) {
    uint16_t crc = 0;
    for(size_t i = 0; i < size; i++) {
        uint16_t a = (uint16_t)(data[i] ^ (crc >> 8));
        crc = (uint16_t)((crc << 8) ^ a ^ (a << 1) ^ (a << 2));
    }
    return crc;
}

uint64_t now_ns(const CoprocSim* sim) {
    return sim->host.now_ns(sim->host_context);
}

void host_wake(void* context);

// Makes sure the host wakes us no later than our earliest timer. A wake already set for that time
// or sooner is kept, since host_wake re-arms when it comes too early; a later one is replaced.
void arm_host_wake(CoprocSim* sim) {
    if(sim->timers.empty()) return;
    uint64_t earliest = sim->timers.front().at_ns;
    for(const Timer& t : sim->timers) earliest = std::min(earliest, t.at_ns);
    if(sim->host_wake_id && sim->host_wake_at <= earliest) return;
    if(sim->host_wake_id) sim->host.cancel(sim->host_context, sim->host_wake_id);
    sim->host_wake_at = earliest;
    sim->host_wake_id = sim->host.schedule(sim->host_context, earliest, host_wake, sim);
}

/* One host event stands for the earliest of our own timers; a wake with nothing due only
 * re-arms, so cancelled timers never need the host's help. */
void host_wake(void* context) {
    CoprocSim* sim = static_cast<CoprocSim*>(context);
    // The host's event has been used up. Clearing the id first lets a callback below that adds a
    // timer schedule a new event instead of cancelling this spent one.
    sim->host_wake_id = 0;
    for(;;) {
        uint64_t now = now_ns(sim);
        // Timers due at the same instant run in the order of their ids, that is, of their
        // creation. Delayed messages of one channel can share a due time and rely on this to keep
        // their order.
        auto due = std::min_element(sim->timers.begin(), sim->timers.end(), [](const Timer& a, const Timer& b) {
            return a.at_ns < b.at_ns || (a.at_ns == b.at_ns && a.id < b.id);
        });
        if(due == sim->timers.end() || due->at_ns > now) break;
        // Copied out and erased before the call: the callback may add timers or reset the
        // simulator, and either can invalidate the iterator. The search starts again from the
        // beginning each round for the same reason.
        Timer timer = *due;
        sim->timers.erase(due);
        timer.callback(timer.context);
    }
    arm_host_wake(sim);
}

uint32_t after_ns(CoprocSim* sim, uint64_t delay_ns, CoprocSimTimerCallback callback, void* context) {
    uint32_t id = ++sim->timer_ids;
    // Ids start at 1, and 0 is skipped when the counter wraps, so that no timer carries it.
    if(id == 0) id = ++sim->timer_ids;
    sim->timers.push_back(Timer{id, now_ns(sim) + delay_ns, callback, context});
    arm_host_wake(sim);
    return id;
}

// Forgets the timers without running their callbacks; whatever a callback would have cleaned up is
// the caller's to put right, as coproc_sim_reset does for delayed and tx_in_flight.
void cancel_all_timers(CoprocSim* sim) {
    sim->timers.clear();
    if(sim->host_wake_id) sim->host.cancel(sim->host_context, sim->host_wake_id);
    sim->host_wake_id = 0;
}

// RTS high tells the firmware not to send. It is derived from the state here, so call this after
// each change of state or stalled; the host hears of it only when the level differs.
void update_rts(CoprocSim* sim) {
    bool high = sim->stalled || sim->state == CoprocSimLinkStateBooting || sim->state == CoprocSimLinkStateBootLoader;
    if(high == sim->rts_high) return;
    sim->rts_high = high;
    sim->host.set_rts(sim->host_context, high);
}

// CTS high holds the transmitter. The Sync state counts as open too, because the echo of the hash
// has to go out before the link is up. A stall does not matter here: it stops reception alone.
bool may_transmit(const CoprocSim* sim) {
    return !sim->cts_high && (sim->state == CoprocSimLinkStateSync || sim->state == CoprocSimLinkStateLinked);
}

void pump(CoprocSim* sim);

// Moves count bytes from the queue to the host. They leave the queue before the host is called, so
// a send from inside its transmit finds the queue consistent. count must not exceed the queue's
// size.
void transmit_front(CoprocSim* sim, size_t count) {
    /* A host that sends again from inside its transmit gets a chunk of its own. */
    std::vector<uint8_t> nested;
    std::vector<uint8_t>& chunk = sim->tx_chunk_in_use ? nested : sim->tx_chunk;
    chunk.assign(sim->tx_queue.begin(), sim->tx_queue.begin() + (std::ptrdiff_t)count);
    sim->tx_queue.erase(sim->tx_queue.begin(), sim->tx_queue.begin() + (std::ptrdiff_t)count);
    // Only the outermost call releases the shared buffer; a nested one releasing it would let a
    // third call overwrite the bytes the outer host call is still reading.
    bool outer = !sim->tx_chunk_in_use;
    sim->tx_chunk_in_use = true;
    sim->host.transmit(sim->host_context, chunk.data(), chunk.size());
    if(outer) sim->tx_chunk_in_use = false;
}

void on_chunk_sent(void* context) {
    CoprocSim* sim = static_cast<CoprocSim*>(context);
    // A chunk whose time has run goes out even if CTS has risen since: flow control is looked at
    // when a chunk starts, not when it lands. tx_in_flight is cleared before pump, which would
    // otherwise return at once.
    size_t count = std::min(sim->tx_in_flight, sim->tx_queue.size());
    sim->tx_in_flight = 0;
    transmit_front(sim, count);
    pump(sim);
}

/* The transmitter: a chunk at a time while the firmware is ready to receive. Paced, a chunk
 * reaches the wire's far end when its last byte would have. */
void pump(CoprocSim* sim) {
    if(sim->tx_in_flight) return;
    while(!sim->tx_queue.empty() && may_transmit(sim)) {
        size_t count = std::min(sim->tx_queue.size(), kTxChunk);
        // A rate of 0 means an unpaced wire: everything queued is handed over at once, with CTS
        // looked at again before each chunk.
        if(sim->baud_rate == 0) {
            transmit_front(sim, count);
            continue;
        }
        sim->tx_in_flight = count;
        // Ten bit times a byte: start bit, eight data bits, stop bit. At 115200 baud a full chunk
        // takes 1024 * 10 / 115200 s, about 88.9 ms. The cast makes the product 64 bits wide; it
        // would overflow 32.
        after_ns(sim, (uint64_t)count * 10u * 1000000000ull / sim->baud_rate, on_chunk_sent, sim);
        return;
    }
}

void queue_bytes(CoprocSim* sim, const uint8_t* data, size_t size) {
    sim->tx_queue.insert(sim->tx_queue.end(), data, data + size);
    pump(sim);
}

// Builds a fixed-size frame: channel, size in two bytes low first, data, zeros up to byte 1021,
// check value low byte first. The check covers the header and the data but not the padding, so a
// 2-byte meta message is checked over 5 bytes. size must be at most kFrameDataSize, which callers
// see to.
void queue_frame(CoprocSim* sim, uint8_t channel, const uint8_t* data, size_t size, bool bad_check) {
    uint8_t frame[kFrameSize] = {};
    frame[0] = channel;
    frame[1] = (uint8_t)(size & 0xFF);
    frame[2] = (uint8_t)(size >> 8);
    if(size) memcpy(frame + 3, data, size);
    uint16_t check = crc16(frame, 3 + size);
    // Inverting the 16 bits guarantees a mismatch. The armed fault is spent on the next frame
    // built, whatever its channel.
    if(bad_check || sim->corrupt_next_check) {
        check ^= 0xFFFF;
        sim->corrupt_next_check = false;
    }
    frame[1022] = (uint8_t)(check & 0xFF);
    frame[1023] = (uint8_t)(check >> 8);
    sim->stats.frames_sent++;
    queue_bytes(sim, frame, sizeof(frame));
}

void send_meta(CoprocSim* sim, uint8_t type, uint8_t payload) {
    uint8_t meta[2] = {type, payload};
    queue_frame(sim, kMetaChannel, meta, sizeof(meta), false);
}

// Sends one heartbeat and arms the next, so one call from link_up keeps it going. Nothing stops it
// by name: coproc_sim_reset ends it by dropping the timers, and a second call on a live link would
// start a second series.
void on_heartbeat(void* context) {
    CoprocSim* sim = static_cast<CoprocSim*>(context);
    send_meta(sim, kMetaHeartbeat, 0);
    coproc_sim_after(sim, kHeartbeatPeriodMs, on_heartbeat, sim);
}

// Runs when the last hash byte has been matched. Its echo is already queued, so the ready messages
// and the first heartbeat follow it on the wire. Services added later announce themselves in
// coproc_sim_add_service.
void link_up(CoprocSim* sim) {
    sim->state = CoprocSimLinkStateLinked;
    sim->rx_frame_size = 0;
    coproc_sim_log(sim, "link: in sync (hash %s)", sim->git_hash.c_str());
    for(const Service& s : sim->services) send_meta(sim, kMetaChannelReady, s.descriptor->channel);
    on_heartbeat(sim);
}

Service* service_for(CoprocSim* sim, uint8_t channel) {
    for(Service& s : sim->services) {
        if(s.descriptor->channel == channel) return &s;
    }
    return nullptr;
}

// Handles the link's own two-byte messages: a type and a payload. Channel-ready opens a channel
// for coproc_sim_send; a heartbeat is merely counted, and its absence has no effect here.
void process_meta(CoprocSim* sim, const uint8_t* data, size_t size) {
    if(size != 2) {
        coproc_sim_log(sim, "link: meta frame of %zu bytes dropped", size);
        return;
    }
    if(data[0] == kMetaHeartbeat) {
        sim->stats.heartbeats_received++;
        return;
    }
    if(data[0] != kMetaChannelReady || data[1] >= kChannelCount) {
        coproc_sim_log(sim, "link: bad meta frame %u %u dropped", data[0], data[1]);
        return;
    }
    uint8_t channel = data[1];
    // The service hears of its peer once per link; a repeated announcement is only logged. The
    // flag is set before the callback, so the service can already send from inside it.
    bool first = !sim->peer_ready[channel];
    sim->peer_ready[channel] = true;
    coproc_sim_log(sim, "link: firmware ready: %s", kChannelNames[channel]);
    Service* service = service_for(sim, channel);
    if(first && service && service->descriptor->peer_ready) service->descriptor->peer_ready(service->instance);
}

void process_frame(CoprocSim* sim, const uint8_t* frame) {
    uint8_t channel = frame[0];
    size_t size = (size_t)frame[1] | ((size_t)frame[2] << 8);
    uint16_t check = (uint16_t)(frame[1022] | (frame[1023] << 8));
    // The size is tested first because it bounds the check: crc16 reads 3 + size bytes, and a size
    // of up to 65535 would run past the 1024-byte frame.
    if(size > kFrameDataSize || crc16(frame, 3 + size) != check) {
        sim->stats.bad_frames++;
        coproc_sim_log(sim, "link: bad frame from the firmware (channel %u, size %zu) dropped", channel, size);
        return;
    }
    sim->stats.frames_received++;
    if(channel == kMetaChannel) {
        process_meta(sim, frame + 3, size);
        return;
    }
    // Muting is applied after the frame has been checked and counted, so the link looks healthy
    // while the service says nothing. Meta frames are handled above and pass regardless.
    if(channel < kChannelCount && sim->muted[channel]) {
        coproc_sim_log(sim, "link: %s is muted; %zu bytes dropped", kChannelNames[channel], size);
        return;
    }
    Service* service = channel < kChannelCount ? service_for(sim, channel) : nullptr;
    if(!service) {
        coproc_sim_log(sim, "link: nothing serves channel %u; %zu bytes dropped", channel, size);
        return;
    }
    if(service->descriptor->receive) service->descriptor->receive(service->instance, frame + 3, size);
}

// Takes one received byte. During the handshake a matching byte is echoed and a wrong one is
// ignored without losing the place: for a hash "abc", the input "axbc" still brings the link up.
// Once linked, bytes are cut into frames by count alone. In the other states they are dropped.
void consume(CoprocSim* sim, uint8_t byte) {
    if(sim->state == CoprocSimLinkStateSync) {
        if(sim->hash_position < sim->git_hash.size() && byte == (uint8_t)sim->git_hash[sim->hash_position]) {
            queue_bytes(sim, &byte, 1);
            if(++sim->hash_position == sim->git_hash.size()) link_up(sim);
        }
        return;
    }
    if(sim->state != CoprocSimLinkStateLinked) return;
    sim->rx_frame[sim->rx_frame_size++] = byte;
    if(sim->rx_frame_size == kFrameSize) {
        /* The services may answer at once: the next frame is received into a fresh start. */
        uint8_t frame[kFrameSize];
        memcpy(frame, sim->rx_frame, kFrameSize);
        sim->rx_frame_size = 0;
        process_frame(sim, frame);
    }
}

// The boot is over. The state changes before update_rts, which then lowers RTS; that falling level
// is the presence the firmware sees.
void on_booted(void* context) {
    CoprocSim* sim = static_cast<CoprocSim*>(context);
    sim->state = CoprocSimLinkStateSync;
    sim->hash_position = 0;
    coproc_sim_log(sim, "link: booted, waiting for the handshake");
    update_rts(sim);
}

/* After a reset (or power-on) into the firmware. */
void start_boot(CoprocSim* sim) {
    if(sim->silent) {
        coproc_sim_log(sim, "fault: silent, no presence");
        return;
    }
    coproc_sim_after(sim, sim->boot_ms + sim->late_ms, on_booted, sim);
}

void on_stall_end(void* context) {
    CoprocSim* sim = static_cast<CoprocSim*>(context);
    // Cleared before the replay below, or coproc_sim_receive would put the bytes back into
    // held_rx. Swapping them into a local leaves the member empty for whatever arrives meanwhile.
    sim->stalled = false;
    coproc_sim_log(sim, "fault: stall ends");
    update_rts(sim);
    std::vector<uint8_t> held;
    held.swap(sim->held_rx);
    coproc_sim_receive(sim, held.data(), held.size());
    pump(sim);
}

// Creates each level in turn: "/a/b" tries "/a/" and then "/a/b/". A level that exists already is
// fine. On failure errno is left as mkdir set it, and coproc_sim_alloc prints it.
bool make_dirs(const std::string& path) {
    std::string partial;
    std::istringstream parts(path);
    if(!path.empty() && path[0] == '/') partial = "/";
    std::string part;
    while(std::getline(parts, part, '/')) {
        if(part.empty()) continue;
        partial += part + "/";
        if(mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

std::string random_mac(std::mt19937& random) {
    // Six pairs of digits, five colons and the terminator: 18 bytes.
    char text[18];
    uint8_t b[6];
    for(uint8_t& x : b) x = (uint8_t)random();
    b[0] = (uint8_t)((b[0] & 0xFC) | 0x02); /* locally administered, unicast */
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return text;
}

using Properties = std::vector<std::pair<std::string, std::string>>;

// Reads "key=value" lines in order, splitting at the first '=', so a value may contain more of
// them. Spaces are kept as they stand. A file that cannot be opened gives an empty list, just like
// an empty file.
Properties read_properties(const std::string& path) {
    Properties properties;
    std::ifstream in(path);
    std::string line;
    while(std::getline(in, line)) {
        if(line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if(eq == std::string::npos) continue;
        properties.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return properties;
}

/* Under a new name first, so that a cut leaves the old identity or the new one. */
bool save_properties(const std::string& path, const Properties& properties) {
    std::string temporary = path + ".new";
    {
        // The inner block closes the file before the rename. The flush brings a write error to
        // light while the old file is still in place, and in that case it stays there.
        std::ofstream out(temporary, std::ios::trunc);
        out << "# The co-processor's identity, reported to the firmware; edit while it is stopped.\n";
        for(auto& [key, value] : properties) out << key << "=" << value << "\n";
        out.flush();
        if(!out) return false;
    }
    return rename(temporary.c_str(), path.c_str()) == 0;
}

// Changes the value in place, keeping the order of the list, or appends a new key. If a file holds
// a key twice, the first entry is changed, which is also the one coproc_sim_property finds.
void set_property(Properties& properties, const char* key, const char* value) {
    for(auto& [k, v] : properties) {
        if(k == key) {
            v = value;
            return;
        }
    }
    properties.emplace_back(key, value);
}

// An identity file with at least one entry is taken as it is. Otherwise defaults with two random
// addresses are made, and saved if there is a state folder; without one, the addresses differ from
// run to run.
void load_properties(CoprocSim* sim) {
    std::string path = sim->state_dir.empty() ? "" : sim->state_dir + "/properties.txt";
    if(!path.empty()) {
        sim->properties = read_properties(path);
        if(!sim->properties.empty()) return;
    }
    std::random_device device;
    std::mt19937 random(device());
    sim->properties = {
        {"sl_nwp_firmware", "1711.2.10.1.0.0.7"},
        {"sl_wifi_mac", random_mac(random)},
        {"sl_ble_mac", random_mac(random)},
        {"sl_m4_signature", "false"},
        {"sl_nwp_signature", "false"},
        {"sl_nwp_encrypt", "none"},
        {"sl_m4_encrypt", "none"},
    };
    if(path.empty()) return;
    save_properties(path, sim->properties);
}

std::vector<std::string> split_words(const char* line) {
    std::vector<std::string> words;
    std::istringstream in(line ? line : "");
    std::string w;
    while(in >> w) words.push_back(w);
    return words;
}

bool parse_u32(const std::string& text, uint32_t* value) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text.c_str(), &end, 10);
    // An empty text has to be refused by itself, since strtoul reads it as 0 and leaves *end at
    // the terminator. "12x" stops at the x, and 4294967296 fails the range test where unsigned
    // long is wider than 32 bits. *value is written on success alone.
    if(text.empty() || *end || errno || v > 0xFFFFFFFFul) return false;
    *value = (uint32_t)v;
    return true;
}

constexpr const char* kBootFaultFile = "boot_fault.txt";
constexpr const char* kMutedFile = "muted_channels.txt";

/* One channel name a line. */
void load_muted(CoprocSim* sim) {
    if(sim->state_dir.empty()) return;
    std::ifstream in(sim->state_dir + "/" + kMutedFile);
    std::string name;
    while(in >> name) {
        for(uint8_t c = 0; c < kChannelCount; c++) {
            // The match is exact, unlike on the console, which is enough for names save_muted
            // wrote from the same table. Unknown names are passed over.
            if(name == kChannelNames[c]) sim->muted[c] = true;
        }
    }
}

// With nothing muted the file is removed, and its being absent already counts as success. Without
// a state folder this succeeds too, and the fault lasts as long as the simulator does.
bool save_muted(CoprocSim* sim) {
    if(sim->state_dir.empty()) return true;
    std::string path = sim->state_dir + "/" + kMutedFile;
    if(std::none_of(std::begin(sim->muted), std::end(sim->muted), [](bool m) { return m; })) {
        return unlink(path.c_str()) == 0 || errno == ENOENT;
    }
    std::ofstream out(path, std::ios::trunc);
    for(uint8_t c = 0; c < kChannelCount; c++) {
        if(sim->muted[c]) out << kChannelNames[c] << "\n";
    }
    out.flush();
    return (bool)out;
}

bool same_name(const std::string& a, const char* b) {
    // The lengths are compared first, which keeps std::equal from running past the end of b.
    return a.size() == strlen(b) && std::equal(a.begin(), a.end(), b, [](char x, char y) { return tolower(x) == tolower(y); });
}

/* "fault mute CHANNEL|all on|off": the channel's service hangs (or comes back). */
bool control_mute(CoprocSim* sim, const std::vector<std::string>& words, CoprocSimReply* reply) {
    int channel = -1;
    bool all = words.size() == 4 && words[2] == "all";
    // The word count is part of the loop condition so that words[2] is not read on a short line.
    // channel stays -1 for "all", and the test of all below comes before channel is used as an
    // index.
    for(uint8_t c = 0; words.size() == 4 && c < kChannelCount; c++) {
        if(same_name(words[2], kChannelNames[c])) channel = c;
    }
    if(words.size() != 4 || (channel < 0 && !all) || (words[3] != "on" && words[3] != "off")) {
        coproc_sim_reply(reply, "usage: fault mute Input|Wifi|WifiData|StatusLights|Cli|Ble|CryptoBackup|TlsCrypto|Matter|SlInfo|Debug|all on|off");
        return false;
    }
    const bool on = words[3] == "on";
    for(uint8_t c = 0; c < kChannelCount; c++) {
        if(all || c == channel) sim->muted[c] = on;
    }
    if(!save_muted(sim)) {
        coproc_sim_reply(reply, "cannot keep the fault in %s", sim->state_dir.c_str());
        return false;
    }
    const char* name = all ? "every channel" : kChannelNames[channel];
    coproc_sim_log(sim, "fault: %s %s", name, on ? "muted" : "answers again");
    coproc_sim_reply(reply, on ? "%s takes nothing and says nothing (kept)" : "%s answers again", name);
    return true;
}
// Both limits are in milliseconds: an hour for a late boot, ten minutes for a delayed message. The
// first is applied to the stored file as well as to the command.
constexpr uint32_t kLateMaxMs = 3600000;
constexpr uint32_t kDelayMaxMs = 600000;

/* The file holds "late MS" or "silent"; none means a sound part. */
void load_boot_fault(CoprocSim* sim) {
    if(sim->state_dir.empty()) return;
    std::ifstream in(sim->state_dir + "/" + kBootFaultFile);
    std::string kind;
    uint32_t ms = 0;
    if(!(in >> kind)) return;
    // A "late" without a number, or with one above the limit, leaves the part sound, as does an
    // unknown word.
    if(kind == "silent") {
        sim->silent = true;
    } else if(kind == "late" && in >> ms && ms <= kLateMaxMs) {
        sim->late_ms = ms;
    }
}

bool save_boot_fault(CoprocSim* sim) {
    if(sim->state_dir.empty()) return true;
    std::string path = sim->state_dir + "/" + kBootFaultFile;
    // At most one of the two faults is set, because control_boot_fault writes both fields on each
    // change. A sound part is stored as no file at all.
    if(!sim->silent && sim->late_ms == 0) return unlink(path.c_str()) == 0 || errno == ENOENT;
    std::ofstream out(path, std::ios::trunc);
    if(sim->silent) {
        out << "silent\n";
    } else {
        out << "late " << sim->late_ms << "\n";
    }
    out.flush();
    return (bool)out;
}

// Sets the fault for the next start_boot; a boot already under way keeps its timer. "none" matches
// neither kind below and so clears both fields.
bool control_boot_fault(CoprocSim* sim, const std::vector<std::string>& words, CoprocSimReply* reply) {
    const std::string& kind = words[1];
    uint32_t ms = 0;
    // The order of the tests matters: words[2] is read only once there are three words, and ms is
    // valid only after parse_u32 has accepted it.
    if(kind == "late" && (words.size() != 3 || !parse_u32(words[2], &ms) || ms == 0 || ms > kLateMaxMs)) {
        coproc_sim_reply(reply, "usage: fault late MS (1..%u)", kLateMaxMs);
        return false;
    }
    if(kind != "late" && words.size() != 2) {
        coproc_sim_reply(reply, "usage: fault %s", kind.c_str());
        return false;
    }
    sim->silent = kind == "silent";
    sim->late_ms = kind == "late" ? ms : 0;
    if(!save_boot_fault(sim)) {
        coproc_sim_reply(reply, "cannot keep the fault in %s", sim->state_dir.c_str());
        return false;
    }
    coproc_sim_log(sim, "fault: boots %s", sim->silent ? "silent" : kind == "late" ? words[2].c_str() : "normally");
    if(sim->silent) {
        coproc_sim_reply(reply, "from its next reset the co-processor stays silent");
    } else if(sim->late_ms) {
        coproc_sim_reply(reply, "from its next reset the co-processor shows its presence %u ms late", ms);
    } else {
        coproc_sim_reply(reply, "the co-processor boots normally");
    }
    return true;
}

bool control_delay_dup(CoprocSim* sim, const std::vector<std::string>& words, CoprocSimReply* reply);

// Handles the words after "fault". words[0] is "fault" itself and kind is empty if nothing
// follows, which ends in the usage text. The helpers it calls may therefore read words[1] without
// a check of their own.
bool control_fault(CoprocSim* sim, const std::vector<std::string>& words, CoprocSimReply* reply) {
    std::string kind = words.size() > 1 ? words[1] : "";
    if(kind == "late" || kind == "silent" || kind == "none") return control_boot_fault(sim, words, reply);
    if(kind == "mute") return control_mute(sim, words, reply);
    if(kind == "delay" || kind == "dup") return control_delay_dup(sim, words, reply);
    if(kind == "reset") {
        coproc_sim_log(sim, "fault: reset");
        coproc_sim_reset(sim, false);
        coproc_sim_reply(reply, "co-processor restarted");
        return true;
    }
    if(kind == "stall") {
        uint32_t ms = 0;
        if(words.size() != 3 || !parse_u32(words[2], &ms) || ms == 0) {
            coproc_sim_reply(reply, "usage: fault stall MS");
            return false;
        }
        // While this is set RTS is high, and bytes the firmware sends regardless are kept for
        // on_stall_end. Our own transmitter goes on working.
        sim->stalled = true;
        coproc_sim_log(sim, "fault: stall for %u ms", ms);
        update_rts(sim);
        coproc_sim_after(sim, ms, on_stall_end, sim);
        coproc_sim_reply(reply, "receiver stalled for %u ms", ms);
        return true;
    }
    if(kind == "crc" || kind == "stray") {
        if(sim->state != CoprocSimLinkStateLinked) {
            coproc_sim_reply(reply, "the link is not up");
            return false;
        }
        /* A heartbeat carries the fault at once, so that it shows without waiting for traffic. */
        if(kind == "crc") {
            // The flag is armed before the heartbeat below, whose queue_frame call spends it. A
            // stray byte likewise goes into the queue ahead of that heartbeat, so a receiver that
            // counts 1024 bytes a frame starts one byte early.
            sim->corrupt_next_check = true;
        } else {
            uint8_t stray = 0x5A;
            queue_bytes(sim, &stray, 1);
        }
        coproc_sim_log(sim, "fault: %s", kind.c_str());
        send_meta(sim, kMetaHeartbeat, 0);
        coproc_sim_reply(reply, kind == "crc" ? "sent a frame with a bad check value" : "sent a stray byte");
        return true;
    }
    coproc_sim_reply(reply, "usage: fault crc|stray|stall MS|reset|late MS|silent|none|mute CHANNEL on|off|delay CHANNEL MS|dup CHANNEL on|off");
    return false;
}

/* A message as frames of at most 1019 bytes; twice over for a channel that duplicates. */
void put_message(CoprocSim* sim, uint8_t channel, const uint8_t* data, size_t size) {
    for(int copy = 0; copy < (sim->duplicated[channel] ? 2 : 1); copy++) {
        const uint8_t* bytes = data;
        size_t left = size;
        do {
            size_t chunk = std::min(left, kFrameDataSize);
            queue_frame(sim, channel, bytes, chunk, false);
            bytes += chunk;
            left -= chunk;
        } while(left > 0);
    }
}

/* A delayed message reaches the wire if the link still carries its channel (a restart between
 * lost it, as it loses every message not yet sent). */
void send_delayed(void* context) {
    DelayedMessage* message = static_cast<DelayedMessage*>(context);
    CoprocSim* sim = message->sim;
    if(sim->state == CoprocSimLinkStateLinked && sim->peer_ready[message->channel]) {
        put_message(sim, message->channel, message->data.data(), message->data.size());
    }
    // Removed last, because message points into the list, and by address, because two waiting
    // messages may have equal contents.
    sim->delayed.remove_if([message](const DelayedMessage& m) { return &m == message; });
}

int channel_by_name(const std::string& name) {
    for(uint8_t c = 0; c < kChannelCount; c++) {
        if(same_name(name, kChannelNames[c])) return c;
    }
    return -1;
}

/* "fault delay CHANNEL MS" (0: at once again) and "fault dup CHANNEL on|off": a service's answers
 * come late, or twice. */
bool control_delay_dup(CoprocSim* sim, const std::vector<std::string>& words, CoprocSimReply* reply) {
    const bool delay = words[1] == "delay";
    int channel = words.size() == 4 ? channel_by_name(words[2]) : -1;
    uint32_t ms = 0;
    // A channel is needed in both cases; then "delay" wants a number up to the limit and "dup"
    // wants on or off. 0 is a valid delay and switches it off.
    bool valid = channel >= 0 &&
                 (delay ? parse_u32(words[3], &ms) && ms <= kDelayMaxMs : words[3] == "on" || words[3] == "off");
    if(!valid) {
        // The dup text has no place for the limit; printf-style functions ignore surplus
        // arguments.
        coproc_sim_reply(reply, delay ? "usage: fault delay CHANNEL MS (0..%u)" : "usage: fault dup CHANNEL on|off",
            kDelayMaxMs);
        return false;
    }
    const char* name = kChannelNames[channel];
    if(delay) {
        // Messages already waiting keep their old due time; coproc_sim_send lines later ones up
        // behind them.
        sim->delay_ms[channel] = ms;
        coproc_sim_log(sim, "fault: %s answers %u ms late", name, ms);
        coproc_sim_reply(reply, ms ? "%s says everything %u ms late" : "%s says everything at once again", name, ms);
    } else {
        sim->duplicated[channel] = words[3] == "on";
        coproc_sim_log(sim, "fault: %s %s", name, sim->duplicated[channel] ? "says everything twice" : "says everything once");
        coproc_sim_reply(reply, "%s says everything %s", name, sim->duplicated[channel] ? "twice" : "once again");
    }
    return true;
}

// Adds the report in small pieces, since one coproc_sim_reply call is cut at 511 characters. The
// muted, late and twice lists appear only if some channel is in them.
void control_status(CoprocSim* sim, CoprocSimReply* reply) {
    coproc_sim_reply(reply, "link: %s%s\n", kStateNames[sim->state], sim->stalled ? " (stalled)" : "");
    coproc_sim_reply(reply, "frames: %u received, %u sent, %u bad; heartbeats received: %u; resets: %u\n",
        sim->stats.frames_received, sim->stats.frames_sent, sim->stats.bad_frames, sim->stats.heartbeats_received,
        sim->stats.resets);
    coproc_sim_reply(reply, "firmware channels open:");
    for(uint8_t c = 0; c < kChannelCount; c++) {
        if(sim->peer_ready[c]) coproc_sim_reply(reply, " %s", kChannelNames[c]);
    }
    if(std::any_of(std::begin(sim->muted), std::end(sim->muted), [](bool m) { return m; })) {
        coproc_sim_reply(reply, "\nmuted:");
        for(uint8_t c = 0; c < kChannelCount; c++) {
            if(sim->muted[c]) coproc_sim_reply(reply, " %s", kChannelNames[c]);
        }
    }
    if(std::any_of(std::begin(sim->delay_ms), std::end(sim->delay_ms), [](uint32_t ms) { return ms != 0; })) {
        coproc_sim_reply(reply, "\nlate:");
        for(uint8_t c = 0; c < kChannelCount; c++) {
            if(sim->delay_ms[c]) coproc_sim_reply(reply, " %s %u ms", kChannelNames[c], sim->delay_ms[c]);
        }
    }
    if(std::any_of(std::begin(sim->duplicated), std::end(sim->duplicated), [](bool d) { return d; })) {
        coproc_sim_reply(reply, "\ntwice:");
        for(uint8_t c = 0; c < kChannelCount; c++) {
            if(sim->duplicated[c]) coproc_sim_reply(reply, " %s", kChannelNames[c]);
        }
    }
}

} // namespace

extern "C" {

// The order matters: the host table is copied before anything can log, and the kept faults are
// loaded before start_boot, which reads them. Services are added after this returns; the handshake
// cannot complete before the host delivers bytes.
CoprocSim* coproc_sim_alloc(const CoprocSimConfig* config, const CoprocSimHost* host, void* host_context) {
    CoprocSim* sim = new CoprocSim();
    sim->git_hash = config->git_hash ? config->git_hash : "";
    sim->state_dir = config->state_dir ? config->state_dir : "";
    sim->boot_ms = config->boot_ms;
    sim->baud_rate = config->baud_rate;
    sim->host = *host;
    sim->host_context = host_context;
    if(!sim->state_dir.empty() && !make_dirs(sim->state_dir)) {
        coproc_sim_log(sim, "cannot make the state folder %s: %s", sim->state_dir.c_str(), strerror(errno));
        // From here on an empty state_dir means that nothing is kept: the loaders and savers test
        // it, and the simulator runs on in memory.
        sim->state_dir.clear();
    }
    load_properties(sim);
    load_boot_fault(sim);
    load_muted(sim);
    // Set directly, because update_rts would see no difference from the initial rts_high and tell
    // the host nothing.
    sim->host.set_rts(sim->host_context, true);
    start_boot(sim);
    return sim;
}

// Takes null. The timers go first, so that none can fire into a service already freed. Services
// are given up through their descriptor's free, so ownership of an instance passes to the
// simulator where one is provided.
void coproc_sim_free(CoprocSim* sim) {
    if(!sim) return;
    cancel_all_timers(sim);
    for(Service& s : sim->services) {
        if(s.descriptor->free) s.descriptor->free(s.instance);
    }
    delete sim;
}

void coproc_sim_receive(CoprocSim* sim, const uint8_t* data, size_t size) {
    if(sim->stalled) {
        sim->held_rx.insert(sim->held_rx.end(), data, data + size);
        return;
    }
    for(size_t i = 0; i < size; i++) consume(sim, data[i]);
}

// Raising CTS needs no action, since pump looks at it before each chunk. Lowering it must call
// pump, as nothing else would restart a queue that stopped.
void coproc_sim_set_cts(CoprocSim* sim, bool high) {
    sim->cts_high = high;
    if(!high) pump(sim);
}

// Drops what belongs to the old link, then boots or waits in the boot loader until the next reset.
// Muting, delays, duplication and the counters stay.
void coproc_sim_reset(CoprocSim* sim, bool boot_loader) {
    cancel_all_timers(sim);
    sim->stats.resets++;
    sim->tx_queue.clear();
    sim->delayed.clear(); /* their timers went with the rest */
    // The timer that would have cleared this was cancelled above; left set, it would make pump
    // return early and the transmitter would stay stuck.
    sim->tx_in_flight = 0;
    sim->rx_frame_size = 0;
    sim->held_rx.clear();
    sim->stalled = false;
    sim->corrupt_next_check = false;
    sim->hash_position = 0;
    // Done before the services reset: the state may still read Linked at that point, and the
    // cleared flags make coproc_sim_send refuse what they try to say. Timers they start in their
    // reset survive, as the old ones were cancelled earlier.
    for(bool& ready : sim->peer_ready) ready = false;
    for(Service& s : sim->services) {
        if(s.descriptor->reset) s.descriptor->reset(s.instance);
    }
    sim->state = boot_loader ? CoprocSimLinkStateBootLoader : CoprocSimLinkStateBooting;
    coproc_sim_log(sim, boot_loader ? "link: reset into the boot loader" : "link: reset");
    /* Its boot loader may have installed an image meanwhile (the identity file says which). */
    if(!boot_loader && !sim->state_dir.empty()) {
        Properties properties = read_properties(sim->state_dir + "/properties.txt");
        // A missing or empty file leaves the identity in memory as it was.
        if(!properties.empty()) sim->properties = properties;
    }
    update_rts(sim);
    if(!boot_loader) start_boot(sim);
}

CoprocSimStats coproc_sim_get_stats(const CoprocSim* sim) {
    CoprocSimStats stats = sim->stats;
    // The state is filled in on the copy; sim->stats.state is not kept up to date.
    stats.state = sim->state;
    return stats;
}

bool coproc_sim_is_peer_ready(const CoprocSim* sim, uint8_t channel) {
    return channel < kChannelCount && sim->peer_ready[channel];
}

// Appends formatted text, cut at 511 characters a call. Longer text has to go in pieces or
// straight into reply->text, as the help does.
void coproc_sim_reply(CoprocSimReply* reply, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char text[512];
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    reply->text += text;
}

// Runs one console line. The built-in words come first, so a service cannot take over help, status
// or fault. An empty line acts as help. The result is false for a refused or unknown command, with
// the reason in the reply.
bool coproc_sim_control(CoprocSim* sim, const char* line, char* reply_text, size_t reply_size) {
    std::vector<std::string> words = split_words(line);
    CoprocSimReply reply;
    bool ok = false;
    /* help and status take no words after them: one that comes is refused, as any word is that
     * the console does not know. */
    if(words.size() > 1 && (words[0] == "help" || words[0] == "status")) {
        coproc_sim_reply(&reply, "usage: %s (nothing after it)", words[0].c_str());
    } else if(words.empty() || words[0] == "help") {
        reply.text = "status              link state and counters\n"
                     "fault crc|stray     send a frame with a bad check value, or a stray byte\n"
                     "fault stall MS      hold RTS (stop receiving) for MS milliseconds\n"
                     "fault reset         restart the co-processor\n"
                     "fault late MS       from the next reset on, show presence MS ms late (kept)\n"
                     "fault silent        from the next reset on, never show presence (kept)\n"
                     "fault none          boot normally again\n"
                     "fault mute CHANNEL on|off  the channel's service takes and says nothing (kept; CHANNEL\n"
                     "                    by name, as status shows it, or all)\n"
                     "fault delay CHANNEL MS  what the channel's service says goes out MS ms late (0: at once)\n"
                     "fault dup CHANNEL on|off  what the channel's service says goes out twice\n";
        for(const Service& s : sim->services) {
            if(!s.descriptor->help) continue;
            reply.text += s.descriptor->help;
            /* Each service's lines start on a line of their own, whether or not its text ends one. */
            if(reply.text.back() != '\n') reply.text += '\n';
        }
        ok = true;
    } else if(words[0] == "status") {
        control_status(sim, &reply);
        ok = true;
    } else if(words[0] == "fault") {
        ok = control_fault(sim, words, &reply);
    } else {
        const Service* target = nullptr;
        for(const Service& s : sim->services) {
            for(const char* const* w = s.descriptor->control_words; w && *w; w++) {
                // The search goes on after a match, so if two services claim a word, the one added
                // last gets it.
                if(words[0] == *w) target = &s;
            }
        }
        if(target) {
            // The pointers borrow from words and hold for the length of the call. argv[0] is the
            // command word itself.
            std::vector<const char*> argv;
            for(const std::string& w : words) argv.push_back(w.c_str());
            ok = target->descriptor->control(target->instance, (int)argv.size(), argv.data(), &reply);
        } else {
            coproc_sim_reply(&reply, "unknown command '%s' (try help)", words[0].c_str());
        }
    }
    // A size of 0 leaves reply_text untouched, so it may then be null; otherwise the reply is cut
    // to fit and terminated.
    if(reply_size) snprintf(reply_text, reply_size, "%s", reply.text.c_str());
    return ok;
}

void coproc_sim_add_service(CoprocSim* sim, const CoprocSimServiceDescriptor* descriptor, void* service) {
    sim->services.push_back(Service{descriptor, service});
    // link_up has already announced the services it knew, so one that joins a live link must do so
    // itself.
    if(sim->state == CoprocSimLinkStateLinked) send_meta(sim, kMetaChannelReady, descriptor->channel);
}

void* coproc_sim_get_service(const CoprocSim* sim, const char* name) {
    for(const Service& s : sim->services) {
        if(strcmp(s.descriptor->name, name) == 0) return s.instance;
    }
    return nullptr;
}

// Sends a service's message once the link is up and the firmware has opened the channel. false
// means it was not accepted; true says no more than that, as a muted channel swallows it and a
// delayed one can still be lost to a reset.
bool coproc_sim_send(CoprocSim* sim, uint8_t channel, const void* data, size_t size) {
    if(sim->state != CoprocSimLinkStateLinked || channel >= kChannelCount || !sim->peer_ready[channel]) return false;
    /* A hung service's words never reach the wire; it does not know. */
    if(sim->muted[channel]) return true;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    /* The channel's messages keep their order: one said after a late one waits for it, even once
     * the channel says everything at once again. */
    const uint64_t now = now_ns(sim);
    uint64_t due = now + (uint64_t)sim->delay_ms[channel] * 1000000ull;
    bool behind = false;
    for(const DelayedMessage& m : sim->delayed) {
        // Say a message at 0 ms waits until 500 and the delay is then set to 0. One sent at 100 is
        // due at 100, finds the waiting one and moves to 500 as well. With equal times the older
        // timer id runs first, so the order holds. >= also catches a message due this very instant
        // whose timer has not run yet.
        if(m.channel == channel && m.due_ns >= due) {
            due = m.due_ns;
            behind = true;
        }
    }
    if(sim->delay_ms[channel] || behind) {
        sim->delayed.push_back(DelayedMessage{sim, channel, std::vector<uint8_t>(bytes, bytes + size), due});
        // The address of the element just added stays valid until send_delayed removes it or a
        // reset clears both the list and the timers.
        after_ns(sim, due - now, send_delayed, &sim->delayed.back());
        return true;
    }
    put_message(sim, channel, bytes, size);
    return true;
}

uint32_t coproc_sim_after(CoprocSim* sim, uint32_t ms, CoprocSimTimerCallback callback, void* context) {
    // Widened before the multiplication: 5000 ms is 5,000,000,000 ns, more than 32 bits hold.
    return after_ns(sim, (uint64_t)ms * 1000000ull, callback, context);
}

// An id that has fired or is unknown changes nothing. The host's wake is left standing; if it
// finds nothing due, host_wake arms the next.
void coproc_sim_cancel(CoprocSim* sim, uint32_t id) {
    std::erase_if(sim->timers, [id](const Timer& t) { return t.id == id; });
}

void coproc_sim_log(CoprocSim* sim, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char line[512];
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    sim->host.log(sim->host_context, line);
}

// Turns backslash escapes into bytes. out needs room for strlen(in) bytes, as the result is not
// longer than the input. It is not terminated, and since \x00 can put a zero inside, *length is
// the one measure of it; it is set on success alone.
bool coproc_sim_unescape(const char* in, char* out, size_t* length) {
    size_t n = 0;
    for(const char* p = in; *p; p++) {
        if(*p != '\\') {
            out[n++] = *p;
            continue;
        }
        // A backslash at the very end brings the terminator here, which falls to default and is
        // refused before the loop could step past it.
        switch(*++p) {
        case 'r': out[n++] = '\r'; break;
        case 'n': out[n++] = '\n'; break;
        case 't': out[n++] = '\t'; break;
        case 'e': out[n++] = 27; break;
        case 's': out[n++] = ' '; break;
        case '\\': out[n++] = '\\'; break;
        case 'x':
            // If the first character is not a hex digit the second is not looked at, so a text
            // that ends after "\x" is not read beyond its terminator. "\x41" gives the byte 0x41,
            // the letter A.
            if(!isxdigit((unsigned char)p[1]) || !isxdigit((unsigned char)p[2])) return false;
            out[n++] = (char)strtol(std::string(p + 1, 2).c_str(), nullptr, 16);
            p += 2;
            break;
        default: return false;
        }
    }
    *length = n;
    return true;
}

void coproc_sim_set_property(CoprocSim* sim, const char* key, const char* value) {
    set_property(sim->properties, key, value);
    if(!sim->state_dir.empty()) save_properties(sim->state_dir + "/properties.txt", sim->properties);
}

// Works on the file alone and needs no simulator. A running one with the same folder picks the
// change up at its next reset that is not into the boot loader.
bool coproc_sim_properties_file_set(const char* state_dir, const char* key, const char* value) {
    std::string path = std::string(state_dir) + "/properties.txt";
    Properties properties = read_properties(path);
    set_property(properties, key, value);
    return save_properties(path, properties);
}

// Null if no folder was configured or it could not be made.
const char* coproc_sim_state_dir(const CoprocSim* sim) {
    return sim->state_dir.empty() ? nullptr : sim->state_dir.c_str();
}

size_t coproc_sim_property_count(const CoprocSim* sim) {
    return sim->properties.size();
}

// For walking the list by index; past the end it gives null. The pointer goes into the list itself
// and holds until a property is set or a reset reloads them.
const char* coproc_sim_property_key(const CoprocSim* sim, size_t index) {
    return index < sim->properties.size() ? sim->properties[index].first.c_str() : nullptr;
}

const char* coproc_sim_property_value(const CoprocSim* sim, size_t index) {
    return index < sim->properties.size() ? sim->properties[index].second.c_str() : nullptr;
}

const char* coproc_sim_property(const CoprocSim* sim, const char* key) {
    for(auto& [k, v] : sim->properties) {
        if(k == key) return v.c_str();
    }
    return nullptr;
}

// Bypasses what coproc_sim_send checks: link state, open channels, muting, delay and duplication.
// Any channel number is accepted, and data over 1019 bytes is cut. The frame still waits its turn
// in the queue and for CTS.
void coproc_sim_send_raw_frame(CoprocSim* sim, uint8_t channel, const void* data, size_t size, bool bad_check) {
    queue_frame(sim, channel, static_cast<const uint8_t*>(data), std::min(size, kFrameDataSize), bad_check);
}

// Puts bytes on the wire without a frame around them, so a count that is not a multiple of 1024
// shifts the frame boundaries for whatever follows.
void coproc_sim_send_raw_bytes(CoprocSim* sim, const void* data, size_t size) {
    queue_bytes(sim, static_cast<const uint8_t*>(data), size);
}

} // extern "C"
