/* One board per data folder: the folder's lock file is held by one process at a time. */
#include "host_board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host_board_i.h"

namespace {

constexpr const char* kLockFile = "device.lock";
/* Carries the lock's descriptor over a reset's re-execution. */
constexpr const char* kKeptVariable = "TAVRIK_DATA_DIR_LOCK_FD";

int g_lock_fd = -1;

bool is_file(int fd, const std::string& path) {
    struct stat held, named;
    return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

/* The descriptor a reset handed over, when it is this folder's lock file. A lock of the process
 * stays with it through exec as long as the descriptor stays open, so it was never let go. */
bool adopt_kept(const std::string& path) {
    const char* kept = getenv(kKeptVariable);
    if(!kept) return false;
    char* end = nullptr;
    const long fd = strtol(kept, &end, 10);
    unsetenv(kKeptVariable);
    if(!*kept || *end || fd < 0 || fd > 65535 || !is_file((int)fd, path)) return false;
    fcntl((int)fd, F_SETFD, FD_CLOEXEC);
    g_lock_fd = (int)fd;
    return true;
}

} // namespace

namespace host_board {

void data_dir_lock_keep_over_exec() {
    if(g_lock_fd < 0) return;
    fcntl(g_lock_fd, F_SETFD, 0);
    setenv(kKeptVariable, std::to_string(g_lock_fd).c_str(), 1);
}

} // namespace host_board

extern "C" {

HostDataDirClaim host_board_claim_data_dir(const char* dir, char* why, size_t why_size) {
    const std::string path = std::string(dir) + "/" + kLockFile;
    if(g_lock_fd >= 0 && is_file(g_lock_fd, path)) return HostDataDirClaimed;
    if(adopt_kept(path)) return HostDataDirClaimed;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if(fd < 0) {
        snprintf(why, why_size, "cannot open %s: %s", path.c_str(), strerror(errno));
        return HostDataDirUnwritable;
    }
    /* A record lock rather than flock: the kernel names its holder, and a child the device
     * starts (the co-processor program) never shares it. */
    for(int attempt = 0; attempt < 100; attempt++) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if(fcntl(fd, F_SETLK, &lock) == 0) {
            char text[32];
            const int n = snprintf(text, sizeof(text), "%d\n", (int)getpid());
            /* The number in the file is only a note for people: the lock itself is what counts. */
            const bool noted = ftruncate(fd, 0) == 0 && pwrite(fd, text, (size_t)n, 0) == n;
            (void)noted;
            g_lock_fd = fd;
            return HostDataDirClaimed;
        }
        if(errno != EACCES && errno != EAGAIN) break;
        struct flock holder {};
        holder.l_type = F_WRLCK;
        holder.l_whence = SEEK_SET;
        if(fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK) {
            snprintf(why, why_size, "%s is in use by process %d", dir, (int)holder.l_pid);
            close(fd);
            return HostDataDirInUse;
        }
        /* Its holder let go between the two calls: try again. */
    }
    snprintf(why, why_size, "cannot lock %s: %s", path.c_str(), strerror(errno));
    close(fd);
    return HostDataDirUnwritable;
}

} // extern "C"
