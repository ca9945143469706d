/* Sessions over real loopback connections, driven from a host thread as a terminal program
 * would drive them. Real time: the peer is the computer's own TCP stack. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <applications.h>
#include <cli_commands.h>
#include <cli_socket.h>
#include <cli_socket_i.h>
#include <network.h>
#include <tizo_test.h>
#include <usb_network.h>

namespace {

// The brackets set the command's own output apart from the shell's echo of the typed line: "echo
// hi" answers "[hi]".
void command_echo(PipeSide*, TizoString* args, void*) {
    printf("[%s]\r\n", tizo_string_get_cstr(args));
}

/* Reads the given number of bytes from the session and reports how many came. */
void command_sink(PipeSide*, TizoString* args, void*) {
    const long wanted = atol(tizo_string_get_cstr(args));
    long got = 0;
    char buffer[128];
    while(got < wanted) {
        // Asks for no more than is still missing, so anything typed behind the data is left for
        // the shell. With 39936 of 40000 bytes in, the last request is for 64, not 128.
        const size_t n = tizo_thread_stdin_read(buffer, sizeof(buffer) < (size_t)(wanted - got) ? sizeof(buffer) : (size_t)(wanted - got), TizoWaitForever);
        // No bytes from an endless wait is taken as the end of the input, and the short count is
        // reported below.
        if(n == 0) break;
        for(size_t i = 0; i < n; i++) {
            // The letter follows from the position in the whole stream, not in this buffer:
            // position 128 must hold 'y', since 128 % 26 is 24. One lost byte therefore shifts
            // every letter after it.
            if(buffer[i] != (char)('a' + (got + (long)i) % 26)) {
                printf("corrupt at %ld\r\n", got + (long)i);
                return;
            }
        }
        got += (long)n;
    }
    printf("got %ld\r\n", got);
}

/* Writes the given number of bytes: an answer longer than what the connection holds. */
void command_flood(PipeSide*, TizoString* args, void*) {
    const long wanted = atol(tizo_string_get_cstr(args));
    // 63 letters and the newline make the 64 bytes that the loop counts, so the total is rounded
    // up to whole lines: 100 gives two lines, 128 bytes.
    const std::string line(63, 'x');
    for(long sent = 0; sent < wanted; sent += 64) printf("%s\n", line.c_str());
}

} // namespace

extern "C" {
// The commands these sessions can run. The tests also type "exit", which is not in this table.
const TavrikInternalCommandApplication TAVRIK_CLI_COMMANDS[] = {
    {command_echo, "echo", 2048, CliCommandFlagDefault},
    {command_sink, "sink", 2048, CliCommandFlagDefault},
    {command_flood, "flood", 2048, CliCommandFlagDefault},
};
const size_t TAVRIK_CLI_COMMANDS_COUNT = COUNT_OF(TAVRIK_CLI_COMMANDS);
}

namespace {

// Owns one blocking connection; fd is -1 when it could not be made. A copy would close the same
// descriptor a second time, so the tests keep clients in place or behind a unique_ptr.
struct Client {
    int fd = -1;

    /* From source, a loopback address: 127.0.0.1 is the local host, the others stand for peers
     * of other networks. */
    explicit Client(uint16_t port, const char* source = "127.0.0.1") {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        // A session that never answers makes recv fail after 10 seconds, so the test fails with a
        // message well inside the 30 seconds that run_peer allows.
        timeval timeout = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        // The port stays zero, so the system picks a free one and many clients can share a source
        // address.
        sockaddr_in from = {};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        // Binding has to come before connect: it fixes the address that the server sees as its
        // peer.
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from));
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Client() {
        if(fd >= 0) close(fd);
    }

    // A failed ASSERT leaves only this function; the calling test goes on and fails at its next
    // read.
    void send_text(const std::string& text) const { ASSERT_EQ(send(fd, text.data(), text.size(), 0), (ssize_t)text.size()); }

