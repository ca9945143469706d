/*
 * Runs the power service against a simulated USB PD source, charger and board. Each test starts
 * the service, waits long enough for its one-second poll to start the sink, then changes the
 * source, the cable or the requested mode. The outcome is checked from both ends: the messages the
 * source received on one side, and the service's PD info, the charger's input limit and the log on
 * the other. The helpers at the top build the offers and pick the sink's requests out of the
 * received messages.
 */
#include <gtest/gtest.h>

#include <host_board_chips.h>
#include <host_board_ucpd.h>
#include <host_control.h>
#include <tizo_hal.h>

#include "power_test_support.h"

namespace {

// Fixed supply objects hold the voltage in 50 mV steps from bit 10 and the current in 10 mA steps
// below it: 100 * 50 = 5000 mV and 300 * 10 = 3000 mA.
constexpr uint32_t kFixed5V3A = (100u << 10) | 300u;
constexpr uint32_t kFixed9V2A = (180u << 10) | 200u;
constexpr uint32_t kFixed9V3A = (180u << 10) | 300u;
constexpr uint32_t kFixed5V5A = (100u << 10) | 500u;
// The top two bits give the kind of object: 0 for the fixed ones above, 1 here and 3 for the PPS
// one below. The sink is expected to leave this kind out.
constexpr uint32_t kBattery = (1u << 30) | (100u << 20) | (50u << 10) | 100u;
// PPS objects use other steps than fixed ones: 110 * 100 mV is the upper end, 33 * 100 mV the
// lower, and 60 * 50 mA the current.
constexpr uint32_t kPps = (3u << 30) | (110u << 17) | (33u << 8) | 60u; /* 3.3-11 V, 3 A */

std::vector<HostPdMessage> from_sink() {
    // The first call only asks for the number of messages. More may arrive before the second call
    // copies them, so the result is cut to what the buffer can hold.
    std::vector<HostPdMessage> m(host_pd_source_received(nullptr, 0));
    m.resize(std::min<size_t>(host_pd_source_received(m.data(), m.size()), m.size()));
    return m;
}

uint8_t type_of(const HostPdMessage& m) {
    return m.header & 0x1Fu;
}

/* The requests the sink sent: their object positions and currents (10 mA). */
std::vector<uint32_t> requests() {
    std::vector<uint32_t> out;
    for(const HostPdMessage& m : from_sink()) {
        // The type number alone is not enough, since messages with and without objects number
        // their types separately; the single object marks this one as a request. Hard resets are
        // recorded in the same list and carry no usable header.
        if(!m.hard_reset && m.object_count == 1 && type_of(m) == 2) out.push_back(m.objects[0]);
    }
    return out;
}

int count_control(uint8_t type) {
    int n = 0;
    // Counts messages without objects, so a data message with the same type number is not mistaken
    // for a control message.
    for(const HostPdMessage& m : from_sink()) n += !m.hard_reset && m.object_count == 0 && type_of(m) == type;
    return n;
}

/* The service charging from a USB source with these capabilities; the sink starts at the first
 * fast-charge reading. */
Power* start_with_source(std::vector<uint32_t> caps) {
    // The offer is in place before the sink asks for anything, and the list of received messages
    // is emptied, so requests() counts from this start.
    Power* power = power_test_start([&] {
        host_pd_source_set_capabilities(caps.data(), caps.size());
        host_pd_source_clear_received();
    });
    // Long enough for at least one of the service's one-second polls, which is what starts the
    // sink.
    tizo_delay_ms(1500);
    return power;
}

PowerPdInfo pd_info(Power* power) {
    PowerPdInfo info;
    power_get_pd_info(power, &info);
    return info;
}

} // namespace

