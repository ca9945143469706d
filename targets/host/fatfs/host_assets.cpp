#include "host_assets.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <core/log.h>
#include <ff.h>
#include <host_board.h>

#define TAG "Assets"

namespace fs = std::filesystem;

namespace {

fs::path assets_dir() {
    return host_board_assets_dir();
}

/* The backup volume's tree is made beside the assets: bin/../bkp_assets. */
fs::path backup_assets_dir() {
    fs::path assets = assets_dir();
    return assets.empty() ? assets : assets.parent_path() / "bkp_assets";
}

/* Suffix of an asset being copied: it gets its own name only once it is complete, so a cut
 * during the copy leaves the asset missing (and copied again at the next boot), never short. */
constexpr const char* kPartSuffix = ".~asset";

bool copy_file(const fs::path& source, const std::string& target, bool* copied) {
    FILINFO info;
    if(f_stat(target.c_str(), &info) == FR_OK) return true;
    std::ifstream in(source, std::ios::binary);
    if(!in) return false;
    const std::string part = target + kPartSuffix;
    f_unlink(part.c_str());
    FIL file;
    if(f_open(&file, part.c_str(), FA_WRITE | FA_CREATE_NEW) != FR_OK) return false;
    std::vector<char> buffer(16384);
    bool ok = true;
    while(ok && in) {
        in.read(buffer.data(), (std::streamsize)buffer.size());
        UINT n = (UINT)in.gcount();
        UINT written = 0;
        if(n && (f_write(&file, buffer.data(), n, &written) != FR_OK || written != n)) ok = false;
    }
    if(in.bad()) ok = false;
    if(f_close(&file) != FR_OK) ok = false;
    if(ok && f_rename(part.c_str(), target.c_str()) != FR_OK) ok = false;
    if(!ok) f_unlink(part.c_str());
    *copied = ok;
    return ok;
}

/* What the build system leaves in the assets folder beside the assets themselves. */
bool is_build_file(const fs::path& path) {
    const std::string name = path.filename().string();
    return name == "CMakeFiles" || name == "Makefile" ||
           (name.size() > 6 && name.compare(name.size() - 6, 6, ".cmake") == 0);
}

/* Copies the tree at root onto the drive; volume is how the drive's paths are shown. */
bool seed_tree(const fs::path& root, const char* drive, const char* volume, bool log_each, uint32_t* copied) {
    if(copied) *copied = 0;
    std::error_code error;
    if(root.empty() || !fs::is_directory(root, error)) return true;
    bool ok = true;
    for(auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
        it.increment(error)) {
        if(is_build_file(it->path())) {
            if(it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        const std::string relative = fs::relative(it->path(), root).generic_string();
        std::string target = std::string(drive) + "/" + relative;
        if(it->is_directory()) {
            FRESULT result = f_mkdir(target.c_str());
            if(result != FR_OK && result != FR_EXIST) ok = false;
        } else if(it->is_regular_file()) {
            bool fresh = false;
            if(!copy_file(it->path(), target, &fresh)) {
                TIZO_LOG_E(TAG, "Failed to copy asset \"%s/%s\"", volume, relative.c_str());
                ok = false;
            } else if(fresh) {
                if(copied) ++*copied;
                if(log_each) TIZO_LOG_W(TAG, "Restored missing asset \"%s/%s\"", volume, relative.c_str());
            }
        }
    }
    return ok && !error;
}

} // namespace

extern "C" bool fatfs_host_seed_assets(const char* drive, bool log_each, uint32_t* copied) {
    return seed_tree(assets_dir(), drive, "/ext", log_each, copied);
}

extern "C" bool fatfs_host_seed_backup_assets(const char* drive, uint32_t* copied) {
    return seed_tree(backup_assets_dir(), drive, "/bkp", false, copied);
}
