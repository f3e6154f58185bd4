// Small file helpers for tests that check what the recorders write.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace korvane::test {

// A fresh path in the test temporary directory; the file is removed when the
// object goes away.
class TempPath {
 public:
  explicit TempPath(const std::string& name)
      : path_(testing::TempDir() + "korvane_" + std::to_string(getpid()) + "_" + name) {
    std::remove(path_.c_str());
  }
  ~TempPath() { std::remove(path_.c_str()); }
  const char* c_str() const { return path_.c_str(); }

 private:
  std::string path_;
};

inline bool file_exists(const char* path) { return access(path, F_OK) == 0; }

inline std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace korvane::test
