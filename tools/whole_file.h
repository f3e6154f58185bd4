// Reads a whole file for the small tools that look at guest images.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/file_replace.h"

namespace korvane::tools {

// Far above any guest image or recording a tool is given.
constexpr std::uint64_t kLargestToolInput = std::uint64_t{1} << 30;

// Returns false with a message naming the file when it cannot be read.
inline bool read_whole_file(const std::string& path, std::vector<std::uint8_t>& out, std::string& error) {
  base::WholeFile file = base::read_whole_file(path, kLargestToolInput);
  out = std::move(file.bytes);
  switch (file.failure) {
    case base::WholeFile::Failure::kNone:
      return true;
    case base::WholeFile::Failure::kOpen:
      error = "cannot open " + path;
      return false;
    case base::WholeFile::Failure::kNotRegular:
    case base::WholeFile::Failure::kTooLarge:
      error = file.error;
      return false;
    case base::WholeFile::Failure::kRead:
      break;
  }
  error = "read error in " + path;
  return false;
}

}  // namespace korvane::tools