    /* Everything up to and including the marker; empty when the connection ends first. */
    std::string read_until(const std::string& marker) const {
        std::string text;
        char c;
        // The length is checked first because the subtraction would wrap round while the text is
        // shorter than the marker.
        while(text.size() < marker.size() || text.compare(text.size() - marker.size(), marker.size(), marker) != 0) {
            // Reading one byte at a time leaves everything behind the marker for the next call. A
            // close, an error and the time-out all end here alike, and the text read so far is
            // dropped.
            if(recv(fd, &c, 1, 0) != 1) return "";
            text.push_back(c);
        }
        return text;
    }

    /* Some bytes of what the session sends, waiting for them. */
    std::string read_some() const {
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, (size_t)n) : "";
    }

    bool closed_by_peer() const {
        char c;
        // Only an orderly close gives 0. Output not yet read gives 1 and a time-out or reset gives
        // -1, so callers first read all they expect.
        return recv(fd, &c, 1, 0) == 0;
    }
};

/* Boots the registry and the server, then runs the peer on a host thread. */
TizoTestResult run_peer(std::function<void(uint16_t)> peer) {
    TizoTestOptions options;
    options.virtual_time = false;
    options.timeout_ms = 30000;
    options.log_level = TizoLogLevelDebug;
    return tizo_test_run(
        [&] {
            cli_on_system_start();
            network_on_system_start();
            /* No USB network runs here: its address stays the default one, not this computer's,
             * so the port listens on the local host alone. */
            static int usb_network_stand_in;
            // Static storage keeps the record's address valid after this body has returned.
            tizo_record_create(RECORD_USB_NETWORK, &usb_network_stand_in);
            cli_socket_on_system_start();
            /* The server's thread comes up (it runs while this one waits) and stays. */
            tizo_delay_ms(20);
            // Marked only after the boot, so that what the server keeps for good does not count as
            // leaked by the sessions.
            tizo_test_heap_mark();
            const uint16_t port = cli_socket_get_port();
            std::atomic<bool> done{false};
            // The peer blocks in socket calls, so it gets a host thread, while this runtime thread
            // polls with short delays that let the server and the shells run. Joining straight
            // away would block the runtime thread instead.
            std::thread host([&] {
                peer(port);
                // Reached after a failed ASSERT too, since that returns only from the peer
                // function.
                done = true;
            });
            while(!done) tizo_delay_ms(5);
            host.join();
        },
        options);
}

const std::string kPrompt = "\r\n>: ";

} // namespace

