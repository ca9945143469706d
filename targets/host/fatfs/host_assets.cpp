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

enum class Copy { Present, Copied, SourceUnreadable, CardFailed };

Copy copy_file(const fs::path& source, const std::string& target) {
    FILINFO info;
    if(f_stat(target.c_str(), &info) == FR_OK) return Copy::Present;
    std::ifstream in(source, std::ios::binary);
    if(!in) return Copy::SourceUnreadable;
    const std::string part = target + kPartSuffix;
    f_unlink(part.c_str());
    FIL file;
    if(f_open(&file, part.c_str(), FA_WRITE | FA_CREATE_NEW) != FR_OK) return Copy::CardFailed;
    std::vector<char> buffer(16384);
    Copy result = Copy::Copied;
    while(result == Copy::Copied && in) {
        in.read(buffer.data(), (std::streamsize)buffer.size());
        UINT n = (UINT)in.gcount();
        UINT written = 0;
        if(n && (f_write(&file, buffer.data(), n, &written) != FR_OK || written != n)) result = Copy::CardFailed;
    }
    if(in.bad() && result == Copy::Copied) result = Copy::SourceUnreadable;
    if(f_close(&file) != FR_OK) result = Copy::CardFailed;
    if(result == Copy::Copied && f_rename(part.c_str(), target.c_str()) != FR_OK) result = Copy::CardFailed;
    if(result != Copy::Copied) f_unlink(part.c_str());
    return result;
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
            if(result != FR_OK && result != FR_EXIST) {
                TIZO_LOG_E(TAG, "Failed to make asset folder \"%s/%s\"", volume, relative.c_str());
                return false;
            }
        } else if(it->is_regular_file()) {
            switch(copy_file(it->path(), target)) {
            case Copy::Present: break;
            case Copy::Copied:
                if(copied) ++*copied;
                if(log_each) TIZO_LOG_W(TAG, "Restored missing asset \"%s/%s\"", volume, relative.c_str());
                break;
            case Copy::SourceUnreadable:
                TIZO_LOG_E(TAG, "Failed to read asset \"%s/%s\" of the build", volume, relative.c_str());
                break;
            case Copy::CardFailed:
                /* The card takes no more: the files after it would only fail the same way. */
                TIZO_LOG_E(TAG, "Failed to copy asset \"%s/%s\"", volume, relative.c_str());
                return false;
            }
        }
    }
    if(error) TIZO_LOG_E(TAG, "Failed to read the build's assets: %s", error.message().c_str());
    return true;
}

} // namespace

extern "C" bool fatfs_host_seed_assets(const char* drive, bool log_each, uint32_t* copied) {
    return seed_tree(assets_dir(), drive, "/ext", log_each, copied);
}

extern "C" bool fatfs_host_seed_backup_assets(const char* drive, uint32_t* copied) {
    return seed_tree(backup_assets_dir(), drive, "/bkp", false, copied);
}
