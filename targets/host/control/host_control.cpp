/*
 * Answers line-based text commands over a Unix stream socket, using a table that other code fills
 * through host_control_register. The thread made by host_control_start accepts one client at a
 * time and hands each complete line to run, which finds the handler by the first word and builds
 * the reply; host_control_execute takes the same path on its caller's thread. A mutex guards the
 * command table alone: the thread pointer, listener and wake pipe have no lock, so start and stop
 * must not overlap. Hooks for exit, halt and signals unlink the socket when the process ends
 * without host_control_stop.
 */
#include "host_control.h"

#include <host_kernel.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Lives on run's stack for one command, so a handler must not keep the pointer after it returns.
struct HostControlReply {
    std::string text;
};

namespace {

struct Command {
    std::string help;
    HostControlHandler handler;
    void* context;
};

struct Control {
    std::mutex mutex;
    std::map<std::string, Command> commands;
    std::thread* thread = nullptr;
    int listener = -1;
    // serve polls without a timeout; a byte written to wake[1] is what gets it out.
    int wake[2] = {-1, -1};
    std::string socket_path;
    std::string last_reply;
};

// Allocated once and never deleted, so the mutex and the table still exist while exit hooks and
// static destructors run.
Control& control() {
    static Control* c = new Control();
    return *c;
}

/* The socket is removed however the process ends: at exit, at the halt after a crash, and on
 * every catchable signal that would end it (the handler only unlinks, then lets the signal do
 * what it would have done). */
char g_unlink_path[sizeof(sockaddr_un::sun_path)];
bool g_cleanup_installed = false;

// Runs inside a signal handler too, hence a fixed buffer and a bare unlink: no lock and no
// std::string.
void unlink_socket() {
    if(g_unlink_path[0]) unlink(g_unlink_path);
}

void end_on_signal(int signal) {
    unlink_socket();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    // The signal is blocked while its own handler runs, so this one stays pending and takes the
    // default action on return; the parent sees a process killed by that signal.
    raise(signal);
}

void install_cleanup() {
    if(g_cleanup_installed) return;
    g_cleanup_installed = true;
    atexit(unlink_socket);
    host_kernel_on_halt(unlink_socket);
    /* Every signal whose default ends the process and that a handler can catch; one that
     * someone else handles already (a sanitizer, the kernel's timer) is left to them. */
    for(int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGVTALRM, SIGXCPU, SIGXFSZ,
            SIGIO, SIGPWR, SIGSTKFLT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
        struct sigaction current {};
        if(sigaction(s, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
        struct sigaction action {};
        action.sa_handler = end_on_signal;
        sigemptyset(&action.sa_mask);
        sigaction(s, &action, nullptr);
    }
}

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while(in >> w) words.push_back(w);
    return words;
}

// The status word comes first, then the handler's text: "ok" puts it on a new line, "error" after
// a colon. A successful handler that says nothing yields "ok\n".
std::string run(const std::string& line) {
    std::vector<std::string> words = split(line);
    if(words.empty()) return "error: empty command\n";
    Command command;
    {
        std::lock_guard<std::mutex> lock(control().mutex);
        if(words[0] == "help") {
            std::string text = "ok\n";
            for(auto& [name, c] : control().commands) text += name + "  " + c.help + "\n";
            return text;
        }
        auto it = control().commands.find(words[0]);
        if(it == control().commands.end()) return "error: unknown command '" + words[0] + "' (try help)\n";
        // Copied so that the handler runs without the mutex: it may register commands itself,
        // which would deadlock otherwise.
        command = it->second;
    }
    std::vector<const char*> argv;
    // These pointers reach into words, which must stay unchanged until the handler returns.
    for(auto& w : words) argv.push_back(w.c_str());
    HostControlReply reply;
    bool ok = command.handler((int)argv.size(), argv.data(), &reply, command.context);
    std::string text = ok ? "ok" : "error";
    if(!reply.text.empty()) text += (ok ? "\n" : ": ") + reply.text;
    if(text.back() != '\n') text += "\n";
    return text;
}

void serve_client(int fd) {
    std::string pending;
    char buffer[512];
    for(;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if(n <= 0) break;
        // A read may end in the middle of a line; the rest waits here for the next one, and text
        // without a newline is dropped when the client leaves.
        pending.append(buffer, (size_t)n);
        size_t end;
        while((end = pending.find('\n')) != std::string::npos) {
            // The added newline makes an empty line, which marks the end of a reply: "ok\n" is
            // sent as "ok\n\n".
            std::string answer = run(pending.substr(0, end)) + "\n";
            pending.erase(0, end + 1);
            if(write(fd, answer.data(), answer.size()) < 0) return;
        }
    }
}

void serve() {
    Control& c = control();
    for(;;) {
        pollfd fds[2] = {{c.listener, POLLIN, 0}, {c.wake[0], POLLIN, 0}};
        if(poll(fds, 2, -1) < 0) continue;
        // Checked before the listener, so a stop wins over a client that is waiting to connect.
        if(fds[1].revents) return;
        if(fds[0].revents & POLLIN) {
            int client = accept(c.listener, nullptr, nullptr);
            if(client < 0) continue;
            serve_client(client);
            close(client);
        }
    }
}

} // namespace

extern "C" {

void host_control_register(const char* command, const char* help, HostControlHandler handler, void* context) {
    std::lock_guard<std::mutex> lock(control().mutex);
    control().commands[command] = Command{help ? help : "", handler, context};
}

void host_control_reply(HostControlReply* reply, const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    // vsnprintf returns the full length without the terminator: 511 characters fit in small, 512
    // need the second pass.
    if(n < (int)sizeof(small)) {
        reply->text += small;
        return;
    }
    std::string large((size_t)n + 1, '\0');
    // The first pass used up the argument list, so it has to be started again.
    va_start(args, format);
    vsnprintf(large.data(), large.size(), format, args);
    va_end(args);
    large.resize((size_t)n);
    reply->text += large;
}

bool host_control_start(const char* data_dir) {
    Control& c = control();
    // While running, a second start succeeds without looking at its folder.
    if(c.thread) return true;
    c.socket_path = std::string(data_dir) + "/control.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if(c.socket_path.size() >= sizeof(address.sun_path)) {
        fprintf(stderr, "control: socket path too long: %s\n", c.socket_path.c_str());
        return false;
    }
    strcpy(address.sun_path, c.socket_path.c_str());
    // A socket file left by a killed process would make bind fail with "address in use".
    unlink(c.socket_path.c_str());
    c.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(c.listener < 0 || bind(c.listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
       listen(c.listener, 4) != 0) {
        perror("control: listen");
        if(c.listener >= 0) close(c.listener);
        c.listener = -1;
        return false;
    }
    if(pipe2(c.wake, O_CLOEXEC) != 0) return false;
    snprintf(g_unlink_path, sizeof(g_unlink_path), "%s", c.socket_path.c_str());
    install_cleanup();
    c.thread = new std::thread(serve);
    return true;
}

void host_control_stop(void) {
    Control& c = control();
    if(!c.thread) return;
    char byte = 0;
    ssize_t ignored = write(c.wake[1], &byte, 1);
    (void)ignored;
    // The descriptors may be closed only after the join, as serve still polls them. A connected
    // client has to hang up first, because serve_client does not watch the wake pipe.
    c.thread->join();
    delete c.thread;
    c.thread = nullptr;
    close(c.listener);
    close(c.wake[0]);
    close(c.wake[1]);
    unlink(c.socket_path.c_str());
    // The hooks stay installed for the life of the process; an empty path turns them into no-ops.
    g_unlink_path[0] = '\0';
}

// The returned text is valid until the next call, which overwrites it.
const char* host_control_execute(const char* line) {
    control().last_reply = run(line);
    return control().last_reply.c_str();
}

} // extern "C"
