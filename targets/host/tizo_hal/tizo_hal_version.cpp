/*
 * Reads the device's identity from four one-time-programmable blocks and the chip's unique id, and
 * serves it through plain getters. Init loads everything into one static state, marks each block
 * valid or not, and prepares the text codes and the USB MAC address. The getters only read that
 * state, so init has to run first. Fields of an invalid block come back as zero, null or an
 * unknown value, and pointers lead into the static state, whose contents change when init or the
 * host reset runs again.
 */
#include "tizo_hal_version.h"

#include <cstring>

#include <core/log.h>
#include <print.h>
#include <version.h>

#include "tizo_hal_i.h"

#define TAG "TizoHalVersion"

// The blocks are copied byte for byte into these structs, so padding or a changed field would
// shift everything behind it. The sizes are fixed here to catch that at build time.
static_assert(sizeof(Otp1Data) == 26, "block 1 uses 26 bytes");
static_assert(sizeof(Otp2Data) == 10, "block 2 uses 10 bytes");
static_assert(sizeof(Otp3Data) == 61, "block 3 uses 61 bytes");
static_assert(sizeof(Otp4Data) == 128, "block 4 uses 128 bytes");

namespace {

/* A fixed vendor prefix for a MAC made up from the unique id. */
const uint8_t kMacPrefix[3] = {0x02, 0x80, 0xE1};

// A block's contents are copied in even when its check fails, so the otp fields may be read only
// when the matching valid flag is set.
struct TizoHalVersionState {
    bool otp1_valid;
    bool otp2_valid;
    bool otp3_valid;
    bool otp4_valid;
    char model_code[9];
    char hw_version_code[20];
    uint8_t usb_mac[6];
    uint8_t hw_uid[12];
    Otp1Data otp1;
    Otp2Data otp2;
    Otp3Data otp3;
    Otp4Data otp4;
};

TizoHalVersionState g_state;

template <typename T>
bool load_block(TizoHalFlashOtpBlock block, T* out) {
    uint8_t raw[TIZO_HAL_FLASH_OTP_BLOCK_SIZE];
    tizo_hal_flash_read(tizo_hal_flash_otp_get_block_address(block), raw, sizeof(raw));
    memcpy(out, raw, sizeof(T));
    bool blank = true;
    for(size_t i = 0; i < sizeof(T); i++) {
        if(raw[i] != 0xFF) blank = false;
    }
    return !blank && out->header.magic == TIZO_HAL_OTP_MAGIC && out->header.index == block;
}

const TizoHalVersionState& state() {
    return g_state;
}

} // namespace

