/* Fuzz input as a file of the graphics library: drive letter 'M', every path is the input. */
#pragma once

#include <cstddef>
#include <cstdint>

/* Initialises the library once and (re)registers the drive; the bytes must outlive the use. */
void memory_drive_set(const uint8_t* data, size_t size);
