// The socket calls of a program linked with the watch, as any of its callers makes them: beyond
// loopback each is refused and recorded in the run's audit file, on loopback each reaches its
// real peer. The test keeps an audit file of its own, so that what it provokes on purpose does
// not fail the run around it. The addresses beyond loopback are documentation ones (RFC 5737),
// which lead nowhere should a call ever get past the watch; the names are the reserved example
// ones.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

// Gives each test an empty audit file by pointing TAVRIK_NET_AUDIT at a path of its own, and puts
// the variable back afterwards. The tests make ordinary socket calls and then compare what
// recorded() returns.
class NetWatch : public ::testing::Test {
protected:
    void SetUp() override {
        const char* outer = getenv("TAVRIK_NET_AUDIT");
        // An unset variable and one set to an empty value are restored differently, so its
        // presence is kept apart from its text.
        had_outer_ = outer != nullptr;
        // The text is copied because the setenv below may invalidate the pointer from getenv.
        if(had_outer_) outer_ = outer;
        // The process number keeps test processes that run at the same time out of each other's
        // file.
        path_ = ::testing::TempDir() + "net_watch_audit_" + std::to_string(getpid()) + ".log";
        // A file left by an earlier process with the same number would otherwise count as records
        // of this test.
        unlink(path_.c_str());
        setenv("TAVRIK_NET_AUDIT", path_.c_str(), 1);
    }
    void TearDown() override {
        if(had_outer_) setenv("TAVRIK_NET_AUDIT", outer_.c_str(), 1);
        else unsetenv("TAVRIK_NET_AUDIT");
        unlink(path_.c_str());
    }
    // Reads the whole file anew at each call. A file that does not exist gives an empty string,
    // the same as nothing recorded.
    std::string recorded() const {
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string path_, outer_;
    bool had_outer_ = false;
};

sockaddr_in ipv4(const char* address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

sockaddr* as_sockaddr(sockaddr_in* a) {
    return reinterpret_cast<sockaddr*>(a);
}

// Sends the text without its terminator as a single part and returns what sendmsg does. The cast
// is needed because iov_base is not const, though sending only reads from it.
ssize_t send_message(int fd, sockaddr_in* to, const char* text) {
    iovec part{const_cast<char*>(text), strlen(text)};
    msghdr message{};
    message.msg_name = to;
    message.msg_namelen = sizeof(*to);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    return sendmsg(fd, &message, 0);
}

TEST_F(NetWatch, EveryWayBeyondLoopbackIsRefusedAndRecorded) {
    // Each call folds its own way of failing into one number: socket calls give their errno, while
    // lookups, which report failure differently, give ENETUNREACH for any failure. The record is
    // the expected start of the audit line.
    struct Case {
        const char* name;
        std::function<int()> call; /* 0 when the call went through */
        std::string record;
    };
    const Case cases[] = {
        {"connect", [] {
             int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_in to = ipv4("192.0.2.1", 80);
             int r = connect(fd, as_sockaddr(&to), sizeof(to));
             // Saved before the close, which may change errno.
             int error = errno;
             close(fd);
             return r == 0 ? 0 : error;
         }, "connect 192.0.2.1:80"},
        {"sendto", [] {
             int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
             sockaddr_in to = ipv4("198.51.100.50", 5000);
             ssize_t r = sendto(fd, "x", 1, 0, as_sockaddr(&to), sizeof(to));
             int error = errno;
             close(fd);
             return r == 1 ? 0 : error;
         }, "send 198.51.100.50:5000"},
        {"sendmsg", [] {
             int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
             sockaddr_in to = ipv4("203.0.113.21", 67);
             ssize_t r = send_message(fd, &to, "x");
             int error = errno;
             close(fd);
             return r == 1 ? 0 : error;
         }, "send 203.0.113.21:67"},
        {"getaddrinfo", [] {
             addrinfo* found = nullptr;
             int r = getaddrinfo("example.com", "443", nullptr, &found);
             if(found) freeaddrinfo(found);
             return r == 0 ? 0 : ENETUNREACH;
         }, "lookup example.com"},
        {"sendmmsg, the refused message after one to loopback", [] {
             int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
             sockaddr_in near = ipv4("127.0.0.1", 9), far = ipv4("203.0.113.22", 53);
             iovec part{const_cast<char*>("x"), 1};
             mmsghdr messages[2] = {};
             for(mmsghdr& m : messages) {
                 m.msg_hdr.msg_iov = &part;
                 m.msg_hdr.msg_iovlen = 1;
                 m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
             }
             // The permitted message comes first on purpose: the batch has to be judged as a whole
             // before any of it goes out. The watch passes over this one, refuses the next, and
             // only that one is recorded.
             messages[0].msg_hdr.msg_name = &near;
             messages[1].msg_hdr.msg_name = &far;
             int r = sendmmsg(fd, messages, 2, 0);
             int error = errno;
             close(fd);
             // sendmmsg returns how many messages went out, so even 1 of the 2 counts as having
             // got through.
             return r >= 0 ? 0 : error;
         }, "send 203.0.113.22:53"},
        {"getaddrinfo_a", [] {
             gaicb request{};
             request.ar_name = "example.net";
             gaicb* list[] = {&request};
             // GAI_WAIT blocks until the lookup is finished, so the result can be examined and
             // freed straight away.
             int r = getaddrinfo_a(GAI_WAIT, list, 1, nullptr);
             if(r == 0 && request.ar_result) freeaddrinfo(request.ar_result);
             return r == 0 ? 0 : ENETUNREACH;
         }, "lookup example.net"},
        {"gethostbyname", [] { return gethostbyname("example.org") ? 0 : ENETUNREACH; }, "lookup example.org"},
        {"gethostbyname2", [] { return gethostbyname2("example.info", AF_INET6) ? 0 : ENETUNREACH; },
            "lookup example.info"},
        {"gethostbyname_r", [] {
             hostent host{}, *result = nullptr;
             char buffer[1024];
             int error = 0;
             gethostbyname_r("example.edu", &host, buffer, sizeof(buffer), &result, &error);
             // The reentrant forms report through the result pointer, which the watch sets to null
             // when it refuses the name.
             return result ? 0 : ENETUNREACH;
         }, "lookup example.edu"},
        {"gethostbyname2_r", [] {
             hostent host{}, *result = nullptr;
             char buffer[1024];
             int error = 0;
             gethostbyname2_r("example.io", AF_INET, &host, buffer, sizeof(buffer), &result, &error);
             return result ? 0 : ENETUNREACH;
         }, "lookup example.io"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The audit file grows from case to case, so its size before the call marks where this
        // case's record begins.
        size_t before = recorded().size();
        EXPECT_EQ(c.call(), ENETUNREACH);
        std::string added = recorded().substr(before);
        EXPECT_EQ(added.rfind(c.record + " (pid ", 0), 0u) << added;
        // The first newline must also be the last character, so a call that was recorded twice
        // fails here. An empty addition would pass, as both sides wrap to the same value; the
        // check above catches that one.
        EXPECT_EQ(added.find('\n'), added.size() - 1) << "one line: " << added;
    }
}

TEST_F(NetWatch, LoopbackPeersAreReachedAndNothingIsRecorded) {
    /* A datagram, by sendto and by sendmsg, to a socket of this process. */
    int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = ipv4("127.0.0.2", 0);
    ASSERT_EQ(bind(peer, as_sockaddr(&at), sizeof(at)), 0);
    socklen_t length = sizeof(at);
    // Replaces the 0 in the address with the port the system chose, which the two sends below
    // need.
    getsockname(peer, as_sockaddr(&at), &length);
    int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(sendto(sender, "one", 3, 0, as_sockaddr(&at), sizeof(at)), 3);
    EXPECT_EQ(send_message(sender, &at, "two"), 3);
    char got[8] = {};
    // Each recv returns one datagram, so the two messages stay apart although the buffer has room
    // for both.
    EXPECT_EQ(recv(peer, got, sizeof(got), 0), 3);
    EXPECT_EQ(std::string(got, 3), "one");
    EXPECT_EQ(recv(peer, got, sizeof(got), 0), 3);
    EXPECT_EQ(std::string(got, 3), "two");
    close(sender);
    close(peer);

    /* A stream to a listener, and the local host's name. */
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in server = ipv4("127.0.0.1", 0);
    ASSERT_EQ(bind(listener, as_sockaddr(&server), sizeof(server)), 0);
    // Nothing accepts the connection: the kernel completes it into the backlog, which is enough
    // for the client's connect to succeed.
    ASSERT_EQ(listen(listener, 1), 0);
    length = sizeof(server);
    getsockname(listener, as_sockaddr(&server), &length);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(client, as_sockaddr(&server), sizeof(server)), 0);
    close(client);
    close(listener);
    addrinfo* found = nullptr;
    EXPECT_EQ(getaddrinfo("localhost", nullptr, nullptr, &found), 0);
    if(found) freeaddrinfo(found);
    // Checked last, so it covers the datagrams, the stream and the lookup together.
    EXPECT_EQ(recorded(), "");
}

} // namespace
