// Reads a whole file for the small tools that look at guest images.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace korvane::tools {

// Returns false with a message naming the file when it cannot be read.
inline bool read_whole_file(const std::string& path, std::vector<std::uint8_t>& out, std::string& error) {
  out.clear();
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = "cannot open " + path;
    return false;
  }
  std::uint8_t chunk[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) out.insert(out.end(), chunk, chunk + got);
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    error = "read error in " + path;
    return false;
  }
  return true;
}

}  // namespace korvane::tools
