/*
 * Plays the part of the flash controller for the one-time programmable area, the option bytes and
 * the unique ID, which are kept in files and so outlast the process. Writes follow the chip's
 * order: two keys open the controller, PG allows programming, and four consecutive words are
 * gathered before 16 bytes are stored. Option bytes need a second pair of keys, then a value in
 * OPTR and OPTSTRT to save it. Failures show up as flags in NSSR, and one mutex guards all the
 * state.
 */
#include "host_board_flash.h"

#include <sys/random.h>

#include <cstring>
#include <mutex>

#include "host_board.h"
#include "host_board_i.h"

namespace {

const char* const kOtpFile = "otp.bin";
const char* const kOptionsFile = "options.bin";
const char* const kUidFile = "uid.bin";
constexpr uint32_t kOptrNewChip = 0x1FEFF8AAu | HOST_FLASH_OPTR_PA15_PUPEN;

struct Flash {
    std::mutex mutex;
    uint8_t otp[HOST_FLASH_OTP_SIZE];
    uint8_t uid[12];
    // What is saved in the file. A write to OPTR changes only optr below, and OPTSTRT copies it
    // here.
    uint32_t options = kOptrNewChip; /* programmed option bytes */
    uint32_t optr = kOptrNewChip; /* the register, loaded from the options at reset */
    uint32_t nscr = HOST_FLASH_NSCR_LOCK | HOST_FLASH_NSCR_OPTLOCK;
    uint32_t nssr = 0;
    // 0 while waiting for the first key and 1 for the second; opt_key_stage works the same way for
    // the option keys.
    int key_stage = 0;
    int opt_key_stage = 0;
    bool hard_locked = false;
    uint32_t quad_address = 0;
    uint32_t quad_words[4] = {};
    // The number of words gathered so far, 0 to 3 between calls; quad_address means something only
    // while it is above 0.
    int quad_count = 0;
};

Flash& flash() {
    static Flash* f = new Flash();
    return *f;
}

void save_otp(Flash& f) {
    host_board::write_file(kOtpFile, f.otp, sizeof(f.otp));
}

void save_options(Flash& f) {
    host_board::write_file(kOptionsFile, &f.options, sizeof(f.options));
}

// Runs with the mutex held and an address already checked. Every one of the 16 bytes must still be
// 0xFF, so a quad can be written once, and even writing the same data again fails with PROGERR
// unless that data was all ones.
void program_quad(Flash& f) {
    uint32_t offset = f.quad_address - HOST_FLASH_OTP_BASE;
    for(int i = 0; i < 16; i++) {
        if(f.otp[offset + i] != 0xFF) {
            f.nssr |= HOST_FLASH_NSSR_PROGERR;
            return;
        }
    }
    memcpy(f.otp + offset, f.quad_words, 16);
    save_otp(f);
    f.nssr |= HOST_FLASH_NSSR_EOP;
}

} // namespace

namespace host_board {

void flash_power_on() {
    Flash& f = flash();
    std::lock_guard<std::mutex> lock(f.mutex);
    // Filled before the read, so a missing or short file leaves the rest erased.
    memset(f.otp, 0xFF, sizeof(f.otp));
    read_file(kOtpFile, f.otp, sizeof(f.otp));
    if(read_file(kUidFile, f.uid, sizeof(f.uid)) != sizeof(f.uid)) {
        if(getrandom(f.uid, sizeof(f.uid), 0) != (ssize_t)sizeof(f.uid)) {
            // If the system gives no random bytes, the clock fills the first eight.
            uint64_t t = now_ns();
            memcpy(f.uid, &t, sizeof(t));
        }
        // Saved at once, so the board keeps the same ID at the next start.
        write_file(kUidFile, f.uid, sizeof(f.uid));
    }
    uint32_t stored;
    // A missing or short file counts as a new chip.
    f.options = read_file(kOptionsFile, &stored, sizeof(stored)) == sizeof(stored) ? stored : kOptrNewChip;
    f.optr = f.options;
    f.nscr = HOST_FLASH_NSCR_LOCK | HOST_FLASH_NSCR_OPTLOCK;
    f.nssr = 0;
    f.key_stage = f.opt_key_stage = 0;
    f.hard_locked = false;
    f.quad_count = 0;
}

} // namespace host_board

