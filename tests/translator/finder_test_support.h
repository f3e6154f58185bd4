// Shared helpers of the finder tests: fixture images, hand-assembled images,
// branch encoders and environment switches for the length of a scope.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env_switch.h"
#include "support/scoped_env.h"
#include "translator/function_finder.h"

namespace korvane::test {

constexpr uint32_t kRom = 0x08000000;
constexpr CpuMode kArm = CpuMode::Arm;
constexpr CpuMode kThumb = CpuMode::Thumb;

// A fixture image from build/fixtures/finder/, linked at 0x08000000.
inline std::vector<uint8_t> load_fixture(const std::string& name) {
  const std::string path = std::string(KORVANE_FIXTURES_DIR) + "/finder/" + name + ".bin";
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(bytes.empty()) << "fixture " << path << " is missing or empty";
  return bytes;
}

// A little-endian image put together from encodings at byte offsets; it
// grows to fit and is zero elsewhere.
class Image {
 public:
  Image& arm(uint32_t offset, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
      put(offset, w, 4);
      offset += 4;
    }
    return *this;
  }
  Image& thumb(uint32_t offset, std::initializer_list<uint16_t> halves) {
    for (uint16_t h : halves) {
      put(offset, h, 2);
      offset += 2;
    }
    return *this;
  }
  Image& size(size_t n) {
    bytes_.resize(n);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  void put(uint32_t offset, uint32_t value, int n) {
    if (bytes_.size() < offset + n) bytes_.resize(offset + n);
    for (int i = 0; i < n; ++i) bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  std::vector<uint8_t> bytes_;
};

// ARM B or BL from one address to another (condition AL unless given).
inline uint32_t arm_branch(uint32_t from, uint32_t to, bool link = false, uint32_t cond = 0xE) {
  return cond << 28 | 0x0A000000u | (link ? 0x01000000u : 0) | (((to - (from + 8)) >> 2) & 0xFFFFFF);
}

// The two halves of a Thumb BL.
inline std::array<uint16_t, 2> thumb_bl(uint32_t from, uint32_t to) {
  const uint32_t offset = to - (from + 4);
  return {static_cast<uint16_t>(0xF000 | ((offset >> 12) & 0x7FF)),
          static_cast<uint16_t>(0xF800 | ((offset >> 1) & 0x7FF))};
}

// Thumb conditional branch (cond 0..13) or, with cond 14, the unconditional one.
inline uint16_t thumb_branch(uint32_t from, uint32_t to, uint32_t cond = 14) {
  const uint32_t offset = (to - (from + 4)) >> 1;
  if (cond == 14) return static_cast<uint16_t>(0xE000 | (offset & 0x7FF));
  return static_cast<uint16_t>(0xD000 | cond << 8 | (offset & 0xFF));
}

inline const Function* find_function(const FunctionFinder& f, uint32_t entry, CpuMode mode) {
  for (const Function& fn : f.functions()) {
    if (fn.entry == entry && fn.mode == mode) return &fn;
  }
  return nullptr;
}

inline std::vector<uint32_t> entries(const FunctionFinder& f) {
  std::vector<uint32_t> out;
  for (const Function& fn : f.functions()) out.push_back(fn.entry);
  return out;
}

}  // namespace korvane::test
