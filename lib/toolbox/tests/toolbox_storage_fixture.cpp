#include "toolbox_storage_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <hal_testing.h>
#include <host_emmc.h>
#include <tizo.h>
#include <tizo_hal_rtc.h>

namespace toolbox_test {

namespace {

/* 1 GiB: the smallest card the firmware partitions as on the device. */
constexpr uint32_t kSectors = 2097152;

struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/toolbox_test.XXXXXX";
        if(!mkdtemp(name)) throw std::runtime_error("mkdtemp");
        path = name;
    }
    ~TempDir() {
        host_emmc_close();
        shell("rm -rf " + quote(path));
    }
};

TizoTestResult boot(const std::string& image, const std::function<void(Storage*)>& body, TizoTestOptions options) {
    host_emmc_set_fault(HostEmmcFaultNone, 0);
    if(!host_emmc_open(image.c_str(), kSectors)) throw std::runtime_error("cannot open " + image);
    HalTestDataDir board_dir;
    return tizo_test_run(
        [&] {
            /* The board and the clock the volume times come from, as the firmware brings them up. */
            hal_test_board_up();
            tizo_hal_rtc_init();
            TizoThread* thread = tizo_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
            tizo_thread_set_appid(thread, "storage");
            tizo_thread_start(thread);
            Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
            body(storage);
            tizo_record_close(RECORD_STORAGE);
        },
        options);
}

/* The firmware partitions and formats a blank card on its first boot; that is done once per
 * program and copied for every test. */
const std::string& formatted_image() {
    static std::string path;
    if(!path.empty()) return path;
    std::string image = temp_dir() + "/formatted.img";
    TizoTestResult r = boot(image, [](Storage* storage) {
        if(storage_sd_status(storage, STORAGE_EXT_PATH_PREFIX) != FSE_OK) tizo_crash("no /ext after first boot");
    }, TizoTestOptions{});
    host_emmc_close();
    if(!r.finished) throw std::runtime_error("first boot failed:\n" + r.log);
    path = image;
    return path;
}

} // namespace

const std::string& temp_dir() {
    static TempDir dir;
    return dir.path;
}

TizoTestResult run_with_storage(const std::function<void(Storage*)>& body, TizoTestOptions options) {
    std::string image = temp_dir() + "/test.img";
    host_emmc_close();
    if(shell("cp --sparse=always " + quote(formatted_image()) + " " + quote(image)) != 0) {
        throw std::runtime_error("copy image");
    }
    TizoTestResult r = boot(image, body, options);
    host_emmc_close();
    return r;
}

int shell(const std::string& command, std::string* out) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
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
    for(char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool put_file(Storage* storage, const char* path, const Bytes& data) {
    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
              storage_file_write(file, data.data(), data.size()) == data.size();
    storage_file_free(file);
    return ok;
}

Bytes get_file(Storage* storage, const char* path) {
    File* file = storage_file_alloc(storage);
    Bytes data;
    if(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        data.resize(storage_file_size(file));
        data.resize(storage_file_read(file, data.data(), data.size()));
    }
    storage_file_free(file);
    return data;
}

std::string get_text(Storage* storage, const char* path) {
    Bytes data = get_file(storage, path);
    return std::string(data.begin(), data.end());
}

Bytes read_host_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_host_file(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), (std::streamsize)data.size());
}

}