TEST(CliSocket, AConnectionGetsTheGreetingAShellAndEndsWithExit) {
    TizoTestResult r = run_peer([](uint16_t port) {
        EXPECT_NE(port, 0);
        Client client(port);
        ASSERT_GE(client.fd, 0);
        const std::string greeting = client.read_until(kPrompt);
        EXPECT_NE(greeting.find("Welcome to MIVO Bar"), std::string::npos) << greeting;
        client.send_text("echo hi\r");
        // The shell echoes the typed line, with its carriage return shown as a line break, ahead
        // of the command's output. The comparison is exact, so stray bytes fail as well.
        EXPECT_EQ(client.read_until(kPrompt), "echo hi\r\n[hi]\r\n" + kPrompt);
        client.send_text("exit\r");
        // No prompt follows exit, so the read stops at the echoed line and the close must come
        // next.
        EXPECT_EQ(client.read_until("exit\r\n"), "exit\r\n");
        EXPECT_TRUE(client.closed_by_peer());
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
    EXPECT_NE(r.log.find("[CliSocketServer] \033[0mStarted"), std::string::npos);
    EXPECT_NE(r.log.find("Accepted 127.0.0.1:"), std::string::npos);
}

TEST(CliSocket, TwoClientsHaveIndependentShells) {
    TizoTestResult r = run_peer([](uint16_t port) {
        Client first(port);
        Client second(port);
        first.read_until(kPrompt);
        second.read_until(kPrompt);
        // Without a carriage return this line stays half typed while the other shell runs a whole
        // command. Shared line state would mix "echo one" into the second answer.
        first.send_text("echo one");
        second.send_text("echo two\r");
        EXPECT_EQ(second.read_until(kPrompt), "echo two\r\n[two]\r\n" + kPrompt);
        first.send_text("\r");
        EXPECT_EQ(first.read_until(kPrompt), "echo one\r\n[one]\r\n" + kPrompt);
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

TEST(CliSocket, APasteLargerThanThePipeIsHeldBackNotDropped) {
    TizoTestResult r = run_peer([](uint16_t port) {
        Client client(port);
        client.read_until(kPrompt);
        const long size = 40000;
        std::string data;
        for(long i = 0; i < size; i++) data.push_back((char)('a' + i % 26));
        // The data follows the command line in the same send, so much of it can arrive before sink
        // starts to read.
        client.send_text("sink " + std::to_string(size) + "\r" + data);
        EXPECT_NE(client.read_until(kPrompt).find("got 40000\r\n"), std::string::npos);
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

TEST(CliSocket, ClosingTheConnectionEndsTheSession) {
    TizoTestResult r = run_peer([&](uint16_t port) {
        {
            // The inner scope closes the connection without an exit command.
            Client client(port);
            client.read_until(kPrompt);
        }
        /* A new connection is still served after the first one went away. */
        Client again(port);
        EXPECT_NE(again.read_until(kPrompt), "");
        again.send_text("echo still\r");
        EXPECT_NE(again.read_until(kPrompt).find("[still]"), std::string::npos);
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
    const size_t started = r.log.find("[CliSocketClient] \033[0mStarted for 127.0.0.1:");
    const size_t stopped = r.log.find("[CliSocketClient] \033[0mStopped for 127.0.0.1:");
    ASSERT_NE(stopped, std::string::npos) << r.log;
    // If the start line were missing, its position would be npos, the largest value, and this
    // would fail too.
    EXPECT_LT(started, stopped);
    EXPECT_NE(r.log.find("Started for", started + 1), std::string::npos);
}

TEST(CliSocket, SessionsBeyondThePeersShareAreToldSoAndClosed) {
    TizoTestResult r = run_peer([](uint16_t port) {
        std::vector<std::unique_ptr<Client>> open;
        for(int i = 0; i < CLI_SOCKET_SESSIONS_PER_PEER; i++) {
            open.push_back(std::make_unique<Client>(port));
            ASSERT_NE(open.back()->read_until(kPrompt), "") << "session " << i;
        }
        for(int i = 0; i < 3; i++) {
            Client extra(port);
            // The refused client must find the busy line first and nothing after it but the close.
            EXPECT_EQ(extra.read_until("\r\n"), CLI_SOCKET_BUSY_LINE);
            EXPECT_TRUE(extra.closed_by_peer());
        }
        /* The open sessions still work, and a place given up is taken again. */
        open.front()->send_text("echo first\r");
        EXPECT_NE(open.front()->read_until(kPrompt).find("[first]"), std::string::npos);
        open.back()->send_text("exit\r");
        EXPECT_EQ(open.back()->read_until("exit\r\n"), "exit\r\n");
        EXPECT_TRUE(open.back()->closed_by_peer());
        open.pop_back();
        std::string greeting;
        // The server may give the place back a little after the close, so the client tries up to
        // 100 times, 50 ms apart. A refused attempt never sees the prompt, and read_until then
        // returns an empty string.
        for(int attempt = 0; attempt < 100 && greeting.empty(); attempt++) {
            Client again(port);
            greeting = again.read_until(kPrompt);
            if(greeting.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            else {
                again.send_text("echo again\r");
                EXPECT_NE(again.read_until(kPrompt).find("[again]"), std::string::npos);
            }
        }
        EXPECT_NE(greeting.find("Welcome"), std::string::npos);
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
    /* Three refusals in a row, one line. */
    const size_t refused = r.log.find("Refused 127.0.0.1:");
    EXPECT_NE(refused, std::string::npos) << r.log;
    // The second search starts one character past the first hit, so any further refusal line would
    // be found.
    EXPECT_EQ(r.log.find("Refused 127.0.0.1:", refused + 1), std::string::npos) << r.log;
}

TEST(CliSocket, ASessionWithoutInputIsToldSoAndClosedAndOneInUseStays) {
    cli_socket_set_idle_timeout_ms(400);
    TizoTestResult r = run_peer([](uint16_t port) {
        Client idle(port), busy(port);
        ASSERT_NE(idle.read_until(kPrompt), "");
        ASSERT_NE(busy.read_until(kPrompt), "");
        // Eight rounds with 100 ms pauses last at least 800 ms, twice the idle limit, while each
        // pause stays well below it. Only a limit that starts again with input lets this session
        // live.
        for(int i = 0; i < 8; i++) {
            busy.send_text("echo on\r");
            ASSERT_NE(busy.read_until(kPrompt).find("[on]"), std::string::npos) << i;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // The idle session was told during the loop above; its line has been waiting in the
        // socket's buffer since.
        EXPECT_EQ(idle.read_until(CLI_SOCKET_IDLE_LINE), CLI_SOCKET_IDLE_LINE);
        EXPECT_TRUE(idle.closed_by_peer());
        busy.send_text("echo still\r");
        EXPECT_NE(busy.read_until(kPrompt).find("[still]"), std::string::npos);
    });
    // The limit outlives the run, so it is put back for the tests that follow in this process. A
    // failed ASSERT in the peer does not skip this.
    cli_socket_set_idle_timeout_ms(CLI_SOCKET_IDLE_TIMEOUT_MS);
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
    EXPECT_NE(r.log.find("no input for"), std::string::npos) << r.log;
}

TEST(CliSocket, PeersOfOtherNetworksAreToldSoAndClosed) {
    TizoTestResult r = run_peer([](uint16_t port) {
        for(const char* source : {"127.0.0.2", "127.0.4.21"}) {
            Client outsider(port, source);
            ASSERT_GE(outsider.fd, 0);
            EXPECT_EQ(outsider.read_until("\r\n"), CLI_SOCKET_NOT_HERE_LINE) << source;
            EXPECT_TRUE(outsider.closed_by_peer());
        }
        Client local(port);
        EXPECT_NE(local.read_until(kPrompt).find("Welcome"), std::string::npos);
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
    EXPECT_NE(r.log.find("Refused 127.0.0.2:"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("Accepted 127.0.0.2"), std::string::npos);
}

TEST(CliSocket, SessionsWhosePeersLeaveEarlyGiveTheirMemoryBack) {
    /* Peers that close before the greeting, in the middle of a line, and while a long answer is
     * on its way: 100 sessions, and the harness finds the heap as it was before the first. */
    TizoTestResult r = run_peer([](uint16_t port) {
        // Gives the sessions up to 2000 waits of 5 ms, about 10 seconds, to end.
        auto wait_all_ended = [] {
            for(int i = 0; i < 2000 && cli_socket_sessions_open() > 0; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return cli_socket_sessions_open() == 0;
        };
        // The division rounds down, so one more round keeps the total above 100: a share of 4
        // would give 26 rounds and 104 sessions.
        for(int round = 0; round < 100 / CLI_SOCKET_SESSIONS_PER_PEER + 1; round++) {
            std::vector<std::unique_ptr<Client>> batch;
            for(int i = 0; i < CLI_SOCKET_SESSIONS_PER_PEER; i++) {
                batch.push_back(std::make_unique<Client>(port));
                ASSERT_GE(batch.back()->fd, 0);
                // Adding the round moves the three ways of leaving across the places: the first
                // client closes at once in round 0, leaves half a line in round 1 and floods in
                // round 2.
                switch((round + i) % 3) {
                case 0: break;
                case 1: batch.back()->send_text("echo not a whole li"); break;
                default:
                    batch.back()->send_text("flood 1000000\r");
                    // Waiting for some output makes sure that the session is running before its
                    // peer leaves.
                    EXPECT_NE(batch.back()->read_some(), "");
                    break;
                }
            }
            // Closes the whole batch. The next round must wait until these sessions have ended, or
            // its clients would exceed the peer's share and be refused.
            batch.clear();
            ASSERT_TRUE(wait_all_ended()) << cli_socket_sessions_open() << " sessions left in round " << round;
        }
        Client last(port);
        EXPECT_NE(last.read_until(kPrompt).find("Welcome"), std::string::npos);
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
    EXPECT_EQ(r.heap_leaked, 0u);
}
