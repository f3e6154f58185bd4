// Self-contained writers of pictures in RGB888 (rows top to bottom, 3 bytes
// per pixel, no row padding): any program that wants to save a picture of the
// screen links these and nothing of the machine.
#pragma once

#include <cstdint>
#include <string>

namespace korvane::base {

// Uncompressed PNG (one IDAT of stored deflate blocks), built in memory and
// written with one write. False when the picture is too large for the format,
// the file cannot be opened or the write fails. Creates no folders.
bool write_png(const std::string& path, const uint8_t* rgb, uint32_t width, uint32_t height);
// 24-bit bottom-up BMP. False when the picture is too large for the format,
// the file cannot be opened or a write fails. Creates no folders.
bool write_bmp(const std::string& path, const uint8_t* rgb, uint32_t width, uint32_t height);

}  // namespace korvane::base
