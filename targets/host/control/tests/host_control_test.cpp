/*
 * Checks the replies through host_control_execute, then the same exchange over a real socket, then
 * that the socket file disappears when the process ends. The command table is shared by the whole
 * process, so a registration outlives the test that made it. The death test starts the server in a
 * forked child for each way of ending, and the parent inspects the folder afterwards.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <host_control.h>
#include <host_kernel.h>

namespace {

bool battery(int argc, const char* const* argv, HostControlReply* reply, void* context) {
    if(argc != 2) {
        host_control_reply(reply, "usage: battery MILLIVOLTS");
        return false;
    }
    *static_cast<int*>(context) = atoi(argv[1]);
    host_control_reply(reply, "battery at %s mV", argv[1]);
    return true;
}

} // namespace

TEST(HostControl, CommandsAnswerOkOrError) {
    int millivolts = 0;
    host_control_register("battery", "MILLIVOLTS: set the battery voltage", battery, &millivolts);
    EXPECT_STREQ(host_control_execute("battery 3700"), "ok\nbattery at 3700 mV\n");
    EXPECT_EQ(millivolts, 3700);
    EXPECT_STREQ(host_control_execute("battery"), "error: usage: battery MILLIVOLTS\n");
    EXPECT_STREQ(host_control_execute("nothing 1"), "error: unknown command 'nothing' (try help)\n");
    EXPECT_NE(std::string(host_control_execute("help")).find("battery  MILLIVOLTS"), std::string::npos);
}

TEST(HostControl, AnswersOverTheSocketInTheDataFolder) {
    int millivolts = 0;
    // Replaces the entry of the test above, whose context pointed to a local variable that is
    // gone.
    host_control_register("battery", "", battery, &millivolts);
    char dir[] = "/tmp/controlXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_TRUE(host_control_start(dir));
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s/control.sock", dir);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    std::string command = "battery 3400\n";
    ASSERT_EQ(write(fd, command.data(), command.size()), (ssize_t)command.size());
    char buffer[256] = {};
    std::string answer;
    // A stream may deliver the reply in pieces; the empty line tells that it is complete.
    while(answer.find("\n\n") == std::string::npos) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        ASSERT_GT(n, 0);
        answer.append(buffer, (size_t)n);
    }
    // Must come before the stop, whose join waits until serve_client sees the end of the stream.
    close(fd);
    host_control_stop();
    EXPECT_EQ(answer, "ok\nbattery at 3400 mV\n\n");
    EXPECT_EQ(millivolts, 3400);
    rmdir(dir);
}

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace

/* However the device process ends (its run is over, or it is told to stop), its data folder
 * keeps no socket behind. */
TEST(HostControlDeathTest, SocketIsRemovedWhenTheProcessEnds) {
    /* The child must see the folder made here: fork only (the test program has one thread). */
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Ending {
        const char* name;
        void (*end)();
        int signal; /* 0: a normal exit */
    };
    const Ending endings[] = {
        {"exit", [] { exit(0); }, 0},
        {"SIGTERM", [] { raise(SIGTERM); }, SIGTERM},
        {"SIGINT", [] { raise(SIGINT); }, SIGINT},
        {"SIGUSR1", [] { raise(SIGUSR1); }, SIGUSR1},
        {"SIGQUIT", [] { raise(SIGQUIT); }, SIGQUIT},
        {"SIGABRT", [] { abort(); }, SIGABRT},
        {"crash halt",
            [] {
                host_kernel_run_halt_hooks();
                // _exit skips the atexit hooks, so only the halt hook can have removed the socket.
                _exit(0);
            },
            0},
    };
    for(const Ending& e : endings) {
        // A new template for each round, because mkdtemp writes the folder's name over the X's.
        char dir[] = "/tmp/controlXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string socket = std::string(dir) + "/control.sock";
        // Each step that goes wrong has its own exit code: 2 for no start, 3 for no socket file, 4
        // for an ending that returned. None of them is an expected outcome, so each fails the
        // case.
        auto start_and_end = [&] {
            if(!host_control_start(dir)) _exit(2);
            if(!exists(socket)) _exit(3);
            e.end();
            _exit(4);
        };
        if(e.signal) {
            // Holds only if the cleanup handler passes the signal on; one that unlinked and then
            // exited would fail here.
            EXPECT_EXIT(start_and_end(), ::testing::KilledBySignal(e.signal), "") << e.name;
        } else {
            EXPECT_EXIT(start_and_end(), ::testing::ExitedWithCode(0), "") << e.name;
        }
        // Evaluated in the parent, once EXPECT_EXIT has waited for the child.
        EXPECT_FALSE(exists(socket)) << e.name;
        rmdir(dir);
    }
}
