#include "settings_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <hal_testing.h>
#include <host_emmc.h>
#include <tizo_hal_rtc.h>

namespace settings_test {

namespace {

/* 1 GiB: room for the backup volume and an external one. */
constexpr uint32_t kSectors = 2097152;

struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/setting_provider_test.XXXXXX";
        if(!mkdtemp(name)) throw std::runtime_error("mkdtemp");
        path = name;
    }
    ~TempDir() {
        host_emmc_close();
        std::string command = "rm -rf '" + path + "'";
        if(system(command.c_str()) != 0) return;
    }
};

const std::string& temp_dir() {
    static TempDir dir;
    return dir.path;
}

TizoTestResult boot(const std::string& image, const std::function<void(Storage*)>& body, const TizoTestOptions& options,
    const char* appid = kAppId) {
    host_emmc_set_fault(HostEmmcFaultNone, 0);
    if(!host_emmc_open(image.c_str(), kSectors)) throw std::runtime_error("cannot open " + image);
    HalTestDataDir board_dir;
    return tizo_test_run(
        [&] {
            /* The board and the clock the file times come from, as the firmware brings them up. */
            hal_test_board_up();
            tizo_hal_rtc_init();
            TizoThread* service = tizo_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
            tizo_thread_set_appid(service, "storage");
            tizo_thread_start(service);
            Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
            struct Context {
                const std::function<void(Storage*)>* body;
                Storage* storage;
            } context = {&body, storage};
            TizoThread* app = tizo_thread_alloc_ex(
                appid,
                16384,
                [](void* c) -> int32_t {
                    auto* ctx = static_cast<Context*>(c);
                    (*ctx->body)(ctx->storage);
                    return 0;
                },
                &context);
            tizo_thread_set_appid(app, appid);
            tizo_thread_start(app);
            tizo_thread_join(app);
            tizo_thread_free(app);
            tizo_record_close(RECORD_STORAGE);
        },
        options);
}

/* The firmware formats a blank image at its first boot; that image is kept and copied. */
const std::string& golden() {
    static std::string path;
    if(!path.empty()) return path;
    std::string blank = temp_dir() + "/golden.img";
    TizoTestResult r = boot(blank, [](Storage* storage) { storage_sd_status(storage, "/ext"); }, TizoTestOptions{});
    host_emmc_close();
    if(!r.finished) throw std::runtime_error("first boot failed:\n" + r.log);
    path = blank;
    return path;
}

} // namespace

std::string fresh_image() {
    static int count = 0;
    const std::string image = temp_dir() + "/case" + std::to_string(count++) + ".img";
    const std::string command = "cp --sparse=always '" + golden() + "' '" + image + "'";
    if(system(command.c_str()) != 0) throw std::runtime_error("copy image");
    return image;
}

TizoTestResult run_on_image(
    const std::string& image, const std::function<void(Storage*)>& body, TizoTestOptions options, const char* appid) {
    TizoTestResult result = boot(image, body, options, appid);
    host_emmc_close();
    return result;
}

TizoTestResult run_with_storage(const std::function<void(Storage*)>& body, TizoTestOptions options) {
    const std::string image = fresh_image();
    TizoTestResult result = run_on_image(image, body, options);
    unlink(image.c_str());
    return result;
}

bool write_text(Storage* storage, const std::string& path, const std::string& text) {
    return storage_simply_write_entire_file(storage, path.c_str(), text.data(), text.size());
}

std::string read_text(Storage* storage, const std::string& path) {
    std::vector<char> buffer(1 << 16);
    const size_t n = storage_simply_read_entire_file(storage, path.c_str(), buffer.data(), buffer.size());
    return std::string(buffer.data(), n);
}

}
