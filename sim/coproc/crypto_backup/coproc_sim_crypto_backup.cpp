/*
 * Serves a stored user-data area over channel 6, to be read, written and wiped in fixed-size
 * request frames. receive checks a frame and acts on the area or starts a read, which next_chunk
 * then streams by re-arming a one-shot timer until the end or a set stall point. The area lives in
 * memory and is copied to the state folder, when there is one, after each change. Console commands
 * switch how requests are answered, so that the other end's error paths can be exercised.
 */
#include "coproc_sim_crypto_backup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr uint8_t kChannel = 6;
constexpr size_t kDataSize = 512;
// Three 32-bit words (command, address, data size) and then the data, 524 bytes in both
// directions, however little data is used.
constexpr size_t kFrameSize = 12 + kDataSize;
// Must be a whole number of 512-byte chunks, because next_chunk copies a full chunk each time.
constexpr size_t kAreaSize = COPROC_SIM_CRYPTO_BACKUP_AREA_SIZE;
/* Time between two chunks of a read, as the radio's flash gives them. */
constexpr uint32_t kChunkMs = 2;

// The values go over the wire and also index kCmdNames, so the two must change together.
enum Cmd : uint32_t { Read = 0, Write = 1, NwpInit = 2, NwpDeinit = 3, UserDataWipe = 4, Ask = 5, Nack = 6 };

enum class Answer { Ack, Nack, Silent };

struct CryptoBackup {
    CoprocSim* sim;
    uint8_t area[kAreaSize];
    // Set by NwpInit and cleared by NwpDeinit or a reset; read, write and wipe are refused while
    // it is false.
    bool nwp_on = false;
    Answer answer = Answer::Ack;
    /* A read stops after this share of the area (100: never). */
    unsigned stall_percent = 100;
    /* A read's chunks give their offset (the address field), or none (0 each, in order). */
    bool chunks_plain = false;
    size_t read_offset = 0;
    // Id of the pending chunk timer, 0 when none is pending.
    uint32_t read_timer = 0;
    uint32_t frames = 0;
};

const char* const kCmdNames[] = {"Read", "Write", "NwpInit", "NwpDeinit", "UserDataWipe", "Ask", "Nack"};

void put_u32(uint8_t* at, uint32_t value) {
    for(int i = 0; i < 4; i++) at[i] = (uint8_t)(value >> (8 * i));
}

