/*
 * Makes eMMC image files in one temporary folder and runs test bodies against the storage service
 * on a simulated board. A formatted image is a copy of a master, which is itself made by a run of
 * the service on a new file, so make_image rests on run_storage. The simulated card is shared by
 * all runs: run_storage clears its fault and attaches the image, which stays attached after the
 * body ends. The other helpers read and cut image files from the host side, partly through shell
 * commands whose paths must go through quote.
 */
#include "storage_test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <hal_testing.h>
#include <host_emmc.h>
#include <storage_i.h>
#include <tizo_hal_rtc.h>

namespace storage_test {

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        // A writable array, because mkdtemp replaces the six X's in place.
        char tmpl[] = "/tmp/storage_test.XXXXXX";
        if(!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        path = tmpl;
    }
    // Lets go of the image the last run left attached before its file goes with the folder.
    ~TempDir() {
        host_emmc_close();
        shell("rm -rf " + quote(path));
    }
};

// Carries a std::function through the plain void pointer a thread body takes.
struct Thread {
    std::function<void()> fn;
};

int32_t thread_body(void* context) {
    static_cast<Thread*>(context)->fn();
    return 0;
}

// The master is built under another name and renamed only once the run finished and the external
// volume answered, so a file at path is a complete one and later calls return it at once.
std::string golden(uint32_t sectors) {
    std::string path = temp_dir() + "/golden-" + std::to_string(sectors) + ".img";
    if(access(path.c_str(), F_OK) == 0) return path;
    std::string blank = path + ".new";
    unlink(blank.c_str());
    bool ok = false;
    TizoTestResult r = run_storage(
        blank,
        [&](Storage* storage) { ok = storage_sd_status(storage, "/ext") == FSE_OK; },
        TizoTestOptions{});
    host_emmc_close();
    if(!r.finished || !ok) throw std::runtime_error("first boot failed:\n" + r.log);
    if(rename(blank.c_str(), path.c_str()) != 0) throw std::runtime_error("rename golden image");
    return path;
}

}

const std::string& temp_dir() {
    static TempDir dir;
    return dir.path;
}

std::string make_image(const std::string& name, bool formatted, uint32_t sectors) {
    std::string path = temp_dir() + "/" + name;
    unlink(path.c_str());
    if(formatted) {
        // Runs of zeros become holes, so a copy takes far less disk space than its nominal size.
        if(shell("cp --sparse=always " + quote(golden(sectors)) + " " + quote(path)) != 0) {
            throw std::runtime_error("copy image");
        }
    } else {
        // The file gets its length without data and reads as zeros. The cast comes before the
        // multiplication: 8388608 sectors times 512 would wrap to 0 in 32 bits.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if(fd < 0 || ftruncate(fd, (off_t)sectors * 512) != 0) throw std::runtime_error("blank image");
        close(fd);
    }
    return path;
}

TizoTestResult run_storage(
    const std::string& image, const std::function<void(Storage*)>& body, TizoTestOptions options) {
    // A fault set by an earlier run would otherwise hit this boot.
    host_emmc_set_fault(HostEmmcFaultNone, 0);
    if(!host_emmc_open(image.c_str(), kSectors)) throw std::runtime_error("cannot open " + image);
    HalTestDataDir board_dir;
    return tizo_test_run(
        [&] {
            /* The board and the clock the volume times come from, as the firmware brings them up. */
            hal_test_board_up();
            tizo_hal_rtc_init();
            TizoThread* thread = tizo_thread_alloc_service(STORAGE_THREAD_NAME, 8192, storage_srv, nullptr);
            tizo_thread_set_appid(thread, "storage");
            tizo_thread_start(thread);
            Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
            /* The service never ends: what it holds once up stays. */
            tizo_test_heap_mark();
            body(storage);
            tizo_record_close(RECORD_STORAGE);
        },
        options);
}

void run_as(const char* appid, const std::function<void()>& fn) {
    Thread context{fn};
    TizoThread* thread = tizo_thread_alloc_ex(appid, 16384, thread_body, &context);
    tizo_thread_set_appid(thread, appid);
    tizo_thread_start(thread);
    // context and fn live in the caller's frames, so the thread must end before this returns.
    tizo_thread_join(thread);
    tizo_thread_free(thread);
}

// Reads to the end of the output before pclose, so a talkative command cannot stall on a full
// pipe. Gives -1 when the pipe cannot be opened (out is then untouched) or a signal ended the
// command.
int shell(const std::string& command, std::string* out) {
    std::string full = command + " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if(!pipe) return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
    int status = pclose(pipe);
    if(out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quote(const std::string& text) {
    std::string q = "'";
    for(char c : text) {
        if(c == '\'') {
            // Closes the quotes, adds an escaped quote and opens them again: it's becomes
            // 'it'\''s'.
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

bool write_text(Storage* storage, const std::string& path, const std::string& text) {
    return storage_simply_write_entire_file(storage, path.c_str(), text.data(), text.size());
}

std::string read_text(Storage* storage, const std::string& path) {
    std::vector<char> buffer(1 << 16);
    size_t n = storage_simply_read_entire_file(storage, path.c_str(), buffer.data(), buffer.size());
    return std::string(buffer.data(), n);
}

// The flags make skip and count bytes while blocks stay at 1 MiB, so a volume may start at any
// sector: start 63 gives skip=32256.
void extract(const std::string& image, uint64_t start, uint64_t count, const std::string& out) {
    std::string command = "dd if=" + quote(image) + " of=" + quote(out) + " bs=1M iflag=skip_bytes,count_bytes skip=" +
                          std::to_string(start * 512) + " count=" + std::to_string(count * 512) +
                          " conv=sparse status=none";
    if(shell(command) != 0) throw std::runtime_error("extract");
}

// Reads the table at byte 446 of the first sector, 16 bytes an entry, so index must be 0 to 3.
// Index 1 starts at byte 462, with its type at 466, first sector at 470 and count at 474. A type
// of 0 means an unused entry: the result is false though start and count are filled in.
bool partition(const std::string& image, int index, uint64_t* start, uint64_t* count) {
    int fd = open(image.c_str(), O_RDONLY);
    if(fd < 0) return false;
    unsigned char mbr[512];
    bool ok = pread(fd, mbr, sizeof(mbr), 0) == (ssize_t)sizeof(mbr);
    close(fd);
    if(!ok || mbr[510] != 0x55 || mbr[511] != 0xAA) return false;
    const unsigned char* e = mbr + 446 + index * 16;
    // Widened before shifting, as a top byte of 0x80 or more would not fit a signed int. Bytes 00
    // 08 00 00 give 2048.
    auto le32 = [](const unsigned char* p) { return (uint64_t)p[0] | (uint64_t)p[1] << 8 | (uint64_t)p[2] << 16 | (uint64_t)p[3] << 24; };
    *start = le32(e + 8);
    *count = le32(e + 12);
    return e[4] != 0;
}

}
