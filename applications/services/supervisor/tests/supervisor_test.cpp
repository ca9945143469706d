// The supervisor on recording displays, with storage on prepared eMMC images: the critical
// battery countdown and its power-off, the battery-low warning's 5 s, link errors that never
// reboot and show a warning only while the link stays down, a damaged backup or
// external volume or a card without partitions offered for formatting above a low battery, and
// the warning's key handling. Pictures in
// tests/golden/supervisor_*.png (GUI_GOLDEN_UPDATE=<picture> or all writes them).
#include "gui_test_support.h"

#include <intercom.h>
#include <power.h>
#include <storage.h>
#include <storage_test_support.h>
#include <supervisor.h>
#include <tizo_hal_nvm.h>
#include <tizo_hal_power.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace gui_test;

namespace {

/* The world the stand-ins show the supervisor. */
struct World {
    // Allocated anew for each run, before the supervisor starts, because power_get_pubsub hands
    // out this pointer.
    TizoPubSub* power_events = nullptr;
    // Holds one byte, an IntercomStatus, which set_link writes.
    TizoState* link = nullptr;
    bool battery_ready = true;
    // Makes power_off return false, as a device still fed over USB cannot switch off.
    bool usb_connected = false;
    int power_offs = 0; /* asked for */
    int power_offs_refused = 0;
    // A reboot is recorded and the call returns, so the test can go on to look at the screen and
    // the log.
    std::vector<PowerRebootMode> reboots;
} g_world;
// Only its address is used, as a non-null "intercom" record. The intercom_get_state below checks
// the pointer and never reads through it.
int g_intercom_record;

void publish_power(PowerEventType type) {
    PowerEvent event = {static_cast<uint8_t>(type)};
    tizo_pubsub_publish(g_world.power_events, &event);
}

void set_link(IntercomStatus status) {
    uint8_t value = static_cast<uint8_t>(status);
    tizo_state_set(g_world.link, &value);
}

// The 100 ms let the service get through its start, including the storage check whose log lines
// the tests read, before the body runs.
TizoThread* start_supervisor() {
    TizoThread* thread = tizo_thread_alloc_ex("Supervisor", 4096, supervisor_start, nullptr);
    tizo_thread_set_appid(thread, "supervisor");
    tizo_thread_start(thread);
    settle(100);
    return thread;
}

/* Runs body with the supervisor started on the image (the shared formatted one by default). */
TizoTestResult with_supervisor(const std::function<void(Gui*)>& body, const std::string& image = "") {
    // Clears the counters, the reboots and the USB flag left by the run before, so cases in a loop
    // do not affect one another.
    g_world = World();
    auto run = [&](Gui* gui) {
        g_world.power_events = tizo_pubsub_alloc();
        g_world.link = tizo_state_alloc(1);
        // The state has its first value before the supervisor thread exists, so the service begins
        // with a link neither up nor in error.
        set_link(IntercomStatusUnknown);
        tizo_record_create("intercom", &g_intercom_record);
        TizoThread* supervisor = start_supervisor();
        tizo_test_heap_mark();
        body(gui);
        // The service's thread is not joined here; suspending it keeps it from acting once the
        // body has finished.
        tizo_thread_suspend(tizo_thread_get_id(supervisor));
    };
    TizoTestResult r = image.empty() ? run_gui_with_storage(run) : run_gui_on_image(image, run);
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(r.crashed) << r.crash_message;
    return r;
}

/* The texts on the System layer of each display ("" when no warning is up). */
std::string system_text(Gui* gui, GuiDisplayId display) {
    // The lock keeps the supervisor from freeing or changing a label during the walk.
    gui_lock(gui);
    lv_obj_t* root = &gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdSystem), display)->obj;
    std::string text;
    for(uint32_t i = 0; i < lv_obj_get_child_count(root); i++) {
        lv_obj_t* widget = lv_obj_get_child(root, i);
        // The text sits in the first child of the label's base widget, so a widget without
        // children is passed over. Texts of several labels would be joined, which makes a leftover
        // second label fail the comparison.
        if(lv_obj_get_child_count(widget) > 0) text += lv_label_get_text(lv_obj_get_child(widget, 0));
    }
    gui_unlock(gui);
    return text;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after the last hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for(size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

/* Keys that reach the Main layer, below the supervisor's System layer. */
int g_main_keys;
bool count_main_key(const InputEvent*, void*) {
    g_main_keys++;
    return true;
}

/* What a card has lost: the backup volume's boot sector, the external volume's, or its partition
 * table (it looks formatted as one volume without one, as a card from elsewhere may). */
enum class Damage { Backup, External, Table };

/* A card whose owner has a file on the external volume, then damaged. */
std::string damaged_image(const std::string& name, Damage damage) {
    // Builds a healthy card first and writes the owner's file through the real storage code, then
    // changes the image directly. The storage run must have ended before the image is opened here.
    std::string image = storage_test::make_image(name);
    TizoTestResult prepared = storage_test::run_storage(image, [](Storage* storage) {
        EXPECT_TRUE(storage_simply_write_entire_file(storage, "/ext/owner.txt", "mine", 4));
    });
    EXPECT_TRUE(prepared.finished) << prepared.log;
    std::fstream card(image, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char mbr[512];
    card.read(reinterpret_cast<char*>(mbr), sizeof(mbr));
    if(damage == Damage::Table) {
        // The four partition entries of 16 bytes fill bytes 446 to 509. The signature in the last
        // two bytes stays, and with the jump opcode in byte 0 the sector resembles a FAT boot
        // sector.
        memset(mbr + 446, 0, 64);
        mbr[0] = 0xEB;
        // Returns to the start of the card after the read; a stream also needs a seek between
        // reading and writing.
        card.seekp(0);
        card.write(reinterpret_cast<char*>(mbr), sizeof(mbr));
        return image;
    }
    // The backup volume is the table's first entry and the external volume its second, 16 bytes
    // further on.
    const unsigned char* entry = mbr + 446 + (damage == Damage::Backup ? 0 : 16);
    // The first sector is stored little-endian in bytes 8 to 11: 00 08 00 00 gives 2048. The cast
    // on the top byte keeps its shift out of the sign bit of an int.
    uint32_t sector = entry[8] | entry[9] << 8 | entry[10] << 16 | (uint32_t)entry[11] << 24;
    // Sector 0 would mean an empty entry, and the zeros below would then wipe the partition table
    // instead of a volume's boot sector.
    EXPECT_GT(sector, 0u);
    std::vector<char> zeros(512, 0);
    // Widened before the multiplication, since a 32-bit byte offset would wrap from sector 8388608
    // on. Sector 2048 lies at byte 1048576.
    card.seekp((std::streamoff)sector * 512);
    card.write(zeros.data(), zeros.size());
    return image;
}

} // namespace

/* The power service and the link as the test drives them. */
extern "C" {
// These definitions take the place of the services' own functions, so names and signatures must
// match the headers and the linkage must be C. The tizo_check calls stop the test if the
// supervisor passes a null service pointer.
TizoPubSub* power_get_pubsub(Power* power) {
    tizo_check(power);
    return g_world.power_events;
}
bool power_is_battery_ready(Power* power) {
    tizo_check(power);
    return g_world.battery_ready;
}
// Counts the request before deciding on it, so power_offs includes the refused ones. On success it
// returns true and the caller keeps running.
bool power_off(Power* power) {
    tizo_check(power);
    g_world.power_offs++;
    if(g_world.usb_connected) g_world.power_offs_refused++;
    return !g_world.usb_connected;
}
void power_reboot(Power* power, PowerRebootMode mode) {
    tizo_check(power);
    g_world.reboots.push_back(mode);
}
TizoState* intercom_get_state(Intercom* intercom) {
    tizo_check(intercom);
    return g_world.link;
}
}

TEST(Supervisor, CriticalBatteryCountsDownThirtySecondsAndPowersOff) {
    // Both outcomes of power_off must leave the same countdown on the screen; they differ in the
    // refusals and in the log.
    for(bool usb : {false, true}) {
        with_supervisor([&](Gui* gui) {
            g_world.usb_connected = usb;
            publish_power(PowerEventBatteryCriticalStart);
            // The extra 50 ms shift the later checks to the middle of nowhere near a tick: they
            // fall at 50, 1050, 29050 and 30050 ms, just after the second has changed.
            settle(50);
            EXPECT_EQ(system_text(gui, GuiDisplayIdFront), "Connect charger\nPower off in 30 sec.");
            settle(1000);
            EXPECT_EQ(system_text(gui, GuiDisplayIdFront), "Connect charger\nPower off in 29 sec.");
            EXPECT_EQ(system_text(gui, GuiDisplayIdBack), "Battery critical\nPlease connect charger\nPower off in 29 sec.");
            expect_texts_fit(gui);
            settle(28000);
            // At 29050 ms one second is left, so nothing may have been asked for yet.
            EXPECT_EQ(g_world.power_offs, 0);
            settle(1000);
            EXPECT_EQ(system_text(gui, GuiDisplayIdFront), "Connect charger\nPower off in 0 sec.");
            // The first request comes together with the 0, not a second later.
            EXPECT_EQ(g_world.power_offs, 1);
            settle(3000);
            /* Asked again every second (refused while USB is connected; the stand-in's power-off
             * returns where the device would be off), the countdown at 0. */
            EXPECT_EQ(g_world.power_offs, 4);
            EXPECT_EQ(g_world.power_offs_refused, usb ? 4 : 0);
            EXPECT_EQ(system_text(gui, GuiDisplayIdFront), "Connect charger\nPower off in 0 sec.");
            // The log must name each refusal once, and must stay free of the line when the
            // power-off is accepted.
            EXPECT_EQ(count(tizo_test_log_so_far(), "Power off failed"), usb ? 4u : 0u);
            publish_power(PowerEventBatteryCriticalStop);
            settle(50);
            EXPECT_EQ(system_text(gui, GuiDisplayIdFront), "");
        });
    }
}

TEST(Supervisor, AMissingBatteryPausesTheCountdownAndLowBatteryShowsForFiveSeconds) {
    with_supervisor([&](Gui* gui) {
        publish_power(PowerEventBatteryCriticalStart);
        // Two seconds have been counted, so 28 are left when the battery goes missing.
        settle(2050);
        publish_power(PowerEventBatteryNotPresent);
        settle(50);
        // The critical warning is still set, but the missing battery has the earlier row and
        // covers it.
        EXPECT_EQ(system_text(gui, GuiDisplayIdFront), "Battery not present\nConnect battery");
        expect_texts_fit(gui);
        // Long enough to show the pause: had the countdown run on, about 17 seconds would be left
        // afterwards instead of 27.
        settle(10000);
        publish_power(PowerEventBatteryPresent);
        settle(1000);
        // One second after the battery is back the count goes from 28 to 27, so it resumed and did
        // not start again at 30.
        EXPECT_EQ(system_text(gui, GuiDisplayIdFront), "Connect charger\nPower off in 27 sec.");
        // The critical warning has to go first, since its row would hide "Battery low".
        publish_power(PowerEventBatteryCriticalStop);
        publish_power(PowerEventBatteryLowStart);
        settle(50);
        EXPECT_EQ(system_text(gui, GuiDisplayIdFront), "Battery low");
        expect_texts_fit(gui);
        // Now 4950 ms after the event, just short of the 5 s; the next wait brings it to 5150 ms,
        // just past them.
        settle(4900);
        EXPECT_EQ(system_text(gui, GuiDisplayIdFront), "Battery low");
        settle(200);
        EXPECT_EQ(system_text(gui, GuiDisplayIdFront), "");
    });
}

TEST(Supervisor, LinkErrorsNeverRebootAndTheWarningShowsOnlyWhileTheLinkStaysDown) {
    /* What happens to the link and the co-processor, at ms after the supervisor's start. */
    struct Step {
        uint32_t at_ms;
        // Selects which of the fields below count: status for Link, shown for Check, neither for
        // the flash steps.
        enum { Link, FlashBegin, FlashEnd, Check } what;
        IntercomStatus status; /* Link */
        bool shown; /* Check: the link warning is up */
    };
    auto link = [](uint32_t at, IntercomStatus status) { return Step{at, Step::Link, status, false}; };
    auto check = [](uint32_t at, bool shown) { return Step{at, Step::Check, IntercomStatusOk, shown}; };
    /* A restart of the co-processor as the link sees it: an error, the take-up, the link up. */
    auto restart = [&](std::vector<Step>& steps, uint32_t at, IntercomStatus error) {
        // The link is back 200 ms after the error, far too soon for a warning.
        steps.push_back(link(at, error));
        steps.push_back(link(at + 100, IntercomStatusUnknown));
        steps.push_back(link(at + 200, IntercomStatusOk));
    };
    struct Case {
        const char* name;
        std::function<std::vector<Step>()> steps;
        size_t error_lines; /* "Intercom error received": once for each outage */
    } cases[] = {
        {"a restart 10 s after start",
            [&] {
                std::vector<Step> steps{link(50, IntercomStatusOk)};
                restart(steps, 10000, IntercomStatusErrorFraming);
                // One check soon after the restart and one long after it: a delayed warning from
                // the error at 10 s would be up by 40 s.
                steps.push_back(check(12000, false));
                steps.push_back(check(40000, false));
                return steps;
            },
            1},
        {"a restart 60 s after start",
            [&] {
                std::vector<Step> steps{link(50, IntercomStatusOk)};
                restart(steps, 60000, IntercomStatusErrorTimeout);
                steps.push_back(check(61000, false));
                steps.push_back(check(90000, false));
                return steps;
            },
            1},
        {"a link down from 25 s until 60 s",
            [&] {
                // The two pairs of checks enclose the limits. The error at 25 s shows nothing
                // after 14.5 s and a warning after 15.5 s; with the link back at 60 s, the warning
                // is still up after 4.5 s and gone after 5.5 s.
                return std::vector<Step>{link(50, IntercomStatusOk), link(25000, IntercomStatusErrorTimeout),
                    link(25100, IntercomStatusUnknown), check(39500, false), check(40500, true),
                    link(60000, IntercomStatusOk), check(64500, true), check(65500, false), check(90000, false)};
            },
            1},
        {"a co-processor that never synchronises",
            [&] {
                // The second error at 9 s must not restart the wait. Counted from the first at 5
                // s, the warning is due at 20 s, between the two checks; counted from the second
                // it would still be absent at 20.5 s.
                return std::vector<Step>{link(5000, IntercomStatusErrorSync), link(5100, IntercomStatusUnknown),
                    link(9000, IntercomStatusErrorSync), check(19500, false), check(20500, true), check(90000, true)};
            },
            1},
        {"a storm of twenty restarts, then a restart later",
            [&] {
                std::vector<Step> steps{link(50, IntercomStatusOk)};
                // A restart every 300 ms leaves the link up for 100 ms before the next error. The
                // last begins at 25.7 s and ends with the link up at 25.9 s, so this storm passes
                // without a warning.
                for(uint32_t i = 0; i < 20; i++) restart(steps, 20000 + i * 300, IntercomStatusErrorFraming);
                steps.push_back(check(27000, false));
                steps.push_back(check(50000, false));
                // The link has been up for over 30 s by now, so this error opens a new outage and
                // gives the second log line.
                restart(steps, 60000, IntercomStatusErrorTimeout);
                steps.push_back(check(90000, false));
                return steps;
            },
            2},
        {"a storm that does not end",
            [&] {
                std::vector<Step> steps{link(50, IntercomStatusOk)};
                // The restarts run from 5 s to 40.9 s, past both checks. The 100 ms of link
                // between them must not end the outage, or the warning would never appear and the
                // log would name more than one error.
                for(uint32_t i = 0; i < 120; i++) restart(steps, 5000 + i * 300, IntercomStatusErrorFraming);
                steps.push_back(check(19500, false));
                steps.push_back(check(39000, true));
                return steps;
            },
            1},
        {"an error while the co-processor is flashed",
            [&] {
                // The error comes during flashing, so its time does not count: 28 s later there is
                // still no warning. The wait runs from the end of flashing at 60.5 s, with nothing
                // after 13.5 s and the warning after 16 s.
                return std::vector<Step>{link(50, IntercomStatusOk), Step{30000, Step::FlashBegin},
                    link(31000, IntercomStatusErrorFraming), link(31100, IntercomStatusUnknown), check(59000, false),
                    Step{60500, Step::FlashEnd}, check(74000, false), check(76500, true)};
            },
            1},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TizoTestResult r = with_supervisor([&](Gui* gui) {
            // Read inside the body, after start_supervisor has already waited, so the steps' times
            // count from here.
            const uint32_t start = tizo_get_tick();
            std::vector<Step> steps = c.steps();
            // The checks are appended after link steps that come later, so the list needs sorting.
            // A stable sort keeps equal times in the order they were added: in the endless storm,
            // a link step and a check both fall on 19500 ms, and the link step goes first.
            std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.at_ms < b.at_ms; });
            for(const Step& step : steps) {
                // Waits until an absolute time, so the time a step takes does not add up over the
                // list. The comparison keeps the unsigned subtraction from wrapping to a huge wait
                // when a step is already late.
                if(step.at_ms > tizo_get_tick() - start) settle(step.at_ms - (tizo_get_tick() - start));
                switch(step.what) {
                case Step::Link: set_link(step.status); break;
                // Flashing is represented by the co-processor's reset being held until FlashEnd.
                case Step::FlashBegin: tizo_hal_power_reset_917(true); break;
                case Step::FlashEnd: tizo_hal_power_reset_917(false); break;
                case Step::Check:
                    EXPECT_EQ(system_text(gui, GuiDisplayIdFront), step.shown ? "Intercom error\nReboot device" : "")
                        << "at " << step.at_ms << " ms";
                    if(step.shown) expect_texts_fit(gui);
                    break;
                }
            }
            EXPECT_TRUE(g_world.reboots.empty());
            // Releases the reset whatever the steps did, so the next case does not start with it
            // held.
            tizo_hal_power_reset_917(false);
        });
        // Counted over the whole run's log, once the run has ended, so a repeated line after the
        // last check is caught too.
        EXPECT_EQ(count(r.log, "Intercom error received"), c.error_lines) << r.log;
        EXPECT_EQ(count(r.log, "Rebooting..."), 0u);
    }
}

