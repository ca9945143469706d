/*
 * Simulates an eMMC card whose sectors live in an image file on the host. host_emmc_command is the
 * card's state machine: commands 0, 1, 2 and 3 identify it, 7 selects it, and data commands then
 * need a transfer prepared by host_emmc_data_setup. The transfer runs within the command call and
 * reports its end by calling the driver's handler as an interrupt, with the lock released. State,
 * image and faults sit in g_card under its mutex, and functions ending in _locked expect it held.
 * Without an explicit host_emmc_open, the first command opens the default image.
 */
#include "host_emmc.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <host_control.h>
#include <host_kernel.h>

#include "host_board.h"

namespace {

// The values matter: status_word shifts them into the status, and CMD7 relies on their order when
// it compares with StateTransfer.
enum CardState : uint32_t {
    StateIdle = 0,
    StateReady = 1,
    StateIdent = 2,
    StateStandby = 3,
    StateTransfer = 4,
    StateSending = 5,
    StateReceiving = 6,
    StateProgramming = 7,
};

constexpr uint32_t kR1OutOfRange = 1u << 31;
constexpr uint32_t kR1IllegalCommand = 1u << 22;
constexpr uint32_t kR1SwitchError = 1u << 7;
constexpr uint32_t kR1ReadyForData = 1u << 8;

constexpr uint32_t kOcrReady = 0xC0FF8080u; /* powered up, sector addressing, 2.7-3.6 V */
constexpr int kPowerUpPolls = 2; /* CMD1 answers busy this often after CMD0 */

/* EXT_CSD bytes the host reads or switches. */
constexpr int kExtBusWidth = 183;
constexpr int kExtHsTiming = 185;
constexpr int kExtPowerClass = 187;
constexpr int kExtRev = 192;
constexpr int kExtDeviceType = 196;
constexpr int kExtPwrCl52_360 = 202;
constexpr int kExtPwrCl26_360 = 203;
constexpr int kExtSecCount = 212;
constexpr int kExtPwrClDdr52_360 = 239;

struct Card {
    std::mutex m;
    std::string path;
    // Negative while no image is open; the descriptor also carries the lock on the file.
    int fd = -1;
    uint32_t sectors = 0;
    CardState state = StateIdle;
    int power_polls = 0;
    uint32_t rca = 0;
    uint32_t pending_status = 0; /* error bits reported by the next status */
    uint8_t ext_csd[512] = {};
    HostEmmcFault fault = HostEmmcFaultNone;
    // Hits left before the fault clears itself; 0 keeps it until it is changed.
    uint32_t fault_count = 0;
    uint32_t fault_delay = 0; /* data transfers that still pass before the fault starts */
    uint64_t transfers = 0; /* data transfers since the program started */
    bool write_failing = false; /* the host refused the last write to the image */
    /* The data path set up for the next data command. */
    void* buffer = nullptr;
    uint32_t bytes = 0;
    bool to_card = false;
    HostEmmcDataIrq irq = nullptr;
    void* irq_context = nullptr;
    // Good for one data command: set by host_emmc_data_setup and cleared when the transfer starts,
    // when its range is refused or by host_emmc_data_reset.
    bool data_armed = false;
};

Card g_card;

// Writes value into bits high to low of a 128-bit register whose bit 127 is the top bit of
// words[0]. Bits 127 to 120 set to 0x54 make words[0] 0x54000000. A field may cross words: of the
// 32 bits at 55 to 24, the lower 8 land in the top of words[3] and the other 24 in words[2]. A
// field holds at most 32 bits, the width of value.
void put_bits(uint32_t words[4], int high, int low, uint32_t value) {
    for(int bit = low; bit <= high; bit++) {
        int word = 3 - bit / 32;
        uint32_t mask = 1u << (bit % 32);
        if((value >> (bit - low)) & 1u) {
            words[word] |= mask;
        } else {
            words[word] &= ~mask;
        }
    }
}

/* The CID in the layout the board's driver decodes: manufacturer, two-character OEM id, five
 * characters of product name, revision, serial number, manufacturing date. */
void make_cid(uint32_t w[4]) {
    memset(w, 0, 16);
    const char* oem = "TV";
    const char* name = "HEMMC";
    put_bits(w, 127, 120, 0x54);
    put_bits(w, 119, 112, (uint8_t)oem[0]);
    put_bits(w, 111, 104, (uint8_t)oem[1]);
    // The first character takes bits 103 to 96, the fifth bits 71 to 64.
    for(int i = 0; i < 5; i++) put_bits(w, 103 - i * 8, 96 - i * 8, (uint8_t)name[i]);
    put_bits(w, 63, 56, 0x10); /* revision 1.0 */
    put_bits(w, 55, 24, 0x5A17C0DEu);
    put_bits(w, 19, 12, 25); /* 2025 */
    put_bits(w, 11, 8, 6); /* June */
    put_bits(w, 7, 1, 0x3F);
    put_bits(w, 0, 0, 1);
}

/* A high-capacity part: C_SIZE 0xFFF, the real size is SEC_COUNT of the EXT_CSD. */
void make_csd(uint32_t w[4]) {
    memset(w, 0, 16);
    put_bits(w, 127, 126, 3); /* structure version in EXT_CSD */
    put_bits(w, 125, 122, 4); /* system version 4 and later */
    put_bits(w, 119, 112, 0x27); /* TAAC */
    put_bits(w, 111, 104, 0x01); /* NSAC */
    put_bits(w, 103, 96, 0x32); /* TRAN_SPEED 26 MHz */
    put_bits(w, 95, 84, 0x8F5); /* CCC */
    put_bits(w, 83, 80, 9); /* READ_BL_LEN 512 */
    put_bits(w, 73, 62, 0xFFF);
    put_bits(w, 49, 47, 7);
    put_bits(w, 28, 26, 2); /* R2W_FACTOR */
    put_bits(w, 25, 22, 9); /* WRITE_BL_LEN 512 */
    put_bits(w, 0, 0, 1);
}

// Needs c.sectors set beforehand. Bus width, timing and power class fall back to 0, so what CMD6
// switched is lost.
void reset_ext_csd(Card& c) {
    memset(c.ext_csd, 0, sizeof(c.ext_csd));
    c.ext_csd[kExtRev] = 8;
    c.ext_csd[kExtDeviceType] = 0x07; /* 26 and 52 MHz, DDR 52 MHz */
    c.ext_csd[kExtPwrCl52_360] = 0x21; /* 4-bit class 1, 8-bit class 2 */
    c.ext_csd[kExtPwrCl26_360] = 0x00;
    c.ext_csd[kExtPwrClDdr52_360] = 0x32;
    // Lowest byte first: 0x00012000 sectors are stored as 00 20 01 00.
    for(int i = 0; i < 4; i++) c.ext_csd[kExtSecCount + i] = (uint8_t)(c.sectors >> (8 * i));
}

void close_locked(Card& c) {
    // Closing also gives up the file lock, so another process can take the image.
    if(c.fd >= 0) close(c.fd);
    c.fd = -1;
    c.path.clear();
    c.sectors = 0;
    c.state = StateIdle;
}

bool open_locked(Card& c, const char* path, uint32_t sectors_when_new) {
    // The old image goes first: if the new one fails to open, the card has none, and the next
    // command tries the default image.
    close_locked(c);
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if(fd < 0) {
        fprintf(stderr, "emmc: cannot open %s: %s\n", path, strerror(errno));
        return false;
    }
    // Two processes writing one image would spoil it. The call does not wait; a held lock fails at
    // once.
    if(flock(fd, LOCK_EX | LOCK_NB) != 0) {
        fprintf(stderr, "emmc: %s is in use by another process\n", path);
        close(fd);
        return false;
    }
    struct stat st;
    if(fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    uint64_t size = (uint64_t)st.st_size;
    // An empty or just created file is new and gets its size here without blocks being written. An
    // image with content keeps its size, and sectors_when_new is ignored.
    if(size == 0) {
        // Widened first: 0x800000 sectors make 4 GiB, which would wrap to 0 in 32 bits.
        size = (uint64_t)sectors_when_new * 512u;
        if(ftruncate(fd, (off_t)size) != 0) {
            fprintf(stderr, "emmc: cannot size %s: %s\n", path, strerror(errno));
            close(fd);
            return false;
        }
    }
    // At least 1024 sectors, and a sector count that fits 32 bits. A rest shorter than a sector is
    // left out by the division below.
    if(size < 512 * 1024 || size / 512 > 0xFFFFFFFFull) {
        fprintf(stderr, "emmc: %s has an unusable size of %llu bytes\n", path, (unsigned long long)size);
        close(fd);
        return false;
    }
    c.fd = fd;
    c.path = path;
    c.sectors = (uint32_t)(size / 512);
    c.state = StateIdle;
    reset_ext_csd(c);
    return true;
}

bool open_default_locked(Card& c) {
    if(c.fd >= 0) return true;
    const char* dir = host_board_data_dir();
    // Without a data folder there is no image, which the driver sees as command timeouts.
    if(!dir || !*dir) return false;
    std::string path = std::string(dir) + "/" + HOST_EMMC_IMAGE_NAME;
    return open_locked(c, path.c_str(), HOST_EMMC_DEFAULT_SECTORS);
}

uint32_t status_word(Card& c) {
    // A card in the transfer state with no errors gives 4 << 9 = 0x800, plus the ready bit 0x100:
    // 0x900. Pending errors are included here but not cleared; CMD13 and CMD0 do that.
    uint32_t s = c.pending_status | ((uint32_t)c.state << 9);
    if(c.state == StateTransfer) s |= kR1ReadyForData;
    return s;
}

/* The board-wide fault switches ("fault NAME on", TAVRIK_FAULTS) by the names of HostEmmcFault. */
const char* const kBoardFaults[] = {nullptr, "emmc_transfer_error", "emmc_timeout", "emmc_stuck_programming", "emmc_no_card"};

// The names are indexed by the fault's value, so the table must follow the enum's order. Callers
// ask about real faults, not HostEmmcFaultNone, whose entry is null.
bool fault_active(Card& c, HostEmmcFault f) {
    return c.fault == f || host_board_fault(kBoardFaults[f]);
}

/* A fault that applies to data transfers, counted down by each one it hits. */
HostEmmcFault take_transfer_fault(Card& c) {
    // Counts failing transfers and EXT_CSD reads too.
    c.transfers++;
    // With a delay of 2, two transfers pass and the third is hit. The delay holds back the
    // board-wide switches as well.
    if(c.fault_delay > 0) {
        c.fault_delay--;
        return HostEmmcFaultNone;
    }
    for(HostEmmcFault f : {HostEmmcFaultTransferError, HostEmmcFaultTimeout}) {
        if(!fault_active(c, f)) continue;
        // Only the card's own fault is counted down; a board switch uses up nothing. A count of 2
        // hits two transfers and clears the fault on the second, which still fails.
        if(c.fault == f && c.fault_count > 0 && --c.fault_count == 0) c.fault = HostEmmcFaultNone;
        return f;
    }
    return HostEmmcFaultNone;
}

/* The image is sparse: a host whose disk is full fails the card's writes, which the firmware
 * sees as transfer errors. The host's console says which file it was, once until the image
 * takes writes again. */
void note_host_result(Card& c, bool to_card, bool ok, int error) {
    // Reads leave the flag alone, so a good read does not pass for a recovered disk.
    if(!to_card) return;
    if(!ok && !c.write_failing) {
        fprintf(stderr, "emmc: cannot write %s: %s\n", c.path.c_str(), error ? strerror(error) : "short write");
        host_board_note_write_failure(c.path.c_str());
    } else if(ok && c.write_failing) {
        fprintf(stderr, "emmc: %s takes writes again\n", c.path.c_str());
    }
    c.write_failing = !ok;
}

/* A host with no block left refuses the image's growth, but would still take a write into a
 * part of the sparse image written before: which of the card's writes fail would depend on the
 * image's history. The card fails them all instead, as one that refuses writes does. */
bool host_is_full(Card& c) {
    struct statvfs fs;
    // When the host cannot tell, the write goes ahead and fails by itself if it must.
    if(fstatvfs(c.fd, &fs) != 0) return false;
    // Blocks reserved for root count as free only for root.
    return (geteuid() == 0 ? fs.f_bfree : fs.f_bavail) == 0;
}

bool move_data(Card& c, uint64_t offset, void* buffer, uint32_t bytes, bool to_card) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    if(to_card && host_is_full(c)) {
        note_host_result(c, to_card, false, ENOSPC);
        return false;
    }
    // The host may move less than asked, so the rest is tried again from where it stopped.
    while(bytes > 0) {
        ssize_t n = to_card ? pwrite(c.fd, p, bytes, (off_t)offset) : pread(c.fd, p, bytes, (off_t)offset);
        if(n < 0 && errno == EINTR) continue;
        // Zero bytes is a failure too, such as a read past the end of an image that has shrunk;
        // going on would loop forever.
        if(n <= 0) {
            note_host_result(c, to_card, false, n < 0 ? errno : 0);
            return false;
        }
        p += n;
        offset += (uint64_t)n;
        bytes -= (uint32_t)n;
    }
    note_host_result(c, to_card, true, 0);
    return true;
}

/* Runs a data command's transfer. Called with the lock held; the handler runs after it is
 * released, since the driver's interrupt handler sends CMD12 itself. */
void start_transfer(Card& c, std::unique_lock<std::mutex>& lock, uint64_t offset, bool ext_csd) {
    // Copied while locked: once the lock is released, the handler or another thread may set up the
    // next transfer and overwrite these fields.
    void* buffer = c.buffer;
    uint32_t bytes = c.bytes;
    bool to_card = c.to_card;
    HostEmmcDataIrq irq = c.irq;
    void* context = c.irq_context;
    // Cleared before the handler runs, so that a setup made within the handler stays armed.
    c.data_armed = false;
    HostEmmcFault fault = take_transfer_fault(c);
    // No data moves and no handler is called: the driver has to notice by its own time limit. The
    // command itself still answers OK.
    if(fault == HostEmmcFaultTimeout) return;
    uint32_t status = HOST_EMMC_DATA_END;
    if(fault == HostEmmcFaultTransferError) {
        status = HOST_EMMC_DATA_CRC_FAIL;
    } else if(ext_csd) {
        // A request beyond 512 bytes leaves the rest of the buffer untouched.
        memcpy(buffer, c.ext_csd, bytes < 512 ? bytes : 512);
    } else if(!move_data(c, offset, buffer, bytes, to_card)) {
        status = HOST_EMMC_DATA_TIMEOUT;
    }
    // Only a write that succeeded leaves the transfer state; reads and failed writes stay there.
    if(to_card && status == HOST_EMMC_DATA_END) c.state = StateReceiving;
    // The mutex is not recursive: a handler that sends a command with it held would block itself.
    lock.unlock();
    if(irq) {
        host_isr_enter(HOST_EMMC_EXCEPTION_NUMBER);
        irq(status, context);
        host_isr_exit();
    }
    // The caller goes on using the card under the lock, but its state may have changed meanwhile,
    // for instance by a CMD12 from the handler.
    lock.lock();
}

bool control_emmc(int argc, const char* const* argv, HostControlReply* reply, void*) {
    if(argc == 1 || (argc == 2 && strcmp(argv[1], "info") == 0)) {
        std::lock_guard<std::mutex> guard(g_card.m);
        host_control_reply(reply, "image %s\nsectors %u\nstate %u\n", g_card.fd >= 0 ? g_card.path.c_str() : "(none)",
            g_card.sectors, (unsigned)g_card.state);
        return true;
    }
    host_control_reply(reply, "usage: emmc [info]");
    return false;
}

} // namespace