uint32_t get_u32(const uint8_t* at) {
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not
    // fit a signed int.
    return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

std::string area_path(CryptoBackup* b) {
    const char* dir = coproc_sim_state_dir(b->sim);
    return dir ? std::string(dir) + "/user_data.bin" : std::string();
}

void fill(CryptoBackup* b, unsigned seed) {
    // i * 31 repeats every 256 bytes, so i >> 9 is added to tell chunks apart: with seed 7, byte 0
    // is 7, byte 1 is 38 and byte 512 is 8.
    for(size_t i = 0; i < kAreaSize; i++) b->area[i] = (uint8_t)(seed + i * 31 + (i >> 9));
}

void save(CryptoBackup* b) {
    std::string path = area_path(b);
    if(path.empty()) return;
    // Written beside the real file and renamed only when complete, so a failed write leaves the
    // previous contents in place.
    std::string temp = path + ".tmp";
    FILE* f = fopen(temp.c_str(), "wb");
    if(!f) return;
    bool ok = fwrite(b->area, 1, kAreaSize, f) == kAreaSize;
    // fclose comes first in the condition so that the file is closed even after a short write.
    ok = fclose(f) == 0 && ok;
    if(ok) rename(temp.c_str(), path.c_str());
}

void load(CryptoBackup* b) {
    std::string path = area_path(b);
    FILE* f = path.empty() ? nullptr : fopen(path.c_str(), "rb");
    if(f) {
        bool ok = fread(b->area, 1, kAreaSize, f) == kAreaSize;
        fclose(f);
        if(ok) return;
    }
    // Reached with no folder, no file or a short one; the pattern overwrites whatever a short read
    // left behind.
    fill(b, 7);
    save(b);
}

/* address: an answer echoes its request's, a chunk of a read gives its offset. */
void send(CryptoBackup* b, uint32_t cmd, uint32_t address, const uint8_t* data = nullptr, size_t size = 0) {
    // Zeroed so that unused data bytes go out as 0; size must not exceed kDataSize.
    uint8_t frame[kFrameSize] = {};
    put_u32(frame, cmd);
    put_u32(frame + 4, address);
    put_u32(frame + 8, (uint32_t)size);
    if(size) memcpy(frame + 12, data, size);
    coproc_sim_send(b->sim, kChannel, frame, sizeof(frame));
}

void stop_read(CryptoBackup* b) {
    if(b->read_timer) coproc_sim_cancel(b->sim, b->read_timer);
    b->read_timer = 0;
}

void next_chunk(void* context) {
    CryptoBackup* b = static_cast<CryptoBackup*>(context);
    // The timer that called us is spent, so its id is forgotten before any return.
    b->read_timer = 0;
    if(b->read_offset >= kAreaSize) return;
    // Checked before each chunk, so the stop rounds up to a whole one: in an area of 4096 bytes,
    // 30% is 1228.8, and the chunks at 0, 512 and 1024 go out before it stops at 1536. At 0% none
    // is sent.
    if(b->read_offset * 100 >= kAreaSize * b->stall_percent) {
        coproc_sim_log(b->sim, "crypto_backup: read stalled at %zu bytes", b->read_offset);
        return;
    }
    send(b, Read, b->chunks_plain ? 0 : (uint32_t)b->read_offset, b->area + b->read_offset, kDataSize);
    b->read_offset += kDataSize;
    b->read_timer = coproc_sim_after(b->sim, kChunkMs, next_chunk, b);
}

void reset(void* service) {
    CryptoBackup* b = static_cast<CryptoBackup*>(service);
    // No cancel is needed, as a reset has already removed the timers. The area and the console
    // settings survive it.
    b->read_timer = 0;
    b->nwp_on = false;
}

void receive(void* service, const uint8_t* data, size_t size) {
    CryptoBackup* b = static_cast<CryptoBackup*>(service);
    if(size != kFrameSize) {
        coproc_sim_log(b->sim, "crypto_backup: frame of %zu bytes dropped", size);
        return;
    }
    b->frames++;
    const uint32_t cmd = get_u32(data);
    const uint32_t address = get_u32(data + 4);
    const uint32_t data_size = get_u32(data + 8);
    // Also keeps the kCmdNames lookup below within its bounds.
    if(cmd > Nack) {
        coproc_sim_log(b->sim, "crypto_backup: unknown command %u dropped", (unsigned)cmd);
        return;
    }
    coproc_sim_log(b->sim, "crypto_backup: %s", kCmdNames[cmd]);
    // Silent and Nack both leave before the switch, so the request changes neither the area nor
    // nwp_on.
    if(b->answer == Answer::Silent) return;
    if(b->answer == Answer::Nack) {
        send(b, Nack, address);
        return;
    }
    switch(cmd) {
    case NwpInit:
        b->nwp_on = true;
        send(b, Ask, address);
        break;
    case NwpDeinit:
        stop_read(b);
        b->nwp_on = false;
        send(b, Ask, address);
        break;
    case UserDataWipe:
        if(!b->nwp_on) {
            send(b, Nack, address);
            break;
        }
        memset(b->area, 0xFF, kAreaSize);
        save(b);
        send(b, Ask, address);
        break;
    case Write:
        // data_size is checked first so that the subtraction cannot wrap. Adding in 32 bits
        // instead would let address 0xFFFFFF00 with size 0x200 pass as 0x100.
        if(!b->nwp_on || data_size > kDataSize || address > kAreaSize - data_size) {
            send(b, Nack, address);
            break;
        }
        memcpy(b->area + address, data + 12, data_size);
        save(b);
        send(b, Ask, address);
        break;
    case Read:
        if(!b->nwp_on) {
            send(b, Nack, address);
            break;
        }
        // The acknowledgement goes out ahead of the first chunk. A read starts at offset 0
        // whatever its address, and stopping an earlier one keeps a single chain of timers.
        send(b, Ask, address);
        stop_read(b);
        b->read_offset = 0;
        b->read_timer = coproc_sim_after(b->sim, kChunkMs, next_chunk, b);
        break;
    // Ask and Nack are answers, so receiving one as a request is refused.
    default: send(b, Nack, address); break;
    }
}

const char* const kUsage =
    "usage: crypto_backup [status] | crypto_backup ack|nack|silent | crypto_backup stall PERCENT|off | crypto_backup fill SEED | "
    "crypto_backup chunks offset|plain";

bool control(void* service, int argc, const char* const* argv, CoprocSimReply* reply) {
    CryptoBackup* b = static_cast<CryptoBackup*>(service);
    const std::string verb = argc > 1 ? argv[1] : "status";
    if(verb == "status" && argc <= 2) {
        const char* answer = b->answer == Answer::Ack ? "ack" : b->answer == Answer::Nack ? "nack" : "silent";
        coproc_sim_reply(reply, "answers: %s, read stall: %u%%, chunks %s, NWP %s, %u frames", answer, b->stall_percent,
            b->chunks_plain ? "without their offset" : "at their offset", b->nwp_on ? "on" : "off", (unsigned)b->frames);
        return true;
    }
    if((verb == "ack" || verb == "nack" || verb == "silent") && argc == 2) {
        b->answer = verb == "ack" ? Answer::Ack : verb == "nack" ? Answer::Nack : Answer::Silent;
        coproc_sim_reply(reply, "requests are answered with %s", verb.c_str());
        return true;
    }
    if(verb == "stall" && argc == 3) {
        char* end = nullptr;
        const unsigned long percent = strcmp(argv[2], "off") == 0 ? 100 : strtoul(argv[2], &end, 10);
        // end stays null for "off", which skips the number checks; otherwise empty text, trailing
        // characters and values above 100 are rejected. A new limit also applies to a read in
        // progress.
        if(end && (*end || end == argv[2] || percent > 100)) {
            coproc_sim_reply(reply, "%s", kUsage);
            return false;
        }
        b->stall_percent = (unsigned)percent;
        coproc_sim_reply(reply, "reads stop after %u%% of the area", b->stall_percent);
        return true;
    }
    if(verb == "chunks" && argc == 3 && (strcmp(argv[2], "offset") == 0 || strcmp(argv[2], "plain") == 0)) {
        b->chunks_plain = strcmp(argv[2], "plain") == 0;
        coproc_sim_reply(reply, "a read's chunks go %s", b->chunks_plain ? "without their offset, in order" : "with their offset");
        return true;
    }
    if(verb == "fill" && argc == 3) {
        fill(b, (unsigned)strtoul(argv[2], nullptr, 10));
        save(b);
        coproc_sim_reply(reply, "user data filled");
        return true;
    }
    coproc_sim_reply(reply, "%s", kUsage);
    return false;
}

const char* const kWords[] = {"crypto_backup", nullptr};

// Initialised by position, so the order must follow CoprocSimServiceDescriptor; the null entry is
// peer_ready.
const CoprocSimServiceDescriptor kDescriptor = {
    "crypto_backup",
    kChannel,
    kWords,
    "crypto_backup [status] | ack | nack | silent | stall PERCENT|off | fill SEED | chunks offset|plain:\n"
    "                    the user-data area on channel 6 (plain: a read's chunks carry no offset)\n",
    reset,
    nullptr,
    receive,
    control,
    coproc_sim_delete_service<CryptoBackup>,
};

} // namespace

extern "C" {

void coproc_sim_crypto_backup_add(CoprocSim* sim) {
    CryptoBackup* b = new CryptoBackup();
    b->sim = sim;
    // Needs b->sim, which gives the state folder. After the add below, the simulator owns b and
    // frees it through the descriptor.
    load(b);
    coproc_sim_add_service(sim, &kDescriptor, b);
}

// area must have room for kAreaSize bytes; it is left untouched when the service was not added.
bool coproc_sim_crypto_backup_get_area(const CoprocSim* sim, uint8_t* area) {
    const CryptoBackup* b = static_cast<const CryptoBackup*>(coproc_sim_get_service(sim, "crypto_backup"));
    if(!b) return false;
    memcpy(area, b->area, kAreaSize);
    return true;
}

} // extern "C"
