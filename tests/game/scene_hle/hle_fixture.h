// Shared pieces of the native wall routine's tests: the standard wall, the
// call, the output words marked beforehand so that a write of 0 shows, and
// the whole-memory comparison with an expected memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "game/scene_hle/hle_internal.h"
#include "game/scene_hle/vornhle.h"
#include "game/support/vorn_wall_synth.h"

namespace hle_test {

using vornsynth::WallLevel;
using vornsynth::WallMemory;

// A value no output word holds by chance.
inline constexpr std::uint32_t kMark = 0xEEEEEEEE;

// The standard wall: one-sided, textured, from (-4, 16) to (4, 16) in map
// units in front of the camera at the origin, so both ends sit on the
// rejection planes (x / z = -1/4 and 1/4) at depth 0x1000, projected to
// -1024 and 1024 sixteenths of a column. Sector 0 has floor 0 and ceiling
// 128; the camera is at height 41.
inline WallLevel standard_level() {
  WallLevel level;
  level.vertices = {{-4, 16}, {4, 16}};
  level.sides = {vornsynth::WallSide{}};
  level.sides[0].middle = 0;
  level.lines = {vornsynth::WallLine{}};
  level.textures = {vornsynth::WallTexture{}};
  level.segments = {vornsynth::WallSegment{}};
  level.segments[0].t1 = 128;
  return level;
}

// The standard wall made two-sided: side 1 faces sector 1 (floor 16,
// ceiling 96) across line 0.
inline WallLevel two_sided_level() {
  WallLevel level = standard_level();
  level.sectors.push_back(vornsynth::WallSector{});
  level.sectors[1].floor = 16 << 8;
  level.sectors[1].ceiling = 96 << 8;
  level.sides.push_back(vornsynth::WallSide{});
  level.sides[1].sector = 1;
  level.lines[0].back = 1;
  level.segments[0].flags = 0x2001;
  return level;
}

inline WallMemory placed(const WallLevel& level) {
  WallMemory m;
  m.place(level);
  return m;
}

inline std::uint32_t run(WallMemory& m, int segment = 0, std::int32_t left = -1, std::int32_t right = 120) {
  return vornhle::run(m.iwram.data(), m.ewram.data(), m.rom.data(), m.rom.size(), m.segment(segment), left,
                      right);
}

inline vornhle::Hle hle(WallMemory& m) {
  return vornhle::Hle(m.iwram.data(), m.ewram.data(), m.rom.data(), m.rom.size());
}

// The words the driver writes and never reads before writing them.
inline const std::vector<std::uint32_t>& driver_outputs() {
  static const std::vector<std::uint32_t> words{0x030024A4, 0x030024A8, 0x030024AC, 0x030024B0, 0x030024B4,
                                                0x030024B8, 0x030024BC, 0x030024C0, 0x030024C4, 0x03002504,
                                                0x03002508, 0x0300250C, 0x03002568, 0x0300256C, 0x03002578,
                                                0x0300257C, 0x03002580, 0x03002584, 0x03002588, 0x0300258C,
                                                0x03002594, 0x03002598, 0x030025A0, 0x030028F0, 0x03002E80};
  return words;
}

// Marks every output word (and the two flag bytes at 0x03002494) so that
// the whole-memory comparison sees each write, zeros included.
inline void mark_outputs(WallMemory& m) {
  for (std::uint32_t address : driver_outputs()) m.put32(address, kMark);
  m.put8(0x03002494, 0xEE);
  m.put8(0x03002495, 0xEE);
}

inline std::string hex(std::uint32_t v) {
  std::ostringstream out;
  out << "0x" << std::hex << std::uppercase << v;
  return out.str();
}

// Every byte where the memories differ, with both values, or "" when none.
inline std::string describe_differences(const WallMemory& expected, const WallMemory& actual) {
  std::string text;
  for (std::uint32_t address : vornsynth::differences(expected, actual))
    text += hex(address) + ": expected " + hex(expected.get8(address)) + ", got " +
            hex(actual.get8(address)) + "\n";
  return text;
}

#define EXPECT_SAME_MEMORY(expected, actual) EXPECT_EQ(hle_test::describe_differences(expected, actual), "")

// The vertex cache and division cache of the standard wall after its clip:
// view x -1024 and 1024, depth 0x1000 for both ends, projections -1024 and
// 1024, A's stamp as a word and B's as a halfword; the projection of B went
// through the table at index 0x1000 >> 1 = 2048, whose word is 2^29.
inline void expect_standard_clip(WallMemory& e, std::uint32_t stamp = 1) {
  const std::uint32_t a = e.vertex(0), b = e.vertex(1);
  e.put32(a + 4, 0xFFFFFC00);
  e.put32(a + 8, 0x1000);
  e.put32(a + 12, 0xFFFFFC00);
  e.put32(a + 16, stamp);
  e.put32(b + 4, 0x400);
  e.put32(b + 8, 0x1000);
  e.put32(b + 12, 0x400);
  e.put16(b + 16, static_cast<std::uint16_t>(stamp));
  e.put32(0x03003338, 0x1000);
  e.put32(0x0300333C, 1);
  e.put32(0x03003340, 0x20000000);
  e.put32(0x03003344, 0x800);
}

// The projection of the standard wall and its general pass. The depth of
// 0x1000 is the cached divisor, so every table quotient is v >> 4: the
// opening (camera minus ceiling -87 rows, camera minus floor 41 rows, in
// 24.8) projects to rows 80 - 1392 and 80 + 656 at both ends, flat, so the
// five steps are 0. The wall covers columns -4 to 124; its eight pieces of
// 256 sixteenths each close their columns of the window: every column from
// 0 to 119 gets clip entry (160 << 8) | 161, span (0 << 8) | 160, its solid
// flag, and the ceiling's plane bit. The pieces' texture quotient refreshes
// the division cache for 256.
inline void expect_standard_passes(WallMemory& e) {
  e.put32(0x030024CC, static_cast<std::uint32_t>(-1312));
  e.put32(0x030024D0, 736);
  e.put32(0x030024D4, static_cast<std::uint32_t>(-1312));
  e.put32(0x030024D8, 736);
  e.put32(0x030024DC, static_cast<std::uint32_t>(-1312));
  e.put32(0x030024E0, 735);  // one row up: the floor lies below the camera
  e.put32(0x030024E4, static_cast<std::uint32_t>(-1312));
  e.put32(0x030024E8, 735);
  e.put32(0x030024EC, 736);  // the reference row, 128 rows under the top
  e.put32(0x030024F0, 736);
  for (std::uint32_t step = 0x03002524; step <= 0x03002534; step += 4) e.put32(step, 0);
  e.put32(0x03002538, static_cast<std::uint32_t>(-64));
  e.put32(0x0300253C, 1984);
  e.put32(0x030025A8, 0);
  for (std::uint32_t x = 0; x < 120; ++x) {
    e.put16(vornsynth::kWallClipArray + 2 * x, 0xA0A1);
    e.put16(vornsynth::kWallSpanArray + 2 * x, 0x00A0);
    e.put8(vornsynth::kWallSolidFlags + x, 1);
  }
  e.put32(0x0300266C, 120);
  e.put32(0x030025A0, 2);
  e.put32(0x03003338, 256);
  e.put32(0x0300333C, static_cast<std::uint32_t>(-2));
  e.put32(0x03003340, vornsynth::reciprocal_entry(1024));
  e.put32(0x03003344, 0x100);
}

}  // namespace hle_test
