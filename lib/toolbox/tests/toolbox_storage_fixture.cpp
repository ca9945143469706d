/*
 * Gives toolbox tests a storage runtime and whole-file transfers on both the device and the host
 * side. run_with_storage makes the image, then hands its body the service pointer that the device
 * helpers need. The host helpers work on plain paths and need no runtime.
 */
#include "toolbox_storage_fixture.h"

#include <fstream>
#include <iterator>

#include <host_emmc.h>

namespace toolbox_test {

TizoTestResult run_with_storage(const std::function<void(Storage*)>& body, TizoTestOptions options) {
    // Closed before the new image is made and again after the run, so no open device carries over
    // between tests.
    host_emmc_close();
    const std::string image = storage_test::make_image("test.img");
    TizoTestResult r = storage_test::run_storage(
        image,
        [&](Storage* storage) {
            json_use_firmware_heap();
            body(storage);
        },
        options);
    host_emmc_close();
    return r;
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
        // Sized for the whole file first, then cut to the bytes really read. A failed open returns
        // the same empty result as an empty file.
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