extern "C" {

bool host_emmc_open(const char* path, uint32_t sectors_when_new) {
    std::lock_guard<std::mutex> guard(g_card.m);
    return open_locked(g_card, path, sectors_when_new);
}

// Not final: the next command finds no image open and opens the default one.
void host_emmc_close(void) {
    std::lock_guard<std::mutex> guard(g_card.m);
    close_locked(g_card);
}

void host_emmc_set_fault(HostEmmcFault fault, uint32_t count) {
    host_emmc_set_fault_after(fault, 0, count);
}

void host_emmc_set_fault_after(HostEmmcFault fault, uint32_t after, uint32_t count) {
    std::lock_guard<std::mutex> guard(g_card.m);
    g_card.fault = fault;
    g_card.fault_count = count;
    g_card.fault_delay = fault == HostEmmcFaultNone ? 0 : after;
    // A card stuck in programming is freed at once when the fault is lifted or replaced, without
    // waiting for the next status.
    if(fault != HostEmmcFaultStuckProgramming && g_card.state == StateProgramming) g_card.state = StateTransfer;
}

uint64_t host_emmc_transfer_count(void) {
    std::lock_guard<std::mutex> guard(g_card.m);
    return g_card.transfers;
}

HostEmmcFault host_emmc_get_fault(void) {
    std::lock_guard<std::mutex> guard(g_card.m);
    return g_card.fault;
}

uint32_t host_emmc_command(uint32_t index, uint32_t argument, uint32_t response[4]) {
    Card& c = g_card;
    std::unique_lock<std::mutex> lock(c.m);
    memset(response, 0, 16);
    // A missing card is checked first, so the fault keeps the image from even being opened. The
    // response is already zeroed.
    if(fault_active(c, HostEmmcFaultNoCard) || !open_default_locked(c)) return HOST_EMMC_CMD_TIMEOUT;
    // Address 0 never counts as addressed, so CMD9 and CMD13 fail until CMD3 has given the card an
    // address.
    bool addressed = (argument >> 16) == c.rca && c.rca != 0;
    switch(index) {
    case 0:
        c.state = StateIdle;
        c.power_polls = 0;
        c.rca = 0;
        c.pending_status = 0;
        reset_ext_csd(c);
        return HOST_EMMC_CMD_OK;
    case 1:
        if(c.state != StateIdle && c.state != StateReady) return HOST_EMMC_CMD_TIMEOUT;
        // The first two calls after CMD0 answer with the ready bit clear; the third finds the
        // counter at 2 and reports ready.
        if(c.power_polls++ < kPowerUpPolls) {
            response[0] = kOcrReady & ~0x80000000u;
            return HOST_EMMC_CMD_OK;
        }
        c.state = StateReady;
        response[0] = kOcrReady;
        return HOST_EMMC_CMD_OK;
    case 2:
        if(c.state != StateReady) return HOST_EMMC_CMD_TIMEOUT;
        make_cid(response);
        c.state = StateIdent;
        return HOST_EMMC_CMD_OK;
    case 3:
        if(c.state != StateIdent || (argument >> 16) == 0) return HOST_EMMC_CMD_TIMEOUT;
        // Status is taken before the state changes, here and in the commands below, so the answer
        // shows the state in which the command arrived: Ident, 2 << 9 = 0x400.
        response[0] = status_word(c);
        c.rca = argument >> 16;
        c.state = StateStandby;
        return HOST_EMMC_CMD_OK;
    case 9:
        if(c.state != StateStandby || !addressed) return HOST_EMMC_CMD_TIMEOUT;
        make_csd(response);
        return HOST_EMMC_CMD_OK;
    case 7:
        response[0] = status_word(c);
        // The card's own address selects it; another one, 0 included, sends a selected card back
        // to standby.
        if(addressed && c.state == StateStandby) {
            c.state = StateTransfer;
        } else if(!addressed && c.state >= StateTransfer) {
            c.state = StateStandby;
        }
        return HOST_EMMC_CMD_OK;
    case 13:
        if(!addressed) return HOST_EMMC_CMD_TIMEOUT;
        /* A card that finished programming is back in the transfer state at its next status. */
        response[0] = status_word(c);
        // Errors are dropped only after this answer has carried them.
        c.pending_status = 0;
        if(c.state == StateProgramming && !fault_active(c, HostEmmcFaultStuckProgramming)) {
            c.state = StateTransfer;
        }
        return HOST_EMMC_CMD_OK;
    case 16:
        response[0] = status_word(c);
        // The answer is already made, so the error shows in a later status.
        if(argument != 512 && argument != 8 && argument != 64) c.pending_status |= kR1IllegalCommand;
        return HOST_EMMC_CMD_OK;
    case 6: {
        if(c.state != StateTransfer) return HOST_EMMC_CMD_TIMEOUT;
        response[0] = status_word(c);
        // The argument 0x03B70200 splits into access 3 (write byte), byte 0xB7 = 183 and value 2,
        // which sets the bus width.
        uint32_t access = (argument >> 24) & 3;
        uint32_t byte = (argument >> 16) & 0xFF;
        uint32_t value = (argument >> 8) & 0xFF;
        bool writable = byte == kExtBusWidth || byte == kExtHsTiming || byte == kExtPowerClass;
        bool valid = access == 3 && writable;
        if(byte == kExtBusWidth) valid = valid && (value <= 2 || value == 5 || value == 6);
        if(byte == kExtHsTiming) valid = valid && value <= 1;
        if(valid) {
            c.ext_csd[byte] = (uint8_t)value;
        } else {
            c.pending_status |= kR1SwitchError;
        }
        // A refused switch also passes through programming and answers OK; the driver learns of it
        // from the error bit in the next CMD13.
        c.state = StateProgramming;
        return HOST_EMMC_CMD_OK;
    }
    case 8:
        if(c.state != StateTransfer || !c.data_armed || c.to_card) return HOST_EMMC_CMD_TIMEOUT;
        // Filled in before the transfer, since the handler runs before this call returns.
        response[0] = status_word(c);
        start_transfer(c, lock, 0, true);
        return HOST_EMMC_CMD_OK;
    case 17:
    case 18:
    case 24:
    case 25: {
        bool write = index >= 24;
        if(c.state != StateTransfer || !c.data_armed || c.to_card != write) return HOST_EMMC_CMD_TIMEOUT;
        uint32_t blocks = c.bytes / 512;
        // Added in 64 bits so a high address cannot wrap. On 1024 sectors, address 1020 takes 4
        // blocks but not 8. Commands 17 and 24 need exactly one block, 18 and 25 at least one.
        if((uint64_t)argument + blocks > c.sectors || (index == 17 || index == 24 ? blocks != 1 : blocks == 0)) {
            // The prepared transfer is dropped without a handler call; the error appears in this
            // response alone.
            c.data_armed = false;
            response[0] = status_word(c) | kR1OutOfRange;
            return HOST_EMMC_CMD_OK;
        }
        response[0] = status_word(c);
        start_transfer(c, lock, (uint64_t)argument * 512u, false);
        // A single-block write starts programming by itself; a multi-block one stays in receiving
        // until CMD12. The state is tested because a failed write never left transfer.
        if(write && c.state == StateReceiving && index == 24) c.state = StateProgramming;
        return HOST_EMMC_CMD_OK;
    }
    case 12:
        response[0] = status_word(c);
        // After a read or a failed write the card is already in transfer, and the stop changes
        // nothing.
        if(c.state == StateReceiving) {
            c.state = StateProgramming;
        } else if(c.state == StateSending) {
            c.state = StateTransfer;
        }
        return HOST_EMMC_CMD_OK;
    default:
        /* Application commands (CMD55) and the rest are illegal for this card: no response. */
        c.pending_status |= kR1IllegalCommand;
        return HOST_EMMC_CMD_TIMEOUT;
    }
}

// Only notes the transfer; the data moves at the next data command, so the buffer must live until
// then. A second setup replaces the first.
void host_emmc_data_setup(void* buffer, uint32_t bytes, bool to_card, HostEmmcDataIrq irq, void* context) {
    std::lock_guard<std::mutex> guard(g_card.m);
    g_card.buffer = buffer;
    g_card.bytes = bytes;
    g_card.to_card = to_card;
    g_card.irq = irq;
    g_card.irq_context = context;
    g_card.data_armed = true;
}

void host_emmc_data_reset(void) {
    std::lock_guard<std::mutex> guard(g_card.m);
    g_card.data_armed = false;
}

bool host_emmc_sync(void) {
    std::lock_guard<std::mutex> guard(g_card.m);
    // Does not open the default image: with none open there is nothing to sync, and the answer is
    // false.
    if(g_card.fd < 0) return false;
    return fdatasync(g_card.fd) == 0;
}

void host_emmc_control_register(void) {
    host_control_register("emmc", "emmc [info]: the eMMC image and the card's state", control_emmc, nullptr);
}

} // extern "C"
