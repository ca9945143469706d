/* The "power" command: readings, reboots, charging and USB Power Delivery from the command line,
 * through the power service's public calls on the record RECORD_POWER. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cli.h>
#include <toolbox.h>

#include "power.h"
#include "power_cli.h"

namespace {

void print_usage(void) {
    static const char* const kLines[] = {
        "Usage:",
        "power <cmd> <args>",
        "Cmd list:",
        "\tinfo\t - power information",
        "\toff\t - shutdown power",
        "\treboot\t - reboot",
        "\tboot\t - reboot to DFU bootloader",
        "\tch\t - charge on/off",
        "\tch_current\t - charge current limit",
        "\tpd_info\t - USB PD info",
        "\tpd_set\t - Request USB PD profile",
    };
    for(const char* line : kLines) printf("%s\r\n", line);
}

// The callback that receives each finished key and value. The key is padded to 30 characters so
// that the colons line up.
void print_property(const char* key, const char* value, bool last, void* context) {
    UNUSED(last);
    UNUSED(context);
    printf("%-30s: %s\r\n", key, value);
}

// Owns the two strings that property_value_out works with and frees them at the end of the scope.
// Do not copy an instance: both destructors would free the same strings.
struct Properties {
    PropertyValueContext ctx;
    // The values are positional and must follow the field order of PropertyValueContext.
    Properties() : ctx{tizo_string_alloc(), tizo_string_alloc(), print_property, '.', false, nullptr} {}
    ~Properties() {
        tizo_string_free(ctx.key);
        tizo_string_free(ctx.value);
    }
};

// Takes one snapshot and prints every line from it, so the figures belong together. The number
// after each format counts the key parts that follow, and it must match them, since the arguments
// are variadic and the compiler cannot check it.
void print_info(Power* power) {
    PowerInfo info;
    power_get_info(power, &info);
    Properties p;
    PropertyValueContext* c = &p.ctx;
    // The full flag matters only while charging: a full battery that is not being charged shows as
    // "discharging".
    const char* state = info.is_charging ? (info.is_full_charged ? "charged" : "charging") : "discharging";
    property_value_out(c, nullptr, 1, "state", state);
    // The casts here and below make each argument exactly the type its format names, which
    // variadic calls need because uint32_t is not unsigned int on every platform.
    property_value_out(c, "%u%%", 2, "BAT", "level", (unsigned)info.charge);
    property_value_out(c, "%.0f mV", 2, "BAT", "voltage", (double)info.voltage_battery);
    property_value_out(c, "%d mA", 2, "BAT", "current", (int)info.current_battery);
    // The snapshot holds the thermistor's share in percent, so it is converted to degrees here.
    property_value_out(
        c, "%.1fC", 2, "BAT", "NTC", (double)power_get_temperature_battery_celsius(info.temperature_battery));
    property_value_out(c, "%.0f mV", 2, "USB", "voltage", (double)info.voltage_usb);
    property_value_out(c, "%u mA", 2, "USB", "current", (unsigned)info.current_usb);
    property_value_out(c, "%u mA", 2, "USB", "current_limit", (unsigned)info.charge_ilim_usb);
    property_value_out(c, "%u", 2, "charger", "enabled", (unsigned)info.charge_enabled);
    property_value_out(c, "%u mA", 2, "charger", "current_limit", (unsigned)info.charge_ilim_battery);
    property_value_out(c, "%.1fC", 2, "charger", "temperature", (double)info.temperature_charger);
    const uint8_t* status = info.debug.charger_status.data;
    property_value_out(c, "%02X, %02X, %02X, %02X, %02X", 2, "charger", "status_raw",
        status[0], status[1], status[2], status[3], status[4]);
    const uint8_t* fault = info.debug.charger_fault.data;
    property_value_out(c, "%02X, %02X", 2, "charger", "fault_raw", fault[0], fault[1]);
    // Listed from bit 7 down to bit 0, which is why the shift is 7 - i: a fault byte of 0x40
    // prints 1 for VBUS_OVP alone.
    static const char* const kFault0[] = {
        "IBAT_REG", "VBUS_OVP", "VBAT_OVP", "IBUS_OCP", "IBAT_OCP", "CONV_OCP", "VAC2_OVP", "VAC1_OVP"};
    for(size_t i = 0; i < COUNT_OF(kFault0); i++) {
        property_value_out(c, "%u", 3, "charger", "fault", kFault0[i], (unsigned)((fault[0] >> (7 - i)) & 1));
    }
    // Only five bits of this byte are printed and they are not contiguous, so each name carries
    // its bit number: 0x04 sets THERM_SHUT.
    static const struct {
        const char* name;
        uint8_t bit;
    } kFault1[] = {{"VSYS_SHORT", 7}, {"VSYS_OVP", 6}, {"OTG_OVP", 5}, {"OTG_UVP", 4}, {"THERM_SHUT", 2}};
    for(size_t i = 0; i < COUNT_OF(kFault1); i++) {
        // Marks the final property of the listing. A property added after this loop would have to
        // take the mark over.
        c->last = i + 1 == COUNT_OF(kFault1);
        property_value_out(c, "%u", 3, "charger", "fault", kFault1[i].name, (unsigned)((fault[1] >> kFault1[i].bit) & 1));
    }
}

void print_pd_info(Power* power) {
    PowerPdInfo info;
    power_get_pd_info(power, &info);
    Properties p;
    PropertyValueContext* c = &p.ctx;
    property_value_out(c, "%u", 2, "PD", "cc_line", (unsigned)info.cc_line);
    property_value_out(c, "%u mA", 2, "PD", "passive_current_limit", (unsigned)info.passive_mode_current);
    property_value_out(c, "%u mV", 2, "PD", "voltage", (unsigned)info.voltage_set);
    property_value_out(c, "%u mA", 2, "PD", "current", (unsigned)info.current_max);
    property_value_out(c, "%u", 2, "PD", "mode_id", (unsigned)info.cap_id);
    property_value_out(c, "%u", 2, "PD", "capabilities_number", (unsigned)info.cap_number);
    // The number printed above is the one reported, while the loop stays within the array: a
    // report of 9 would print 9 and list 7.
    const size_t count = info.cap_number < POWER_PD_CAPS_MAX ? info.cap_number : POWER_PD_CAPS_MAX;
    for(size_t i = 0; i < count; i++) {
        const PowerPdCapability& cap = info.cap[i];
        char key[16];
        // The key carries the capability's own id, not its place in the array. The id is 8 bits
        // wide, so the longest key, "cap_255", fits.
        snprintf(key, sizeof(key), "cap_%u", (unsigned)cap.pdo_id);
        c->last = i + 1 == count;
        // A fixed supply has one voltage, taken from voltage_max; the other kind prints its range.
        if(cap.is_fixed) {
            property_value_out(c, "FIX %u mV %u mA", 2, "PD", key, (unsigned)cap.voltage_max, (unsigned)cap.current_max);
        } else {
            property_value_out(c, "PPS %u-%u mV %u mA", 2, "PD", key,
                (unsigned)cap.voltage_min, (unsigned)cap.voltage_max, (unsigned)cap.current_max);
        }
    }
}

/* The next word as a whole decimal number within [min, max]. */
bool read_ranged(TizoString* args, int64_t min, int64_t max, uint32_t* value) {
    TizoString* word = tizo_string_alloc();
    // Takes the word off args even when it turns out to be invalid, so a caller that wants to
    // quote it must copy args first. Eleven characters at most keep the number well within long
    // long.
    bool valid = args_read_string_and_trim(args, word) && tizo_string_size(word) <= 11;
    const char* text = tizo_string_get_cstr(word);
    char* end = nullptr;
    const long long parsed = valid ? strtoll(text, &end, 10) : 0;
    // The whole word must be consumed, so "12x" is refused. The range is checked in 64 bits before
    // the cast: 4294967297 is rejected here, where the cast alone would turn it into 1. On failure
    // *value is left as it was.
    valid = valid && end && *end == '\0' && parsed >= min && parsed <= max;
    if(valid) *value = (uint32_t)parsed;
    tizo_string_free(word);
    return valid;
}

