/*
 * Programs the one-time-programmable area and the option register of the flash controller by
 * driving its registers directly. An operation opens the control register with the key sequence,
 * sets mode bits, waits on status flags and locks again, inside one critical section so that
 * nothing else finds the controller half set up. Hardware errors and timeouts end in a crash; the
 * one failure returned to a caller is an OTP target that is not blank.
 */
#include "tizo_hal_flash.h"

#include <cstring>

#include <core/check.h>
#include <host_board_flash.h>

#include "tizo_hal_cortex.h"

namespace {

constexpr uint32_t kErrors = HOST_FLASH_NSSR_OPERR | HOST_FLASH_NSSR_PROGERR | HOST_FLASH_NSSR_WRPERR |
                             HOST_FLASH_NSSR_PGAERR | HOST_FLASH_NSSR_SIZERR | HOST_FLASH_NSSR_PGSERR;
constexpr uint32_t kSecondUs = 1000000;

// Polls until the flag drops and crashes after one second, so callers need no error path for a
// stuck controller.
void wait_clear(uint32_t flag) {
    TizoHalCortexTimer timer = tizo_hal_cortex_timer_get(kSecondUs);
    while(host_flash_read(HostFlashRegNSSR) & flag) {
        if(tizo_hal_cortex_timer_is_expired(timer)) tizo_crash("Flash: operation timed out");
    }
}

// The status bits clear where a one is written. OPTWERR is added here because kErrors, which
// program_quad tests, leaves it out.
void clear_errors() {
    host_flash_write(HostFlashRegNSSR, kErrors | HOST_FLASH_NSSR_OPTWERR);
}

void cr_modify(uint32_t clear, uint32_t set) {
    host_flash_write(HostFlashRegNSCR, (host_flash_read(HostFlashRegNSCR) & ~clear) | set);
}

// Programs 16 bytes as four word writes, since the controller commits a whole quad-word. WDW set
// on entry means an earlier write left the buffer part filled, so errors are cleared around that
// wait.
void program_quad(uint32_t address, const uint8_t quad[16]) {
    wait_clear(HOST_FLASH_NSSR_BSY);
    if(host_flash_read(HostFlashRegNSSR) & HOST_FLASH_NSSR_WDW) {
        clear_errors();
        wait_clear(HOST_FLASH_NSSR_WDW);
        clear_errors();
    }
    cr_modify(0, HOST_FLASH_NSCR_PG);
    for(int i = 0; i < 4; i++) {
        uint32_t word;
        // memcpy lets the source bytes have any alignment.
        memcpy(&word, quad + 4 * i, 4);
        host_flash_program_word(address + 4u * (uint32_t)i, word);
    }
    wait_clear(HOST_FLASH_NSSR_WDW);
    wait_clear(HOST_FLASH_NSSR_BSY);
    if(host_flash_read(HostFlashRegNSSR) & HOST_FLASH_NSSR_EOP) host_flash_write(HostFlashRegNSSR, HOST_FLASH_NSSR_EOP);
    if(host_flash_read(HostFlashRegNSSR) & kErrors) tizo_crash("Flash: programming error");
    cr_modify(HOST_FLASH_NSCR_PG, 0);
}

} // namespace

