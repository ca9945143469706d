/* tavrik-emmc DIR COMMAND ...: lists, reads, writes and removes files on the volumes of a
 * device's eMMC image while the device is off. It boots the firmware's kernel and storage
 * service on virtual time in this process, so the image is read and written by the same code
 * the device runs, and holds the image's lock, so it never runs beside the device. */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <host_board.h>
#include <host_emmc.h>
#include <host_kernel.h>
#include <storage.h>
#include <tizo.h>
#include <tizo_hal.h>
#include <tizo_hal_rtc.h>

namespace {

// Chunk size of the copies in both directions. command_get takes a read shorter than this as the
// end of the file, so a file of exactly 65536 bytes needs a second read, which returns 0.
constexpr size_t kBuffer = 65536;

// Carries the request from main to tool_main. It lives in main's stack frame and is passed by
// address, so main must not return while the kernel runs.
struct Job {
    std::vector<std::string> args; /* the command and its arguments */
    int status = 1;
};

// Exits with 0 after a request for help, which goes to standard output, and with 2 after a misuse,
// which goes to standard error. Commands that were understood but failed give 1.
[[noreturn]] void usage(int status) {
    fprintf(status ? stderr : stdout,
        "usage: ./tavrik emmc DIR COMMAND ARGS  (the device must be off)\n"
        "  ls PATH          list a directory (\"/\" lists the volumes)\n"
        "  get PATH [FILE]  copy a file from the device into FILE (default: its name; - standard output)\n"
        "  put FILE PATH    copy FILE onto the device, making its folders; PATH ending in / keeps the file's name\n"
        "  rm [-r] PATH     remove a file or an empty directory (-r: with everything inside)\n"
        "PATH starts with /ext or /bkp; /bkp is read-only, as on the device.\n");
    exit(status);
}

// True for a volume's root or a path below it. The slash is part of the prefix, so "/ext" and
// "/ext/a" pass but "/extra" does not; rfind with position 0 tests just the start of the string.
bool device_path(const std::string& path) {
    for(const char* volume : {STORAGE_EXT_PATH_PREFIX, STORAGE_BKP_PATH_PREFIX}) {
        if(path == volume || path.rfind(std::string(volume) + "/", 0) == 0) return true;
    }
    return false;
}

// Log lines go to standard error because "get PATH -" writes the file's bytes to standard output,
// and a log line among them would corrupt the copy.
void log_to_stderr(const uint8_t* data, size_t size, void*) {
    fwrite(data, 1, size, stderr);
}

// Returns the exit status 1, so that a caller can report and return in one statement.
int fail(const std::string& what, FS_Error error) {
    fprintf(stderr, "tavrik emmc: %s: %s\n", what.c_str(), storage_error_get_desc(error));
    return 1;
}

/* A host file failed: the reason is in errno. */
int fail_host(const std::string& what) {
    // Must run before another call can change errno; command_put puts a saved value back for this
    // reason.
    fprintf(stderr, "tavrik emmc: %s: %s\n", what.c_str(), strerror(errno));
    return 1;
}

int command_ls(Storage* storage, const std::string& path) {
    if(path == "/") {
        printf("\t[D] bkp\n\t[D] ext\n");
        return 0;
    }
    FileInfo entry;
    // An error here is not reported yet: a volume's root has no entry to stat, so the path goes on
    // to storage_dir_open, and the error of that call is the one shown.
    FS_Error error = storage_common_stat(storage, path.c_str(), &entry);
    if(error == FSE_OK && !file_info_is_dir(&entry)) {
        /* A file lists as itself, as in a listing of its directory. */
        printf("\t[F] %s %llub\n", path.substr(path.find_last_of('/') + 1).c_str(), (unsigned long long)entry.size);
        return 0;
    }
    File* dir = storage_file_alloc(storage);
    int status = 0;
    if(storage_dir_open(dir, path.c_str())) {
        char name[256];
        FileInfo info;
        bool empty = true;
        // The read gives false at the end of the directory as well as on a failure; the error code
        // checked after the loop tells them apart.
        while(storage_dir_read(dir, &info, name, sizeof(name))) {
            empty = false;
            if(file_info_is_dir(&info)) {
                printf("\t[D] %s\n", name);
            } else {
                printf("\t[F] %s %llub\n", name, (unsigned long long)info.size);
            }
        }
        // FSE_NOT_EXIST is how a listing ends normally. With another error the entries already
        // printed stay on the screen, but the command returns 1.
        if(storage_file_get_error(dir) != FSE_NOT_EXIST) {
            status = fail(path, storage_file_get_error(dir));
        } else if(empty) {
            printf("\tEmpty\n");
        }
    } else {
        status = fail(path, storage_file_get_error(dir));
    }
    storage_file_free(dir);
    return status;
}

// Copies through a ".part" file beside the target and renames it at the end. target is taken by
// value because an empty one is replaced by the last part of path: "/ext/apps/a.txt" is copied to
// "a.txt" in the current directory.
int command_get(Storage* storage, const std::string& path, std::string target) {
    if(target.empty()) {
        size_t slash = path.find_last_of('/');
        target = path.substr(slash + 1);
    }
    File* file = storage_file_alloc(storage);
    /* A volume's root has no entry to stat: a directory is what opens as one. */
    const bool is_dir = storage_dir_open(file, path.c_str());
    // Closed whichever way the open went, because the same File is opened as a regular file below.
    storage_dir_close(file);
    if(is_dir) {
        fprintf(stderr, "tavrik emmc: %s: is a directory (ls lists it)\n", path.c_str());
        storage_file_free(file);
        return 1;
    }
    if(!storage_file_open(file, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING)) {
        int status = fail(path, storage_file_get_error(file));
        storage_file_free(file);
        return status;
    }
    bool to_stdout = target == "-";
    // In the same folder as the target, so the rename stays within one file system. For standard
    // output the name goes unused.
    std::string temporary = target + ".part";
    FILE* out = to_stdout ? stdout : fopen(temporary.c_str(), "wb");
    if(!out) {
        int status = fail_host(target);
        storage_file_free(file);
        return status;
    }
    std::vector<uint8_t> buffer(kBuffer);
    int status = 0;
    for(;;) {
        size_t n = storage_file_read(file, buffer.data(), buffer.size());
        // The error is tested before n, so bytes from a failed read are not written out.
        if(storage_file_get_error(file) != FSE_OK) {
            status = fail(path, storage_file_get_error(file));
            break;
        }
        if(n > 0 && fwrite(buffer.data(), 1, n, out) != n) {
            status = fail_host(target);
            break;
        }
        if(n < buffer.size()) break;
    }
    storage_file_free(file);
    // Standard output belongs to the process, so it is flushed and not closed, and there is no
    // temporary file to rename or remove.
    if(to_stdout) {
        fflush(stdout);
        return status;
    }
    // Buffered bytes may reach the disk only in fclose, so its failure counts as a failed copy. It
    // is the left operand and so runs after an earlier error too, whose status is then kept.
    if(fclose(out) != 0 && status == 0) status = fail_host(target);
    /* The host file appears only complete. */
    if(status == 0 && rename(temporary.c_str(), target.c_str()) != 0) status = fail_host(target);
    // Also reached when the rename failed, so no ".part" file stays behind.
    if(status != 0) unlink(temporary.c_str());
    return status;
}

/* Copies in into a new file at path. A read of the host file that fails sets *host_errno and
 * gives FSE_INTERNAL; nothing is left behind on any failure. */
FS_Error write_new(Storage* storage, FILE* in, const std::string& path, int* host_errno) {
    File* file = storage_file_alloc(storage);
    FS_Error error = FSE_OK;
    *host_errno = 0;
    // FSOM_CREATE_NEW refuses a path that exists. That is why command_put removes an old temporary
    // file first, and why the removal below can only hit a file made by this call.
    if(storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_NEW)) {
        std::vector<uint8_t> buffer(kBuffer);
        size_t n;
        // error is tested first, so nothing more is read after a failed write. A result of 0 from
        // fread means end of file or failure, and ferror below decides which.
        while(error == FSE_OK && (n = fread(buffer.data(), 1, buffer.size(), in)) > 0) {
            size_t written = storage_file_write(file, buffer.data(), n);
            error = storage_file_get_error(file);
            if(error == FSE_OK && written < n) error = FSE_DENIED; /* the volume is full */
        }
        if(error == FSE_OK && ferror(in)) {
            *host_errno = errno ? errno : EIO;
            error = FSE_INTERNAL;
        }
        // The close runs even after an error, and comes before the removal so that the file is no
        // longer open then. Its own error counts only if there was none before.
        if(!storage_file_close(file) && error == FSE_OK) error = storage_file_get_error(file);
        if(error != FSE_OK) storage_common_remove(storage, path.c_str());
    } else {
        // The file was not created here, so whatever is at path is left alone.
        error = storage_file_get_error(file);
    }
    storage_file_free(file);
    return error;
}

