/* PNG files for the asset converters: read whole into straight (not premultiplied) RGBA. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/* width x height pixels of red, green, blue, alpha, top row first; false with the reason in
 * *error. */
bool png_read_rgba(const std::string& path, int* width, int* height, std::vector<uint8_t>* rgba, std::string* error);
