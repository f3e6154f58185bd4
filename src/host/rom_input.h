// Whole-file readers for the files a user hands the program: the BIOS and
// the cartridge image. Paths are UTF-8 text. Neither reader keeps state or
// logs anything; both are reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

// Reads any regular file. On failure returns an empty vector and, when
// `error` is given, sets it to one of "invalid UTF-8 file path: ",
// "open failed: ", "ftell failed: ", "short read: " (or "file too large to
// read: " when memory for it cannot be had) followed by the path as passed.
// On success `error` is left untouched; a zero-byte file succeeds empty.
std::vector<std::uint8_t> read_file(const std::string& path, std::string* error = nullptr);

// Reads a cartridge image the user chose, within the size limits of a
// console cartridge (32 MiB; nothing above 128 MiB is looked at). Archives,
// known by extension or signature, cannot be opened; one is accepted only
// when it is byte for byte the expected cartridge (`expected_sha1`, any
// letter case, may be null). Clears `out` and `error` on entry; on failure
// returns false with `out` empty and one user-facing sentence in `error`.
bool read_rom_input(const std::string& path, const char* expected_sha1, std::vector<std::uint8_t>* out,
                    std::string* error = nullptr);

// Whether this build can open archives: it cannot.
bool rom_archives_available();

}  // namespace korvane
