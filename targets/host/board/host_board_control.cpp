/* The board's commands on the control socket: the world around the board and fault injection. */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <host_control.h>

#include "host_board.h"
#include "host_board_i.h"
#include "host_board_ucpd.h"
#include "host_board_usb.h"

namespace {

// Accepts the text only when strtol consumes all of it: errno catches overflow, a nonzero *end
// catches trailing characters as in "12x", and end == text catches an empty argument. Both limits
// are inclusive. *out is written only on success, so callers may pass an uninitialised variable
// and read it after a true return.
bool parse_long(const char* text, long min, long max, long* out) {
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if(errno || !end || *end || end == text || v < min || v > max) return false;
    *out = v;
    return true;
}

bool parse_float(const char* text, float min, float max, float* out) {
    errno = 0;
    char* end = nullptr;
    float v = strtof(text, &end);
    // The range test is written as a negated "inside" because strtof also parses "nan", and a NaN
    // would pass a "v < min || v > max" test.
    if(errno || !end || *end || end == text || !(v >= min && v <= max)) return false;
    *out = v;
    return true;
}

void describe_battery(HostControlReply* reply, const HostBoardWorld& w) {
    host_control_reply(reply, "battery %s, %d mV, ", w.battery_present ? "present" : "removed", (int)w.battery_mv);
    // Choosing auto leaves the old number in battery_ma, so the number is shown only when it is
    // the one in force.
    if(w.battery_current_auto) {
        host_control_reply(reply, "current auto, ");
    } else {
        host_control_reply(reply, "%d mA, ", (int)w.battery_ma);
    }
    host_control_reply(reply, "%.1f C", (double)w.battery_celsius);
}

// Edits a copy of the world and hands it back in one host_board_set_world call at the end, so a
// refused argument changes nothing. Returning false marks the command as failed.
bool battery_command(int argc, const char* const* argv, HostControlReply* reply, void*) {
    HostBoardWorld w = host_board_world();
    const char* usage = "usage: battery [voltage MV | current MA|auto | temp C | remove | insert]";
    if(argc == 1) {
        describe_battery(reply, w);
        return true;
    }
    std::string what = argv[1];
    if(what == "remove" && argc == 2) {
        // The text is chosen from the state before the removal and written first, because without
        // USB the next call takes away the board's power.
        host_control_reply(reply, w.usb_connected ? "battery removed; USB keeps the board running"
                                                  : "battery removed; the board goes dark");
        host_board_remove_battery();
        return true;
    }
    if(what == "insert" && argc == 2) {
        // Insert and remove return without host_board_set_world: w was copied before the change
        // and still holds the old battery state.
        host_board_insert_battery();
        host_control_reply(reply, "battery inserted");
        return true;
    }
    if(argc != 3) {
        host_control_reply(reply, "%s", usage);
        return false;
    }
    if(what == "voltage") {
        long mv;
        if(!parse_long(argv[2], 0, 5000, &mv)) {
            host_control_reply(reply, "voltage must be 0..5000 mV");
            return false;
        }
        w.battery_mv = (int32_t)mv;
    } else if(what == "current") {
        long ma;
        if(strcmp(argv[2], "auto") == 0) {
            w.battery_current_auto = true;
        } else if(parse_long(argv[2], -5000, 5000, &ma)) {
            // A number switches auto off again; otherwise it would be stored but not used.
            w.battery_current_auto = false;
            w.battery_ma = (int32_t)ma;
        } else {
            host_control_reply(reply, "current must be -5000..5000 mA or auto");
            return false;
        }
    } else if(what == "temp") {
        float c;
        if(!parse_float(argv[2], -40, 125, &c)) {
            host_control_reply(reply, "temperature must be -40..125 C");
            return false;
        }
        w.battery_celsius = c;
    } else {
        host_control_reply(reply, "%s", usage);
        return false;
    }
    host_board_set_world(&w);
    describe_battery(reply, w);
    return true;
}

// Shared by the parser and the description, so both use the same names. A new fault needs a row
// here, and its name also has to be added by hand to the usage and help texts. The bits must be
// nonzero and distinct.
const struct {
    const char* name;
    HostChargerFault bit;
} kChargerFaults[] = {
    {"thermal", HostChargerFaultThermal},
    {"ts_hot", HostChargerFaultTsHot},
    {"ts_cold", HostChargerFaultTsCold},
    {"vbus_ovp", HostChargerFaultVbusOvp},
};

void describe_charger(HostControlReply* reply, const HostBoardWorld& w) {
    host_control_reply(reply, "charger die at %.1f C, faults:", (double)w.charger_celsius);
    if(!w.charger_faults) host_control_reply(reply, " none");
    for(const auto& f : kChargerFaults) {
        if(w.charger_faults & f.bit) host_control_reply(reply, " %s", f.name);
    }
}

bool charger_command(int argc, const char* const* argv, HostControlReply* reply, void*) {
    HostBoardWorld w = host_board_world();
    const char* usage = "usage: charger [temp C (-40..150) | fault none | fault thermal|ts_hot|ts_cold|vbus_ovp...]";
    if(argc == 1) {
        describe_charger(reply, w);
        return true;
    }
    float c;
    // The parse is part of the condition, so a temperature out of range falls through to the usage
    // text, which states the limits.
    if(argc == 3 && strcmp(argv[1], "temp") == 0 && parse_float(argv[2], -40, 150, &c)) {
        w.charger_celsius = c;
    } else if(argc >= 3 && strcmp(argv[1], "fault") == 0) {
        // Starts from zero rather than from the current set: "fault ts_hot" after "fault thermal"
        // leaves only ts_hot. "fault none" skips the loop and stores this zero.
        uint32_t faults = 0;
        // "none" counts only when it stands alone; in "fault none thermal" it is looked up like
        // any other name and refused as unknown.
        bool none = argc == 3 && strcmp(argv[2], "none") == 0;
        for(int i = 2; i < argc && !none; i++) {
            uint32_t bit = 0;
            for(const auto& f : kChargerFaults) {
                if(strcmp(argv[i], f.name) == 0) bit = f.bit;
            }
            // Zero means that no row matched. Returning here drops the bits gathered so far, so
            // one bad name leaves the earlier faults as they were.
            if(!bit) {
                host_control_reply(reply, "unknown charger fault '%s'; %s", argv[i], usage);
                return false;
            }
            faults |= bit;
        }
        w.charger_faults = faults;
    } else {
        host_control_reply(reply, "%s", usage);
        return false;
    }
    host_board_set_world(&w);
    describe_charger(reply, w);
    return true;
}

/* A plug of the other kind while plugged is a new cable: the old one comes out first, and stays
 * out long enough for the firmware's Type-C and VBUS sampling to see it. */
constexpr uint64_t kReplugNs = 1000000000ull;
// The pending replug, or 0 when there is none. It is set when the old cable comes out and cleared
// when the event fires or is cancelled.
uint32_t g_replug_event = 0;

// Puts the new cable in after the gap. The context is only a flag: non-null means Power Delivery.
// The world is read afresh here, so changes made to the battery or the light during the gap are
// kept.
void replug_event(void* context) {
    // The event has fired, so its number must not be left for a later cancel_replug to use.
    g_replug_event = 0;
    HostBoardWorld w = host_board_world();
    w.usb_connected = true;
    w.usb_pd = context != nullptr;
    host_board_set_world(&w);
}

void cancel_replug() {
    host_board::cancel(g_replug_event);
    g_replug_event = 0;
}

// Splits at the first colon and checks both halves against their step. The voltage starts at one
// step, so 0 mV is refused, while 0 mA is allowed. *mv may already be written when the current
// turns out to be bad, so the outputs count only after a true return.
bool parse_mv_ma(const char* text, long mv_max, long mv_step, long ma_max, long ma_step, long* mv, long* ma) {
    const char* colon = strchr(text, ':');
    if(!colon || colon == text) return false;
    std::string left(text, colon);
    return parse_long(left.c_str(), mv_step, mv_max, mv) && *mv % mv_step == 0 &&
           parse_long(colon + 1, 0, ma_max, ma) && *ma % ma_step == 0;
}

/* MV:MA is a fixed supply (50 mV and 10 mA steps), MIN-MAX:MA a PPS range (100 mV and 50 mA
 * steps), as the source's power data objects encode them. */
bool parse_source_object(const char* text, uint32_t* pdo) {
    // Any dash selects the range form, so a negative number such as "-5:100" is read as a range
    // with an empty lower end and refused.
    const char* dash = strchr(text, '-');
    long mv, ma;
    if(!dash) {
        // The limits are the largest values that ten bits hold in these steps. "9000:3000" becomes
        // 180 in bits 10 to 19 and 300 in bits 0 to 9, which is 0x2D12C.
        if(!parse_mv_ma(text, 1023 * 50, 50, 1023 * 10, 10, &mv, &ma)) return false;
        *pdo = ((uint32_t)(mv / 50) << 10) | (uint32_t)(ma / 10);
        return true;
    }
    long min_mv;
    std::string low(text, dash);
    if(!parse_long(low.c_str(), 100, 255 * 100, &min_mv) || min_mv % 100 != 0) return false;
    // Voltages have eight bits and the current seven. "3300-11000:3000" gives 110 at bit 17, 33 at
    // bit 8 and 60 at bit 0, with both top bits set: 0xC0DC213C. Equal ends are accepted, a
    // falling range is not.
    if(!parse_mv_ma(dash + 1, 255 * 100, 100, 127 * 50, 50, &mv, &ma) || mv < min_mv) return false;
    *pdo = (3u << 30) | ((uint32_t)(mv / 100) << 17) | ((uint32_t)(min_mv / 100) << 8) | (uint32_t)(ma / 50);
    return true;
}

// Indexed by the value of HostPdAnswer in both directions, so the order must follow that
// enumeration.
const char* const kAnswers[] = {"accept", "reject", "wait", "silent"};

void describe_source(HostControlReply* reply) {
    uint32_t caps[7];
    size_t n = host_pd_source_capabilities(caps, 7);
    host_control_reply(reply, "source offers");
    // The second bound keeps the loop inside caps even if the returned count is larger than the
    // room given.
    for(size_t i = 0; i < n && i < 7; i++) {
        uint32_t pdo = caps[i];
        // The reverse of parse_source_object: the top two bits tell the kind, and each field is
        // multiplied by its step. An object of another kind is printed raw.
        if(pdo >> 30 == 3) {
            host_control_reply(reply, " %u-%u:%u", (unsigned)(((pdo >> 8) & 0xFFu) * 100),
                (unsigned)(((pdo >> 17) & 0xFFu) * 100), (unsigned)((pdo & 0x7Fu) * 50));
        } else if(pdo >> 30 == 0) {
            host_control_reply(reply, " %u:%u", (unsigned)(((pdo >> 10) & 0x3FFu) * 50), (unsigned)((pdo & 0x3FFu) * 10));
        } else {
            host_control_reply(reply, " 0x%08X", (unsigned)pdo);
        }
    }
    // The mask keeps the index within the four names.
    host_control_reply(reply, ", answers requests with %s", kAnswers[host_pd_source_request_answer() & 3]);
}

// Runs with the whole "usb source ..." line, so argc is at least 2 and the first object or
// "answer" is argv[2].
bool source_command(int argc, const char* const* argv, HostControlReply* reply) {
    const char* usage = "usage: usb source [MV:MA | MIN-MAX:MA]... (1..7 objects) | usb source answer accept|reject|wait|silent";
    if(argc == 2) {
        describe_source(reply);
        return true;
    }
    if(strcmp(argv[2], "answer") == 0) {
        // The argument count is tested in the loop condition, so a missing or extra word ends at
        // the usage text just as an unknown answer does.
        for(int a = 0; argc == 4 && a < 4; a++) {
            if(strcmp(argv[3], kAnswers[a]) != 0) continue;
            host_pd_source_set_request_answer((HostPdAnswer)a);
            describe_source(reply);
            return true;
        }
        host_control_reply(reply, "%s", usage);
        return false;
    }
    if(argc - 2 > 7) {
        host_control_reply(reply, "a source offers at most 7 objects; %s", usage);
        return false;
    }
    uint32_t caps[7];
    // All the objects are parsed into caps before the source is touched, so one bad object leaves
    // the present offer in place.
    for(int i = 2; i < argc; i++) {
        if(!parse_source_object(argv[i], &caps[i - 2])) {
            host_control_reply(reply, "bad object '%s' (fixed MV:MA in 50 mV and 10 mA steps, PPS MIN-MAX:MA in 100 mV and 50 mA steps); %s",
                argv[i], usage);
            return false;
        }
    }
    host_pd_source_set_capabilities(caps, (size_t)(argc - 2));
    /* A source whose offer changes tells the sink at once. */
    host_pd_source_send_capabilities();
    describe_source(reply);
    return true;
}

bool usb_command(int argc, const char* const* argv, HostControlReply* reply, void*) {
    HostBoardWorld w = host_board_world();
    if(argc == 1) {
        host_control_reply(reply, "USB %s", w.usb_connected ? (w.usb_pd ? "plugged (Power Delivery)" : "plugged") : "unplugged");
        return true;
    }
    std::string what = argv[1];
    if(what == "source") return source_command(argc, argv, reply);
    if(what == "plug" && argc <= 3) {
        // A bare "plug" means a cable with Power Delivery.
        bool pd = true;
        if(argc == 3) {
            if(strcmp(argv[2], "pd") == 0) {
                pd = true;
            } else if(strcmp(argv[2], "nopd") == 0) {
                pd = false;
            } else {
                host_control_reply(reply, "usage: usb plug [pd|nopd]");
                return false;
            }
        }
        // The latest command wins: a replug still pending from before would otherwise fire later
        // and put its own kind of cable in.
        cancel_replug();
        // Only a change of kind on a connected cable needs the gap. Repeating the same kind goes
        // straight on, and so does a plug given during the gap, when usb_connected is already
        // false.
        if(w.usb_connected && w.usb_pd != pd) {
            w.usb_connected = false;
            host_board_set_world(&w);
            // The address is passed only because it is not null; replug_event never reads through
            // it.
            g_replug_event = host_board::schedule(kReplugNs, replug_event, pd ? &g_replug_event : nullptr);
            host_control_reply(reply, "USB unplugged; plugged again%s in 1 s", pd ? " (Power Delivery)" : " without Power Delivery");
            return true;
        }
        w.usb_connected = true;
        w.usb_pd = pd;
        host_board_set_world(&w);
        host_control_reply(reply, "USB plugged%s", pd ? " (Power Delivery)" : "");
        return true;
    }
    if(what == "unplug" && argc == 2) {
        // Without this a pending replug would put the cable back in up to a second after the
        // unplug.
        cancel_replug();
        host_control_reply(reply, w.battery_present ? "USB unplugged" : "USB unplugged; no battery: the board goes dark");
        w.usb_connected = false;
        host_board_set_world(&w);
        return true;
    }
    if((what == "suspend" || what == "resume") && argc == 2) {
        // Suspend and resume act on the bus and leave the world as it is, so they need a device
        // that is mounted, not just a cable.
        if(!host_usb_mounted()) {
            host_control_reply(reply, "USB: the device is not mounted");
            return false;
        }
        host_usb_set_suspended(what == "suspend");
        host_control_reply(reply, what == "suspend" ? "USB bus suspended" : "USB bus resumed");
        return true;
    }
    host_control_reply(reply, "usage: usb [plug [pd|nopd] | unplug | suspend | resume | source ...]");
    return false;
}

bool light_command(int argc, const char* const* argv, HostControlReply* reply, void*) {
    HostBoardWorld w = host_board_world();
    if(argc == 1) {
        host_control_reply(reply, "%.1f lux, infrared ratio %.2f", (double)w.lux, (double)w.ir_ratio);
        return true;
    }
    // The ratio starts from the current value, so "light 500" changes only the lux.
    float lux, ratio = w.ir_ratio;
    if(argc > 3 || !parse_float(argv[1], 0, 200000, &lux) || (argc == 3 && !parse_float(argv[2], 0, 10, &ratio))) {
        host_control_reply(reply, "usage: light LUX [IR_RATIO] (0..200000 lux, ratio 0..10)");
        return false;
    }
    w.lux = lux;
    w.ir_ratio = ratio;
    host_board_set_world(&w);
    host_control_reply(reply, "%.1f lux, infrared ratio %.2f", (double)lux, (double)ratio);
    return true;
}

bool fault_command(int argc, const char* const* argv, HostControlReply* reply, void*) {
    if(argc != 3 || (strcmp(argv[2], "on") != 0 && strcmp(argv[2], "off") != 0)) {
        host_control_reply(reply, "usage: fault NAME on|off");
        return false;
    }
    // The name is checked before it is set, so a misspelled one gets the list of known faults.
    if(!host_board_fault_known(argv[1])) {
        host_control_reply(reply, "unknown fault %s; the faults: %s", argv[1], host_board::fault_names().c_str());
        return false;
    }
    bool on = strcmp(argv[2], "on") == 0;
    host_board_fault_set(argv[1], on);
    host_control_reply(reply, "fault %s %s", argv[1], on ? "on" : "off");
    return true;
}

} // namespace

namespace host_board {

// Connects each command word to its handler. The handlers ignore their context argument, hence the
// null pointers, and take argc == 1, the bare word, as a request to show the state, except fault,
// which needs a name and a state.
void control_power_on() {
    host_control_register("battery", "[voltage MV | current MA|auto | temp C | remove | insert]: the battery",
        battery_command, nullptr);
    host_control_register("charger",
        "[temp C | fault none | fault thermal|ts_hot|ts_cold|vbus_ovp...]: the charger's die temperature and the faults it "
        "reports",
        charger_command, nullptr);
    host_control_register("usb",
        "[plug [pd|nopd] | unplug | suspend | resume | source [MV:MA | MIN-MAX:MA]... | source answer accept|reject|wait|silent]: the USB "
        "cable (a plug of the other kind while plugged unplugs first), the computer suspending and resuming the bus, and "
        "the Power Delivery source's offer and answers",
        usb_command, nullptr);
    host_control_register("light", "[LUX [IR_RATIO]]: the ambient light", light_command, nullptr);
    host_control_register("fault", "NAME on|off: inject a hardware fault", fault_command, nullptr);
}

} // namespace host_board
