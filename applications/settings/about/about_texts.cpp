/* The texts of About's pages, from the device name service, the version record, the device's
 * identity and the co-processor's information. */
#include "about_i.h"

#include <core/kernel.h>
#include <core/record.h>
#include <core/tick64.h>
#include <device_name.h>
#include <sl_info.h>
#include <tizo_hal_version.h>
#include <version.h>

#include <cinttypes>
#include <string>

namespace {

// Opens a grey run: the space ends the colour code and a later "#" closes it. In "#888888 Name:#
// Bar" only "Name:" is grey.
constexpr const char* kCaption = "#888888 ";

// The caption is written only when the lookup succeeds, so a missing key leaves out the whole
// entry and value is never read unfilled. The record is closed on either outcome.
void append_co_processor_mac(TizoString* text, const char* caption, const char* key) {
    SlInfo* info = static_cast<SlInfo*>(tizo_record_open("sl_info"));
    char value[SL_INFO_VALUE_SIZE];
    if(sl_info_get_value(info, key, value, sizeof(value)) == SlInfoStatusOk) {
        tizo_string_cat_printf(text, "%s%s:#\n%s\n", kCaption, caption, value);
    }
    tizo_record_close("sl_info");
}

} // namespace

void about_device_text(TizoString* text) {
    // Everything below appends, so old content has to go first.
    tizo_string_reset(text);
    TizoString* name = tizo_string_alloc();
    DeviceName* device_name = static_cast<DeviceName*>(tizo_record_open("device_name"));
    device_name_get(device_name, name);
    tizo_record_close("device_name");
    /* A "#" of the name is shown as itself, not taken for a colour code. */
    std::string escaped;
    // A name "A#1" becomes "A##1", which the label shows as "A#1".
    for(const char* c = tizo_string_get_cstr(name); *c; c++) escaped += *c == '#' ? "##" : std::string(1, *c);
    tizo_string_free(name);
    tizo_string_cat_printf(text, "%sName:# %s\n", kCaption, escaped.c_str());

    tizo_string_cat_printf(text, "%sSerial number:#\n", kCaption);
    const uint8_t* uid = tizo_hal_version_uid();
    for(size_t i = 0; i < tizo_hal_version_uid_size(); i++) {
        tizo_string_cat_printf(text, "%02x", uid[i]);
        // Breaks the serial after its ninth byte, that is after 18 hex digits; one of eight bytes
        // or fewer stays on one line.
        if(i == 8) tizo_string_cat_printf(text, "\n");
    }
    // Version 1, target 2, body 3 and connect 4 read "1.F2B3C4".
    tizo_string_cat_printf(text, "\n%sHardware version:#\n%u.F%uB%uC%u\n", kCaption, tizo_hal_version_get_hw_version(),
        tizo_hal_version_get_hw_target(), tizo_hal_version_get_hw_body(), tizo_hal_version_get_hw_connect());
    append_co_processor_mac(text, "Mac address [Wi-Fi]", "sl_wifi_mac");
    append_co_processor_mac(text, "Mac address [BLE]", "sl_ble_mac");
    const uint8_t* mac = tizo_hal_version_get_usb_mac();
    tizo_string_cat_printf(text, "%sMac address [USB]:#\n%02x", kCaption, mac[0]);
    // The first byte is already written without a colon, so each of the other five brings its own
    // and none trails.
    for(int i = 1; i < 6; i++) tizo_string_cat_printf(text, ":%02x", mac[i]);
    tizo_string_cat_printf(text, "\n%sFront display:#\n%dx%d (LED)\n", kCaption, 72, 16);
    tizo_string_cat_printf(text, "%sBack display:#\n%dx%d (OLED)\n", kCaption, 160, 80);
}

// Replaces the text instead of appending. The divisions round down and leftover seconds are
// dropped: 93784 is 1 day with 7384 left, so 2 hours, and 93784 % 3600 = 184 gives 3 minutes,
// shown as "1d 02h 03m".
void about_uptime_text(TizoString* text, uint64_t seconds) {
    tizo_string_printf(text, "%sUptime:# %" PRIu64 "d %02" PRIu64 "h %02" PRIu64 "m\n", kCaption, seconds / 86400,
        seconds % 86400 / 3600, seconds % 3600 / 60);
}

void about_firmware_text(TizoString* text) {
    const Version* version = version_get();
    // This first print overwrites the string, so no reset is needed; the later ones append.
    tizo_string_printf(text, "%sVersion:# %s\n", kCaption, version_get_version(version));
    tizo_string_cat_printf(text, "%sBranch:#\n%s\n", kCaption, version_get_gitbranch(version));
    tizo_string_cat_printf(text, "%sCommit hash:#\n%s\n", kCaption, version_get_githash(version));
    tizo_string_cat_printf(text, "%sAPI version:# %u.%u.%u\n", kCaption, ABOUT_API_VERSION_MAJOR,
        ABOUT_API_VERSION_MINOR, ABOUT_API_VERSION_PATCH);
    tizo_string_cat_printf(text, "%sBuild date:#\n%s\n", kCaption, version_get_builddate(version));
    // about_uptime_text overwrites its target, so it gets a string of its own, which is then
    // appended. The value is taken once as the page opens and doesn't advance while it is shown.
    TizoString* uptime = tizo_string_alloc();
    about_uptime_text(uptime, tizo_get_tick64() / tizo_kernel_get_tick_frequency());
    tizo_string_cat_printf(text, "%s", tizo_string_get_cstr(uptime));
    tizo_string_free(uptime);
}

// Fills two strings because the page places the marks between them. Both are overwritten, and
// neither ends in a newline since each fills its own label.
void about_compliance_texts(TizoString* info, TizoString* message) {
    tizo_string_printf(info, "%sProduct:# MIVO Bar\n%sModel/HVIN:# QX.1\n%sFCC ID:# %s\n%sIC:# %s", kCaption, kCaption,
        kCaption, tizo_hal_version_get_fcc_id(), kCaption, tizo_hal_version_get_ic_id());
    tizo_string_printf(message, "%sFor all compliance#\n%scertificates visit:#\n%s", kCaption, kCaption,
        ABOUT_COMPLIANCE_URL);
}