extern "C" {

void tizo_hal_version_init(void) {
    TizoHalVersionState& s = g_state;
    memset(&s, 0, sizeof(s));
    uint8_t registers[12];
    tizo_hal_flash_read(0x0BFA0700u, registers, sizeof(registers));
    // The id is kept in reverse byte order: hw_uid[0] is the last byte read and hw_uid[11] the
    // first.
    for(int i = 0; i < 12; i++) s.hw_uid[i] = registers[11 - i];
    s.otp1_valid = load_block(TizoHalOtpBlockOtp1, &s.otp1);
    s.otp2_valid = load_block(TizoHalOtpBlockOtp2, &s.otp2);
    s.otp3_valid = load_block(TizoHalOtpBlockOtp3, &s.otp3);
    s.otp4_valid = load_block(TizoHalOtpBlockOtp4, &s.otp4);
    if(s.otp1_valid) {
        // The stored model has 8 characters with no guaranteed terminator, hence the ninth byte.
        memcpy(s.model_code, s.otp1.hw_model, 8);
        s.model_code[8] = '\0';
        // The longest result, 255.F255.B255.C255, has 18 characters and fits the 20-byte field
        // with its terminator.
        print_snprintf(s.hw_version_code, sizeof(s.hw_version_code), "%hhu.F%hhu.B%hhu.C%hhu", s.otp1.hw_version,
            s.otp1.hw_target, s.otp1.hw_body, s.otp1.hw_connect);
        memcpy(s.usb_mac, s.otp1.u5_usb_mac, 6);
    } else {
        strcpy(s.model_code, "Unknown");
        strcpy(s.hw_version_code, "Unknown");
        // With no valid block 1, the address is the fixed prefix plus three bytes of the unique
        // id, so it stays the same across restarts. On a little-endian core, words 0x11223344 and
        // 0x55667788 give the last bytes 22, 44 and 66.
        uint32_t w0, w1;
        memcpy(&w0, registers, 4);
        memcpy(&w1, registers + 4, 4);
        memcpy(s.usb_mac, kMacPrefix, 3);
        s.usb_mac[3] = (uint8_t)(w0 >> 16);
        s.usb_mac[4] = (uint8_t)w0;
        s.usb_mac[5] = (uint8_t)(w1 >> 16);
    }
    auto text = [](bool valid) { return valid ? "valid" : "empty"; };
    TIZO_LOG_I(TAG, "OTP1: %s, OTP2: %s, OTP3: %s, OTP4: %s", text(s.otp1_valid), text(s.otp2_valid),
        text(s.otp3_valid), text(s.otp4_valid));
}

uint8_t tizo_hal_version_get_hw_version(void) {
    return state().otp1_valid ? state().otp1.hw_version : 0;
}

// Falls back to the target the firmware was built for, whereas the otp variant below returns 0,
// which lets a caller tell that nothing was programmed.
uint8_t tizo_hal_version_get_hw_target(void) {
    return state().otp1_valid ? state().otp1.hw_target : version_get_target(nullptr);
}

uint8_t tizo_hal_version_get_hw_target_otp(void) {
    return state().otp1_valid ? state().otp1.hw_target : 0;
}

uint8_t tizo_hal_version_get_hw_body(void) {
    return state().otp1_valid ? state().otp1.hw_body : 0;
}

uint8_t tizo_hal_version_get_hw_connect(void) {
    return state().otp1_valid ? state().otp1.hw_connect : 0;
}

uint32_t tizo_hal_version_get_hw_timestamp(void) {
    return state().otp1_valid ? state().otp1.hw_timestamp : 0;
}

const char* tizo_hal_version_get_hw_version_code(void) {
    return state().hw_version_code;
}

const char* tizo_hal_version_get_model_code(void) {
    return state().model_code;
}

const char* tizo_hal_version_get_name_ptr(void) {
    return state().model_code;
}

uint32_t tizo_hal_version_get_hw_timestamp_qc(void) {
    return state().otp2_valid ? state().otp2.hw_timestamp_qc : 0;
}

TizoHalVersionColor tizo_hal_version_get_hw_color(void) {
    return state().otp2_valid ? (TizoHalVersionColor)state().otp2.hw_color : TizoHalVersionColorUnknown;
}

uint8_t tizo_hal_version_get_hw_region(void) {
    return state().otp2_valid ? state().otp2.hw_region : 0;
}

TizoHalVersionKeyCurve tizo_hal_version_get_sign_curve(void) {
    return state().otp3_valid ? (TizoHalVersionKeyCurve)state().otp3.hw_otp3_curve : TizoHalVersionKeyCurveNone;
}

// Null when block 3 is invalid, though the size getter still returns 56, so callers must test the
// pointer and not the size.
const uint8_t* tizo_hal_version_get_sign_pubkey(void) {
    return state().otp3_valid ? state().otp3.hw_otp3_pkey : nullptr;
}

size_t tizo_hal_version_get_sign_pubkey_size(void) {
    return 56;
}

const uint8_t* tizo_hal_version_get_otp_mcu_uid(void) {
    return state().otp4_valid ? state().otp4.hw_otp4_mcu_uid : nullptr;
}

const uint8_t* tizo_hal_version_get_otp1_signature(void) {
    return state().otp4_valid ? state().otp4.hw_otp1_signature : nullptr;
}

const uint8_t* tizo_hal_version_get_otp2_signature(void) {
    return state().otp4_valid ? state().otp4.hw_otp2_signature : nullptr;
}

size_t tizo_hal_version_get_signature_size(void) {
    return 56;
}

const uint8_t* tizo_hal_version_get_usb_mac(void) {
    return state().usb_mac;
}

const uint8_t* tizo_hal_version_uid(void) {
    return state().hw_uid;
}

size_t tizo_hal_version_uid_size(void) {
    return 12;
}

bool tizo_hal_version_is_otp_valid(TizoHalFlashOtpBlock block) {
    const TizoHalVersionState& s = state();
    const bool valid[4] = {s.otp1_valid, s.otp2_valid, s.otp3_valid, s.otp4_valid};
    // Block numbers start at 1 and the array at 0, so this range check has to pass before block -
    // 1 may be used as an index.
    if(block < TizoHalOtpBlockOtp1 || block > TizoHalOtpBlockOtp4) return false;
    return valid[block - 1];
}

const char* tizo_hal_version_get_fcc_id(void) {
    return "none (host target)";
}

const char* tizo_hal_version_get_ic_id(void) {
    return "none (host target)";
}

void tizo_hal_version_host_reset_state(void) {
    memset(&g_state, 0, sizeof(g_state));
}

} // extern "C"
