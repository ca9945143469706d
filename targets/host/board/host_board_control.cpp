/* The board's commands on the control socket: the world around the board and fault injection. */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <host_control.h>

#include "host_board.h"
#include "host_board_i.h"

namespace {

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
    if(errno || !end || *end || end == text || !(v >= min && v <= max)) return false;
    *out = v;
    return true;
}

void describe_battery(HostControlReply* reply, const HostBoardWorld& w) {
    host_control_reply(reply, "battery %s, %d mV, ", w.battery_present ? "present" : "removed", (int)w.battery_mv);
    if(w.battery_current_auto) {
        host_control_reply(reply, "current auto, ");
    } else {
        host_control_reply(reply, "%d mA, ", (int)w.battery_ma);
    }
    host_control_reply(reply, "%.1f C", (double)w.battery_celsius);
}

bool battery_command(int argc, const char* const* argv, HostControlReply* reply, void*) {
    HostBoardWorld w = host_board_world();
    const char* usage = "usage: battery [voltage MV | current MA|auto | temp C | remove | insert]";
    if(argc == 1) {
        describe_battery(reply, w);
        return true;
    }
    std::string what = argv[1];
    if(what == "remove" && argc == 2) {
        host_control_reply(reply, w.usb_connected ? "battery removed; USB keeps the board running"
                                                  : "battery removed; the board goes dark");
        host_board_remove_battery();
        return true;
    }
    if(what == "insert" && argc == 2) {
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

bool charger_command(int argc, const char* const* argv, HostControlReply* reply, void*) {
    HostBoardWorld w = host_board_world();
    float c;
    if(argc != 3 || strcmp(argv[1], "temp") != 0 || !parse_float(argv[2], -40, 150, &c)) {
        host_control_reply(reply, "usage: charger temp C (-40..150)");
        return false;
    }
    w.charger_celsius = c;
    host_board_set_world(&w);
    host_control_reply(reply, "charger die at %.1f C", (double)c);
    return true;
}

bool usb_command(int argc, const char* const* argv, HostControlReply* reply, void*) {
    HostBoardWorld w = host_board_world();
    if(argc == 1) {
        host_control_reply(reply, "USB %s", w.usb_connected ? (w.usb_pd ? "plugged (Power Delivery)" : "plugged") : "unplugged");
        return true;
    }
    std::string what = argv[1];
    if(what == "plug" && argc <= 3) {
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
        w.usb_connected = true;
        w.usb_pd = pd;
        host_board_set_world(&w);
        host_control_reply(reply, "USB plugged%s", pd ? " (Power Delivery)" : "");
        return true;
    }
    if(what == "unplug" && argc == 2) {
        host_control_reply(reply, w.battery_present ? "USB unplugged" : "USB unplugged; no battery: the board goes dark");
        w.usb_connected = false;
        host_board_set_world(&w);
        return true;
    }
    host_control_reply(reply, "usage: usb [plug [pd|nopd] | unplug]");
    return false;
}

bool light_command(int argc, const char* const* argv, HostControlReply* reply, void*) {
    HostBoardWorld w = host_board_world();
    if(argc == 1) {
        host_control_reply(reply, "%.1f lux, infrared ratio %.2f", (double)w.lux, (double)w.ir_ratio);
        return true;
    }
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
    bool on = strcmp(argv[2], "on") == 0;
    host_board_fault_set(argv[1], on);
    host_control_reply(reply, "fault %s %s", argv[1], on ? "on" : "off");
    return true;
}

} // namespace

namespace host_board {

void control_power_on() {
    host_control_register("battery", "[voltage MV | current MA|auto | temp C | remove | insert]: the battery",
        battery_command, nullptr);
    host_control_register("charger", "temp C: the charger's die temperature", charger_command, nullptr);
    host_control_register("usb", "[plug [pd|nopd] | unplug]: the USB cable", usb_command, nullptr);
    host_control_register("light", "[LUX [IR_RATIO]]: the ambient light", light_command, nullptr);
    host_control_register("fault", "NAME on|off: inject a hardware fault", fault_command, nullptr);
}

} // namespace host_board