void reboot(Power* power, TizoString* args) {
    static const struct {
        const char* word;
        PowerRebootMode mode;
    } kModes[] = {
        {"sw", PowerRebootNormal}, {"hw", PowerRebootHardware}, {"u5", PowerRebootNormalU5}, {"917", PowerRebootNormal917}};
    // Without an argument the mode is "sw". Otherwise the whole rest of the line is compared, so
    // "sw now" matches nothing and gets the usage text.
    const char* word = tizo_string_size(args) ? tizo_string_get_cstr(args) : "sw";
    for(const auto& mode : kModes) {
        if(strcmp(word, mode.word) == 0) {
            // Modes that reset the microcontroller do not come back, so buffered output has to
            // leave first. With "917" the call returns and the command ends normally.
            fflush(stdout);
            power_reboot(power, mode.mode);
            return;
        }
    }
    cli_print_usage("power reboot", "<sw|hw|u5|917>", word);
}

} // namespace

extern "C" void power_cli_command(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(context);
    TizoString* cmd = tizo_string_alloc();
    // Moves the first word into cmd and leaves the rest in args for the branches below. An empty
    // line leaves cmd empty and reaches the usage text at the end.
    args_read_string_and_trim(args, cmd);
    // The record appears only after the service has read the charger once, so a command given
    // early in the boot can wait here.
    Power* power = static_cast<Power*>(tizo_record_open(RECORD_POWER));
    uint32_t value = 0;
    if(tizo_string_equal_str(cmd, "info")) {
        print_info(power);
    } else if(tizo_string_equal_str(cmd, "off")) {
        printf("Disconnect USB for shutdown\r\n");
        // If USB is already out, the first power_off below succeeds and the shut-down starts, so
        // the text gets a flush and 100 ms to reach the terminal.
        fflush(stdout);
        tizo_delay_ms(100);
        /* Waiting for the cable is the session's to end: Ctrl+C or a closed session stops it, so
         * that no session is held for as long as the cable stays in. */
        while(!power_off(power)) {
            if(cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
                printf("Shutdown cancelled\r\n");
                break;
            }
            // One attempt per second, so unplugging the cable or pressing Ctrl+C can take up to a
            // second to show. After a successful request the command still returns through the
            // clean-up below, while the service shuts down on its own thread.
            tizo_delay_ms(1000);
        }
    } else if(tizo_string_equal_str(cmd, "reboot")) {
        reboot(power, args);
    } else if(tizo_string_equal_str(cmd, "boot")) {
        if(tizo_string_equal_str(args, "u5")) {
            // Flushed for the same reason as in reboot; this mode does not return, so the clean-up
            // at the end is not reached.
            fflush(stdout);
            power_reboot(power, PowerRebootDfuU5);
        } else if(tizo_string_equal_str(args, "917")) {
            fflush(stdout);
            power_reboot(power, PowerRebootDfu917);
        } else {
            cli_print_usage("power boot", "<u5|917>", tizo_string_get_cstr(args));
        }
    } else if(tizo_string_equal_str(cmd, "ch")) {
        // read_ranged consumes the word from args, so a copy is kept to show in the usage text
        // what was typed.
        TizoString* given = tizo_string_alloc_set(args);
        if(read_ranged(args, 0, 1, &value)) {
            power_charge_enable(power, value == 1);
        } else {
            cli_print_usage("power ch", "<1|0>", tizo_string_get_cstr(given));
        }
        tizo_string_free(given);
    } else if(tizo_string_equal_str(cmd, "ch_current")) {
        TizoString* given = tizo_string_alloc_set(args);
        // The upper bound keeps typed values below the crash in power_set_charge_current. 0 is
        // refused here, although the call itself takes it.
        if(read_ranged(args, 1, 1500, &value)) {
            power_set_charge_current(power, value);
        } else {
            cli_print_usage("power ch_current", "<ma>", tizo_string_get_cstr(given));
        }
        tizo_string_free(given);
    } else if(tizo_string_equal_str(cmd, "pd_info")) {
        print_pd_info(power);
    } else if(tizo_string_equal_str(cmd, "pd_set")) {
        TizoString* given = tizo_string_alloc_set(args);
        // Millivolts, so 9000 asks for 9 V; anything above 20 V is refused before a message is
        // sent.
        if(read_ranged(args, 1, 20000, &value)) {
            power_set_pd_mode(power, value);
        } else {
            cli_print_usage("power pd_set", "<mv>", tizo_string_get_cstr(given));
        }
        tizo_string_free(given);
    } else if(!tizo_string_equal_str(cmd, "pd_list")) {
        print_usage();
    }
    // Pairs with the open above. The branches do not return early, so every command that comes
    // back from the service passes here.
    tizo_record_close(RECORD_POWER);
    tizo_string_free(cmd);
}
