/*
 * Decodes an image with stb_image into a vector the caller owns.
 */
#include "png_read.h"

#include <stb_image.h>

bool png_read_rgba(const std::string& path, int* width, int* height, std::vector<uint8_t>* rgba, std::string* error) {
    int channels = 0;
    // The 4 forces four channels whatever the file has; the copy's size below relies on it.
    unsigned char* data = stbi_load(path.c_str(), width, height, &channels, 4);
    if(!data) {
        *error = path + ": " + stbi_failure_reason();
        return false;
    }
    rgba->assign(data, data + (size_t)*width * (size_t)*height * 4);
    stbi_image_free(data);
    return true;
}