// Puts one host file on the device, by one of two ways: over an existing file through a temporary
// one, or straight to a new path after making its folders.
int command_put(Storage* storage, const std::string& source, std::string path) {
    if(!path.empty() && path.back() == '/') {
        // With source "a/b.txt" and path "/ext/docs/" the file goes to "/ext/docs/b.txt".
        size_t slash = source.find_last_of('/');
        path += slash == std::string::npos ? source : source.substr(slash + 1);
    }
    struct stat source_info;
    if(stat(source.c_str(), &source_info) != 0) return fail_host(source);
    // Caught here because fopen can succeed on a directory; the failure would then come with the
    // first read, after folders had been made on the device.
    if(S_ISDIR(source_info.st_mode)) {
        fprintf(stderr, "tavrik emmc: %s: is a directory (put copies one file)\n", source.c_str());
        return 1;
    }
    FILE* in = fopen(source.c_str(), "rb");
    if(!in) return fail_host(source);
    FileInfo info;
    FS_Error error;
    int host_errno = 0;
    // A failed stat for whatever reason takes the other branch, where creating the file reports
    // what is wrong. A bare "/ext" goes there too, as a root has no entry.
    if(storage_common_stat(storage, path.c_str(), &info) == FSE_OK) {
        if(file_info_is_dir(&info)) {
            fclose(in);
            return fail(path, FSE_EXIST);
        }
        /* An existing file is replaced only by a complete copy. */
        std::string temporary = path + ".~put";
        // A temporary file left by an interrupted run would make write_new fail. The result is
        // ignored because usually there is none.
        storage_common_remove(storage, temporary.c_str());
        error = write_new(storage, in, temporary, &host_errno);
        if(error == FSE_OK) error = storage_common_rename(storage, temporary.c_str(), path.c_str());
        // write_new cleans up after itself; this covers a rename that failed.
        if(error != FSE_OK) storage_common_remove(storage, temporary.c_str());
    } else {
        /* The folders on the way are made, as for a service's settings before it ever ran. */
        error = FSE_OK;
        // "/ext/" and "/bkp/" are five characters long, so the search starts behind the volume.
        // "/ext/a/b/c.txt" makes "/ext/a" and then "/ext/a/b"; the last part has no slash after it
        // and is left for the file.
        for(size_t slash = path.find('/', 5); error == FSE_OK && slash != std::string::npos;
            slash = path.find('/', slash + 1)) {
            error = storage_common_mkdir(storage, path.substr(0, slash).c_str());
            if(error == FSE_EXIST) error = FSE_OK;
        }
        if(error == FSE_OK) error = write_new(storage, in, path, &host_errno);
    }
    fclose(in);
    // A nonzero value means the host file could not be read, so the message names source and not
    // path. errno is set again because the removal and fclose may have changed it since.
    if(host_errno) {
        errno = host_errno;
        return fail_host(source);
    }
    return error == FSE_OK ? 0 : fail(path, error);
}

