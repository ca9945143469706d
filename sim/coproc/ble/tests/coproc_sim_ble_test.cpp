/* The simulated radio's console: the phone a person drives and what it refuses. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <coproc_console_testing.h>
#include <coproc_sim_ble.h>

// The refused commands run one after another on one rig. The expected texts also fix the order of
// the checks: a malformed address is reported as such although nothing is advertising, and a wrong
// characteristic name gives the usage line although no phone is connected.
TEST(CoprocSimBle, ThePhoneIsRefusedWhatAPhoneCouldNotDo) {
    const std::vector<CoprocRefusal> cases = {
        {"ble connect", "the device is not advertising"},
        {"ble connect 5A:0B", "an address is six hexadecimal pairs"},
        {"ble connect 5A-0B-0C-0D-0E-0F", "an address is six hexadecimal pairs"},
        {"ble pair", "no phone connected"},
        {"ble disconnect", "no phone connected"},
        {"ble write uart_rx hello", "no phone connected"},
        {"ble write uart_tx hello", "usage: ble"},
        {"ble received wifi", "usage: ble"},
        {"ble txdone maybe", "usage: ble"},
        {"ble fail status 0", "usage: ble fail status [N]"},
        {"ble fly", "usage: ble"},
    };
    coproc_console_run([&](CoprocRig* rig) {
        coproc_console_expect_refused(rig, cases);
        EXPECT_NE(coproc_rig_control(rig, "help").find("ble connect [ADDRESS]"), std::string::npos);
        // After all the refusals the status must still show no phone, so a refused connect has
        // left nothing behind.
        EXPECT_NE(coproc_rig_control(rig, "ble").find("phone: none"), std::string::npos);
    });
}
