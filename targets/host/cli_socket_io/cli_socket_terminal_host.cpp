/* The computer's terminal as the command line's own session: raw while the device runs, its
 * settings given back when the session or the process ends, and Ctrl+A x ending the process. */
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cli_socket_port.h>

namespace {

/* The terminal's own settings, kept in the environment so that they survive the re-execution
 * of a reset, which would otherwise find the terminal already raw and keep it so at the end. */
constexpr const char* kSavedTerminal = "TAVRIK_SAVED_TERMINAL";
termios g_terminal_settings;
bool g_terminal_saved = false;

void restore_terminal() {
    if(g_terminal_saved) tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal_settings);
}

bool load_saved_terminal(termios* settings) {
    const char* text = getenv(kSavedTerminal);
    if(!text || strlen(text) != sizeof(termios) * 2) return false;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(settings);
    for(size_t i = 0; i < sizeof(termios); i++) {
        unsigned value;
        if(sscanf(text + 2 * i, "%2x", &value) != 1) return false;
        bytes[i] = (uint8_t)value;
    }
    return true;
}

void save_terminal(const termios* settings) {
    char text[sizeof(termios) * 2 + 1];
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(settings);
    for(size_t i = 0; i < sizeof(termios); i++) snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    setenv(kSavedTerminal, text, 1);
}

/* Keys reach the shell as they are typed (Ctrl+C included); output keeps the terminal's own
 * line handling, so the console's lines stay as they were. */
bool make_terminal_raw() {
    termios current;
    if(tcgetattr(STDIN_FILENO, &current) != 0) return false;
    if(!load_saved_terminal(&g_terminal_settings)) {
        g_terminal_settings = current;
        save_terminal(&current);
    }
    g_terminal_saved = true;
    atexit(restore_terminal);
    termios raw = current;
    raw.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

/* A background job that touches its controlling terminal is stopped by it; a terminal that is
 * not the controlling one has no foreground to check. */
bool in_foreground() {
    const pid_t group = tcgetpgrp(STDIN_FILENO);
    return group < 0 || group == getpgrp();
}

} // namespace

bool cli_socket_io_open_terminal(int* in_fd, int* out_fd) {
    if(!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO) || !in_foreground() || !make_terminal_raw()) return false;
    *in_fd = STDIN_FILENO;
    *out_fd = STDOUT_FILENO;
    return true;
}

void cli_socket_io_close_terminal(void) {
    restore_terminal();
}

void cli_socket_io_stop_device(void) {
    restore_terminal();
    static const char kLine[] = "\r\ntavrik: stopped from the terminal (Ctrl+A x)\r\n";
    const ssize_t written = write(STDOUT_FILENO, kLine, sizeof(kLine) - 1);
    (void)written;
    /* Whoever started us with SIGINT ignored meant the terminal's Ctrl+C, not this. */
    struct sigaction current {};
    if(sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) signal(SIGINT, SIG_DFL);
    raise(SIGINT);
    _exit(128 + SIGINT);
}