int command_rm(Storage* storage, const std::string& path, bool recursive) {
    if(recursive) {
        // The recursive removal tells only success or failure, so a missing path is looked for
        // first to get its own message; other failures are reported as FSE_DENIED.
        if(!storage_common_exists(storage, path.c_str())) return fail(path, FSE_NOT_EXIST);
        return storage_simply_remove_recursive(storage, path.c_str()) ? 0 : fail(path, FSE_DENIED);
    }
    FS_Error error = storage_common_remove(storage, path.c_str());
    return error == FSE_OK ? 0 : fail(path, error);
}

// Picks the command by name and argument count. main guarantees at least two entries, so a[0]
// exists. What matches nothing ends in usage, which does not return.
int run(Storage* storage, const std::vector<std::string>& a) {
    const std::string& command = a[0];
    if(command == "ls" && a.size() == 2) return command_ls(storage, a[1]);
    if(command == "get" && (a.size() == 2 || a.size() == 3)) return command_get(storage, a[1], a.size() == 3 ? a[2] : "");
    if(command == "put" && a.size() == 3) return command_put(storage, a[1], a[2]);
    if(command == "rm" && a.size() == 2) return command_rm(storage, a[1], false);
    if(command == "rm" && a.size() == 3 && a[1] == "-r") return command_rm(storage, a[2], true);
    usage(2);
}

