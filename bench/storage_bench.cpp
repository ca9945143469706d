/* Storage throughput on the host target: a 16 MiB file written and read through the storage
 * client on an eMMC image, each beside what dd reaches on the same image file in the same run
 * (the medium's limit on this machine), and the time to list a directory of 1000 files. */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <host_emmc.h>
#include <storage.h>
#include <storage_test_support.h>
#include <tizo.h>
#include <tizo_test.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFileSize = 16u << 20;
constexpr size_t kWriteSize = 64u << 10;
constexpr int kListFiles = 1000;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double mib_per_second(double seconds) {
    return (double)kFileSize / (1u << 20) / seconds;
}

/* dd of 16 MiB into and out of the image file at a place no volume uses yet (near its end),
 * with the same durability as the client's close (data on the medium). */
bool dd_rates(const std::string& image, double* write, double* read) {
    std::string seek = std::to_string(storage_test::kSectors / 2048 - 32);
    std::string base = "dd bs=1M count=16 status=none ";
    auto timed = [](const std::string& command, double* rate) {
        Clock::time_point start = Clock::now();
        if(system(command.c_str()) != 0) return false;
        *rate = mib_per_second(seconds_since(start));
        return true;
    };
    return timed(base + "if=/dev/zero of='" + image + "' seek=" + seek + " conv=notrunc,fsync", write) &&
           timed(base + "if='" + image + "' of=/dev/null skip=" + seek, read);
}

} // namespace

int main() {
    std::string image = storage_test::make_image("bench.img", false);

    double write_rate = 0, read_rate = 0, list_ms = 0;
    bool ok = false;
    TizoTestOptions options;
    options.virtual_time = false;
    options.timeout_ms = 600000;
    options.log_level = TizoLogLevelWarn;
    TizoTestResult r = storage_test::run_storage(
        image,
        [&](Storage* storage) {
            std::vector<uint8_t> buffer(kWriteSize);
            for(size_t i = 0; i < buffer.size(); i++) buffer[i] = (uint8_t)(i * 13);
            File* file = storage_file_alloc(storage);

            Clock::time_point start = Clock::now();
            bool opened = storage_file_open(file, "/ext/bench.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS);
            size_t written = 0;
            while(opened && written < kFileSize) {
                size_t n = storage_file_write(file, buffer.data(), buffer.size());
                if(n != buffer.size()) break;
                written += n;
            }
            storage_file_close(file);
            write_rate = mib_per_second(seconds_since(start));

            start = Clock::now();
            size_t read = 0;
            if(storage_file_open(file, "/ext/bench.bin", FSAM_READ, FSOM_OPEN_EXISTING)) {
                size_t n;
                while((n = storage_file_read(file, buffer.data(), buffer.size())) > 0) read += n;
            }
            storage_file_close(file);
            read_rate = mib_per_second(seconds_since(start));

            storage_common_mkdir(storage, "/ext/list");
            for(int i = 0; i < kListFiles; i++) {
                std::string name = "/ext/list/file " + std::to_string(i) + ".json";
                storage_simply_write_entire_file(storage, name.c_str(), "{}", 2);
            }
            start = Clock::now();
            int listed = 0;
            if(storage_dir_open(file, "/ext/list")) {
                char name[256];
                FileInfo info;
                while(storage_dir_read(file, &info, name, sizeof(name))) listed++;
            }
            storage_dir_close(file);
            list_ms = seconds_since(start) * 1000;
            storage_file_free(file);
            ok = written == kFileSize && read == kFileSize && listed == kListFiles;
        },
        options);
    host_emmc_close();

    double dd_write = 0, dd_read = 0;
    bool dd_ok = dd_rates(image, &dd_write, &dd_read);
    if(!r.finished || !ok || !dd_ok) {
        fprintf(stderr, "storage bench failed\n%s\n", r.log.c_str());
        return 1;
    }
    printf("storage: sequential write of 16 MiB: %.0f MiB/s, dd %.0f MiB/s, ratio %.2f\n", write_rate, dd_write,
        write_rate / dd_write);
    printf("storage: sequential read of 16 MiB:  %.0f MiB/s, dd %.0f MiB/s, ratio %.2f\n", read_rate, dd_read,
        read_rate / dd_read);
    printf("storage: listing a directory of %d files: %.1f ms\n", kListFiles, list_ms);
    return 0;
}