extern "C" {

// Crashes if the register is already open, so unlock and lock must pair and cannot nest. The two
// keys must go in this order, and LOCK is read back to learn whether they were accepted.
void tizo_hal_flash_unlock(void) {
    if(!(host_flash_read(HostFlashRegNSCR) & HOST_FLASH_NSCR_LOCK)) tizo_crash("Flash: already unlocked");
    host_flash_write(HostFlashRegNSKEYR, 0x45670123u);
    host_flash_write(HostFlashRegNSKEYR, 0xCDEF89ABu);
    if(host_flash_read(HostFlashRegNSCR) & HOST_FLASH_NSCR_LOCK) tizo_crash("Flash: unlock failed");
}

void tizo_hal_flash_lock(void) {
    cr_modify(0, HOST_FLASH_NSCR_LOCK);
}

// Needs tizo_hal_flash_unlock first: LOCK must be clear and OPTLOCK still set.
void tizo_hal_flash_ob_unlock(void) {
    uint32_t cr = host_flash_read(HostFlashRegNSCR);
    if((cr & HOST_FLASH_NSCR_LOCK) || !(cr & HOST_FLASH_NSCR_OPTLOCK)) tizo_crash("Flash: option unlock out of order");
    host_flash_write(HostFlashRegOPTKEYR, 0x08192A3Bu);
    host_flash_write(HostFlashRegOPTKEYR, 0x4C5D6E7Fu);
    if(host_flash_read(HostFlashRegNSCR) & HOST_FLASH_NSCR_OPTLOCK) tizo_crash("Flash: option unlock failed");
}

uint32_t tizo_hal_flash_otp_get_block_address(TizoHalFlashOtpBlock block) {
    if(block < TizoHalOtpBlockOtp1 || block > TizoHalOtpBlockOtp4) tizo_crash("Flash: invalid OTP block");
    return TIZO_HAL_FLASH_OTP_BASE + TIZO_HAL_FLASH_OTP_BLOCK_SIZE * (uint32_t)(block - 1);
}

bool tizo_hal_flash_otp_program(TizoHalFlashOtpBlock block, const uint8_t* data, size_t length) {
    uint32_t address = tizo_hal_flash_otp_get_block_address(block);
    if(address < TIZO_HAL_FLASH_OTP_BASE || address + length > TIZO_HAL_FLASH_OTP_END || address % 16) {
        tizo_crash("Flash: OTP range");
    }
    tizo_check(data);
    // Rounds up to whole quad-words: a length of 20 gives 32. The padding is checked for blankness
    // too, because it will be programmed along with the data.
    size_t span = (length + 15) & ~(size_t)15;
    for(size_t i = 0; i < span; i += 4) {
        uint32_t word;
        tizo_hal_flash_read(address + (uint32_t)i, &word, 4);
        // Leaves before the unlock, so a refusal changes no register.
        if(word != 0xFFFFFFFFu) return false;
    }
    TizoCriticalSection guard;
    tizo_hal_flash_unlock();
    cr_modify(HOST_FLASH_NSCR_BWR, 0);
    for(size_t offset = 0; offset < length; offset += 16) {
        uint8_t quad[16];
        // A short tail is padded with 0xFF, the erased value: with 20 bytes the second quad holds
        // 4 of data and 12 of padding.
        memset(quad, 0xFF, sizeof(quad));
        memcpy(quad, data + offset, length - offset < 16 ? length - offset : 16);
        program_quad(address + (uint32_t)offset, quad);
    }
    cr_modify(HOST_FLASH_NSCR_BWR | HOST_FLASH_NSCR_PG, 0);
    tizo_hal_flash_lock();
    return true;
}

void tizo_hal_flash_init(void) {
    // Once the bit is clear the option bytes are not written again on later starts.
    if(!(host_flash_read(HostFlashRegOPTR) & HOST_FLASH_OPTR_PA15_PUPEN)) return;
    {
        TizoCriticalSection guard;
        wait_clear(HOST_FLASH_NSSR_BSY);
        tizo_hal_flash_unlock();
        tizo_hal_flash_ob_unlock();
        host_flash_write(HostFlashRegOPTR, host_flash_read(HostFlashRegOPTR) & ~HOST_FLASH_OPTR_PA15_PUPEN);
        // OPTSTRT commits the value written to OPTR; errors are checked before OBL_LAUNCH loads
        // the options, and the bit is read once more at the end to confirm it.
        cr_modify(0, HOST_FLASH_NSCR_OPTSTRT);
        wait_clear(HOST_FLASH_NSSR_BSY);
        if(host_flash_read(HostFlashRegNSSR) & (HOST_FLASH_NSSR_OPTWERR | HOST_FLASH_NSSR_PGSERR)) {
            tizo_crash("Flash: option programming error");
        }
        cr_modify(0, HOST_FLASH_NSCR_OBL_LAUNCH);
        tizo_hal_flash_lock();
    }
    if(host_flash_read(HostFlashRegOPTR) & HOST_FLASH_OPTR_PA15_PUPEN) tizo_crash("Flash: PA15 pull-up still set");
}

void tizo_hal_flash_read(uint32_t address, void* data, size_t size) {
    host_flash_read_memory(address, data, size);
}

} // extern "C"