extern "C" {

uint32_t host_flash_read(HostFlashReg reg) {
    Flash& f = flash();
    std::lock_guard<std::mutex> lock(f.mutex);
    switch(reg) {
    case HostFlashRegNSCR: return f.nscr;
    // WDW is worked out from the gathered words rather than stored: it shows while a quad is begun
    // but not complete.
    case HostFlashRegNSSR: return f.nssr | (f.quad_count ? HOST_FLASH_NSSR_WDW : 0);
    case HostFlashRegOPTR: return f.optr;
    default: return 0;
    }
}

void host_flash_write(HostFlashReg reg, uint32_t value) {
    bool reload = false;
    {
        Flash& f = flash();
        std::lock_guard<std::mutex> lock(f.mutex);
        switch(reg) {
        case HostFlashRegNSKEYR:
            // Keys are ignored once the controller is open, and also after a wrong one, when even
            // the right pair no longer helps.
            if(!(f.nscr & HOST_FLASH_NSCR_LOCK) || f.hard_locked) break;
            if(f.key_stage == 0 && value == 0x45670123u) {
                f.key_stage = 1;
            } else if(f.key_stage == 1 && value == 0xCDEF89ABu) {
                f.nscr &= ~HOST_FLASH_NSCR_LOCK;
                f.key_stage = 0;
            } else {
                /* A wrong key locks the controller until the next reset. */
                f.hard_locked = true;
            }
            break;
        case HostFlashRegOPTKEYR:
            // The option lock can be opened only after the controller itself.
            if((f.nscr & HOST_FLASH_NSCR_LOCK) || !(f.nscr & HOST_FLASH_NSCR_OPTLOCK)) break;
            if(f.opt_key_stage == 0 && value == 0x08192A3Bu) {
                f.opt_key_stage = 1;
            } else if(f.opt_key_stage == 1 && value == 0x4C5D6E7Fu) {
                f.nscr &= ~HOST_FLASH_NSCR_OPTLOCK;
                f.opt_key_stage = 0;
            } else {
                // Unlike the controller's keys, a wrong option key only starts the sequence over.
                f.opt_key_stage = 0;
            }
            break;
        // Writing a one clears a flag, except BSY and WDW, which report a state.
        case HostFlashRegNSSR: f.nssr &= ~(value & ~(HOST_FLASH_NSSR_BSY | HOST_FLASH_NSSR_WDW)); break;
        case HostFlashRegOPTR:
            if(!(f.nscr & HOST_FLASH_NSCR_OPTLOCK)) f.optr = value;
            break;
        case HostFlashRegNSCR: {
            if(f.nscr & HOST_FLASH_NSCR_LOCK) {
                /* Only the lock bits can be set while locked. */
                f.nscr |= value & (HOST_FLASH_NSCR_LOCK | HOST_FLASH_NSCR_OPTLOCK);
                break;
            }
            /* The option lock only opens with its keys; locking the controller locks it too. */
            uint32_t optlock = (f.nscr | value) & HOST_FLASH_NSCR_OPTLOCK;
            // OPTLOCK stays set if it was set or is being set. Writing NSCR with that bit at zero
            // therefore does not open the options.
            f.nscr = (value & ~HOST_FLASH_NSCR_OPTLOCK) | optlock;
            if(value & HOST_FLASH_NSCR_LOCK) f.nscr |= HOST_FLASH_NSCR_OPTLOCK;
            if(value & HOST_FLASH_NSCR_OPTSTRT) {
                // The start bit clears itself, since the work is finished within this write.
                f.nscr &= ~HOST_FLASH_NSCR_OPTSTRT;
                if(f.nscr & HOST_FLASH_NSCR_OPTLOCK) {
                    f.nssr |= HOST_FLASH_NSSR_OPTWERR;
                } else {
                    f.options = f.optr;
                    save_options(f);
                }
            }
            // Only noted here and carried out after the block: std::mutex is not recursive, so a
            // reset that came back into these functions would deadlock while it is held.
            if(value & HOST_FLASH_NSCR_OBL_LAUNCH) reload = true;
            break;
        }
        }
    }
    /* Loading the option bytes resets the chip. */
    if(reload) host_board_reset();
}

// Takes one word of a quad. Nothing reaches the one-time area until the fourth has arrived, and
// each refusal sets its own flag and stores nothing.
void host_flash_program_word(uint32_t address, uint32_t value) {
    Flash& f = flash();
    std::lock_guard<std::mutex> lock(f.mutex);
    if((f.nscr & HOST_FLASH_NSCR_LOCK) || !(f.nscr & HOST_FLASH_NSCR_PG)) {
        f.nssr |= HOST_FLASH_NSSR_PGSERR;
        return;
    }
    if(address < HOST_FLASH_OTP_BASE || address >= HOST_FLASH_OTP_BASE + HOST_FLASH_OTP_SIZE) {
        f.nssr |= HOST_FLASH_NSSR_WRPERR;
        return;
    }
    if(address % 4) {
        f.nssr |= HOST_FLASH_NSSR_PGAERR;
        return;
    }
    if(f.quad_count == 0) {
        // A quad starts on a 16-byte boundary: after a first word at offset 0x20, the next ones
        // must come at 0x24, 0x28 and 0x2C.
        if(address % 16) {
            f.nssr |= HOST_FLASH_NSSR_PGAERR;
            return;
        }
        f.quad_address = address;
    } else if(address != f.quad_address + 4u * (uint32_t)f.quad_count) {
        f.nssr |= HOST_FLASH_NSSR_PGAERR;
        // A word out of order drops those already gathered, so the quad has to be started again
        // from its first word.
        f.quad_count = 0;
        return;
    }
    f.quad_words[f.quad_count++] = value;
    if(f.quad_count == 4) {
        f.quad_count = 0;
        program_quad(f);
    }
}

// Each byte is looked up on its own, so a read may run across the edge of an area. Addresses
// outside the one-time area and the ID read as erased flash.
void host_flash_read_memory(uint32_t address, void* data, size_t size) {
    Flash& f = flash();
    std::lock_guard<std::mutex> lock(f.mutex);
    uint8_t* out = static_cast<uint8_t*>(data);
    for(size_t i = 0; i < size; i++) {
        uint32_t a = address + (uint32_t)i;
        if(a >= HOST_FLASH_OTP_BASE && a < HOST_FLASH_OTP_BASE + HOST_FLASH_OTP_SIZE) {
            out[i] = f.otp[a - HOST_FLASH_OTP_BASE];
        } else if(a >= HOST_FLASH_UID_BASE && a < HOST_FLASH_UID_BASE + 12) {
            out[i] = f.uid[a - HOST_FLASH_UID_BASE];
        } else {
            out[i] = 0xFF;
        }
    }
}

} // extern "C"
