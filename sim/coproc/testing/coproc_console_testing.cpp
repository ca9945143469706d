/*
 * Wraps the rig's console calls in GoogleTest checks. A refusal is recognised by the prefix that
 * coproc_rig_control puts in front of a failed reply.
 */
#include "coproc_console_testing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <tizo_test.h>

bool coproc_console_failed(const std::string& reply) {
    // Searching back from position 0 can match only at the very start, so "error: " later in a
    // reply does not count.
    return reply.rfind("error: ", 0) == 0;
}

void coproc_console_expect_refused(CoprocRig* rig, const std::vector<CoprocRefusal>& cases) {
    for(const CoprocRefusal& c : cases) {
        std::string reply = coproc_rig_control(rig, c.line);
        EXPECT_TRUE(coproc_console_failed(reply)) << c.line << ": " << reply;
        EXPECT_NE(reply.find(c.reply), std::string::npos) << c.line << ": " << reply;
    }
}

void coproc_console_run(const std::function<void(CoprocRig*)>& body, const CoprocRigOptions& options) {
    CoprocRig rig;
    TizoTestResult r = tizo_test_run([&] {
        coproc_rig_start(&rig, options);
        body(&rig);
    });
    // EXPECT does not return, so the rig is freed after an unfinished run as well.
    EXPECT_TRUE(r.finished) << r.log;
    coproc_rig_free(&rig);
}

std::string coproc_console_read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