/* A runtime thread's printf goes to its own standard output: this one's is the process's. */
void stdout_to_process(const char* data, size_t size, void*) {
    fwrite(data, 1, size, stdout);
}

// Body of the first kernel thread. The storage service is started before its record is opened,
// then the one command runs, and its status leaves through the stop request.
int32_t tool_main(void* context) {
    Job* job = static_cast<Job*>(context);
    // Set on this thread before run, because the commands print from here.
    tizo_thread_set_stdout_callback(stdout_to_process, nullptr);
    /* Files get the device's own clock, which kept running while it was off. */
    tizo_hal_rtc_init();
    TizoThread* service = tizo_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
    tizo_thread_set_appid(service, "storage");
    tizo_thread_start(service);
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    job->status = run(storage, job->args);
    tizo_record_close(RECORD_STORAGE);
    // Flushed before the stop is requested, so that no output is still waiting in the thread's
    // buffer when the kernel ends.
    tizo_thread_stdout_flush();
    // main returns this status as the exit code of the process.
    host_kernel_request_stop(HostKernelStopRequested, job->status);
    tizo_background();
}

} // namespace

// Checks the arguments, claims the data folder and opens the image, all before the kernel starts,
// so a refusal up to there needs no shutdown.
int main(int argc, char** argv) {
    if(argc >= 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) usage(0);
    if(argc < 4) usage(2);
    Job job;
    job.args.assign(argv + 2, argv + argc);
    for(size_t i = 1; i < job.args.size(); i++) {
        const std::string& a = job.args[i];
        // Finds which arguments are device paths: for put the second, for get the first, for the
        // rest whatever is not "-r". In "get /ext/a.txt out.txt" the host name out.txt is
        // therefore not checked.
        bool is_path = (job.args[0] == "put") ? i == 2 : (job.args[0] == "get" ? i == 1 : a != "-r");
        if(is_path && !device_path(a) && !(job.args[0] == "ls" && a == "/")) {
            fprintf(stderr, "tavrik emmc: %s: the path must start with /ext or /bkp\n", a.c_str());
            return 2;
        }
    }
    std::string dir = argv[1];
    std::string image = dir + "/" + HOST_EMMC_IMAGE_NAME;
    struct stat st;
    // A missing or empty image is refused before anything is claimed or opened.
    if(stat(image.c_str(), &st) != 0 || st.st_size == 0) {
        fprintf(stderr, "tavrik emmc: no eMMC image in %s (boot the device once)\n", dir.c_str());
        return 1;
    }
    char why[512];
    switch(host_board_claim_data_dir(dir.c_str(), why, sizeof(why))) {
    case HostDataDirClaimed: break;
    case HostDataDirInUse: fprintf(stderr, "tavrik emmc: %s (is the device running?)\n", why); return 1;
    case HostDataDirUnwritable: fprintf(stderr, "tavrik emmc: %s: the data folder cannot be written\n", why); return 1;
    }
    if(!host_emmc_open(image.c_str(), 0)) {
        fprintf(stderr, "tavrik emmc: cannot use %s (is the device running?)\n", image.c_str());
        return 1;
    }
    host_board_set_data_dir(dir.c_str());
    HostKernelConfig config{HostClockVirtual, 0};
    host_kernel_configure(&config);
    tizo_init();
    tizo_hal_init_early();
    tizo_log_set_level(TizoLogLevelWarn);
    tizo_log_add_handler(log_to_stderr, nullptr);
    // job's address stays valid because main waits in tizo_run until the kernel stops.
    TizoThread* init = tizo_thread_alloc_ex("Init", 16384, tool_main, &job);
    tizo_thread_set_priority(init, TizoThreadPriorityInit);
    tizo_thread_start(init);
    tizo_run();
    // Closed after the kernel has stopped, since the storage service works on the image until
    // then.
    host_emmc_close();
    // A stop for another reason means the command did not finish, so it is a failure whatever the
    // code.
    if(host_kernel_stop_reason() != HostKernelStopRequested) return 1;
    return host_kernel_stop_code();
}
