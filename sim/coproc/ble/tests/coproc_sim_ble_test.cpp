/* The simulated radio's console: the phone a person drives and what it refuses. */
#include <gtest/gtest.h>

#include <string>

#include <coproc_sim_ble.h>
#include <coproc_testing.h>
#include <tizo.h>
#include <tizo_test.h>

namespace {

bool failed(const std::string& reply) {
    return reply.rfind("error: ", 0) == 0;
}

} // namespace

TEST(CoprocSimBle, ThePhoneIsRefusedWhatAPhoneCouldNotDo) {
    const struct {
        const char* line;
        const char* reply;
    } cases[] = {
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
    CoprocRig rig;
    TizoTestResult r = tizo_test_run([&] {
        coproc_rig_start(&rig, {});
        for(const auto& c : cases) {
            std::string reply = coproc_rig_control(&rig, c.line);
            EXPECT_TRUE(failed(reply)) << c.line << ": " << reply;
            EXPECT_NE(reply.find(c.reply), std::string::npos) << c.line << ": " << reply;
        }
        EXPECT_NE(coproc_rig_control(&rig, "help").find("ble connect [ADDRESS]"), std::string::npos);
        EXPECT_NE(coproc_rig_control(&rig, "ble").find("phone: none"), std::string::npos);
    });
    EXPECT_TRUE(r.finished) << r.log;
    coproc_rig_free(&rig);
}
