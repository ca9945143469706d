#include "host_board.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
std::string g_data_dir;
std::vector<std::string> g_args;
void (*g_reset_handler)(void) = nullptr;
} // namespace

const char* host_board_data_dir(void) {
    return g_data_dir.c_str();
}

void host_board_set_data_dir(const char* path) {
    g_data_dir = path ? path : "";
}

void host_board_set_command_line(int argc, char** argv) {
    g_args.assign(argv, argv + argc);
}

void host_board_set_reset_handler(void (*handler)(void)) {
    g_reset_handler = handler;
}

void host_board_reset(void) {
    if(g_reset_handler) {
        g_reset_handler();
    }
    fflush(stdout);
    if(!g_args.empty()) {
        std::vector<char*> argv;
        for(std::string& a : g_args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        perror("reset: exec");
    }
    _exit(1);
}
