#include "host_assets.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <ff.h>
#include <host_board.h>

namespace fs = std::filesystem;

namespace {

fs::path assets_dir() {
    return host_board_assets_dir();
}

bool copy_file(const fs::path& source, const std::string& target) {
    FILINFO info;
    if(f_stat(target.c_str(), &info) == FR_OK) return true;
    std::ifstream in(source, std::ios::binary);
    if(!in) return false;
    FIL file;
    if(f_open(&file, target.c_str(), FA_WRITE | FA_CREATE_NEW) != FR_OK) return false;
    std::vector<char> buffer(16384);
    bool ok = true;
    while(ok && in) {
        in.read(buffer.data(), (std::streamsize)buffer.size());
        UINT n = (UINT)in.gcount();
        UINT written = 0;
        if(n && (f_write(&file, buffer.data(), n, &written) != FR_OK || written != n)) ok = false;
    }
    if(f_close(&file) != FR_OK) ok = false;
    return ok;
}

} // namespace

extern "C" bool fatfs_host_seed_assets(const char* drive) {
    fs::path root = assets_dir();
    std::error_code error;
    if(root.empty() || !fs::is_directory(root, error)) return true;
    bool ok = true;
    for(auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
        it.increment(error)) {
        std::string target = std::string(drive) + "/" + fs::relative(it->path(), root).generic_string();
        if(it->is_directory()) {
            FRESULT result = f_mkdir(target.c_str());
            if(result != FR_OK && result != FR_EXIST) ok = false;
        } else if(it->is_regular_file()) {
            if(!copy_file(it->path(), target)) ok = false;
        }
    }
    return ok && !error;
}
