/*
 * Reports the firmware build, the device identity and the contents of the OTP blocks as a stream
 * of key and value strings. tizo_hal_info_get reads the version getters in a fixed order and
 * passes each result through a text helper to emit(), which builds the key and calls the caller's
 * callback. A running count in Report lets the callback be told which pair is the last.
 */
#include "tizo_hal_info.h"

#include <initializer_list>
#include <string>

#include <core/check.h>
#include <print.h>
#include <version.h>

#include "tizo_hal_version.h"

namespace {

// State of one report; it lives on the stack of tizo_hal_info_get, so separate calls do not share
// a count.
struct Report {
    TizoHalInfoCallback callback;
    char separator;
    void* context;
    int pairs;
};

// Must equal the number of emit() calls on one path: 10 for firmware, 2 for usb and hardware, then
// 8, 4, 3 and 4 for the OTP blocks. Adding or removing a pair without changing it would put the
// last flag on the wrong pair or on none.
constexpr int kPairs = 31;

// With '.' the parts firmware, api, major become u5.firmware.api.major. Both strings are
// temporary, so a callback that keeps them must copy. A value given as a C string must not be
// null, because it is turned into a std::string.
void emit(Report& r, std::initializer_list<const char*> parts, const std::string& value) {
    std::string key = "u5";
    for(const char* part : parts) {
        key += r.separator;
        key += part;
    }
    // Counted before the comparison, so the 31st pair is the one marked last.
    r.pairs++;
    r.callback(key.c_str(), value.c_str(), r.pairs == kPairs, r.context);
}

std::string number(long value) {
    char text[24];
    print_snprintf(text, sizeof(text), "%ld", value);
    return text;
}

// Used for the timestamps, which could turn negative through number() where long has 32 bits.
std::string unsigned_number(unsigned long value) {
    char text[24];
    print_snprintf(text, sizeof(text), "%lu", value);
    return text;
}

// Bytes 0x0A 0xFF give "0aff". A null pointer becomes the word null, so a missing field still
// yields a pair.
std::string hex(const uint8_t* data, size_t size) {
    if(!data) return "null";
    std::string text;
    char byte[3];
    for(size_t i = 0; i < size; i++) {
        print_snprintf(byte, sizeof(byte), "%02x", data[i]);
        text += byte;
    }
    return text;
}

const char* boolean(bool value) {
    return value ? "true" : "false";
}

} // namespace

extern "C" {

void tizo_hal_info_get(TizoHalInfoCallback callback, char separator, void* context) {
    tizo_check(callback);
    Report r{callback, separator, context, 0};
    bool dotted = separator == '.';
    uint8_t major, minor;
    tizo_hal_info_get_api_version(&major, &minor);
    // With dots the keys read as a tree, and firmware.commit cannot be both a value and the parent
    // of firmware.commit.dirty, hence the extra hash and name parts. Both branches emit two pairs,
    // which keeps the total the same.
    if(dotted) {
        emit(r, {"firmware", "commit", "hash"}, version_get_githash(nullptr));
        emit(r, {"firmware", "branch", "name"}, version_get_gitbranch(nullptr));
    } else {
        emit(r, {"firmware", "commit"}, version_get_githash(nullptr));
        emit(r, {"firmware", "branch"}, version_get_gitbranch(nullptr));
    }
    emit(r, {"firmware", "commit", "dirty"}, boolean(version_get_dirty_flag(nullptr)));
    /* The image the board runs, which an update may have installed over the build. */
    emit(r, {"firmware", "version"}, version_get_version(version_get()));
    emit(r, {"firmware", "builddate"}, version_get_builddate(nullptr));
    emit(r, {"firmware", "target"}, number(version_get_target(nullptr)));
    emit(r, {"firmware", "api", "major"}, number(major));
    emit(r, {"firmware", "api", "minor"}, number(minor));
    emit(r, {"firmware", "origin", "fork"}, version_get_firmware_origin(nullptr));
    emit(r, {"firmware", "origin", "git"}, version_get_git_origin(nullptr));

    const uint8_t* mac = tizo_hal_version_get_usb_mac();
    // Six two-digit bytes and five colons make 17 characters, plus the terminator.
    char mac_text[18];
    print_snprintf(mac_text, sizeof(mac_text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    emit(r, {"usb", "mac"}, mac_text);
    emit(r, {"hardware", "uid"}, hex(tizo_hal_version_uid(), tizo_hal_version_uid_size()));

    // The valid flag goes ahead of its block's fields, which are emitted whatever it says, so the
    // number of pairs does not vary.
    emit(r, {"otp1", "valid"}, boolean(tizo_hal_version_is_otp_valid(TizoHalOtpBlockOtp1)));
    emit(r, {"otp1", "model"}, tizo_hal_version_get_model_code());
    emit(r, {"otp1", "version"}, number(tizo_hal_version_get_hw_version()));
    emit(r, {"otp1", "target"}, number(tizo_hal_version_get_hw_target_otp()));
    emit(r, {"otp1", "body"}, number(tizo_hal_version_get_hw_body()));
    emit(r, {"otp1", "connect"}, number(tizo_hal_version_get_hw_connect()));
    emit(r, {"otp1", "version_code"}, tizo_hal_version_get_hw_version_code());
    emit(r, {"otp1", "timestamp"}, unsigned_number(tizo_hal_version_get_hw_timestamp()));

    emit(r, {"otp2", "valid"}, boolean(tizo_hal_version_is_otp_valid(TizoHalOtpBlockOtp2)));
    emit(r, {"otp2", "color"}, number(tizo_hal_version_get_hw_color()));
    emit(r, {"otp2", "region"}, number(tizo_hal_version_get_hw_region()));
    emit(r, {"otp2", "timestamp"}, unsigned_number(tizo_hal_version_get_hw_timestamp_qc()));

    emit(r, {"otp3", "valid"}, boolean(tizo_hal_version_is_otp_valid(TizoHalOtpBlockOtp3)));
    emit(r, {"otp3", "curve"}, number(tizo_hal_version_get_sign_curve()));
    emit(r, {"otp3", "pubkey"}, hex(tizo_hal_version_get_sign_pubkey(), tizo_hal_version_get_sign_pubkey_size()));

    emit(r, {"otp4", "valid"}, boolean(tizo_hal_version_is_otp_valid(TizoHalOtpBlockOtp4)));
    emit(r, {"otp4", "mcu_uid"}, hex(tizo_hal_version_get_otp_mcu_uid(), 12));
    emit(r, {"otp4", "otp1_sig"}, hex(tizo_hal_version_get_otp1_signature(), tizo_hal_version_get_signature_size()));
    emit(r, {"otp4", "otp2_sig"}, hex(tizo_hal_version_get_otp2_signature(), tizo_hal_version_get_signature_size()));
}

// Both pointers are required; the version reported is 0.0.
void tizo_hal_info_get_api_version(uint8_t* major, uint8_t* minor) {
    tizo_check(major);
    tizo_check(minor);
    *major = 0;
    *minor = 0;
}

} // extern "C"