TEST(Supervisor, ADamagedCardIsOfferedForFormattingAboveBatteryLowAndHoldsTheKeys) {
    struct Case {
        const char* name;
        // Decides what damaged_image destroys; the texts that follow must be those of the matching
        // row in the warning table.
        Damage damage;
        const char* found; /* the start's log line */
        const char* front;
        const char* back;
        const char* progress; /* the front's text while the OK action runs */
        const char* done; /* the action's log line */
        // Formatting the backup leaves the external volume alone, whereas the other two actions
        // rebuild the volume that holds the file.
        bool owner_file_stays;
        const char* golden; /* pictures of both displays, or none */
    } cases[] = {
        {"backup", Damage::Backup, "Backup partition not found", "Backup corrupted\nPress OK to format",
            "Backup partition corrupted\nPress OK to format\nDevice will reboot", "Formatting backup...\nPlease wait",
            "Backup partition formatted successfully", true, "supervisor_backup"},
        {"external", Damage::External, "External partition not found", "Partition corrupted\nPress OK to format",
            "Main partition corrupted\nPress OK to format\nDevice will reboot", "Formatting external...\nPlease wait",
            "External partition formatted successfully", false, nullptr},
        {"no partitions", Damage::Table, "No partitions found", "No partitions\nPress OK to format",
            "Incorrect partitions\nPress OK to format\nDevice will reboot", "Creating filesystem...\nPlease wait",
            "Filesystem was successfully created", false, nullptr},
    };
    // The start must log the one line that fits the card and none of the others, so the success
    // line is in the list as well.
    const char* start_lines[] = {"Backup partition not found", "External partition not found", "No partitions found",
        "All partitions are OK"};
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The distance from the array's start is the case's index, so the cases use
        // supervisor_damaged_0.img to supervisor_damaged_2.img and never share an image.
        std::string image = damaged_image("supervisor_damaged_" + std::to_string(&c - cases) + ".img", c.damage);
        with_supervisor(
            [&](Gui* gui) {
                std::string log = tizo_test_log_so_far();
                for(const char* line : start_lines)
                    EXPECT_EQ(log.find(line) != std::string::npos, strcmp(line, c.found) == 0) << line;
                /* Battery low is less urgent than the damaged card, whichever came first. */
                publish_power(PowerEventBatteryLowStart);
                settle(200);
                EXPECT_EQ(system_text(gui, GuiDisplayIdFront), c.front);
                EXPECT_EQ(system_text(gui, GuiDisplayIdBack), c.back);
                if(c.golden) expect_screens(gui, std::string(c.golden));
                else expect_texts_fit(gui);
                /* Every key but OK's press is swallowed while the warning is up. */
                g_main_keys = 0;
                gui_lock(gui);
                gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdMain), count_main_key, nullptr);
                gui_unlock(gui);
                // None of these is a press of OK, so the callback returns input_locked, which is
                // true for these rows. The short OK matters most: it must neither start the
                // formatting nor reach the Main layer.
                publish(InputKeyBack, InputTypeShort);
                publish(InputKeyUp, InputTypePress);
                publish(InputKeyOk, InputTypeShort);
                settle(200);
                EXPECT_EQ(g_main_keys, 0);
                EXPECT_TRUE(g_world.reboots.empty());
                // The handler must not even have received an event, which the absence of a reboot
                // alone would not prove.
                EXPECT_EQ(tizo_test_log_so_far().find("OK pressed event received"), std::string::npos);
                // The callback merely queues this press, and the formatting runs later outside it.
                // The wait therefore has to cover the whole action.
                publish(InputKeyOk, InputTypePress);
                settle(2000);
                EXPECT_EQ(g_main_keys, 0);
                // The progress text is still up because the recorded reboot returns instead of
                // restarting the device.
                EXPECT_EQ(system_text(gui, GuiDisplayIdFront), c.progress);
                expect_texts_fit(gui);
                log = tizo_test_log_so_far();
                EXPECT_NE(log.find(c.done), std::string::npos) << log;
                // An ASSERT, since the next line reads the first element and would be out of
                // bounds on an empty vector. It leaves this body at once, but the storage check
                // after it still runs.
                ASSERT_EQ(g_world.reboots.size(), 1u);
                EXPECT_EQ(g_world.reboots[0], PowerRebootNormal);
                gui_lock(gui);
                gui_layer_remove_input_callback(gui_get_layer(gui, GuiLayerIdMain), count_main_key);
                gui_unlock(gui);
            },
            image);
        /* The next boot mounts both volumes; the owner's file stays unless its volume was formatted. */
        TizoTestResult after = storage_test::run_storage(image, [&](Storage* storage) {
            EXPECT_EQ(storage_sd_status(storage, "/bkp"), FSE_OK);
            EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_OK);
            // Zeroed so that a missing file leaves an empty string to compare, and so that the
            // four bytes of "mine" are terminated.
            char text[8] = {};
            storage_simply_read_entire_file(storage, "/ext/owner.txt", text, sizeof(text));
            EXPECT_STREQ(text, c.owner_file_stays ? "mine" : "");
        });
        EXPECT_TRUE(after.finished) << after.log;
    }
}

TEST(Supervisor, SoundVolumesGiveNoWarningAndKeysPass) {
    with_supervisor([&](Gui* gui) {
        // Confirms that the start's check of the card has finished, so the empty screen below
        // means no warning and not one still to come.
        EXPECT_NE(tizo_test_log_so_far().find("All partitions are OK"), std::string::npos);
        EXPECT_EQ(system_text(gui, GuiDisplayIdFront), "");
        g_main_keys = 0;
        gui_lock(gui);
        gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdMain), count_main_key, nullptr);
        gui_unlock(gui);
        // The same press that starts formatting in the damaged cases. With no ok_callback and
        // input_locked false, the supervisor's callback returns false and the key goes on to the
        // Main layer, where it is counted once.
        publish(InputKeyOk, InputTypePress);
        settle(100);
        EXPECT_EQ(g_main_keys, 1);
        gui_lock(gui);
        // The callback is taken off again before the run ends, under the same lock as when it was
        // added.
        gui_layer_remove_input_callback(gui_get_layer(gui, GuiLayerIdMain), count_main_key);
        gui_unlock(gui);
    });
}