TEST(PowerUsbPd, AContractAt5VThenAt9V) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run([] {
        Power* power = start_with_source({kFixed5V3A, kFixed9V2A});
        tizo_delay_ms(1000);
        std::vector<uint32_t> req = requests();
        // One request for the 5 V object, then one for 9 V, which the service asks for by itself
        // once the 5 V contract is reported.
        ASSERT_EQ(req.size(), 2u);
        // The top four bits are the object position, counted from 1, so the first request names
        // the 5 V object. Its two current fields are in 10 mA steps: 300 is 3 A.
        EXPECT_EQ(req[0] >> 28, 1u);
        EXPECT_EQ(req[0] & 0x3FFu, 300u);
        EXPECT_EQ((req[0] >> 10) & 0x3FFu, 300u);
        EXPECT_TRUE(req[0] & (1u << 24));
        EXPECT_TRUE(req[0] & (1u << 25));
        EXPECT_EQ(req[1] >> 28, 2u);
        EXPECT_EQ(req[1] & 0x3FFu, 200u);
        PowerPdInfo info = pd_info(power);
        EXPECT_EQ(info.voltage_set, 9000u);
        EXPECT_EQ(info.current_max, 2000u);
        EXPECT_EQ(info.cap_id, 2);
        EXPECT_EQ(info.cc_line, 1);
        EXPECT_EQ(info.cap_number, 2);
        EXPECT_EQ(info.passive_mode_current, 3000u);
        EXPECT_TRUE(info.cap[1].is_fixed);
        EXPECT_EQ(info.cap[1].voltage_max, 9000u);
        // The second contract's 200 * 10 mA has replaced the 3000 mA of the first.
        EXPECT_EQ(host_bq25798_input_current_limit_ma(), 2000u);
        EXPECT_EQ(host_pd_source_vbus_mv(), 9000u);
        // The USB voltage in PowerInfo comes from the charger's ADC at a poll, so another period
        // has to pass before it shows 9 V.
        tizo_delay_ms(1000);
        PowerInfo p;
        power_get_info(power, &p);
        EXPECT_EQ(p.voltage_usb, 9000.0f);
        EXPECT_EQ(p.charge_ilim_usb, 2000u);
        EXPECT_EQ(count_control(16), 0);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("Initializing USB PD"), std::string::npos);
    EXPECT_NE(r.log.find("USB PD Mode: 5.000V 3.000A"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("USB PD Mode: 9.000V 2.000A"), std::string::npos);
    EXPECT_NE(r.log.find("[2] fixed 9.000V 2.000A"), std::string::npos);
}

TEST(PowerUsbPd, CapabilitiesKeepTheirPositionsAndCurrentsAreCapped) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run([] {
        Power* power = start_with_source({kFixed5V5A, kBattery, kPps});
        tizo_delay_ms(1000);
        PowerPdInfo info = pd_info(power);
        // Three objects were offered and two are kept. The battery object is dropped, but the PPS
        // object still has pdo_id 3: a request must name the source's own position, not the index
        // in cap.
        ASSERT_EQ(info.cap_number, 2);
        // The source offers 500 * 10 mA = 5 A here, and the sink caps it at 3 A.
        EXPECT_EQ(info.cap[0].current_max, 3000u);
        EXPECT_EQ(info.cap[0].pdo_id, 1);
        EXPECT_FALSE(info.cap[1].is_fixed);
        EXPECT_EQ(info.cap[1].pdo_id, 3);
        EXPECT_EQ(info.cap[1].voltage_min, 3300u);
        EXPECT_EQ(info.cap[1].voltage_max, 11000u);
        EXPECT_EQ(info.cap[1].current_max, 3000u);
        /* 9 V only from the PPS object: requested there, at 20 mV and 50 mA steps. */
        std::vector<uint32_t> req = requests();
        ASSERT_EQ(req.size(), 2u);
        EXPECT_EQ(req[1] >> 28, 3u);
        // 450 * 20 mV = 9000 mV, and 60 * 50 mA = 3000 mA in the line below.
        EXPECT_EQ((req[1] >> 9) & 0xFFFu, 450u);
        EXPECT_EQ(req[1] & 0x7Fu, 60u);
        EXPECT_EQ(info.voltage_set, 9000u);
        /* A PPS contract is kept alive every 10 s without new reports. */
        tizo_delay_ms(10500);
        // The requests for 5 V and 9 V, plus one keep-alive within the 10.5 seconds.
        EXPECT_EQ(requests().size(), 3u);
        EXPECT_EQ(pd_info(power).voltage_set, 9000u);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("[3] PPS 3.300-11.000V 3.000A"), std::string::npos);
}

TEST(PowerUsbPd, ThreeHardResetsFallBackToTheCableCurrent) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run([] {
        Power* power = power_test_start([] { host_pd_source_set_cc(1, 2); });
        tizo_delay_ms(2500);
        EXPECT_EQ(pd_info(power).voltage_set, 9000u);
        // Each reset is followed by a short pause, too short for a poll of the service, so the
        // fallback has to come from the sink itself.
        for(int i = 0; i < 3; i++) {
            host_pd_source_send_hard_reset();
            tizo_delay_ms(50);
        }
        tizo_delay_ms(1000);
        PowerPdInfo info = pd_info(power);
        // With no objects left there is also no step up to 9 V: the service asks for it only when
        // more than one is offered. The contract reported is 5 V at the cable's 1500 mA, which
        // becomes the input limit.
        EXPECT_EQ(info.cap_number, 0);
        EXPECT_EQ(info.passive_mode_current, 1500u);
        EXPECT_EQ(info.voltage_set, 5000u);
        EXPECT_EQ(info.current_max, 1500u);
        EXPECT_EQ(host_bq25798_input_current_limit_ma(), 1500u);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("Fallback to passive mode"), std::string::npos) << r.log;
}

TEST(PowerUsbPd, UnpluggingEndsTheContract) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run([] {
        Power* power = start_with_source({kFixed5V3A, kFixed9V3A});
        tizo_delay_ms(1000);
        // 300 * 10 mA from the 9 V object, to set against the 500 mA expected after unplugging.
        EXPECT_EQ(host_bq25798_input_current_limit_ma(), 3000u);
        power_test_world([](HostBoardWorld& w) { w.usb_connected = false; });
        tizo_delay_ms(1000);
        PowerPdInfo info = pd_info(power);
        EXPECT_EQ(info.cc_line, 0);
        EXPECT_EQ(info.cap_number, 0);
        EXPECT_EQ(info.current_max, 500u);
        power_test_world([](HostBoardWorld& w) { w.usb_connected = true; });
        tizo_delay_ms(1500);
        // The service starts the sink once per boot, so this contract shows that the sink notices
        // the new connection and negotiates without a second start.
        EXPECT_EQ(pd_info(power).voltage_set, 9000u);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* A transmission that never completes (the cable pulled mid-message) must not hold "PowerSrv". */
TEST(PowerUsbPd, ALostTransmissionDoesNotHangTheService) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run([] {
        Power* power = start_with_source({kFixed5V3A, kFixed9V3A});
        tizo_delay_ms(1000);
        size_t before = requests().size();
        host_board_fault_set("pd_tx_lost", true);
        power_set_pd_mode(power, 5000);
        power_set_pd_mode(power, 9000);
        // This call queues behind the two mode changes, so its waiting time shows whether the lost
        // transmission blocked the service thread.
        uint32_t start = tizo_get_tick();
        PowerInfo info;
        power_get_info(power, &info);
        EXPECT_LT(tizo_get_tick() - start, 500u);
        tizo_delay_ms(500);
        // Two modes were asked for and one request reached the source; the lost one is not in its
        // list.
        EXPECT_EQ(requests().size(), before + 1);
        EXPECT_EQ(pd_info(power).voltage_set, 9000u);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("Tx timeout"), std::string::npos) << r.log;
}

/* The source's refusals and resets get the answers the protocol expects, not Not_Supported
 * (which would make the source reset the port). */
TEST(PowerUsbPd, RejectWaitAndSoftResetFromTheSource) {
    HalTestDataDir dir;
    TizoTestResult rejected = hal_test_run([] {
        Power* power = power_test_start([] { host_pd_source_set_request_answer(HostPdAnswerAccept); });
        tizo_delay_ms(2500);
        host_pd_source_set_request_answer(HostPdAnswerReject);
        power_set_pd_mode(power, 5000);
        tizo_delay_ms(200);
        // Message 16 is Not_Supported. The rejection must not be answered with it, and the
        // contract at 9 V has to stay in force.
        EXPECT_EQ(count_control(16), 0);
        EXPECT_EQ(pd_info(power).voltage_set, 9000u);
        EXPECT_EQ(host_pd_source_vbus_mv(), 9000u);
    });
    EXPECT_TRUE(rejected.finished) << rejected.log;
    EXPECT_NE(rejected.log.find("rejected"), std::string::npos);

    TizoTestResult waiting = hal_test_run([] {
        Power* power = power_test_start();
        tizo_delay_ms(2500);
        host_pd_source_clear_received();
        host_pd_source_set_request_answer(HostPdAnswerWait);
        power_set_pd_mode(power, 5000);
        tizo_delay_ms(50);
        // Checked while the source still defers: the sink has asked once and has not yet repeated
        // itself.
        EXPECT_EQ(requests().size(), 1u);
        host_pd_source_set_request_answer(HostPdAnswerAccept);
        tizo_delay_ms(200);
        /* Asked again after the wait; the 5 V contract then leads on to 9 V. */
        std::vector<uint32_t> req = requests();
        ASSERT_GE(req.size(), 3u);
        // The first two name the 5 V object, the deferred request and its repeat. The third names
        // the 9 V object, which the service asks for after any 5 V contract when there is more
        // than one object.
        EXPECT_EQ(req[0] >> 28, 1u);
        EXPECT_EQ(req[1] >> 28, 1u);
        EXPECT_EQ(req[2] >> 28, 2u);
        EXPECT_EQ(count_control(16), 0);
        EXPECT_EQ(pd_info(power).voltage_set, 9000u);
    });
    EXPECT_TRUE(waiting.finished) << waiting.log;

    TizoTestResult soft = hal_test_run([] {
        Power* power = power_test_start();
        tizo_delay_ms(2500);
        host_pd_source_clear_received();
        host_pd_source_send_control(13);
        tizo_delay_ms(300);
        // The soft reset gets a single Accept, and the check after the loop makes sure that the
        // sink did not turn to a hard reset on the way.
        EXPECT_EQ(count_control(3), 1);
        EXPECT_EQ(count_control(16), 0);
        /* The source offers again and the contract comes back. */
        EXPECT_GE(requests().size(), 1u);
        tizo_delay_ms(500);
        EXPECT_EQ(pd_info(power).voltage_set, 9000u);
        for(const HostPdMessage& m : from_sink()) EXPECT_FALSE(m.hard_reset);
    });
    EXPECT_TRUE(soft.finished) << soft.log;

    TizoTestResult sink_caps = hal_test_run([] {
        power_test_start();
        tizo_delay_ms(2500);
        host_pd_source_clear_received();
        host_pd_source_send_control(8);
        tizo_delay_ms(50);
        std::vector<HostPdMessage> m = from_sink();
        bool found = false;
        for(const HostPdMessage& x : m) {
            // The sink's own capabilities come as a data message with two objects, so both the
            // object count and the type are compared.
            if(x.object_count == 2 && type_of(x) == 4) {
                found = true;
                // Read like the fixed objects above, the low 20 bits give 100 * 50 mV and 300 * 10
                // mA, so 5 V at 3 A. The second object has 180 * 50 mV, so 9 V at 3 A.
                EXPECT_EQ(x.objects[0], 0x0401912Cu);
                EXPECT_EQ(x.objects[1], 0x0402D12Cu);
            }
        }
        EXPECT_TRUE(found);
        /* Other messages the sink does not know get Not_Supported. */
        host_pd_source_send_control(7);
        tizo_delay_ms(50);
        EXPECT_EQ(count_control(16), 1);
    });
    EXPECT_TRUE(sink_caps.finished) << sink_caps.log;
}

TEST(PowerUsbPd, RequestsBeforeTheSinkStartsAreIgnored) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run([] {
        Power* power = power_test_start([] {
            /* No battery, no charging: the sink never starts. */
            power_test_world([](HostBoardWorld& w) { w.battery_present = false; });
        });
        tizo_delay_ms(2500);
        // Dropped by the message handler, because the battery is not present and the sink was
        // never started. The limit therefore stays at the 500 mA the service begins with.
        power_set_pd_mode(power, 9000);
        tizo_delay_ms(500);
        EXPECT_TRUE(requests().empty());
        EXPECT_EQ(host_bq25798_input_current_limit_ma(), 500u);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_EQ(r.log.find("Initializing USB PD"), std::string::npos);
}

/* An object of 0 mA is offered but never requested: a contract on it would leave the charger
 * no input current. */
TEST(PowerUsbPd, AnObjectOfZeroMilliampsIsNeverChosen) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run([] {
        constexpr uint32_t kFixed9V0A = 180u << 10;
        Power* power = start_with_source({kFixed5V3A, kFixed9V0A});
        tizo_delay_ms(1000);
        std::vector<uint32_t> req = requests();
        // The object counts towards cap_number, so the service does ask for 9 V, but the sink
        // finds nothing it may request and sends no second message. The 5 V contract and its 3000
        // mA stay.
        ASSERT_EQ(req.size(), 1u);
        EXPECT_EQ(req[0] >> 28, 1u);
        PowerPdInfo info = pd_info(power);
        EXPECT_EQ(info.cap_number, 2);
        EXPECT_EQ(info.voltage_set, 5000u);
        EXPECT_EQ(info.current_max, 3000u);
        EXPECT_EQ(host_bq25798_input_current_limit_ma(), 3000u);
        EXPECT_EQ(host_pd_source_vbus_mv(), 5000u);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* A fixed request the source refuses or defers leaves the PPS contract in force, and that
 * contract still needs its keep-alive: without one the source ends it with a hard reset. */
TEST(PowerUsbPd, ARefusedFixedRequestKeepsThePpsContractAlive) {
    for(HostPdAnswer answer : {HostPdAnswerReject, HostPdAnswerWait}) {
        HalTestDataDir dir;
        TizoTestResult r = hal_test_run([answer] {
            Power* power = start_with_source({kFixed5V3A, kPps});
            tizo_delay_ms(1000);
            ASSERT_EQ(pd_info(power).voltage_set, 9000u);
            ASSERT_EQ(pd_info(power).cap_id, 2);
            host_pd_source_set_request_answer(answer);
            host_pd_source_clear_received();
            power_set_pd_mode(power, 5000);
            tizo_delay_ms(300);
            ASSERT_GE(requests().size(), 1u);
            EXPECT_EQ(requests()[0] >> 28, 1u);
            // After a rejection the source accepts again, so the keep-alives succeed. In the other
            // pass it goes on deferring, and the contract has to survive that as well.
            if(answer == HostPdAnswerReject) host_pd_source_set_request_answer(HostPdAnswerAccept);
            // Twice the ten-second keep-alive interval, so a sink that stopped its timer after the
            // refusal would be caught.
            tizo_delay_ms(20000);
            int keep_alives = 0;
            // Position 2 is the PPS object, so the refused request, which named position 1, is not
            // counted.
            for(uint32_t rdo : requests()) keep_alives += (rdo >> 28) == 2;
            EXPECT_GE(keep_alives, 1);
            EXPECT_EQ(host_pd_source_pps_timeouts(), 0u);
            EXPECT_EQ(host_pd_source_vbus_mv(), 9000u);
            PowerPdInfo info = pd_info(power);
            EXPECT_EQ(info.voltage_set, 9000u);
            EXPECT_EQ(info.cap_id, 2);
        });
        EXPECT_TRUE(r.finished) << answer << r.log;
        // A hard reset would show in the log under this word, even if a new contract had hidden it
        // from the checks above.
        EXPECT_EQ(r.log.find("HRST"), std::string::npos) << answer;
    }
}

/* The control commands a person uses on the running device: the source's offer and answers,
 * a cable of the other kind, and the charger's faults. */
TEST(PowerBoardControl, SourceCableAndChargerFaultCommands) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run([] {
        Power* power = start_with_source({kFixed5V3A, kFixed9V3A});
        tizo_delay_ms(1000);
        ASSERT_EQ(pd_info(power).voltage_set, 9000u);
        // Runs one command line as a person would type it and drops a single trailing newline, so
        // replies can be compared with plain strings.
        auto ctl = [](const char* line) {
            std::string reply = host_control_execute(line);
            if(!reply.empty() && reply.back() == '\n') reply.pop_back();
            return reply;
        };

        /* A fault no part looks up is refused with the names of those that are. */
        const std::string unknown = ctl("fault charger_on_fire on");
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // reply begins with "error".
        EXPECT_EQ(unknown.rfind("error", 0), 0u) << unknown;
        EXPECT_NE(unknown.find("unknown fault charger_on_fire; the faults: charger_absent, "), std::string::npos) << unknown;
        EXPECT_NE(unknown.find("emmc_transfer_error"), std::string::npos) << unknown;
        EXPECT_FALSE(host_board_fault("charger_on_fire"));
        EXPECT_EQ(ctl("fault charger_int_late off"), "ok\nfault charger_int_late off");

        EXPECT_EQ(ctl("usb source"), "ok\nsource offers 5000:3000 9000:3000, answers requests with accept");
        // Each line is broken in its own way: the second has no current, the third has its range
        // reversed, and the last names an answer that does not exist.
        for(const char* bad : {"usb source 5001:3000", "usb source 5000", "usb source 9000-5000:1000",
                 "usb source 1:1 2:2 3:3 4:4 5:5 6:6 7:7 8:8", "usb source answer maybe"}) {
            EXPECT_EQ(ctl(bad).rfind("error", 0), 0u) << bad;
        }
        /* A new offer goes to the sink at once and it asks again. */
        EXPECT_EQ(ctl("usb source 5000:2000 3300-11000:1500"),
            "ok\nsource offers 5000:2000 3300-11000:1500, answers requests with accept");
        tizo_delay_ms(1000);
        PowerPdInfo info = pd_info(power);
        EXPECT_EQ(info.cap_number, 2);
        EXPECT_FALSE(info.cap[1].is_fixed);
        EXPECT_EQ(info.voltage_set, 9000u);
        // Only the PPS range reaches 9 V in this offer, so its 1500 mA becomes the limit, not the
        // 2000 mA of the 5 V object.
        EXPECT_EQ(info.current_max, 1500u);
        EXPECT_EQ(host_bq25798_input_current_limit_ma(), 1500u);
        EXPECT_EQ(ctl("usb source answer reject"), "ok\nsource offers 5000:2000 3300-11000:1500, answers requests with reject");
        host_pd_source_clear_received();
        power_set_pd_mode(power, 5000);
        tizo_delay_ms(100);
        EXPECT_EQ(count_control(16), 0);
        EXPECT_EQ(pd_info(power).voltage_set, 9000u);
        ctl("usb source answer accept");

        /* A cable without Power Delivery in place of this one: out, then in. */
        PowerEvents events;
        events.subscribe(power);
        EXPECT_EQ(ctl("usb plug nopd"), "ok\nUSB unplugged; plugged again without Power Delivery in 1 s");
        EXPECT_EQ(ctl("usb"), "ok\nUSB unplugged");
        tizo_delay_ms(3000);
        EXPECT_EQ(ctl("usb"), "ok\nUSB plugged");
        // One event for the cable going out and one for it coming back. The interrupt and the poll
        // both see VBUS, yet each change is reported once.
        EXPECT_EQ(events.count(PowerEventUsbConnectionStateUpdate), 2);
        info = pd_info(power);
        EXPECT_EQ(info.cap_number, 0);
        EXPECT_EQ(info.cc_line, 1);
        EXPECT_EQ(info.voltage_set, 5000u);
        EXPECT_EQ(info.passive_mode_current, 500u);
        EXPECT_EQ(host_pd_source_vbus_mv(), 5000u);
        // Without Power Delivery the current comes from the cable, and its 500 mA has replaced the
        // 1500 mA of the earlier contract.
        EXPECT_EQ(host_bq25798_input_current_limit_ma(), 500u);

        /* Each fault stops charging and shows in the registers the service reads. */
        const struct {
            const char* name;
            bool fault_bit; /* in the fault registers, else in the status */
        } faults[] = {{"thermal", true}, {"ts_hot", false}, {"ts_cold", false}, {"vbus_ovp", true}};
        for(const auto& f : faults) {
            std::string reply = ctl((std::string("charger fault ") + f.name).c_str());
            EXPECT_EQ(reply, std::string("ok\ncharger die at 35.0 C, faults: ") + f.name);
            // A fault shows in PowerInfo only after a poll, so the wait is longer than one period.
            // The same applies after the fault is cleared.
            tizo_delay_ms(1500);
            PowerInfo p;
            power_get_info(power, &p);
            EXPECT_FALSE(p.is_charging) << f.name;
            const Bq25798ChargerFault& fault = p.debug.charger_fault;
            const Bq25798ChargerStatus& status = p.debug.charger_status;
            // Each fault has its own place in the registers. For the overvoltage the status must
            // also say that the supply is not good, so one bit alone does not pass.
            bool seen = std::string(f.name) == "thermal" ? fault.therm_shut
                        : std::string(f.name) == "ts_hot" ? status.ts_hot_stat
                        : std::string(f.name) == "ts_cold" ? status.ts_cold_stat
                                                           : fault.vbus_ovp && !status.power_good;
            EXPECT_TRUE(seen) << f.name;
            EXPECT_EQ(ctl("charger fault none"), "ok\ncharger die at 35.0 C, faults: none");
            tizo_delay_ms(1500);
            power_get_info(power, &p);
            EXPECT_TRUE(p.is_charging) << f.name;
            EXPECT_FALSE(p.debug.charger_fault.therm_shut || p.debug.charger_fault.vbus_ovp) << f.name;
        }
        // One unknown name refuses the command even though the name before it is valid.
        EXPECT_EQ(ctl("charger fault ts_hot bogus").rfind("error: unknown charger fault 'bogus'", 0), 0u);
        EXPECT_EQ(ctl("charger fault thermal vbus_ovp"), "ok\ncharger die at 35.0 C, faults: thermal vbus_ovp");
        ctl("charger fault none");

        /* And back to a Power Delivery cable: out, in, and a contract again. */
        EXPECT_EQ(ctl("usb plug pd"), "ok\nUSB unplugged; plugged again (Power Delivery) in 1 s");
        tizo_delay_ms(3000);
        EXPECT_EQ(ctl("usb"), "ok\nUSB plugged (Power Delivery)");
        EXPECT_EQ(pd_info(power).voltage_set, 9000u);
        // The count goes on from the two events of the first cable change, so this replug adds two
        // more.
        EXPECT_EQ(events.count(PowerEventUsbConnectionStateUpdate), 4);
    });
    EXPECT_TRUE(r.finished) << r.log;
}
