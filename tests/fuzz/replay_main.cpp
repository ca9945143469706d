/* The replay of a fuzz target in the normal test build: every file of the folders (or the files)
 * named on the command line goes through the target's entry function once, in name order. A
 * fault shows as the crash (or, under the sanitizers, the report) of this program; the name of
 * the input being run is printed before it. Files whose name begins with a dot are skipped. */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if(LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<fs::path> inputs;
    for(int i = 1; i < argc; i++) {
        fs::path path = argv[i];
        if(fs::is_directory(path)) {
            for(const auto& entry : fs::directory_iterator(path)) {
                if(entry.is_regular_file() && entry.path().filename().string()[0] != '.') inputs.push_back(entry.path());
            }
        } else if(fs::is_regular_file(path)) {
            inputs.push_back(path);
        } else {
            fprintf(stderr, "replay: no such input: %s\n", argv[i]);
            return 2;
        }
    }
    std::sort(inputs.begin(), inputs.end());
    if(inputs.empty()) {
        fprintf(stderr, "replay: no inputs\n");
        return 2;
    }
    for(const fs::path& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fprintf(stderr, "replay: %s (%zu bytes)\n", path.c_str(), bytes.size());
        /* A block of exactly the input's size, so that a read beyond the input is one beyond a block. */
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        LLVMFuzzerTestOneInput(exact.get(), bytes.size());
    }
    printf("replay: %zu inputs\n", inputs.size());
    return 0;
}
